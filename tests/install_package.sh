#!/usr/bin/env bash
# Installing feedrelay: "cmake --install" and the Debian package put the
# binary, the man page and the systemd unit in place, the unit passes
# systemd's checks, and the package's dependencies come from what is linked.
# Usage: install_package.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
netns_run=$src/scripts/netns-run
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
# The camera address this build bakes in: the man page and the unit name it.
host=$(sed -n 's/^FEEDRELAY_SOURCE_HOST:STRING=//p' "$build/CMakeCache.txt")
check() {  # what, then a command that must succeed
  local what=$1; shift
  if ! "$@" >/dev/null 2>&1; then echo "FAIL: $what"; fail=1; else echo "ok: $what"; fi
}

# cmake --install, as a user would, under a prefix of the test's own.
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/lib/systemd/system/feedrelay.service
man=$prefix/share/man/man1/feedrelay.1.gz
check "cmake --install puts the binary in bin" test -x "$prefix/bin/feedrelay"
check "cmake --install puts the man page in man1" test -s "$man"
check "cmake --install puts the unit in lib/systemd/system" test -s "$unit"
check "the unit runs the installed binary" grep -qx "ExecStart=$prefix/bin/feedrelay" "$unit"
check "the install manifest lists the unit" grep -qx "$unit" "$build/install_manifest.txt"

# The man page: well-formed, and it says what a user needs.
page=$scratch/page.txt
# -P-c: overstrikes rather than the colour and style escapes of groff 1.23.
if warnings=$(zcat "$man" | groff -man -Tutf8 -P-c -ww 2>&1 >"$page") && [ -z "$warnings" ]; then
  echo "ok: the man page formats without warnings"
else
  echo "FAIL: the man page formats with warnings: $warnings"; fail=1
fi
sed -i 's/.\x08//g' "$page"
check "the man page says the program never exits by itself" grep -qF "never exits by itself" <(tr -s ' \n' ' ' <"$page")
for text in "rtmp://127.0.0.1:1935/live/stream10" "rtsp://$host/live?channel=1&stream=0" \
    "FEEDRELAY_SOURCE_HOST" "WritePacket Success!" "WritePacket failed! ret =" \
    "Open input file  URL success" " Open output file success URL" "Input file open input failed" \
    "Find input file stream inform failed" "open output context failed" "open avio failed" \
    "copy coddec context failed" "format write header failed"; do
  check "the man page names '$text'" grep -qF -- "$text" "$page"
done

# systemd's own checks of the unit.
# The man page is not in the system's manual path yet: --man=no.
if out=$(systemd-analyze verify --man=no "$unit" 2>&1) && [ -z "$out" ]; then
  echo "ok: systemd-analyze verify passes"
else
  echo "FAIL: systemd-analyze verify: $out"; fail=1
fi
for setting in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" CapabilityBoundingSet= Restart=always \
    StandardOutput=journal StandardError=journal IPAddressDeny=any "IPAddressAllow=localhost $host"; do
  check "the unit sets $setting" grep -qx -- "$setting" "$unit"
done
exposure=$(systemd-analyze security --offline=yes "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for feedrelay.service: \([0-9.]*\).*/\1/p')
check "systemd rates the unit's exposure low (${exposure:-none} < 2.0)" awk -v e="${exposure:-99}" 'BEGIN { exit !(e < 2.0) }'

# The Debian package.
cpack -G DEB -B "$scratch/pkg" --config "$build/CPackConfig.cmake" >/dev/null
deb=$(ls "$scratch"/pkg/feedrelay_*.deb)
info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb")
check "the package is named feedrelay" grep -q '^ Package: feedrelay$' <<<"$info"
check "the package is for $(dpkg --print-architecture)" grep -q "^ Architecture: $(dpkg --print-architecture)$" <<<"$info"
# Every library the binary links directly comes from a package the
# package depends on.
arch=$(dpkg --print-architecture)
depends=$(sed -n 's/^ Depends: //p' <<<"$info" | tr ',|' '\n\n' | awk '{ print $1 }')
for soname in $(readelf -d "$build/feedrelay" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  owner=$(dpkg -S "*/$soname" 2>/dev/null | sed -n "s/^\([^:]*\):$arch: .*/\1/p" | head -n1)
  if [ -z "$owner" ]; then
    echo "FAIL: no installed package holds $soname"; fail=1
  else
    check "the package depends on $owner, which holds the linked $soname" grep -qxF "$owner" <<<"$depends"
  fi
done
for file in ./usr/bin/feedrelay ./usr/share/man/man1/feedrelay.1.gz ./usr/lib/systemd/system/feedrelay.service; do
  check "the package holds $file" grep -qE " $file$" <<<"$contents"
done
check "apt can install the package here" apt-get install --simulate -q "$deb"

# Installed by dpkg into a scratch root: the files are in place and the
# packaged binary runs (nothing listens in its namespace, so it says so).
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
if [ "$(id -u)" -eq 0 ]; then
  dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" >/dev/null
  check "dpkg installs the unit with the packaged path" grep -qx "ExecStart=/usr/bin/feedrelay" "$root/usr/lib/systemd/system/feedrelay.service"
  check "dpkg installs the man page" test -s "$root/usr/share/man/man1/feedrelay.1.gz"
  err=$scratch/run.err
  "$netns_run" timeout -s KILL 15 "$root/usr/bin/feedrelay" 2>"$err" >/dev/null &
  for _ in $(seq 150); do grep -q "Input file open input failed" "$err" && break; sleep 0.1; done
  check "the installed binary runs and reports the missing camera" grep -q "Input file open input failed" "$err"
  kill %1 2>/dev/null || true
  wait 2>/dev/null || true
else
  echo "note: not root, the package is not installed into a scratch root"
fi
exit $fail
