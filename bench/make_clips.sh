#!/usr/bin/env bash
# Encodes, once, the clips the benchmark's camera plays: constant bit rate
# (with filler) so each profile's rate holds whatever the picture, 45 s each.
set -euo pipefail
dir=$1
mkdir -p "$dir"
clip() {  # name size fps mbit
  local out=$dir/$1
  [ -s "$out" ] && return 0
  echo "bench: encoding $1 (once)"
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$2:rate=$3:duration=45" \
    -f lavfi -i sine=frequency=300:sample_rate=44100:duration=45 \
    -c:v libx264 -preset ultrafast -g "$(( $3 * 2 ))" -pix_fmt yuv420p \
    -b:v "$4M" -minrate "$4M" -maxrate "$4M" -bufsize "$(( $4 / 2 ))M" -x264-params nal-hrd=cbr \
    -c:a aac -b:a 128k "$out.tmp.mkv"
  mv "$out.tmp.mkv" "$out"
}
clip 720p25-2mbit.mkv 1280x720 25 2
clip 1080p30-8mbit.mkv 1920x1080 30 8
clip 2160p30-40mbit.mkv 3840x2160 30 40
