#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2025 Quorvant Inc. All rights reserved.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: wrenfield_firmware
short_description: Brings the firmware of Wrenfield modules to a build
description:
  - Runs C(updater -U --json --skip-current) on the host for the modules named,
    so a module that already runs the build to install is left untouched and a
    second run changes nothing.
  - The updater chooses the build (the latest the update server names, the one
    given, or the bird file's), transfers it and reports each module; several
    modules are updated at once (C(jobs)).
  - In check mode the updater runs with C(--dry-run), writes nothing to any
    module and reports which modules would be updated.
version_added: 2.11.2
author: Quorvant Inc.
extends_documentation_fragment:
  - quorvant.wrenfield.updater
options:
  serial:
    description:
      - The modules to update, a serial number (8 hexadecimal digits) or a list of them,
        or C(all) for every module the updater discovers on the transport (behind the router, if given).
    type: list
    elements: str
    required: true
  build:
    description: The build to install (C(-b)).
    type: int
  latest:
    description:
      - Install the latest build the update server names for each module. This is what
        happens when neither C(build) nor C(bird_file) is given.
    type: bool
  bird_file:
    description: Install this bird file on the host (C(-f)).
    type: path
  download:
    description:
      - Download the build from the update server into the store first (C(-G -U)).
      - In check mode nothing is downloaded; the dry run weighs the build the download would fetch (the one named, else the server's current).
    type: bool
    default: false
  jobs:
    description: Update up to this many modules at once (C(--jobs)); the updater's default when not set.
    type: int
  transport:
    description: Reach the modules over this transport (C(-t)).
    type: str
    choices: [TCP, TCPIP, USB]
  router:
    description: Serial number of the router module the modules are behind (C(-r)).
    type: str
notes:
  - Supports check mode.
  - The task fails when any module's update fails, and still returns every module's result;
    the other modules of the run are updated all the same.
'''

EXAMPLES = r'''
- name: Install the latest firmware on the bench's hubs
  quorvant.wrenfield.wrenfield_firmware:
    serial: [40F5849A, 40F5849B]
    download: true

- name: Install build 1240 on every module behind a router, four at a time
  quorvant.wrenfield.wrenfield_firmware:
    serial: all
    router: D272031D
    build: 1240
    jobs: 4

- name: Install a bird file
  quorvant.wrenfield.wrenfield_firmware:
    serial: 40F5849A
    bird_file: /srv/firmware/hubfour-1240.bird
'''

RETURN = r'''
changed:
  description: Whether a module was updated (in check mode, whether one would be).
  returned: always
  type: bool
modules:
  description: One result per module, in the order the updater finished them.
  returned: always
  type: list
  elements: dict
  contains:
    serial:
      description: The module's serial number.
      type: str
    model:
      description: The module's model name.
      type: str
    result:
      description: C(updated), C(current) (already ran the build; untouched), C(would_update) (check mode) or C(failed).
      type: str
    previous_build:
      description: The build the module ran before, where known.
      type: int
    build:
      description: The build the module runs now (in check mode, the build that would be installed).
      type: int
    seconds:
      description: How long the module's update took.
      type: float
    error:
      description: For a failed module, the updater's C(code) and C(message).
      type: dict
  sample:
    - serial: 40F5849A
      model: HubFour
      result: updated
      previous_build: 1234
      build: 1240
      seconds: 1.234
      error: null
errors:
  description: Failures of the run as a whole, each with its C(code) and C(message).
  returned: always
  type: list
  elements: dict
rc:
  description: The updater's exit status (0 all done, 1 failure, 3 some modules failed and others succeeded).
  returned: always
  type: int
'''

import re

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.quorvant.wrenfield.plugins.module_utils.updater import (
    COMMON_ARGUMENT_SPEC, run_updater)

SERIAL = re.compile(r'^[0-9A-Fa-f]{1,8}$')
RESULT_MEMBERS = ('serial', 'model', 'result', 'previous_build', 'build', 'seconds', 'error')


def _device_argument(module):
    """The -d value: the serial numbers joined, or all."""
    serials = [serial.strip() for serial in module.params['serial']]
    if serials == ['all']:
        return 'all'
    bad = [serial for serial in serials if not SERIAL.match(serial)]
    if not serials or bad:
        module.fail_json(msg="serial must be 'all' or serial numbers of up to 8 hexadecimal digits, not %s"
                         % (', '.join(bad) or 'an empty list'))
    return ','.join(serials)


def _build_arguments(module):
    params = module.params
    chosen = params['build'] is not None or params['bird_file'] is not None
    if params['latest'] is True and chosen:
        module.fail_json(msg='latest cannot be combined with build or bird_file')
    if params['latest'] is False and not chosen:
        module.fail_json(msg='latest is false: name a build or a bird_file')
    if params['build'] is not None:
        return ['-b', str(params['build'])]
    if params['bird_file'] is not None:
        return ['-f', params['bird_file']]
    return []


def _command(module):
    params = module.params
    args = (['-G'] if params['download'] else []) + ['-U', '-d', _device_argument(module), '--skip-current']
    if module.check_mode:
        args.append('--dry-run')
    if params['jobs'] is not None:
        args += ['--jobs', str(params['jobs'])]
    return args + _build_arguments(module)


def _results(run):
    return [dict((member, event.get(member)) for member in RESULT_MEMBERS) for event in run.of_kind('update')]


def _failure_text(run, modules):
    texts = ['%s: %s' % (result['serial'], (result['error'] or {}).get('message', 'failed'))
             for result in modules if result['result'] == 'failed']
    # A fleet's exit status 3 is said by the modules' own errors; anything else is the run's.
    if run.errors() or not texts:
        texts.append(run.failure_text())
    return 'firmware update failed: ' + '; '.join(texts)


def main():
    argument_spec = dict(
        serial=dict(type='list', elements='str', required=True),
        build=dict(type='int'),
        latest=dict(type='bool'),
        bird_file=dict(type='path'),
        download=dict(type='bool', default=False),
        jobs=dict(type='int'),
    )
    argument_spec.update(COMMON_ARGUMENT_SPEC)
    module = AnsibleModule(
        argument_spec=argument_spec,
        mutually_exclusive=[('build', 'bird_file'), ('download', 'bird_file')],
        supports_check_mode=True,
    )
    run = run_updater(module, _command(module))
    modules = _results(run)
    changed_result = 'would_update' if module.check_mode else 'updated'
    changed = any(result['result'] == changed_result for result in modules)
    outcome = dict(changed=changed, modules=modules, errors=run.errors(), rc=run.rc)
    if run.rc != 0 or run.errors() or any(result['result'] == 'failed' for result in modules):
        module.fail_json(msg=_failure_text(run, modules), cmd=run.command, stderr=run.stderr, **outcome)
    module.exit_json(**outcome)


if __name__ == '__main__':
    main()
