#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program. Until the desktop
# window lands this is the headless host: JSON requests on stdin.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec build/korvel-headless
