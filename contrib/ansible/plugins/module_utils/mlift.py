# -*- coding: utf-8 -*-
# Copyright: Tarvo developers
# Apache License 2.0 (see LICENSE in the source tree)
"""Runs `mlift --json` for the modules of this collection.

Every module talks to the lab PC's instruments through the same program an operator uses, so that a
task does exactly what `mlift` does in a terminal: the same settings, report, history and checks.
Only the program's documented JSON output and exit codes are read here.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

# mlift's exit codes (docs/mlift.md).
EXIT_OK = 0
EXIT_ROW_FAILED = 1
EXIT_NOTHING_TO_DO = 2
EXIT_CANCELLED = 3
EXIT_UNREACHABLE = 4
EXIT_USAGE = 64

COMMON_ARGS = dict(
    mlift=dict(type='path'),
    home=dict(type='path'),
)


class MliftError(Exception):
    """mlift could not be run or said something this module cannot read."""


class Mlift(object):
    """One lab PC's mlift, run with the task's environment plus the application directory."""

    def __init__(self, module):
        self.module = module
        path = module.params.get('mlift')
        if not path:
            path = module.get_bin_path('mlift', required=False)
        if not path:
            module.fail_json(msg="mlift was not found on PATH; install the mlift package or set the "
                                 "option 'mlift' to the program's path")
        self.path = path
        # The task's environment (TARVO_DATA_PORT and the rest) is the module's own environment:
        # run_command passes it on as it is; only the application directory is added when asked.
        self.environ = {}
        home = module.params.get('home')
        if home:
            self.environ['MLIFT_HOME'] = home

    def run(self, args, check_rc=False):
        """Runs mlift --json ARGS; returns (rc, stdout, stderr)."""
        cmd = [self.path, '--json'] + list(args)
        rc, out, err = self.module.run_command(cmd, environ_update=self.environ, check_rc=False)
        if check_rc and rc != EXIT_OK:
            self.fail(cmd, rc, out, err)
        return rc, out, err

    def fail(self, cmd, rc, out, err, msg=None):
        text = msg or ('mlift exited with code %d: %s' % (rc, last_line(err) or last_line(out)))
        self.module.fail_json(msg=text, cmd=cmd, rc=rc, stdout=out, stderr=err)

    def document(self, args, accept=(EXIT_OK,)):
        """Runs a command that prints one JSON document; returns (rc, document, stderr)."""
        rc, out, err = self.run(args)
        if rc not in accept:
            self.fail([self.path, '--json'] + list(args), rc, out, err)
        try:
            return rc, json.loads(out) if out.strip() else {}, err
        except ValueError as e:
            self.fail([self.path, '--json'] + list(args), rc, out, err,
                      msg='mlift printed no JSON document (%s): %s' % (e, out[:200]))

    def events(self, args):
        """Runs a command that prints one JSON object per line; returns (rc, events, stderr)."""
        rc, out, err = self.run(args)
        events = []
        for line in out.splitlines():
            line = line.strip()
            if not line:
                continue
            try:
                events.append(json.loads(line))
            except ValueError:
                # A line that is not JSON is not an event of the run; it is kept in stdout.
                continue
        return rc, events, out, err

    def instruments(self):
        """The configured instruments: a list of {name, address}."""
        _, doc, _ = self.document(['instruments'])
        return doc.get('instruments', [])


def last_line(text):
    lines = [line for line in (text or '').splitlines() if line.strip()]
    return lines[-1] if lines else ''


def selection_args(params):
    """The update selection as mlift's arguments: --module, --system, --file and the policy flags."""
    args = []
    for entry in params.get('modules') or []:
        args += ['--module', entry['module']]
        if entry.get('system'):
            args += ['--system', entry['system']]
        if entry.get('file'):
            args += ['--file', entry['file']]
    if params.get('allow_reinstall'):
        args.append('--allow-reinstall')
    if params.get('allow_older'):
        args.append('--allow-older')
    return args


def unreachable_text(unreachable):
    return '; '.join('%s (%s): %s' % (u.get('name'), u.get('address'), u.get('reason', 'not connected'))
                     for u in unreachable)
