#!/usr/bin/env bash
# A release build for a camera: its address is accepted only as a dotted-quad
# IPv4 address, an accepted one ends up in the binary's source URL, and the
# binary carries Debian's usual hardening.
set -euo pipefail
src=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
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
if ! grep -qaF 'rtsp://192.0.2.10/live?channel=1&stream=0' "$bin"; then
  echo "FAIL: the built binary lacks rtsp://192.0.2.10/live?channel=1&stream=0"; fail=1
fi

check() {  # what, command that must succeed
  local what=$1; shift
  if ! "$@" >/dev/null 2>&1; then echo "FAIL: release binary lacks $what"; fail=1; fi
}
check "PIE" grep -q 'DYN (Position-Independent Executable' <(readelf -h "$bin")
check "RELRO" grep -q GNU_RELRO <(readelf -lW "$bin")
check "BIND_NOW (full RELRO)" grep -q 'BIND_NOW' <(readelf -d "$bin")
check "the stack protector" grep -q __stack_chk_fail <(nm -D "$bin")
for tu in app/main.cpp endpoints/source.cpp transfer/write_packet.cpp; do
  check "_FORTIFY_SOURCE=2 for $tu" grep -q "D_FORTIFY_SOURCE=2.*$tu\"" <(tr -d '\n' < "$scratch/good/compile_commands.json" | sed 's/}/}\n/g')
done
exit $fail
