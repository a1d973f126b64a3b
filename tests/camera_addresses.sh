#!/bin/sh
# The camera file's CAMERA= values that feedrelay-cameras lets through to
# the units, and the ones it refuses with its one line, as the units and
# `add` run it after the generator has read the file. A copy of the script reads its cameras from a scratch folder.
# Usage: camera_addresses.sh SOURCE_DIR
set -u
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
sed -e "s|@FEEDRELAY_CAMERAS_DIR@|$scratch|" "$source_dir/dist/feedrelay-cameras.in" >"$scratch/feedrelay-cameras"
# A value wrongly let through must not reach this machine's systemd.
mkdir "$scratch/bin"
printf '#!/bin/sh\necho "systemctl $*" >>%s/systemctl-called\nexit 1\n' "$scratch" >"$scratch/bin/systemctl"
chmod +x "$scratch/bin/systemctl"
PATH=$scratch/bin:$PATH
failed=0

# value, then "ok" or the refusal after "CAMERA='value' is refused: "
while IFS='|' read -r value expected; do
  [ -n "$value" ] || continue
  printf 'CAMERA=%s\n' "$value" >"$scratch/cam.conf"
  # The generator's drop-in gives the units the address it read.
  rm -rf "$scratch/generated"
  sh "$scratch/feedrelay-cameras" generate "$scratch/generated"
  allows=$(sed -n 's/^Environment=FEEDRELAY_FORWARD_ALLOWS=//p' "$scratch/generated/feedrelay@cam.service.d/50-camera-address.conf" 2>/dev/null)
  out=$(FEEDRELAY_FORWARD_ALLOWS=$allows sh "$scratch/feedrelay-cameras" relay cam echo ok 2>&1)
  status=$?
  if [ "$expected" = ok ]; then
    want=ok want_status=0
  else
    want="feedrelay-cameras: $scratch/cam.conf: CAMERA='$value' is refused: $expected" want_status=2
  fi
  if [ "$out" != "$want" ] || [ $status -ne $want_status ]; then
    printf 'CAMERA=%s: status %s, said %s; wanted status %s, %s\n' "$value" $status "$out" $want_status "$want"
    failed=1
  fi
  # `add` refuses the same before it writes anything; what it lets
  # through it would write, so only its refusals run here.
  if [ "$expected" != ok ]; then
    out=$(sh "$scratch/feedrelay-cameras" add other "$value" 2>&1)
    if [ $? -ne 2 ] || [ -e "$scratch/other.conf" ] || [ -e "$scratch/systemctl-called" ]; then
      printf 'add other %s: not refused before writing: %s\n' "$value" "$out"
      failed=1
    fi
    rm -f "$scratch/other.conf" "$scratch/systemctl-called"
  fi
done <<'TABLE'
192.0.2.10|ok
192.0.2.10:8554|ok
255.255.255.255:65535|ok
garage-cam.lan|ok
garage-cam.lan:8554|ok
cam|ok
0xcafe.lan|ok
[2001:db8::10]|ok
[2001:db8::10]:8554|ok
[::1]|ok
[::]|ok
[2001:db8:0:0:0:0:0:10]|ok
[::ffff:192.0.2.10]|ok
[2001:db8::192.0.2.10]|ok
300.1.2.3|the address is neither IPv4, [IPv6] nor a host name
192.0.2|the address is neither IPv4, [IPv6] nor a host name
127.1|the address is neither IPv4, [IPv6] nor a host name
0x7f.1|the address is neither IPv4, [IPv6] nor a host name
cam.0x7f000001|the address is neither IPv4, [IPv6] nor a host name
cam.lan.42|the address is neither IPv4, [IPv6] nor a host name
bad_host.lan|the address is neither IPv4, [IPv6] nor a host name
-cam.lan|the address is neither IPv4, [IPv6] nor a host name
cam..lan|the address is neither IPv4, [IPv6] nor a host name
2001:db8::10|the address is neither IPv4, [IPv6] nor a host name
[:]|the address is neither IPv4, [IPv6] nor a host name
[::::]|the address is neither IPv4, [IPv6] nor a host name
[1:2:3:4:5:6:7:8:9]|the address is neither IPv4, [IPv6] nor a host name
[2001:db8::1::2]|the address is neither IPv4, [IPv6] nor a host name
[12345::1]|the address is neither IPv4, [IPv6] nor a host name
[cam.lan]|the address is neither IPv4, [IPv6] nor a host name
[::ffff:192.0.2.300]|the address is neither IPv4, [IPv6] nor a host name
cam.lan/x|the address is neither IPv4, [IPv6] nor a host name
192.0.2.10:0|the port '0' is not from 1 to 65535
192.0.2.10:65536|the port '65536' is not from 1 to 65535
192.0.2.10:|the port '' is not from 1 to 65535
[2001:db8::10]:99999|the port '99999' is not from 1 to 65535
cam.lan:x|the port 'x' is not from 1 to 65535
TABLE

# The generator's filter for the forward, for each kind of address.
while IFS='|' read -r value filter; do
  printf 'CAMERA=%s\n' "$value" >"$scratch/cam.conf"
  rm -rf "$scratch/generated"
  sh "$scratch/feedrelay-cameras" generate "$scratch/generated"
  got=$(grep '^IPAddress' "$scratch/generated/feedrelay-camera@cam.service.d/50-camera-address.conf" | paste -sd';')
  if [ "$got" != "$filter" ]; then
    printf 'CAMERA=%s: the forward gets %s; wanted %s\n' "$value" "$got" "$filter"
    failed=1
  fi
done <<'TABLE'
192.0.2.10:8554|IPAddressDeny=any;IPAddressAllow=192.0.2.10
[2001:db8::10]|IPAddressDeny=any;IPAddressAllow=2001:db8::10
[::ffff:192.0.2.10]|IPAddressDeny=any;IPAddressAllow=::ffff:192.0.2.10 192.0.2.10
garage-cam.lan|IPAddressDeny=
TABLE

[ $failed -eq 0 ] && echo "every CAMERA= value let through or refused as it should be"
exit $failed
