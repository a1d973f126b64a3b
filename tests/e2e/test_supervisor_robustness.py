"""The supervisor under hostile input and signals, with fake relays.

Run inside a private network namespace: test_supervisor_robustness.py RELAY_BINARY.
"""
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import supervised  # noqa: E402
from supervised import SupervisorTestCase, children, parse_metrics, pid_alive, wait_for  # noqa: E402
import testbed  # noqa: E402

NOTICES = "Open input file  rtsp://x success\\n Open output file success rtmp://y\\n"
# Opens at once, then writes a packet every 20 ms.
HEALTHY = """\
printf '%s' >&2
i=0
while :; do
  echo 'WritePacket Success!'
  i=$((i + 1))
  %s
  sleep 0.02
done
"""
# Every 25 packets, a line on stderr that the supervisor passes on: its log
# shows that it is still at work.
TALKING = '[ $((i % 25)) -ne 0 ] || echo "[fake @ 0x1] frame $i" >&2'
# Opens, writes as many packets as asked and ends: with the waits cut to
# 0.1 s, each start and each end is a metrics rewrite.
REWRITING = """\
printf '%s' >&2
i=0
while [ $i -lt %d ]; do echo 'WritePacket Success!'; i=$((i + 1)); done
exit 0
"""
MIB = 1024 * 1024


