"""The supervisor under test with the real relay, camera and nginx.

Runs inside a private network namespace, like testbed.
"""
import os
import re
import signal
import struct
import subprocess
import sys
import threading
import time

import testbed
from testbed import RelayTestCase, wait_for

PUBLISH = "publish: name='stream10'"
METRIC_LINE = re.compile(r"^([a-z_]+)(\{[a-z_]+=\"[a-z_]+\"\})? ([0-9.]+)$")
METRIC_FAMILIES = ["feedrelay_packets_written_total", "feedrelay_packets_failed_total",
                   "feedrelay_packets_skipped_total", "feedrelay_restarts_total",
                   "feedrelay_state", "feedrelay_seconds_since_last_success", "feedrelay_relay_start_time_seconds"]
# The camera's packets, both ways: no FIN or RST can reach the relay.
DROP_CAMERA = """table inet feedrelay_test {
  chain out {
    type filter hook output priority 0;
    tcp sport 554 drop
    tcp dport 554 drop
  }
}
"""


def media_tags(path):
    """Audio and video tags in an FLV recording (a torn last tag is left out)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return 0
    count, at = 0, 13
    while at + 11 <= len(data):
        size = struct.unpack(">I", b"\0" + data[at + 1:at + 4])[0]
        if at + 11 + size > len(data):
            break
        count += data[at] in (8, 9)
        at += 11 + size + 4
    return count


def away_seconds(line):
    """The time away that a "feed back after ... away" line gives, in seconds; None for another line."""
    match = re.match(r"feed back after (?:(\d+) min )?(\d+) s away, ", line)
    return match and int(match.group(1) or 0) * 60 + int(match.group(2))


class ArrivalWatch:
    """Notes, from a thread of its own, when new media tags reach the
    recording and when success lines reach the supervisor's standard output
    (it needs --packet-lines): what a player and the supervisor see of the
    feed. Each is read on from where it was, so a short interval stays cheap."""

    def __init__(self, case, name="supervisor", interval=0.02):
        self.case = case
        self.lines_path = os.path.join(case.bed.dir, name + ".out")
        self.interval = interval
        self.tags = []     # when new media tags were found
        self.written = []  # when success lines were found: (time, their count so far)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._tag_at = self._line_at = 0
        self._count = 0

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *_):
        self._stop.set()
        self._thread.join()

    def _new_tags(self):
        try:
            with open(self.case.bed.recording, "rb") as f:
                # A new publish starts the recording afresh.
                if os.fstat(f.fileno()).st_size < self._tag_at:
                    self._tag_at = 0
                self._tag_at = max(self._tag_at, 13)
                f.seek(self._tag_at)
                data = f.read()
        except FileNotFoundError:
            return 0
        count, at = 0, 0
        while at + 11 <= len(data):
            if data[at] not in (8, 9, 18):
                self._tag_at = 0  # not at a tag: a recording begun afresh since the last look
                return count
            size = struct.unpack(">I", b"\0" + data[at + 1:at + 4])[0]
            if at + 11 + size + 4 > len(data):
                break  # torn: read again next time
            count += data[at] in (8, 9)
            at += 11 + size + 4
        self._tag_at += at
        return count

    def _new_successes(self):
        try:
            with open(self.lines_path, "rb") as f:
                f.seek(self._line_at)
                data = f.read()
        except FileNotFoundError:
            return 0
        whole = data[:data.rfind(b"\n") + 1]
        self._line_at += len(whole)
        return whole.split(b"\n").count(testbed.SUCCESS_LINE.encode())

    def _run(self):
        while not self._stop.is_set():
            now = time.monotonic()
            if self._new_tags():
                self.tags.append(now)
            new = self._new_successes()
            if new:
                self._count += new
                self.written.append((now, self._count))
            time.sleep(self.interval)

    def longest_silence(self, since):
        """The longest time between two arrivals of tags that ends after since: (its start, its end)."""
        tags = list(self.tags)
        return max(((a, b) for a, b in zip(tags, tags[1:]) if b > since), key=lambda gap: gap[1] - gap[0],
                   default=None)

    def success_seen(self, count):
        """When the count-th success line of the supervisor's output was seen."""
        return min((t for t, total in list(self.written) if total >= count), default=None)


