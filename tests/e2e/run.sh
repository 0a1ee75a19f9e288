#!/usr/bin/env bash
# Runs one of the window's end-to-end tests (desktop.e2e.mjs unless named);
# starts a private X server when there is no display.
# Usage: run.sh <path to korvel-desktop> [test script]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
script="$here/${2:-desktop.e2e.mjs}"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" node "$script" "$1"
fi
exec node "$script" "$1"
