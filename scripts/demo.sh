#!/usr/bin/env bash
# The main job on the simulated lab: start the simulated instruments of scenarios/demo-lab.json and
# show what the system sees of each of them.
set -euo pipefail
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "$build/bin" && pwd)
echo "demo: nothing to show yet (the simulator and the tools have not been built in this tree)"
ls "$bin"