def proc_field(path, field):
    """An integer field ("NAME: value ...") of a /proc text file; 0 when absent."""
    with open(path) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class FakeRelayTestCase(SupervisorTestCase):
    """The supervisor with a script of the test's own as its relay."""

    def fake_relay(self, name, body, interpreter="/bin/sh"):
        """An executable script in the scratch folder; returns its path."""
        path = os.path.join(self.bed.dir, name)
        with open(path, "w") as f:
            f.write("#!%s\n%s" % (interpreter, textwrap.dedent(body)))
        os.chmod(path, 0o755)
        return path

    def healthy_relay(self, talking=False):
        return self.fake_relay("talking" if talking else "healthy", HEALTHY % (NOTICES, TALKING if talking else ":"))

    def supervise_relay(self, relay, *args, name="supervisor", metrics=None, log=None, out=None, preexec=None,
                        env=None, supervisor=None):
        """The supervisor (the build's unless given) running relay, its
        metrics in NAME.prom unless given, its log in NAME.err and its stdout
        in NAME.out unless log or out is a file descriptor to write it to;
        preexec runs in it before exec."""
        def setup():
            testbed._die_with_parent()
            if preexec:
                preexec()
        metrics = metrics or os.path.join(self.bed.dir, name + ".prom")
        argv = [supervisor or testbed.supervisor_binary(self.relay_binary), "--relay", relay, "--metrics", metrics,
                *args]
        err = open(os.path.join(self.bed.dir, name + ".err"), "wb") if log is None else None
        with open(os.path.join(self.bed.dir, name + ".out"), "wb") as stdout:
            try:
                proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout if out is None else out,
                                        stderr=err or log, preexec_fn=setup, env=env)
            finally:
                if err:
                    err.close()
        proc.name = name
        proc.metrics_path = metrics
        self.bed.procs.append(proc)
        return proc

    def metric(self, proc, name, label=None):
        """A value of the metrics file, or None before it is first written."""
        try:
            return self.metrics(proc).get((name, label))
        except AssertionError:
            return None

    def wait_for_restarts(self, proc, reason, count=1, timeout=30):
        wait_for(lambda: self.restarts(proc, reason) >= count, timeout,
                 lambda: "%d restarts for %s (log: %r)" % (count, reason, self.log(proc.name)))

    def stop(self, proc, timeout=30):
        """SIGTERM, and its exit status."""
        proc.send_signal(signal.SIGTERM)
        return proc.wait(timeout=timeout)

    def as_nobody(self):
        """A preexec that makes the supervisor nobody's, a folder of
        nobody's for its metrics, and a copy of the supervisor that nobody
        can run wherever the build tree is (a clone in a private folder,
        say); skips when this test cannot switch users or nobody cannot run
        that copy."""
        try:
            nobody = pwd.getpwnam("nobody")
        except KeyError:
            self.skipTest("no user nobody here")

        def become():
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
            testbed._die_with_parent()  # a change of user clears it
        os.chmod(self.bed.dir, 0o711)  # for the fake relays in it, and the copy
        supervisor = os.path.join(self.bed.dir, "feedrelay-supervise")
        shutil.copyfile(testbed.supervisor_binary(self.relay_binary), supervisor)
        os.chmod(supervisor, 0o755)
        try:
            subprocess.run([supervisor, "--help"], preexec_fn=become,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        except (OSError, subprocess.SubprocessError) as error:
            self.skipTest("cannot run the supervisor as nobody: %s" % error)
        folder = os.path.join(self.bed.dir, "nobody")
        os.makedirs(folder, exist_ok=True)
        os.chown(folder, nobody.pw_uid, nobody.pw_gid)
        return become, folder, supervisor

    def end_sleeps_left_in(self, path):
        """Ends the sleeps whose pids a fake relay wrote to path, should one outlive its relay."""
        for pid in map(int, testbed.read_text(path).split()):
            if pid_alive(pid) and testbed.read_text("/proc/%d/comm" % pid).strip() == "sleep":
                os.kill(pid, signal.SIGKILL)


class SlowLogReader(threading.Thread):
    """Reads a pipe 64 KiB at a time every 20 ms, as a slow log collector
    would; keeps the lines that are not a flood of x."""

    def __init__(self, fd):
        super().__init__(daemon=True)
        self.fd = fd
        self.lines = []
        self.flood_lines = 0
        self.lock = threading.Lock()

    def run(self):
        rest = b""
        while True:
            data = os.read(self.fd, 65536)
            if not data:
                break
            *lines, rest = (rest + data).split(b"\n")
            if rest and not rest.strip(b"x"):
                rest = b"x"  # an unfinished run of x need not be kept whole
            with self.lock:
                for line in lines:
                    if line and not line.strip(b"x"):
                        self.flood_lines += 1
                    else:
                        self.lines.append(line.decode(errors="replace"))
            time.sleep(0.02)
        os.close(self.fd)

    def text(self):
        with self.lock:
            return "".join(line + "\n" for line in self.lines)


class ProcessSampler(threading.Thread):
    """The largest VmRSS of a process and the bytes it has read, every 10 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.most_rss_kb = 0
        self.read_bytes = 0
        self.samples = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(0.01):
            try:
                rss = proc_field("/proc/%d/status" % self.pid, "VmRSS")
                self.read_bytes = proc_field("/proc/%d/io" % self.pid, "rchar")
            except (FileNotFoundError, ProcessLookupError):
                return
            self.most_rss_kb = max(self.most_rss_kb, rss)
            self.samples += 1


class Flood(FakeRelayTestCase):
    FLOODING = """\
    import os
    import time
    os.write(2, b"%s")
    for _ in range(3):
        os.write(1, b"WritePacket Success!\\n")
    chunk = b"x" * (1 << 20)
    for _ in range(200):
        os.write(2, chunk)
    time.sleep(1000)
    """ % NOTICES

    def test_endless_stderr_line_with_a_slow_log_reader(self):
        relay = self.fake_relay("flooding", self.FLOODING, testbed.PYTHON)
        read_end, write_end = os.pipe()
        # AddressSanitizer holds freed blocks back, 256 MiB by default: in a
        # sanitizer build, the bound below is then about the supervisor's own.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16")
        try:
            proc = self.supervise_relay(relay, "--stall", "1", log=write_end, env=env)
        finally:
            os.close(write_end)
        reader = SlowLogReader(read_end)
        reader.start()
        sampler = ProcessSampler(proc.pid)
        sampler.start()
        self.addCleanup(sampler.done.set)

        def what(event):
            return lambda: "%s (read %d MiB; log: %r)" % (event, sampler.read_bytes // MIB, reader.text())
        wait_for(lambda: self.restarts(proc, "no_packets") >= 1, 60, what("a restart for the stall"))
        # Well past the bound below: a supervisor that kept what it read would exceed it.
        wait_for(lambda: sampler.read_bytes >= 100 * MIB, 120, what("100 MiB of the relay's stderr read"))
        wait_for(lambda: "lines of the log: it was not read fast enough\n" in reader.text(), 60,
                 what("the dropped lines to be reported"))
        # Behind the relay's lines still queued for the slow reader.
        restarted = re.compile(r"no packet for 1 s after 3 relayed; stopped the relay \(pid \d+\): "
                               r"killed by SIGTERM; restarting it in 1 s\n")
        wait_for(lambda: restarted.search(reader.text()), 60, what("the restart's line to be read"))
        self.assertRegex(reader.text(), r"(?m)^dropped [0-9,]+ lines of the log: it was not read fast enough$")
        self.assertGreater(reader.flood_lines, 0, "some of the flood passed on")
        # Stopped in the middle of a flood.
        flooded = sampler.read_bytes
        wait_for(lambda: sampler.read_bytes >= flooded + 16 * MIB, 60, what("another relay's flood"))
        proc.send_signal(signal.SIGTERM)
        sent = time.monotonic()
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assertLess(time.monotonic() - sent, 3.0, "SIGTERM to exit")
        sampler.done.set()
        sampler.join()
        self.assertGreater(sampler.samples, 10)
        self.assertLess(sampler.most_rss_kb, 64 * 1024, "the supervisor's VmRSS in kB")
        reader.join(timeout=30)
        self.assertIn("SIGTERM received; ", reader.text())

    def test_a_terminal_nobody_reads(self):
        # A frozen ssh session: the terminal takes a few KiB and then nothing,
        # and says it is writable whenever a few bytes fit. Another user than
        # the terminal's (runuser, su, setpriv) cannot open it anew, and has
        # only the blocking description it was given.
        relay = self.fake_relay("flooding", self.FLOODING, testbed.PYTHON)
        for who in ("the terminal's owner", "another user"):
            with self.subTest(who):
                preexec, metrics, name, supervisor = None, None, "supervisor", None
                if who == "another user":
                    preexec, folder, supervisor = self.as_nobody()
                    name = "supervisor-nobody"
                    metrics = os.path.join(folder, name + ".prom")
                master, slave = os.openpty()
                self.addCleanup(os.close, master)
                try:
                    proc = self.supervise_relay(relay, "--stall", "1", name=name, log=slave, metrics=metrics,
                                                preexec=preexec, supervisor=supervisor)
                finally:
                    os.close(slave)
                wait_for(lambda: self.restarts(proc, "no_packets") >= 2, 60, "two restarts for the stall")
                proc.send_signal(signal.SIGTERM)
                sent = time.monotonic()
                self.assertEqual(proc.wait(timeout=30), 0)
                self.assertLess(time.monotonic() - sent, 3.0, "SIGTERM to exit")
                self.assertEqual(self.metric(proc, "feedrelay_state", '{state="stopped"}'), 1)
                # It did write to the terminal, as much as it took.
                os.set_blocking(master, False)
                self.assertTrue(os.read(master, 4096).startswith(b"started the relay "))


class Signals(FakeRelayTestCase):
    def test_stopping_signals_end_relay_and_supervisor(self):
        relay = self.healthy_relay()
        for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                name = "supervisor-" + sig.name
                proc = self.supervise_relay(relay, name=name)
                self.wait_for_log("relaying: first packet written", name)
                pid = self.relay_pid(proc)
                proc.send_signal(sig)
                self.assertEqual(proc.wait(timeout=30), 0)
                # Reaped before the supervisor exited: not even a zombie.
                self.assertFalse(os.path.exists("/proc/%d" % pid), "relay %d left behind" % pid)
                self.assertIn("%s received; stopping the relay (pid %d)\n" % (sig.name, pid), self.log(name))
                self.assertRegex(self.log(name), r"the relay \(pid %d\) stopped: killed by SIGTERM; exiting\n" % pid)
                values = self.metrics(proc)
                self.assertEqual(values[("feedrelay_state", '{state="stopped"}')], 1)
                self.assertEqual(values[("feedrelay_state", '{state="relaying"}')], 0)
                self.assertEqual(values[("feedrelay_relay_start_time_seconds", None)], 0)

    def test_other_signals_change_nothing(self):
        proc = self.supervise_relay(self.healthy_relay(talking=True))
        self.wait_for_log("relaying: first packet written")
        pid = self.relay_pid(proc)

        def last_frame():
            frames = re.findall(r"^\[fake @ 0x1\] frame (\d+)$", self.log(), re.M)
            return int(frames[-1]) if frames else 0
        for sig in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGPIPE):
            with self.subTest(signal=sig.name):
                frame = last_frame()
                proc.send_signal(sig)
                # Two more of the relay's lines: the supervisor has gone on reading and logging since.
                wait_for(lambda: proc.poll() is not None or last_frame() >= frame + 50, 30,
                         lambda: "the log to go on after %s (log: %r)" % (sig.name, self.log()))
                self.assertIsNone(proc.poll(), "the supervisor ended on %s" % sig.name)
                self.assertEqual(children(proc.pid), [pid], "the same relay")
        self.assertEqual(self.restarts(proc), 0)
        self.assertEqual(self.stop(proc), 0)
        self.assertIn("SIGTERM received; stopping the relay (pid %d)\n" % pid, self.log())

    # How the supervisor may find itself started: its parent's choice, kept across exec.
    INHERITED = [
        ("SIGCHLD ignored", True, ()),
        ("TERM, INT, HUP and CHLD blocked", False, (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGCHLD)),
        ("both", True, (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGCHLD)),
    ]
    # Ends by itself with status 3 twice, then stays.
    EXITING_TWICE = """\
    import os
    import sys
    import time
    starts = __file__ + ".starts"
    with open(starts, "a") as f:
        f.write("%d\\n" % os.getpid())
    with open(starts) as f:
        if len(f.read().split()) <= 2:
            time.sleep(0.2)
            sys.exit(3)
    time.sleep(1000)
    """

    def test_inherited_signal_dispositions_and_mask(self):
        for index, (what, ignore_chld, blocked) in enumerate(self.INHERITED):
            with self.subTest(what):
                def preexec(ignore_chld=ignore_chld, blocked=blocked):
                    if ignore_chld:
                        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
                    signal.pthread_sigmask(signal.SIG_BLOCK, blocked)
                name = "supervisor-%d" % index
                relay = self.fake_relay("exiting-%d" % index, self.EXITING_TWICE, testbed.PYTHON)
                proc = self.supervise_relay(relay, name=name, preexec=preexec)
                starts = relay + ".starts"
                wait_for(lambda: len(testbed.read_text(starts).split()) >= 3, 30,
                         lambda: "three starts (log: %r)" % self.log(name))
                first, second, third = map(int, testbed.read_text(starts).split())
                wait_for(lambda: children(proc.pid) == [third], 30, "the third relay to be the one running")
                for pid in (first, second):
                    self.wait_for_log("the relay (pid %d) ended by itself: exit status 3; restarting it" % pid, name)
                self.assertEqual(self.restarts(proc, "exited"), 2)
                self.assertEqual(self.stop(proc), 0)
                self.assertIn("the relay (pid %d) stopped: killed by SIGTERM; exiting\n" % third, self.log(name))
                self.assertFalse(os.path.exists("/proc/%d" % third), "relay %d left behind" % third)


class Stopping(FakeRelayTestCase):
    def test_a_stop_states_the_attempts_not_yet_logged(self):
        # Says why and ends, again and again, the waits cut to 0.1 s: three
        # attempts in full, the rest counted, and stopped within the minute.
        cause = "[tcp @ 0x1] Connection to tcp://127.0.0.1:554 failed: Connection refused"
        proc = self.supervise_relay(self.fake_relay("refused", """\
            echo '%s' >&2
            exit 1
            """ % cause), "--backoff-max", "0.1")
        self.wait_for_restarts(proc, "exited", 10)
        self.assertEqual(self.stop(proc), 0)
        log = self.log()
        lines = log.splitlines()
        in_full = re.findall(r"^the relay \(pid \d+\) ended by itself: exit status 1; restarting it in 0.1 s$", log, re.M)
        self.assertEqual(len(in_full), 3, log)
        counted = [i for i, line in enumerate(lines) if line.startswith("relay still ends by itself: ")]
        self.assertEqual(len(counted), 1, log)
        self.assertRegex(lines[counted[0]], r"^relay still ends by itself: [0-9,]+ attempts? in the last \d+ s; "
                                            r"last from the relay: %s$" % re.escape(cause))
        self.assertTrue(lines[-1].endswith("; exiting"), log)
        # The count, then the last relay's own line if it had one, then the exit line.
        self.assertIn(len(lines) - counted[0], (2, 3), log)
        count = int(re.search(r": ([0-9,]+) attempts? ", lines[counted[0]]).group(1).replace(",", ""))
        self.assertEqual(3 + count, self.restarts(proc, "exited"), "every restart told")

    def test_the_time_to_the_first_packet_is_never_overstated(self):
        # Notices at once, a library line every 50 ms, and the first packet
        # 0.6 s after the relay's start; it notes when it wrote it.
        relay = self.fake_relay("chatty-start", """\
            import os
            import time
            begun = time.monotonic()
            os.write(2, b"%s")
            while time.monotonic() - begun < 0.6:
                os.write(2, b"[fake @ 0x1] probing\\n")
                time.sleep(0.05)
            os.write(1, b"WritePacket Success!\\n")
            written = time.monotonic()
            with open(__file__ + ".written", "w") as f:
                f.write(repr(written))
            time.sleep(1000)
            """ % NOTICES, testbed.PYTHON)
        launched = time.monotonic()
        proc = self.supervise_relay(relay)
        self.wait_for_log("relaying: first packet written ")
        reported = int(re.search(r"first packet written (\d+) s after the start", self.log()).group(1))
        written = float(testbed.read_text(relay + ".written"))
        # The supervisor's start came after its launch.
        self.assertLessEqual(reported, int(written - launched), "seconds from the launch to the packet's writing")
        self.assertEqual(self.stop(proc), 0)


class Judgement(FakeRelayTestCase):
    # Healthy relays that a limit under the supervisor's rest between reads
    # must not catch out: lines on stderr read before the waiting packets,
    # and a start that completes within the limit with a line in between.
    SHORT_LIMITS = [
        ("packets only", lambda self: self.healthy_relay()),
        ("packets and stderr lines", lambda self: self.healthy_relay(talking=True)),
        ("a start of 0.2 s", lambda self: self.fake_relay("slow-start", """\
            echo 'Open input file  rtsp://x success' >&2
            sleep 0.1
            echo '[fake @ 0x1] probing' >&2
            sleep 0.1
            echo ' Open output file success rtmp://y' >&2
            while :; do echo 'WritePacket Success!'; sleep 0.02; done
            """)),
    ]

    def test_short_limits_with_a_healthy_relay(self):
        for what, relay in self.SHORT_LIMITS:
            with self.subTest(what):
                name = "short-" + what.split()[-1]
                proc = self.supervise_relay(relay(self), "--stall", "0.3", "--open-timeout", "0.3", name=name)
                pid = self.relay_pid(proc)
                # Four seconds of packets and more, as counted by the supervisor.
                wait_for(lambda: (self.metric(proc, "feedrelay_packets_written_total") or 0) >= 200, 60,
                         lambda: "200 packets in the metrics (log: %r)" % self.log(name))
                self.assertEqual(self.restarts(proc), 0, self.log(name))
                self.assertEqual(children(proc.pid), [pid])
                self.assertEqual(self.metric(proc, "feedrelay_state", '{state="relaying"}'), 1)
                self.assertNotIn("stopped the relay", self.log(name))
                self.assertEqual(self.stop(proc), 0)

    # The message comes without a line break, so that it is whole only once
    # the relay has gone. Its pipe ends a moment before the relay does: the
    # second relay makes that moment long.
    ENDING_UNTERMINATED = [
        ("at once", "exit 1\n"),
        ("its stderr closed first", "exec 2>&-\nsleep 0.5\nexit 1\n"),
    ]

    def test_start_failure_read_after_the_relay_ended(self):
        for index, (what, end) in enumerate(self.ENDING_UNTERMINATED):
            with self.subTest(what):
                name = "unterminated-%d" % index
                relay = self.fake_relay(name, "printf 'Input file open input failed' >&2\n" + end)
                proc = self.supervise_relay(relay, name=name)
                self.wait_for_restarts(proc, "exited", 2)
                self.assertEqual(self.restarts(proc, "start_failed"), 0, self.log(name))
                self.assertRegex(self.log(name), r"(?m)^Input file open input failed\nthe relay \(pid \d+\) "
                                                 r"ended by itself: exit status 1; restarting it in 1 s$")
                self.assertNotIn("stopped the relay", self.log(name))
                self.assertEqual(self.stop(proc), 0)

    def test_start_failure_with_more_text_on_its_line(self):
        started = time.monotonic()
        proc = self.supervise_relay(self.fake_relay("refused", """\
            printf 'Open input file  rtsp://x success\\n' >&2
            printf 'open avio failed[rtmp @ 0x1] Server error: Already publishing\\n' >&2
            exec sleep 1000
            """))
        # Long before the open time-out of 20 s.
        self.wait_for_restarts(proc, "start_failed", timeout=10)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(self.restarts(proc, "open_timeout"), 0)
        pid = re.search(r"started the relay .* \(pid (\d+)\)\n", self.log()).group(1)
        self.wait_for_log("RTMP server not accepting the stream (open avio failed); stopped the relay (pid %s): "
                          "killed by SIGTERM; restarting it in 1 s\n" % pid)


class RelayProcesses(FakeRelayTestCase):
    # Each is a file with the x bit that exec refuses, and the error it gives.
    UNRUNNABLE = [
        ("an interpreter that is missing", "#!/nonexistent/interpreter\n", "No such file or directory"),
        ("junk", "junk, not a program\n", "Exec format error"),
        ("a directory", None, "Permission denied"),
    ]

    def test_relay_that_cannot_be_executed(self):
        for index, (what, content, error) in enumerate(self.UNRUNNABLE):
            with self.subTest(what):
                relay = os.path.join(self.bed.dir, "unrunnable-%d" % index)
                if content is None:
                    os.mkdir(relay)
                else:
                    with open(relay, "w") as f:
                        f.write(content)
                    os.chmod(relay, 0o755)
                name = "supervisor-%d" % index
                line = "cannot run the relay %s: %s; trying again in " % (relay, error)
                started = time.monotonic()
                proc = self.supervise_relay(relay, name=name)
                arrivals = []
                while len(arrivals) < 3:
                    seen = self.log(name).count(line)
                    arrivals += [time.monotonic()] * (seen - len(arrivals))
                    self.assertLess(time.monotonic() - started, 30, "three attempts (log: %r)" % self.log(name))
                    time.sleep(0.01)
                self.assertLess(arrivals[0] - started, 5, "the first attempt's error")
                # The waits of 1 s and 2 s both passed: a line can only be
                # seen late, never early, so each is judged from the start.
                since = ["%.2f" % (t - started) for t in arrivals]
                self.assertGreaterEqual(arrivals[1] - started, 1 - 0.1, "attempts seen at %s s" % since)
                self.assertGreaterEqual(arrivals[2] - started, 1 + 2 - 0.1, "attempts seen at %s s" % since)
                self.assertIn(line + "1 s\n", self.log(name))
                self.assertIn(line + "2 s\n", self.log(name))
                wait_for(lambda: self.restarts(proc, "exec_failed") >= 3, 10, "three exec failures in the metrics")
                self.assertEqual(self.restarts(proc), self.restarts(proc, "exec_failed"))
                self.assertNotIn("ended by itself", self.log(name))
                self.assertEqual(self.stop(proc), 0)

    # Leaves a sleep of its own behind, then stalls or ends.
    WITH_A_CHILD = """\
    sleep 1000 &
    echo $! >> "$0.sleeps"
    printf '%s' >&2
    echo 'WritePacket Success!'
    echo 'WritePacket Success!'
    %%s
    """ % NOTICES

    def test_what_the_relay_started_goes_with_it(self):
        for what, ending, reason in (("stalls", "wait", "no_packets"), ("exits", "exit 0", "exited")):
            with self.subTest(what):
                relay = self.fake_relay("parent-" + what, self.WITH_A_CHILD % ending)
                sleeps = relay + ".sleeps"
                proc = self.supervise_relay(relay, "--stall", "1", name="supervisor-" + what)
                try:
                    wait_for(lambda: testbed.read_text(sleeps).split(), 30, "the relay's sleep")
                    first = int(testbed.read_text(sleeps).split()[0])
                    self.wait_for_restarts(proc, reason)
                    wait_for(lambda: not pid_alive(first), 10, "the first relay's sleep %d to be gone" % first)
                    wait_for(lambda: len(testbed.read_text(sleeps).split()) >= 2, 30, "the next relay's sleep")
                    self.assertEqual(self.stop(proc), 0)
                finally:
                    self.bed.kill(proc)
                    self.end_sleeps_left_in(sleeps)


class MetricsFile(FakeRelayTestCase):
    def watch_rewrites(self, path, count, check=None, until=None, timeout=60):
        """Reads path until count different files have been seen at it and
        until() holds; check gets each text read."""
        inodes = set()
        deadline = time.monotonic() + timeout
        while len(inodes) < count or (until and not until()):
            self.assertLess(time.monotonic(), deadline, "rewrites seen: %d" % len(inodes))
            try:
                with open(path) as f:
                    text = f.read()
                    inodes.add(os.fstat(f.fileno()).st_ino)
            except FileNotFoundError:
                continue
            if check:
                check(text)
            time.sleep(0.001)
        return inodes

    def assertNoTemporaries(self, path):
        folder, base = os.path.split(path)
        self.assertEqual([f for f in os.listdir(folder) if f.startswith(base + ".tmp.")], [])

    def test_symlink_at_the_temporary_name_is_left_alone(self):
        path = os.path.join(self.bed.dir, "supervisor.prom")
        victim = os.path.join(self.bed.dir, "victim")
        with open(victim, "w") as f:
            f.write("not for the supervisor\n")
        os.chmod(victim, 0o600)
        before = os.stat(victim)
        os.symlink(victim, path + ".tmp")
        proc = self.supervise_relay(self.fake_relay("rewriting", REWRITING % (NOTICES, 0)), "--backoff-max", "0.1")
        self.watch_rewrites(path, 20)
        self.assertEqual(self.stop(proc), 0)
        self.assertEqual(testbed.read_text(victim), "not for the supervisor\n")
        after = os.stat(victim)
        self.assertEqual((after.st_ino, after.st_mode, after.st_mtime_ns), (before.st_ino, before.st_mode,
                                                                             before.st_mtime_ns))
        # Readable by a collector running as another user.
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
        parse_metrics(testbed.read_text(path))
        self.assertNoTemporaries(path)

    def test_two_supervisors_on_one_file(self):
        path = os.path.join(self.bed.dir, "shared.prom")
        # The first one's relays write a packet each, the second one's none:
        # their counts tell their texts apart.
        procs = [self.supervise_relay(self.fake_relay("writing", REWRITING % (NOTICES, 1)), "--backoff-max", "0.1",
                                      name="first", metrics=path)]
        wait_for(lambda: self.metric(procs[0], "feedrelay_packets_written_total"), 30, "the first one's metrics")
        procs.append(self.supervise_relay(self.fake_relay("quiet", REWRITING % (NOTICES, 0)), "--backoff-max", "0.1",
                                          name="second", metrics=path))
        seen = set()

        def check(text):
            # Raises on a torn or mixed text.
            seen.add(parse_metrics(text)[("feedrelay_packets_written_total", None)] > 0)
        self.watch_rewrites(path, 40, check=check, until=lambda: seen == {True, False})
        for proc in procs:
            self.assertEqual(self.stop(proc), 0)
            self.assertNotIn("cannot write the metrics", self.log(proc.name))
        parse_metrics(testbed.read_text(path))
        self.assertNoTemporaries(path)


if __name__ == "__main__":
    supervised.main()
