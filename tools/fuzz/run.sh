#!/usr/bin/env bash
# Builds the fuzz targets with clang (sanitizers on) in their own build
# directory and runs each one for SECONDS (default 60), at most FUZZ_JOBS
# (default 4) at a time. Seeds come from tools/fuzz/corpus/<target>; the
# grown corpus, the logs and any crashing input go to the build directory.
# Exits non-zero when a target found a crash.
#   tools/fuzz/run.sh [SECONDS]        FUZZ_TARGETS="a_fuzz b_fuzz" to pick some
set -euo pipefail

secs=${1:-60}
jobs=${FUZZ_JOBS:-4}
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}

CC=${CC:-clang-14} CXX=${CXX:-clang++-14} cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVEL_FUZZ=ON -DKORVEL_BUILD_DESKTOP=OFF -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$out" -j"${FUZZ_BUILD_JOBS:-4}" >/dev/null

targets=${FUZZ_TARGETS:-$(cd "$root/tools/fuzz" && ls ./*_fuzz.cpp | sed 's|^\./||; s|\.cpp$||')}

run_one() {
  local t=$1
  local work=$out/fuzz-work/$t
  mkdir -p "$work/corpus" "$work/crashes"
  local seeds=$root/tools/fuzz/corpus/$t
  [ -d "$seeds" ] || seeds=
  ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$out/fuzz/$t" "$work/corpus" $seeds \
      -dict="$root/tools/fuzz/json.dict" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
      -max_total_time="$secs" -print_final_stats=1 -artifact_prefix="$work/crashes/" \
      >"$work/log" 2>&1 || echo "$t: exit $?" >>"$work/log"
}
export -f run_one
export out root secs

printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}

status=0
printf '%-24s %12s %8s %8s %8s %s\n' target runs cov ft corpus crashes
for t in $targets; do
  work=$out/fuzz-work/$t
  runs=$(grep -o 'Done [0-9]* runs' "$work/log" | grep -o '[0-9]*' || true)
  last=$(grep -E '^#[0-9]+' "$work/log" | tail -1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  corp=$(sed -nE 's/.* corp: ([0-9]+).*/\1/p' <<<"$last")
  crashes=$(find "$work/crashes" -type f | wc -l)
  [ "$crashes" -eq 0 ] || status=1
  grep -q ': exit ' "$work/log" && status=1
  printf '%-24s %12s %8s %8s %8s %s\n' "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$crashes"
done
exit $status
