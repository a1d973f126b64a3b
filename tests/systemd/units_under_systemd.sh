#!/usr/bin/env bash
# The Debian package's units under a real systemd: a minimal Debian root of
# this machine's release (cached, see make_root.sh) boots systemd in a
# container that shares a private network namespace with the test camera;
# test_units.py installs the package there with apt, upgrades, removes and
# purges it, and checks the units at each step. The packages are the
# debian_packages fixture's (BUILD_DIR/packages: the package, and under
# upgrade/ the same rebuilt with a higher version).
# Needs root. Usage: units_under_systemd.sh SOURCE_DIR BUILD_DIR [MODULE]
# (MODULE: the test module under tests/systemd, test_units.py by default)
# FEEDRELAY_SYSTEMD_CACHE names the cache folder (default /var/cache/feedrelay-systemd).
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
module=${3:-test_units.py}
cache=${FEEDRELAY_SYSTEMD_CACHE:-/var/cache/feedrelay-systemd}
if [ "$(id -u)" -ne 0 ]; then
  echo "units_under_systemd: skipped: it needs root (debootstrap, an overlay mount, systemd-nspawn); 'sudo scripts/test' runs it" >&2
  exit 77
fi
for tool in debootstrap systemd-nspawn nsenter; do
  command -v "$tool" >/dev/null || { echo "units_under_systemd: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

base=$("$src/tests/systemd/make_root.sh" "$src" "$cache")
scratch=$(mktemp -d /var/tmp/feedrelay-units-XXXXXX)
merged=$scratch/root
cleanup() {
  umount "$merged" 2>/dev/null || true
  # Never remove the folder while the root is still mounted on it.
  mountpoint -q "$merged" || rm -rf "$scratch"
}
trap cleanup EXIT
# Ended by a signal (a stopped test run), the scratch goes too.
trap 'exit 143' TERM
trap 'exit 130' INT

# A copy-on-write view of the cached root: this run's changes stay in scratch.
mkdir -p "$scratch/upper" "$scratch/work" "$merged" "$cache/apt-archives/partial"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$scratch/upper,workdir=$scratch/work" "$merged"

arch=$(dpkg --print-architecture)
deb=$(ls "$build"/packages/feedrelay_*_"$arch".deb)
upgrade=$(ls "$build"/packages/upgrade/feedrelay_*_"$arch".deb)
mkdir -p "$merged/var/tmp/packages/upgrade"
cp "$deb" "$merged/var/tmp/packages/"
cp "$upgrade" "$merged/var/tmp/packages/upgrade/"
# The booted container has no network: apt fetches and installs what the
# package depends on from the mirror before the boot, with this machine's
# network; what it fetched is kept for the next run. The package itself is installed by
# the test, under the booted systemd, with nothing left to fetch.
# nspawn's own complaint about its propagation folder on a disk is dropped.
nspawn=(systemd-nspawn -q --register=no --keep-unit -D "$merged")
# apt does not wait for the archive folder's lock: runs sharing the cache
# take turns.
exec 7>"$cache/apt-archives.lock"
flock 7
if ! "${nspawn[@]}" --bind="$cache/apt-archives:/var/cache/apt/archives" sh -c \
    'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get satisfy -y -qq "$1"' sh "$(dpkg-deb -f "$deb" Depends)" \
    >"$scratch/apt.log" 2>&1; then
  echo "units_under_systemd: apt could not install the package's dependencies into the root:" >&2
  grep -v "propagate" "$scratch/apt.log" >&2
  exit 1
fi
exec 7>&-

"$src/scripts/netns-run" /usr/bin/python3 "$src/tests/systemd/$module" "$merged" \
  "/var/tmp/packages/$(basename "$deb")" "/var/tmp/packages/upgrade/$(basename "$upgrade")"
