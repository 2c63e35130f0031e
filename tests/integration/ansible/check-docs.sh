#!/usr/bin/env bash
# Every module of the collection documents itself: ansible-doc reads DOCUMENTATION, EXAMPLES and
# RETURN and fails on YAML it cannot read. (ansible-test sanity needs packages from outside Debian's
# archive, so the offline check is this one.)
set -euo pipefail
build=$1
root=$2
work=$build/ansible-docs
rm -rf "$work"
mkdir -p "$work/ansible_collections/tarvo"
ln -s "$root/contrib/ansible" "$work/ansible_collections/tarvo/mlift"
export ANSIBLE_COLLECTIONS_PATH=$work ANSIBLE_LOCAL_TEMP=$work/tmp ANSIBLE_HOME=$work/home
for m in mlift_facts mlift_instrument mlift_update; do
  ansible-doc --json "tarvo.mlift.$m" >"$work/$m.json"
  python3 - "$m" "$work/$m.json" <<'PY' || exit 1
import json, sys
name = sys.argv[1]
doc = json.load(open(sys.argv[2]))["tarvo.mlift." + name]
assert doc["doc"]["module"] == name, doc["doc"].get("module")
assert doc["doc"]["options"], "no options documented"
assert doc["examples"].strip(), "no examples"
assert doc["return"], "no return values documented"
PY
  echo "tarvo.mlift.$m: documented"
done
python3 -c 'import ast, sys; [ast.parse(open(f).read(), f) for f in sys.argv[1:]]' \
  "$root"/contrib/ansible/plugins/modules/*.py "$root"/contrib/ansible/plugins/module_utils/*.py
echo "documentation checked"
