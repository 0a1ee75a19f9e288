#!/usr/bin/env bash
# Runs the window's end-to-end tests; starts a private X server when there
# is no display.  Usage: run.sh <path to korvel-desktop>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" node "$here/desktop.e2e.mjs" "$@"
fi
exec node "$here/desktop.e2e.mjs" "$@"
