"""A camera that also announces a metadata track, with the real relay.

Run inside a private network namespace: test_metadata_track.py RELAY_BINARY.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testbed  # noqa: E402
from supervised import SupervisorTestCase, children  # noqa: E402
from testbed import SINK_NOTICE, SOURCE_NOTICE, SUCCESS_LINE, RelayTestCase, probe, wait_for  # noqa: E402

# ENOTSUP: the sink has the stream, but no codec to write its packets with.
UNKNOWN_CODEC_LINE = "WritePacket failed! ret = -95"
# The camera's streams start at different moments (the metadata stream
# with its first document). When FFmpeg's RTSP reader aligns them all on
# the first sender report it gets, a stream's timestamps may move back by
# as much as that difference, which the machine's load stretches, and the
# FLV writer refuses the packets then behind their stream. The reports come
# in the first seconds; after them, every picture and sound is written.
BEHIND_LINE = "WritePacket failed! ret = -22"
BEHIND_LOG = "Application provided invalid, non monotonically increasing dts to muxer"
ALIGNED_BY = 8  # metadata packets, one a second
METADATA_PACKETS = 16
# The metadata stream stays in the sink without packets, so the interleaving
# writer holds the video and audio back by its limit of 10 s of timestamps.
INTERLEAVE_HOLD = 10


class MetadataTrack(RelayTestCase):
    def metadata_sent(self):
        return self.bed.stdout("camera").count("metadata packet ")

    def relay_and_check(self, start_server, server_ends_with_the_stream=False):
        bed = self.bed
        bed.start_camera("--profile", "h264-aac-metadata")
        server = start_server()
        bed.start_relay()
        def done():
            lines = bed.relay_lines()
            other = set(lines) - {SUCCESS_LINE, UNKNOWN_CODEC_LINE, BEHIND_LINE}
            return other or lines.count(UNKNOWN_CODEC_LINE) >= METADATA_PACKETS
        wait_for(done, 120,
                 lambda: "%d metadata failure lines (lines: %d, stderr: %r)"
                 % (METADATA_PACKETS, len(bed.relay_lines()), bed.stderr()))
        self.assertTrue(testbed.alive(bed.relay))
        bed.kill(bed.relay)
        sent = self.metadata_sent()
        if server_ends_with_the_stream:
            # FFmpeg's listener holds packets too (its input declares the
            # empty data stream); it writes them out when the stream ends.
            wait_for(lambda: not testbed.alive(server), 60, "the server to finish its file")
        bed.stop()  # the server finishes its file

        err = bed.stderr()
        self.assertTrue(err.startswith(SOURCE_NOTICE + SINK_NOTICE), err)
        behind = [line for line in err[len(SOURCE_NOTICE + SINK_NOTICE):].split("\n")[:-1]]
        self.assertEqual([line for line in behind if BEHIND_LOG not in line], [], err)
        lines = bed.relay_lines()
        self.assertLessEqual(set(lines), {SUCCESS_LINE, UNKNOWN_CODEC_LINE, BEHIND_LINE},
                             "success, the metadata's refusal, or a packet behind its stream")
        self.assertEqual(lines.count(BEHIND_LINE), len(behind))
        refused = [i for i, line in enumerate(lines) if line == UNKNOWN_CODEC_LINE]
        late = [i for i, line in enumerate(lines) if line == BEHIND_LINE and i > refused[ALIGNED_BY - 1]]
        self.assertEqual(late, [], "packets behind their stream after the first %d s" % ALIGNED_BY)
        # One failure line for each metadata packet the camera sent, bar the
        # last one or two still on their way when the relay was stopped (a
        # metadata packet may be among those behind its stream).
        self.assertLessEqual(len(refused), sent)
        self.assertGreaterEqual(len(refused) + len(behind), sent - 2)
        # A second of video and audio (about 68 packets) between two of them.
        gaps = [b - a - 1 for a, b in zip(refused, refused[1:])]
        self.assertGreater(min(gaps), 20, gaps)

        # The video and audio kept arriving, held back by the writer's limit
        # (a metadata packet a second gives the seconds relayed), and decode
        # cleanly.
        info = probe(bed.recording)
        streams = {s["codec_type"]: s["index"] for s in info["streams"]}
        self.assertEqual({s["codec_type"]: s["codec_name"] for s in info["streams"]
                          if s["codec_type"] in ("video", "audio")}, {"video": "h264", "audio": "aac"})
        for index in streams.values():
            dts = [int(p["dts"]) for p in info["packets"] if p["stream_index"] == index]
            if index in (streams["video"], streams["audio"]):
                # Never falling: a packet moved back to its predecessor's
                # millisecond is written, as FLV allows.
                self.assertEqual(dts, sorted(dts), "dts never falling in stream %d" % index)
            else:
                # FFmpeg's listener shows the declared data stream, empty.
                self.assertEqual(dts, [], "packets of stream %d" % index)
        self.assertEqual(testbed.decode_errors(bed.recording), "")
        last_video = max(float(p["pts_time"]) for p in info["packets"] if p["stream_index"] == streams["video"])
        # The documents go out by the wall clock, the pictures as fast as the
        # encoder makes them, which a loaded machine slows: room for that.
        self.assertGreater(last_video, len(refused) - INTERLEAVE_HOLD - 4, "seconds of video at the server")

    def test_nginx_gets_video_and_audio_while_the_metadata_is_refused(self):
        self.relay_and_check(self.bed.start_nginx)
        self.assertIn("publish: name='stream10'", self.bed.nginx_log())
        self.assertNotIn("AMF cmd failed", self.bed.nginx_log())

    def test_ffmpegs_rtmp_server_gets_video_and_audio_while_the_metadata_is_refused(self):
        self.relay_and_check(self.bed.start_ffmpeg_rtmp_server, server_ends_with_the_stream=True)


class MetadataTrackSupervised(SupervisorTestCase):
    def test_metadata_packets_are_counted_as_skipped_and_cause_no_restart(self):
        self.start_relaying("--packet-lines", profile="h264-aac-metadata")
        relay = self.relay_pid(self.supervisor)

        def out():
            return self.bed.stdout("supervisor").split("\n")[:-1]
        # Many times the stall time with a refused packet each second.
        wait_for(lambda: out().count(UNKNOWN_CODEC_LINE) >= METADATA_PACKETS, 120,
                 lambda: "%d metadata packets (log: %r)" % (METADATA_PACKETS, self.log()))
        self.assertEqual(children(self.supervisor.pid), [relay], "the same relay all along")
        self.bed.kill(self.supervisor)  # it writes its last metrics as it ends
        self.assertEqual(self.supervisor.returncode, 0, self.log())
        metrics = self.metrics(self.supervisor)
        lines = out()
        self.assertLessEqual(set(lines), {SUCCESS_LINE, UNKNOWN_CODEC_LINE, BEHIND_LINE}, self.log())
        refused = [i for i, line in enumerate(lines) if line == UNKNOWN_CODEC_LINE]
        behind = [i for i, line in enumerate(lines) if line == BEHIND_LINE]
        self.assertEqual(metrics[("feedrelay_packets_skipped_total", None)], len(refused))
        self.assertEqual(metrics[("feedrelay_packets_failed_total", None)], len(behind))
        self.assertEqual(metrics[("feedrelay_packets_written_total", None)], lines.count(SUCCESS_LINE))
        self.assertEqual([i for i in behind if i > refused[ALIGNED_BY - 1]], [],
                         "packets behind their stream after the first %d s" % ALIGNED_BY)
        self.assertEqual(self.restarts(self.supervisor), 0)
        self.assertNotRegex(self.log(), re.compile("stopped the relay|restarting", re.M))


if __name__ == "__main__":
    testbed.main()
