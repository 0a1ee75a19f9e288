#!/usr/bin/env bash
# Installs what the build and the tests need and is not there yet.
# apt-get update runs once, and only when something is missing.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake pkg-config git
  nlohmann-json3-dev libspdlog-dev libfmt-dev libtomlplusplus-dev
  libsqlite3-dev libgit2-dev libssh2-1-dev libssl-dev zlib1g-dev
  libcurl4-openssl-dev libcpp-httplib-dev libbrotli-dev libsodium-dev
  libgtest-dev libgmock-dev
  # The desktop window, its interface build and its end-to-end tests.
  libgtk-3-dev libwebkit2gtk-4.1-dev nodejs xdg-utils
  xvfb xauth webkit2gtk-driver x11-apps netpbm
  # The store states' window test holds and seeds the database with its shell.
  sqlite3
  # Emoji in the interface (the package recommends it too; screenshots need it).
  fonts-noto-color-emoji
  # The updater's tests make their CA and signing keys with these.
  openssl minisign
  # The Debian package and its checks.
  dpkg-dev appstream desktop-file-utils
)
# Extra packages a caller may ask for (e.g. the window's toolkit, Xvfb).
APT_PACKAGES+=("$@")

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The interface's packages (the CMake build also runs npm ci when the lock
# file changes).
if command -v npm >/dev/null && [ ! -d "$(dirname "$0")/../ui/node_modules" ]; then
  (cd "$(dirname "$0")/../ui" && npm ci --no-audit --no-fund --loglevel=error)
fi
