#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Tarvo developers
# Apache License 2.0 (see LICENSE in the source tree)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: mlift_update
short_description: Updates the firmware of a lab PC's instruments with mlift
version_added: "2.8.1"
description:
  - Runs C(mlift --json update) for the lab PC's instruments; in check mode C(mlift --json plan), which
    returns the update list and changes nothing.
  - Without O(modules) every module gets the newest matching file of the firmware directory. A file with
    the revision the module already runs is left out (unless O(allow_reinstall)), an older one needs
    O(allow_older), so that a second run with the same files reports no change.
  - The task fails when a row failed or an instrument could not be connected, with the failing rows and
    the reasons in the message; the rows of the instruments that answered still run.
options:
  instruments:
    description: The instruments to update, by their configured names. Default is every configured one.
    type: list
    elements: str
  modules:
    description:
      - Single modules to update instead of all of them (mlift's C(--module), C(--system), C(--file)).
    type: list
    elements: dict
    suboptions:
      module:
        description: The module's ID as mlift show prints it, for example C(K7730A:DE10000001).
        type: str
        required: true
      system:
        description: The system to update; both main and resident when not given.
        type: str
        choices: [main, resident, can, control]
      file:
        description: A firmware file chosen by hand (needs O(modules[].system)); a path on the lab PC.
        type: path
  control_module:
    description: Also look for and update the control module behind each access point.
    type: bool
    default: false
  allow_reinstall:
    description: Also load a file whose revision the module already runs.
    type: bool
    default: false
  allow_older:
    description: Also load a file older than the revision the module runs.
    type: bool
    default: false
  failed_only:
    description:
      - Run again only the rows that did not succeed in the last run recorded in the history, with the
        same files (C(mlift update --failed)).
    type: bool
    default: false
notes:
  - Supports check mode (the plan). O(failed_only) in check mode returns the rows that would run again.
  - Only one update runs per application directory; a second one fails with mlift's message.
extends_documentation_fragment:
  - tarvo.mlift.mlift
author:
  - Tarvo developers
'''

EXAMPLES = r'''
- name: Update every instrument of the lab PC
  tarvo.mlift.mlift_update:

- name: Only the resident system of one module, with a file chosen by hand
  tarvo.mlift.mlift_update:
    instruments: [lab-lc1]
    modules:
      - module: K7730A:DE10000001
        system: resident
        file: /srv/firmware/K7730A-resident-A.02.02.fw

- name: Finish an interrupted run
  tarvo.mlift.mlift_update:
    failed_only: true
'''

RETURN = r'''
rows:
  description:
    - In a run, the summary's rows (instrument, module, system, result, verified, file, old_revision,
      new_revision, duration_s, message); in check mode the plan's rows (instrument, module, system,
      file, current_revision, file_revision).
  returned: always
  type: list
  elements: dict
left_out:
  description:
    - Rows that the version policy left out, with C(relation) and C(reason) (C(current) or C(older)).
  returned: always
  type: list
  elements: dict
not_connected:
  description: The instruments that could not be connected (name, address, reason).
  returned: always
  type: list
  elements: dict
exit_code:
  description: mlift's exit code (0 every row verified, 1 a row failed, 2 nothing to do, 3 cancelled, 4 not connected).
  returned: always
  type: int
report:
  description: The path of the update report on the lab PC.
  returned: when an update ran
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tarvo.mlift.plugins.module_utils.mlift import (
    COMMON_ARGS, EXIT_NOTHING_TO_DO, EXIT_OK, EXIT_UNREACHABLE, Mlift, last_line, selection_args,
    unreachable_text)


def row_text(row):
    where = ' '.join(str(row[k]) for k in ('instrument', 'module', 'system') if row.get(k))
    return '%s: %s%s' % (where, row.get('result'), (' (%s)' % row['message']) if row.get('message') else '')


def plan(module, mlift, base, names):
    args = base + ['plan'] + names + selection_args(module.params)
    rc, doc, err = mlift.document(args, accept=(EXIT_OK, EXIT_NOTHING_TO_DO, EXIT_UNREACHABLE))
    every = doc.get('rows', [])
    # The plan lists every row asked for; the version policy marks those that do not run.
    rows = [r for r in every if r.get('run', True)]
    left_out = [r for r in every if not r.get('run', True)]
    unreachable = doc.get('unreachable', [])
    result = dict(changed=bool(rows), rows=rows, left_out=left_out, not_connected=unreachable, exit_code=rc)
    if unreachable:
        module.fail_json(msg='instruments not connected: ' + unreachable_text(unreachable), **result)
    module.exit_json(**result)


