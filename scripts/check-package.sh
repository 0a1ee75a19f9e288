#!/usr/bin/env bash
# Checks the Debian package that `cmake --build build --target package`
# made: its control fields, that it holds the program, the desktop entry,
# the icons and the AppStream metadata, and that those validate.
#   scripts/check-package.sh [BUILD_DIR]
set -euo pipefail
build="${1:-build}"
shopt -s nullglob
debs=("$build"/korvel-desktop_*_amd64.deb)
if [ ${#debs[@]} -ne 1 ]; then
  echo "expected one korvel-desktop .deb in $build, found ${#debs[@]}" >&2
  exit 1
fi
deb="${debs[0]}"
version=$(sed -n 's/^project(korvel_desktop VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")

fail=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}" >/dev/null; then echo "ok: $1"; else echo "FAILED: $1" >&2; fail=1; fi
}

info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb")
echo "$info"
echo "$contents"

check "Package: korvel-desktop" grep -qx ' Package: korvel-desktop' <<<"$info"
check "Version: $version" grep -qx " Version: $version" <<<"$info"
check "Architecture: amd64" grep -qx ' Architecture: amd64' <<<"$info"
check "depends on pkexec" grep -qE '^ Depends:.*\bpkexec\b' <<<"$info"
check "depends on ca-certificates (https only)" grep -qE '^ Depends:.*\bca-certificates\b' <<<"$info"
check "recommends the colour emoji font" grep -qE '^ Recommends:.*\bfonts-noto-color-emoji\b' <<<"$info"
for f in \
  ./usr/bin/korvel-desktop \
  ./usr/share/applications/com.korvel.desktop.desktop \
  ./usr/share/metainfo/com.korvel.desktop.metainfo.xml \
  ./usr/share/icons/hicolor/32x32/apps/com.korvel.desktop.png \
  ./usr/share/icons/hicolor/128x128/apps/com.korvel.desktop.png \
  ./usr/share/icons/hicolor/256x256/apps/com.korvel.desktop.png; do
  check "holds $f" grep -qE " ${f//./\\.}\$" <<<"$contents"
done
check "the program is executable" grep -qE '^-rwxr-xr-x .* \./usr/bin/korvel-desktop$' <<<"$contents"
check "nothing outside /usr" bash -c '! grep -vE " \./(usr(/.*)?)?$" <<<"$1"' _ "$contents"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb --extract "$deb" "$tmp"
check "the desktop entry validates" desktop-file-validate "$tmp/usr/share/applications/com.korvel.desktop.desktop"
check "the desktop entry names Korvel Desktop" grep -qx 'Name=Korvel Desktop' "$tmp/usr/share/applications/com.korvel.desktop.desktop"
check "the AppStream metadata validates" appstreamcli validate --no-net "$tmp/usr/share/metainfo/com.korvel.desktop.metainfo.xml"
check "the AppStream release is $version" grep -q "<release version=\"$version\"" "$tmp/usr/share/metainfo/com.korvel.desktop.metainfo.xml"
for size in 32 128 256; do
  png="$tmp/usr/share/icons/hicolor/${size}x${size}/apps/com.korvel.desktop.png"
  check "the ${size}x${size} icon is a ${size}x${size} PNG" bash -c \
    'pngtopnm "$1" | pnmfile | grep -q "$2 by $2"' _ "$png" "$size"
done
exit $fail
