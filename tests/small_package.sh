#!/usr/bin/env bash
# The package of the small build: feedrelay-small holds the same files as
# feedrelay, takes its place, names the FFmpeg it embeds in its version,
# depends on no FFmpeg library, and its binary runs.
# Usage: small_package.sh SOURCE_DIR SMALL_BUILD_DIR NORMAL_BUILD_DIR
set -euo pipefail
src=$1
small=$2
normal=$3
netns_run=$src/scripts/netns-run
. "$src/tests/support/package_checks.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Ended by a signal (a stopped test run), the scratch goes too.
trap 'exit 143' TERM
trap 'exit 130' INT
fail=0
check() {  # what, then a command that must succeed
  local what=$1; shift
  if ! "$@" >/dev/null 2>&1; then echo "FAIL: $what"; fail=1; else echo "ok: $what"; fi
}

embedded=$(sed -n 's/^FEEDRELAY_EMBEDDED_FFMPEG:STRING=//p' "$small/CMakeCache.txt")
upstream=${embedded%%-*}
[ -n "$upstream" ] || { echo "FAIL: $small is not a small build (no FEEDRELAY_EMBEDDED_FFMPEG)"; exit 1; }

check "the binary links no FFmpeg library" bash -c "! ldd '$small/feedrelay' | grep -q 'libav\|libsw'"
check "the binary names the FFmpeg it embeds" grep -qaF "with FFmpeg $embedded linked in statically" "$small/feedrelay"
strip -o "$scratch/stripped" "$small/feedrelay"
size=$(stat -c %s "$scratch/stripped")
check "the stripped binary is at most 5 MB ($size bytes)" test "$size" -le 5000000

cpack -G DEB -B "$scratch/small" --config "$small/CPackConfig.cmake" >/dev/null 2>&1
# cpack installs the build tree, rewriting its install manifest: one at a time.
(flock 8 && cpack -G DEB -B "$scratch/normal" --config "$normal/CPackConfig.cmake" >/dev/null 2>&1) 8>"$normal/.install.lock"
deb=$(ls "$scratch"/small/feedrelay-small_*.deb)
info=$(dpkg-deb --info "$deb")
field() { dpkg-deb --field "$deb" "$1"; }
check "the package is named feedrelay-small" test "$(field Package)" = feedrelay-small
check "its version names FFmpeg $upstream" test "$(field Version)" = "0.1.0+ffmpeg$upstream"
check "it conflicts with feedrelay" test "$(field Conflicts)" = feedrelay
check "it replaces feedrelay" test "$(field Replaces)" = feedrelay
check "it depends on libc6, from the linked libraries" grep -qE '(^|, )libc6( |,|$)' <<<"$(field Depends)"
check "it depends on no FFmpeg library" bash -c "! grep -qE 'libav|libsw' <<<'$(field Depends)'"
check "its description names the embedded FFmpeg" grep -qF "FFmpeg $embedded" <<<"$info"
# The same files as the normal package, whatever its install rules put in.
files() { dpkg-deb --contents "$1" | awk '{ print $NF }' | grep -v '/$' | sort; }
normal_deb=$(ls "$scratch"/normal/feedrelay_*.deb)
if diff <(files "$normal_deb") <(files "$deb") >"$scratch/files.diff"; then
  echo "ok: it holds the same files as feedrelay ($(files "$deb" | wc -l) files)"
else
  echo "FAIL: its files differ from feedrelay's:"; cat "$scratch/files.diff"; fail=1
fi
check "apt can install it here" apt-get install --simulate -q "$deb"

# Installed by dpkg into a scratch root with feedrelay already there: it
# takes feedrelay's place, and the packaged binary runs.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
if [ "$(id -u)" -eq 0 ]; then
  dpkg=(dpkg --root="$root" --force-depends --force-script-chrootless)
  "${dpkg[@]}" -i "$normal_deb" >/dev/null 2>&1
  "${dpkg[@]}" --auto-deconfigure -i "$deb" >/dev/null 2>&1
  check "dpkg puts feedrelay-small in place of feedrelay" \
    test "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Abbrev}' feedrelay-small 2>/dev/null)" = "ii "
  check "feedrelay is gone" bash -c "! dpkg-query --admindir='$root/var/lib/dpkg' -W -f='\${db:Status-Abbrev}' feedrelay 2>/dev/null | grep -q '^ii'"
  check "dpkg installs the unit with the packaged path" grep -qE "^ExecStart=/usr/bin/feedrelay-supervise( |$)" "$root/usr/lib/systemd/system/feedrelay.service"
  check "the installed binary is the small one" grep -qaF "with FFmpeg $embedded" "$root/usr/bin/feedrelay"
  check "the installed binary runs and reports the missing camera" \
    reports_missing_camera "$netns_run" "$root/usr/bin/feedrelay" "$scratch/run.err"
else
  echo "note: not root, the package is not installed into a scratch root"
fi
exit $fail
