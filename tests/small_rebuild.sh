#!/usr/bin/env bash
# scripts/build-small --ffmpeg-source DIR builds the minimal FFmpeg anew
# whenever the tree's content changed, whatever its files' times, and then
# has CMake find it afresh, keeping nothing pkg-config found for the FFmpeg
# before, and the rest of its cache (the camera's address). Run on a copy of
# the source tree, its build-small/ seeded with the small build's FFmpeg,
# and copies of that FFmpeg's tree:
#   1. the same tree, with a .git folder of its own: the FFmpeg is reused;
#   2. a tree put in its place from a tar, every time older than the build,
#      with VERSION and libavformat's micro version changed: built anew with
#      both; the relay's CMake cache has the new libavformat version, and
#      the camera's address set in it before;
#   3. the camera's address from the environment (FEEDRELAY_SOURCE_HOST, as
#      dpkg-buildpackage takes it): it wins over the cache's, is kept there
#      for the next build without it, and reaches the binary; one the
#      relay's CMake build would refuse stops the build at once. Each build
#      names the address it built in, and where it came from;
#   4. the library and the relay have the reader patch's function; a tree
#      the patch does not apply to stops the build after patch's words,
#      with no FFmpeg left, and an FFmpeg of a series with no patches
#      stops it before anything is configured;
#   5. the same with one file deleted and nothing else: built anew, which
#      fails at once, as the file is the one every FFmpeg makefile includes
#      (a whole build here would cost minutes and show no more).
# Usage: small_rebuild.sh SOURCE_DIR SMALL_BUILD_DIR
set -euo pipefail
src=$1
small=$2
. "$src/tests/support/checks.sh"
# Each build below is given the camera's address it is meant to take, or none.
unset FEEDRELAY_SOURCE_HOST

original=$(ls -d "$small"/src/ffmpeg-*/ 2>/dev/null | head -n1)
if [ -z "$original" ] || [ ! -f "$small/ffmpeg/.built" ]; then
  echo "small_rebuild: skipped: $small holds no FFmpeg fetched and built by scripts/build-small" >&2
  exit 77
fi
tree=$scratch/feedrelay
"$src/scripts/copy-source" "$src" "$tree"
mkdir -p "$tree/build-small"
cp -a "$small/ffmpeg" "$tree/build-small/ffmpeg"
ffmpeg=$scratch/ffmpeg
cp -a "$original" "$ffmpeg"

out=$tree/build-small
lib=$out/ffmpeg/lib
run_build() {  # log name
  "$tree/scripts/build-small" --ffmpeg-source "$ffmpeg" --jobs "${FEEDRELAY_REBUILD_JOBS:-2}" >"$scratch/$1.log" 2>&1
}
build() {  # log name
  run_build "$1" || { echo "FAIL: scripts/build-small ($1):"; cat "$scratch/$1.log"; exit 1; }
}
rebuilt() { grep -q "configuring the minimal FFmpeg" "$scratch/$1.log"; }
version_string() { strings "$lib/libavutil.a" | sed -n 's/^FFmpeg version //p' | head -n1; }
pc_version() { sed -n 's/^Version: //p' "$lib/pkgconfig/libavformat.pc"; }
cached_version() { sed -n 's/^AVFORMAT_VERSION:INTERNAL=//p' "$out/CMakeCache.txt"; }
# The line the build printed, the URL the relay asks for and the cache's value.
built_for() {  # log name, address, where it came from
  check "$1: the build names the address it built in, $2 ($3)" \
    grep -qxF "build-small: the camera's address built in: $2 ($3)" "$scratch/$1.log"
  check "$1: the relay asks rtsp://$2/" test "$(first_request "$2" "$out/feedrelay")" = "OPTIONS rtsp://$2:554/live?channel=1&stream=0 RTSP/1.0"
  check "$1: the cache keeps $2" grep -qx "FEEDRELAY_SOURCE_HOST:STRING=$2" "$out/CMakeCache.txt"
}
# The tree replaced by one unpacked from a tar, as a user would put a
# changed FFmpeg in place: its files keep times older than the last build.
replace_tree() {  # the changed tree
  find "$1" -exec touch -h -d '2001-02-03 04:05:06' {} +
  tar -C "$1" -cf "$scratch/tree.tar" .
  rm -rf "$ffmpeg"
  mkdir "$ffmpeg"
  tar -C "$ffmpeg" -xf "$scratch/tree.tar"
  check "the tree in place has no file newer than the last build" \
    test -z "$(find "$ffmpeg" -newer "$out/ffmpeg/.built" -print -quit)"
}

