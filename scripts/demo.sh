#!/usr/bin/env bash
# The main job on the simulated lab: start the simulated instruments of scenarios/demo-lab.json,
# configure them for mlift in a demo settings directory, show them, plan, and run one update of every
# instrument at once (control module, the CAN slave that waits in its boot system, CAN slaves, resident
# and main systems with their transfers), then show the verified new revisions, a plan that finds
# everything current, the report and the history.
set -euo pipefail
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "$build/bin" && pwd)
work=$(cd "$build" && pwd)/demo
rm -rf "$work"
mkdir -p "$work/home" "$work/registry"

# The demo keeps its settings, report, trace and class registry inside the build tree, away from the
# user's own.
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
echo "The simulator (process $sim) serves these instruments (name, link, address, ports or terminal):"
grep '^instrument ' "$work/sim.out" | sed 's/^instrument /  /'

step "Prepare the firmware directory"
# The build's files for the lab, and those for the GC detector, which reports itself as K7820X (its
# interface type) but is loaded as K7820A.
"$root/scripts/demo-firmware.sh" "$build" "$root/scenarios/demo-lab.json" "$work/firmware"
printf '[General]\nFwFilesPath=%s/\n' "$work/firmware" >"$MLIFT_HOME/Mlift.ini"
echo "$(find "$work/firmware" -maxdepth 1 -type f | wc -l) firmware files in $work/firmware, the next release" \
  "of every module of the lab; the settings ($MLIFT_HOME/Mlift.ini) name it as the firmware directory."

step "Configure the instruments for mlift"
names=()
serial_map=()
while read -r _ name kind where a b; do
  if [ "$kind" = lan ]; then
    export TARVO_DATA_PORT=$a TARVO_SETUP_PORT=$b
    run "$bin/mlift" instruments add "$name" "$where"
  else
    serial_map+=("$a=$where")
    run "$bin/mlift" instruments add "$name" "$a"
  fi
  names+=("$name")
done < <(grep '^instrument ' "$work/sim.out")
TARVO_SERIAL_MAP=$(IFS=,; echo "${serial_map[*]}")
export TARVO_SERIAL_MAP
echo "mlift reaches the simulated lab through TARVO_DATA_PORT=$TARVO_DATA_PORT" \
  "TARVO_SETUP_PORT=$TARVO_SETUP_PORT TARVO_SERIAL_MAP=$TARVO_SERIAL_MAP; the configured instruments:"
run "$bin/mlift" instruments

step "The instruments and their modules"
run "$bin/mlift" --control-module show

step "The firmware files"
run "$bin/mlift" files

step "What the update will do"
run "$bin/mlift" --control-module plan "${names[@]}"

step "Update every instrument of the lab at once"
printf '$ %s\n' "$bin/mlift --control-module update ${names[*]}"
set +e
"$bin/mlift" --control-module update "${names[@]}"
status=$?
set -e
echo "mlift update ended with exit code $status"
[ "$status" -eq 0 ] || { echo "the update did not verify every row" >&2; exit 1; }

step "The new revisions"
run "$bin/mlift" --control-module show

step "A second plan leaves out what runs its file's revision now"
printf '$ %s\n' "$bin/mlift --control-module plan ${names[*]}"
set +e
"$bin/mlift" --control-module plan "${names[@]}"
status=$?
set -e
# The module that ran its resident system at the start could not have that system written: its resident
# file is still to come. Exit code 2 would mean that nothing is.
echo "mlift plan ended with exit code $status"
[ "$status" -eq 0 ] || [ "$status" -eq 2 ] || { echo "the plan failed" >&2; exit 1; }

step "Report and history"
report=$MLIFT_HOME/FWReport.txt
history=$MLIFT_HOME/FWReport.history.jsonl
echo "The report, $report, ends with the result of every row:"
sed -n '/End of update/,$p' "$report"
echo
echo "The history, $history, holds one JSON record per row ($(wc -l <"$history") records); the first:"
head -n 1 "$history"

step "The update history as a table"
run "$bin/mlift" log

step "Done"
echo "Settings, report, history and trace of this run: $MLIFT_HOME"
