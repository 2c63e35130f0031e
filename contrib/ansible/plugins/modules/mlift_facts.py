#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Tarvo developers
# Apache License 2.0 (see LICENSE in the source tree)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: mlift_facts
short_description: The instruments of a lab PC with their modules and firmware revisions
version_added: "2.8.1"
description:
  - Connects to the instruments configured for C(mlift) on the lab PC (C(mlift --json show)) and returns
    every instrument with its modules, types, targets and the main and resident revisions and builds.
  - An instrument that does not answer is reported with C(connected=false) and the reason; it fails the
    task only when O(require_all) is set.
  - Nothing on the instruments or in the settings changes; the report is not opened.
options:
  instruments:
    description: The instruments to show, by their configured names. Default is every configured one.
    type: list
    elements: str
  control_module:
    description: Also look for the control module behind each instrument's access point.
    type: bool
    default: false
  require_all:
    description: Fail the task when an instrument does not answer.
    type: bool
    default: false
notes:
  - Supports check mode; it changes nothing in either mode.
extends_documentation_fragment:
  - tarvo.mlift.mlift
author:
  - Tarvo developers
'''

EXAMPLES = r'''
- name: Gather the firmware revisions of the lab
  tarvo.mlift.mlift_facts:

- name: Every instrument must answer
  tarvo.mlift.mlift_facts:
    instruments: [lab-lc1, lab-gc2]
    require_all: true
'''

RETURN = r'''
ansible_facts:
  description: Facts added to the host.
  returned: always
  type: dict
  contains:
    mlift_instruments:
      description:
        - The instruments as C(mlift --json show) reports them (name, address, connected, reason,
          modules with id, type, target, mode, main and resident revision and build, boot_module,
          control_module).
      type: list
      elements: dict
not_connected:
  description: The instruments that did not answer (name, address, reason).
  returned: always
  type: list
  elements: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tarvo.mlift.plugins.module_utils.mlift import (
    COMMON_ARGS, EXIT_OK, EXIT_UNREACHABLE, Mlift, unreachable_text)


def main():
    argument_spec = dict(
        instruments=dict(type='list', elements='str'),
        control_module=dict(type='bool', default=False),
        require_all=dict(type='bool', default=False),
    )
    argument_spec.update(COMMON_ARGS)
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    mlift = Mlift(module)

    args = ['--control-module'] if module.params['control_module'] else []
    args.append('show')
    args += module.params['instruments'] or []
    _, doc, _ = mlift.document(args, accept=(EXIT_OK, EXIT_UNREACHABLE))
    instruments = doc.get('instruments', [])
    unreachable = [dict(name=i.get('name'), address=i.get('address'), reason=i.get('reason'))
                   for i in instruments if not i.get('connected', False)]

    result = dict(changed=False, ansible_facts=dict(mlift_instruments=instruments), not_connected=unreachable)
    if unreachable and module.params['require_all']:
        module.fail_json(msg='instruments not connected: ' + unreachable_text(unreachable), **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
