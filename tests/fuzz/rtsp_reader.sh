#!/usr/bin/env bash
# The fuzz target of the small build's RTSP reader: builds the patched FFmpeg
# source that scripts/build-small made (SMALL_BUILD/ffmpeg-src) once more,
# with clang, ASan, UBSan and libFuzzer's coverage, links
# tests/fuzz/rtsp_reader_fuzzer.c against it (in SMALL_BUILD/fuzz, rebuilt
# when that FFmpeg or this target changes) and runs it for SECONDS from the
# corpus in tests/fuzz/corpus/rtsp_reader. New inputs go to a scratch
# folder: the tree's corpus stays as it is. A crash, a sanitizer's report or
# an input that takes over 10 s fails it, and so does a run that never
# reached the reading functions of the patch and the '$' frame parser.
# Usage: rtsp_reader.sh SOURCE_DIR SMALL_BUILD_DIR [SECONDS]
set -euo pipefail
src=$1
small=$2
seconds=${3:-90}
. "$src/tests/support/checks.sh"
patched=$small/ffmpeg-src
if [ ! -x "$patched/configure" ] || [ ! -f "$small/ffmpeg/.built" ]; then
  echo "rtsp_reader: skipped: $small holds no patched FFmpeg source made by scripts/build-small" >&2
  exit 77
fi
out=$small/fuzz
fuzzer=$out/rtsp_reader_fuzzer
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
stamp="$(cat "$small/ffmpeg/.built") $(cat "$0" "$src/tests/fuzz/rtsp_reader_fuzzer.c" | sha256sum)"
if [ "$(cat "$out/.built" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$out"
  mkdir -p "$out/ffmpeg-build"
  echo "rtsp_reader: building $patched with clang, ASan and UBSan"
  (cd "$out/ffmpeg-build" && "$patched/configure" --cc=clang --disable-everything --disable-programs --disable-doc \
     --disable-autodetect --disable-asm --disable-debug --enable-static --disable-shared --enable-network \
     --disable-avdevice --disable-avfilter --disable-swscale --disable-postproc --disable-swresample \
     --enable-demuxer=rtsp --enable-protocol=tcp \
     --extra-cflags="$flags -fsanitize=fuzzer-no-link" --extra-ldflags="-fsanitize=address,undefined") \
    >"$out/configure.log" 2>&1 || { tail -n 30 "$out/configure.log"; echo "FAIL: configure (see $out/configure.log)"; exit 1; }
  make -C "$out/ffmpeg-build" -j"${FEEDRELAY_FUZZ_JOBS:-2}" libavformat/libavformat.a libavcodec/libavcodec.a \
    libavutil/libavutil.a >"$out/make.log" 2>&1 || { tail -n 30 "$out/make.log"; echo "FAIL: make (see $out/make.log)"; exit 1; }
  lib=$out/ffmpeg-build
  # shellcheck disable=SC2086
  clang $flags -fsanitize=fuzzer -I"$patched" -I"$lib" "$src/tests/fuzz/rtsp_reader_fuzzer.c" \
    "$lib/libavformat/libavformat.a" "$lib/libavcodec/libavcodec.a" "$lib/libavutil/libavutil.a" -lm -lpthread \
    -o "$fuzzer" 2>"$out/link.log" || { cat "$out/link.log"; echo "FAIL: linking the fuzz target"; exit 1; }
  echo "$stamp" >"$out/.built"
fi

mkdir -p "$scratch/corpus"
log=$scratch/fuzz.log
echo "rtsp_reader: fuzzing for $seconds s"
status=0
# The first folder takes new inputs; the tree's is read only.
timeout $((seconds + 300)) "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=140000 \
  -print_final_stats=1 -print_coverage=1 "$scratch/corpus" "$src/tests/fuzz/corpus/rtsp_reader" >"$log" 2>&1 || status=$?
grep -E '^(#[0-9]+ *DONE|stat::number_of_executed_units|stat::new_units_added)' "$log" || true
check "the fuzz target ends without a crash, a report or a hang (status $status)" test "$status" -eq 0
for function in ff_rtsp_read_complete ff_rtsp_tcp_read_packet ff_rtsp_read_reply ff_rtsp_skip_packet; do
  check "the inputs reach $function" grep -q "^COVERED_FUNC: .* $function " "$log"
done
[ "$fail" -eq 0 ] || tail -n 80 "$log"
exit "$fail"