# The same files, now in a git work tree whose index changes: still the same.
mkdir -p "$ffmpeg/.git"
echo "an index git rewrote" >"$ffmpeg/.git/index"
build same
check "the same tree: the FFmpeg built before is reused" grep -q "built before from the same source with the same options, reused" "$scratch/same.log"
check "the same tree: nothing is configured or compiled" bash -c '! grep -q "configuring the minimal FFmpeg" "$1"' _ "$scratch/same.log"
built_for same 127.0.0.1 "the default"
before_pc=$(pc_version)
check "the relay is configured against the FFmpeg's libavformat ($before_pc)" test "$(cached_version)" = "$before_pc"
# A camera's address, set as the README says for the small build.
cmake -S "$tree" -B "$out" -DFEEDRELAY_SOURCE_HOST=192.0.2.10 >"$scratch/address.log" 2>&1 ||
  { echo "FAIL: setting the camera's address:"; cat "$scratch/address.log"; exit 1; }

changed=$scratch/changed
cp -a "$ffmpeg" "$changed"
echo "feedrelay.test" >"$changed/VERSION"
micro=$(sed -n 's/^#define LIBAVFORMAT_VERSION_MICRO *\([0-9]*\).*/\1/p' "$changed/libavformat/version.h")
sed -i "s/^\(#define LIBAVFORMAT_VERSION_MICRO *\)$micro/\1$((micro + 1))/" "$changed/libavformat/version.h"
replace_tree "$changed"
build changed
check "a changed tree with older times: the FFmpeg is built anew" rebuilt changed
check "  with the changed VERSION ($(version_string))" bash -c 'case "$1" in feedrelay.test-*) ;; *) exit 1 ;; esac' _ "$(version_string)"
check "  with the changed libavformat version ($before_pc to $(pc_version))" test "$(pc_version)" = "${before_pc%.*}.$((micro + 1))"
check "the relay is configured afresh: its cache has libavformat $(cached_version)" test "$(cached_version)" = "$(pc_version)"
check "the relay is linked anew against it" test "$out/feedrelay" -nt "$lib/libavformat.a"
check "the camera's address stays in the cache" grep -qx "FEEDRELAY_SOURCE_HOST:STRING=192.0.2.10" "$out/CMakeCache.txt"
# The URL the relay really asks for: in a private namespace where 192.0.2.10
# is a loopback address, the first request line its camera gets.
asked=$(first_request 192.0.2.10 "$out/feedrelay")
check "  and the relay asks that camera (${asked:-nothing})" \
  test "$asked" = "OPTIONS rtsp://192.0.2.10:554/live?channel=1&stream=0 RTSP/1.0"
built_for changed 192.0.2.10 "kept in $out/CMakeCache.txt"

# The environment's address over the cache's, and kept for the next build.
FEEDRELAY_SOURCE_HOST=192.0.2.20 build environment
built_for environment 192.0.2.20 "from FEEDRELAY_SOURCE_HOST"
build kept
built_for kept 192.0.2.20 "kept in $out/CMakeCache.txt"
# What CMakeLists.txt refuses, stopped before anything is built, the cache
# as it was.
for refused in 192.0.2.010 192.0.2.256 camera.local 192.0.2.10:554 ""; do
  check "FEEDRELAY_SOURCE_HOST='$refused': stopped at once with the reason" bash -c \
    '! FEEDRELAY_SOURCE_HOST=$1 "$2/scripts/build-small" --ffmpeg-source "$3" >"$4" 2>&1 &&
     grep -qF "FEEDRELAY_SOURCE_HOST must be a dotted-quad IPv4 address such as 192.0.2.10" "$4" &&
     grep -qF "got '\''$1'\''" "$4" && ! grep -q "checking the build tools" "$4"' \
    _ "$refused" "$tree" "$ffmpeg" "$scratch/refused.log"
