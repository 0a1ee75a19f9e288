#!/usr/bin/env bash
# Runs one of the window's end-to-end tests; starts a private X server when
# there is no display.  Usage: run.sh <test file> <path to korvel-desktop>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
script="$here/$1"
shift
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" node "$script" "$@"
fi
exec node "$script" "$@"
