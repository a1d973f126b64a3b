"""Faults of the camera, the network and the RTMP server, with the real relay.

Run inside a private network namespace: test_faults.py RELAY_BINARY.
"""
import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testbed  # noqa: E402
from testbed import SINK_NOTICE, SOURCE_NOTICE, SUCCESS_LINE, RelayTestCase, cpu_share, wait_for  # noqa: E402

FAILED_LINE = re.compile(r"^WritePacket failed! ret = (-[0-9]+)$")
# FFmpeg's FLV writer takes H.265 (as enhanced FLV) from libavformat 60.16 on.
FLV_CARRIES_H265 = testbed.libavformat_version() >= (60, 16)


class WhileRelaying(RelayTestCase):
    def start_relaying(self):
        bed = self.bed
        self.camera = bed.start_camera()
        self.nginx = bed.start_nginx()
        bed.start_relay()
        bed.wait_for_lines(200, timeout=90)

    def test_source_lost_stops_the_lines_and_costs_no_cpu(self):
        bed = self.bed
        self.start_relaying()
        bed.kill(self.camera, signal.SIGKILL)
        # Lines for packets already on their way may still come; then none.
        time.sleep(1)
        count = len(bed.relay_lines())
        self.assertLess(cpu_share(bed.relay.pid, 5.0), 0.05, "under 5% of a core once the source is gone")
        self.assertEqual(len(bed.relay_lines()), count, "no lines without a source")
        self.assertTrue(testbed.alive(bed.relay))
        self.assertEqual(bed.stderr(), SOURCE_NOTICE + SINK_NOTICE, "a failed read is not reported")
        bed.kill(self.nginx)  # closes the recording
        self.assertSoundRecording(["h264", "aac"])

    def test_rtmp_server_lost_gives_failure_lines_and_the_relay_lives_on(self):
        bed = self.bed
        self.start_relaying()
        before = len(bed.relay_lines())
        bed.kill(self.nginx, signal.SIGKILL)
        wait_for(lambda: any(FAILED_LINE.match(line) for line in bed.relay_lines()), 30, "a failure line")
        first_failure = next(i for i, line in enumerate(bed.relay_lines()) if FAILED_LINE.match(line))
        # Packets keep coming from the camera, so failure lines keep coming, one a packet.
        bed.wait_for_lines(first_failure + 150, timeout=60)
        self.assertTrue(testbed.alive(bed.relay), "a broken connection must not end the relay")
        lines = bed.relay_lines()
        statuses = [int(FAILED_LINE.match(line).group(1)) for line in lines[first_failure:] if FAILED_LINE.match(line)]
        late_successes = [line for line in lines[first_failure:] if line == SUCCESS_LINE]
        self.assertEqual(len(statuses) + len(late_successes), len(lines) - first_failure, "only the two kinds of line")
        self.assertTrue(all(s < 0 for s in statuses))
        # Only writes the interleaver merely queued can still succeed.
        self.assertLess(len(late_successes), 20, "success lines after the server went")
        self.assertGreater(first_failure, before - 5)
        # What reached the server before it went still decodes.
        self.assertSoundRecording(["h264", "aac"])


class BadSources(RelayTestCase):
    def test_source_answering_junk_fails_the_opening_and_idles(self):
        bed = self.bed
        bed.start_fake_source("junk")
        bed.start_nginx()
        bed.start_relay()
        bed.wait_for_stderr("Input file open input failed\n", timeout=60)
        self.assertAliveAndIdle()
        self.assertEqual(bed.stdout(), "")
        self.assertNotIn("client connected", bed.nginx_log())

    def test_source_that_says_nothing_leaves_the_relay_waiting_idle(self):
        bed = self.bed
        bed.start_fake_source("silent")
        bed.start_nginx()
        bed.start_relay()
        time.sleep(2)
        # No time-out is set: the opening blocks as long as the library does.
        self.assertAliveAndIdle(seconds=3)
        self.assertEqual(bed.stdout(), "")
        self.assertEqual(bed.stderr(), "")
        self.assertNotIn("client connected", bed.nginx_log())

    def check_stream_flv_cannot_carry(self, profile):
        bed = self.bed
        bed.start_camera("--profile", profile)
        bed.start_nginx()
        bed.start_relay()
        bed.wait_for_stderr("format write header failed", timeout=90)
        err = bed.stderr()
        self.assertTrue(err.startswith(SOURCE_NOTICE), err)
        self.assertTrue(err.endswith("format write header failed"), err)
        # The sink was taken apart: the server saw the connection close.
        wait_for(lambda: "disconnect" in bed.nginx_log(), 30, "nginx to see the sink close")
        self.assertAliveAndIdle()
        self.assertEqual(bed.stdout(), "")

    def test_opus_audio_fails_at_the_header_and_idles(self):
        self.check_stream_flv_cannot_carry("h264-opus")

    @unittest.skipIf(FLV_CARRIES_H265, "this libavformat writes H.265 into FLV")
    def test_h265_video_fails_at_the_header_and_idles(self):
        self.check_stream_flv_cannot_carry("h265-aac")


class H265(RelayTestCase):
    # nginx's RTMP module drops enhanced-FLV video, so FFmpeg's listener receives.
    @unittest.skipUnless(FLV_CARRIES_H265, "this libavformat refuses H.265 in FLV")
    def test_h265_video_and_aac_arrive_whole_at_ffmpegs_listener(self):
        bed = self.bed
        bed.start_camera("--profile", "h265-aac")
        bed.start_ffmpeg_rtmp_server()
        bed.start_relay()
        bed.wait_for_lines(300, timeout=120)
        self.assertTrue(testbed.alive(bed.relay))
        bed.stop()
        self.assertEqual(bed.stderr(), SOURCE_NOTICE + SINK_NOTICE)
        self.assertEqual(set(bed.relay_lines()), {SUCCESS_LINE})
        info = self.assertSoundRecording(["hevc", "aac"])
        self.assertEqual((info["streams"][0]["width"], info["streams"][0]["height"]), (640, 360))


if __name__ == "__main__":
    testbed.main()
