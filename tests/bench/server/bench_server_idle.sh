#!/usr/bin/env bash
# An idle connected TarvoServer against the simulated lab: its wake-ups (context switches of all its
# threads over 10 s), its memory, and how long `tarvo ADDRESS modules` takes from start to exit next to
# the protocol's own fixed wait (the data connection's 100 ms settle time).
set -euo pipefail
bin=${TARVO_BIN_DIR:?TARVO_BIN_DIR names the bin folder of the build}
src=${TARVO_SOURCE_DIR:?TARVO_SOURCE_DIR names the source tree}
work=$(mktemp -d /tmp/tarvo-bench-idle-XXXXXX)
sim=
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$sim" ] && wait "$sim" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export TARVO_REGISTRY_DIR=$work/registry MLIFT_HOME=$work/home
mkdir -p "$TARVO_REGISTRY_DIR" "$MLIFT_HOME"
"$bin/TarvoServer" /RegServer >/dev/null
mkfifo "$work/control"
# The simulator runs as long as its control input is open.
"$bin/tarvo-sim" "$src/scenarios/demo-lab.json" --ports auto <"$work/control" >"$work/sim.out" 2>&1 &
sim=$!
exec 3>"$work/control"
for _ in $(seq 100); do grep -q '^ready' "$work/sim.out" && break; sleep 0.1; done
read -r _ _ _ _ data setup < <(grep ' 127.0.0.2 ' "$work/sim.out")
export TARVO_DATA_PORT=$data TARVO_SETUP_PORT=$setup

"$bin/tarvo" 127.0.0.2 watch --seconds 14 >/dev/null &
client=$!
server=
for _ in $(seq 100); do
  server=$(pgrep -P "$client" TarvoServer || true)
  [ -n "$server" ] && break
  sleep 0.1
done
sleep 1.5 # connected and settled
switches() { cat /proc/"$server"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { s += $2 } END { print s }'; }
rss=$(awk '/VmRSS/ { print $2 }' /proc/"$server"/status)
threads=$(ls /proc/"$server"/task | wc -l)
before=$(switches)
sleep 10
after=$(switches)
wait "$client" || true
wakeups=$(awk -v n=$((after - before)) 'BEGIN { printf "%.1f", n / 10 }')
printf 'idle connected server: %s threads, %s wake-ups/s (aim <= 2/s)\n' "$threads" "$wakeups"
printf 'memory of one connected server: %.1f MB RSS (aim <= 10 MB)\n' "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')"

times=()
for _ in 1 2 3 4 5; do
  start=$(date +%s.%N)
  "$bin/tarvo" 127.0.0.2 modules >/dev/null
  end=$(date +%s.%N)
  times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')")
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
printf 'tarvo ADDRESS modules: median %s s of 5 (%s); fixed waits 0.100 s; +%s s (aim <= +0.1 s)\n' \
  "$median" "${times[*]}" "$(awk -v m="$median" 'BEGIN { printf "%.3f", m - 0.1 }')"
