#!/bin/sh
# A camera's own RTMP server, as `feedrelay-cameras rtmp-conf` writes it, run
# by a real nginx with a stream published to it: the HLS fragments it has
# written are deleted once they have left the playlist, so its folder in
# /run (memory) stays bounded however long the camera relays.
# Usage (in a network namespace of its own): camera_hls_bounded.sh SOURCE_DIR
set -u
source_dir=$1
scratch=$(mktemp -d)
publisher=
cleanup() {
  [ -z "$publisher" ] || kill "$publisher" 2>/dev/null
  [ ! -s "$scratch/run/nginx.pid" ] || kill "$(cat "$scratch/run/nginx.pid")" 2>/dev/null
  sleep 1
  rm -rf "$scratch"
}
trap cleanup EXIT
sed -e "s|@FEEDRELAY_CAMERAS_DIR@|$scratch/cameras|" -e "s|@FEEDRELAY_DEFAULTS@|$scratch/default|" \
  "$source_dir/dist/feedrelay-cameras.in" >"$scratch/feedrelay-cameras"
mkdir "$scratch/cameras" "$scratch/run"
# Run as root here, nginx's worker is nobody; the unit's is its own user.
chmod 0755 "$scratch"
chmod 0777 "$scratch/run"
sh "$scratch/feedrelay-cameras" rtmp-conf cam "$scratch/run/nginx.conf" || { echo "rtmp-conf failed"; exit 1; }
# Without the shared server, whose socket file a failed push would refuse
# the publish for.
sed -i '/rtmp:\/\/unix:\/run\/feedrelay-rtmp\/rtmp.sock/d' "$scratch/run/nginx.conf"
grep -q 'hls on;' "$scratch/run/nginx.conf" || { echo "no HLS in the camera's server"; exit 1; }
/usr/sbin/nginx -e stderr -p "$scratch/run/" -c "$scratch/run/nginx.conf" 2>"$scratch/nginx.log" &
# One key frame a second: a fragment a second, at about 2 Mbit/s.
ffmpeg -nostdin -loglevel error -re -f lavfi -i testsrc2=size=640x360:rate=25 -c:v libx264 -preset ultrafast \
  -g 25 -b:v 2M -f flv -rtmp_live live rtmp://127.0.0.1:1935/live/stream10 2>"$scratch/ffmpeg.log" &
publisher=$!
hls=$scratch/run/hls
# The first fragments leave the playlist after about 6 s; the server must
# delete them. Waited for as an event, the 150 s only an outer bound.
waited=0
until [ -f "$hls/stream10-1.ts" ]; do
  sleep 1; waited=$((waited + 1))
  [ $waited -lt 60 ] || { echo "no fragment written"; cat "$scratch/nginx.log" "$scratch/ffmpeg.log"; exit 1; }
done
waited=0
while [ -f "$hls/stream10-1.ts" ]; do
  sleep 1; waited=$((waited + 1))
  if [ $waited -ge 150 ]; then
    echo "after 150 s the fragment stream10-1.ts, long out of the playlist, is still in $hls:" \
      "$(ls "$hls" | grep -c '\.ts$') fragments, $(du -sk "$hls" | cut -f1) kB"
    exit 1
  fi
done
count=$(ls "$hls" | grep -c '\.ts$')
echo "stream10-1.ts deleted; $count fragments on disk, $(du -sk "$hls" | cut -f1) kB"
# 6 s of playlist kept twice over, and the one being written.
[ "$count" -le 20 ] || { echo "$count fragments on disk, more than 20"; exit 1; }
