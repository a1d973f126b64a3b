#!/usr/bin/python3
"""The installed units under a real systemd, booted in a container.

Run inside a private network namespace (scripts/netns-run) with the root,
the package and its upgrade (paths inside the root) as the arguments: the
package's dependencies are in the root already, the package is installed
with apt once systemd runs, as a user installs it. The container shares the
namespace's loopback with the test camera started here, so the relay in the
container reaches the camera on 127.0.0.1:554 and its nginx listens on
127.0.0.1:1935 for the players started here. Nothing leaves the namespace.
"""
import json
import os
import re
import stat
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
UNITS = ("feedrelay-rtmp.service", "feedrelay.service")
# The cameras' page, a server of its own (none in 0.1.0).
PAGE_UNIT = "feedrelay-page.service"
DEFAULTS = "/etc/default/feedrelay"
# The page's http block of the shared server's file before the page had a
# server of its own, in short.
KEPT_PAGE_BLOCK = """
http {
    client_body_temp_path /run/feedrelay-rtmp/body;
    proxy_temp_path /run/feedrelay-rtmp/proxy;
    fastcgi_temp_path /run/feedrelay-rtmp/fastcgi;
    uwsgi_temp_path /run/feedrelay-rtmp/uwsgi;
    scgi_temp_path /run/feedrelay-rtmp/scgi;
    access_log off;
    server {
        listen 127.0.0.1:8080;
        root /usr/share/feedrelay/page;
    }
}
"""
# A refused option: the unit fails at its first start, its journal short.
REFUSAL_LIMIT = 30.0
REFUSAL_LINES = 20
# The package's programs: after its removal no process runs them.
PROGRAMS = {"feedrelay": "/usr/bin/feedrelay", "feedrelay-supervise": "/usr/bin/feedrelay-supervise"}
# feedrelay-small's package (a path inside the root) for the switches between
# the two packages; units_under_systemd.sh names it, from the small build's
# package test.
SMALL_PACKAGE = os.environ.get("FEEDRELAY_SMALL_PACKAGE", "")
NO_SMALL_PACKAGE = "no feedrelay-small package named (units_under_systemd.sh SOURCE BUILD SMALL_PACKAGES)"
# The change to the defaults file that each switch keeps, and the
# supervisor's command line shows.
CHANGED_DEFAULT = "FEEDRELAY_STALL=7\n"
# The 0.1.0 package, from before the cameras set on the machine (a path
# inside the root; the released_package fixture's), for the upgrade from it;
# or why there is none.
RELEASED_PACKAGE = os.environ.get("FEEDRELAY_RELEASED_PACKAGE", "")
RELEASED_SKIPPED = os.environ.get("FEEDRELAY_RELEASED_SKIPPED", "")
# The cameras' units, as systemd finds them once the package has them.
CAMERA_UNITS = ("feedrelay@probe.service", "feedrelay-camera@probe.socket", "feedrelay-camera@probe.service",
                "feedrelay-rtmp@probe.service")
# The shared RTMP server's socket file that the cameras push to.
CAMERAS_PUSH_SOCKET = "/run/feedrelay-rtmp/rtmp.sock"


