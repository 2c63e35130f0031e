#!/usr/bin/env bash
# The full fault table, row by row: every row runs in a process of its own (its own simulator ports,
# registry, application and firmware directories), JOBS rows at once. Each row's result line goes to
# OUT/results.jsonl; rows already there are skipped, so a long table can be run in parts and resumed.
# At the end the table fault x step is printed (OUT/table.md).
#
#   scripts/reliability-table.sh [BUILD_DIR] [FILTER]
#   FILTER: rows as Google Test patterns, e.g. '*LinkDropped_*:*Silent_Main*' (default: every row)
#   JOBS (2), OUT (BUILD_DIR/reliability) from the environment.
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
filter=${2:-*}
jobs=${JOBS:-2}
out=${OUT:-$build/reliability}
bin=$build/bin
mkdir -p "$out/logs"
touch "$out/results.jsonl"
export TARVO_BIN_DIR=$bin TARVO_RELIABILITY_FULL=1 OUT=$out

# "Table/FaultHarness." then "  EndsInAStateThatIsTrueAndRecoverable/LinkDropped_QueueMain  # GetParam() = ..."
rows=$("$bin/reliability_tests" --gtest_list_tests --gtest_filter="$(sed 's|[^:]*|Table/FaultHarness.*/&|g' <<<"$filter")" |
  sed -n 's|^  EndsInAStateThatIsTrueAndRecoverable/\([A-Za-z0-9_]*\).*|\1|p')
todo=()
for row in $rows; do
  grep -q "\"row\":\"$row\"" "$out/results.jsonl" || todo+=("$row")
done
echo "$(wc -w <<<"$rows") rows selected, ${#todo[@]} to run, $jobs at a time; results in $out/results.jsonl"

run_row() {
  local row=$1 log=$OUT/logs/$1.log line
  local start=$SECONDS
  # A row ends by itself (mlift and the recovery are each given at most 7 minutes); the time-out only
  # catches a harness that hangs.
  timeout -k 10 1200 "$TARVO_BIN_DIR/reliability_tests" \
    --gtest_filter="Table/FaultHarness.EndsInAStateThatIsTrueAndRecoverable/$row" >"$log" 2>&1 || true
  line=$(sed -n 's/^FAULTROW //p' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    line="{\"fault\":\"${row%%_*}\",\"step\":\"${row#*_}\",\"passed\":false,\"exit\":\"no result\"}"
  fi
  line=$(jq -c --arg row "$row" --argjson s $((SECONDS - start)) '. + {row: $row, seconds: $s}' <<<"$line")
  { flock 9; echo "$line" >&9; } 9>>"$OUT/results.jsonl"
  echo "$line"
}
export -f run_row

if [ ${#todo[@]} -gt 0 ]; then
  printf '%s\n' "${todo[@]}" | xargs -P "$jobs" -I{} bash -c 'run_row {}'
fi

# The table: a row per step in the run's order, a column per fault. An outcome reads "exit code / the
# systems whose rows failed (f:), were cancelled (c:) or never started (n:)", "!" for a row that failed its
# checks. Systems: M main, R resident, S CAN slave, C control module.
faults="LinkDropped Silent Garbage LoaderError NeverComesBack ServerKilled MliftKilled MliftInterrupted"
steps=$("$bin/reliability_tests" --gtest_list_tests |
  sed -n 's|^  EndsInAStateThatIsTrueAndRecoverable/[A-Za-z]*_\([A-Za-z0-9]*\).*|\1|p' | awk '!seen[$0]++')
{
  printf '| Step |'
  for f in $faults; do printf ' %s |' "$f"; done
  printf '\n|---|'
  for _ in $faults; do printf -- '---|'; done
  printf '\n'
  for s in $steps; do
    printf '| %s |' "$s"
    for f in $faults; do
      cell=$(jq -r --arg row "${f}_$s" '
          def abbr: map({"Main": "M", "Resident": "R", "CAN Slave": "S", "Control Module": "C"}[.]) | join("");
          def part($k; $rows): if $rows then " \($k):\($rows | abbr)" else "" end;
          select(.row == $row) | (if .passed then "" else "! " end) + (.exit | tostring) +
            part("f"; .rows.FAILED) + part("c"; .rows.CANCELED) + part("n"; .rows["NOT STARTED"])' \
        "$out/results.jsonl" | tail -n 1)
      printf ' %s |' "${cell:--}"
    done
    printf '\n'
  done
} >"$out/table.md"
cat "$out/table.md"
passed=$(jq -s '[.[] | select(.passed)] | length' "$out/results.jsonl")
total=$(jq -s 'length' "$out/results.jsonl")
echo "$passed of $total rows passed"
[ "$passed" -eq "$total" ]
