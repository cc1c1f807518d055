# -*- coding: utf-8 -*-
# Copyright (c) 2025 Quorvant Inc. All rights reserved.

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The options every module of the collection passes to the updater.
    DOCUMENTATION = r'''
options:
  updater_path:
    description: The updater program, a name looked up on the PATH or a path.
    type: str
    default: updater
  store_dir:
    description: Directory under which the updater keeps its store (C(-i); the store is DIR/updater).
    type: path
  server_url:
    description: Update server URL (C(-u)).
    type: str
requirements:
  - The Wrenfield updater with C(--json) on the host.
'''
