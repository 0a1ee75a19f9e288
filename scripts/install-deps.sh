#!/usr/bin/env bash
# Installs what scripts/run.sh and scripts/test.sh need on Debian 12 and is
# not there yet: Debian's packages through apt-get (as root, or through
# sudo), and, when the system's Node.js is older than the interface build
# accepts (Debian 12 has 18) or missing, Node.js and npm from the npm
# registry into /opt/korvel-node, where the CMake build looks for them; the
# system's own node and npm are neither installed nor changed for that.
# apt-get update runs once, and only when something is missing. The build
# itself installs the interface's npm packages (ui/node_modules).
#   scripts/install-deps.sh [EXTRA_DEBIAN_PACKAGE...]
set -euo pipefail

# The Node.js the interface build gets when the system has none it accepts.
KORVEL_NODE_VERSION=20.20.2
KORVEL_NPM_VERSION=10.8.2
KORVEL_NODE_PREFIX="${KORVEL_NODE_PREFIX:-/opt/korvel-node}"

say() { echo "install-deps: $*"; }
die() { echo "install-deps: $*" >&2; exit 1; }
done_here() { say "everything both commands need is there"; exit 0; }

if ! command -v apt-get >/dev/null || ! command -v dpkg-query >/dev/null; then
  die "this script installs Debian packages with apt-get; on a system without apt, install by hand what it lists"
fi

APT_PACKAGES=(
  build-essential cmake pkg-config git
  nlohmann-json3-dev libspdlog-dev libfmt-dev libtomlplusplus-dev
  libsqlite3-dev libgit2-dev libssh2-1-dev libssl-dev zlib1g-dev
  libcurl4-openssl-dev libcpp-httplib-dev libbrotli-dev libsodium-dev
  libgtest-dev libgmock-dev
  # https to the npm registry, the updater and sign-in.
  ca-certificates
  # The desktop window, its end-to-end tests and a window without a display.
  libgtk-3-dev libwebkit2gtk-4.1-dev xdg-utils
  xvfb xauth webkit2gtk-driver x11-apps netpbm
  # The store states' window test holds and seeds the database with its shell.
  sqlite3
  # Emoji in the interface (the package recommends it too; screenshots need it).
  fonts-noto-color-emoji
  # The updater's tests make their CA and signing keys with these.
  openssl minisign
  # The Debian package and its checks (CPack's package step runs file).
  dpkg-dev file appstream desktop-file-utils
)
# Extra packages a caller may ask for.
APT_PACKAGES+=("$@")

SUDO=()
need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || die "installing $1 needs root: run this as root, or install sudo"
    SUDO=(sudo)
  fi
}

apt_updated=0
apt_install() {  # apt_install WHY PACKAGE...
  local why=$1; shift
  need_root "Debian packages"
  say "installing $why with apt-get: $*"
  if [ $apt_updated -eq 0 ]; then
    "${SUDO[@]}" apt-get update -qq || die "apt-get update failed: check the machine's apt sources and network"
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "$@" \
    || die "apt-get could not install: $*"
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${APT_PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt_install "what the build, the tests and the package need" "${missing[@]}"
fi

# Node.js: the interface's build (vite) needs 20.19+ or 22.12+. The rule is
# the one cmake/desktop.cmake applies.
node_ok() {  # node_ok NODE: prints its version, true when the build takes it
  local v
  v=$("$1" --version 2>/dev/null) || return 1
  echo "$v"
  [[ $v =~ ^v([0-9]+)\.([0-9]+)\. ]] || return 1
  local major=${BASH_REMATCH[1]} minor=${BASH_REMATCH[2]}
  { [ "$major" -eq 20 ] && [ "$minor" -ge 19 ]; } || { [ "$major" -eq 22 ] && [ "$minor" -ge 12 ]; } || [ "$major" -ge 23 ]
}

# What becomes of the system's own node when the build uses another.
say_system_node() {
  if [ -n "$system_node" ]; then
    say "the system's node ($system_node, $("$system_node" --version 2>/dev/null || echo "unknown version")) is left as it was; the build does not use it"
  else
    say "the system's node is left as it was: there is none (nothing is installed outside $KORVEL_NODE_PREFIX for Node.js)"
  fi
}

# The system's node and npm, when both are there and the build takes them.
system_node=$(command -v node || true)
if [ -n "$system_node" ] && command -v npm >/dev/null && node_ok "$system_node" >/dev/null; then
  say "Node.js $("$system_node" --version) at $system_node and npm $(npm --version) are there: the build uses that node"
  done_here
fi
# One installed here before.
if [ -x "$KORVEL_NODE_PREFIX/bin/node" ] && [ -x "$KORVEL_NODE_PREFIX/bin/npm" ] \
   && node_ok "$KORVEL_NODE_PREFIX/bin/node" >/dev/null \
   && [ "$("$KORVEL_NODE_PREFIX/bin/node" --version)" = "v$KORVEL_NODE_VERSION" ]; then
  say "Node.js v$KORVEL_NODE_VERSION is in $KORVEL_NODE_PREFIX: the build uses $KORVEL_NODE_PREFIX/bin/node"
  say_system_node
  done_here
fi

if [ -n "$system_node" ]; then
  say "Node.js $("$system_node" --version 2>/dev/null || echo '(unknown version)') at $system_node is too old for the interface build (it needs 20.19+ or 22.12+)"
else
  say "there is no Node.js; the interface build needs 20.19+ or 22.12+"
fi

case "$(uname -m)" in
  x86_64) node_platform=linux-x64 ;;
  aarch64) node_platform=linux-arm64 ;;
  *) die "no Node.js package for $(uname -m) in the npm registry: install Node.js 20.19+ and npm by hand" ;;
