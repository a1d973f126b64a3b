"""The real relay binary against a real RTSP camera and a real nginx RTMP server.

Run inside a private network namespace: test_relay.py RELAY_BINARY.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testbed  # noqa: E402
from testbed import SINK_NOTICE, SOURCE_NOTICE, SUCCESS_LINE, cpu_share, wait_for  # noqa: E402

RELAY = testbed.relay_binary_from_argv()
IDLE_CPU = 0.02  # share of one core a sleeping process stays under, with room for a loaded machine


class RelayCase(unittest.TestCase):
    def setUp(self):
        self.bed = testbed.Testbed(RELAY)

    def tearDown(self):
        self.bed.stop()
        if not os.environ.get("FEEDRELAY_KEEP"):
            self.bed.remove()

    def assertIdle(self, seconds=2.0):
        relay = self.bed.relay
        self.assertTrue(testbed.alive(relay), "the relay ended: " + self.bed.stderr())
        self.assertLess(cpu_share(relay.pid, seconds), IDLE_CPU)
        self.assertTrue(testbed.alive(relay), "the relay ended: " + self.bed.stderr())


class HappyPath(RelayCase):
    def test_relays_the_camera_to_nginx(self):
        bed = self.bed
        bed.start_camera()
        bed.start_nginx()
        # Arguments and environment must change nothing.
        env = dict(os.environ, FEEDRELAY_SOURCE_HOST="192.0.2.1", RTMP_URL="rtmp://192.0.2.1/x")
        bed.start_relay(["rtsp://192.0.2.1/other", "--sink", "rtmp://192.0.2.1/live/x", "-v"], env=env)
        bed.wait_for_lines(300, timeout=90)
        wait_for(lambda: bed.recording_size() > 200000, 60, "the recording to grow")
        self.assertTrue(testbed.alive(bed.relay))
        bed.kill(bed.relay)

        self.assertEqual(bed.stderr(), SOURCE_NOTICE + SINK_NOTICE)
        self.assertIn("publish: name='stream10'", bed.nginx_log())
        lines = bed.relay_lines()
        self.assertEqual(set(lines), {SUCCESS_LINE}, "only success lines, each ended")
        self.assertTrue(bed.stdout().endswith(SUCCESS_LINE + "\n"), "every line flushed whole")

        info = testbed.probe(bed.recording)
        codecs = [s["codec_name"] for s in info["streams"]]
        self.assertEqual(codecs, ["h264", "aac"], "the camera's streams, in its order")
        video = info["streams"][0]
        self.assertEqual((video["width"], video["height"]), (640, 360))

        packets = info["packets"]
        # nginx starts its recording at the first key frame, and the muxer
        # may hold back a few packets to interleave: the recording has at
        # most as many packets as lines were printed, and not a GOP fewer.
        self.assertLessEqual(len(packets), len(lines))
        self.assertGreater(len(packets), len(lines) - 250)
        for index in range(2):
            dts = [int(p["dts"]) for p in packets if p["stream_index"] == index]
            self.assertGreater(len(dts), 50)
            self.assertEqual(dts, sorted(set(dts)), "rising dts in stream %d" % index)
        self.assertEqual(testbed.decode_errors(bed.recording), "")


class StartFailures(RelayCase):
    def test_no_source_logs_and_idles_without_touching_the_sink(self):
        bed = self.bed
        bed.start_nginx()
        bed.start_relay()
        bed.wait_for_stderr("Input file open input failed\n", timeout=30)
        self.assertIdle()
        self.assertTrue(bed.stderr().endswith("Input file open input failed\n"), bed.stderr())
        self.assertNotIn("success", bed.stderr())
        self.assertEqual(bed.stdout(), "")
        self.assertEqual(bed.recording_size(), 0)
        self.assertNotIn("client connected", bed.nginx_log(), "nothing reached the sink")

    def test_no_rtmp_server_logs_after_the_source_notice_and_idles(self):
        bed = self.bed
        bed.start_camera()
        bed.start_relay()
        bed.wait_for_stderr("open avio failed", timeout=60)
        self.assertIdle()
        err = bed.stderr()
        self.assertTrue(err.startswith(SOURCE_NOTICE), err)
        self.assertTrue(err.endswith("open avio failed"), err)
        self.assertNotIn(SINK_NOTICE, err)
        self.assertEqual(bed.stdout(), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
