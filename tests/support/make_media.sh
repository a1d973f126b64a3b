#!/usr/bin/env bash
# Encodes the small local clips the in-process tests open: DIR/NAME.EXT.
set -euo pipefail
dir=$1
mkdir -p "$dir"
enc() { ffmpeg -nostdin -v error -y "$@"; }
video=(-f lavfi -i testsrc2=size=160x120:rate=25:duration=2)
audio=(-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2)
h264=(-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p)
enc "${video[@]}" "${audio[@]}" -map 0 -map 1 "${h264[@]}" -c:a aac "$dir/video-audio.mkv"
enc "${video[@]}" "${audio[@]}" -map 1 -map 0 "${h264[@]}" -c:a aac "$dir/audio-video.mkv"
enc "${video[@]}" "${audio[@]}" -map 0 -map 1 "${h264[@]}" -c:a libopus "$dir/video-opus.mkv"
enc "${video[@]}" "${audio[@]}" -map 0 -map 1 "${h264[@]}" -c:a aac -f mpegts "$dir/video-audio.ts"
# MP4 gives each stream a time base of its own (1/12800 and 1/44100).
enc "${video[@]}" "${audio[@]}" -map 0 -map 1 "${h264[@]}" -c:a aac -use_editlist 0 "$dir/video-audio.mp4"

# Clips the RTSP test camera plays: a small one whose every frame is
# compared after the relay, and two at camera bit rates (constant, with
# filler, so the rate holds whatever the picture).
enc -f lavfi -i testsrc2=size=640x360:rate=25:duration=12 -f lavfi -i sine=frequency=300:sample_rate=44100:duration=12 \
  "${h264[@]}" -c:a aac -b:a 96k "$dir/fidelity.mkv"
# B-frames (two between references): pictures are presented out of their
# decoding order, with timestamps fixed in the clip.
enc -f lavfi -i testsrc2=size=640x360:rate=25:duration=10 -f lavfi -i sine=frequency=300:sample_rate=44100:duration=10 \
  "${h264[@]}" -profile:v main -bf 2 -b_strategy 0 -c:a aac -b:a 96k "$dir/bframes.mkv"
for rate in 8 32; do
  enc -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=12 -f lavfi -i sine=frequency=300:sample_rate=44100:duration=12 \
    -c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p -b:v ${rate}M -minrate ${rate}M -maxrate ${rate}M -bufsize $((rate / 2))M \
    -x264-params nal-hrd=cbr -c:a aac "$dir/1080p-${rate}mbit.mkv"
done