esac

# Node.js and npm come from the npm registry's tarballs, fetched and checked
# against the registry's SHA-512 by CMake (installed above); that node runs
# that npm, which installs both into the prefix. No Debian nodejs or npm is
# installed for it, and the system's node and npm are left as they were.
stage=$(mktemp -d "${TMPDIR:-/tmp}/korvel-node-fetch.XXXXXX")
trap 'rm -rf "$stage"' EXIT
say "fetching Node.js $KORVEL_NODE_VERSION (node-$node_platform) and npm $KORVEL_NPM_VERSION from the npm registry"
for pkg in "node-$node_platform $KORVEL_NODE_VERSION node" "npm $KORVEL_NPM_VERSION npm"; do
  read -r name version dir <<<"$pkg"
  cmake -DPACKAGE="$name" -DVERSION="$version" -DOUT="$stage/$dir" -P "$(dirname "$0")/fetch-npm-package.cmake" \
    || die "could not fetch $name $version from the npm registry: check the network, or install Node.js 20.19+ and npm by hand"
done
chmod -R a+rX "$stage"

# Node's own CA list may lack the machine's; npm trusts both.
if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r /etc/ssl/certs/ca-certificates.crt ]; then
  export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
fi

need_root "Node.js into $KORVEL_NODE_PREFIX"
say "installing Node.js $KORVEL_NODE_VERSION and npm $KORVEL_NPM_VERSION into $KORVEL_NODE_PREFIX"
"${SUDO[@]}" env NODE_EXTRA_CA_CERTS="${NODE_EXTRA_CA_CERTS:-}" PATH="$stage/node/package/bin:$PATH" \
  "$stage/node/package/bin/node" "$stage/npm/package/bin/npm-cli.js" \
  install --global --prefix "$KORVEL_NODE_PREFIX" --no-audit --no-fund --no-update-notifier --loglevel=error \
  "node-$node_platform@$KORVEL_NODE_VERSION" "npm@$KORVEL_NPM_VERSION" \
  || die "npm could not install Node.js $KORVEL_NODE_VERSION from the npm registry: check the network, or install Node.js 20.19+ and npm by hand"

v=$(node_ok "$KORVEL_NODE_PREFIX/bin/node") || die "$KORVEL_NODE_PREFIX/bin/node does not run as Node.js 20.19+ (it says '${v:-nothing}')"
[ "$v" = "v$KORVEL_NODE_VERSION" ] || die "$KORVEL_NODE_PREFIX/bin/node is $v, not v$KORVEL_NODE_VERSION"
npm_v=$(PATH="$KORVEL_NODE_PREFIX/bin:$PATH" "$KORVEL_NODE_PREFIX/bin/npm" --version) \
  || die "$KORVEL_NODE_PREFIX/bin/npm does not run"
say "Node.js $v and npm $npm_v are in $KORVEL_NODE_PREFIX/bin: the build uses $KORVEL_NODE_PREFIX/bin/node"
say_system_node
done_here
