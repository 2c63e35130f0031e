#!/usr/bin/env bash
# Fills a firmware directory for the simulated lab of a scenario, shared by the demos and the manual's
# screenshots: the build's files (tarvo-sim make-firmware --scenario, the next release of every module,
# slave and control module), and one main and one resident file for every module that reports an
# interface type of its own. Such a module (the demo's GC detector: K7820A, reporting K7820X) is offered
# only files that name the type it reports, and it is loaded as the type it is: its files name both
# codes. They carry the release of the build's file for the module's own type, so that the revision and
# build read back after an update are the file's.
# Usage: scripts/demo-firmware.sh BUILD_DIR SCENARIO OUT_DIR
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 BUILD_DIR SCENARIO OUT_DIR" >&2; exit 64; }
build=$(cd "$1" && pwd)
scenario=$2
out=$3
bin=$build/bin
firmware=$build/firmware
[ -d "$firmware" ] || { echo "no firmware files in $firmware: build the target tarvo_demo_firmware" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
cp "$firmware"/*.fw "$firmware"/*.bin "$out/"

# A header field of a firmware file, e.g. REV="E.03.05".
field() { grep -a -m1 -o "$2=\"[^\"]*\"" "$1" | cut -d'"' -f2; }

jq -r '.instruments[] | (.modules // [])[] | select(.itype != null and .itype != "")
       | "\(.name[0:6]) \(.itype) \(.target // "")"' "$scenario" |
  while read -r type itype target; do
    for sys in main resident; do
      made=("$firmware/$type-$sys-"*.fw)
      [ -f "${made[0]}" ] || { echo "no $sys file for $type in $firmware" >&2; exit 1; }
      rev=$(field "${made[0]}" REV)
      build_number=$(field "${made[0]}" BLDN)
      target_args=()
      [ -n "$target" ] && target_args=(--target "$target")
      "$bin/tarvo-sim" make-firmware module --type "$type$itype" --rev "$rev" --build "$build_number" \
        --system "$sys" "${target_args[@]}" --comment "$type $sys firmware, also for its $itype interface" \
        -o "$out/$itype-$sys-$rev.fw"
    done
  done
