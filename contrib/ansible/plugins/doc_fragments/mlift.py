# -*- coding: utf-8 -*-
# Copyright: Tarvo developers
# Apache License 2.0 (see LICENSE in the source tree)

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The options every module of the collection takes: which mlift runs, and on which application
    # directory.
    DOCUMENTATION = r'''
options:
  mlift:
    description: The path of the mlift program. Default is mlift on PATH.
    type: path
  home:
    description:
      - The application directory (settings, report, history and trace), passed as C(MLIFT_HOME).
      - Default is the user's directories.
    type: path
notes:
  - The task's C(environment) reaches mlift unchanged (for example C(TARVO_DATA_PORT)).
'''
