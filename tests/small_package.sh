#!/usr/bin/env bash
# The package of the small build: dpkg-buildpackage with the build profile
# pkg.feedrelay.small (scripts/build-packages) makes feedrelay-small
# beside feedrelay, against the small build's minimal FFmpeg. It holds the
# same files as feedrelay, takes its place, names the FFmpeg it embeds in its
# version and its Built-Using field, carries FFmpeg's licence terms, depends
# on no FFmpeg library, lintian finds no error or warning in it (its one
# override says why), and its binary runs. An FFmpeg built without the
# reader patch is refused.
# Usage: small_package.sh SOURCE_DIR SMALL_BUILD_DIR
set -euo pipefail
src=$1
small=$2
netns_run=$src/scripts/netns-run
. "$src/tests/support/package_checks.sh"
. "$src/tests/support/checks.sh"

embedded=$(sed -n 's/^FEEDRELAY_EMBEDDED_FFMPEG:STRING=//p' "$small/CMakeCache.txt")
[ -n "$embedded" ] || { echo "FAIL: $small is not a small build (no FEEDRELAY_EMBEDDED_FFMPEG)"; exit 1; }
# In the package's version, whole with its Debian revision, which a security
# release often changes alone.
in_version=${embedded//-/.}
# The version scripts/build-small built, with its epoch; fetched with apt,
# it is the one of the installed libavformat-dev's source.
source_version=$(cut -d' ' -f1 "$small/ffmpeg/.built")
if [ -f "$small/src/.fetched" ]; then
  check "the small build's FFmpeg is the installed libavformat-dev's source ($source_version)" \
    test "$source_version" = "$(dpkg-query -W -f='${source:Version}' libavformat-dev)"
fi

# An FFmpeg without the reader patch (its libavformat.a without rtsp.o, which
# defines the patch's function) is refused before anything is built.
unpatched=$scratch/unpatched-ffmpeg
cp -a "$small/ffmpeg" "$unpatched"
ar d "$unpatched/lib/libavformat.a" rtsp.o
"$src/scripts/copy-source" "$src" "$scratch/unpatched-tree"
refusal=$(cd "$scratch/unpatched-tree" && DEB_BUILD_PROFILES="pkg.feedrelay.small pkg.feedrelay.noshared" \
  FEEDRELAY_SMALL_FFMPEG=$unpatched debian/rules override_dh_auto_configure 2>&1 >/dev/null) && refused=no || refused=yes
check "debian/rules refuses an FFmpeg built without ffmpeg-patches/" test "$refused" = yes
check "it says why" grep -qF "has no ff_rtsp_read_complete: it was built without ffmpeg-patches/" <<<"$refusal"
rm -rf "$unpatched" "$scratch/unpatched-tree"

# Kept in the small build's folder: the systemd test switches between the
# two packages with them (scripts/test runs it after this).
packages=$small/packages
FEEDRELAY_SMALL_FFMPEG=$small/ffmpeg "$src/scripts/build-packages" "$src" "$packages" -Ppkg.feedrelay.small
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
deb=$packages/feedrelay-small_${version}+ffmpeg${in_version}_$arch.deb
normal_deb=$packages/feedrelay_${version}_$arch.deb
check "dpkg-buildpackage -Ppkg.feedrelay.small made feedrelay-small and feedrelay" test -s "$deb" -a -s "$normal_deb"
tree=$scratch/tree
dpkg-deb -x "$deb" "$tree"
bin=$tree/usr/bin/feedrelay

check "the packaged binary links no FFmpeg library" bash -c "! ldd '$bin' | grep -q 'libav\|libsw'"
check "the packaged binary names the FFmpeg it embeds" grep -qaF "with FFmpeg $embedded linked in statically" "$bin"
size=$(stat -c %s "$bin")
check "the packaged (stripped) binary is at most 5 MB ($size bytes)" test "$size" -le 5000000

info=$(dpkg-deb --info "$deb")
field() { dpkg-deb --field "$deb" "$1"; }
check "the package is named feedrelay-small" test "$(field Package)" = feedrelay-small
check "its version names FFmpeg $embedded" test "$(field Version)" = "$version+ffmpeg$in_version"
check "it conflicts with feedrelay" test "$(field Conflicts)" = feedrelay
check "it replaces feedrelay" test "$(field Replaces)" = feedrelay
check "it provides feedrelay" test "$(field Provides)" = feedrelay
check "feedrelay conflicts with and replaces it, so that it can take its place back" \
  test "$(dpkg-deb --field "$normal_deb" Conflicts)/$(dpkg-deb --field "$normal_deb" Replaces)" = feedrelay-small/feedrelay-small
check "it depends on libc6, from the linked libraries" grep -qE '(^|, )libc6( |,|$)' <<<"$(field Depends)"
check "it depends on no FFmpeg library" bash -c "! grep -qE 'libav|libsw' <<<'$(field Depends)'"
check "its description names the embedded FFmpeg" grep -qF "FFmpeg $embedded" <<<"$info"
check "its Built-Using names the FFmpeg source with its epoch: ffmpeg (= $source_version)" \
  test "$(field Built-Using)" = "ffmpeg (= $source_version)"

check_lintian "$deb" || fail=1
check "lintian's embedded-library is overridden, with the reason" \
  bash -c 'lintian --show-overrides "$1" 2>/dev/null | grep -q "^O: feedrelay-small: embedded-library " &&
    grep -q "^# .*statically on purpose" "$2"' _ "$deb" "$tree/usr/share/lintian/overrides/feedrelay-small"
# Its informational and pedantic tags too, for the cameras' page's files:
# none, or overridden with a reason.
for pkg in "$deb" "$normal_deb"; do
  check "lintian -I --pedantic names none of the page's files in $(basename "$pkg")" \
    bash -c '! lintian -I --pedantic "$1" 2>&1 | grep -E "^[EWIPX]: .*usr/share/feedrelay/page/"' _ "$pkg"
done

doc=$tree/usr/share/doc/feedrelay-small
check "its copyright file is machine-readable (copyright-format 1.0)" \
  grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "$doc/copyright"
check "its copyright file has feedrelay's MIT licence" \
  bash -c 'grep -qx "License: MIT" "$1" && grep -qx "Copyright: 2026 feedrelay developers" "$1"' _ "$doc/copyright"
check "its copyright file has FFmpeg's LGPL terms and names its source" \
  bash -c 'grep -qx "Files: ffmpeg/\*" "$1" && grep -qx "License: LGPL-2.1+" "$1" &&
    grep -qF "/usr/share/common-licenses/LGPL-2.1" "$1" && grep -qF "ffmpeg $2" "$1"' _ "$doc/copyright" "$source_version"
check "it holds the changelog as /usr/share/doc/feedrelay-small/changelog.gz" \
  test "$(zcat "$doc/changelog.gz" | dpkg-parsechangelog -l- -S Version)" = "$version"
control=$scratch/control
dpkg-deb --control "$deb" "$control"
for script in postinst prerm postrm; do
  check "its $script is feedrelay's (the units enabled, started, stopped and purged alike)" \
    cmp -s "$control/$script" <(dpkg-deb --ctrl-tarfile "$normal_deb" | tar -xO "./$script")
done

# The same files as the normal package, whatever its install rules put in,
# but for the folder of its own documentation and its lintian override.
files() {  # package file, its name
  dpkg-deb --contents "$1" | awk '{ print $NF }' | grep -v '/$' |
    sed "s|^./usr/share/doc/$2/|./usr/share/doc/PACKAGE/|" | grep -vx "./usr/share/lintian/overrides/$2" | sort
}
if diff <(files "$normal_deb" feedrelay) <(files "$deb" feedrelay-small) >"$scratch/files.diff"; then
  echo "ok: it holds the same files as feedrelay ($(files "$deb" feedrelay-small | wc -l) files)"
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
  dpkg_in_scratch_root "$root" -i "$normal_deb" >/dev/null 2>&1
  dpkg_in_scratch_root "$root" --auto-deconfigure -i "$deb" >/dev/null 2>&1
  check "dpkg puts feedrelay-small in place of feedrelay" \
    test "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Abbrev}' feedrelay-small 2>/dev/null)" = "ii "
  check "feedrelay is gone" bash -c "! dpkg-query --admindir='$root/var/lib/dpkg' -W -f='\${db:Status-Abbrev}' feedrelay 2>/dev/null | grep -q '^ii'"
  unitdir=$(pkg-config --variable=systemdsystemunitdir systemd)
  check "dpkg installs the unit with the packaged path" grep -qE "^ExecStart=/usr/bin/feedrelay-supervise( |$)" "$root$unitdir/feedrelay.service"
  check "the installed binary is the small one" grep -qaF "with FFmpeg $embedded" "$root/usr/bin/feedrelay"
  check "the installed binary runs and reports the missing camera" \
    reports_missing_camera "$netns_run" "$root/usr/bin/feedrelay" "$scratch/run.err"
  # Each takes the other's place with dpkg -i, and a purge of the one
  # replaced leaves the other's files be: a changed defaults file stays.
  defaults=$root/etc/default/feedrelay
  echo FEEDRELAY_STALL=7 >>"$defaults"
  changed=$(cat "$defaults")
  status() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null || true; }
  # dpkg's arguments, the package installed after them, the other one.
  while read -r action target installed other; do
    case $target in small) target=$deb ;; normal) target=$normal_deb ;; esac
    what="dpkg $action $(basename "$target")"
    check "$what: dpkg succeeds" dpkg_in_scratch_root "$root" "$action" "$target"
    check "$what: $installed is installed" test "$(status "$installed")" = "ii "
    check "$what: $other is not" bash -c '! grep -q "^ii" <<<"$1"' _ "$(status "$other")"
    check "$what: the changed defaults file stays" test "$(cat "$defaults" 2>/dev/null)" = "$changed"
    check "$what: the RTMP configuration stays" test -s "$root/etc/feedrelay/nginx-rtmp.conf"
    small_binary=no
    grep -qaF "with FFmpeg $embedded" "$root/usr/bin/feedrelay" && small_binary=yes
    check "$what: the binary is $installed's" test "$small_binary" = "$([ "$installed" = feedrelay-small ] && echo yes || echo no)"
  done <<'CASES'
-i      normal           feedrelay       feedrelay-small
--purge feedrelay-small  feedrelay       feedrelay-small
-i      small            feedrelay-small feedrelay
--purge feedrelay        feedrelay-small feedrelay
-i      normal           feedrelay       feedrelay-small
CASES
else
  echo "note: not root, the package is not installed into a scratch root"
fi
exit $fail
