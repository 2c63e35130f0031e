#!/usr/bin/env bash
# Starts the simulated lab (scenarios/demo-lab.json) and MliftGUI on demo settings, so that everything
# can be tried on a desktop without an instrument. Settings, report and class registry stay inside the
# build tree; closing the window stops the lab.
# Usage: scripts/demo-gui.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
bin=$build/bin
work=$build/demo-gui
mkdir -p "$work/home" "$work/registry"
export MLIFT_HOME=$work/home TARVO_REGISTRY_DIR=$work/registry
"$bin/TarvoServer" /RegServer

rm -f "$work/control"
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

instruments=""
serial_map=()
while read -r _ name kind where a b; do
  if [ "$kind" = lan ]; then
    export TARVO_DATA_PORT=$a TARVO_SETUP_PORT=$b
    instruments+="$name=$where"$'\n'
  else
    serial_map+=("$a=$where")
    instruments+="$name=$a"$'\n'
  fi
done < <(grep '^instrument ' "$work/sim.out")
TARVO_SERIAL_MAP=$(IFS=,; echo "${serial_map[*]}")
export TARVO_SERIAL_MAP

# The demo's firmware directory: a file for every module of the lab.
"$root/scripts/demo-firmware.sh" "$build" "$root/scenarios/demo-lab.json" "$work/firmware"

# The demo's settings: the lab's instruments and firmware. A settings file from an earlier demo keeps
# the operator's window layout, history and other choices; only the instruments and the firmware
# directory are set anew, since the lab and the build may have changed since.
settings=$work/home/Mlift.ini
[ -f "$settings" ] || printf '[Instruments]\n[General]\n[History]\n[Window]\n' >"$settings"
INSTRUMENTS=$instruments FIRMWARE=$work/firmware/ awk '
  function put_instruments() { printf "%s", ENVIRON["INSTRUMENTS"]; instruments_done = 1 }
  function put_firmware() { printf "FwFilesPath=%s\n", ENVIRON["FIRMWARE"]; firmware_done = 1 }
  /^[ \t]*\[/ {
    section = tolower($0); gsub(/[][ \t\r]/, "", section)
    print
    if (section == "instruments" && !instruments_done) put_instruments()
    if (section == "general" && !firmware_done) put_firmware()
    next
  }
  section == "instruments" { next }
  section == "general" && tolower($0) ~ /^[ \t]*fwfilespath[ \t]*=/ { next }
  { print }
  END {
    if (!instruments_done) { print "[Instruments]"; put_instruments() }
    if (!firmware_done) { print "[General]"; put_firmware() }
  }' "$settings" >"$settings.new"
mv "$settings.new" "$settings"
echo "MliftGUI on the simulated lab; settings in $work/home/Mlift.ini"
"$bin/MliftGUI"
