#!/usr/bin/env bash
# Installing feedrelay: "cmake --install" and the Debian package put the
# binary, the man page and the systemd unit in place, the unit passes
# systemd's checks, and the package's dependencies come from what is linked.
# Usage: install_package.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
netns_run=$src/scripts/netns-run
. "$src/tests/support/package_checks.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Ended by a signal (a stopped test run), the scratch goes too.
trap 'exit 143' TERM
trap 'exit 130' INT
fail=0
# The camera address this build bakes in: the man page and the unit name it.
host=$(sed -n 's/^FEEDRELAY_SOURCE_HOST:STRING=//p' "$build/CMakeCache.txt")
check() {  # what, then a command that must succeed
  local what=$1; shift
  if ! "$@" >/dev/null 2>&1; then echo "FAIL: $what"; fail=1; else echo "ok: $what"; fi
}

# Installing the build tree rewrites its install manifest, which this test
# reads: no other test installs or packages the tree meanwhile.
exec 8>"$build/.install.lock"
flock 8

# cmake --install, as a user would, under a prefix of the test's own.
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/lib/systemd/system/feedrelay.service
man=$prefix/share/man/man1/feedrelay.1.gz
check "cmake --install puts the binary in bin" test -x "$prefix/bin/feedrelay"
check "cmake --install puts the man page in man1" test -s "$man"
check "cmake --install puts the unit in lib/systemd/system" test -s "$unit"
check "cmake --install puts the supervisor in bin" test -x "$prefix/bin/feedrelay-supervise"
check "cmake --install puts the supervisor's man page in man1" test -s "$prefix/share/man/man1/feedrelay-supervise.1.gz"
check "the unit runs the installed supervisor" grep -qE "^ExecStart=$prefix/bin/feedrelay-supervise( |$)" "$unit"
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

# The local RTMP server's unit and configuration, and the service's
# defaults file, installed beside the relay's unit with the prefix's paths.
rtmp_unit=$prefix/lib/systemd/system/feedrelay-rtmp.service
rtmp_conf=$prefix/etc/feedrelay/nginx-rtmp.conf
defaults=$prefix/etc/default/feedrelay
for file in "$rtmp_unit" "$rtmp_conf" "$defaults"; do
  check "cmake --install puts ${file#"$prefix"/} in place" test -s "$file"
  check "the install manifest lists ${file#"$prefix"/}" grep -qx "$file" "$build/install_manifest.txt"
done
check "the RTMP unit runs nginx with the installed configuration" \
  grep -qx "ExecStart=/usr/sbin/nginx -e stderr -p /var/cache/feedrelay-rtmp/ -c $rtmp_conf" "$rtmp_unit"
if out=$(systemd-analyze verify --man=no "$rtmp_unit" 2>&1) && [ -z "$out" ]; then
  echo "ok: systemd-analyze verify passes for the RTMP unit"
else
  echo "FAIL: systemd-analyze verify of the RTMP unit: $out"; fail=1
fi
rtmp_exposure=$(systemd-analyze security --offline=yes "$rtmp_unit" 2>/dev/null | sed -n 's/.*Overall exposure level for feedrelay-rtmp.service: \([0-9.]*\).*/\1/p')
check "systemd rates the RTMP unit's exposure low (${rtmp_exposure:-none} < 2.5)" awk -v e="${rtmp_exposure:-99}" 'BEGIN { exit !(e < 2.5) }'
check "the RTMP server listens on loopback only" grep -qxE '[[:space:]]*listen 127\.0\.0\.1:1935;' "$rtmp_conf"
check "the RTMP server takes publishing from this machine only" \
  bash -c 'grep -qxE "[[:space:]]*allow publish 127\.0\.0\.1;" "$1" && grep -qxE "[[:space:]]*deny publish all;" "$1"' _ "$rtmp_conf"
check "the RTMP configuration loads Debian's module by path" grep -qF "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;" "$rtmp_conf"
check "the RTMP configuration has no http site of its own unless uncommented" \
  bash -c '! grep -qE "^[[:space:]]*http[[:space:]]*\{" "$1"' _ "$rtmp_conf"
check "the defaults file sets nothing (every option commented out)" \
  bash -c '! grep -vE "^[[:space:]]*(#|$)" "$1"' _ "$defaults"
