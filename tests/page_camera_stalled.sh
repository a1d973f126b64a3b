#!/bin/sh
# The page's server in front of a camera's own RTMP server that takes the
# connection and never answers (stopped, or stalled): /camera/NAME/push is
# answered "none" (204) after a short wait, not a 504 after nginx's 60 s,
# so the page's refresh of every camera goes on and logs no failed load.
# Usage (in a network namespace of its own, as root): page_camera_stalled.sh SOURCE_DIR
# It makes a mount namespace with its own /run for the camera's runtime folder.
set -u
if [ "${1:-}" != --inside ]; then
  exec unshare -m --propagation private sh "$0" --inside "$@"
fi
source_dir=$2
mount -t tmpfs tmpfs /run
scratch=$(mktemp -d)
chmod 0755 "$scratch"
mkdir -p /run/feedrelay-page /run/feedrelay-rtmp-stalled "$scratch/cameras"
# Taken, never accepted nor answered. Open to nginx's worker, nobody here.
python3 -c '
import os, socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind("/run/feedrelay-rtmp-stalled/http.sock")
os.chmod("/run/feedrelay-rtmp-stalled/http.sock", 0o777)
s.listen(8)
print("listening", flush=True)
time.sleep(600)' >"$scratch/holder.log" &
holder=$!
sed -e "s#@FEEDRELAY_PAGE_DIR@#$source_dir/dist/page#" -e "s#@FEEDRELAY_CAMERAS_DIR@#$scratch/cameras#" \
  "$source_dir/dist/feedrelay-page.conf" >"$scratch/nginx.conf"
/usr/sbin/nginx -p "$scratch/" -c "$scratch/nginx.conf" 2>"$scratch/nginx.log" &
trap 'kill $holder $(cat /run/feedrelay-page/nginx.pid 2>/dev/null) 2>/dev/null; sleep 1; rm -rf "$scratch"' EXIT
waited=0
until grep -q listening "$scratch/holder.log" && curl -s -o /dev/null http://127.0.0.1:8080/; do
  sleep 1; waited=$((waited + 1))
  [ $waited -lt 30 ] || { echo "the page's server did not start"; cat "$scratch/nginx.log"; exit 1; }
done
failed=0
for part in push stat; do
  # 100 s: an outer bound only, past nginx's own 60 s.
  code=$(curl -s -o /dev/null -m 100 -w '%{http_code}' "http://127.0.0.1:8080/camera/stalled/$part")
  if [ "$code" = 204 ]; then
    echo "/camera/stalled/$part: 204"
  else
    echo "/camera/stalled/$part: $code, not 204"
    failed=1
  fi
done
exit $failed
