"""Two builds of the relay, one camera at a time: each relays what the other
relays with the same parameters at the sink, and refuses what the other
refuses at the same step with the same messages of its own.

Run inside a private network namespace:
test_builds_agree.py REFERENCE_BINARY OTHER_BINARY, with FEEDRELAY_TEST_MEDIA
naming the clips of tests/support/make_media.sh. The reference is the build
on the system's FFmpeg, the other the small build with FFmpeg linked in.
"""
import json
import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testbed  # noqa: E402
from testbed import SINK_NOTICE, SOURCE_NOTICE  # noqa: E402

MEDIA = os.environ.get("FEEDRELAY_TEST_MEDIA", "media")
BINARIES = []  # reference, other: from the command line

# The program's own messages on standard error (FFmpeg's lines between them
# name its internals, which differ between FFmpeg builds).
MESSAGES = [SOURCE_NOTICE.strip(), SINK_NOTICE.strip(), "Input file open input failed",
            "Find input file stream inform failed", "open output context failed", "open avio failed",
            "copy coddec context failed", "format write header failed"]

# The stream parameters at the sink: what ffprobe reads from the recording,
# where the relay's onMetaData (data rates, frame rate) lands in bit_rate and
# the frame rates.
STREAM_FIELDS = ["codec_name", "profile", "level", "bit_rate", "avg_frame_rate", "r_frame_rate",
                 "width", "height", "pix_fmt", "has_b_frames", "color_range",
                 "chroma_location", "field_order", "sample_fmt", "sample_rate", "channels", "channel_layout",
                 "bits_per_sample", "extradata_size", "extradata_hash"]

LINES = 120  # relayed packets enough to have every stream's first tags
MEDIA_TAGS = 50  # tags the server must have recorded

# B-frames come from a clip: a live encoder's reordered timestamps follow the
# machine's load, and the listener's frame rate estimate with them.
CAMERAS = {
    "h264_aac": ["--profile", "h264-aac"],
    "h264_alaw": ["--profile", "h264-pcma"],
    "h264_mulaw": ["--profile", "h264-pcmu"],
    "h264_b_frames_aac": ["--file", os.path.join(MEDIA, "bframes.mkv"), "--file-audio"],
    "video_alone": ["--profile", "h264"],
    "audio_alone": ["--profile", "aac"],
    "h264_1080p_aac": ["--file", os.path.join(MEDIA, "1080p-8mbit.mkv"), "--file-audio"],
    "h264_opus": ["--profile", "h264-opus"],
    "h265_aac": ["--profile", "h265-aac"],
    "mpeg4_aac": ["--profile", "mpeg4-aac"],
    "h264_mp3": ["--profile", "h264-mp3"],
    "h264_pcm_s16be": ["--profile", "h264-l16"],
}


def messages(stderr):
    """The program's own messages, in the order they came."""
    found = []
    for message in MESSAGES:
        at = stderr.find(message)
        while at >= 0:
            found.append((at, message))
            at = stderr.find(message, at + 1)
    return [m for _, m in sorted(found)]


def flv_tags(path):
    """The script tag (onMetaData) whole, the first bytes of the first audio
    and first video tag (codec, rate, size and channel flags, and the packet
    kind), as the server wrote them from what the relay sent; and the count
    of media tags."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return {"media": 0}
    tags, at = {"media": 0}, 13
    while at + 11 <= len(data):
        kind = data[at]
        size = struct.unpack(">I", b"\0" + data[at + 1:at + 4])[0]
        body = data[at + 11:at + 11 + size]
        if kind == 18 and "script" not in tags:
            tags["script"] = body.hex()
        elif kind == 8 and "audio" not in tags:
            tags["audio"] = body[:2].hex()
        elif kind == 9 and "video" not in tags:
            tags["video"] = body[:5].hex()
        tags["media"] += kind in (8, 9)
        at += 11 + size + 4
    return tags


def stream_parameters(path):
    """The parameters of each stream by its type: FLV keeps no stream order,
    so two recordings of one camera may list their streams either way."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_data_hash", "MD5", "-show_streams", "-of", "json", path],
                         check=True, capture_output=True, text=True).stdout
    streams = json.loads(out)["streams"]
    by_type = {s["codec_type"]: {k: s.get(k) for k in STREAM_FIELDS} for s in streams}
    if len(by_type) != len(streams):
        raise AssertionError("two streams of one type: %s" % streams)
    return by_type


def outcome(binary, camera_args):
    """What one build does with this camera: its messages, whether it relays,
    and what the sink received."""
    bed = testbed.Testbed(binary)
    try:
        bed.start_camera(*camera_args)
        # FFmpeg's RTMP listener keeps the relay's onMetaData in what it
        # records; nginx records the media alone.
        bed.start_ffmpeg_rtmp_server()
        bed.start_relay()
        testbed.wait_for(lambda: len(bed.relay_lines()) >= LINES or "failed" in bed.stderr(), 120,
                         lambda: "%d relay lines or a failure (stderr: %r)" % (LINES, bed.stderr()))
        if len(bed.relay_lines()) < LINES:
            # A failed start is said once and then idles: let it settle.
            testbed.wait_for(lambda: bed.lines_settled(1.0), 30, "the relay to settle")
        else:
            # The listener probes what it gets (up to 5 s of it) before it
            # writes anything: wait for media in what it records.
            testbed.wait_for(lambda: flv_tags(bed.recording)["media"] >= MEDIA_TAGS, 90,
                             "%d media tags in the recording" % MEDIA_TAGS)
        bed.stop()
        result = {"messages": messages(bed.stderr()), "relays": len(bed.relay_lines()) >= LINES}
        if result["relays"]:
            result["streams"] = stream_parameters(bed.recording)
            result["flv"] = flv_tags(bed.recording)
            del result["flv"]["media"]
        return result
    finally:
        bed.stop()
        bed.remove()


class BuildsAgree(unittest.TestCase):
    def check_camera(self, camera_args):
        reference, other = (outcome(binary, camera_args) for binary in BINARIES)
        self.assertEqual(other["messages"], reference["messages"], "the program's messages")
        self.assertEqual(other["relays"], reference["relays"], "whether it relays")
        if reference["relays"]:
            self.assertEqual(other["streams"], reference["streams"], "the parameters at the sink")
            self.assertEqual(other["flv"], reference["flv"], "the FLV writer's metadata and tag flags")


def _camera_test(camera):
    def test(self):
        self.check_camera(CAMERAS[camera])
    return test


for _name in CAMERAS:
    setattr(BuildsAgree, "test_" + _name, _camera_test(_name))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: %s REFERENCE_BINARY OTHER_BINARY [unittest args]" % sys.argv[0])
    BINARIES[:] = [os.path.abspath(sys.argv.pop(1)), os.path.abspath(sys.argv.pop(1))]
    unittest.main(verbosity=2)
