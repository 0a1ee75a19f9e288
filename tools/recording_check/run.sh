#!/bin/sh
# Runs the recording check on random seeds for SECONDS (default 1800) and
# prints, for each failure, its seed and the shortest failing sequence it
# found as the command line that replays it. Further arguments go to the
# check: --all also draws the operations (and makes the checks) of faults
# not mended yet, --skip OP,... never draws those operations, --length L the
# operations per sequence, --shrink RUNS the shrinking budget, --settle S how
# long the store may take to agree. It ends with the seeds, sequences and
# operations run and the share of operations that acted on something.
#   tools/recording_check/run.sh 1800
#   tools/recording_check/run.sh 600 --all --skip server_outage --settle 30
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=${KORVEL_BUILD_DIR:-$here/build}/tests/korvel_recording_check
seconds=${1:-1800}
[ $# -gt 0 ] && shift
if [ ! -x "$bin" ]; then
    echo "build it first: cmake --build ${KORVEL_BUILD_DIR:-build} --target korvel_recording_check" >&2
    exit 2
fi
exec "$bin" --seconds "$seconds" "$@"
