#!/usr/bin/env bash
# Runs every benchmark of the build, one after the other, so that no two compete for the machine, and
# ends with the lines that carry an aim (and the figures printed beside them to read them by).
set -euo pipefail
build=${1:-build/release}
bin=$(cd "$build/bin" && pwd)
export TARVO_BIN_DIR=$bin
export TARVO_SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
found=0
for b in "$bin"/bench_*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")" | tee -a "$log"
  "$b" | tee -a "$log"
done
if [ "$found" = 1 ]; then
  echo
  echo "== summary (load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
  grep -E "^== |\(aim|bare Cap'n Proto call|own loop thread / raw client" "$log" || true
else
  echo "no benchmarks built"
fi
