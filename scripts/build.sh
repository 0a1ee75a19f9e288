#!/usr/bin/env bash
# Configures and builds into build/; extra arguments go to the configure
# step (e.g. -DKORVEL_BUILD_BENCH=OFF). KORVEL_BUILD_TARGET builds one
# target instead of all of them. scripts/run.sh and scripts/test.sh both
# build here with the same settings, so the second reuses what the first
# built; warnings are errors for both (KORVEL_WERROR=OFF for a compiler
# newer than Debian 12's).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DKORVEL_WERROR="${KORVEL_WERROR:-ON}" "$@" >/dev/null
cmake --build build -j"$(nproc)" ${KORVEL_BUILD_TARGET:+--target "$KORVEL_BUILD_TARGET"}
