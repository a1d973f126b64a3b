#!/usr/bin/env bash
# Builds the Debian packages as a packager does (dpkg-buildpackage -us -uc
# -b), from a copy of the source tree: its tracked files and new ones not
# ignored, none of its build folders. The copy and dpkg-buildpackage's other
# output stay in OUT_DIR/work; the .deb files are moved to OUT_DIR.
# With --upgrade MAINTAINER, the same copy is then built once more, as a
# packager of that name would rebuild it: with a changelog entry of a higher
# version (VERSION+1) signed by them and their Maintainer
# (FEEDRELAY_MAINTAINER), into OUT_DIR/upgrade: the package an upgrade
# installs.
# Usage: build_packages.sh SOURCE_DIR OUT_DIR [--upgrade MAINTAINER] [dpkg-buildpackage options]
# FEEDRELAY_SOURCE_HOST, FEEDRELAY_MAINTAINER and FEEDRELAY_SMALL_FFMPEG
# reach debian/rules; FEEDRELAY_PACKAGE_JOBS sets its parallel jobs (2).
set -euo pipefail
src=$(cd "$1" && pwd)
out=$2
shift 2
upgrade=
if [ "${1:-}" = --upgrade ]; then
  upgrade=${2:?--upgrade needs a maintainer, "NAME <ADDRESS>"}
  shift 2
fi
work=$out/work
tree=$work/feedrelay
rm -rf "$work" "$out/upgrade"
rm -f "$out"/*.deb
mkdir -p "$tree"

"$(dirname "$0")/copy_source.sh" "$src" "$tree"

export DEB_BUILD_OPTIONS="parallel=${FEEDRELAY_PACKAGE_JOBS:-2} ${DEB_BUILD_OPTIONS:-}"
build() {  # folder for the .debs, dpkg-buildpackage options
  local dest=$1
  shift
  (cd "$tree" && dpkg-buildpackage -us -uc -b "$@") >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log" >&2; echo "build_packages: dpkg-buildpackage failed (log: $work/build.log)" >&2; exit 1; }
  mkdir -p "$dest"
  mv "$work"/*.deb "$dest"/
  cat "$work/build.log" >>"$work/builds.log"
}
build "$out" "$@"
if [ -n "$upgrade" ]; then
  # Built from the same tree, with nothing cleaned: only the version and
  # the Maintainer differ.
  entry=$(mktemp)
  {
    echo "feedrelay ($(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)+1) unstable; urgency=medium"
    echo
    echo "  * The same source, built again."
    echo
    echo " -- $upgrade  $(date -R)"
    echo
    cat "$tree/debian/changelog"
  } >"$entry"
  mv "$entry" "$tree/debian/changelog"
  FEEDRELAY_MAINTAINER=$upgrade build "$out/upgrade" -nc "$@"
fi
