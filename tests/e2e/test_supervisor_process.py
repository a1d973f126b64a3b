"""The supervisor as a process: its arguments, its ending, its metrics file.

Run inside a private network namespace: test_supervisor_process.py RELAY_BINARY.
"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import supervised  # noqa: E402
from supervised import SupervisorTestCase, children, parse_metrics, pid_alive, wait_for  # noqa: E402
import testbed  # noqa: E402


class Ending(SupervisorTestCase):
    def test_sigterm_ends_the_relay_and_exits_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                self.start_relaying("--packet-lines")
                relay = self.relay_pid(self.supervisor)
                # nginx may have its packets before the supervisor has read
                # the relay's lines about them.
                wait_for(lambda: "WritePacket Success!\n" in self.bed.stdout("supervisor"), 30,
                         "--packet-lines to pass the packet lines on")
                self.supervisor.send_signal(sig)
                self.assertEqual(self.supervisor.wait(timeout=30), 0)
                # Reaped by the supervisor before it exited: not even a zombie.
                self.assertFalse(os.path.exists("/proc/%d" % relay), "relay %d left behind" % relay)
                self.assertIn("%s received; stopping the relay (pid %d)\n" % (sig.name, relay), self.log())
                self.assertNotIn("WritePacket", self.log())
                self.bed.stop()

    def test_relay_dies_with_a_killed_supervisor(self):
        # A relaying one also dies of its broken pipes; one waiting for a
        # silent camera writes nothing, so only the death signal ends it.
        for case in ("relaying", "waiting for a silent camera"):
            with self.subTest(case):
                bed = self.bed = testbed.Testbed(self.relay_binary)
                try:
                    if case == "relaying":
                        self.start_relaying()
                    else:
                        bed.start_fake_source("silent")
                        self.supervisor = self.supervise()
                    relay = self.relay_pid(self.supervisor)
                    self.supervisor.send_signal(signal.SIGKILL)
                    self.supervisor.wait(timeout=30)
                    self.assertNoRelayLeft(relay)
                    self.assertEqual(bed.stdout("supervisor"), "", "no packet lines by default")
                finally:
                    bed.stop()
                    bed.remove()

    def test_metrics_are_always_whole_while_rewritten(self):
        self.start_relaying()
        path = self.supervisor.metrics_path
        inodes, reads = set(), 0
        # Read all along, until two refreshes (5 s apart) have replaced it;
        # the deadline only guards against a supervisor that never does.
        deadline = time.monotonic() + 120
        while len(inodes) < 3 and time.monotonic() < deadline:
            with open(path) as f:
                text = f.read()
                inodes.add(os.fstat(f.fileno()).st_ino)
            values = parse_metrics(text)
            reads += 1
        self.assertGreaterEqual(len(inodes), 3, "rewrites seen in %d reads" % reads)
        self.assertEqual(values[("feedrelay_state", '{state="relaying"}')], 1)
        self.assertGreater(values[("feedrelay_packets_written_total", None)], 100)
        self.assertLess(values[("feedrelay_seconds_since_last_success", None)], 3)
        self.assertAlmostEqual(values[("feedrelay_relay_start_time_seconds", None)], time.time(), delta=120)
        self.assertFalse(os.path.exists(path + ".tmp") and len(inodes) == 1)


class Arguments(SupervisorTestCase):
    def run_supervisor(self, *args):
        return subprocess.run([testbed.supervisor_binary(self.relay_binary), *args], capture_output=True, text=True,
                              timeout=30)

    def test_bad_arguments_get_one_message_a_hint_and_status_2(self):
        # Not the whole usage: a unit failing on a bad value keeps every line in the journal.
        for args, message in ((["--stall"], "--stall needs a value"),
                              (["--stall", "0"], "--stall wants seconds from 0.1 to 86400, not '0'"),
                              (["--open-timeout", "soon"], "--open-timeout wants seconds from 0.1 to 86400, not 'soon'"),
                              (["--backoff-max", "-1"], "--backoff-max wants seconds"), (["--verbose"], "'--verbose'"),
                              (["extra"], "unknown argument 'extra'"), (["--relay"], "--relay needs a value")):
            with self.subTest(args=args):
                run = self.run_supervisor(*args)
                self.assertEqual(run.returncode, 2)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 2, run.stderr)
                self.assertTrue(lines[0].startswith("feedrelay-supervise: ") and message in lines[0], lines)
                self.assertIn("--help", lines[1])
                self.assertEqual(run.stdout, "")

    def test_help_and_a_relay_that_cannot_run(self):
        run = self.run_supervisor("--help")
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertIn("--open-timeout SECONDS", run.stdout)
        run = self.run_supervisor("--relay", os.path.join(self.bed.dir, "missing"))
        self.assertEqual(run.returncode, 1)
        self.assertIn("cannot run the relay", run.stderr)

    def test_default_relay_is_the_one_beside_it(self):
        # A copy of the supervisor with no feedrelay beside it names the path it looked for.
        lonely = os.path.join(self.bed.dir, "feedrelay-supervise")
        with open(testbed.supervisor_binary(self.relay_binary), "rb") as f:
            data = f.read()
        with open(lonely, "wb") as f:
            f.write(data)
        os.chmod(lonely, 0o755)
        run = subprocess.run([lonely], capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 1)
        self.assertIn("cannot run the relay %s: No such file" % os.path.join(self.bed.dir, "feedrelay"), run.stderr)


if __name__ == "__main__":
    supervised.main()