done
check "  and the cache keeps 192.0.2.20" grep -qx "FEEDRELAY_SOURCE_HOST:STRING=192.0.2.20" "$out/CMakeCache.txt"

# A source tree at a path with a blank: stopped at once, and told why.
spaced="$scratch/with blank"
mkdir -p "$spaced"
cp -a "$tree/scripts" "$spaced/"
check "a path with a blank: stopped at once with the reason" bash -c \
  '! "$1/scripts/build-small" >"$2" 2>&1 && grep -q "has a blank in it" "$2" && ! grep -q "checking the build tools" "$2"' \
  _ "$spaced" "$scratch/blank.log"

# The reader patch of ffmpeg-patches/: in the library and the relay, and a
# tree it does not apply to, or of a series with none, builds nothing.
check "the patched library defines ff_rtsp_read_complete" bash -c 'nm "$1" | grep -c " T ff_rtsp_read_complete$"' _ "$lib/libavformat.a"
check "  and so does the relay" bash -c 'nm "$1" | grep -c " T ff_rtsp_read_complete$"' _ "$out/feedrelay"
# A line the patch replaces changed, or only a line of a hunk's context
# (which patch would otherwise take with fuzz).
for edit in 's|ret = ffurl_read_complete(rt->rtsp_hd, buf, len);|& /* changed */|' \
    's|^    id  = buf\[0\];$|& /* changed */|'; do
  unpatchable=$scratch/unpatchable
  rm -rf "$unpatchable"
  cp -a "$changed" "$unpatchable"
  sed -i "$edit" "$unpatchable/libavformat/rtspdec.c"
  if cmp -s "$changed/libavformat/rtspdec.c" "$unpatchable/libavformat/rtspdec.c"; then
    echo "FAIL: '$edit' changed nothing in rtspdec.c"; fail=1
  elif "$tree/scripts/build-small" --ffmpeg-source "$unpatchable" --jobs 2 >"$scratch/unpatchable.log" 2>&1; then
    echo "FAIL: a tree the patch does not apply to ($edit) was built:"; cat "$scratch/unpatchable.log"; fail=1
  else
    check "a tree the patch does not apply to ($edit): stopped, the patch named" \
      grep -qE "^build-small: the patch ffmpeg-patches/[0-9.]+/0001-.*\.patch does not apply to FFmpeg " "$scratch/unpatchable.log"
    check "  after patch's own words" grep -q "FAILED at" "$scratch/unpatchable.log"
    check "  and no FFmpeg left to link against" test ! -e "$lib/libavformat.a"
  fi
done
other=$scratch/other-series
mkdir -p "$other/debian" "$other/libavformat"
cp "$unpatchable/configure" "$other/"
sed '1s/(\([0-9]*:\)\?[0-9.]*/(7:6.1.1/' "$unpatchable/debian/changelog" >"$other/debian/changelog"
cp "$unpatchable/libavformat/flvenc.c" "$other/libavformat/"
if "$tree/scripts/build-small" --ffmpeg-source "$other" --jobs 2 >"$scratch/other.log" 2>&1; then
  echo "FAIL: an FFmpeg of a series with no patches was built:"; cat "$scratch/other.log"; fail=1
else
  check "an FFmpeg 6.1: stopped, as ffmpeg-patches/ has none for it" \
    grep -qF "build-small: no patches for FFmpeg 7:6.1.1" "$scratch/other.log"
  check "  before anything is configured" bash -c '! grep -q "configuring the minimal FFmpeg" "$1"' _ "$scratch/other.log"
fi

rm "$changed/ffbuild/common.mak"
replace_tree "$changed"
if run_build deleted; then
  echo "FAIL: a file deleted: scripts/build-small went on as if the tree were the same:"; cat "$scratch/deleted.log"; fail=1
else
  check "a file deleted, nothing else: the FFmpeg is built anew" rebuilt deleted
  check "  which fails in make, for want of the file" \
    bash -c 'grep -qF "make failed" "$1" && grep -qF "ffbuild/common.mak" "$2"' _ "$scratch/deleted.log" "$out/ffmpeg-make.log"
fi
exit $fail
