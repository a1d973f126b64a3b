#!/usr/bin/env bash
# Installing feedrelay: "cmake --install" and the Debian package put the
# binary, the man page and the systemd unit in place, the unit passes
# systemd's checks, and the package's dependencies come from what is linked.
# The package (BUILD_DIR/packages, made by dpkg-buildpackage in the
# debian_packages fixture, scripts/build-packages) is what debhelper
# makes of debian/, and lintian finds no error or warning in it.
# Usage: install_package.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
netns_run=$src/scripts/netns-run
. "$src/tests/support/package_checks.sh"
. "$src/tests/support/checks.sh"
# The camera address this build bakes in: the man page and the unit name it.
host=$(sed -n 's/^FEEDRELAY_SOURCE_HOST:STRING=//p' "$build/CMakeCache.txt")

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
helper=$prefix/libexec/feedrelay/name-bad-option
check "cmake --install puts the bad-option helper in libexec/feedrelay" test -x "$helper"
check "the install manifest lists the helper" grep -qx "$helper" "$build/install_manifest.txt"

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
    StandardOutput=journal StandardError=journal IPAddressDeny=any "IPAddressAllow=localhost $host" \
    RestartPreventExitStatus=2 "ExecStopPost=-$helper"; do
  check "the unit sets $setting" grep -qx -- "$setting" "$unit"
done

# After the supervisor refused an option (status 2), the helper names the
# variable that holds it, judged by the installed supervisor itself; after
# any other end it says nothing.
bad_option() {  # exit status, then VARIABLE=VALUE settings over the unit's defaults
  local status=$1
  shift
  env -i PATH=/usr/bin:/bin EXIT_CODE=exited EXIT_STATUS="$status" FEEDRELAY_OPEN_TIMEOUT=20 FEEDRELAY_STALL=5 \
    FEEDRELAY_BACKOFF_MAX=5 FEEDRELAY_PACKET_LINES= "$@" "$helper"
}
refusal="is refused (set in $prefix/etc/default/feedrelay or a drop-in); fix it, then: systemctl restart feedrelay"
# Backslashes stay as they are, and a --help among other options is refused.
settings=(FEEDRELAY_STALL=abc FEEDRELAY_STALL= FEEDRELAY_OPEN_TIMEOUT=0 FEEDRELAY_BACKOFF_MAX=5s
  FEEDRELAY_PACKET_LINES=--packet-line 'FEEDRELAY_STALL=a\cb' 'FEEDRELAY_STALL=x\ny' 'FEEDRELAY_STALL=$(id) *'
  FEEDRELAY_PACKET_LINES=--help 'FEEDRELAY_PACKET_LINES=--stall 5 --metrics')
for setting in "${settings[@]}"; do
  check "the helper names $setting, and it alone" \
    test "$(bad_option 2 "$setting")" = "${setting%%=*}='${setting#*=}' $refusal"
done
# A value that names another relay: the helper still starts nothing.
started=$scratch/relay-started
printf '#!/bin/sh\ntouch %s\nexec sleep 60\n' "$started" >"$scratch/relay"
chmod +x "$scratch/relay"
check "the helper starts no relay a value names, and names the refused one" \
  test "$(timeout 20 bash -c "$(declare -f bad_option); helper=$helper; bad_option 2 FEEDRELAY_STALL=abc \
    'FEEDRELAY_PACKET_LINES=--relay $scratch/relay'")" = "FEEDRELAY_STALL='abc' $refusal" -a ! -e "$started"
check "the installed supervisor refuses FEEDRELAY_STALL=abc with status 2" \
  bash -c '"$1" --stall abc; test $? -eq 2' _ "$prefix/bin/feedrelay-supervise"
