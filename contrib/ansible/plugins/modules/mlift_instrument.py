#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Tarvo developers
# Apache License 2.0 (see LICENSE in the source tree)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: mlift_instrument
short_description: Keeps an instrument configured for mlift, or removes it
version_added: "2.8.1"
description:
  - Adds, changes or removes an instrument in the lab PC's C(mlift) settings (C(mlift instruments add),
    C(modify --address), C(remove)), so that the instrument is present with the given address or absent.
  - Names are compared regardless of letter case, as mlift does. A task that finds the instrument as it
    should be changes nothing.
  - mlift's own checks apply. A malformed address, or an address that another instrument has, fails the
    task with mlift's message, and the settings stay as they were.
options:
  name:
    description: The instrument's name.
    type: str
    required: true
  address:
    description:
      - An IPv4 address, a host name, or COM1..COM255.
      - Required when O(state=present).
    type: str
  state:
    description: Whether the instrument is configured.
    type: str
    choices: [present, absent]
    default: present
notes:
  - Supports check mode.
extends_documentation_fragment:
  - tarvo.mlift.mlift
author:
  - Tarvo developers
'''

EXAMPLES = r'''
- name: The gas chromatograph of lab 2
  tarvo.mlift.mlift_instrument:
    name: lab-gc2
    address: 192.168.1.22

- name: The old CE instrument is gone
  tarvo.mlift.mlift_instrument:
    name: lab-ce3
    state: absent
'''

RETURN = r'''
instrument:
  description: The instrument as configured after the task (name, address); null when absent.
  returned: always
  type: dict
previous:
  description: The instrument as it was configured before the task; null when it was not.
  returned: always
  type: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tarvo.mlift.plugins.module_utils.mlift import COMMON_ARGS, Mlift


def find(instruments, name):
    for entry in instruments:
        if entry.get('name', '').lower() == name.lower():
            return entry
    return None


def main():
    argument_spec = dict(
        name=dict(type='str', required=True),
        address=dict(type='str'),
        state=dict(type='str', choices=['present', 'absent'], default='present'),
    )
    argument_spec.update(COMMON_ARGS)
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True,
                           required_if=[('state', 'present', ['address'])])
    mlift = Mlift(module)
    name = module.params['name']
    address = module.params['address']
    state = module.params['state']

    before = find(mlift.instruments(), name)
    if state == 'absent':
        args = ['instruments', 'remove', before['name']] if before else None
        wanted = None
    elif before is None:
        args = ['instruments', 'add', name, address]
        wanted = dict(name=name, address=address)
    elif before.get('address', '').lower() != address.lower():
        args = ['instruments', 'modify', before['name'], '--address', address]
        wanted = dict(name=before['name'], address=address)
    else:
        args = None
        wanted = before

    result = dict(changed=args is not None, previous=before, instrument=wanted)
    if args is not None and not module.check_mode:
        mlift.run(args, check_rc=True)
        result['instrument'] = find(mlift.instruments(), name)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
