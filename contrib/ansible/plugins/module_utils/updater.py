# -*- coding: utf-8 -*-
# Copyright (c) 2025 Quorvant Inc. All rights reserved.
"""Runs the Wrenfield updater with --json and reads its JSON Lines events.

Every module of the collection goes through run_updater: the updater does the
work (discovery, choice of build, transfer); the collection only passes it the
options and reads what it reports."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

# The event schema this collection reads; the updater raises its number when a
# member is renamed or changes type, and only adds members otherwise.
SCHEMA = 1

# Options every module shares: where the updater is, how it reaches the modules,
# where its store is and which update server it asks.
COMMON_ARGUMENT_SPEC = dict(
    transport=dict(type='str', choices=['TCP', 'TCPIP', 'USB']),
    router=dict(type='str'),
    updater_path=dict(type='str', default='updater'),
    store_dir=dict(type='path'),
    server_url=dict(type='str'),
)


def common_arguments(params):
    """The updater's options for the shared module options that are set."""
    args = []
    for option, flag in (('transport', '-t'), ('router', '-r'), ('store_dir', '-i'), ('server_url', '-u')):
        if params.get(option) is not None:
            args += [flag, params[option]]
    return args


def _updater_executable(module):
    path = module.params['updater_path']
    if os.sep in path:
        if not os.access(path, os.X_OK):
            module.fail_json(msg='updater_path %s is not an executable file' % path)
        return path
    return module.get_bin_path(path, required=True)


def _events(module, command, rc, out, err):
    """The events of the updater's standard output, one JSON object a line;
    output that is not the updater's JSON Lines fails the task."""
    events = []
    for number, line in enumerate(out.splitlines(), 1):
        if not line.strip():
            continue
        try:
            event = json.loads(line)
        except ValueError:
            event = None
        if not isinstance(event, dict) or not isinstance(event.get('event'), str):
            module.fail_json(msg='line %d of the updater output is not a JSON event: %s' % (number, line[:200]),
                             cmd=command, rc=rc, stdout=out, stderr=err)
        events.append(event)
    start = events[0] if events else {}
    if start.get('event') != 'start':
        module.fail_json(msg='the updater wrote no start event (exit status %d): %s' % (rc, err.strip()),
                         cmd=command, rc=rc, stdout=out, stderr=err)
    if start.get('schema') != SCHEMA:
        module.fail_json(msg='the updater speaks JSON schema %s; this collection reads schema %d'
                         % (start.get('schema'), SCHEMA), cmd=command, rc=rc, stderr=err)
    return events


class UpdaterRun:
    """One run of the updater: its command, exit status, events and standard error."""

    def __init__(self, command, rc, events, stderr):
        self.command = command
        self.rc = rc
        self.events = events
        self.stderr = stderr

    def of_kind(self, kind):
        return [event for event in self.events if event.get('event') == kind]

    def errors(self):
        """The failures of the run itself, as {code, message}."""
        return [dict(code=event.get('code'), message=event.get('message')) for event in self.of_kind('error')]

    def failure_text(self):
        """What went wrong with the run as a whole, for a task's msg."""
        texts = ['%s: %s' % (error['code'], error['message']) for error in self.errors()]
        if not texts and self.rc != 0:
            texts.append('the updater exited with status %d%s'
                         % (self.rc, (': ' + self.stderr.strip()) if self.stderr.strip() else ''))
        return '; '.join(texts)


def run_updater(module, command_args):
    """Runs `updater COMMAND_ARGS --json` and the shared options; returns an
    UpdaterRun. Fails the task when the updater cannot be run or does not
    answer in JSON Lines; its own failures are left to the caller to report."""
    command = [_updater_executable(module)] + list(command_args) + ['--json'] + common_arguments(module.params)
    rc, out, err = module.run_command(command)
    return UpdaterRun(command, rc, _events(module, command, rc, out, err), err)
