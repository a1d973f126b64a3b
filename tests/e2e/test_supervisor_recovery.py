"""The supervisor brings the feed back after faults of the camera, the
network, the RTMP server and the relay, with its default limits.

Run inside a private network namespace: test_supervisor_recovery.py RELAY_BINARY.
"""
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import supervised  # noqa: E402
from supervised import SupervisorTestCase, children, report, wait_for  # noqa: E402
from testbed import listening  # noqa: E402

# From the fault's end to packets at nginx, with the default limits.
RECOVERY_LIMIT = 10.0
# From SIGKILL to a new relay: the first backoff step and the detection.
NEW_RELAY_LIMIT = 1.5


class CameraFaults(SupervisorTestCase):
    def camera_away(self, seconds):
        """Stops the camera for seconds, starts it again; returns the time it listens."""
        bed = self.bed
        bed.kill(self.camera)
        time.sleep(seconds)  # the outage itself
        self.camera = bed.start_camera()
        return time.monotonic()

    def test_camera_restarted(self):
        self.start_relaying()
        publishes = self.publishes()
        back = self.camera_away(5)
        recovery = self.wait_for_media_after(publishes) - back
        report("camera restarted (down 5 s)", recovery)
        self.assertLessEqual(recovery, RECOVERY_LIMIT)
        self.assertIn("no packet for 5 s after ", self.log())
        self.wait_for_log("feed back after ")

    def test_camera_half_open(self):
        self.start_relaying()
        first = self.relay_pid(self.supervisor)
        publishes = self.publishes()
        self.drop_camera_packets()
        # Nothing reaches the relay, not even a FIN: only the stall shows it.
        wait_for(lambda: self.restarts(self.supervisor, "no_packets") >= 1, 30, "the stall to be seen")
        wait_for(lambda: children(self.supervisor.pid) not in ([], [first]), 30, "a new relay")
        self.pass_camera_packets()
        back = time.monotonic()
        recovery = self.wait_for_media_after(publishes) - back
        report("camera half-open (packets dropped)", recovery)
        self.assertLessEqual(recovery, RECOVERY_LIMIT)
        self.assertIsNone(self.camera.poll(), "the camera itself stayed up")
        self.assertRegex(self.log(), r"no packet for 5 s after [0-9,]+ relayed; stopped the relay \(pid %d\): "
                         r"killed by SIGTERM; restarting it in 1 s\n" % first)

    def test_no_camera_at_start_then_it_appears(self):
        bed = self.bed
        bed.start_nginx()
        supervisor = self.supervise()
        wait_for(lambda: self.restarts(supervisor, "start_failed") >= 2, 60, "two failed starts")
        self.camera = bed.start_camera()
        back = time.monotonic()
        recovery = self.wait_for_media_after(0) - back
        report("no camera at start, then it appears", recovery)
        self.assertLessEqual(recovery, RECOVERY_LIMIT)
        self.assertIn("camera unreachable (Input file open input failed); stopped the relay", self.log())

    def test_camera_away_for_90_seconds(self):
        self.start_relaying()
        publishes = self.publishes()
        lines_before = len(self.log_lines())
        back = self.camera_away(90)
        recovery = self.wait_for_media_after(publishes) - back
        report("camera away for 90 s", recovery)
        self.wait_for_log("feed back after ")
        self.assertLessEqual(recovery, RECOVERY_LIMIT, "as quick as after a short outage")
        lines = self.log_lines()[lines_before:]
        attempts = self.restarts(self.supervisor)
        self.assertGreaterEqual(attempts, 12, "restarts every few seconds at most")
        # Each attempt makes three lines when logged in full.
        self.assertLessEqual(len(lines), 25, "a handful of lines for %d attempts:\n%s" % (attempts, "\n".join(lines)))
        # The count names what the relay last said about the camera.
        self.assertTrue(any(re.match(r"camera still unreachable: \d+ attempts in the last minute; "
                                     r"last from the relay: .*Connection refused", l) for l in lines), lines)
        # Away from the stall's detection (5 s after the cut) to the first
        # packet of the new relay (its probe waits for a key frame).
        away = [int(m.group(1)) * 60 + int(m.group(2)) for m in
                (re.match(r"feed back after (\d+) min (\d+) s away, ", l) for l in lines) if m]
        self.assertEqual(len(away), 1, lines)
        self.assertTrue(80 <= away[0] <= 90 + RECOVERY_LIMIT, away)
        self.assertTrue(any(l.startswith("last minute: ") for l in lines), lines)


class ServerAndRelayFaults(SupervisorTestCase):
    def test_nginx_restarted(self):
        bed = self.bed
        self.start_relaying()
        publishes = self.publishes()
        bed.kill(self.nginx)
        time.sleep(5)  # the outage itself
        self.nginx = bed.start_nginx()
        back = time.monotonic()
        recovery = self.wait_for_media_after(publishes) - back
        report("nginx restarted (down 5 s)", recovery)
        self.assertLessEqual(recovery, RECOVERY_LIMIT)
        self.assertRegex(self.log(), r"only failed writes \(ret = -[0-9]+\) for 5 s after [0-9,]+ relayed")

    def test_relay_killed(self):
        self.start_relaying()
        first = self.relay_pid(self.supervisor)
        publishes = self.publishes()
        os.kill(first, signal.SIGKILL)
        killed = time.monotonic()
        new = wait_for(lambda: [p for p in children(self.supervisor.pid) if p != first], 30, "a new relay",
                       interval=0.01)
        started = time.monotonic() - killed
        recovery = self.wait_for_media_after(publishes) - killed
        report("relay killed: new relay started", started)
        report("relay killed: packets at nginx again", recovery)
        self.assertLessEqual(started, NEW_RELAY_LIMIT)
        self.assertLessEqual(recovery, RECOVERY_LIMIT)
        self.assertEqual(len(new), 1)
        self.assertIn("the relay (pid %d) ended by itself: killed by SIGKILL; restarting it in 1 s\n" % first,
                      self.log())

    def test_second_relay_takes_over_once_the_first_is_gone(self):
        self.start_relaying()
        second = self.supervise(name="second")
        # nginx turns the second one away; it backs off and tries again.
        wait_for(lambda: self.restarts(second, "start_failed") >= 2, 60,
                 lambda: "the second relay to be turned away twice (its log: %r)" % self.log("second"))
        self.assertIn("Already publishing", self.log("second"))
        self.assertIn("RTMP server not accepting the stream (open avio failed)", self.log("second"))
        publishes = self.publishes()
        self.bed.kill(self.supervisor)
        gone = time.monotonic()
        takeover = self.wait_for_media_after(publishes) - gone
        report("second relay takes over", takeover)
        # Within the longest backoff step, plus the start of a relay.
        self.assertLessEqual(takeover, RECOVERY_LIMIT)
        wait_for(lambda: "feed back after " in self.log("second"), 30, "the second to report the feed back")


if __name__ == "__main__":
    supervised.main()
