#!/usr/bin/env bash
# Runs each native test program once with all its tests in one process, as
# gtest runs them without ctest (which starts a process per test and so
# hides what a test leaves behind: the application log's set-up, variables
# of the environment, caches). .ci/run calls it after scripts/test.sh.
#   scripts/test-one-process.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
rc=0
for t in korvel_tests korvel_kill_tests; do
  [ -x "$build/tests/$t" ] || { echo "test-one-process: $build/tests/$t is not built" >&2; rc=2; continue; }
  echo "test-one-process: $t, all its tests in one process"
  "$build/tests/$t" --gtest_brief=1 || rc=1
done
exit $rc