def plan_failed(module, mlift, names):
    """What `update --failed` would run: the rows of the last recorded run that did not succeed."""
    _, doc, _ = mlift.document(['log'])
    records = doc.get('records', [])
    last = max((r.get('run_number', 0) for r in records), default=None)
    wanted = set(n.lower() for n in names)
    rows = [r for r in records if r.get('run_number') == last
            and not (r.get('result') == 'SUCCEEDED' and r.get('verified'))
            and (not wanted or str(r.get('instrument', '')).lower() in wanted)]
    module.exit_json(changed=bool(rows), rows=rows, left_out=[], not_connected=[],
                     exit_code=EXIT_OK if rows else EXIT_NOTHING_TO_DO)


def update(module, mlift, base, names):
    args = base + ['update'] + names + selection_args(module.params)
    if module.params['failed_only']:
        args.append('--failed')
    rc, events, out, err = mlift.events(args)
    summary = next((e for e in reversed(events) if e.get('event') == 'summary'), None)
    if summary is None:
        # No summary: mlift stopped before the run (usage, settings, a report locked by another
        # update); the message is mlift's own.
        module.fail_json(msg='mlift exited with code %d: %s' % (rc, last_line(err) or last_line(out)),
                         changed=False, rows=[], left_out=[], not_connected=[], exit_code=rc,
                         stdout=out, stderr=err)

    rows = summary.get('rows', [])
    unreachable = summary.get('unreachable', [])
    exit_code = summary.get('exit_code', rc)
    result = dict(changed=any(r.get('result') == 'SUCCEEDED' for r in rows), rows=rows,
                  left_out=summary.get('left_out', []), not_connected=unreachable, exit_code=exit_code,
                  report=summary.get('report'))
    if exit_code == EXIT_NOTHING_TO_DO and not unreachable:
        module.exit_json(msg='nothing to update: every module asked for runs its file already'
                         if result['left_out'] else 'nothing to update', **result)
    # The row of an instrument that could not be connected is named once, with the reason, below.
    absent = set(u.get('name') for u in unreachable)
    failed = [r for r in rows if r.get('result') != 'SUCCEEDED' or not r.get('verified', False)]
    named = [r for r in failed if not (r.get('instrument') in absent and r.get('result') == 'NOT STARTED')]
    if exit_code != EXIT_OK or failed or unreachable:
        reasons = [row_text(r) for r in named]
        if unreachable:
            reasons.append('not connected: ' + unreachable_text(unreachable))
        if summary.get('cancelled'):
            reasons.insert(0, 'the update was cancelled')
        module.fail_json(msg='update failed: ' + '; '.join(reasons or ['mlift exited with code %d' % rc]),
                         **result)
    module.exit_json(**result)


def main():
    argument_spec = dict(
        instruments=dict(type='list', elements='str'),
        modules=dict(type='list', elements='dict', options=dict(
            module=dict(type='str', required=True),
            system=dict(type='str', choices=['main', 'resident', 'can', 'control']),
            file=dict(type='path'),
        )),
        control_module=dict(type='bool', default=False),
        allow_reinstall=dict(type='bool', default=False),
        allow_older=dict(type='bool', default=False),
        failed_only=dict(type='bool', default=False),
    )
    argument_spec.update(COMMON_ARGS)
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    if module.params['failed_only'] and module.params['modules']:
        module.fail_json(msg="failed_only runs the rows of the last run again; it takes no 'modules'")
    mlift = Mlift(module)

    names = module.params['instruments'] or []
    if module.params['failed_only']:
        # The rows come from the history; named instruments only narrow them down.
        if module.check_mode:
            plan_failed(module, mlift, names)
        update(module, mlift, [], names)
    if not names:
        names = [i['name'] for i in mlift.instruments()]
    if not names:
        module.exit_json(changed=False, rows=[], not_connected=[], exit_code=EXIT_NOTHING_TO_DO,
                         msg='no instruments configured')
    base = ['--control-module'] if module.params['control_module'] else []
    if module.check_mode:
        plan(module, mlift, base, names)
    else:
        update(module, mlift, base, names)


if __name__ == '__main__':
    main()