class Container:
    """A booted systemd in ROOT; its commands run through nsenter."""

    # More of systemd-nspawn's options and environment, for a container that needs them.
    nspawn_options = ()
    nspawn_environment = {}

    def __init__(self, root, log_path):
        self.root = root
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(
            # nspawn's own system-call filter refuses mlock, which a machine
            # allows: libgcrypt, linked by the relay, would warn of insecure memory.
            ["systemd-nspawn", "-q", "--register=no", "--keep-unit", "--system-call-filter=@memlock",
             *self.nspawn_options, "-D", root, "-b"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            env={**os.environ, **self.nspawn_environment}, preexec_fn=self._preexec)
        self.pid1 = None

    def _preexec(self):
        testbed._die_with_parent()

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

    def run(self, *argv, check=True, timeout=120):
        result = subprocess.run(["nsenter", "-t", str(self.pid1), "-a", "--", *argv],
                                capture_output=True, text=True, timeout=timeout)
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

    def show(self, unit, *properties):
        out = self.run("systemctl", "show", "-p", ",".join(properties), unit).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def state(self, unit):
        return self.run("systemctl", "is-active", unit, check=False).stdout.strip()

    def apt(self, *args):
        """apt-get as a user runs it, without questions; its whole output."""
        result = self.run("env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-y", "-q", *args, timeout=600)
        return result.stdout + result.stderr

    def processes(self):
        """(pid, name, executable) of every process in the container."""
        found = []
        for entry in os.listdir(self.path("/proc")):
            if entry.isdigit():
                try:
                    exe = os.readlink(self.path("/proc/%s/exe" % entry))
                except OSError:  # a kernel thread, or gone meanwhile
                    exe = ""
                found.append((int(entry), testbed.read_text(self.path("/proc/%s/comm" % entry)).strip(), exe))
        return found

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
    package = None
    upgrade = None

    @classmethod
    def setUpClass(cls):
        cls.bed = testbed.Testbed(None)
        cls.camera = cls.bed.start_camera()
        cls.container = Container(cls.root, os.path.join(cls.bed.dir, "console.log"))
        try:
            cls.container.boot()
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
        # FLV has no stream order: a player may meet either track first.
        self.assertEqual(sorted(s["codec_name"] for s in info["streams"]), ["aac", "h264"])
        self.assertGreater(len([p for p in info["packets"] if p["codec_type"] == "video"]), 10)

    def journal_lines(self):
        return [line for line in self.container.journal("feedrelay.service") if line]

    def relay_pids(self):
        """The supervisor's children (container pids): the running relay."""
        main = self.container.main_pid("feedrelay.service")
        inside = self.container.path("/proc/%d/task/%d/children" % (main, main))
        return [int(p) for p in testbed.read_text(inside).split()]

    def assertRunsInstalledFile(self, pid, path):
        """Process pid runs the file installed at path, not one that dpkg replaced."""
        exe = self.container.path("/proc/%d/exe" % pid)
        self.assertEqual(os.readlink(exe), path, "process %d runs %s" % (pid, os.readlink(exe)))
        ran, installed = os.stat(exe), os.stat(self.container.path(path))
        self.assertEqual((ran.st_dev, ran.st_ino), (installed.st_dev, installed.st_ino),
                         "process %d runs the installed %s" % (pid, path))

    def package_version(self):
        return self.container.run("dpkg-query", "-W", "-f", "${Version}", "feedrelay", check=False).stdout

    def wait_relaying(self):
        path = self.container.path(METRICS)
        wait_for(lambda: metric(testbed.read_text(path), 'feedrelay_state{state="relaying"}') == 1.0
                 and (metric(testbed.read_text(path), "feedrelay_packets_written_total") or 0) > 0, 60,
                 lambda: "the relay to relay: %r" % self.journal_lines()[-10:])

    # -- the sequence ----------------------------------------------------------
    def test_0_apt_install_enables_and_starts_both_units(self):
        # Debian's default for a service: enabled and started by the package.
        out = self.container.apt("install", self.package)
        self.assertEqual(self.package_version(), _deb_version(self.root, self.package), out)
        for unit in (*UNITS, PAGE_UNIT):
            self.assertEqual(self.container.run("systemctl", "is-enabled", unit, check=False).stdout.strip(),
                             "enabled", unit + " is enabled: " + out)
            wait_for(lambda: self.container.state(unit) == "active", 60,
                     lambda: unit + " to be active: " + "\n".join(self.container.journal(unit)))
        self.assertNotIn("daemon-reload", out)

    def test_1_both_units_come_up_and_the_stream_reaches_the_sink(self):
        for unit in UNITS:
            wait_for(lambda: self.container.state(unit) == "active", 60,
                     lambda: unit + " to be active: " + "\n".join(self.container.journal(unit)))
        self.assertStreamPlays("first")
        # The RTMP server's log is the journal alone, with each play in it.
        wait_for(lambda: any(re.search(r"play: name='stream10'.* client: 127\.0\.0\.1", line)
                             for line in self.container.journal("feedrelay-rtmp.service")), 30,
                 lambda: "the play in the RTMP server's journal: %r" % self.container.journal("feedrelay-rtmp.service"))
        self.assertFalse(os.path.lexists(self.container.path("/var/log/feedrelay-rtmp")))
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
        self.assertEqual(sorted(s["codec_name"] for s in info["streams"]), ["aac", "h264"])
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
        self.assertEqual(sorted(s["codec_name"] for s in info["streams"]), ["aac", "h264"])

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

    def test_8_an_upgrade_while_relaying_restarts_both_units_on_the_new_files(self):
        self.container.run("systemctl", "start", "feedrelay.service")
        self.wait_relaying()
        before = {unit: self.container.main_pid(unit) for unit in (*UNITS, PAGE_UNIT)}
        out = self.container.apt("install", self.upgrade)
        self.assertEqual(self.package_version(), _deb_version(self.root, self.upgrade), out)
        self.assertNotIn("daemon-reload", out)
        for unit in (*UNITS, PAGE_UNIT):
            show = self.container.show(unit, "ActiveState", "NeedDaemonReload", "MainPID")
            self.assertEqual(show["ActiveState"], "active", unit)
            self.assertEqual(show["NeedDaemonReload"], "no", unit + ": systemd reloaded before the restart")
            self.assertNotEqual(int(show["MainPID"]), before[unit], unit + " was restarted")
        self.assertRunsInstalledFile(self.container.main_pid("feedrelay.service"), PROGRAMS["feedrelay-supervise"])
        relays = wait_for(self.relay_pids, 30, "the supervisor's relay")
        self.assertRunsInstalledFile(relays[0], PROGRAMS["feedrelay"])
        self.wait_relaying()
        # Just after the restarts, a player may meet either track first.
        info, _ = self.play("upgraded")
        self.assertEqual(sorted(s["codec_name"] for s in info["streams"]), ["aac", "h264"])
        self.assertGreater(len([p for p in info["packets"] if p["codec_type"] == "video"]), 10)

    def test_9_a_refused_option_fails_the_unit_once_and_names_the_variable(self):
        defaults = self.container.path(DEFAULTS)
        original = testbed.read_text(defaults)
        try:
            # An empty value is refused as well, not taken for the default.
            for value in ("abc", ""):
                self.container.run("systemctl", "stop", "feedrelay.service")
                self.container.run("systemctl", "reset-failed", "feedrelay.service", check=False)
                with open(defaults, "w") as f:
                    f.write(original + "FEEDRELAY_STALL=%s\n" % value)
                seen = len(self.container.journal_entries("feedrelay.service"))
                started = time.monotonic()
                self.container.run("systemctl", "start", "feedrelay.service", check=False)
                wait_for(lambda: self.container.state("feedrelay.service") == "failed", REFUSAL_LIMIT,
                         lambda: "feedrelay.service to fail with FEEDRELAY_STALL=%r: %s %r"
                         % (value, self.container.show("feedrelay.service", "ActiveState", "SubState", "NRestarts"),
                            self.journal_lines()[-10:]))
                failed_after = time.monotonic() - started
                show = self.container.show("feedrelay.service", "Result", "ExecMainStatus", "NRestarts")
                self.assertEqual((show["Result"], show["ExecMainStatus"]), ("exit-code", "2"), show)
                self.assertLessEqual(int(show["NRestarts"]), 3, show)
                status = self.container.run("systemctl", "status", "--no-pager", "feedrelay.service", check=False)
                self.assertRegex(status.stdout, r"(?m)^\s*Active: failed ")

                named_line = "FEEDRELAY_STALL='%s' is refused " % value

                def episode():
                    lines = [text for _, text in self.container.journal_entries("feedrelay.service")[seen:]]
                    return (any("Failed with result 'exit-code'" in line for line in lines)
                            and any(line.startswith(named_line) for line in lines) and lines)

                lines = wait_for(episode, 30, lambda: "the failure, and the line naming the variable, in the journal: %r"
                                 % self.journal_lines()[-10:])
                self.assertEqual(len([line for line in lines if line.startswith(named_line)]), 1, lines)
                self.assertIn("feedrelay-supervise: --stall wants seconds from 0.1 to 86400, not '%s'" % value, lines)
                self.assertLessEqual(len(lines), REFUSAL_LINES, lines)
                print("\nFEEDRELAY_STALL=%r: failed after %.1f s, %s restarts, %d journal lines:\n  %s"
                      % (value, failed_after, show["NRestarts"], len(lines), "\n  ".join(lines)), file=sys.stderr)
        finally:
            with open(defaults, "w") as f:
                f.write(original)
        self.container.run("systemctl", "restart", "feedrelay.service")
        self.wait_relaying()

    def test_10_apt_remove_stops_both_units_and_leaves_no_process(self):
        out = self.container.apt("remove", "feedrelay")
        for unit in UNITS:
            self.assertEqual(self.container.state(unit), "inactive", unit + ": " + out)
        left = [p for p in self.container.processes()
                if p[1] in ("feedrelay", "feedrelay-super") or p[2] in PROGRAMS.values()
                or "feedrelay" in testbed.read_text(self.container.path("/proc/%d/cmdline" % p[0]))]
        self.assertEqual(left, [], "processes of the package left after its removal")
        self.assertFalse(testbed.listening(1935), "the RTMP server is gone")
        # Removal keeps the configuration.
        self.assertTrue(os.path.exists(self.container.path(DEFAULTS)))
        self.assertEqual(self.container.run("dpkg-query", "-W", "-f", "${db:Status-Abbrev}", "feedrelay").stdout,
                         "rc ")

    def test_11_apt_purge_leaves_nothing_of_the_package(self):
        self.container.apt("purge", "feedrelay")
        self.assertFalse(os.path.exists(self.container.path(DEFAULTS)), "the conffile is gone")
        self.assertFalse(os.path.exists(self.container.path("/etc/feedrelay")), "the RTMP configuration is gone")
        # Nothing by the package's name anywhere (the enabling links, their
        # state, the units' folders), but the packages the test copied in.
        found = self.container.run("find", "/etc", "/usr", "/var", "/run", "-path", "/var/tmp/packages",
                                   "-prune", "-o", "-name", "*feedrelay*", "-print", check=False).stdout.split()
        self.assertEqual(found, [])
        listed = self.container.run("dpkg-query", "-W", "-f", "${db:Status-Abbrev}", "feedrelay", check=False)
        self.assertNotIn(listed.stdout, ("ii ", "rc "), "dpkg forgot the package")

    def test_12_units_masked_before_install_stay_down(self):
        # The opt-out the README gives: mask first, and the install starts nothing.
        self.container.run("systemctl", "mask", *UNITS, PAGE_UNIT)
        try:
            out = self.container.apt("install", self.package)
            self.assertEqual(self.container.run("dpkg-query", "-W", "-f", "${db:Status-Abbrev}", "feedrelay")
                             .stdout, "ii ", out)
            for unit in (*UNITS, PAGE_UNIT):
                self.assertEqual(self.container.state(unit), "inactive", unit + ": " + out)
            self.assertFalse(testbed.listening(1935), "the RTMP server stays down")
            self.assertFalse(testbed.listening(8080), "the page's server stays down")
        finally:
            self.container.run("systemctl", "unmask", *UNITS, PAGE_UNIT)
            self.container.apt("purge", "feedrelay")

    # -- switching between feedrelay and feedrelay-small, both ways --------------
    def package_status(self, name):
        return self.container.run("dpkg-query", "-W", "-f", "${db:Status-Abbrev}", name, check=False).stdout

    def assertRunsWithChangedDefaults(self, package, out):
        """Both units enabled and running package's files with the changed
        defaults file, and the relay relaying to the RTMP server."""
        self.assertEqual(self.package_status(package), "ii ", out)
        self.assertEqual(testbed.read_text(self.container.path(DEFAULTS)), self.changed_defaults,
                         "the changed defaults file is kept: " + out)
        for unit in UNITS:
            self.assertEqual(self.container.run("systemctl", "is-enabled", unit, check=False).stdout.strip(),
                             "enabled", unit + ": " + out)
            wait_for(lambda: self.container.state(unit) == "active", 60,
                     lambda: unit + " to be active: " + out + "\n".join(self.container.journal(unit)))
        self.wait_relaying()
        main = self.container.main_pid("feedrelay.service")
        self.assertIn("--stall\x007\x00", testbed.read_text(self.container.path("/proc/%d/cmdline" % main)),
                      "the supervisor runs with the changed defaults file")
        relays = wait_for(self.relay_pids, 30, "the supervisor's relay")
        self.assertRunsInstalledFile(relays[0], PROGRAMS["feedrelay"])
        with open(self.container.path(PROGRAMS["feedrelay"]), "rb") as binary:
            self.assertEqual(b"linked in statically" in binary.read(), package == "feedrelay-small",
                             "the relay is %s's" % package)

    def switch(self, command, package, other):
        """Installs package over other with command (dpkg -i, apt-get install):
        the units restarted on its files, the changed defaults kept."""
        before = {unit: self.container.main_pid(unit) for unit in UNITS}
        result = self.container.run("env", "DEBIAN_FRONTEND=noninteractive", *command, check=False, timeout=600)
        out = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, out)
        self.assertNotIn(self.package_status(other), ("ii ", "iU ", "iF "), other + " is replaced: " + out)
        self.assertRunsWithChangedDefaults(package, out)
        for unit in UNITS:
            self.assertNotEqual(self.container.main_pid(unit), before[unit], unit + " runs anew")

    def purge_replaced(self, replaced, package):
        """Purging the replaced package leaves package's units and files be."""
        before = {unit: self.container.main_pid(unit) for unit in UNITS}
        result = self.container.run("dpkg", "--purge", replaced, check=False)
        out = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, out)
        self.assertNotIn(self.package_status(replaced), ("ii ", "rc ", "ic "), replaced + " is purged: " + out)
        self.assertTrue(os.path.exists(self.container.path("/etc/feedrelay/nginx-rtmp.conf")), out)
        self.assertRunsWithChangedDefaults(package, out)
        self.assertEqual({unit: self.container.main_pid(unit) for unit in UNITS}, before, "the units ran on")

    @unittest.skipUnless(SMALL_PACKAGE, NO_SMALL_PACKAGE)
    def test_13_feedrelay_with_a_changed_defaults_file(self):
        out = self.container.apt("install", self.package)
        type(self).changed_defaults = testbed.read_text(self.container.path(DEFAULTS)) + CHANGED_DEFAULT
        with open(self.container.path(DEFAULTS), "w") as f:
            f.write(self.changed_defaults)
        self.container.run("systemctl", "restart", "feedrelay.service")
        self.assertRunsWithChangedDefaults("feedrelay", out)

    @unittest.skipUnless(SMALL_PACKAGE, NO_SMALL_PACKAGE)
    def test_14_dpkg_i_feedrelay_small_replaces_feedrelay(self):
        self.switch(("dpkg", "-i", SMALL_PACKAGE), "feedrelay-small", "feedrelay")

    @unittest.skipUnless(SMALL_PACKAGE, NO_SMALL_PACKAGE)
    def test_15_purging_the_replaced_feedrelay_leaves_feedrelay_small_be(self):
        self.purge_replaced("feedrelay", "feedrelay-small")

    @unittest.skipUnless(SMALL_PACKAGE, NO_SMALL_PACKAGE)
    def test_16_dpkg_i_feedrelay_replaces_feedrelay_small(self):
        self.switch(("dpkg", "-i", self.package), "feedrelay", "feedrelay-small")

    @unittest.skipUnless(SMALL_PACKAGE, NO_SMALL_PACKAGE)
    def test_17_purging_the_replaced_feedrelay_small_leaves_feedrelay_be(self):
        self.purge_replaced("feedrelay-small", "feedrelay")

    @unittest.skipUnless(SMALL_PACKAGE, NO_SMALL_PACKAGE)
    def test_18_apt_install_feedrelay_small_replaces_feedrelay(self):
        self.switch(("apt-get", "install", "-y", "-q", SMALL_PACKAGE), "feedrelay-small", "feedrelay")

    @unittest.skipUnless(SMALL_PACKAGE, NO_SMALL_PACKAGE)
    def test_19_apt_install_feedrelay_replaces_feedrelay_small(self):
        try:
            self.switch(("apt-get", "install", "-y", "-q", self.package), "feedrelay", "feedrelay-small")
        finally:
            # The steps after these find nothing installed, as after step 12.
            self.container.run("dpkg", "--purge", "feedrelay", "feedrelay-small", check=False)

    def take_port(self, unit, port=1935):
        """Another program, in the container, on a server's port (the RTMP
        server's by default): a unit of its own, so that it ends with a
        plain stop. Its pid."""
        # No "$" in its code: systemd would take it for a variable.
        self.container.run("systemd-run", "--unit=" + unit, "perl", "-MIO::Socket::INET", "-e",
                           '@s = (IO::Socket::INET->new(LocalAddr => "127.0.0.1:%d", Listen => 5, ReuseAddr => 1)'
                           ' or die); sleep' % port)
        wait_for(lambda: testbed.listening(port), 30, lambda: "the other program to listen: %r"
                 % self.container.journal(unit))
        return self.container.main_pid(unit)

    def test_20_a_taken_port_fails_the_rtmp_server_once_and_names_the_taker(self):
        if self.container.run("dpkg-query", "-W", "-f", "${db:Status-Abbrev}", "feedrelay", check=False).stdout != "ii ":
            self.container.apt("install", self.package)
        self.container.run("systemctl", "start", *UNITS)
        self.wait_relaying()
        rtmp = "feedrelay-rtmp.service"
        self.container.run("systemctl", "stop", rtmp)
        seen = len(self.container.journal_entries(rtmp))
        relay_seen = len(self.container.journal_entries("feedrelay.service"))
        try:
            taker_pid = self.take_port("port-taker-20.service")
            self.container.run("systemctl", "start", rtmp, check=False)
            wait_for(lambda: self.container.state(rtmp) == "failed", 60,
                     lambda: "%s to fail: %s %r" % (rtmp, self.container.show(rtmp, "ActiveState", "NRestarts"),
                                                    self.container.journal(rtmp)[-10:]))
            named = "port 1935 is taken by perl (pid %d, user root); free it, then: systemctl restart " \
                    "feedrelay-rtmp" % taker_pid

            def episode():
                lines = [text for _, text in self.container.journal_entries(rtmp)[seen:]]
                return named in lines and any("Failed with result" in line for line in lines) and lines

            lines = wait_for(episode, 30, lambda: "%r in the journal: %r" % (named, self.container.journal(rtmp)[-10:]))
            self.assertEqual(self.container.show(rtmp, "NRestarts")["NRestarts"], "0", lines)
            self.assertLessEqual(len(lines), REFUSAL_LINES, lines)
            print("\nport 1935 taken: %d journal lines:\n  %s" % (len(lines), "\n  ".join(lines)), file=sys.stderr)
        finally:
            self.container.run("systemctl", "stop", "port-taker-20.service")
        # Once the port is free, a plain restart brings the server and the stream back.
        wait_for(lambda: not testbed.listening(1935), 30, "the port to be free")
        relay_seen = len(self.container.journal_entries("feedrelay.service"))

        # The relay's unit meanwhile: nothing listens on the server's port.
        refused = re.compile(r"Connection to tcp://127\.0\.0\.1:1935\S* failed: Connection refused$")

        def relay_says():
            lines = [text for _, text in self.container.journal_entries("feedrelay.service")[relay_seen:]]
            tried = [i for i, line in enumerate(lines) if refused.search(line)]
            return tried and any(line.startswith("RTMP server not accepting the stream (open avio failed)")
                                 for line in lines[tried[0]:]) and lines

        lines = wait_for(relay_says, 60, lambda: "the relay to meet no server: %r" % self.journal_lines()[-10:])
        print("\nfeedrelay.service with no RTMP server:\n  %s" % "\n  ".join(lines), file=sys.stderr)
        self.container.run("systemctl", "restart", rtmp)
        self.wait_relaying()
        self.assertStreamPlays("port-freed")

    def test_21_an_rtmp_server_failing_at_every_start_stops_at_the_start_limit(self):
        # Its port taken, but restarted after status 1 as well: nginx's bind
        # tries make each start slow, as a server that fails late would be.
        rtmp = "feedrelay-rtmp.service"
        dropin = self.container.path("/run/systemd/system/%s.d/restart-always.conf" % rtmp)
        os.makedirs(os.path.dirname(dropin), exist_ok=True)
        with open(dropin, "w") as f:
            f.write("[Service]\nRestartPreventExitStatus=\n")
        self.container.run("systemctl", "daemon-reload")
        self.container.run("systemctl", "stop", rtmp)
        # The limit counts every start of the last 60 s, the earlier steps'
        # too; systemd 257 keeps that count across daemon-reload, 252 drops
        # it. Counted from here under both.
        self.container.run("systemctl", "reset-failed", rtmp)
        seen = len(self.container.journal_entries(rtmp))
        try:
            self.take_port("port-taker-21.service")
            self.container.run("systemctl", "start", rtmp, check=False)
            wait_for(lambda: self.container.state(rtmp) == "failed" and any(
                text == "feedrelay-rtmp.service: Start request repeated too quickly."
                for _, text in self.container.journal_entries(rtmp)[seen:]), 120,
                lambda: "%s to stop at its start limit: %s" % (rtmp, self.container.show(rtmp, "NRestarts")))
            self.assertEqual(self.container.show(rtmp, "NRestarts")["NRestarts"], "5")
        finally:
            self.container.run("systemctl", "stop", "port-taker-21.service")
            os.remove(dropin)
            os.rmdir(os.path.dirname(dropin))
            self.container.run("systemctl", "daemon-reload")
        self.container.run("systemctl", "reset-failed", rtmp)
        self.container.run("systemctl", "restart", rtmp)
        self.assertStreamPlays("start-limit-reset")

    # -- the upgrade from 0.1.0, the package before the cameras ----------------
    def cameras_parts(self):
        """What of the cameras set on the machine the installed package has:
        feedrelay-cameras, each camera unit systemd can load, and the shared
        server's socket file for the cameras' pushes."""
        parts = []
        if self.container.run("feedrelay-cameras", "list", check=False).returncode == 0:
            parts.append("feedrelay-cameras")
        for unit in CAMERA_UNITS:
            if self.container.show(unit, "LoadState")["LoadState"] == "loaded":
                parts.append(unit)
        socket_file = self.container.path(CAMERAS_PUSH_SOCKET)
        if os.path.exists(socket_file) and stat.S_ISSOCK(os.stat(socket_file).st_mode):
            parts.append(CAMERAS_PUSH_SOCKET)
        return parts

    def test_22_an_upgrade_from_0_1_0_keeps_feedrelay_service_relaying(self):
        if not RELEASED_PACKAGE:
            if RELEASED_SKIPPED:
                self.skipTest("no 0.1.0 package: " + RELEASED_SKIPPED)
            self.fail("no 0.1.0 package: the released_package entry builds it (tests/systemd/released_package.sh)")
        began = time.monotonic()
        self.container.run("dpkg", "--purge", "feedrelay", "feedrelay-small", check=False)
        released, current = _deb_version(self.root, RELEASED_PACKAGE), _deb_version(self.root, self.package)
        self.assertEqual(subprocess.run(["dpkg", "--compare-versions", released, "lt", current]).returncode, 0,
                         "the package upgraded from, %s, is older than this one, %s" % (released, current))
        out = self.container.apt("install", RELEASED_PACKAGE)
        self.assertEqual(self.package_version(), released, out)
        self.assertEqual(self.cameras_parts(), [], "the package before the cameras has none of their parts")
        type(self).changed_defaults = testbed.read_text(self.container.path(DEFAULTS)) + CHANGED_DEFAULT
        with open(self.container.path(DEFAULTS), "w") as f:
            f.write(self.changed_defaults)
        self.container.run("systemctl", "restart", "feedrelay.service")
        self.assertRunsWithChangedDefaults("feedrelay", out)
        self.assertStreamPlays("released")

        before = {unit: self.container.main_pid(unit) for unit in UNITS}
        out = self.container.apt("install", self.package)
        self.assertEqual(self.package_version(), current, out)
        self.assertNotIn("daemon-reload", out)
        self.assertRunsWithChangedDefaults("feedrelay", out)
        for unit in UNITS:
            self.assertEqual(self.container.show(unit, "NeedDaemonReload")["NeedDaemonReload"], "no", unit)
            self.assertNotEqual(self.container.main_pid(unit), before[unit], unit + " runs anew: " + out)
        self.assertRunsInstalledFile(self.container.main_pid("feedrelay.service"), PROGRAMS["feedrelay-supervise"])
        self.assertStreamPlays("upgraded-from-released")
        self.assertEqual(self.cameras_parts(), ["feedrelay-cameras", *CAMERA_UNITS, CAMERAS_PUSH_SOCKET],
                         "the cameras' parts after the upgrade: " + out)
        # The page's server, new in the upgrade, is enabled and started by it.
        self.assertEqual(self.container.run("systemctl", "is-enabled", PAGE_UNIT, check=False).stdout.strip(),
                         "enabled", out)
        wait_for(lambda: self.container.state(PAGE_UNIT) == "active", 60,
                 lambda: PAGE_UNIT + " to be active: " + "\n".join(self.container.journal(PAGE_UNIT)))
        print("\nupgraded from %s to %s: feedrelay.service enabled, active, relaying with --stall 7 (the step "
              "took %.0f s)" % (released, current, time.monotonic() - began), file=sys.stderr)

    def test_23_a_taken_page_port_fails_the_page_server_once_and_names_the_taker(self):
        if self.container.run("dpkg-query", "-W", "-f", "${db:Status-Abbrev}", "feedrelay", check=False).stdout != "ii ":
            self.container.apt("install", self.package)
        self.container.run("systemctl", "stop", PAGE_UNIT)
        seen = len(self.container.journal_entries(PAGE_UNIT))
        try:
            taker_pid = self.take_port("port-taker-23.service", 8080)
            self.container.run("systemctl", "start", PAGE_UNIT, check=False)
            named = "port 8080 is taken by perl (pid %d, user root); free it, then: systemctl restart " \
                    "feedrelay-page" % taker_pid

            def episode():
                lines = [text for _, text in self.container.journal_entries(PAGE_UNIT)[seen:]]
                return named in lines and self.container.state(PAGE_UNIT) == "failed" and lines

            lines = wait_for(episode, 60, lambda: "%r in the journal: %r" % (named, self.container.journal(PAGE_UNIT)[-10:]))
            self.assertEqual(self.container.show(PAGE_UNIT, "NRestarts")["NRestarts"], "0", lines)
            self.assertLessEqual(len(lines), REFUSAL_LINES, lines)
            # The RTMP server goes on.
            self.assertEqual(self.container.state("feedrelay-rtmp.service"), "active")
        finally:
            self.container.run("systemctl", "stop", "port-taker-23.service")
        wait_for(lambda: not testbed.listening(8080), 30, "the port to be free")
        self.container.run("systemctl", "restart", PAGE_UNIT)
        wait_for(lambda: testbed.listening(8080), 30, lambda: "the page's server back: %r"
                 % self.container.journal(PAGE_UNIT)[-10:])


    def test_24_a_kept_rtmp_configuration_with_the_page_leaves_the_rtmp_server_relaying(self):
        # The shared server's file as 0.2.0 had it, kept through the upgrade
        # (changed, and dpkg told to keep it): an http block on the page's port.
        if self.container.run("dpkg-query", "-W", "-f", "${db:Status-Abbrev}", "feedrelay", check=False).stdout != "ii ":
            self.container.apt("install", self.package)
        conf = self.container.path("/etc/feedrelay/nginx-rtmp.conf")
        package_conf = testbed.read_text(conf)
        with open(conf, "a") as f:
            f.write(KEPT_PAGE_BLOCK)
        seen = len(self.container.journal_entries(PAGE_UNIT))
        try:
            # As an upgrade does: the postinst restarts the three units at once.
            out = self.container.apt("install", "--reinstall", self.package)
            said = ("/etc/feedrelay/nginx-rtmp.conf listens on port 8080, the page's (an http block kept from an "
                    "older package): take that block out (the package's own file: "
                    "/etc/feedrelay/nginx-rtmp.conf.dpkg-dist), then: systemctl restart feedrelay-rtmp feedrelay-page")
            wait_for(lambda: self.container.state(PAGE_UNIT) == "failed", 60,
                     lambda: "the page's server to fail: %r\n%s" % (self.container.journal(PAGE_UNIT)[-10:], out))
            lines = [text for _, text in self.container.journal_entries(PAGE_UNIT)[seen:]]
            self.assertIn(said, lines)
            self.assertEqual(self.container.show(PAGE_UNIT, "NRestarts")["NRestarts"], "0", lines)
            # The RTMP server runs, serving the page as before, and the relay publishes.
            self.assertEqual(self.container.state("feedrelay-rtmp.service"), "active",
                             "\n".join(self.container.journal("feedrelay-rtmp.service")[-12:]))
            self.wait_relaying()
            self.assertStreamPlays("kept-page-block")
        finally:
            with open(conf, "w") as f:
                f.write(package_conf)
        self.container.run("systemctl", "restart", "feedrelay-rtmp.service", PAGE_UNIT)
        wait_for(lambda: self.container.state(PAGE_UNIT) == "active", 30,
                 lambda: "the page's server back: %r" % self.container.journal(PAGE_UNIT)[-10:])


    def test_25_a_downgrade_to_a_package_without_the_page_server_stops_it(self):
        # Its unit file goes with the downgrade; its nginx, left running,
        # would keep 8080 from an older RTMP server that serves the page.
        if not RELEASED_PACKAGE:
            if RELEASED_SKIPPED:
                self.skipTest("no 0.1.0 package: " + RELEASED_SKIPPED)
            self.fail("no 0.1.0 package: the released_package entry builds it (tests/systemd/released_package.sh)")
        if self.package_version() != _deb_version(self.root, self.package):
            self.container.apt("install", self.package)
        wait_for(lambda: testbed.listening(8080), 30, "the page's server to listen")
        out = self.container.apt("install", "--allow-downgrades", RELEASED_PACKAGE)
        self.assertEqual(self.package_version(), _deb_version(self.root, RELEASED_PACKAGE), out)
        self.assertFalse(testbed.listening(8080), "the page's server stopped: " + out)
        self.assertNotEqual(self.container.state(PAGE_UNIT), "active", out)
        self.assertEqual(self.container.state("feedrelay-rtmp.service"), "active", out)
        self.assertStreamPlays("downgraded")


def _deb_version(root, package):
    """The version of the package file (a path inside root)."""
    return subprocess.run(["dpkg-deb", "-f", root + package, "Version"], capture_output=True, text=True,
                          check=True).stdout.strip()


def _step(name):
    """A test's step number: test_10_... runs after test_9_..."""
    return int(re.match(r"test_(\d+)_", name).group(1))


def _port_listens(port):
    """True when a TCP socket listens on port, on any address (read off /proc)."""
    with open("/proc/net/tcp") as table:
        return any(row.split()[1].endswith(":%04X" % port) and row.split()[3] == "0A"
                   for row in table.readlines()[1:])


def main():
    if len(sys.argv) < 4:
        sys.exit("usage: %s ROOT PACKAGE UPGRADE [unittest args]" % sys.argv[0])
    UnitsUnderSystemd.root = os.path.abspath(sys.argv.pop(1))
    UnitsUnderSystemd.package = sys.argv.pop(1)
    UnitsUnderSystemd.upgrade = sys.argv.pop(1)
    loader = unittest.TestLoader()
    loader.sortTestMethodsUsing = lambda a, b: _step(a) - _step(b)
    unittest.main(module="__main__", verbosity=2, testLoader=loader)


if __name__ == "__main__":
    main()
