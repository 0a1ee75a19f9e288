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
