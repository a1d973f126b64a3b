#!/usr/bin/env bash
# A board's build (scripts/build-small --host TRIPLET): its binaries are the
# board's and carry the native small build's hardening, and its package,
# left beside them, is one a board's Debian or Raspberry Pi OS installs:
# the board's architecture, dependencies named as that system names them
# (no cross toolchain's package, no architecture qualifier, no FFmpeg
# library), no lintian error or warning, and its binary runs (under qemu).
# Then the same board build for a camera, with FEEDRELAY_SOURCE_HOST in the
# environment: its line, its binaries and its package's unit have that
# address. It runs in a copy of the source tree, seeded with this build's
# FFmpeg and board packages, so that only the relay and its package are
# built, from the native small build's FFmpeg source.
# Usage: board_package.sh SOURCE_DIR BOARD_BUILD_DIR TRIPLET
set -euo pipefail
src=$1
board=$2
host=$3
. "$src/tests/support/package_checks.sh"
. "$src/tests/support/hardening.sh"
. "$src/tests/support/checks.sh"
case "$host" in
  aarch64-linux-gnu) arch=arm64 machine=AArch64 ;;
  arm-linux-gnueabihf) arch=armhf machine=ARM ;;
  *) echo "FAIL: no board architecture for '$host'"; exit 1 ;;
esac

embedded=$(sed -n 's/^FEEDRELAY_EMBEDDED_FFMPEG:STRING=//p' "$board/CMakeCache.txt")
in_version=${embedded//-/.}
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
deb=$board/feedrelay-small_${version}+ffmpeg${in_version}_$arch.deb
[ -s "$deb" ] || { echo "FAIL: no $deb"; exit 1; }
echo "ok: the package is in the build's folder: $(basename "$deb")"

for bin in "$board/feedrelay" "$board/feedrelay-supervise"; do
  check "$(basename "$bin") is a $machine binary" grep -q "Machine: *$machine\$" <("$host-readelf" -h "$bin")
  missing=$(hardening_missing "$bin" "$host-")
  if [ -z "$missing" ]; then
    echo "ok: $(basename "$bin") is PIE with full RELRO and the stack protector"
  else
    echo "FAIL: $(basename "$bin") lacks: $(tr '\n' ' ' <<<"$missing")"; fail=1
  fi
done

field() { dpkg-deb --field "$deb" "$1"; }
depends=$(field Depends)
echo "Depends: $depends"
check "its architecture is $arch" test "$(field Architecture)" = "$arch"
check "its version names FFmpeg $embedded" test "$(field Version)" = "$version+ffmpeg$in_version"
check "it depends on libc6, libgcc-s1 and libstdc++6, as the board's system names them" \
  test "$(sed 's/, /\n/g' <<<"$depends" | sed 's/ (>= [^)]*)$//' | sort | tr '\n' ' ')" = "libc6 libgcc-s1 libstdc++6 "
check "it depends on no cross toolchain's package" bash -c '! grep -q -- "-cross" <<<"$1"' _ "$depends"
check "its dependencies have no architecture qualifier" bash -c '! grep -q ":" <<<"$1"' _ "$depends"
check "it depends on no FFmpeg library" bash -c '! grep -qE "libav|libsw" <<<"$1"' _ "$depends"
check "its Built-Using names the FFmpeg source" grep -qx "ffmpeg (= $(cut -d' ' -f1 "$board/ffmpeg/.built"))" <<<"$(field Built-Using)"
check_lintian "$deb" || fail=1

tree=$scratch/tree
dpkg-deb -x "$deb" "$tree"
for bin in feedrelay feedrelay-supervise; do
  check "the package holds /usr/bin/$bin, stripped" \
    bash -c '! grep -q "\.debug_info" <("$1-readelf" -SW "$2")' _ "$host" "$tree/usr/bin/$bin"
done
check "the packaged relay names the FFmpeg it embeds" grep -qaF "with FFmpeg $embedded linked in statically" "$tree/usr/bin/feedrelay"
size=$(stat -c %s "$tree/usr/bin/feedrelay")
check "the packaged relay is at most 5 MB ($size bytes)" test "$size" -le 5000000
unitdir=$(pkg-config --variable=systemdsystemunitdir systemd)
check "it holds both units in $unitdir" test -f "$tree$unitdir/feedrelay.service" -a -f "$tree$unitdir/feedrelay-rtmp.service"
postinst=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst 2>/dev/null || true)
check "its postinst enables and starts both units" \
  bash -c 'grep -qF "deb-systemd-helper enable $1" <<<"$3" && grep -qE "deb-systemd-invoke .*$2" <<<"$3"' \
  _ "'feedrelay.service'" "'feedrelay-rtmp.service'" "$postinst"
# Under qemu (binfmt_misc, QEMU_LD_PREFIX from the test's environment).
check "the packaged relay runs and reports the missing camera" \
  reports_missing_camera "$src/scripts/netns-run" "$tree/usr/bin/feedrelay" "$scratch/run.err"

ffmpeg_source=$(ls -d "$src"/build-small/src/ffmpeg-*/ 2>/dev/null | head -n1)
[ -n "$ffmpeg_source" ] || { echo "FAIL: no FFmpeg source in $src/build-small/src (scripts/build-small fetches it)"; exit 1; }
copy=$scratch/feedrelay
"$src/scripts/copy-source" "$src" "$copy"
camera_build=$copy/$(basename "$board")
mkdir -p "$camera_build"
cp -a "$board/ffmpeg" "$board/board-packages" "$camera_build/"
if ! env FEEDRELAY_SOURCE_HOST=192.0.2.10 "$copy/scripts/build-small" --host "$host" --ffmpeg-source "$ffmpeg_source" \
    --jobs 2 >"$scratch/camera.log" 2>&1; then
  echo "FAIL: FEEDRELAY_SOURCE_HOST=192.0.2.10 scripts/build-small --host $host:"; cat "$scratch/camera.log"; exit 1
fi
check "for a camera: the FFmpeg built before is reused" grep -q "built before from the same source with the same options, reused" "$scratch/camera.log"
check "for a camera: the build names the address it built in" \
  grep -qxF "build-small: the camera's address built in: 192.0.2.10 (from FEEDRELAY_SOURCE_HOST)" "$scratch/camera.log"
camera_deb=$(ls "$camera_build"/feedrelay-small_*_"$arch".deb)
camera_tree=$scratch/camera-tree
dpkg-deb -x "$camera_deb" "$camera_tree"
# What each relay really asks for, under qemu.
for bin in "$camera_build/feedrelay" "$camera_tree/usr/bin/feedrelay"; do
  asked=$(first_request 192.0.2.10 "$bin")
  check "  ${bin#"$scratch"/} asks rtsp://192.0.2.10/ (${asked:-nothing})" \
    test "$asked" = "OPTIONS rtsp://192.0.2.10:554/live?channel=1&stream=0 RTSP/1.0"
done
check "  the package's unit allows that camera" \
  grep -qx "IPAddressAllow=localhost 192.0.2.10" "$camera_tree$unitdir/feedrelay.service"
exit $fail
