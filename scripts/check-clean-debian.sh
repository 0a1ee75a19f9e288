#!/usr/bin/env bash
# The README's two commands on a clean Debian 12, as a new user runs them: a
# minimal root (debootstrap --variant=minbase) with only git and
# ca-certificates added, then scripts/run.sh from a fresh clone with no
# display, until its window shows (a screenshot of its Xvfb screen), and
# scripts/test.sh from another fresh clone. It takes most of an hour, so CI
# runs only scripts/check-install-deps.sh.
#   scripts/check-clean-debian.sh [OUT_DIR]
# OUT_DIR (default /var/tmp/korvel-clean-debian) gets the logs and
# run-window.png. Runs as root (debootstrap, chroot); clones this
# repository's HEAD.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/debian-root.sh"

out=$(mkdir -p "${1:-/var/tmp/korvel-clean-debian}" && cd "${1:-/var/tmp/korvel-clean-debian}" && pwd)
work=$(mktemp -d /var/tmp/korvel-clean-root.XXXXXX)
root="$work/root"
trap 'debian_root_remove "$work"' EXIT
window_wait=${KORVEL_WINDOW_WAIT:-3600}

t=$SECONDS
debian_root_make "$root"
debian_root_run "$root" 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends git ca-certificates >/dev/null 2>&1'
echo "clean root with git and ca-certificates: $((SECONDS - t)) s"
git -C "$repo" bundle create "$root/root/korvel.bundle" HEAD 2>/dev/null
echo "cloning $(git -C "$repo" rev-parse --short HEAD) ($(git -C "$repo" log -1 --format=%s | cut -c1-70))"

# scripts/run.sh: the time until the window has drawn its page, then a
# screenshot of the whole X screen.
run_phase() {
  debian_root_run "$root" "
  set -euo pipefail
  git -c advice.detachedHead=false clone -q /root/korvel.bundle /root/run-clone
  cd /root/run-clone
  start=\$(date +%s)
  setsid scripts/run.sh >/root/run.log 2>&1 &
  pid=\$!
  shot() { xwd -root -silent -display \"\$display\" | xwdtopnm 2>/dev/null; }
  display=''
  while :; do
    if ! kill -0 \$pid 2>/dev/null; then
      wait \$pid && rc=0 || rc=\$?
      echo \"scripts/run.sh ended (exit \$rc) after \$((\$(date +%s) - start)) s without showing a window\" >&2
      tail -n 40 /root/run.log >&2
      exit 1
    fi
    if [ \$((\$(date +%s) - start)) -gt $window_wait ]; then
      echo 'no window after $window_wait s' >&2; tail -n 40 /root/run.log >&2; kill -- -\$pid; exit 1
    fi
    if [ -z \"\$display\" ] && grep -qx korvel-desktop /proc/[0-9]*/comm 2>/dev/null; then
      for a in /tmp/xvfb-run.*/Xauthority; do [ -f \"\$a\" ] && export XAUTHORITY=\$a; done
      for s in /tmp/.X11-unix/X*; do [ -S \"\$s\" ] && display=:\${s##*/X}; done
      [ -n \"\$display\" ] && echo \"run.sh: korvel-desktop started after \$((\$(date +%s) - start)) s on display \$display\"
    fi
    # Drawn once the screen has more than a few colours.
    if [ -n \"\$display\" ] && [ \"\$(shot | ppmhist -noheader 2>/dev/null | wc -l)\" -gt 16 ]; then
      echo \"run.sh showed the window after \$((\$(date +%s) - start)) s\"
      break
    fi
    sleep 5
  done
  sleep 5
  shot | pnmtopng >/root/run-window.png
  kill -TERM -- -\$pid 2>/dev/null || true
  wait \$pid 2>/dev/null || true
  "
}

# scripts/test.sh from another fresh clone: every test and the package check.
test_phase() {
  KORVEL_ROOT_DISPLAY_FROM=300 debian_root_run "$root" '
  set -euo pipefail
  git -c advice.detachedHead=false clone -q /root/korvel.bundle /root/test-clone
  cd /root/test-clone
  start=$(date +%s)
  scripts/test.sh >/root/test.log 2>&1 && rc=0 || rc=$?
  echo "test.sh: exit $rc after $(($(date +%s) - start)) s"
  exit $rc'
}

# Both from the start of run.sh; test.sh starts once run.sh's install step
# is done (two apt-gets at once would wait on each other's lock), and then
# builds beside it.
t=$SECONDS
run_phase &
run_pid=$!
until grep -q '^install-deps: everything both commands need is there' "$root/root/run.log" 2>/dev/null || ! kill -0 $run_pid 2>/dev/null; do sleep 5; done
echo "run.sh's install step done after $((SECONDS - t)) s; test.sh starts from its own clone"
test_phase &
test_pid=$!
run_rc=0; wait $run_pid || run_rc=$?
cp "$root/root/run.log" "$out/run.log" 2>/dev/null || true
if [ $run_rc -eq 0 ]; then
  cp "$root/root/run-window.png" "$out/run-window.png"
  echo "screenshot: $out/run-window.png"
fi
test_rc=0; wait $test_pid || test_rc=$?
cp "$root/root/test.log" "$out/test.log" 2>/dev/null || true
grep -E 'tests passed|tests failed|^ok: |^FAILED' "$out/test.log" | tail -n 40 || true
echo "logs: $out/run.log, $out/test.log"
[ $run_rc -eq 0 ] || { echo "scripts/run.sh did not show the window" >&2; exit 1; }
exit $test_rc
