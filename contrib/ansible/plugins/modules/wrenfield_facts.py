#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2025 Quorvant Inc. All rights reserved.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: wrenfield_facts
short_description: Lists the Wrenfield modules a host reaches
description:
  - Runs C(updater -D --json) on the host and returns every Wrenfield module it
    finds, as the fact C(wrenfield_modules) and as C(modules).
  - Discovery also records each module in the updater's store, as C(updater -D) does.
version_added: 2.11.2
author: Quorvant Inc.
extends_documentation_fragment:
  - quorvant.wrenfield.updater
options:
  transport:
    description: The transport to look on (C(-t)); USB when not set, as for C(updater -D).
    type: str
    choices: [TCP, TCPIP, USB]
  router:
    description: Serial number of a router module; list the modules on its I2C network (C(-r)).
    type: str
notes:
  - Supports check mode; discovery changes no module.
'''

EXAMPLES = r'''
- name: Find the Wrenfield modules of a test bench
  quorvant.wrenfield.wrenfield_facts:
    transport: TCP

- name: Show their builds
  ansible.builtin.debug:
    msg: "{{ item.serial }} {{ item.model }} {{ item.version }} ({{ item.build }})"
  loop: "{{ ansible_facts.wrenfield_modules }}"
'''

RETURN = r'''
modules:
  description: The modules found, one object per module as the updater reports it.
  returned: always
  type: list
  elements: dict
  sample:
    - serial: 40F5849A
      module: 2
      router: 2
      model: HubFour
      model_id: 4
      version: 2.11.2
      build: 1234
      transport: TCPIP
      ip: 127.0.0.1
ansible_facts:
  description: C(wrenfield_modules), the same list as C(modules).
  returned: always
  type: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.quorvant.wrenfield.plugins.module_utils.updater import (
    COMMON_ARGUMENT_SPEC, run_updater)


def main():
    module = AnsibleModule(argument_spec=dict(COMMON_ARGUMENT_SPEC), supports_check_mode=True)
    run = run_updater(module, ['-D'])
    devices = [dict((key, value) for key, value in event.items() if key != 'event')
               for event in run.of_kind('device')]
    if run.rc != 0 or run.errors():
        module.fail_json(msg=run.failure_text(), modules=devices, errors=run.errors(), rc=run.rc,
                         cmd=run.command, stderr=run.stderr)
    module.exit_json(changed=False, modules=devices, ansible_facts=dict(wrenfield_modules=devices))


if __name__ == '__main__':
    main()
