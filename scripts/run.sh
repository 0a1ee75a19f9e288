#!/usr/bin/env bash
# Installs what is missing (apt-get: as root or through sudo), builds the
# desktop program and its interface, nothing else, and runs it; under a
# private X server when there is no display.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# A configure that cannot build the window stops here and says what is missing.
KORVEL_BUILD_TARGET=korvel-desktop scripts/build.sh -DKORVEL_BUILD_DESKTOP=ON -DKORVEL_REQUIRE_DESKTOP=ON
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display: korvel-desktop runs under Xvfb (screen 1280x1024)"
  exec xvfb-run -a -s "-screen 0 1280x1024x24" build/korvel-desktop
fi
exec build/korvel-desktop
