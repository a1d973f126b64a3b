#!/usr/bin/python3
"""The installed units under a real systemd, booted in a container.

Run inside a private network namespace (scripts/netns-run) with the root
that holds the installed package as the argument: the container shares the
namespace's loopback with the test camera started here, so the relay in the
container reaches the camera on 127.0.0.1:554 and its nginx listens on
127.0.0.1:1935 for the players started here. Nothing leaves the namespace.
"""
import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testbed  # noqa: E402
from testbed import SINK_URL, wait_for  # noqa: E402

BOOT_TIMEOUT = 120
# From the RTMP server's restart to new packets at it: the relay is
# restarted at once, and its probe of the camera waits for a key frame.
# Measured 2.7 s against a target of 3 s; the bound leaves a loaded machine
# room, and a relay judged by the stall (9 s) still fails it.
SERVER_RESTART_LIMIT = 5.0
# ... and to a player receiving them, with the player's own start.
PLAYING_AGAIN_LIMIT = 10.0
DYNAMIC_UIDS = range(61184, 65520)  # systemd's range for DynamicUser=
METRICS = "/run/feedrelay/feedrelay.prom"


class Container:
    """A booted systemd in ROOT; its commands run through nsenter."""

    def __init__(self, root, log_path):
        self.root = root
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(
            # nspawn's own system-call filter refuses mlock, which a machine
            # allows: libgcrypt, linked by the relay, would warn of insecure memory.
            ["systemd-nspawn", "-q", "--register=no", "--keep-unit", "--system-call-filter=@memlock",
             "-D", root, "-b"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            preexec_fn=testbed._die_with_parent)
        self.pid1 = None

    def console(self):
        return testbed.read_text(self.log_path)

    def _find_init(self):
        if self.proc.poll() is not None:
            raise AssertionError("the container ended (status %s) before it booted:\n%s"
                                 % (self.proc.returncode, self.console()))
        for pid in _children(self.proc.pid):
            if testbed.read_text("/proc/%d/comm" % pid).strip() == "systemd":
                return pid
        return None

    def boot(self):
        self.pid1 = wait_for(self._find_init, BOOT_TIMEOUT,
                             lambda: "systemd to start in the container:\n" + self.console())
        wait_for(lambda: self.run("systemctl", "is-system-running", check=False).stdout.strip()
                 in ("running", "degraded") or self._find_init() is None,
                 BOOT_TIMEOUT, lambda: "the container to finish booting:\n" + self.console())

    def run(self, *argv, check=True):
        result = subprocess.run(["nsenter", "-t", str(self.pid1), "-a", "--", *argv],
                                capture_output=True, text=True, timeout=120)
        if check and result.returncode != 0:
            raise AssertionError("%s failed (%d): %s%s" % (" ".join(argv), result.returncode,
                                                          result.stdout, result.stderr))
        return result

    def path(self, inside):
        """A path inside the running container, seen from here."""
        return "/proc/%d/root%s" % (self.pid1, inside)

    def journal(self, unit):
        """The unit's messages this boot, one per line."""
        return self.run("journalctl", "-b", "-u", unit, "-o", "cat", "--no-pager").stdout.split("\n")

    def journal_entries(self, unit):
        """The unit's messages this boot with their times: (seconds, text)."""
        out = self.run("journalctl", "-b", "-u", unit, "-o", "json", "--no-pager").stdout
        entries = []
        for row in out.splitlines():
            entry = json.loads(row)
            text = entry.get("MESSAGE", "")
            if isinstance(text, list):  # not UTF-8: journald gives the bytes
                text = bytes(text).decode(errors="replace")
            entries.append((int(entry["__REALTIME_TIMESTAMP"]) / 1e6, text))
        return entries

    def main_pid(self, unit):
        return int(self.run("systemctl", "show", "-p", "MainPID", "--value", unit).stdout)

    def poweroff(self):
        if self.pid1 is not None and self.proc.poll() is None:
            self.run("systemctl", "poweroff", check=False)
        try:
            return self.proc.wait(timeout=90)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the container did not power off:\n" + self.console())
        finally:
            self.log.close()


def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except (FileNotFoundError, ProcessLookupError):  # gone before or while it was read
        return []


def _status_uid(status_text):
    match = re.search(r"^Uid:\s+(\d+)", status_text, re.M)
    return int(match.group(1)) if match else None


def metric(text, name):
    match = re.search(r"^%s(?:\{[^}]*\})? (\S+)$" % re.escape(name), text, re.M)
    return float(match.group(1)) if match else None


class UnitsUnderSystemd(unittest.TestCase):
    """One boot for the whole sequence: the steps run in their numbered order."""

    root = None

    @classmethod
    def setUpClass(cls):
        cls.bed = testbed.Testbed(None)
        cls.camera = cls.bed.start_camera()
        cls.container = Container(cls.root, os.path.join(cls.bed.dir, "console.log"))
        try:
            cls.container.boot()
            # As the README says to start them.
            cls.container.run("systemctl", "enable", "--now", "feedrelay-rtmp.service", "feedrelay.service")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            status = cls.container.poweroff()
            if status != 0:
                raise AssertionError("the container powered off with status %d:\n%s"
                                     % (status, cls.container.console()))
        finally:
            cls.bed.stop()
            if not os.environ.get("FEEDRELAY_KEEP"):
                cls.bed.remove()

    def run(self, result=None):
        failures = len(result.failures) + len(result.errors) if result else 0
        super().run(result)
        if result and len(result.failures) + len(result.errors) > failures:
            print("\nfeedrelay.service's journal, last lines:\n  " + "\n  ".join(self.journal_lines()[-30:]),
                  file=sys.stderr)

    # -- helpers -------------------------------------------------------------
    def play(self, name, seconds=3, timeout=60):
        """Plays the stream from the container's nginx for a few seconds, as a
        user's player would; returns ffprobe's view and when data first came."""
        out = os.path.join(self.bed.dir, name + ".flv")
        player = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-i", SINK_URL, "-t", str(seconds),
                                   "-map", "0", "-c", "copy", "-f", "flv", out],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  preexec_fn=testbed._die_with_parent)
        first = wait_for(lambda: (os.path.exists(out) and os.path.getsize(out) > 0 and time.monotonic())
                         or player.poll() is not None and -1,
                         timeout, "the player to receive the stream")
        try:
            _, err = player.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            player.kill()
            player.communicate()
            raise AssertionError("the player did not end")
        self.assertEqual(player.returncode, 0, "the player: " + err.decode(errors="replace"))
        self.assertGreater(first, 0, "the player received nothing")
        return testbed.probe(out), first

    def assertStreamPlays(self, name):
        info, _ = self.play(name)
        self.assertEqual([s["codec_name"] for s in info["streams"]], ["h264", "aac"])
        self.assertGreater(len([p for p in info["packets"] if p["codec_type"] == "video"]), 10)

    def journal_lines(self):
        return [line for line in self.container.journal("feedrelay.service") if line]

    def relay_pids(self):
        """The supervisor's children (container pids): the running relay."""
        main = self.container.main_pid("feedrelay.service")
        inside = self.container.path("/proc/%d/task/%d/children" % (main, main))
        return [int(p) for p in testbed.read_text(inside).split()]

    # -- the sequence ----------------------------------------------------------
    def test_1_both_units_come_up_and_the_stream_reaches_the_sink(self):
        for unit in ("feedrelay-rtmp.service", "feedrelay.service"):
            wait_for(lambda: self.container.run("systemctl", "is-active", unit, check=False).stdout.strip()
                     == "active", 60, lambda: unit + " to be active: " + "\n".join(self.container.journal(unit)))
        self.assertStreamPlays("first")
        # The system's own nginx keeps its site on port 80.
        self.assertEqual(self.container.run("systemctl", "is-active", "nginx.service", check=False).stdout.strip(),
                         "active")
        self.assertTrue(_port_listens(80), "the system's nginx listens on port 80")

    def test_2_the_metrics_file_appears_under_run(self):
        path = self.container.path(METRICS)
        wait_for(lambda: (metric(testbed.read_text(path), "feedrelay_packets_written_total") or 0) > 0, 60,
                 lambda: "packets counted in %s (have %r)" % (METRICS, testbed.read_text(path)))
        text = testbed.read_text(path)
        self.assertEqual(metric(text, 'feedrelay_state{state="relaying"}'), 1.0, text)
        # node_exporter runs as a user of its own: it must be able to read the file.
        self.assertTrue(os.stat(path).st_mode & 0o004 and os.stat(os.path.dirname(path)).st_mode & 0o001,
                        "the metrics file and its folder are readable by other users")

    def test_3_it_runs_as_a_dynamic_user_with_its_sandbox(self):
        main = self.container.main_pid("feedrelay.service")
        relays = wait_for(self.relay_pids, 30, "the supervisor's relay")
        for pid in [main] + relays:
            uid = _status_uid(testbed.read_text(self.container.path("/proc/%d/status" % pid)))
            self.assertIn(uid, DYNAMIC_UIDS, "process %d runs as uid %s" % (pid, uid))
        status = testbed.read_text(self.container.path("/proc/%d/status" % relays[0]))
        self.assertRegex(status, r"(?m)^CapEff:\s+0+$", "the relay has no capabilities")
        self.assertRegex(status, r"(?m)^NoNewPrivs:\s+1$")
        self.assertRegex(status, r"(?m)^Seccomp:\s+2$", "the relay runs under the system-call filter")
        self.assertEqual(os.path.basename(os.readlink(self.container.path("/proc/%d/exe" % relays[0]))), "feedrelay")
        # The unit's filter leaves the relay's libraries what they need.
        self.assertFalse([line for line in self.journal_lines() if "insecure memory" in line])

    def test_4_the_relay_is_restarted_when_the_camera_comes_back(self):
        before = self.relay_pids()
        self.bed.kill(self.camera)
        # Away long enough for the supervisor to see the stall and find no camera.
        wait_for(lambda: any("Input file open input failed" in line for line in self.journal_lines()), 60,
                 lambda: "the relay to report the missing camera: %r" % self.journal_lines()[-10:])
        back = time.monotonic()
        type(self).camera = self.bed.start_camera()
        info, first = self.play("camera-back")
        recovery = first - back
        self.assertEqual([s["codec_name"] for s in info["streams"]], ["h264", "aac"])
        self.assertNotEqual(self.relay_pids(), before, "a new relay")
        print("\ncamera back to the stream playing: %.1f s" % recovery, file=sys.stderr)

    def test_5_with_the_sink_stopped_open_avio_failed_is_a_line_of_its_own(self):
        seen = len(self.container.journal_entries("feedrelay.service"))
        self.container.run("systemctl", "stop", "feedrelay-rtmp.service")
        stopped = time.monotonic()

        def since_the_stop():
            entries = self.container.journal_entries("feedrelay.service")[seen:]
            failed = [i for i, (_, text) in enumerate(entries) if text.endswith("open avio failed")]
            return failed and (entries, failed[0])

        entries, failed = wait_for(since_the_stop, 60, lambda: '"open avio failed" in the journal: %r'
                                   % self.journal_lines()[-10:])
        print("\nsink stopped to \"open avio failed\" in the journal: %.1f s" % (time.monotonic() - stopped),
              file=sys.stderr)
        self.assertRegex(entries[failed][1], r"^(\S+: )?open avio failed$", "the message stands on its own line")
        # ... as soon as the relay has said it: the sink's refusal follows the
        # source notice at once, and the line is not held back until the relay ends.
        notice = max(i for i, (_, text) in enumerate(entries[:failed]) if text.startswith("Open input file  "))
        self.assertLess(entries[failed][0] - entries[notice][0], 3.0,
                        "from the source notice to the message: %r" % entries[notice:failed + 1])
        # The supervisor goes on while the relay cannot publish.
        self.assertEqual(self.container.run("systemctl", "is-active", "feedrelay.service", check=False)
                         .stdout.strip(), "active")
        self.container.run("systemctl", "start", "feedrelay-rtmp.service")
        self.assertStreamPlays("sink-back")

    def test_6_after_the_rtmp_server_restarts_the_stream_plays_again_at_once(self):
        before = wait_for(self.relay_pids, 30, "the supervisor's relay")
        # Relaying for a few seconds: a connection lost sooner gets the waits.
        path = self.container.path(METRICS)
        written = metric(testbed.read_text(path), "feedrelay_packets_written_total") or 0
        wait_for(lambda: (metric(testbed.read_text(path), "feedrelay_packets_written_total") or 0) >= written + 300, 60,
                 "300 more packets written")
        seen = len(self.container.journal_entries("feedrelay.service"))
        self.container.run("systemctl", "restart", "feedrelay-rtmp.service")
        returned, returned_at = time.monotonic(), time.time()
        # A player started as soon as the server listens waits for the stream.
        wait_for(lambda: testbed.listening(1935), 30, "the RTMP server to listen again")
        info, first = self.play("rtmp-restarted")
        playing = first - returned
        self.assertEqual([s["codec_name"] for s in info["streams"]], ["h264", "aac"])

        # The supervisor logs the feed back as it reads the relay's first
        # packet line: new packets, apart from the player's own start.
        def feed_back():
            entries = self.container.journal_entries("feedrelay.service")[seen:]
            back = [at for at, text in entries if text.startswith("feed back after ")]
            return back and (entries, back[0])

        entries, back = wait_for(feed_back, 30, lambda: "the feed back in the journal: %r" % self.journal_lines()[-10:])
        packets = back - returned_at
        print("\nRTMP server restarted to new packets: %.1f s, to the stream playing: %.1f s (the player's own start "
              "%.1f s)" % (packets, playing, playing - packets), file=sys.stderr)
        lost = r"^RTMP connection lost \(ret = -(32|104)\) after [0-9,]+ relayed; stopped the relay \(pid %d\): " \
               r"killed by SIGTERM; restarting it at once$" % before[0]
        self.assertTrue(any(re.match(lost, text) for _, text in entries), entries)
        self.assertNotEqual(self.relay_pids(), before, "a new relay")
        self.assertLessEqual(packets, SERVER_RESTART_LIMIT)
        self.assertLessEqual(playing, PLAYING_AGAIN_LIMIT)

    def test_7_stopping_the_unit_ends_the_relay_and_the_supervisor_cleanly(self):
        relays = wait_for(self.relay_pids, 30, "the supervisor's relay")
        self.container.run("systemctl", "stop", "feedrelay.service")
        show = self.container.run("systemctl", "show", "-p", "ActiveState,Result,ExecMainStatus",
                                  "feedrelay.service").stdout
        self.assertEqual(sorted(show.split()), ["ActiveState=inactive", "ExecMainStatus=0", "Result=success"],
                         "stopped by SIGTERM, the supervisor ends the relay and exits 0 (no kill at the time-out)")
        for pid in relays:
            self.assertFalse(os.path.exists(self.container.path("/proc/%d" % pid)), "relay %d is gone" % pid)


def _port_listens(port):
    """True when a TCP socket listens on port, on any address (read off /proc)."""
    with open("/proc/net/tcp") as table:
        return any(row.split()[1].endswith(":%04X" % port) and row.split()[3] == "0A"
                   for row in table.readlines()[1:])


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: %s ROOT [unittest args]" % sys.argv[0])
    UnitsUnderSystemd.root = os.path.abspath(sys.argv.pop(1))
    unittest.main(module="__main__", verbosity=2)


if __name__ == "__main__":
    main()
