#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Warnings are errors here (and so in CI).
scripts/build.sh -DKORVEL_WERROR=ON
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600
# The Debian package the updater installs: built and its contents checked.
cmake --build build --target package -j"$(nproc)"
scripts/check-package.sh build
