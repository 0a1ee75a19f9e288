#!/usr/bin/env bash
# Runs the native suites that change file modes (chmod, read-only files and
# folders, hosts that honour modes) once as an ordinary user, so a test that
# passes only because root writes a 0444 file fails here. Run as root (CI):
# it makes the user korvel-ci when missing (KORVEL_CI_USER names another)
# and runs the suites' test program as that user, with a home and TMPDIR of
# its own. Run as another user it runs them as that user.
#   scripts/test-as-user.sh [BUILD_DIR]
# The suites are those of the tests/*_test.cpp files that change modes or
# drop root's rights; a new such file joins by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=$(cd "${1:-build}" && pwd)
bin=$build/tests/korvel_tests
[ -x "$bin" ] || { echo "test-as-user: $bin is not built" >&2; exit 2; }

files=$(grep -lE 'chmod\(|permissions\(|Unprivileged|geteuid|honour_file_modes|\{\}, true\)' tests/*_test.cpp)
suites=$(grep -hoE '^(TEST|TEST_F|TEST_P)\([A-Za-z0-9_]+' $files | sed -E 's/.*\(//' | sort -u)
# A parameterised suite runs under its instantiation's prefix.
filter=$(for s in $suites; do printf '%s.*:*/%s.*:' "$s" "$s"; done)
filter=${filter%:}
echo "test-as-user: the suites of $(echo $files | wc -w) files that change modes: $(echo $suites | tr '\n' ' ')"

if [ "$(id -u)" -ne 0 ]; then
  echo "test-as-user: running them as $(id -un)"
  exec "$bin" --gtest_filter="$filter" --gtest_brief=1
fi

user=${KORVEL_CI_USER:-korvel-ci}
if ! id -u "$user" >/dev/null 2>&1; then
  echo "test-as-user: making the ordinary user $user"
  useradd --no-create-home --shell /usr/sbin/nologin "$user"
fi
home=$(mktemp -d /tmp/korvel-ci-home.XXXXXX)
trap 'rm -rf "$home"' EXIT
chown "$user": "$home"
chmod 0700 "$home"

as_user=(runuser -u "$user" -- env -i HOME="$home" TMPDIR="$home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8)
# As the user: what the program needs must be readable, then the suites.
run=("${as_user[@]}" bash -c '
  bin=$1 filter=$2; shift 2
  for f in "$bin" "$@"; do
    [ -r "$f" ] || { echo "test-as-user: $(id -un) cannot read $f: clone and build where it can" >&2; exit 2; }
  done
  exec "$bin" --gtest_filter="$filter" --gtest_brief=1' _ "$bin" "$filter" "$build/korvel-headless" "$repo/tests/fixtures")

# The test program reads its fixtures from the source tree and starts the
# headless host from the build tree, at the paths it was built with. A
# folder above them the user cannot search (a clone below /root) is seen,
# in a mount namespace of this run's own, as a folder it can search that
# holds only the two trees.
blocked=""
for tree in "$repo" "$build"; do
  d=$tree
  while [ "$d" != / ]; do
    d=$(dirname "$d")
    if ! "${as_user[@]}" test -x "$d" && { [ -z "$blocked" ] || [ ${#d} -lt ${#blocked} ]; }; then blocked=$d; fi
  done
done
if [ -n "$blocked" ]; then
  echo "test-as-user: $user cannot search $blocked; the run sees it through a private mount that holds only the trees"
  stash=$(mktemp -d /tmp/korvel-ci-view.XXXXXX)
  trap 'rm -rf "$home"; rmdir "$stash" 2>/dev/null || true' EXIT
  run=(unshare --mount --propagation private -- bash -c '
    set -e
    blocked=$1 stash=$2 repo=$3 build=$4; shift 4
    mount --rbind "$blocked" "$stash"
    mount -t tmpfs -o mode=0755 korvel-ci-view "$blocked"
    for tree in "$repo" "$build"; do
      [ -e "$tree" ] && continue  # inside a tree bound already
      mkdir -p "$tree"
      mount --rbind "$stash${tree#"$blocked"}" "$tree"
    done
    umount -l "$stash"
    exec "$@"' _ "$blocked" "$stash" "$repo" "$build" "${run[@]}")
fi
echo "test-as-user: running them as $user (uid $(id -u "$user")), HOME=$home"
"${run[@]}"
