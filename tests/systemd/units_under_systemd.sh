#!/usr/bin/env bash
# The Debian package's units under a real systemd: a minimal Debian root of
# this machine's release (cached, see make_root.sh) boots systemd in a
# container that shares a private network namespace with the test camera;
# test_units.py installs the package there with apt, upgrades, removes and
# purges it, and checks the units at each step. The packages are the
# debian_packages fixture's (BUILD_DIR/packages: the package, and under
# upgrade/ the same rebuilt with a higher version), and the 0.1.0 package of
# the released_package fixture (BUILD_DIR/released-package). With SMALL_PACKAGES, a
# folder holding feedrelay-small's package (the small build's package test
# keeps its own in build-small/packages), it also switches from each package
# to the other, with dpkg -i and with apt.
# FEEDRELAY_SYSTEMD_MODULE names another test module under tests/systemd
# (test_units.py by default).
# Needs root. Usage: units_under_systemd.sh SOURCE_DIR BUILD_DIR [SMALL_PACKAGES]
# FEEDRELAY_SYSTEMD_CACHE names the cache folder (default /var/cache/feedrelay-systemd).
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
small_packages=${3:-}
module=${FEEDRELAY_SYSTEMD_MODULE:-test_units.py}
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
test_pid=
# The container's processes, and any entered into it: those whose root is
# the copy-on-write view (its device), whatever their mount namespace.
in_root() {
  local dev
  mountpoint -q "$merged" || return 0
  dev=$(stat -c %d "$merged") || return 0
  { stat -L -c '%d %n' /proc/[0-9]*/root 2>/dev/null || true; } | awk -v dev="$dev" '$1 == dev { split($2, p, "/"); print p[3] }'
}
# Waits up to $1 tenths of a second for the container's processes to end.
root_unused() {
  local tries=$1
  while [ -n "$(in_root)" ] && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  [ -z "$(in_root)" ]
}
# The container ends first, then the view is unmounted, then the scratch
# removed; what cannot be cleaned is named. A stopped test leaves its
# container running (nspawn, killed with the test, does not end it): its
# processes are killed here. Each step runs whatever the one before gave.
cleanup() {
  local pids tries=20
  set +e
  if [ -n "$test_pid" ] && kill -0 "$test_pid" 2>/dev/null; then
    kill -TERM "$test_pid" 2>/dev/null
    wait "$test_pid" 2>/dev/null
  fi
  pids=$(in_root)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
  if ! root_unused 300; then
    echo "units_under_systemd: processes still run in the container ($(in_root | tr '\n' ' '));" \
      "left $merged mounted and $scratch" >&2
    return
  fi
  while mountpoint -q "$merged" && ! umount "$merged" 2>/dev/null && [ "$tries" -gt 0 ]; do
    sleep 0.5
    tries=$((tries - 1))
  done
  if mountpoint -q "$merged"; then
    echo "units_under_systemd: $merged stayed busy; detached it (umount -l)" >&2
    umount -l "$merged" || true
  fi
  # Back to the parent cgroups, then the run's own, emptied, away.
  for own in $cgroups; do
    echo $$ >"${own%/*}/cgroup.procs" 2>/dev/null
    find "$own" -depth -type d -exec rmdir {} + 2>/dev/null
    [ ! -d "$own" ] || echo "units_under_systemd: could not remove the cgroup $own" >&2
  done
  # Never remove the folder while the root is still mounted on it.
  if mountpoint -q "$merged"; then
    echo "units_under_systemd: could not unmount $merged; left $scratch" >&2
  elif ! rm -rf "$scratch"; then
    echo "units_under_systemd: could not remove $scratch" >&2
  fi
}
trap cleanup EXIT
# The run, and so its container, in cgroups of its own. nspawn keeps the
# cgroup it is started in, so containers side by side under one cgroup
# would share each unit's cgroup by its name: one container's IP filter on
# feedrelay-camera@garage.service would act on another's forward.
cgroups=
join_cgroup() {  # hierarchy, its controllers as /proc/self/cgroup names them
  local own
  [ -f "$1/cgroup.procs" ] || return 0
  own=$1$(sed -n "s|^[0-9]*:$2:||p" /proc/self/cgroup | head -n 1 | sed 's|/$||')/${scratch##*/}
  if mkdir "$own" && echo $$ >"$own/cgroup.procs"; then
    cgroups="$own $cgroups"
  else
    echo "units_under_systemd: could not run in a cgroup of its own under $1" >&2
  fi
}
if [ -d /sys/fs/cgroup/unified ]; then
  join_cgroup /sys/fs/cgroup/unified ""
  join_cgroup /sys/fs/cgroup/systemd name=systemd
else
  join_cgroup /sys/fs/cgroup ""
fi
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
# The 0.1.0 package (the released_package fixture's), for the upgrade from
# it; else why there is none, for the step to skip or fail with.
released_folder=$build/released-package
released=$(ls "$released_folder"/current/feedrelay_*_"$arch".deb 2>/dev/null | head -n1 || true)
if [ -n "$released" ]; then
  mkdir -p "$merged/var/tmp/packages/released"
  cp "$released" "$merged/var/tmp/packages/released/"
  FEEDRELAY_RELEASED_PACKAGE=/var/tmp/packages/released/$(basename "$released")
  export FEEDRELAY_RELEASED_PACKAGE
elif [ -s "$released_folder/skipped" ]; then
  FEEDRELAY_RELEASED_SKIPPED=$(cat "$released_folder/skipped")
  export FEEDRELAY_RELEASED_SKIPPED
fi
if [ -n "$small_packages" ]; then
  small=$(ls "$small_packages"/feedrelay-small_*_"$arch".deb 2>/dev/null | head -n1)
  [ -n "$small" ] || { echo "units_under_systemd: no feedrelay-small package in $small_packages" \
    "(the small build's package test, small_package, makes it)" >&2; exit 1; }
  mkdir -p "$merged/var/tmp/packages/small"
  cp "$small" "$merged/var/tmp/packages/small/"
  export FEEDRELAY_SMALL_PACKAGE=/var/tmp/packages/small/$(basename "$small")
fi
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
    'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get satisfy -y -qq "$@"' sh "$(dpkg-deb -f "$deb" Depends)" \
    ${released:+"$(dpkg-deb -f "$released" Depends)"} \
    >"$scratch/apt.log" 2>&1; then
  echo "units_under_systemd: apt could not install the package's dependencies into the root:" >&2
  grep -v "propagate" "$scratch/apt.log" >&2
  exit 1
fi
exec 7>&-

# In the background, so that a signal reaches the traps at once, not after the test.
"$src/scripts/netns-run" /usr/bin/python3 "$src/tests/systemd/$module" "$merged" \
  "/var/tmp/packages/$(basename "$deb")" "/var/tmp/packages/upgrade/$(basename "$upgrade")" </dev/null &
test_pid=$!
wait "$test_pid"
