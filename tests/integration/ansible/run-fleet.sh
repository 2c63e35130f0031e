#!/usr/bin/env bash
# Three lab PCs on this machine: each gets an application directory, a class registry and a simulated
# lab of its own (its instruments on loopback addresses of its own, its own ports), and the playbook
# fleet-test.yml runs against all three at once through `ansible_connection: local`. lab-pc3 also has
# an instrument configured that nothing answers for.
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$2" && pwd)
bin=$build/bin
here=$root/tests/integration/ansible
work=$build/ansible-fleet
rm -rf "$work"
mkdir -p "$work/collections/ansible_collections/tarvo" "$work/site-firmware"
ln -s "$root/contrib/ansible" "$work/collections/ansible_collections/tarvo/mlift"

sims=()
cleanup() {
  for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${sims[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

# One instrument per lab PC: an access point with a main and a resident system and a CAN slave behind
# it, with short transfers so that the whole site updates in seconds.
scenario() { # NAME ADDRESS
  cat <<JSON
{"instruments":[{"name":"$1","lan":{"address":"$2","greeting":true},
 "modules":[{"name":"K7730A","serial":"DE1000000$3","target":"LC","mode":0,
   "main":{"rev":"A.06.02","build":"0412"},"resident":{"rev":"A.02.01","build":"0105"}}],
 "slaves":[{"name":"G4212A","serial":"CS2000000$3","target":"CAN",
   "main":{"rev":"D.01.03","build":"0020"},"resident":{"rev":"D.00.01","build":"0001"}}],
 "timings":{"transferMs":300,"canTransferMs":300,"flashBytesPerSecond":2000000}}]}
JSON
}

inventory=$work/inventory.yml
{
  echo "lab:"
  echo "  hosts:"
} >"$inventory"
for n in 1 2 3; do
  host=lab-pc$n
  dir=$work/$host
  mkdir -p "$dir/home" "$dir/registry"
  scenario "lc$n" "127.0.$((40 + n)).2" "$n" >"$dir/lab.json"
  TARVO_REGISTRY_DIR=$dir/registry "$bin/TarvoServer" /RegServer
  "$bin/tarvo-sim" "$dir/lab.json" --ports auto --no-stdin >"$dir/sim.out" 2>"$dir/sim.err" &
  sims+=($!)
  # The lab PC's settings: the firmware directory the playbook fills, and a short pause for the CAN
  # slave's switch (the instrument's own time is the simulator's).
  printf '[General]\nFwFilesPath=%s/firmware/\nCanWaitXFER=300\n' "$dir" >"$dir/home/Mlift.ini"
done
"$bin/tarvo-sim" make-firmware --scenario "$work/lab-pc1/lab.json" --out "$work/site-firmware" >/dev/null

for n in 1 2 3; do
  host=lab-pc$n
  dir=$work/$host
  for _ in $(seq 200); do
    grep -q '^ready$' "$dir/sim.out" && break
    sleep 0.05
  done
  grep -q '^ready$' "$dir/sim.out" || { cat "$dir/sim.err" >&2; echo "simulator of $host not ready" >&2; exit 1; }
  read -r _ name _ address data setup < <(grep '^instrument ' "$dir/sim.out")
  instruments="[{name: $name, address: $address}]"
  if [ "$n" = 3 ]; then
    # Nothing listens there: connecting is refused at once.
    instruments="[{name: $name, address: $address}, {name: dead3, address: 127.0.43.9}]"
  fi
  cat >>"$inventory" <<YAML
    $host:
      ansible_connection: local
      ansible_python_interpreter: $(command -v python3)
      mlift_bin: $bin/mlift
      mlift_home: $dir/home
      firmware_dir: $dir/firmware
      lab_instruments: $instruments
      live_instruments: [$name]
      mlift_env:
        TARVO_REGISTRY_DIR: $dir/registry
        TARVO_DATA_PORT: "$data"
        TARVO_SETUP_PORT: "$setup"
YAML
done

export ANSIBLE_COLLECTIONS_PATH=$work/collections ANSIBLE_LOCAL_TEMP=$work/tmp ANSIBLE_HOME=$work/ansible-home
export ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_HOST_KEY_CHECKING=0
ansible-playbook -i "$inventory" "$here/fleet-test.yml" -e "site_firmware=$work/site-firmware"
echo "fleet test passed"
