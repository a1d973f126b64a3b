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
        # The camera may die inside an access unit, which FFmpeg's parser
        # may tell of; the relay itself says nothing of the lost source.
        self.assertEqual(testbed.without_library_log(bed.stderr()), SOURCE_NOTICE + SINK_NOTICE,
                         "a failed read is not reported")
        bed.kill(self.nginx)  # closes the recording
        self.assertSoundRecording(["h264", "aac"], last_picture_may_be_cut=True)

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
        # Every line before the server went tells of a success; the first
        # failure follows within the packets the writer still had in hand.
        self.assertEqual(set(lines[:before]), {SUCCESS_LINE})
        self.assertGreaterEqual(first_failure, before)
        self.assertLess(first_failure, before + 100)
        statuses = [int(FAILED_LINE.match(line).group(1)) for line in lines[first_failure:] if FAILED_LINE.match(line)]
        late_successes = [line for line in lines[first_failure:] if line == SUCCESS_LINE]
        self.assertEqual(len(statuses) + len(late_successes), len(lines) - first_failure, "only the two kinds of line")
        self.assertTrue(all(s < 0 for s in statuses))
        # Only writes the interleaver merely queued can still succeed.
        self.assertLess(len(late_successes), 20, "success lines after the server went")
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
        wait_for(lambda: "client connected" in bed.stdout("fake-source"), 30, "the relay to connect")
        time.sleep(1)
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
        video = testbed.stream_of(info, "video")
        self.assertEqual((video["width"], video["height"]), (640, 360))


class ClosedStandardDescriptors(RelayTestCase):
    """Started with a standard descriptor closed (a service manager may do
    that), the relay puts it on /dev/null: nothing meant for the console
    reaches the camera's connection, and the relay goes on relaying."""

    def relay_with_closed(self, fd):
        bed = self.bed
        bed.start_camera()
        bed.start_nginx()
        # The shell closes the descriptor and then becomes the relay.
        bed.start_relay(wrapper=["sh", "-c", 'exec "$0" %d>&-' % fd])
        wait_for(lambda: bed.recording_size() > 300000 or not testbed.alive(bed.relay), 90,
                 lambda: "the recording to grow (stderr %r)" % bed.stderr())
        self.assertTrue(testbed.alive(bed.relay), "the relay ended")
        self.assertEqual(os.readlink("/proc/%d/fd/%d" % (bed.relay.pid, fd)), "/dev/null")
        size = bed.recording_size()
        wait_for(lambda: bed.recording_size() > size + 100000, 60, "the recording to go on growing")
        self.assertTrue(testbed.alive(bed.relay), "the relay ended")
        bed.stop()
        self.assertSoundRecording(["h264", "aac"])
        self.assertNotIn("error", bed.stderr("camera").lower())

    # binfmt_misc's O flag has the kernel open the binary for qemu-user on
    # the lowest free descriptor: 0, when the relay's stdin was closed.
    @unittest.skipIf(os.environ.get("FEEDRELAY_TEST_EMULATOR"),
                     "under qemu-user, binfmt_misc opens the binary for qemu on the closed descriptor 0")
    def test_stdin_closed(self):
        self.relay_with_closed(0)
        self.assertEqual(self.bed.stderr(), SOURCE_NOTICE + SINK_NOTICE)
        self.assertEqual(set(self.bed.relay_lines()), {SUCCESS_LINE})

    def test_stdout_closed(self):
        self.relay_with_closed(1)
        self.assertEqual(self.bed.stderr(), SOURCE_NOTICE + SINK_NOTICE)
        self.assertEqual(self.bed.stdout(), "")

    def test_stderr_closed(self):
        self.relay_with_closed(2)
        self.assertEqual(self.bed.stderr(), "")
        self.assertGreater(len(self.bed.relay_lines()), 100)
        self.assertEqual(set(self.bed.relay_lines()), {SUCCESS_LINE})


# Mounts a 64 KiB tmpfs on $0 in a mount namespace of the relay's own, fills
# three quarters of it, and runs the relay ($1) with its lines going to a file there.
FULL_DISK_SHELL = ('mount -t tmpfs -o size=64k tmpfs "$0" && '
                   'dd if=/dev/zero of="$0/filler" bs=4096 count=12 2>/dev/null && '
                   'exec "$1" >"$0/lines"')


class FullDisk(RelayTestCase):
    def test_a_line_cut_by_a_full_disk_is_ended_and_later_lines_stand_whole(self):
        bed = self.bed
        bed.start_camera()
        bed.start_nginx()
        disk = os.path.join(bed.dir, "disk")
        os.mkdir(disk)
        bed.start_relay(wrapper=["unshare", "-m", "sh", "-c", FULL_DISK_SHELL, disk])
        # The relay's view of its disk, while it runs.
        lines_file = "/proc/%d/root%s/lines" % (bed.relay.pid, disk)
        filler = "/proc/%d/root%s/filler" % (bed.relay.pid, disk)

        def size():
            try:
                return os.path.getsize(lines_file)
            except FileNotFoundError:
                return 0

        def full():
            # Full when the lines file has stopped growing while the relay
            # keeps printing (about 70 lines a second).
            before = size()
            time.sleep(1.5)
            return before > 0 and size() == before
        wait_for(full, 90, lambda: "the disk to fill (stderr %r)" % bed.stderr(), interval=0)
        self.assertTrue(testbed.alive(bed.relay), "the relay ended: " + bed.stderr())
        with open(lines_file) as f:
            text = f.read()
        # 16 KiB of 21-byte lines: the space ends within a line.
        self.assertFalse(text.endswith("\n"), "the disk filled at a line's end")
        cut_at = len(text)

        os.remove(filler)
        wait_for(lambda: size() > cut_at + 2000, 60, "lines after space was freed")
        with open(lines_file) as f:
            text = f.read()
        self.assertTrue(testbed.alive(bed.relay), "the relay ended: " + bed.stderr())
        bed.stop()

        lines = text.split("\n")[:-1]  # the last may still be on its way
        unfinished = [(i, line) for i, line in enumerate(lines) if line != SUCCESS_LINE]
        self.assertEqual(len(unfinished), 1, unfinished[:5])
        index, cut = unfinished[0]
        self.assertTrue(SUCCESS_LINE.startswith(cut), cut)
        self.assertEqual(sum(len(line) + 1 for line in lines[:index]) + len(cut), cut_at)
        self.assertGreater(len(lines) - index, 50, "whole lines after the cut one")


if __name__ == "__main__":
    testbed.main()
