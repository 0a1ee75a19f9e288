#!/usr/bin/env bash
# Checks that scripts/install-deps.sh brings, on a minimal Debian 12 with
# only git and ca-certificates added, everything the build and the tests
# need, at the versions the build wants; it builds nothing.
#   scripts/check-install-deps.sh [WORK_DIR]
# KORVEL_CHECK_REV=<commit> checks that commit's scripts instead of HEAD's.
# Runs as root (debootstrap, chroot). .ci/run calls it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/debian-root.sh"

work=$(mktemp -d "${1:-/var/tmp}/korvel-clean-root.XXXXXX")
root="$work/root"
trap 'debian_root_remove "$work"' EXIT
start=$SECONDS

debian_root_make "$root"
echo "root made in $((SECONDS - start)) s"
debian_root_run "$root" 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends git ca-certificates >/dev/null'

# The project's files as committed (or as they are in a fresh clone).
mkdir -p "$root/root/korvel"
if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$repo" archive "${KORVEL_CHECK_REV:-HEAD}" | tar -x -C "$root/root/korvel"
else
  cp -r "$repo/." "$root/root/korvel/"
fi

# The system's own Node.js, as Debian's packages and PATH have it: the install
# step leaves it as it was (it fetches its own into /opt/korvel-node).
system_node='for p in nodejs npm libnode108; do
    printf "%s %s\n" "$p" "$(dpkg-query -W -f="\${Status} \${Version}" "$p" 2>/dev/null || echo absent)"
  done
  for c in node npm; do n=$(command -v $c || true); printf "%s %s %s\n" "$c" "${n:-none}" "$([ -n "$n" ] && $n --version)"; done'
node_before=$(debian_root_run "$root" "$system_node")

t=$SECONDS
debian_root_run "$root" 'cd /root/korvel && scripts/install-deps.sh'
echo "install-deps.sh took $((SECONDS - t)) s"

node_after=$(debian_root_run "$root" "$system_node")
if [ "$node_after" != "$node_before" ]; then
  echo "FAILED: the install step changed the system's Node.js:" >&2
  diff <(echo "$node_before") <(echo "$node_after") >&2 || true
  exit 1
fi
echo "ok: the system's node and npm are left as they were:"
echo "$node_before" | sed 's/^/  /'

# What the build wants, checked from outside the scripts: the commands, and
# a configure that must find the window's toolkit, Node.js and npm.
debian_root_run "$root" '
  set -u
  fail=0
  ok() { echo "ok: $1"; }
  bad() { echo "FAILED: $1" >&2; fail=1; }
  for c in gcc g++ make cmake pkg-config git file xvfb-run xauth dpkg-shlibdeps dpkg-deb WebKitWebDriver \
           desktop-file-validate appstreamcli pngtopnm openssl minisign xwd; do
    if command -v "$c" >/dev/null; then ok "$c is there"; else bad "$c is missing"; fi
  done
  for m in libgit2 libsodium libbrotlidec libbrotlienc cpp-httplib gtk+-3.0 webkit2gtk-4.1 fontconfig; do
    if pkg-config --exists "$m"; then ok "pkg-config $m $(pkg-config --modversion "$m")"; else bad "pkg-config $m is missing"; fi
  done
  [ -s /etc/ssl/certs/ca-certificates.crt ] && ok "a CA bundle" || bad "no CA bundle"
  gxx=$(g++ -dumpfullversion)
  [ "${gxx%%.*}" -ge 12 ] && ok "g++ $gxx" || bad "g++ $gxx is older than 12"
  node=""
  for n in "$(command -v node || true)" /opt/korvel-node/bin/node; do
    [ -n "$n" ] && [ -x "$n" ] || continue
    v=$("$n" --version)
    if [[ $v =~ ^v(20\.(19|[2-9][0-9])|22\.(1[2-9]|[2-9][0-9])|2[3-9]|[3-9][0-9]) ]]; then node=$n; break; fi
    echo "node $v at $n is too old for the interface build"
  done
  if [ -n "$node" ]; then
    ok "node $("$node" --version) at $node"
    if PATH="$(dirname "$node"):$PATH" npm --version >/dev/null 2>&1; then
      ok "npm $(PATH="$(dirname "$node"):$PATH" npm --version) beside it"
    else bad "no npm that runs with $node"; fi
  else bad "no node 20.19+ or 22.12+"; fi
  if cmake -S /root/korvel -B /tmp/configure -DKORVEL_REQUIRE_DESKTOP=ON >/tmp/configure.log 2>&1; then
    ok "the build configures with the window"
    built_node=$(sed -n "s/^KORVEL_NODE:FILEPATH=//p" /tmp/configure/CMakeCache.txt)
    built_npm=$(sed -n "s/^KORVEL_NPM:FILEPATH=//p" /tmp/configure/CMakeCache.txt)
    v=$("$built_node" --version 2>/dev/null || echo none)
    if [[ $v =~ ^v(20\.(19|[2-9][0-9])|22\.(1[2-9]|[2-9][0-9])|2[3-9]|[3-9][0-9]) ]]; then
      ok "the interface builds with node $v ($built_node)"
    else bad "the build took node $v ($built_node)"; fi
    [ -x "$built_npm" ] && ok "and $built_npm" || bad "the build found no npm"
  else
    tail -n 20 /tmp/configure.log >&2
    bad "the build does not configure with the window"
  fi
  exit $fail
'
echo "the install step works on a clean Debian 12 ($((SECONDS - start)) s in all)"
