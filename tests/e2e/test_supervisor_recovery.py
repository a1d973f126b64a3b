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
from supervised import ArrivalWatch, SupervisorTestCase, away_seconds, children, report, wait_for  # noqa: E402
from testbed import listening  # noqa: E402

# From the fault's end to packets at nginx, with the default limits.
RECOVERY_LIMIT = 10.0
# From SIGKILL to a new relay: the first backoff step and the detection.
NEW_RELAY_LIMIT = 1.5
# From a lost connection to a new relay: the detection (the supervisor reads
# the pipes every 0.5 s) and the relay's end, with no backoff step (measured
# 0.1 s; judged by the stall, it was over 5 s).
AT_ONCE_LIMIT = 2.0
# An RTMP server restarted in a moment, and the feed back at nginx after it:
# the new relay's probe of the camera waits for a key frame (one every 2 s),
# so nginx, restarted straight after its end, listens again before the new
# relay opens its output. Measured 2.3 s against a target of 3 s; the bound
# leaves a loaded machine room, and a relay judged by the stall (9 s) still
# fails it.
QUICK_RECOVERY_LIMIT = 5.0
# How far the time away that the supervisor reports may be from the gap seen.
AWAY_AGREES = 3.0
CONNECTION_LOST = (r"RTMP connection lost \(ret = -(32|104)\) after [0-9,]+ relayed; stopped the relay \(pid %d\): "
                   r"killed by SIGTERM; restarting it at once\n")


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
    def relaying_for_a_while(self):
        """A relay that has relayed for a few seconds: its lost connection is
        a server restart (a server that resets every connection at once gets
        the waits)."""
        written = self.metrics(self.supervisor)[("feedrelay_packets_written_total", None)]
        wait_for(lambda: self.metrics(self.supervisor)[("feedrelay_packets_written_total", None)] >= written + 300,
                 60, "300 more packets written")

    def kill_nginx_while_relaying(self):
        """Kills nginx once the feed has relayed a while; returns the relay's
        pid, nginx's publish count before, and when nginx went."""
        self.start_relaying()
        self.relaying_for_a_while()
        first = self.relay_pid(self.supervisor)
        publishes = self.publishes()
        gone = time.monotonic()
        self.bed.kill(self.nginx)
        return first, publishes, gone

    def test_nginx_restarted(self):
        bed = self.bed
        first, publishes, gone = self.kill_nginx_while_relaying()
        wait_for(lambda: [p for p in children(self.supervisor.pid) if p != first], 10, "a new relay", interval=0.01)
        started = time.monotonic() - gone
        time.sleep(max(0.0, gone + 5 - time.monotonic()))  # the outage itself
        self.nginx = bed.start_nginx()
        back = time.monotonic()
        recovery = self.wait_for_media_after(publishes) - back
        report("nginx restarted (down 5 s)", recovery)
        report("nginx restarted: new relay started", started)
        self.assertLessEqual(recovery, RECOVERY_LIMIT)
        self.assertLessEqual(started, AT_ONCE_LIMIT)
        self.wait_for_log("feed back after ")
        log = self.log()
        self.assertRegex(log, CONNECTION_LOST % first)
        # The server stays away: the waits begin.
        self.assertRegex(log, r"RTMP server not accepting the stream \(open avio failed\); stopped the relay "
                         r"\(pid \d+\): killed by SIGTERM; restarting it in 1 s\n")
        self.assertNotIn("only failed writes", log)
        self.assertEqual(self.restarts(self.supervisor, "connection_lost"), 1)
        self.assertEqual(self.restarts(self.supervisor), 1 + self.restarts(self.supervisor, "start_failed"))

    def test_nginx_restarted_at_once(self):
        first, publishes, gone = self.kill_nginx_while_relaying()
        self.nginx = self.bed.start_nginx()
        back = time.monotonic()
        recovery = self.wait_for_media_after(publishes) - back
        report("nginx restarted at once: the outage itself", back - gone)
        report("nginx restarted at once: packets at nginx again", recovery)
        self.assertLessEqual(recovery, QUICK_RECOVERY_LIMIT)
        log = self.log()
        self.assertRegex(log, CONNECTION_LOST % first)
        # The new relay found the server back: no wait at all.
        self.assertNotIn("open avio failed", log, "nginx was away %.2f s" % (back - gone))
        self.assertEqual(self.restarts(self.supervisor), 1)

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