def parse_metrics(text):
    """{(name, label or None): value}; raises AssertionError on a malformed or torn text."""
    if not text.endswith("\n"):
        raise AssertionError("metrics text does not end with a line break: %r" % text[-40:])
    values = {}
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        match = METRIC_LINE.match(line)
        if not match:
            raise AssertionError("malformed metrics line %r" % line)
        values[(match.group(1), match.group(2))] = float(match.group(3))
    names = {name for name, _ in values}
    if names != set(METRIC_FAMILIES):
        raise AssertionError("metric families %s" % sorted(names))
    return values


def children(pid):
    """Pids of the process's children, read off /proc."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except (FileNotFoundError, ProcessLookupError):  # gone before or while it was read
        return []


def start_time(pid):
    """When the process began, in seconds since boot (the kernel's clock
    ticks), or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return int(fields[19]) / os.sysconf("SC_CLK_TCK")


def pid_alive(pid):
    """The pid names a process that has not ended (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone before or while it was read
        return False


def report(what, seconds):
    """Prints a measured time; FEEDRELAY_RECOVERY_LOG collects them for the README's medians."""
    print("\nmeasured: %s: %.2f s" % (what, seconds), file=sys.stderr, flush=True)
    log = os.environ.get("FEEDRELAY_RECOVERY_LOG")
    if log:
        with open(log, "a") as f:
            f.write("%s\t%.3f\n" % (what, seconds))


class SupervisorTestCase(RelayTestCase):
    def tearDown(self):
        subprocess.run(["nft", "delete", "table", "inet", "feedrelay_test"], capture_output=True)
        super().tearDown()

    def supervise(self, *args, name="supervisor"):
        metrics = os.path.join(self.bed.dir, name + ".prom")
        proc = self.bed.start_supervisor(["--metrics", metrics, *args], name=name)
        proc.metrics_path = metrics
        return proc

    def log(self, name="supervisor"):
        return self.bed.stderr(name)

    def log_lines(self, name="supervisor"):
        return self.log(name).split("\n")[:-1]

    def wait_for_log(self, text, name="supervisor", timeout=30):
        wait_for(lambda: text in self.log(name), timeout, lambda: "%r in the log (have %r)" % (text, self.log(name)))

    def metrics(self, proc):
        return parse_metrics(testbed.read_text(proc.metrics_path))

    def restarts(self, proc, reason=None):
        try:
            values = self.metrics(proc)
        except AssertionError:
            return 0  # not written yet
        return sum(v for (name, label), v in values.items()
                   if name == "feedrelay_restarts_total" and (reason is None or label == '{reason="%s"}' % reason))

    def relay_pid(self, proc, timeout=30):
        """The supervisor's one running child."""
        return wait_for(lambda: (children(proc.pid) or [None])[0], timeout, "the supervisor's relay")

    def publishes(self):
        return self.bed.nginx_log().count(PUBLISH)

    def wait_for_media_after(self, publishes, timeout=60):
        """Polls until a publish after the given count has brought packets to
        nginx (each publish starts the recording afresh); returns when."""
        bed = self.bed
        wait_for(lambda: self.publishes() > publishes and media_tags(bed.recording) > 0, timeout,
                 lambda: "packets at nginx (supervisor log: %r)" % self.log(), interval=0.02)
        return time.monotonic()

    def start_relaying(self, *args, profile=None, camera=()):
        bed = self.bed
        publishes = self.publishes()
        self.camera = bed.start_camera(*(["--profile", profile] if profile else []), *camera)
        self.nginx = bed.start_nginx()
        self.supervisor = self.supervise(*args)
        self.wait_for_media_after(publishes, timeout=90)
        wait_for(lambda: media_tags(bed.recording) > 100, 60, "packets flowing")

    def drop_camera_packets(self):
        subprocess.run(["nft", "-f", "-"], input=DROP_CAMERA, text=True, check=True)

    def pass_camera_packets(self):
        subprocess.run(["nft", "delete", "table", "inet", "feedrelay_test"], check=True)

    def assertNoRelayLeft(self, pid, timeout=10):
        wait_for(lambda: not pid_alive(pid), timeout, "relay %d to be gone" % pid)


def main():
    testbed.main()


__all__ = ["SupervisorTestCase", "ArrivalWatch", "away_seconds", "media_tags", "parse_metrics", "children", "pid_alive",
           "report", "wait_for", "signal", "main"]
