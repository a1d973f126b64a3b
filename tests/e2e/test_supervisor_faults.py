"""Cameras and servers that never let the relay start, and one that only
looks faulty: what the supervisor does about each.

Run inside a private network namespace: test_supervisor_faults.py RELAY_BINARY.
"""
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import supervised  # noqa: E402
from supervised import SupervisorTestCase, children, media_tags, start_time, wait_for  # noqa: E402

OPEN_TIMEOUT = 3  # short: these tests are about the limit, not its default
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
CODEC_HINT = "FLV cannot carry the camera's codec: see \"When things go wrong\" in the README"


class StartsThatNeverComplete(SupervisorTestCase):
    def watch_starts(self, supervisor, count, timeout=120):
        """When each new relay was forked, as the kernel recorded it: a poll
        that runs late under load sees a relay late, but not its start time."""
        seen, times = set(), []
        deadline = time.monotonic() + timeout
        while len(times) < count:
            self.assertLess(time.monotonic(), deadline, "relay starts seen: %d; log: %r" % (len(times), self.log()))
            for pid in children(supervisor.pid):
                if pid not in seen:
                    started = start_time(pid)
                    if started is not None:
                        seen.add(pid)
                        times.append(started)
            time.sleep(0.01)
        return times

    def check_open_timeout(self, mode):
        bed = self.bed
        bed.start_fake_source(mode)
        bed.start_nginx()
        supervisor = self.supervise("--open-timeout", str(OPEN_TIMEOUT))
        starts = self.watch_starts(supervisor, 3)
        # Each start waits out the limit, then the backoff (1 s, then 2 s).
        for gap, wait in zip([b - a for a, b in zip(starts, starts[1:])], [1, 2]):
            self.assertGreaterEqual(gap, OPEN_TIMEOUT + wait - 0.2)
        self.assertGreaterEqual(self.restarts(supervisor, "open_timeout"), 2)
        self.assertEqual(self.restarts(supervisor), self.restarts(supervisor, "open_timeout"))
        self.assertIn("camera does not answer: start not complete after 3 s; stopped the relay", self.log())
        self.assertNotIn("client connected", bed.nginx_log())

    def test_camera_that_accepts_and_never_answers(self):
        self.check_open_timeout("silent")

    def test_camera_that_answers_play_then_sends_nothing(self):
        self.check_open_timeout("mute")
        self.assertIn("PLAY answered", self.bed.stdout("fake-source"))

    def test_junk_camera_restarts_no_faster_than_the_backoff(self):
        bed = self.bed
        bed.start_fake_source("junk")
        bed.start_nginx()
        supervisor = self.supervise()
        starts = self.watch_starts(supervisor, 6)
        gaps = [b - a for a, b in zip(starts, starts[1:])]
        for gap, wait in zip(gaps, [1, 2, 4, 5, 5]):
            self.assertGreaterEqual(gap, wait - 0.1, "gaps %s" % gaps)
            self.assertLess(gap, wait + 5, "gaps %s" % gaps)
        log = self.log()
        self.assertEqual(log.count("Input file open input failed\n"), 3, "in full only the first three times")
        self.assertIn("the same fault again is logged once a minute with its count\n", log)


class UnterminatedMessages(SupervisorTestCase):
    # The relay leaves these without a line break and then idles.
    CASES = [
        ("no RTMP server", None, "open avio failed"),
        ("Opus sound, which FLV cannot carry", "h264-opus", "format write header failed"),
    ]

    def test_passed_on_as_a_line_of_its_own_at_once(self):
        for what, profile, message in self.CASES:
            with self.subTest(what):
                bed = self.bed
                camera = bed.start_camera(*(["--profile", profile] if profile else []))
                nginx = bed.start_nginx() if profile else None
                name = "supervisor-" + message.split()[0]
                start = time.monotonic()
                supervisor = self.supervise(name=name)
                # Long before the open time-out of 20 s, which would end the relay too.
                try:
                    wait_for(lambda: message in self.log_lines(name), 12,
                             lambda: "%r as a line (log: %r)" % (message, self.log(name)))
                    self.assertLess(time.monotonic() - start, 12)
                    self.assertEqual(self.restarts(supervisor, "open_timeout"), 0)
                finally:
                    for proc in (supervisor, nginx, camera):
                        if proc:
                            bed.kill(proc)


class HeaderRefused(SupervisorTestCase):
    def test_a_codec_flv_cannot_carry_is_its_own_reason_and_its_count_names_the_cause(self):
        bed = self.bed
        bed.start_camera("--profile", "h264-opus")
        bed.start_nginx()
        supervisor = self.supervise()
        # The count comes a minute after the last attempt logged in full.
        count = wait_for(lambda: re.search(r"^stream header still not written: (\d+) attempts in the last minute; "
                                           r"last from the relay: (.*)$", self.log(), re.M), 120,
                         lambda: "the count line (log: %r)" % self.log())
        log = self.log()[:count.end()]
        full = re.findall(r"^stream header not written \(format write header failed\): (.*); stopped the relay "
                          r"\(pid \d+\): killed by SIGTERM; restarting it in (\d) s$", log, re.M)
        self.assertEqual(full, [(CODEC_HINT, "1"), (CODEC_HINT, "2"), (CODEC_HINT, "4")], log)
        self.assertIn("the same fault again is logged once a minute with its count\n", log)
        # The cause is the last library line the relay printed before its
        # message, as in the attempts logged in full (each relay has its own
        # addresses).
        self.assertTrue(count.group(2).endswith("; " + CODEC_HINT), count.group(2))
        cause = count.group(2)[:-len("; " + CODEC_HINT)]
        self.assertRegex(cause, r"^\[flv @ 0x[0-9a-f]+\] ")
        before_message = re.findall(r"^(.*)\nformat write header failed$", log, re.M)
        self.assertEqual(len(before_message), 3, log)
        unaddressed = {re.sub(r" @ 0x[0-9a-f]+\]", " @]", line) for line in before_message}
        self.assertEqual(unaddressed, {re.sub(r" @ 0x[0-9a-f]+\]", " @]", cause)})
        self.assertGreaterEqual(int(count.group(1)), 5, "attempts 5 s apart and the relay's start")
        restarts = self.restarts(supervisor)
        self.assertGreaterEqual(restarts, 3 + int(count.group(1)))
        self.assertEqual(self.restarts(supervisor, "header_refused"), restarts)
        # The hint names a section the README has.
        with open(README) as readme:
            self.assertIn("\n## When things go wrong\n", readme.read())


class BFrames(SupervisorTestCase):
    def test_b_frame_camera_is_not_restarted(self):
        self.start_relaying("--packet-lines", profile="h264-bframes-aac")
        relay = self.relay_pid(self.supervisor)
        tags = media_tags(self.bed.recording)
        time.sleep(8)  # beyond the stall time: the start's failed writes must not count
        self.assertGreater(media_tags(self.bed.recording), tags)
        self.assertEqual(children(self.supervisor.pid), [relay])
        self.assertEqual(self.restarts(self.supervisor), 0)
        out = self.bed.stdout("supervisor")
        failures = re.findall(r"^WritePacket failed! ret = (-[0-9]+)$", out, re.M)
        self.assertEqual(set(failures) - {"-22"}, set(), "only the start's -22")
        self.assertGreater(out.count("WritePacket Success!\n"), 100)


if __name__ == "__main__":
    supervised.main()
