"""The real relay binary against a real RTSP camera and a real nginx RTMP server.

Run inside a private network namespace: test_relay.py RELAY_BINARY.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testbed  # noqa: E402
from testbed import SINK_NOTICE, SOURCE_NOTICE, SUCCESS_LINE, RelayTestCase, wait_for  # noqa: E402


class HappyPath(RelayTestCase):
    def relay_and_check(self, start_server, server_saw_publish):
        bed = self.bed
        bed.start_camera()
        start_server()
        # Arguments and environment must change nothing.
        env = dict(os.environ, FEEDRELAY_SOURCE_HOST="192.0.2.1", RTMP_URL="rtmp://192.0.2.1/x")
        bed.start_relay(["rtsp://192.0.2.1/other", "--sink", "rtmp://192.0.2.1/live/x", "-v"], env=env)
        bed.wait_for_lines(300, timeout=90)
        wait_for(lambda: bed.recording_size() > 200000, 60, "the recording to grow")
        self.assertTrue(testbed.alive(bed.relay))
        # RTSP over TCP alone: the relay holds sockets, and none of them UDP.
        udp, sockets = testbed.udp_sockets_of(bed.relay.pid)
        self.assertGreaterEqual(len(sockets), 2, "the camera's and the server's connections")
        self.assertEqual(udp, set(), "UDP sockets of the relay")
        bed.stop()  # the server finishes its file

        self.assertEqual(bed.stderr(), SOURCE_NOTICE + SINK_NOTICE)
        server_saw_publish()
        lines = bed.relay_lines()
        self.assertEqual(set(lines), {SUCCESS_LINE}, "only success lines, each ended")
        self.assertTrue(bed.stdout().endswith(SUCCESS_LINE + "\n"), "every line flushed whole")

        info = self.assertSoundRecording(["h264", "aac"])
        video = testbed.stream_of(info, "video")
        self.assertEqual((video["width"], video["height"]), (640, 360))
        # The server may start its recording at the first key frame, and the
        # muxer holds back a few packets to interleave: the recording has at
        # most as many packets as lines were printed, and not a GOP fewer.
        packets = info["packets"]
        self.assertLessEqual(len(packets), len(lines))
        self.assertGreater(len(packets), len(lines) - 250)

    def test_relays_the_camera_to_nginx(self):
        self.relay_and_check(self.bed.start_nginx,
                             lambda: self.assertIn("publish: name='stream10'", self.bed.nginx_log()))

    def test_relays_the_camera_to_ffmpegs_rtmp_server(self):
        self.relay_and_check(self.bed.start_ffmpeg_rtmp_server, lambda: None)


class RecordingOrder(RelayTestCase):
    def test_a_recording_that_lists_its_audio_first_is_checked_as_any_other(self):
        # FLV keeps no stream order: a recording lists first whichever
        # stream's first packet came first, here the sound's.
        path = os.path.join(self.bed.dir, "audio-first.flv")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                        "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-map", "0:a", "-map", "1:v",
                        "-c:a", "aac", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "flv", path], check=True)
        info = self.assertSoundRecording(["h264", "aac"], path=path)
        self.assertEqual(info["streams"][0]["codec_type"], "audio", "the case this test is about")
        video = testbed.stream_of(info, "video")
        self.assertEqual((video["width"], video["height"]), (320, 240))
        self.assertEqual({p["stream_index"] for p in testbed.packets_of(info, "video")}, {video["index"]})


class StartFailures(RelayTestCase):
    def assertIdleAfterOneTry(self, message):
        """After a failed start nothing is retried: the message comes once,
        and for a while nothing more is printed and no one is contacted."""
        bed = self.bed
        self.assertAliveAndIdle(seconds=3)
        self.assertTrue(bed.lines_settled(quiet=2))
        self.assertEqual(bed.stderr().count(message), 1, bed.stderr())
        self.assertLessEqual(bed.stdout("camera").count("client connected"), 1, "a second try at the camera")

    def test_no_source_logs_and_idles_without_touching_the_sink(self):
        bed = self.bed
        bed.start_nginx()
        bed.start_relay()
        bed.wait_for_stderr("Input file open input failed\n", timeout=30)
        self.assertIdleAfterOneTry("Input file open input failed\n")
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
        self.assertEqual(bed.stdout("camera").count("client connected"), 1)
        self.assertIdleAfterOneTry("open avio failed")
        err = bed.stderr()
        self.assertTrue(err.startswith(SOURCE_NOTICE), err)
        self.assertTrue(err.endswith("open avio failed"), err)
        self.assertNotIn(SINK_NOTICE, err)
        self.assertEqual(bed.stdout(), "")


if __name__ == "__main__":
    testbed.main()
