#!/usr/bin/env bash
# The camera's address is accepted only as a dotted-quad IPv4 address, and
# an accepted one ends up in the binary's source URL.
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

cmake -S "$src" -B "$scratch/good" -DFEEDRELAY_TESTS=OFF -DFEEDRELAY_SOURCE_HOST=192.0.2.10 >/dev/null
cmake --build "$scratch/good" --target feedrelay -j2 >/dev/null
if ! grep -qaF 'rtsp://192.0.2.10/live?channel=1&stream=0' "$scratch/good/feedrelay"; then
  echo "FAIL: the built binary lacks rtsp://192.0.2.10/live?channel=1&stream=0"; fail=1
fi
exit $fail