# The relay's unit runs the supervisor after the RTMP server, with the
# options of the defaults file: each one commented out there at the default
# the unit gives it, and each one passed on the supervisor's command line.
check "the unit wants and follows the RTMP server" \
  bash -c 'grep -qE "^Wants=.*\bfeedrelay-rtmp\.service\b" "$1" && grep -qE "^After=.*\bfeedrelay-rtmp\.service\b" "$1"' _ "$unit"
check "the unit reads the installed defaults file if it is there" grep -qx "EnvironmentFile=-$defaults" "$unit"
check "the unit keeps the metrics file under /run/feedrelay" \
  bash -c 'grep -qx "RuntimeDirectory=feedrelay" "$1" && grep -qE "^ExecStart=.* --metrics /run/feedrelay/[^ ]+\.prom( |$)" "$1"' _ "$unit"
options=$(sed -n 's/^#\(FEEDRELAY_[A-Z_]*\)=.*/\1/p' "$defaults")
check "the defaults file names the supervisor's options" test -n "$options"
for option in $options; do
  commented=$(sed -n "s/^#$option=//p" "$defaults")
  check "$option: the unit's default is the one the defaults file shows ($commented)" \
    grep -qE "^Environment=(.* )?$option=$commented( |$)" "$unit"
  check "$option reaches the supervisor's command line" grep -qE "^ExecStart=.*\\\$\{?$option\b" "$unit"
done

# The units' paths follow CMAKE_INSTALL_BINDIR and the configuration folder,
# wherever they point.
other=$scratch/other
DESTDIR=$other cmake -DCMAKE_INSTALL_PREFIX=/opt/fr -DFEEDRELAY_DIST="$src/dist" -DFEEDRELAY_BINDIR_REL=libexec/fr \
  -DFEEDRELAY_SYSCONFDIR_REL=/srv/conf -DFEEDRELAY_SOURCE_HOST=127.0.0.1 -P "$src/dist/install-unit.cmake" >/dev/null
check "the unit's ExecStart follows CMAKE_INSTALL_BINDIR" \
  grep -qE "^ExecStart=/opt/fr/libexec/fr/feedrelay(-supervise)?( |$)" "$other/opt/fr/lib/systemd/system/feedrelay.service"
check "the RTMP unit follows the configuration folder" grep -qF -- "-c /srv/conf/feedrelay/nginx-rtmp.conf" "$other/opt/fr/lib/systemd/system/feedrelay-rtmp.service"
check "the configuration and defaults go to the configuration folder" test -s "$other/srv/conf/default/feedrelay" -a -s "$other/srv/conf/feedrelay/nginx-rtmp.conf"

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
for file in ./usr/bin/feedrelay-supervise ./usr/share/man/man1/feedrelay-supervise.1.gz ./usr/lib/systemd/system/feedrelay-rtmp.service ./etc/feedrelay/nginx-rtmp.conf ./etc/default/feedrelay; do
  check "the package holds $file" grep -qE " $file$" <<<"$contents"
done
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null || true)
check "the package keeps /etc/default/feedrelay and the RTMP configuration as conffiles" \
  test "$conffiles" = "$(printf '/etc/default/feedrelay\n/etc/feedrelay/nginx-rtmp.conf')"
check "the package recommends nginx and its RTMP module" \
  grep -qE '^ Recommends:.*nginx.*, libnginx-mod-rtmp' <<<"$info"
check "apt can install the package here" apt-get install --simulate -q "$deb"

# Installed by dpkg into a scratch root: the files are in place and the
# packaged binary runs (nothing listens in its namespace, so it says so).
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
if [ "$(id -u)" -eq 0 ]; then
  dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" >/dev/null
  check "dpkg installs the unit with the packaged path" grep -qE "^ExecStart=/usr/bin/feedrelay-supervise( |$)" "$root/usr/lib/systemd/system/feedrelay.service"
  check "dpkg installs the man page" test -s "$root/usr/share/man/man1/feedrelay.1.gz"
  check "dpkg installs the RTMP unit with the /etc configuration" \
    grep -qF -- "-c /etc/feedrelay/nginx-rtmp.conf" "$root/usr/lib/systemd/system/feedrelay-rtmp.service"
  check "dpkg installs the defaults file in /etc/default" test -s "$root/etc/default/feedrelay"
  check "the installed binary runs and reports the missing camera" \
    reports_missing_camera "$netns_run" "$root/usr/bin/feedrelay" "$scratch/run.err"
else
  echo "note: not root, the package is not installed into a scratch root"
fi
exit $fail
