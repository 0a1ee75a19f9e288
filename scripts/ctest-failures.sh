#!/usr/bin/env bash
# Prints the tests the last ctest run in BUILD found failing, each with the
# lines of its output that say why (log lines at INFO and DEBUG left out).
set -uo pipefail
build=${1:-build}
failed=$build/Testing/Temporary/LastTestsFailed.log
log=$build/Testing/Temporary/LastTest.log
[ -s "$failed" ] || { echo "ctest-failures: no failed tests recorded in $failed"; exit 0; }
echo "--- the tests that failed ---"
cat "$failed"
while IFS=: read -r _ name; do
  echo "--- $name ---"
  awk -v t="$name" '
    /^[0-9]+\/[0-9]+ Testing: / { line = $0; sub(/^[^ ]+ Testing: /, "", line); if (line == t) on = 1 }
    on && index($0, "\"" t "\" end time") { on = 0 }
    on' "$log" | grep -vE '^[0-9T:.-]+Z +(INFO|DEBUG) ' | tail -n 40
done <"$failed"
