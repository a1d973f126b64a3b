#!/usr/bin/python3
"""Cameras set on the machine (feedrelay@NAME), under a real systemd booted
in a container.

Run as test_units.py is (units_under_systemd.sh SOURCE BUILD test_cameras.py),
inside a private network namespace. The test makes a bridge there at
192.0.2.1/24 and puts each test camera in a network namespace of its own at
192.0.2.x on it (one on port 8554, one reached by a host name from the
container's /etc/hosts), each with its own picture size, so that each stream read
back at live/NAME tells which camera it came from. The container shares the
test's namespace: it reaches the cameras over the bridge, and its RTMP
server listens on 127.0.0.1:1935 for the players started here. It gets
CAP_NET_ADMIN, which nspawn drops for a container sharing the network:
without it systemd cannot bring up the loopback of the relays' private
namespaces. Nothing leaves the test's namespace.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import testbed  # noqa: E402
import test_units  # noqa: E402
from testbed import PYTHON, wait_for  # noqa: E402
from test_units import DYNAMIC_UIDS, metric  # noqa: E402

BRIDGE = "fr-cameras"
# name: (the camera's address on the bridge, its RTSP port, the address as
# the camera's file gives it, its picture size)
CAMERAS = {
    "garage": ("192.0.2.11", "554", "192.0.2.11", (320, 240)),
    "porch": ("192.0.2.12", "8554", "192.0.2.12:8554", (480, 272)),
    "gate": ("192.0.2.13", "554", "gate-cam.lan", (416, 240)),
}
# A camera's host away, as in a power loss.
HOST_GONE = 10
# The host name of a camera, as the container's /etc/hosts gives it.
HOSTS = "192.0.2.13 gate-cam.lan\n"
# A camera added by a host name that neither /etc/hosts nor DNS knows (the
# container's resolver is out of the test's namespace's reach): its lines
# over a window from its start, and the camera whose address the name is
# given afterwards.
UNRESOLVED = ("nowhere", "nowhere-cam.invalid", "garage")
UNRESOLVED_WINDOW = 30
UNRESOLVED_LINES = 20
# feedrelay.service's own camera, on the container's loopback.
STREAM10_SIZE = (640, 360)
CAMERAS_DIR = "/etc/feedrelay/cameras"
# The one folder node_exporter's textfile collector reads for every feed of
# the box: feedrelay.prom (stream10) and feedrelay@NAME.prom, links to each
# unit's own file.
METRICS_DIR = "/run/feedrelay-metrics"
# Debian's node_exporter, copied into the container and run there as a
# dynamic user on the test's own namespace.
NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"
NODE_EXPORTER_PORT = 9100
COMPANIONS = ("feedrelay-camera@%s.socket", "feedrelay-camera@%s.service", "feedrelay-rtmp@%s.service")
# A connection the forward's address filter drops is given up after this
# long (seconds); one it lets through is made in milliseconds.
CONNECT_WAIT = 10
# A refused camera: the unit fails at its first start, its journal short.
REFUSAL_LIMIT = 30.0
REFUSAL_LINES = 20
# name, the camera's file (None: no file), the one line's text after "FILE: "
REFUSALS = [
    ("Bad_Name", "CAMERA=192.0.2.11\n",
     "the camera name 'Bad_Name' is refused: it wants 1 to 32 lower-case letters, digits or '-'"),
    ("a" * 33, "CAMERA=192.0.2.11\n",
     "the camera name '%s' is refused: it wants 1 to 32 lower-case letters, digits or '-'" % ("a" * 33)),
    ("missing", None, "no such file; add the camera with: feedrelay-cameras add missing ADDRESS[:PORT]"),
    ("nocamera", "FEEDRELAY_STALL=5\n",
     "no CAMERA= line; it wants one such as CAMERA=192.0.2.10 or CAMERA=camera.lan:8554"),
    ("badquad", "CAMERA=300.1.2.3\n",
     "CAMERA='300.1.2.3' is refused: the address is neither IPv4, [IPv6] nor a host name"),
    ("badhost", "CAMERA=bad_host.lan\n",
     "CAMERA='bad_host.lan' is refused: the address is neither IPv4, [IPv6] nor a host name"),
    ("barev6", "CAMERA=2001:db8::10\n",
     "CAMERA='2001:db8::10' is refused: the address is neither IPv4, [IPv6] nor a host name"),
    ("badv6", "CAMERA=[2001:db8:::10]\n",
     "CAMERA='[2001:db8:::10]' is refused: the address is neither IPv4, [IPv6] nor a host name"),
    ("portzero", "CAMERA=192.0.2.11:0\n", "CAMERA='192.0.2.11:0' is refused: the port '0' is not from 1 to 65535"),
    ("porthigh", "CAMERA=[2001:db8::10]:65536\n",
     "CAMERA='[2001:db8::10]:65536' is refused: the port '65536' is not from 1 to 65535"),
    ("stream10", "CAMERA=192.0.2.11\n",
     "the camera name 'stream10' is refused: it is feedrelay.service's own stream"),
    # Split into words on the supervisor's command line: it would add options.
    ("labelled", "CAMERA=192.0.2.11\nFEEDRELAY_PACKET_LINES=--metrics-label camera=porch\n",
     "FEEDRELAY_PACKET_LINES='--metrics-label camera=porch' is refused: it may only be empty or --packet-lines"),
    # Written into the camera's own RTMP server's configuration: an nginx
    # directive after the address, another scheme, a quote.
    *((name, "CAMERA=192.0.2.11\nFEEDRELAY_PUSH=%s\n" % value,
       "FEEDRELAY_PUSH='%s' is refused: it wants rtmp://HOST[:PORT]/APP, APP 1 to 64 letters, digits, '_', '-' or "
       "'.'" % value)
      for name, value in (("pushdirective", "rtmp://192.0.2.20/central;exec"),
                          ("pushhttp", "http://192.0.2.20/central"), ("pushquote", "rtmp://192.0.2.20/cen'tral"))),
    # Kept to root: the camera's units read it as the users made for them.
    ("unreadable", "CAMERA=192.0.2.11\n",
     "it is not readable by the camera's units, which run as users made for them; make it readable: chmod 0644 "
     "/etc/feedrelay/cameras/unreadable.conf", 0o600),
]
# A connection to the shared RTMP server's socket file, which the cameras'
# own RTMP servers push to (status 0 when it connects).
CONNECT_PUSH_SOCKET = ("perl -MSocket -e 'socket(S, AF_UNIX, SOCK_STREAM, 0) or die; "
                       "connect(S, pack_sockaddr_un(\"%s\")) or die \"$!\\n\"'" % test_units.CAMERAS_PUSH_SOCKET)
# Addresses that add refuses: each would write a second line, an option, into
# the camera's file.
ADD_REFUSALS = ["192.0.2.11\nFEEDRELAY_PACKET_LINES=--relay /bin/true", "192.0.2.11:554\nFEEDRELAY_STALL=0.1",
                "[2001:db8::10]\nFEEDRELAY_STALL=0.1"]


class Container(test_units.Container):
    """test_units' booted container, given CAP_NET_ADMIN: systemd brings up
    the loopback of each camera's network namespace. It may load BPF
    programs, with cgroups of the unified hierarchy, so that systemd applies
    IPAddressAllow= (without them it leaves the filter out, saying so at
    debug level alone).

    A cgroup tree of its own, too: nspawn puts the container's tree under
    the cgroup it starts in, which on a host with the legacy hierarchy is the
    unified root for every container, so that the BPF programs would filter
    other containers' processes in cgroups of the same names. So this test
    moves itself into a new unified cgroup first, and out again at the end.
    """

    nspawn_options = ("--capability=CAP_NET_ADMIN", "--system-call-filter=bpf")
    nspawn_environment = {"SYSTEMD_NSPAWN_UNIFIED_HIERARCHY": "1"}

    def __init__(self, root, log_path):
        self.parent_cgroup = re.search(r"(?m)^0::(.*)$", testbed.read_text("/proc/self/cgroup")).group(1).rstrip("/")
        self.own_cgroup = "%s/feedrelay-cameras-%d" % (self.parent_cgroup, os.getpid())
        unified('mkdir "$0%s" && echo %d >"$0%s/cgroup.procs"' % (self.own_cgroup, os.getpid(), self.own_cgroup))
        super().__init__(root, log_path)

    def boot(self):
        # Checked as soon as its systemd runs, before it loads a program.
        init = wait_for(self._find_init, test_units.BOOT_TIMEOUT, lambda: "systemd in the container:\n" + self.console())
        inside = re.search(r"(?m)^0::(.*)$", testbed.read_text("/proc/%d/cgroup" % init)).group(1)
        if not inside.startswith(self.own_cgroup + "/"):
            self.proc.kill()
            raise AssertionError("the container's cgroups are at %s, not under %s" % (inside, self.own_cgroup))
        super().boot()

    def leave_cgroup(self):
        """Back to the cgroup the test came from, and the tree removed once
        the container and the cameras are gone: a BPF program goes with its
        cgroup."""
        # The cameras' processes may still be ending: up to 30 s for the tree to empty.
        # This shell, forked in it, leaves it too.
        unified('for pid in %d $$; do echo $pid >"$0%s/cgroup.procs"; done; for i in $(seq 300); do '
                'grep -qx "populated 0" "$0%s/cgroup.events" && break; sleep 0.1; done; '
                'find "$0%s" -depth -type d -exec rmdir {} +'
                % (os.getpid(), self.parent_cgroup, self.own_cgroup, self.own_cgroup), check=False)


def unified(script, check=True):
    """Runs the shell script with the unified cgroup hierarchy mounted at
    "$0", in a mount namespace of its own."""
    mount = tempfile.mkdtemp(prefix="feedrelay-cgroup-")
    try:
        result = subprocess.run(["unshare", "-m", "sh", "-c", 'mount -t cgroup2 none "$0" && ' + script, mount],
                                capture_output=True, text=True)
    finally:
        os.rmdir(mount)
    if check and result.returncode != 0:
        raise AssertionError("in the unified cgroup hierarchy: %s" % result.stderr)


class Player:
    """A player of live/STREAM that keeps when its data came: ffmpeg copying
    the stream to a pipe, flushed at each packet, read as it comes."""

    def __init__(self, stream):
        self.stream = stream
        self.proc = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-i", "rtmp://127.0.0.1:1935/live/" + stream,
                                      "-map", "0", "-c", "copy", "-flush_packets", "1", "-f", "flv", "pipe:1"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     preexec_fn=testbed._die_with_parent)
        self.times = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while self.proc.stdout.read1(65536):
            self.times.append(time.time())  # the journal's clock

    def longest_gap(self):
        """Ends the player; the longest wait between two reads, in seconds.
        It fails if the player ended by itself: its stream was cut."""
        if self.proc.poll() is not None:
            raise AssertionError("the player of live/%s ended (status %s)" % (self.stream, self.proc.returncode))
        self.proc.kill()
        self.proc.wait()
        self.reader.join(timeout=10)
        self.proc.stdout.close()
        return max(b - a for a, b in zip(self.times, self.times[1:]))


def run(*argv):
    subprocess.run(argv, check=True, capture_output=True)


def start_camera_host(bed, index, name, address, port, size):
    """A network namespace of its own at address on the bridge, with a test
    camera in it; the pid of the process that holds the namespace."""
    holder = bed._start("host-" + name, ["unshare", "-n", "sleep", "infinity"])
    ours = os.readlink("/proc/self/ns/net")
    wait_for(lambda: os.readlink("/proc/%d/ns/net" % holder.pid) != ours, 30, "the camera's namespace")
    inside = ["nsenter", "-t", str(holder.pid), "-n"]
    run("ip", "link", "add", "fr-cam%d" % index, "type", "veth", "peer", "name", "eth0", "netns", str(holder.pid))
    run("ip", "link", "set", "fr-cam%d" % index, "master", BRIDGE, "up")
    run(*inside, "ip", "link", "set", "lo", "up")
    run(*inside, "ip", "address", "add", address + "/24", "dev", "eth0")
    run(*inside, "ip", "link", "set", "eth0", "up")
    start_camera(bed, holder.pid, name, address, port, size)
    return holder.pid


def start_camera(bed, holder, name, address, port, size):
    """The test camera's RTSP server in the namespace that holder holds, once it listens."""
    camera = bed._start("camera-" + name, ["nsenter", "-t", str(holder), "-n", PYTHON,
                                           os.path.join(testbed.HERE, "rtsp_camera.py"),
                                           "--address", address, "--port", port,
                                           "--width", str(size[0]), "--height", str(size[1])])
    wait_for(lambda: "ready" in bed.stdout("camera-" + name) or camera.poll() is not None, 60,
             "camera %s to listen" % name)
    if camera.poll() is not None:
        raise AssertionError("camera %s exited: %s" % (name, bed.stderr("camera-" + name)))
    return camera


