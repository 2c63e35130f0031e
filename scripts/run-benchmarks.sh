#!/usr/bin/env bash
# Runs every benchmark of the build, one after the other, so that no two compete for the machine.
set -euo pipefail
build=${1:-build/release}
bin=$(cd "$build/bin" && pwd)
export TARVO_BIN_DIR=$bin
export TARVO_SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
found=0
for b in "$bin"/bench_*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b"
done
[ "$found" = 1 ] || echo "no benchmarks built"
