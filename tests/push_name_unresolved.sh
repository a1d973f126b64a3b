#!/bin/sh
# A FEEDRELAY_PUSH whose host name does not resolve: the push's forward
# names it in one line and waits, as a camera's forward does, rather than
# fail each connection without the name.
# Usage (in a network namespace with only its loopback, so that no lookup
# leaves it): push_name_unresolved.sh SOURCE_DIR
set -u
source_dir=$1
scratch=$(mktemp -d)
forward=
cleanup() {
  [ -z "$forward" ] || kill "$forward" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
sed -e "s|@FEEDRELAY_CAMERAS_DIR@|$scratch/cameras|" -e "s|@FEEDRELAY_DEFAULTS@|$scratch/default|" \
  "$source_dir/dist/feedrelay-cameras.in" >"$scratch/feedrelay-cameras"
mkdir "$scratch/cameras"
echo 'FEEDRELAY_PUSH=rtmp://central.invalid/live' >"$scratch/default"
sh "$scratch/feedrelay-cameras" forward-push cam 2>"$scratch/said" &
forward=$!
want="feedrelay-cameras: $scratch/default: the host name 'central.invalid' does not resolve; looking it up again every 5 s"
waited=0
until grep -qxF "$want" "$scratch/said"; do
  if ! kill -0 "$forward" 2>/dev/null || [ $waited -ge 60 ]; then
    echo "the push's forward did not say: $want"
    echo "it said: $(cat "$scratch/said")"
    exit 1
  fi
  sleep 1; waited=$((waited + 1))
done
echo "said: $want"