class CamerasUnderSystemd(unittest.TestCase):
    """One boot for the whole sequence: the steps run in their numbered order."""

    root = None
    package = None
    upgrade = None

    @classmethod
    def setUpClass(cls):
        cls.bed = testbed.Testbed(None)
        cls.container = Container(cls.root, os.path.join(cls.bed.dir, "console.log"))
        try:
            run("ip", "link", "add", BRIDGE, "type", "bridge")
            run("ip", "address", "add", "192.0.2.1/24", "dev", BRIDGE)
            run("ip", "link", "set", BRIDGE, "up")
            cls.hosts = {name: start_camera_host(cls.bed, index, name, address, port, size)
                         for index, (name, (address, port, _, size)) in enumerate(sorted(CAMERAS.items()))}
            cls.bed.start_camera()  # feedrelay.service's, on the loopback
            cls.container.boot()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        # Powers the container off and ends the cameras, as test_units does.
        try:
            test_units.UnitsUnderSystemd.__dict__["tearDownClass"].__func__(cls)
        finally:
            cls.container.leave_cgroup()

    # -- helpers -------------------------------------------------------------
    def cameras(self, *argv):
        return self.container.run("feedrelay-cameras", *argv, check=False)

    def journal(self, name, seen=0):
        unit = "feedrelay@%s.service" % name
        return [text for _, text in self.container.journal_entries(unit)[seen:] if text]

    def play(self, stream, seconds=3, timeout=60):
        """ffprobe's view of a few seconds of live/STREAM, played from the container's RTMP server."""
        out = os.path.join(self.bed.dir, "%s-%d.flv" % (stream, time.monotonic_ns()))
        player = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", "rtmp://127.0.0.1:1935/live/" + stream,
                                 "-t", str(seconds), "-map", "0", "-c", "copy", "-f", "flv", out],
                                capture_output=True, text=True, timeout=timeout)
        self.assertEqual(player.returncode, 0, "the player of live/%s: %s" % (stream, player.stderr))
        return testbed.probe(out)

    def assertPlaysAtSize(self, stream, size):
        info = self.play(stream)
        self.assertEqual(sorted(s["codec_name"] for s in info["streams"]), ["aac", "h264"], stream)
        video = [s for s in info["streams"] if s["codec_type"] == "video"][0]
        self.assertEqual((video["width"], video["height"]), size, "live/%s is its own camera's picture" % stream)
        self.assertGreater(len([p for p in info["packets"] if p["codec_type"] == "video"]), 10, stream)

    def relay_pids(self, name):
        """The supervisor of feedrelay@NAME and its relay (container pids)."""
        main = self.container.main_pid("feedrelay@%s.service" % name)
        if not main:
            return None
        children = testbed.read_text(self.container.path("/proc/%d/task/%d/children" % (main, main))).split()
        return children and (main, int(children[0]))

    def netns(self, pid):
        return os.readlink(self.container.path("/proc/%d/ns/net" % pid))

    def status(self, pid):
        return testbed.read_text(self.container.path("/proc/%d/status" % pid))

    def assertDynamicUserWithoutCapabilities(self, pid, what):
        uid = test_units._status_uid(self.status(pid))
        self.assertIn(uid, DYNAMIC_UIDS, "%s runs as uid %s" % (what, uid))
        self.assertRegex(self.status(pid), r"(?m)^CapEff:\s+0+$", what + " has no capabilities")
        self.assertRegex(self.status(pid), r"(?m)^NoNewPrivs:\s+1$", what)

    def private_kb(self, pid):
        """Memory of the process that no other process shares: Private_Clean plus Private_Dirty."""
        rollup = testbed.read_text(self.container.path("/proc/%d/smaps_rollup" % pid))
        return sum(int(kb) for kb in re.findall(r"(?m)^Private_(?:Clean|Dirty):\s+(\d+) kB$", rollup))

    def exposure(self, unit):
        """systemd-analyze security's rating of the running unit (lower is safer)."""
        out = self.container.run("systemd-analyze", "security", "--no-pager", unit).stdout
        return float(re.search(r"Overall exposure level for \S+: (\d+\.\d+)", out).group(1))

    def processes_of(self, name):
        """Container processes in any of camera NAME's units."""
        found = []
        for pid, comm, _ in self.container.processes():
            cgroup = testbed.read_text(self.container.path("/proc/%d/cgroup" % pid))
            if re.search(r"/feedrelay[a-z-]*@%s\.service" % re.escape(name), cgroup):
                found.append((pid, comm))
        return found

    def written(self, name):
        text = testbed.read_text(self.container.path("%s/feedrelay@%s.prom" % (METRICS_DIR, name)))
        return metric(text, 'feedrelay_packets_written_total{camera="%s"}' % name) or 0

    def players_except(self, name):
        """Players of every camera's stream but NAME's, once each receives."""
        players = [Player(other) for other in sorted(CAMERAS) if other != name]
        for player in players:
            wait_for(lambda: len(player.times) > 10, 60, "the player of live/%s to receive" % player.stream)
        return players

    def assertOthersWentOn(self, name, players, before, written, since):
        """The other cameras' relays kept their pids and relayed on, and their
        players read on to the end; their longest gaps, printed by the caller."""
        for other in CAMERAS:
            if other != name:
                self.assertEqual(self.relay_pids(other), before[other], "camera %s's relay went on" % other)
                self.assertGreater(self.written(other), written[other] + 100, "camera %s kept relaying" % other)
        for player in players:
            wait_for(lambda: player.times[-1] > since, 30, "the player of live/%s to read on" % player.stream)
        return {player.stream: player.longest_gap() for player in players}

    def feed_back(self, name, seen):
        """The time of the supervisor's first "feed back after" line since entry seen."""
        def found():
            entries = self.container.journal_entries("feedrelay@%s.service" % name)[seen:]
            return [at for at, text in entries if text.startswith("feed back after ")]

        return wait_for(found, 120, lambda: "%s's feed back: %r" % (name, self.journal(name, seen)))[0]

    def wait_relaying(self, name):
        """Waits for the camera's metrics, read through its link in the one folder, to say it
        relays; each sample is labelled with its name."""
        path = self.container.path("%s/feedrelay@%s.prom" % (METRICS_DIR, name))
        label = 'camera="%s"' % name
        wait_for(lambda: metric(testbed.read_text(path), 'feedrelay_state{%s,state="relaying"}' % label) == 1.0
                 and (metric(testbed.read_text(path), "feedrelay_packets_written_total{%s}" % label) or 0) > 0, 90,
                 lambda: "camera %s to relay: %r %r" % (name, testbed.read_text(path)[-300:], self.journal(name)[-10:]))
        samples = [line for line in testbed.read_text(path).splitlines() if line and not line.startswith("#")]
        self.assertEqual([line for line in samples if not line.startswith("feedrelay_") or "{%s" % label not in line],
                         [], "every sample of %s is labelled %s" % (name, label))

    def start_node_exporter(self):
        """Debian's node_exporter in the container, a dynamic user with the textfile
        collector alone on the one folder, listening on the test's namespace."""
        if not os.access(NODE_EXPORTER, os.X_OK):
            self.fail("%s is missing (scripts/setup installs prometheus-node-exporter)" % NODE_EXPORTER)
        run("cp", NODE_EXPORTER, self.container.path("/usr/local/bin/node-exporter"))
        self.container.run("systemd-run", "--unit=fr-textfile", "-p", "DynamicUser=yes", "/usr/local/bin/node-exporter",
                           "--collector.disable-defaults", "--collector.textfile",
                           "--collector.textfile.directory=" + METRICS_DIR,
                           "--web.listen-address=127.0.0.1:%d" % NODE_EXPORTER_PORT)

    def scrape(self):
        """What node_exporter serves from the folder: its feedrelay samples and whether any file
        failed (node_textfile_scrape_error)."""
        def fetch():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % NODE_EXPORTER_PORT, timeout=10) as r:
                    return r.read().decode()
            except OSError:
                return None
        text = wait_for(fetch, 30,
                        lambda: "node_exporter to answer: %r" % self.container.journal("fr-textfile.service"))
        samples = {line.split(" ")[0] for line in text.splitlines() if line.startswith("feedrelay_")}
        return samples, metric(text, "node_textfile_scrape_error")

    def assertMetricsFolderHolds(self, names):
        """The one folder holds stream10's file and those of the cameras NAMES alone, each
        labelled with its camera, and node_exporter reads them all without an error."""
        folder = self.container.path(METRICS_DIR)
        wanted = sorted(["feedrelay.prom"] + ["feedrelay@%s.prom" % name for name in names])
        self.assertEqual(sorted(os.listdir(folder)), wanted, "the files in " + METRICS_DIR)
        info = os.stat(folder)
        self.assertEqual((info.st_uid, oct(info.st_mode & 0o7777)), (0, "0o755"), METRICS_DIR + " is root's")
        samples, error = self.scrape()
        self.assertEqual(error, 0.0,
                         "node_exporter read every file: %r" % self.container.journal("fr-textfile.service")[-5:])
        labelled = {re.search(r'camera="([^"]*)"', sample).group(1) if "camera=" in sample else None
                    for sample in samples}
        self.assertEqual(labelled, {None} | set(names), "the feeds node_exporter serves")
        for name in names:
            self.assertIn('feedrelay_state{camera="%s",state="relaying"}' % name, samples, name)
        self.assertIn('feedrelay_state{state="relaying"}', samples, "stream10")

    def connects_from(self, unit, address, port):
        """Whether a connection made in UNIT's cgroup, and so under its
        address filter, reaches ADDRESS:PORT. The filter drops the SYNs
        without a word, so a blocked connect is given up after
        CONNECT_WAIT; one that gets through on the bridge takes a few ms."""
        cgroup = "/sys/fs/cgroup" + self.container.show(unit, "ControlGroup")["ControlGroup"]
        probe = ("my $s = IO::Socket::INET->new(PeerAddr => $ARGV[0], PeerPort => $ARGV[1], Timeout => %d); "
                 "print $s ? 'connected' : $@" % CONNECT_WAIT)
        out = self.container.run("sh", "-c", 'echo $$ >"$0/cgroup.procs" && exec perl -MIO::Socket::INET -e "$1" "$2" "$3"',
                                 cgroup, probe, address, port).stdout
        self.assertRegex(out, r"^connected$|timeout", unit)
        return out == "connected"

    def assertRefusedOnce(self, name, seen, expected):
        """feedrelay@NAME fails with status 2, no restart, the one line EXPECTED
        among its journal's lines since SEEN, and its socket, forward and
        server stop with it; those lines."""
        unit = "feedrelay@%s.service" % name
        wait_for(lambda: self.container.state(unit) == "failed", REFUSAL_LIMIT,
                 lambda: "%s to fail: %r" % (unit, self.journal(name, seen)[-10:]))
        self.assertEqual(self.container.show(unit, "Result", "ExecMainStatus", "NRestarts"),
                         {"Result": "exit-code", "ExecMainStatus": "2", "NRestarts": "0"}, name)
        lines = wait_for(lambda: (lambda lines: any("Failed with result" in line for line in lines) and lines)(
            self.journal(name, seen)), 30, lambda: "the failure in the journal: %r" % self.journal(name, seen))
        self.assertEqual([line for line in lines if line.startswith("feedrelay-cameras: ")], [expected], lines)
        self.assertLessEqual(len(lines), REFUSAL_LINES, lines)
        for companion in COMPANIONS:
            wait_for(lambda: self.container.state(companion % name) in ("inactive", "failed"), 30,
                     lambda: companion % name + " to stop: " + self.container.state(companion % name))
        return lines

    # -- the sequence ----------------------------------------------------------
    def test_0_apt_install(self):
        out = self.container.apt("install", self.package)
        self.assertEqual(self.container.run("dpkg-query", "-W", "-f", "${db:Status-Abbrev}", "feedrelay").stdout,
                         "ii ", out)
        for unit in ("feedrelay-rtmp.service", "feedrelay.service"):
            wait_for(lambda: self.container.state(unit) == "active", 60,
                     lambda: unit + " to be active: " + "\n".join(self.container.journal(unit)))

    def test_1_cameras_added_play_as_their_names_beside_stream10(self):
        with open(self.container.path("/etc/hosts"), "a") as hosts:
            hosts.write(HOSTS)
        for name, (_, _, value, _) in sorted(CAMERAS.items()):
            added = time.monotonic()
            result = self.cameras("add", name, value)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(result.stdout.splitlines()[-1], "%s: rtmp://127.0.0.1:1935/live/%s" % (name, name))
            self.assertEqual(testbed.read_text(self.container.path("%s/%s.conf" % (CAMERAS_DIR, name))),
                             "CAMERA=%s\n" % value)
            self.assertEqual(self.container.run("systemctl", "is-enabled", "feedrelay@%s.service" % name,
                                                check=False).stdout.strip(), "enabled")
            self.wait_relaying(name)
            print("\n%s: added to relaying in %.1f s" % (name, time.monotonic() - added), file=sys.stderr)
        for name, (_, _, _, size) in sorted(CAMERAS.items()):
            self.assertPlaysAtSize(name, size)
        # The build's own camera goes on as it was.
        self.assertPlaysAtSize("stream10", STREAM10_SIZE)
        # Every feed's metrics in one folder, as node_exporter reads them.
        self.start_node_exporter()
        self.assertMetricsFolderHolds(CAMERAS)
        self.assertTrue(os.path.isfile(self.container.path("/run/feedrelay/feedrelay.prom")),
                        "stream10's file where it always was")

    def test_2_each_relay_has_its_loopback_alone_and_the_forward_no_capabilities(self):
        namespaces = set()
        outside = self.netns(1)
        for name in CAMERAS:
            supervisor, relay = wait_for(lambda: self.relay_pids(name), 30, "camera %s's relay" % name)
            ns = self.netns(relay)
            self.assertEqual(self.netns(supervisor), ns)
            self.assertNotEqual(ns, outside, "camera %s's relay has a network namespace of its own" % name)
            namespaces.add(ns)
            devices = testbed.read_text(self.container.path("/proc/%d/net/dev" % relay)).splitlines()[2:]
            self.assertEqual([row.split(":")[0].strip() for row in devices], ["lo"], name)
            for pid, what in ((supervisor, "the supervisor"), (relay, "the relay")):
                self.assertDynamicUserWithoutCapabilities(pid, "camera %s's %s" % (name, what))
            self.assertRegex(self.status(relay), r"(?m)^Seccomp:\s+2$")
            server = self.container.main_pid("feedrelay-rtmp@%s.service" % name)
            self.assertEqual(self.netns(server), ns, "camera %s's RTMP server is in its relay's namespace" % name)
            forward = self.container.main_pid("feedrelay-camera@%s.service" % name)
            self.assertEqual(self.netns(forward), outside, "camera %s's forward runs outside" % name)
            self.assertDynamicUserWithoutCapabilities(forward, "camera %s's forward" % name)
        self.assertEqual(len(namespaces), len(CAMERAS), "a namespace per camera")
        # Each camera's supervisor and relay run as a user of their own, stream10's too.
        users = {name: test_units._status_uid(self.status(self.relay_pids(name)[1])) for name in CAMERAS}
        users["stream10"] = test_units._status_uid(self.status(self.container.main_pid("feedrelay.service")))
        self.assertEqual(len(set(users.values())), len(users), "a user per feed: %r" % users)
        # In garage's sandbox, as its user, its own folder alone is writable: neither porch's
        # file nor the one folder; and no other feed's process takes its signals.
        porch, stream10 = self.relay_pids("porch")[1], self.container.main_pid("feedrelay.service")
        supervisor = self.container.main_pid("feedrelay@garage.service")
        status = self.status(supervisor)
        uid = test_units._status_uid(status)
        gid = int(re.search(r"(?m)^Gid:\s+(\d+)", status).group(1))
        own, other = "/run/feedrelay-cameras/garage", "/run/feedrelay-cameras/porch"
        for command, allowed in ((": >%s/try && rm %s/try" % (own, own), True),
                                 (": >%s/feedrelay.prom" % other, False),
                                 (": >%s/try && mv %s/try %s/feedrelay.prom" % (own, own, other), False),
                                 (": >%s/feedrelay@porch.prom" % METRICS_DIR, False),
                                 ("rm %s/feedrelay@porch.prom" % METRICS_DIR, False),
                                 (": >%s/try && mv %s/try %s/feedrelay@porch.prom" % (own, own, METRICS_DIR), False),
                                 # The shared server's socket file takes any stream name from whoever
                                 # connects: the cameras' own RTMP servers alone may.
                                 (CONNECT_PUSH_SOCKET, False),
                                 ("kill -0 %d" % porch, False),
                                 ("kill -0 %d" % stream10, False),
                                 ("kill -0 %d" % self.relay_pids("garage")[1], True)):
            result = self.container.run("nsenter", "-t", str(supervisor), "-m", "-S", str(uid), "-G", str(gid),
                                        "--", "sh", "-c", command, check=False)
            self.assertEqual(result.returncode == 0, allowed, "in garage's sandbox: %s: %s" % (command, result.stderr))
        self.container.run("rm", "-f", own + "/try")
        result = self.container.run("runuser", "-u", "nobody", "--", "sh", "-c", CONNECT_PUSH_SOCKET, check=False)
        self.assertNotEqual(result.returncode, 0, "another user connects to the shared server's socket file")
        self.assertMetricsFolderHolds(CAMERAS)
        # Each forward reaches its camera's literal address alone; one reached
        # by a host name, which may resolve to anything, has no filter. They
        # all relayed through it in step 1.
        for name, (address, _, value, _) in sorted(CAMERAS.items()):
            literal = value.split(":")[0] == address
            show = self.container.show("feedrelay-camera@%s.service" % name, "IPAddressDeny", "IPAddressAllow")
            self.assertEqual({key: sorted(value.split()) for key, value in show.items()},
                             {"IPAddressDeny": ["0.0.0.0/0", "::/0"] if literal else [],
                              "IPAddressAllow": [address + "/32"] if literal else []}, name)
        for name in CAMERAS:
            # The forwards and the camera's own RTMP server, beside its supervisor and relay.
            added = {unit % name: self.private_kb(self.container.main_pid(unit % name)) for unit in COMPANIONS[1:]}
            relay = sum(self.private_kb(pid) for pid in self.relay_pids(name))
            exposure = self.exposure("feedrelay@%s.service" % name)
            print("\ncamera %s: private memory of its forwards and RTMP server %d kB (%s; supervisor and relay %d kB); "
                  "systemd-analyze security %.1f" % (name, sum(added.values()),
                                                     ", ".join("%s %d" % item for item in added.items()), relay,
                                                     exposure), file=sys.stderr)
            self.assertLessEqual(exposure, 1.5, name)
        print("\nsystemd-analyze security of the forwards: %s" % ", ".join(
            "%s %.1f" % (name, self.exposure("feedrelay-camera@%s.service" % name)) for name in sorted(CAMERAS)),
            file=sys.stderr)

    def test_3_list_names_each_camera_with_its_state_and_figures(self):
        for name in CAMERAS:
            self.wait_relaying(name)
        result = self.cameras("list")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        print("\nfeedrelay-cameras list:\n  " + "\n  ".join(lines), file=sys.stderr)
        self.assertEqual(len(lines), len(CAMERAS), lines)
        for line, (name, (_, _, value, _)) in zip(lines, sorted(CAMERAS.items())):
            match = re.match(r"^%s %s: relaying since (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d), (\d+) packets, 0 restarts; "
                             r"last fault: none$" % (name, re.escape(value)), line)
            self.assertTrue(match, line)
            self.assertGreater(int(match.group(2)), 0, line)

    def test_4_a_refused_camera_fails_its_unit_once_in_one_line_and_add_refuses_it_first(self):
        before = {name: self.relay_pids(name) for name in CAMERAS}
        path = "%s/injected.conf" % CAMERAS_DIR
        for value in ADD_REFUSALS:
            added = self.cameras("add", "injected", value)
            self.assertEqual((added.returncode, added.stderr.strip()),
                             (2, "feedrelay-cameras: %s: CAMERA='%s' is refused: the address is neither IPv4, [IPv6] "
                                 "nor a host name" % (path, value)), added.stdout)
            self.assertFalse(os.path.lexists(self.container.path(path)), "add wrote nothing")
        most = 0
        for name, content, reason, *mode in REFUSALS:
            path = "%s/%s.conf" % (CAMERAS_DIR, name)
            expected = "feedrelay-cameras: %s: %s" % (path, reason)
            value = re.match(r"CAMERA=(.*)\n", content or "")
            # add writes one line, in a file all may read
            if value and not mode and content.count("\n") == 1:
                added = self.cameras("add", name, value.group(1))
                self.assertEqual((added.returncode, added.stderr.strip()), (2, expected), added.stdout)
                self.assertFalse(os.path.lexists(self.container.path(path)), "add wrote nothing")
            if content is not None:
                with open(self.container.path(path), "w") as f:
                    f.write(content)
                os.chmod(self.container.path(path), *(mode or [0o644]))
                if "FEEDRELAY_PUSH=" in content:
                    # Checked after the address, which a daemon-reload
                    # must have read first, as add has one made.
                    self.container.run("systemctl", "daemon-reload")
            unit = "feedrelay@%s.service" % name
            seen = len(self.container.journal_entries(unit))
            self.container.run("systemctl", "start", unit, check=False)
            most = max(most, len(self.assertRefusedOnce(name, seen, expected)))
            if name == "nocamera":
                # listed from its file, failed, with its fault where the journal is readable
                listed = {}
                for user in ("root", "nobody"):
                    result = self.container.run("runuser", "-u", user, "--", "feedrelay-cameras", "list", check=False)
                    listed[user] = [line for line in result.stdout.splitlines() if line.startswith(name + " ")]
                self.assertEqual(listed, {
                    "root": ["nocamera (no CAMERA=): failed, 0 packets, 0 restarts; last fault: " + expected],
                    "nobody": ["nocamera (no CAMERA=): failed, 0 packets, 0 restarts; last fault: unknown (the journal "
                               "is readable by root and the groups adm and systemd-journal)"]})
            # No link is left to a file it never wrote.
            self.assertFalse(os.path.lexists(self.container.path("%s/feedrelay@%s.prom" % (METRICS_DIR, name))), name)
            self.container.run("rm", "-f", path)
            self.container.run("systemctl", "reset-failed", unit, *(c % name for c in COMPANIONS), check=False)
        print("\n%d refused cameras, each: status 2, no restart, one line among at most %d" % (len(REFUSALS), most),
              file=sys.stderr)
        for name in CAMERAS:
            self.assertEqual(self.relay_pids(name), before[name], "camera %s's relay went on" % name)
            self.wait_relaying(name)
        self.assertMetricsFolderHolds(CAMERAS)

    def test_4_an_ipv6_camera_is_reached_at_its_address(self):
        # The container's network is the test's: a listener here on [::1]
        # stands for the camera, and the relay's first connection reaches it
        # through the forward. This step and the refusals leave nothing for
        # each other, in either order.
        listener = socket.socket(socket.AF_INET6)
        listener.bind(("::1", 0))
        listener.listen(4)
        listener.settimeout(60)
        try:
            added = self.cameras("add", "v6", "[::1]:%d" % listener.getsockname()[1])
            self.assertEqual(added.returncode, 0, added.stdout + added.stderr)
            try:
                listener.accept()[0].close()
                self.assertEqual(self.container.show("feedrelay-camera@v6.service", "IPAddressAllow"),
                                 {"IPAddressAllow": "::1/128"})
            except socket.timeout:
                self.fail("no connection reached the camera's address: %r"
                          % self.container.journal("feedrelay-camera@v6.service")[-10:])
        finally:
            listener.close()
            removed = self.cameras("remove", "v6")
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        wait_for(lambda: self.processes_of("v6") == [], 30, lambda: "camera v6's processes to end")

    def test_4_a_camera_whose_host_name_does_not_resolve_keeps_trying_and_names_it(self):
        name, host, stand_in = UNRESOLVED
        before = {other: self.relay_pids(other) for other in CAMERAS}
        units = ["feedrelay@%s.service" % name] + [unit % name for unit in COMPANIONS]
        start = time.time()
        added = self.cameras("add", name, host)
        try:
            self.assertEqual(added.returncode, 0, added.stdout + added.stderr)
            time.sleep(max(0.0, start + UNRESOLVED_WINDOW - time.time()))  # the window counted
            self.container.run("journalctl", "--sync")
            lines = [(unit, text) for unit in units for at, text in self.container.journal_entries(unit)
                     if text and at <= start + UNRESOLVED_WINDOW]
            print("\n%s at %s: %d journal lines in its first %d s:\n  %s"
                  % (name, host, len(lines), UNRESOLVED_WINDOW, "\n  ".join("%s: %s" % line for line in lines)),
                  file=sys.stderr)
            self.assertEqual(self.container.state("feedrelay@%s.service" % name), "active", "it keeps trying")
            text = testbed.read_text(self.container.path("/run/feedrelay-cameras/%s/feedrelay.prom" % name))
            restarts = sum(float(value) for value in re.findall(r"(?m)^feedrelay_restarts_total\{[^}]*\} (\S+)$", text))
            self.assertGreaterEqual(restarts, 2, "its relay is started again and again: %r" % lines)
            self.assertTrue([text for _, text in lines if host in text], "a line names %s: %r" % (host, lines))
            self.assertLessEqual(len(lines), UNRESOLVED_LINES, lines)
            # Once the name resolves, the camera relays without a hand laid on it.
            address, _, _, size = CAMERAS[stand_in]
            with open(self.container.path("/etc/hosts"), "a") as hosts:
                hosts.write("%s %s\n" % (address, host))
            self.wait_relaying(name)
            self.assertPlaysAtSize(name, size)
        finally:
            removed = self.cameras("remove", name)
            with open(self.container.path("/etc/hosts")) as hosts:
                kept = [line for line in hosts if host not in line]
            with open(self.container.path("/etc/hosts"), "w") as hosts:
                hosts.writelines(kept)
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        wait_for(lambda: self.processes_of(name) == [], 30, lambda: "camera %s's processes to end" % name)
        for other in CAMERAS:
            self.assertEqual(self.relay_pids(other), before[other], "camera %s's relay went on" % other)

    def test_5_a_camera_whose_relay_is_killed_comes_back_and_the_others_go_on(self):
        before = {name: self.relay_pids(name) for name in CAMERAS}
        written = {name: self.written(name) for name in CAMERAS}
        seen = len(self.container.journal_entries("feedrelay@garage.service"))
        players = self.players_except("garage")
        self.container.run("sh", "-c", "kill -KILL %d" % before["garage"][1])
        killed = time.time()
        path = self.container.path("/run/feedrelay-cameras/garage/feedrelay.prom")
        wait_for(lambda: (metric(testbed.read_text(path), 'feedrelay_restarts_total{camera="garage",reason="exited"}')
                          or 0) >= 1, 60, lambda: "the restart in the metrics: %r" % self.journal("garage")[-10:])
        self.wait_relaying("garage")
        at = self.feed_back("garage", seen)
        after = self.relay_pids("garage")
        self.assertEqual(after[0], before["garage"][0], "the same supervisor")
        self.assertNotEqual(after[1], before["garage"][1], "a new relay")
        gaps = self.assertOthersWentOn("garage", players, before, written, at)
        print("\ngarage's relay killed: feed back %.1f s later; the longest gap at the other players meanwhile: %s"
              % (at - killed, ", ".join("%s %.2f s" % item for item in sorted(gaps.items()))), file=sys.stderr)
        self.assertPlaysAtSize("garage", CAMERAS["garage"][3])

    def test_5_a_camera_whose_rtsp_server_restarts_comes_back_and_the_others_go_on(self):
        # porch's RTSP server killed, and started again on the same address
        # and port once a relay's connection was refused through the forward
        # meanwhile. This step and the killed relay leave every camera
        # relaying, in either order.
        address, port, _, size = CAMERAS["porch"]
        before = {name: self.relay_pids(name) for name in CAMERAS}
        written = {name: self.written(name) for name in CAMERAS}
        seen = len(self.container.journal_entries("feedrelay@porch.service"))
        players = self.players_except("porch")
        camera = [proc for proc in self.bed.procs if "rtsp_camera.py" in " ".join(proc.args)
                  and address in proc.args and proc.poll() is None][-1]
        self.bed.kill(camera, signal.SIGKILL)
        wait_for(lambda: any(line.startswith("camera unreachable (") for line in self.journal("porch", seen)), 60,
                 lambda: "porch's supervisor to find its camera gone: %r" % self.journal("porch", seen))
        start_camera(self.bed, self.hosts["porch"], "porch", address, port, size)
        restarted = time.time()
        at = self.feed_back("porch", seen)
        self.wait_relaying("porch")
        self.assertEqual(self.relay_pids("porch")[0], before["porch"][0], "the same supervisor")
        gaps = self.assertOthersWentOn("porch", players, before, written, at)
        print("\nporch's RTSP server restarted: feed back %.1f s after its start; the longest gap at the other "
              "players meanwhile: %s; porch's lines:\n  %s"
              % (at - restarted, ", ".join("%s %.2f s" % item for item in sorted(gaps.items())),
                 "\n  ".join(self.journal("porch", seen))), file=sys.stderr)
        self.assertPlaysAtSize("porch", size)

    def test_6_a_camera_host_gone_for_10_s_comes_back_and_the_others_go_on(self):
        # Its port on the bridge down: nothing answers, as in a power loss.
        port = "fr-cam%d" % sorted(CAMERAS).index("gate")
        before = {name: self.relay_pids(name) for name in CAMERAS}
        written = {name: self.written(name) for name in CAMERAS}
        seen = len(self.container.journal_entries("feedrelay@gate.service"))
        players = self.players_except("gate")
        run("ip", "link", "set", port, "down")
        try:
            time.sleep(HOST_GONE)  # the outage itself is the test
        finally:
            run("ip", "link", "set", port, "up")
        back = time.time()
        at = self.feed_back("gate", seen)
        gaps = self.assertOthersWentOn("gate", players, before, written, at)
        print("\ngate's host back to its feed back: %.1f s; the longest gap at the other players meanwhile: %s; "
              "gate's lines:\n  %s" % (at - back, ", ".join("%s %.2f s" % item for item in sorted(gaps.items())),
                                       "\n  ".join(self.journal("gate", seen))), file=sys.stderr)
        self.assertPlaysAtSize("gate", CAMERAS["gate"][3])

    def test_7_remove_and_add_stop_and_start_the_camera_and_leave_the_others(self):
        kept = {name: self.relay_pids(name) for name in CAMERAS if name != "porch"}
        players = [Player(name) for name in sorted(kept)]
        for player in players:
            wait_for(lambda: len(player.times) > 10, 60, "the player of live/%s to receive" % player.stream)
        result = self.cameras("remove", "nosuch")
        self.assertEqual((result.returncode, result.stderr.strip()),
                         (2, "feedrelay-cameras: %s/nosuch.conf: no such camera; feedrelay-cameras list names them"
                          % CAMERAS_DIR), result.stdout)
        result = self.cameras("remove", "porch")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertFalse(os.path.lexists(self.container.path(CAMERAS_DIR + "/porch.conf")))
        self.assertNotEqual(self.container.run("systemctl", "is-enabled", "feedrelay@porch.service",
                                               check=False).stdout.strip(), "enabled")
        for unit in ["feedrelay@%s.service"] + list(COMPANIONS):
            self.assertEqual(self.container.state(unit % "porch"), "inactive", unit % "porch")
        self.assertEqual(self.processes_of("porch"), [])
        self.assertMetricsFolderHolds(kept)
        self.assertEqual([line.split(":")[0].split()[0] for line in self.cameras("list").stdout.splitlines()],
                         sorted(kept))
        # ... and added again, while the others play on.
        result = self.cameras("add", "porch", CAMERAS["porch"][2])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.wait_relaying("porch")
        gaps = {player.stream: player.longest_gap() for player in players}
        print("\nporch removed and added again: the longest gap at the other players meanwhile: %s"
              % ", ".join("%s %.2f s" % item for item in sorted(gaps.items())), file=sys.stderr)
        self.assertPlaysAtSize("porch", CAMERAS["porch"][3])
        for name, pids in kept.items():
            self.assertEqual(self.relay_pids(name), pids, "camera %s's relay went on" % name)
            self.assertPlaysAtSize(name, CAMERAS[name][3])

    def test_7_the_forward_reaches_its_cameras_address_alone(self):
        # A camera added by hand, at porch's host; garage's host is another
        # on the bridge, which its filter does not cover.
        kept = {name: self.relay_pids(name) for name in CAMERAS}
        path = "%s/yard.conf" % CAMERAS_DIR
        forward = "feedrelay-camera@yard.service"
        porch, garage = CAMERAS["porch"], CAMERAS["garage"]
        with open(self.container.path(path), "w") as f:
            f.write("CAMERA=%s\n" % porch[2])
        self.container.run("systemctl", "enable", "--now", "feedrelay@yard.service")
        self.wait_relaying("yard")
        self.assertPlaysAtSize("yard", porch[3])
        self.assertEqual(self.container.show(forward, "IPAddressAllow"), {"IPAddressAllow": porch[0] + "/32"})
        self.assertTrue(self.connects_from(forward, porch[0], porch[1]))
        self.assertFalse(self.connects_from(forward, garage[0], garage[1]), "garage's host is out of yard's reach")
        # Edited without a daemon-reload: the relay's unit fails once and says what to run.
        with open(self.container.path(path), "w") as f:
            f.write("CAMERA=%s\n" % garage[2])
        seen = len(self.container.journal_entries("feedrelay@yard.service"))
        self.container.run("systemctl", "restart", "feedrelay@yard.service", check=False)
        self.assertRefusedOnce("yard", seen, "feedrelay-cameras: %s: CAMERA='%s' differs from the file the last "
                               "daemon-reload read, which lets its forward reach %s alone; run: systemctl "
                               "daemon-reload && systemctl restart feedrelay@yard" % (path, garage[2], porch[0]))
        # Run as it says, it relays garage's camera, reached alone.
        self.container.run("systemctl", "daemon-reload")
        self.container.run("systemctl", "restart", "feedrelay@yard.service")
        self.wait_relaying("yard")
        self.assertPlaysAtSize("yard", garage[3])
        self.assertEqual(self.container.show(forward, "IPAddressAllow"), {"IPAddressAllow": garage[0] + "/32"})
        self.assertFalse(self.connects_from(forward, porch[0], porch[1]), "porch's host is out of yard's reach")
        # A daemon-reload after an edit, with no restart, leaves the running
        # forward its address: the relay goes on past its stall limit.
        pids = self.relay_pids("yard")
        with open(self.container.path(path), "w") as f:
            f.write("CAMERA=%s\n" % porch[2])
        self.container.run("systemctl", "daemon-reload")
        self.assertEqual(sorted(self.container.show(forward, "IPAddressAllow")["IPAddressAllow"].split()),
                         sorted((garage[0] + "/32", porch[0] + "/32")))
        written = self.written("yard")
        wait_for(lambda: self.written("yard") > written + 1000, 60, "yard to go on relaying")
        self.assertEqual(self.relay_pids("yard"), pids, "yard's relay went on")
        result = self.cameras("remove", "yard")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        wait_for(lambda: self.processes_of("yard") == [], 30, "camera yard's processes to end")
        for name, pids in kept.items():
            self.assertEqual(self.relay_pids(name), pids, "camera %s's relay went on" % name)

    def test_8_stopping_a_camera_leaves_no_process_of_it(self):
        self.assertNotEqual(self.processes_of("garage"), [])
        self.container.run("systemctl", "stop", "feedrelay@garage.service")
        show = self.container.show("feedrelay@garage.service", "ActiveState", "Result", "ExecMainStatus")
        self.assertEqual(show, {"ActiveState": "inactive", "Result": "success", "ExecMainStatus": "0"})
        for unit in COMPANIONS:
            self.assertEqual(self.container.state(unit % "garage"), "inactive", unit % "garage")
        self.assertEqual(self.processes_of("garage"), [])
        # Its file goes with it, as stream10's does; the others' stay.
        self.assertFalse(os.path.lexists(self.container.path("/run/feedrelay-cameras/garage")))
        self.assertMetricsFolderHolds([name for name in CAMERAS if name != "garage"])

    def test_9_removing_the_package_stops_every_camera(self):
        # garage's file edited elsewhere, with CRLF line ends, as systemd reads it.
        with open(self.container.path("%s/garage.conf" % CAMERAS_DIR), "w") as f:
            f.write("CAMERA=%s\r\n" % CAMERAS["garage"][2])
        # The shared server stopped and started again starts every enabled
        # camera, garage too, stopped by hand before.
        self.container.run("systemctl", "stop", "feedrelay-rtmp.service")
        self.container.run("systemctl", "start", "feedrelay-rtmp.service")
        for name in CAMERAS:
            self.wait_relaying(name)
        out = self.container.apt("remove", "feedrelay")
        for unit in ["feedrelay@%s.service"] + list(COMPANIONS):
            self.assertEqual(self.container.state(unit % "garage"), "inactive", unit % "garage" + ": " + out)
        self.assertEqual(self.processes_of("garage"), [], out)
        # Every unit took its link with it, and the folder went.
        self.assertFalse(os.path.lexists(self.container.path(METRICS_DIR)), out)
        # A purge takes the cameras' files and enabling links with it, and a
        # folder made by mistake in a camera file's name.
        os.makedirs(self.container.path("%s/folder.conf" % CAMERAS_DIR))
        out = self.container.apt("purge", "feedrelay")
        left = self.container.run("find", "/etc", "-name", "*feedrelay*").stdout.split()
        self.assertEqual(left, [], out)

    def runs_installed(self, pid, path):
        """Process pid (in the container) runs the file installed at path, not one dpkg replaced."""
        try:
            ran = os.stat(self.container.path("/proc/%d/exe" % pid))
        except FileNotFoundError:  # ended meanwhile
            return False
        installed = os.stat(self.container.path(path))
        return (ran.st_dev, ran.st_ino) == (installed.st_dev, installed.st_ino)

    def test_30_an_upgrade_restarts_every_camera_on_the_new_files(self):
        # Two cameras relaying, whatever the steps before left.
        upgraded = ("garage", "porch")
        if self.container.run("dpkg-query", "-W", "-f", "${db:Status-Abbrev}", "feedrelay",
                              check=False).stdout != "ii ":
            self.container.apt("install", self.package)
        for name in upgraded:
            if os.path.exists(self.container.path("%s/%s.conf" % (CAMERAS_DIR, name))):
                self.container.run("systemctl", "start", "feedrelay@%s.service" % name)
            else:
                result = self.cameras("add", name, CAMERAS[name][2])
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.wait_relaying(name)
        # The package again, then a rebuild with a higher version: each
        # restarts the shared RTMP server, and every camera with it.
        for command in (("install", "--reinstall", self.package), ("install", self.upgrade)):
            before = {name: (*self.relay_pids(name), self.container.main_pid("feedrelay-rtmp@%s.service" % name))
                      for name in upgraded}
            started = time.time()
            out = self.container.apt(*command)
            self.assertEqual(self.container.run("dpkg-query", "-W", "-f", "${Version}", "feedrelay").stdout,
                             test_units._deb_version(self.root, command[-1]), out)
            for name in upgraded:
                def anew():
                    pids = self.relay_pids(name)
                    server = self.container.main_pid("feedrelay-rtmp@%s.service" % name)
                    return pids and server and all(a != b for a, b in zip((*pids, server), before[name])) and pids

                wait_for(anew, 60, lambda: "camera %s's supervisor, relay and RTMP server to run anew after apt-get "
                         "%s: %r" % (name, " ".join(command), self.journal(name)[-10:]))
                self.assertEqual(self.container.state("feedrelay@%s.service" % name), "active", name)
                self.wait_relaying(name)

                # The relay relaying now (the supervisor may have started
                # another since) and its supervisor, on the files installed.
                def on_new_files():
                    pids = anew()
                    return pids and all(self.runs_installed(pid, path) for pid, path in
                                        zip(pids, ("/usr/bin/feedrelay-supervise", "/usr/bin/feedrelay"))) and pids

                wait_for(on_new_files, 30, lambda: "camera %s's supervisor and relay %s to run the installed files"
                         % (name, self.relay_pids(name)))
                self.wait_relaying(name)
                text = testbed.read_text(self.container.path("/run/feedrelay-cameras/%s/feedrelay.prom" % name))
                self.assertGreaterEqual(metric(text, 'feedrelay_relay_start_time_seconds{camera="%s"}' % name),
                                        int(started), "camera %s relays from a relay started by the upgrade" % name)
                try:
                    self.assertPlaysAtSize(name, CAMERAS[name][3])
                except (AssertionError, subprocess.TimeoutExpired) as error:
                    servers = {unit: self.container.journal(unit)[-15:] for unit in
                               ("feedrelay-rtmp@%s.service" % name, "feedrelay-rtmp.service")}
                    raise AssertionError("live/%s after apt-get %s: %s; the RTMP servers' journals: %r"
                                         % (name, " ".join(command), error, servers)) from error
            print("\napt-get %s: every camera's supervisor, relay and RTMP server ran anew on the new files and "
                  "relayed again (%.0f s from the command to both playing)" % (" ".join(command), time.time() - started),
                  file=sys.stderr)

    def test_31_a_shared_server_file_without_the_cameras_socket_is_named(self):
        # The shared server's file as an upgrade from before cameras may keep it.
        conf = self.container.path("/etc/feedrelay/nginx-rtmp.conf")
        with open(conf) as f:
            shipped = f.read()
        self.assertIn("listen unix:/run/feedrelay-rtmp/rtmp.sock;", shipped)
        unit = "feedrelay-rtmp@garage.service"
        line = ("feedrelay-cameras: /etc/feedrelay/nginx-rtmp.conf: no line 'listen unix:/run/feedrelay-rtmp/rtmp.sock;' "
                "in its rtmp server, so camera garage's stream cannot reach live/garage; add it (the package's own "
                "version: /etc/feedrelay/nginx-rtmp.conf.dpkg-dist), then: systemctl restart feedrelay-rtmp")
        try:
            with open(conf, "w") as f:
                f.write(shipped.replace("listen unix:/run/feedrelay-rtmp/rtmp.sock;", "# (no socket file)"))
            seen = len(self.container.journal_entries(unit))
            self.container.run("systemctl", "restart", "feedrelay-rtmp.service")
            wait_for(lambda: line in [text for _, text in self.container.journal_entries(unit)[seen:]], 60,
                     lambda: "the line in %s: %r" % (unit, self.container.journal(unit)[-10:]))
        finally:
            with open(conf, "w") as f:
                f.write(shipped)
        seen = len(self.container.journal_entries(unit))
        self.container.run("systemctl", "restart", "feedrelay-rtmp.service")
        self.wait_relaying("garage")
        self.assertPlaysAtSize("garage", CAMERAS["garage"][3])
        self.assertNotIn(line, [text for _, text in self.container.journal_entries(unit)[seen:]])


def main():
    if len(sys.argv) < 4:
        sys.exit("usage: %s ROOT PACKAGE UPGRADE [unittest args]" % sys.argv[0])
    CamerasUnderSystemd.root = os.path.abspath(sys.argv.pop(1))
    CamerasUnderSystemd.package = sys.argv.pop(1)
    CamerasUnderSystemd.upgrade = sys.argv.pop(1)
    loader = unittest.TestLoader()
    loader.sortTestMethodsUsing = lambda a, b: test_units._step(a) - test_units._step(b)
    unittest.main(module="__main__", verbosity=2, testLoader=loader)


if __name__ == "__main__":
    main()