class TimeAway(SupervisorTestCase):
    """The time away in "feed back after N away", against the gap at nginx:
    from the last media tag before the fault to the first after it."""

    def check_time_away(self, what, fault, camera=(), writes_outlast_the_fault=False):
        self.start_relaying("--packet-lines", camera=camera)
        first = self.relay_pid(self.supervisor)
        lines_before = len(self.log_lines())

        def reported():
            return [s for s in map(away_seconds, self.log_lines()[lines_before:]) if s is not None]
        with ArrivalWatch(self) as watch:
            wait_for(lambda: watch.tags and watch.written, 10, "the watch's first look")
            begin = time.monotonic()
            fault()
            wait_for(reported, 120, lambda: "the feed back (log: %r)" % self.log())
            logged = time.monotonic()
            wait_for(lambda: watch.tags[-1] > logged, 30, "packets at nginx after the feed back")
        lines = self.log_lines()[lines_before:]
        self.assertEqual(len(reported()), 1, lines)
        away = reported()[0]
        last_tag, again = watch.longest_silence(begin)
        relayed = re.search(r" after ([0-9,]+) relayed; stopped the relay \(pid %d\)" % first, "\n".join(lines))
        self.assertTrue(relayed, lines)
        last_written = watch.success_seen(int(relayed.group(1).replace(",", "")))
        report("time away, %s: reported" % what, away)
        report("time away, %s: seen at nginx" % what, again - last_tag)
        report("time away, %s: relay writing after the fault began" % what, last_written - begin)
        self.assertAlmostEqual(away, again - last_written, delta=AWAY_AGREES,
                               msg="from the last packet the relay reported written")
        if writes_outlast_the_fault:
            # The freeze is 30 s; the arrivals are seen at the watch's interval.
            self.assertGreaterEqual(again - last_tag, 29.5, "nothing reaches a frozen server")
        else:
            self.assertAlmostEqual(away, again - last_tag, delta=AWAY_AGREES, msg="the gap at nginx")

    def half_open(self):
        first = self.relay_pid(self.supervisor)
        self.drop_camera_packets()
        wait_for(lambda: self.restarts(self.supervisor, "no_packets") >= 1, 30, "the stall to be seen")
        wait_for(lambda: children(self.supervisor.pid) not in ([], [first]), 30, "a new relay")
        self.pass_camera_packets()

    def camera_away(self):
        self.bed.kill(self.camera)
        time.sleep(30)  # the outage itself
        self.camera = self.bed.start_camera()

    def nginx_frozen(self):
        self.nginx.send_signal(signal.SIGSTOP)
        try:
            time.sleep(30)  # the outage itself
        finally:
            self.nginx.send_signal(signal.SIGCONT)

    def test_camera_half_open(self):
        self.check_time_away("camera half-open", self.half_open)

    def test_camera_away_for_30_seconds(self):
        self.check_time_away("camera away 30 s", self.camera_away)

    def test_nginx_frozen_for_30_seconds(self):
        # The relay's writes go on into the socket buffers of the frozen
        # server until they are full, and it reports each as written; at
        # 2 Mbit/s they fill well within the freeze, so that the stall shows.
        self.check_time_away("nginx frozen 30 s", self.nginx_frozen, camera=("--kbps", "2000"),
                             writes_outlast_the_fault=True)


if __name__ == "__main__":
    supervised.main()
