# Sourced by the clean-machine checks: makes a minimal Debian 12 root with
# debootstrap from this machine's own apt sources and runs commands in it.
# Everything it mounts lives in a private mount namespace, so nothing stays
# mounted on the host when the check ends, however it ends; the root itself
# is removed by the caller's trap (debian_root_remove).
# Needs root, debootstrap and unshare.

# Downloaded .deb files are kept here between runs (what gets installed is
# still apt's choice each time; only the downloads are reused).
KORVEL_ROOT_CACHE=${KORVEL_ROOT_CACHE:-/var/cache/korvel-clean-root}

debian_root_mirror() {  # the host's Debian mirror, as apt uses it
  local uri=""
  if [ -r /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -r /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' /etc/apt/sources.list)
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

debian_root_make() {  # debian_root_make DIR: a minbase bookworm in DIR
  local root=$1 mirror
  [ "$(id -u)" -eq 0 ] || { echo "making a Debian root needs root" >&2; return 1; }
  command -v debootstrap >/dev/null || { echo "debootstrap is missing (apt-get install debootstrap)" >&2; return 1; }
  mirror=$(debian_root_mirror)
  echo "debootstrap --variant=minbase bookworm from $mirror"
  # Its own mounts (proc, sys) stay in a private namespace too.
  mkdir -p "$KORVEL_ROOT_CACHE/debootstrap"
  unshare --mount --propagation private -- debootstrap --variant=minbase \
    --cache-dir="$KORVEL_ROOT_CACHE/debootstrap" bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 || {
    tail -n 30 "$root.debootstrap.log" >&2; return 1; }
  rm -f "$root.debootstrap.log"
  # The host's Debian sources (updates and security too), nothing else.
  if [ -r /etc/apt/sources.list.d/debian.sources ]; then
    cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/debian.sources"
    rm -f "$root/etc/apt/sources.list"
  fi
  # A fresh machine trusts its own certificate authorities: these are the
  # host's. update-ca-certificates takes them in when ca-certificates is
  # installed.
  if [ -d /usr/local/share/ca-certificates ]; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  fi
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # debootstrap leaves out what the installer (or a container runtime) writes
  # on every real machine: without it "localhost" does not resolve.
  [ -e "$root/etc/hosts" ] || printf '%s\n' '127.0.0.1	localhost' '127.0.1.1	debian' \
    '::1	localhost ip6-localhost ip6-loopback' 'ff02::1	ip6-allnodes' 'ff02::2	ip6-allrouters' >"$root/etc/hosts"
  [ -e "$root/etc/hostname" ] || echo debian >"$root/etc/hostname"
  # No services start inside.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
}

# debian_root_run DIR COMMAND: runs COMMAND (a shell command line) as root
# in DIR, in its own mount and process namespaces with /proc, /sys, /dev and
# a private /dev/shm and /tmp; no stdin, no display. Its X servers start at
# display KORVEL_ROOT_DISPLAY_FROM (200).
debian_root_run() {
  local root=$1 cmd=$2
  unshare --mount --pid --fork --propagation private -- /bin/bash -c '
    set -e
    root=$1 cache=$3
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
    mount -t tmpfs -o mode=1777 tmp "$root/tmp"
    mkdir -p "$cache/apt"
    mount --bind "$cache/apt" "$root/var/cache/apt/archives"
    # X servers in here take displays from $4 on: their abstract sockets are
    # shared with the host, whose xvfb-run -a counts up from :99.
    for n in $(seq 99 $(($4 - 1))); do : >"$root/tmp/.X$n-lock"; done
    exec chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      /bin/bash -c "$2"
  ' _ "$root" "$cmd" "$KORVEL_ROOT_CACHE" "${KORVEL_ROOT_DISPLAY_FROM:-200}" </dev/null
}

debian_root_remove() {  # debian_root_remove DIR
  local root=$1
  [ -n "$root" ] && [ -d "$root" ] || return 0
  # Mounts were private to the namespaces, but never cross into a mount.
  if grep -q " ${root%/}/" /proc/self/mounts; then
    echo "not removing $root: something is still mounted in it" >&2
    return 1
  fi
  rm -rf --one-file-system "$root"
}
