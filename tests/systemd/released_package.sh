#!/usr/bin/env bash
# The 0.1.0 package, as it was before the cameras set on the machine came,
# for the systemd test's upgrade from it: the source of the parent of the
# first commit that added dist/feedrelay-cameras.in, taken from this clone's
# own history (git archive), built by that tree's own scripts/build-packages.
# The package is kept in BUILD_DIR/released-package/COMMIT and built once
# for that commit (and camera address); BUILD_DIR/released-package/current
# names it. A clone without that history (shallow, or no git at all) skips
# with the reason, which it also leaves in BUILD_DIR/released-package/skipped
# for the test's step to give.
# Usage: released_package.sh SOURCE_DIR BUILD_DIR
# FEEDRELAY_SOURCE_HOST reaches that tree's debian/rules, as for the
# debian_packages fixture.
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
out=$build/released-package
mkdir -p "$out"
exec 9>"$out/.lock"
flock 9
rm -f "$out/current" "$out/skipped"

skip() {
  echo "released_package: skipped: $1"
  echo "$1" >"$out/skipped"
  exit 77
}

if [ "$(id -u)" -ne 0 ]; then
  skip "it needs root, as the systemd test that installs it does"
fi
command -v git >/dev/null || skip "git is missing, and the package is built from this clone's history"
# Read only: a clone of another user's (sudo scripts/test) is read as well.
in_clone() { git -c safe.directory='*' -C "$src" "$@"; }
in_clone rev-parse --git-dir >/dev/null 2>&1 ||
  skip "$src is not a git clone: the package before the cameras is built from its history"
first=$(in_clone log --format=%H -- dist/feedrelay-cameras.in | tail -n 1)
[ -n "$first" ] || skip "no commit of this clone adds dist/feedrelay-cameras.in"
if ! commit=$(in_clone rev-parse --verify -q "$first^{commit}^"); then
  if [ "$(in_clone rev-parse --is-shallow-repository)" = true ]; then
    skip "a shallow clone: its history ends at ${first:0:12}, without the package before the cameras (git fetch --unshallow brings it)"
  fi
  echo "released_package: ${first:0:12}, the first commit with dist/feedrelay-cameras.in, has no parent" >&2
  exit 1
fi

host=${FEEDRELAY_SOURCE_HOST:-127.0.0.1}
arch=$(dpkg --print-architecture)
folder=$out/$commit
mark="$commit $host $arch"
if [ "$(cat "$folder/.built" 2>/dev/null)" = "$mark" ] && ls "$folder"/feedrelay_*_"$arch".deb >/dev/null 2>&1; then
  echo "released_package: reused $(basename "$folder"/feedrelay_*_"$arch".deb), built before from ${commit:0:12}"
else
  rm -rf "$folder"
  tree=$folder/work/src
  mkdir -p "$tree"
  in_clone archive "$commit" | tar -x -C "$tree"
  started=$SECONDS
  # The tree sits inside this clone's build folder: git must not take it
  # for a part of the clone (its copy-source would copy nothing).
  GIT_CEILING_DIRECTORIES=$folder/work FEEDRELAY_SOURCE_HOST=$host \
    "$tree/scripts/build-packages" "$tree" "$folder/work/packages"
  mv "$folder/work/packages"/feedrelay_*_"$arch".deb "$folder/"
  rm -rf "$folder/work"
  echo "$mark" >"$folder/.built"
  echo "released_package: built $(basename "$folder"/feedrelay_*_"$arch".deb) from ${commit:0:12} in $((SECONDS - started)) s"
fi
deb=$(ls "$folder"/feedrelay_*_"$arch".deb)
version=$(dpkg-deb -f "$deb" Version)
current=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
if ! dpkg --compare-versions "$version" lt "$current"; then
  echo "released_package: $(basename "$deb") is not older than debian/changelog's $current: no upgrade from it" >&2
  exit 1
fi
# Older ones are left for no one.
find "$out" -mindepth 1 -maxdepth 1 -type d ! -name "$commit" -exec rm -rf {} +
ln -sfn "$commit" "$out/current"
