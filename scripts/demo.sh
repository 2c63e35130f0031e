#!/usr/bin/env bash
# The main job on the simulated lab: start the simulated instruments of scenarios/demo-lab.json, look at
# every instrument through a TarvoServer process with the tarvo tool, and load new main firmware into a
# module that waits in its resident system.
set -euo pipefail
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "$build/bin" && pwd)
firmware=$(cd "$build/firmware" && pwd)
work=$(cd "$build" && pwd)/demo
rm -rf "$work"
mkdir -p "$work/home" "$work/registry"

# The demo keeps its settings, trace and class registry inside the build tree, away from the user's own.
export MLIFT_HOME=$work/home
export TARVO_REGISTRY_DIR=$work/registry

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
run() { printf '$ %s\n' "$*"; "$@"; }

step "Register the server class"
run "$bin/TarvoServer" /RegServer

step "Start the simulated lab"
mkfifo "$work/control"
"$bin/tarvo-sim" "$root/scenarios/demo-lab.json" --ports auto <"$work/control" >"$work/sim.out" 2>"$work/sim.err" &
sim=$!
exec 3>"$work/control" # keeps the simulator's standard input open; closing it stops the simulator
cleanup() { exec 3>&- || true; kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
trap cleanup EXIT
for _ in $(seq 200); do
  grep -q '^ready$' "$work/sim.out" && break
  kill -0 "$sim" 2>/dev/null || { cat "$work/sim.err" >&2; exit 1; }
  sleep 0.05
done
grep -q '^ready$' "$work/sim.out" || { echo "the simulator did not get ready" >&2; exit 1; }
cat "$work/sim.out"

addresses=()
serial_map=()
while read -r _ name kind where a b; do
  if [ "$kind" = lan ]; then
    export TARVO_DATA_PORT=$a TARVO_SETUP_PORT=$b
    addresses+=("$where")
  else
    serial_map+=("$a=$where")
    addresses+=("$a")
  fi
done < <(grep '^instrument ' "$work/sim.out")
TARVO_SERIAL_MAP=$(IFS=,; echo "${serial_map[*]}")
export TARVO_SERIAL_MAP

for address in "${addresses[@]}"; do
  step "Modules of the instrument at $address"
  run "$bin/tarvo" "$address" modules
done

lab=${addresses[0]}
module=K1365C-R:DE10000003
file=$(ls "$firmware"/K1365C-main-*.fw | head -n 1)
step "Load new main firmware into $module, which runs its resident system"
run "$bin/tarvo" "$lab" send "$module" IN 'AREV?'
run "$bin/tarvo" "$lab" send "$module" IN 'LOAD:RSET'
run "$bin/tarvo" "$lab" download "$module" LD "$file"
for _ in $(seq 100); do
  status=$("$bin/tarvo" "$lab" send "$module" IN 'LOAD:STAT?')
  echo "$status"
  # status 0: idle again after flashing; 4: the loader stopped with an error
  case "$status" in *"LOAD:STAT 0,"*) break ;; *"LOAD:STAT 4,"*) echo "the loader failed" >&2; exit 1 ;; esac
  sleep 0.2
done
run "$bin/tarvo" "$lab" send "$module" IN 'AREV?'

step "Switch it back to its main system"
run "$bin/tarvo" "$lab" send "$module" IN 'BOOT:XFER 0,0'
for _ in $(seq 100); do
  "$bin/tarvo" "$lab" modules | grep -q 'K1365C:DE10000003' && break
  sleep 0.2
done
run "$bin/tarvo" "$lab" send K1365C:DE10000003 IN 'REV?'

step "Done"
echo "Trace and settings of this run: $work"
