#!/usr/bin/env bash
# Installs what is missing (apt-get: as root or through sudo), builds
# everything, runs every test, and builds and checks the Debian package.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DKORVEL_BUILD_DESKTOP=ON -DKORVEL_REQUIRE_DESKTOP=ON
rm -f build/Testing/Temporary/LastTestsFailed.log  # ctest leaves it when all pass
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600
# The Debian package the updater installs: built and its contents checked.
cmake --build build --target package -j"$(nproc)"
scripts/check-package.sh build
