#!/usr/bin/env bash
# Makes, or reuses, a minimal Debian root of this machine's own release that
# boots systemd in a container: debootstrap from the mirror this machine's apt
# sources name, with systemd, nginx and its RTMP module. The root is cached in
# CACHE_DIR between runs on one machine; a lock keeps two runs from making it
# at once, and a root without its ready mark (half made) is made again.
# Usage: make_root.sh SOURCE_DIR CACHE_DIR   (prints the root's path)
# FEEDRELAY_SYSTEMD_CODENAME names another Debian release (e.g. trixie), from
# the same mirror, for a run by hand under that release's systemd.
set -euo pipefail
src=$1
cache=$2
[ "$(id -u)" -eq 0 ] || { echo "make_root: needs root (debootstrap)" >&2; exit 1; }

codename=${FEEDRELAY_SYSTEMD_CODENAME:-$(. /etc/os-release && echo "${VERSION_CODENAME:-}")}
[ -n "$codename" ] || { echo "make_root: /etc/os-release names no release" >&2; exit 1; }
mirror=$("$src/scripts/debian-mirror")
security=$("$src/scripts/debian-mirror" --security 2>/dev/null || true)
packages="systemd,systemd-sysv,dbus,nginx-light,libnginx-mod-rtmp"
root=$cache/root-$codename
# The mark names what the root was made with: another list makes it again.
mark="$codename $packages"

mkdir -p "$cache"
exec 9>"$cache/root-$codename.lock"
flock 9
if [ -d "$root" ] && [ "$(cat "$root.ready" 2>/dev/null)" = "$mark" ]; then
  echo "$root"
  exit 0
fi

rm -rf "$root" "$root.ready"
echo "make_root: making a minimal Debian $codename with systemd in $root (from $mirror)" >&2
if ! debootstrap --variant=minbase --include="$packages" "$codename" "$root" "$mirror" >"$cache/debootstrap.log" 2>&1; then
  echo "make_root: debootstrap failed; the end of its log:" >&2
  tail -n 20 "$cache/debootstrap.log" >&2
  exit 1
fi
{
  echo "deb $mirror $codename main"
  echo "deb $mirror $codename-updates main"
  [ -z "$security" ] || echo "deb $security $codename-security main"
} >"$root/etc/apt/sources.list"
# Keep what apt fetches, so that later runs install the package from here.
echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' >"$root/etc/apt/apt.conf.d/10keep-downloads"
# The container has no terminal: no login prompt on its console.
ln -sf /dev/null "$root/etc/systemd/system/console-getty.service"
echo "$mark" >"$root.ready"
echo "$root"
