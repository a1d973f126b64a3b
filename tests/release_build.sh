#!/usr/bin/env bash
# A release build for a camera: its address is accepted only as a dotted-quad
# IPv4 address, an accepted one ends up in the binary's source URL, and the
# binary carries Debian's usual hardening.
set -euo pipefail
src=$1
. "$src/tests/support/hardening.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Ended by a signal (a stopped test run), the scratch goes too.
trap 'exit 143' TERM
trap 'exit 130' INT
fail=0

for bad in 256.1.1.1 cam.local 01.2.3.4 '1.2.3.4;x' 1.2.3 1.2.3.4:554 ' 1.2.3.4' 'user@1.2.3.4'; do
  if out=$(cmake -S "$src" -B "$scratch/bad" -DFEEDRELAY_TESTS=OFF "-DFEEDRELAY_SOURCE_HOST=$bad" 2>&1); then
    echo "FAIL: '$bad' was accepted"; fail=1
  elif ! grep -q "FEEDRELAY_SOURCE_HOST must be a dotted-quad IPv4 address" <<<"$out"; then
    echo "FAIL: '$bad' was refused without the message:"; echo "$out"; fail=1
  fi
  rm -rf "$scratch/bad"
done

cmake -S "$src" -B "$scratch/good" -DFEEDRELAY_TESTS=OFF -DFEEDRELAY_SOURCE_HOST=192.0.2.10 \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$scratch/good" --target feedrelay -j2 >/dev/null
bin=$scratch/good/feedrelay
# The URL the built relay really asks for: in a private namespace where
# 192.0.2.10 is a loopback address, the first request line its camera gets.
got=$("$src/scripts/netns-run" /bin/bash -c 'ip addr add 192.0.2.10/32 dev lo && exec "$@"' _ \
  /usr/bin/python3 "$src/tests/support/first_request.py" 192.0.2.10 554 60 "$bin" || true)
expected='OPTIONS rtsp://192.0.2.10:554/live?channel=1&stream=0 RTSP/1.0'
if [ "$got" != "$expected" ]; then
  echo "FAIL: the built relay asked for '$got', not '$expected'"; fail=1
fi

check() {  # what, command that must succeed
  local what=$1; shift
  if ! "$@" >/dev/null 2>&1; then echo "FAIL: release binary lacks $what"; fail=1; fi
}
while IFS= read -r what; do
  echo "FAIL: release binary lacks $what"; fail=1
done < <(hardening_missing "$bin")
for tu in app/main.cpp endpoints/source.cpp transfer/write_packet.cpp; do
  check "_FORTIFY_SOURCE=2 for $tu" grep -q "D_FORTIFY_SOURCE=2.*$tu\"" <(tr -d '\n' < "$scratch/good/compile_commands.json" | sed 's/}/}\n/g')
done

# _FORTIFY_SOURCE does nothing without optimisation and is no use under the
# sanitizers, so those builds do not get it.
for options in "-DCMAKE_BUILD_TYPE=None" "-DCMAKE_BUILD_TYPE=Debug" "-DFEEDRELAY_SANITIZE=ON"; do
  cmake -S "$src" -B "$scratch/plain" "$options" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  if grep -q _FORTIFY_SOURCE "$scratch/plain/compile_commands.json"; then
    echo "FAIL: a build with $options sets _FORTIFY_SOURCE"; fail=1
  fi
  rm -rf "$scratch/plain"
done
exit $fail
