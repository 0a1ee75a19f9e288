#!/usr/bin/env bash
# Runs one of the window's end-to-end tests; starts a private X server when
# there is no display.  Usage: run.sh <test file> <path to korvel-desktop>
# The server picks its own free display (-displayfd): two tests starting at
# once under xvfb-run -a may both take the same number, and one then fails.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
script="$here/$1"
shift
if [ -n "${DISPLAY:-}" ]; then
  exec node "$script" "$@"
fi
tmp=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$tmp"' EXIT
# Xvfb writes the number once it listens.
until grep -q '[0-9]' "$tmp/display" 2>/dev/null; do
  if ! kill -0 "$xvfb" 2>/dev/null; then
    echo "run.sh: Xvfb did not start:" >&2
    cat "$tmp/xvfb.log" >&2
    exit 1
  fi
  sleep 0.1
done
export DISPLAY=":$(tr -dc 0-9 <"$tmp/display")"
status=0
node "$script" "$@" || status=$?
exit $status
