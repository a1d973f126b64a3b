"""What real cameras send, relayed end to end, and the pictures that arrive.

Run inside a private network namespace: test_codecs.py RELAY_BINARY, with
FEEDRELAY_TEST_MEDIA naming the clips of tests/support/make_media.sh.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testbed  # noqa: E402
from testbed import SINK_NOTICE, SOURCE_NOTICE, SUCCESS_LINE, RelayTestCase  # noqa: E402

MEDIA = os.environ.get("FEEDRELAY_TEST_MEDIA", "media")


def clip(name):
    return os.path.join(MEDIA, name)


# name: camera arguments, the streams that must arrive, lines to relay,
# the least video bit rate in Mbit/s, the picture size.
CAMERAS = {
    "h264_aac": (["--profile", "h264-aac"], ["h264", "aac"], 300, None, (640, 360)),
    "h264_alaw_8khz_mono": (["--profile", "h264-pcma"], ["h264", "pcm_alaw"], 300, None, (640, 360)),
    "h264_mulaw_8khz_mono": (["--profile", "h264-pcmu"], ["h264", "pcm_mulaw"], 300, None, (640, 360)),
    "video_alone": (["--profile", "h264"], ["h264"], 150, None, (640, 360)),
    "audio_alone": (["--profile", "aac"], ["aac"], 200, None, None),
    "h264_1080p_8mbit": (["--file", clip("1080p-8mbit.mkv"), "--file-audio"], ["h264", "aac"], 400, 7.5,
                         (1920, 1080)),
    "h264_1080p_32mbit": (["--file", clip("1080p-32mbit.mkv"), "--file-audio"], ["h264", "aac"], 400, 30,
                          (1920, 1080)),
}


class Codecs(RelayTestCase):
    def relay(self, camera_args, lines):
        bed = self.bed
        bed.start_camera(*camera_args)
        bed.start_nginx()
        bed.start_relay()
        bed.wait_for_lines(lines, timeout=120)
        self.assertTrue(testbed.alive(bed.relay))
        bed.stop()
        self.assertEqual(bed.stderr(), SOURCE_NOTICE + SINK_NOTICE)

    def check_camera(self, camera_args, codecs, lines, least_mbit, size):
        self.relay(camera_args, lines)
        self.assertEqual(set(self.bed.relay_lines()), {SUCCESS_LINE})
        info = self.assertSoundRecording(codecs)
        if size:
            video = testbed.stream_of(info, "video")
            self.assertEqual((video["width"], video["height"]), size)
        if codecs[-1].startswith("pcm_"):
            audio = testbed.stream_of(info, "audio")
            self.assertEqual((audio["sample_rate"], audio["channels"]), ("8000", 1))
        if least_mbit:
            video = testbed.packets_of(info, "video")
            seconds = (int(video[-1]["dts"]) - int(video[0]["dts"])) / 1000
            mbit = sum(int(p["size"]) for p in video[:-1]) * 8 / seconds / 1e6
            self.assertGreaterEqual(mbit, least_mbit, "video bit rate that arrived")

    def test_b_frames_keep_their_pts_and_dts(self):
        # A clip, so that the pictures' timestamps are fixed whatever the
        # machine's load: 250 pictures on a 40 ms grid, two B-frames between
        # references, and about 430 sound packets.
        bed = self.bed
        bed.start_camera("--file", clip("bframes.mkv"), "--file-audio")
        bed.start_nginx()
        bed.start_relay()
        bed.wait_for_lines(600, timeout=120)
        testbed.wait_for(bed.lines_settled, 60, "the clip to end")
        bed.stop()
        self.assertEqual(bed.stderr(), SOURCE_NOTICE + SINK_NOTICE)
        lines = bed.relay_lines()
        # The source's first pictures come before its demuxer knows their
        # dts; the FLV writer refuses those (-22), the rest go through.
        self.assertEqual(set(lines[10:]), {SUCCESS_LINE}, lines[:12])
        self.assertTrue(all(line in (SUCCESS_LINE, "WritePacket failed! ret = -22") for line in lines[:10]))
        info = self.assertSoundRecording(["h264", "aac"])
        video = testbed.packets_of(info, "video")
        pts = [int(p["pts"]) for p in video]
        dts = [int(p["dts"]) for p in video]
        self.assertGreater(sum(1 for p, d in zip(pts, dts) if p != d), len(video) // 2, "pts and dts differ")
        self.assertTrue(all(p >= d for p, d in zip(pts, dts)))
        self.assertNotEqual(pts, sorted(pts), "pictures are presented out of decoding order")
        # Each picture once, on the clip's grid, none missing between the
        # first and the last. The first key frame is among the refused, so
        # nginx records from the next one, a second (25 pictures) later;
        # the writer may still hold the last few.
        self.assertEqual(len(set(pts)), len(pts))
        grid = sorted(pts)
        self.assertEqual([p - grid[0] for p in grid], list(range(0, 40 * len(grid), 40)))
        self.assertGreater(len(grid), 215)


def _camera_test(camera):
    def test(self):
        self.check_camera(*CAMERAS[camera])
    return test


for _name in CAMERAS:
    setattr(Codecs, "test_" + _name, _camera_test(_name))


def frame_checksums(path):
    """Checksums of the decoded video frames, in order."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v:0", "-f", "framemd5", "-"],
                         check=True, capture_output=True, text=True).stdout
    return [row.rsplit(",", 1)[1].strip() for row in out.splitlines() if not row.startswith("#")]


class Fidelity(RelayTestCase):
    def test_every_frame_arrives_unchanged_and_once(self):
        bed = self.bed
        source = clip("fidelity.mkv")
        bed.start_camera("--file", source, "--file-audio")
        bed.start_nginx()
        bed.start_relay()
        # The 12 s clip: 300 pictures and about 520 sound packets; then the
        # camera has nothing more to send.
        bed.wait_for_lines(700, timeout=120)
        testbed.wait_for(bed.lines_settled, 60, "the clip to end")
        bed.stop()
        self.assertSoundRecording(["h264", "aac"])
        relayed = frame_checksums(bed.recording)
        original = frame_checksums(source)
        self.assertEqual(len(original), 300)
        # The writer may still hold the last few packets to interleave.
        self.assertGreater(len(relayed), 295)
        self.assertEqual(relayed, original[:len(relayed)], "frames lost, repeated or altered")


if __name__ == "__main__":
    testbed.main()