check "the helper says nothing when every value is taken" test -z "$(bad_option 2)"
check "the helper says nothing after another end of the supervisor" test -z "$(bad_option 1 FEEDRELAY_STALL=abc)"
check "the helper says nothing after a signal" test -z "$(bad_option TERM EXIT_CODE=killed FEEDRELAY_STALL=abc)"
exposure=$(systemd-analyze security --offline=yes "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for feedrelay.service: \([0-9.]*\).*/\1/p')
check "systemd rates the unit's exposure low (${exposure:-none} < 2.0)" awk -v e="${exposure:-99}" 'BEGIN { exit !(e < 2.0) }'

# systemd's own checks of an installed unit FILE (named WHAT): verify finds
# nothing to say, and its offline exposure rating is under LIMIT.
systemd_checks() {
  local out exposure
  if out=$(systemd-analyze verify --man=no "$1" 2>&1) && [ -z "$out" ]; then
    echo "ok: systemd-analyze verify passes for $2"
  else
    echo "FAIL: systemd-analyze verify of $2: $out"; fail=1
  fi
  exposure=$(systemd-analyze security --offline=yes "$1" 2>/dev/null |
    sed -n "s/.*Overall exposure level for ${1##*/}: \([0-9.]*\).*/\1/p")
  check "systemd rates $2's exposure low (${exposure:-none} < $3)" awk -v e="${exposure:-99}" -v l="$3" 'BEGIN { exit !(e < l) }'
}

# The local RTMP server's unit and configuration, and the service's
# defaults file, installed beside the relay's unit with the prefix's paths.
rtmp_unit=$prefix/lib/systemd/system/feedrelay-rtmp.service
rtmp_conf=$prefix/etc/feedrelay/nginx-rtmp.conf
defaults=$prefix/etc/default/feedrelay
for file in "$rtmp_unit" "$rtmp_conf" "$defaults"; do
  check "cmake --install puts ${file#"$prefix"/} in place" test -s "$file"
  check "the install manifest lists ${file#"$prefix"/}" grep -qx "$file" "$build/install_manifest.txt"
done
check "the RTMP unit runs nginx with the installed configuration and its runtime folder" \
  grep -qx "ExecStart=/usr/sbin/nginx -e stderr -p /run/feedrelay-rtmp/ -c $rtmp_conf" "$rtmp_unit"
# Without nginx or the module its configuration loads, it is skipped, not failed.
module=$(sed -n 's/^load_module \([^;]*\);.*/\1/p' "$rtmp_conf")
check "the RTMP unit starts only where nginx and the module its configuration loads ($module) are" \
  bash -c 'grep -qx "ConditionPathExists=/usr/sbin/nginx" "$1" && grep -qx "ConditionPathExists=$2" "$1"' _ "$rtmp_unit" "$module"
# Its log goes to the journal alone: nothing of it stays on disk.
check "the RTMP unit keeps nothing under /var (no cache, logs or state folder)" \
  bash -c '! grep -qE "^(Cache|Logs|State)Directory=" "$1"' _ "$rtmp_unit"
check "the RTMP server logs to standard error (the journal), connections and plays too (info)" \
  grep -qxE 'error_log stderr info;.*' "$rtmp_conf"
check "the RTMP server writes no access log file" \
  bash -c '! grep -E "^[[:space:]]*access_log[[:space:]]" "$1" | grep -qv "access_log off;"' _ "$rtmp_conf"
systemd_checks "$rtmp_unit" "the RTMP unit" 2.5
check "the RTMP server listens on loopback only" grep -qxE '[[:space:]]*listen 127\.0\.0\.1:1935;' "$rtmp_conf"
check "the RTMP server takes publishing from this machine only" \
  bash -c 'grep -qxE "[[:space:]]*allow publish 127\.0\.0\.1;" "$1" && grep -qxE "[[:space:]]*deny publish all;" "$1"' _ "$rtmp_conf"
check "the RTMP configuration loads Debian's module by path" grep -qF "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;" "$rtmp_conf"
# The cameras' page has an nginx of its own, which listens on loopback only
# until the commented line is used; the RTMP server serves no http.
page_unit=$prefix/lib/systemd/system/feedrelay-page.service
page_conf=$prefix/etc/feedrelay/nginx-page.conf
for file in "$page_unit" "$page_conf"; do
  check "cmake --install puts ${file#"$prefix"/} in place" test -s "$file"
  check "the install manifest lists ${file#"$prefix"/}" grep -qx "$file" "$build/install_manifest.txt"
done
check "the page's unit runs nginx with the installed page configuration and its own runtime folder" \
  bash -c 'grep -x "ExecStart=/bin/sh -c .*" "$2" | grep -qF "; exec /usr/sbin/nginx -e stderr -p /run/feedrelay-page/ -c $1'"'"' "' \
  _ "$page_conf" "$page_unit"
check "the page's unit first looks for its port in the installed RTMP server's configuration" \
  bash -c 'grep -x "ExecStart=/bin/sh -c .*" "$2" | grep -qF "'"'"' sh $1 \"$1 listens on port 8080, "' _ "$rtmp_conf" "$page_unit"
check "the page's unit names the program holding its port, for its own configuration" \
  grep -qx "ExecStopPost=-+$prefix/libexec/feedrelay/name-port-taker $page_conf feedrelay-page" "$page_unit"
systemd_checks "$page_unit" "the page's unit" 2.5
check "the page's server listens on loopback only, on 8080" \
  bash -c '[ "$(grep -E "^[[:space:]]*listen[[:space:]]+[^;]*;" "$1" | tr -d " ")" = "listen127.0.0.1:8080;" ]' _ "$page_conf"
check "the page's server serves the installed page and the installed cameras' folder" \
  bash -c 'grep -qx "        root $2/share/feedrelay/page;" "$1" && grep -qx "            alias $2/etc/feedrelay/cameras/;" "$1"' _ "$page_conf" "$prefix"
check "the RTMP server serves no http (the page is the page server's)" \
  bash -c '! grep -qE "^[[:space:]]*http[[:space:]]*\{" "$1"' _ "$rtmp_conf"
check "the page is installed" test -s "$prefix/share/feedrelay/page/index.html" -a -s "$prefix/share/feedrelay/page/hls.light.min.js"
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
check "feedrelay-cameras reads FEEDRELAY_PUSH from the installed defaults file" \
  grep -qF "from=$defaults" "$prefix/bin/feedrelay-cameras"
check "the defaults file names the supervisor's options" test -n "$options"
for option in $options; do
  commented=$(sed -n "s/^#$option=//p" "$defaults")
  check "$option: the unit's default is the one the defaults file shows ($commented)" \
    grep -qE "^Environment=(.* )?$option=$commented( |$)" "$unit"
  check "$option reaches the supervisor's command line" grep -qE "^ExecStart=.*\\\$\{?$option\b" "$unit"
done

# The units' paths follow CMAKE_INSTALL_BINDIR, CMAKE_INSTALL_LIBEXECDIR and
# the configuration folder, wherever they point, and the units go where
# FEEDRELAY_SYSTEMD_UNITDIR says.
other=$scratch/other
DESTDIR=$other cmake -DCMAKE_INSTALL_PREFIX=/opt/fr -DFEEDRELAY_DIST="$src/dist" -DFEEDRELAY_BINDIR_REL=libexec/fr \
  -DFEEDRELAY_LIBEXECDIR_REL=lib/fr -DFEEDRELAY_SYSCONFDIR_REL=/srv/conf -DFEEDRELAY_SYSTEMD_UNITDIR= \
  -DFEEDRELAY_SOURCE_HOST=127.0.0.1 -P "$src/dist/install-unit.cmake" >/dev/null
check "the unit's ExecStart follows CMAKE_INSTALL_BINDIR" \
  grep -qE "^ExecStart=/opt/fr/libexec/fr/feedrelay(-supervise)?( |$)" "$other/opt/fr/lib/systemd/system/feedrelay.service"
check "the unit's ExecStopPost follows CMAKE_INSTALL_LIBEXECDIR" \
  bash -c 'grep -qx "ExecStopPost=-/opt/fr/lib/fr/feedrelay/name-bad-option" "$1/opt/fr/lib/systemd/system/feedrelay.service" &&
    test -x "$1/opt/fr/lib/fr/feedrelay/name-bad-option"' _ "$other"
check "the helper runs the supervisor of CMAKE_INSTALL_BINDIR" \
  grep -qF '/opt/fr/libexec/fr/feedrelay-supervise "$@" --relay /dev/null' "$other/opt/fr/lib/fr/feedrelay/name-bad-option"
check "the RTMP unit follows the configuration folder" grep -qF -- "-c /srv/conf/feedrelay/nginx-rtmp.conf" "$other/opt/fr/lib/systemd/system/feedrelay-rtmp.service"
check "the configuration and defaults go to the configuration folder" test -s "$other/srv/conf/default/feedrelay" -a -s "$other/srv/conf/feedrelay/nginx-rtmp.conf"
units=$scratch/units
DESTDIR=$units cmake -DCMAKE_INSTALL_PREFIX=/usr -DFEEDRELAY_DIST="$src/dist" -DFEEDRELAY_BINDIR_REL=bin \
  -DFEEDRELAY_LIBEXECDIR_REL=libexec -DFEEDRELAY_SYSCONFDIR_REL=etc -DFEEDRELAY_SYSTEMD_UNITDIR=/lib/systemd/system \
  -DFEEDRELAY_SOURCE_HOST=127.0.0.1 -P "$src/dist/install-unit.cmake" >/dev/null
check "FEEDRELAY_SYSTEMD_UNITDIR names the units' folder" \
  test -s "$units/lib/systemd/system/feedrelay.service" -a -s "$units/lib/systemd/system/feedrelay-rtmp.service"

# The Debian package, as dpkg-buildpackage made it from debian/.
arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
deb=$build/packages/feedrelay_${version}_$arch.deb
check "the fixture built $(basename "$deb")" test -s "$deb"
contents=$(dpkg-deb --contents "$deb")
field() { dpkg-deb --field "$deb" "$1"; }
check "the package is named feedrelay" test "$(field Package)" = feedrelay
check "the package is for $arch" test "$(field Architecture)" = "$arch"
check "its version is debian/changelog's ($version)" test "$(field Version)" = "$version"
tree=$scratch/deb
dpkg-deb -x "$deb" "$tree"

check_lintian "$deb" || fail=1

# Its Maintainer: debian/control's, an address lintian takes; a packager
# names themselves with FEEDRELAY_MAINTAINER (the upgrade's package was
# rebuilt so, with a changelog entry of their own).
maintainer=$(field Maintainer)
check "its Maintainer is debian/control's ($maintainer)" \
  test "$maintainer" = "$(sed -n 's/^Maintainer: //p' "$src/debian/control")"
check "its Maintainer is no address at localhost" bash -c '! grep -qiE "@localhost|@[^.>]*>" <<<"$1"' _ "$maintainer"
upgrade=$(ls "$build"/packages/upgrade/feedrelay_*.deb 2>/dev/null | head -n1)
check "the fixture built a rebuilt package with a higher version" \
  dpkg --compare-versions "$(dpkg-deb --field "$upgrade" Version 2>/dev/null)" gt "$version"
dpkg-deb -x "$upgrade" "$scratch/upgrade" 2>/dev/null || true
packager=$(zcat "$scratch/upgrade/usr/share/doc/feedrelay/changelog.gz" 2>/dev/null | dpkg-parsechangelog -l- -S Maintainer 2>/dev/null || true)
check "FEEDRELAY_MAINTAINER sets the Maintainer of a rebuild (${packager:-none})" \
  test -n "$packager" -a "$packager" != "$maintainer" -a "$(dpkg-deb --field "$upgrade" Maintainer 2>/dev/null)" = "$packager"

# The licence and the changelog, where Debian keeps them.
doc=$tree/usr/share/doc/feedrelay
check "it holds debian/copyright as /usr/share/doc/feedrelay/copyright" cmp -s "$doc/copyright" "$src/debian/copyright"
check "its copyright file is machine-readable (copyright-format 1.0)" \
  grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "$doc/copyright"
check "its copyright file names the MIT licence (SPDX) and its holders" \
  bash -c 'grep -qx "License: MIT" "$1" && grep -qx "Copyright: 2026 feedrelay developers" "$1"' _ "$doc/copyright"
check "its licence text is LICENSE's" bash -c 'diff <(sed -n "/^Permission/,\$p" "$1") \
  <(awk "BEGIN { RS = \"\" } /^License: MIT\n/" "$2" | sed -e 1d -e "s/^ //" -e "s/^\.$//")' _ "$src/LICENSE" "$doc/copyright"
check "it holds the changelog as /usr/share/doc/feedrelay/changelog.gz" \
  test "$(zcat "$doc/changelog.gz" | dpkg-parsechangelog -l- -S Version)" = "$version"
# The build carries the version too: its man pages' headers name it.
for page in feedrelay feedrelay-supervise feedrelay-cameras; do
  check "the man page $page(1) names feedrelay $version" \
    grep -qF "\"feedrelay $version\"" <(zcat "$tree/usr/share/man/man1/$page.1.gz" | head -n 1)
done

# The maintainer scripts are debhelper's alone (dh_installsystemd): both
# units enabled and started on install, restarted after an upgrade, stopped
# on removal, their state purged.
control=$scratch/control
dpkg-deb --control "$deb" "$control"
check "the postinst holds only what debhelper wrote" bash -c 'test -z "$(sed -e "1{/^#!\/bin\/sh$/d}" \
  -e "/^# Automatically added by dh_/,/^# End automatically added section$/d" -e "/^set -e$/d" "$1")"' _ "$control/postinst"
check "the prerm is debian/feedrelay.prerm with debhelper's sections at #DEBHELPER#" \
  bash -c 'diff -B <(sed "/^# Automatically added by dh_/,/^# End automatically added section$/d" "$1") \
    <(grep -vx "#DEBHELPER#" "$2")' _ "$control/prerm" "$src/debian/feedrelay.prerm"
# Replaced by an older package without the page's server, the prerm stops
# that server (the older package cannot); by a newer one, it stops nothing.
invoke_fake=$scratch/fake-invoke
mkdir -p "$invoke_fake"
printf '#!/bin/sh\necho "$*" >>"$FAKE_CALLS"\n' >"$invoke_fake/deb-systemd-invoke"
chmod +x "$invoke_fake/deb-systemd-invoke"
while read -r new_version asked; do
  rm -f "$scratch/invoked"
  env PATH="$invoke_fake:/usr/bin:/bin" FAKE_CALLS="$scratch/invoked" sh "$control/prerm" upgrade "$new_version" ||
    echo "prerm exit $?" >>"$scratch/invoked"
  check "the prerm, replaced by $new_version, asks: ${asked//_/ }" \
    test "$(cat "$scratch/invoked" 2>/dev/null)" = "${asked//_/ }"
done <<'CASES'
0.2.0        stop_feedrelay-page.service
0.1.0        stop_feedrelay-page.service
0.2.9        stop_feedrelay-page.service
0.3.0~rc1
0.3.0
0.3.0+1
1.0
CASES
check "the postrm is debian/feedrelay.postrm with debhelper's sections at #DEBHELPER#" \
  bash -c 'diff -B <(sed "/^# Automatically added by dh_/,/^# End automatically added section$/d" "$1") \
    <(grep -vx "#DEBHELPER#" "$2")' _ "$control/postrm" "$src/debian/feedrelay.postrm"
# Purged after feedrelay-small took its place, it leaves the units' state
# (enabled, say) to the installed package; purged alone, it purges it. Run
# with stand-ins for dpkg-query and deb-systemd-helper.
if [ -x /usr/bin/deb-systemd-helper ]; then
  fake=$scratch/fake-bin
  mkdir -p "$fake"
  printf '#!/bin/sh\necho "$*" >>"$FAKE_CALLS"\n' >"$fake/deb-systemd-helper"
  # The other package's status, as dpkg-query -W -f '${db:Status-Status}' gives it.
  printf '#!/bin/sh\n[ "$4" = "$FAKE_OTHER" ] && printf %%s "$FAKE_STATUS"\nexit 0\n' >"$fake/dpkg-query"
  chmod +x "$fake/deb-systemd-helper" "$fake/dpkg-query"
  # What the helper was asked, then the postrm's exit status as its last
  # line: a postrm that fails, asking nothing, fails the rows.
  purged() {  # package whose postrm runs, the other package's status (- for none)
    local other=feedrelay status=${2#-} rc=0
    [ "$1" = feedrelay-small ] || other=feedrelay-small
    rm -f "$scratch/calls"
    # A purge removes the cameras' files and links under /etc: as root, this
    # machine's own are hidden from it behind empty folders of its own.
    local hide=()
    [ "$(id -u)" -ne 0 ] || hide=(unshare --mount --propagation private sh -c \
      'mount -t tmpfs none /etc/systemd/system && { [ ! -d /etc/feedrelay ] || mount -t tmpfs none /etc/feedrelay; } &&
       exec "$@"' sh)
    "${hide[@]}" env PATH="$fake:/usr/bin:/bin" FAKE_CALLS="$scratch/calls" DPKG_MAINTSCRIPT_PACKAGE="$1" FAKE_OTHER="$other" \
      FAKE_STATUS="$status" sh "$control/postrm" purge || rc=$?
    cat "$scratch/calls" 2>/dev/null || true
    echo "postrm exit $rc"
  }
  # The package purged, the other's status (held or not: dpkg-query gives the
  # same), and whether the units' state goes.
  while read -r package status purges; do
    if [ "$purges" = yes ]; then
      check "$package purged, the other $status: the units' state is purged" bash -c \
        'grep -qx "purge feedrelay-page.service feedrelay-rtmp.service feedrelay.service" <<<"$1" && test "$(tail -n1 <<<"$1")" = "postrm exit 0"' \
        _ "$(purged "$package" "$status")"
    else
      check "$package purged, the other $status: the units' state is left to it" \
        test "$(purged "$package" "$status")" = "postrm exit 0"
    fi
  done <<'CASES'
feedrelay        -               yes
feedrelay        config-files    yes
feedrelay        installed       no
feedrelay        half-configured no
feedrelay        unpacked        no
feedrelay-small  -               yes
feedrelay-small  installed       no
feedrelay-small  triggers-pending no
CASES
fi
for unit in feedrelay-page.service feedrelay-rtmp.service feedrelay.service; do
  check "the postinst enables $unit on install" grep -qF "deb-systemd-helper enable '$unit'" "$control/postinst"
done
check "the postinst starts the three units on install and restarts them on upgrade" \
  bash -c 'grep -qF "_dh_action=restart" "$1" && grep -qF "_dh_action=start" "$1" &&
    grep -qF "deb-systemd-invoke \$_dh_action '"'"'feedrelay-page.service'"'"' '"'"'feedrelay-rtmp.service'"'"' '"'"'feedrelay.service'"'"'" "$1"' _ "$control/postinst"
check "the postinst reloads systemd before it restarts them (no daemon-reload warning)" \
  bash -c 'sed -n "/daemon-reload/,/deb-systemd-invoke/p" "$1" | grep -q deb-systemd-invoke' _ "$control/postinst"
check "the prerm stops the three units on removal" \
  grep -qF "deb-systemd-invoke stop 'feedrelay-page.service' 'feedrelay-rtmp.service' 'feedrelay.service'" "$control/prerm"
check "the postrm purges the three units' state" \
  grep -qF "deb-systemd-helper purge 'feedrelay-page.service' 'feedrelay-rtmp.service' 'feedrelay.service'" "$control/postrm"

# Every library the binary links directly comes from a package the
# package depends on.
depends=$(field Depends | tr ',|' '\n\n' | awk '{ print $1 }')
for soname in $(readelf -d "$tree/usr/bin/feedrelay" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  owner=$(dpkg -S "*/$soname" 2>/dev/null | sed -n "s/^\([^:]*\):$arch: .*/\1/p" | head -n1)
  if [ -z "$owner" ]; then
    echo "FAIL: no installed package holds $soname"; fail=1
  else
    check "the package depends on $owner, which holds the linked $soname" grep -qxF "$owner" <<<"$depends"
  fi
done
# The units where debhelper looks for them on this release (systemd.pc).
unitdir=.$(pkg-config --variable=systemdsystemunitdir systemd)
for file in ./usr/bin/feedrelay ./usr/share/man/man1/feedrelay.1.gz "$unitdir/feedrelay.service" \
    ./usr/bin/feedrelay-supervise ./usr/share/man/man1/feedrelay-supervise.1.gz "$unitdir/feedrelay-rtmp.service" \
    ./etc/feedrelay/nginx-rtmp.conf ./etc/default/feedrelay ./usr/libexec/feedrelay/name-bad-option \
    "$unitdir/feedrelay-page.service" ./etc/feedrelay/nginx-page.conf; do
  check "the package holds $file" grep -qE " $file$" <<<"$contents"
done
conffiles=$(cat "$control/conffiles" 2>/dev/null || true)
check "the package keeps /etc/default/feedrelay and the RTMP and page configurations as conffiles" \
  test "$(sort <<<"$conffiles")" = "$(printf '/etc/default/feedrelay\n/etc/feedrelay/nginx-page.conf\n/etc/feedrelay/nginx-rtmp.conf')"
check "the package recommends nginx and its RTMP module" \
  bash -c 'grep -qE "(^|, )nginx-light \| nginx(,|$)" <<<"$1" && grep -qE "(^|, )libnginx-mod-rtmp(,|$)" <<<"$1"' _ "$(field Recommends)"
check "the package is built with the camera address of this build ($host)" \
  grep -qF "rtsp://$host/live?channel=1&stream=0" <(zcat "$tree/usr/share/man/man1/feedrelay.1.gz")
check "apt can install the package here" apt-get install --simulate -q "$deb"

# Installed by dpkg into a scratch root: the files are in place and the
# packaged binary runs (nothing listens in its namespace, so it says so).
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
if [ "$(id -u)" -eq 0 ]; then
  dpkg_in_scratch_root "$root" -i "$deb" >/dev/null
  check "dpkg installs the unit with the packaged path" grep -qE "^ExecStart=/usr/bin/feedrelay-supervise( |$)" "$root/$unitdir/feedrelay.service"
  check "dpkg installs the man page" test -s "$root/usr/share/man/man1/feedrelay.1.gz"
  check "dpkg installs the RTMP unit with the /etc configuration" \
    grep -qF -- "-c /etc/feedrelay/nginx-rtmp.conf" "$root/$unitdir/feedrelay-rtmp.service"
  check "dpkg installs the defaults file in /etc/default" test -s "$root/etc/default/feedrelay"
  check "the installed binary runs and reports the missing camera" \
    reports_missing_camera "$netns_run" "$root/usr/bin/feedrelay" "$scratch/run.err"
else
  echo "note: not root, the package is not installed into a scratch root"
fi
exit $fail
