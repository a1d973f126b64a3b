#!/usr/bin/python3
"""The cameras' page (http://127.0.0.1:8080/) in a real browser, and the push
of every camera to a central server, under a real systemd booted in a
container.

Run as test_cameras.py is (units_under_systemd.sh SOURCE BUILD test_page.py),
inside a private network namespace, with test_cameras' container and camera
hosts: a bridge at 192.0.2.1/24, two test cameras each in a network
namespace of its own on it, each with its own picture size. The central
RTMP server, a second nginx-rtmp, has a namespace of its own on the bridge
too. Debian's chromium runs headless here, in the test's namespace, where
the container's page server listens on 127.0.0.1:8080, driven over its DevTools
protocol. Nothing leaves the test's namespace.
"""
import collections
import os
import re
import socket
import stat
import subprocess
import sys
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import devtools  # noqa: E402
import testbed  # noqa: E402
import test_cameras  # noqa: E402
import test_units  # noqa: E402
from testbed import wait_for  # noqa: E402
from test_cameras import BRIDGE, Container, run, start_camera_host  # noqa: E402

PAGE = "http://127.0.0.1:8080/"
# name: (the camera's address on the bridge, its RTSP port, its picture size)
CAMERAS = {
    "garage": ("192.0.2.11", "554", (320, 240)),
    "porch": ("192.0.2.12", "554", (480, 272)),
}
CENTRAL = "192.0.2.20"
CENTRAL_APP = "central"
# The page and its scripts, at most.
PAGE_WEIGHT = 600 * 1024
# currentTime's advance over WATCH seconds, at least.
WATCH = 10.0
ADVANCE = 5.0
# A playlist's fragments, at most (6 s of them, and the one being written).
PLAYLIST_FRAGMENTS = 8
# Unfinished requests held open on the page's port: more than its nginx's
# worker_connections (256).
FLOOD = 300
# A camera whose host is gone shows its state within this.
AWAY_LIMIT = 15.0
# What the page's card of a camera says, in the page's own terms.
CARDS = """[...document.querySelectorAll('.camera')].map(c => {
  const v = c.querySelector('video'), r = v.getBoundingClientRect(), a = c.querySelector('.away');
  return {name: c.dataset.name, state: c.dataset.state, time: v.currentTime, latency: c.dataset.latency,
          push: c.querySelector('.push') ? c.querySelector('.push').dataset.push : null,
          away: a.offsetParent !== null ? a.innerText : null,
          rect: {x: r.x, y: r.y, width: r.width, height: r.height}};
})"""
# A connection to the socket file given after it; its error, if any, on stderr.
CONNECT = ("use Socket; socket(S, AF_UNIX, SOCK_STREAM, 0) or die; "
           "connect(S, pack_sockaddr_un($ARGV[0])) or die \"$!\\n\"")
APT_INSTALL = ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-y", "-q", "install"]
# The shared RTMP server gone and back, each way (PACKAGE and UPGRADE: the
# packages' paths): the cameras' pushes come back.
SHARED_SERVER_RESTARTS = [
    ("systemctl restart feedrelay-rtmp", ["systemctl", "restart", "feedrelay-rtmp.service"]),
    ("the shared nginx killed (SIGKILL), restarted by systemd",
     ["systemctl", "kill", "--kill-whom=main", "--signal=SIGKILL", "feedrelay-rtmp.service"]),
    ("apt-get install --reinstall", APT_INSTALL + ["--reinstall", "PACKAGE"]),
    ("an upgrade (apt-get install of a higher version)", APT_INSTALL + ["UPGRADE"]),
]


def start_host(bed, index, name, address):
    """A network namespace of its own at address on the bridge (test_cameras'
    way, for a host that is no camera): the nsenter prefix that runs in it."""
    holder = bed._start("host-" + name, ["unshare", "-n", "sleep", "infinity"])
    ours = os.readlink("/proc/self/ns/net")
    wait_for(lambda: os.readlink("/proc/%d/ns/net" % holder.pid) != ours, 30, "the namespace of " + name)
    inside = ["nsenter", "-t", str(holder.pid), "-n"]
    run("ip", "link", "add", "fr-host%d" % index, "type", "veth", "peer", "name", "eth0", "netns", str(holder.pid))
    run("ip", "link", "set", "fr-host%d" % index, "master", BRIDGE, "up")
    run(*inside, "ip", "link", "set", "lo", "up")
    run(*inside, "ip", "address", "add", address + "/24", "dev", "eth0")
    run(*inside, "ip", "link", "set", "eth0", "up")
    return inside


class PageUnderSystemd(unittest.TestCase):
    """One boot for the whole sequence: the steps run in their numbered order."""

    root = None
    package = None
    upgrade = None
    browser = None
    central = None
    central_starts = 0

    @classmethod
    def setUpClass(cls):
        cls.bed = testbed.Testbed(None)
        cls.container = Container(cls.root, os.path.join(cls.bed.dir, "console.log"))
        try:
            run("ip", "link", "add", BRIDGE, "type", "bridge")
            run("ip", "address", "add", "192.0.2.1/24", "dev", BRIDGE)
            run("ip", "link", "set", BRIDGE, "up")
            for index, (name, (address, port, size)) in enumerate(sorted(CAMERAS.items())):
                start_camera_host(cls.bed, index, name, address, port, size)
            cls.central_inside = start_host(cls.bed, 0, "central", CENTRAL)
            conf = os.path.join(cls.bed.dir, "central.conf")
            with open(conf, "w") as f:
                f.write(testbed.CENTRAL_RTMP_CONF % {"dir": cls.bed.dir, "address": CENTRAL, "app": CENTRAL_APP})
            cls.start_central()
            cls.container.boot()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.browser:
                cls.browser.close()
        finally:
            test_units.UnitsUnderSystemd.__dict__["tearDownClass"].__func__(cls)

    @classmethod
    def start_central(cls):
        """The central server (again): its log is central-N.err."""
        cls.central_starts += 1
        cls.central_log = "central-%d" % cls.central_starts
        cls.central = cls.bed._start(cls.central_log, [*cls.central_inside, "/usr/sbin/nginx", "-e", "stderr",
                                                       "-p", cls.bed.dir + "/",
                                                       "-c", os.path.join(cls.bed.dir, "central.conf")])

    # -- helpers -------------------------------------------------------------
    journal = test_cameras.CamerasUnderSystemd.journal
    wait_relaying = test_cameras.CamerasUnderSystemd.wait_relaying
    private_kb = test_cameras.CamerasUnderSystemd.private_kb
    play = test_cameras.CamerasUnderSystemd.play
    assertPlaysAtSize = test_cameras.CamerasUnderSystemd.assertPlaysAtSize

    def companions(self, name):
        """The journals of camera NAME's other units, for a failure's message."""
        units = test_cameras.COMPANIONS + ("feedrelay-push@%s.socket", "feedrelay-push@%s.service")
        return "\n".join("%s:\n  %s" % (unit % name, "\n  ".join(self.container.journal(unit % name)[-15:]))
                         for unit in units)

    def cards(self):
        return {card["name"]: card for card in self.browser.evaluate(CARDS)}

    def card(self, name):
        return self.cards().get(name) or {}

    def wait_playing(self, name, timeout=90):
        """Waits for the card to say relaying and its video's time to move; the time it moved to."""
        first = wait_for(lambda: self.card(name).get("state") == "relaying" and self.card(name)["time"] > 0 and
                         self.card(name)["time"], timeout, lambda: "camera %s to play: %r" % (name, self.card(name)))
        return wait_for(lambda: self.card(name)["time"] > first and self.card(name)["time"], timeout,
                        lambda: "camera %s's video to go on: %r" % (name, self.card(name)))

    def central_publishes(self):
        """The names the central server took a publish of, since its last start."""
        return set(self.central_publish_counts())

    def central_publish_counts(self):
        """How many publishes of each name the central server took, since its last start."""
        return collections.Counter(re.findall(r"publish: name='([a-z0-9-]+)'", self.bed.stderr(self.central_log)))

    def push_socket(self, name):
        """The socket file camera NAME's push goes through, as its socket unit listens on it."""
        listen = self.container.show("feedrelay-push@%s.socket" % name, "Listen")["Listen"]
        return re.fullmatch(r"(/\S+) \(Stream\)", listen).group(1)

    def assertPushSocketsClosed(self):
        """Each camera's push socket takes any stream name to the central server: neither a camera's
        relay, in its sandbox as its user, nor another local user may connect to it."""
        supervisor = self.container.main_pid("feedrelay@garage.service")
        status = testbed.read_text(self.container.path("/proc/%d/status" % supervisor))
        uid = test_units._status_uid(status)
        gid = int(re.search(r"(?m)^Gid:\s+(\d+)", status).group(1))
        others = {"garage's relay": ["nsenter", "-t", str(supervisor), "-m", "-S", str(uid), "-G", str(gid), "--"],
                  "nobody": ["runuser", "-u", "nobody", "--"]}
        for name in sorted(CAMERAS):
            path = self.push_socket(name)
            self.assertTrue(stat.S_ISSOCK(os.stat(self.container.path(path)).st_mode), path)
            for who, prefix in sorted(others.items()):
                result = self.container.run(*prefix, "perl", "-e", CONNECT, path, check=False)
                self.assertNotEqual(result.returncode, 0, "%s connects to %s" % (who, path))
                self.assertIn("Permission denied", result.stderr, "%s to %s" % (who, path))

    def play_central(self, name):
        out = os.path.join(self.bed.dir, "central-%s-%d.flv" % (name, time.monotonic_ns()))
        player = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i",
                                 "rtmp://%s:1935/%s/%s" % (CENTRAL, CENTRAL_APP, name), "-t", "3", "-map", "0",
                                 "-c", "copy", "-f", "flv", out], capture_output=True, text=True, timeout=60)
        self.assertEqual(player.returncode, 0, "the central server's %s: %s" % (name, player.stderr))
        return testbed.probe(out)

    def playlist(self, name):
        with urllib.request.urlopen(PAGE + "hls/%s.m3u8" % name, timeout=10) as answer:
            return answer.status, answer.read().decode()

    # -- the sequence ----------------------------------------------------------
    def test_0_cameras_added_with_a_push_to_the_central_server(self):
        out = self.container.apt("install", self.package)
        for unit in ("feedrelay-rtmp.service", "feedrelay-page.service"):
            wait_for(lambda: self.container.state(unit) == "active", 60, unit + ": " + out)
        # Refused before anything runs: an nginx directive after the
        # address, and a value that is no RTMP address.
        for bad in ("rtmp://192.0.2.20/central;exec", "rtmp://192.0.2.20/central\"", "http://192.0.2.20/central",
                    "rtmp://192.0.2.20/", "rtmp://300.1.2.3/central", "rtmp://192.0.2.20:0/central"):
            with open(self.container.path(test_units.DEFAULTS), "a") as f:
                f.write("FEEDRELAY_PUSH=%s\n" % bad)
            refused = self.container.run("feedrelay-cameras", "rtmp-conf", "garage", "/dev/null", check=False)
            self.assertEqual(refused.returncode, 2, bad + ": " + refused.stdout + refused.stderr)
            self.assertIn("FEEDRELAY_PUSH='%s' is refused" % bad, refused.stderr)
        with open(self.container.path(test_units.DEFAULTS), "a") as f:
            f.write("FEEDRELAY_PUSH=rtmp://%s/%s\n" % (CENTRAL, CENTRAL_APP))
        for name, (address, _, _) in sorted(CAMERAS.items()):
            added = self.container.run("feedrelay-cameras", "add", name, address, check=False)
            self.assertEqual(added.returncode, 0, added.stdout + added.stderr)
        for name in CAMERAS:
            try:
                self.wait_relaying(name)
            except AssertionError as e:
                raise AssertionError("%s\n%s" % (e, self.companions(name))) from None
        # The page listens on the loopback alone (the container shares this
        # namespace).
        tcp = testbed.read_text("/proc/net/tcp")
        listening = [row.split()[1] for row in tcp.splitlines()[1:] if row.split()[3] == "0A"]
        self.assertIn("0100007F:1F90", listening)
        self.assertEqual([address for address in listening if address.endswith(":1F90")], ["0100007F:1F90"])

    def test_1_each_camera_has_a_live_playlist_of_short_fragments(self):
        for name in CAMERAS:
            status, text = wait_for(lambda: self.playlist(name)[0] == 200 and self.playlist(name), 60,
                                    "the playlist of " + name)
            sequence = int(re.search(r"#EXT-X-MEDIA-SEQUENCE:(\d+)", text).group(1))
            durations = [float(d) for d in re.findall(r"#EXTINF:([\d.]+)", text)]
            self.assertTrue(durations and max(durations) <= 3.0, "%s's fragments: %r" % (name, text))
            self.assertLessEqual(len(durations), PLAYLIST_FRAGMENTS, "the playlist of %s is bounded: %r" % (name, text))
            self.assertTrue(all(line.startswith("/hls/%s/" % name) for line in text.splitlines()
                                if line and not line.startswith("#")), text)
            # Live: a new fragment comes.
            wait_for(lambda: int(re.search(r"#EXT-X-MEDIA-SEQUENCE:(\d+)", self.playlist(name)[1]).group(1))
                     > sequence, 60, "a new fragment of " + name)
        # A camera that is not there: no playlist, and no error either.
        self.assertEqual(self.playlist("nosuch")[0], 204)

    def test_2_the_page_plays_every_camera_in_chromium(self):
        profile = os.path.join(self.bed.dir, "chromium")
        os.makedirs(profile)
        type(self).browser = devtools.Browser(profile, os.path.join(self.bed.dir, "chromium.log"),
                                              preexec_fn=testbed._die_with_parent)
        self.browser.start(wait_for)
        self.browser.call("Page.navigate", session=True, url=PAGE)
        wait_for(lambda: set(self.cards()) == set(CAMERAS), 60, lambda: "the page's cameras: %r" % self.cards())
        for name in CAMERAS:
            self.wait_playing(name)
        before = self.cards()
        start = time.monotonic()
        time.sleep(WATCH)  # the watching itself is the test
        after = self.cards()
        watched = time.monotonic() - start
        shots = {}
        for name in sorted(CAMERAS):
            advance = after[name]["time"] - before[name]["time"]
            print("\n%s: currentTime advanced %.1f s in %.1f s; hls.js latency %s s" %
                  (name, advance, watched, after[name]["latency"]), file=sys.stderr)
            self.assertGreaterEqual(advance, ADVANCE, "%s plays: %r %r" % (name, before[name], after[name]))
            shots[name] = self.browser.screenshot(os.path.join(self.bed.dir, "%s.png" % name), after[name]["rect"])
            levels = devtools.gray_levels(shots[name])
            self.assertGreater(len(levels), 1000, shots[name])
            self.assertGreater(len(set(levels)), 16, "%s's screenshot shows a picture, not a uniform box" % name)
            self.assertGreater(max(levels) - min(levels), 100, "%s's screenshot has contrast" % name)
        for name in sorted(CAMERAS):
            server = self.container.main_pid("feedrelay-rtmp@%s.service" % name)
            forward = self.container.main_pid("feedrelay-push@%s.service" % name)
            print("%s's RTMP server (with its HLS): %d kB private; its push's forward: %s kB" % (
                name, self.private_kb(server), forward and self.private_kb(forward)), file=sys.stderr)
        page = self.browser.screenshot(os.path.join(self.bed.dir, "page.png"))
        print("the page's screenshot: " + page, file=sys.stderr)
        # The page's weight: what the browser loaded for it, the video aside.
        urls = {p["requestId"]: p["request"]["url"] for p in self.browser.named("Network.requestWillBeSent")}
        weight = {urls.get(p["requestId"]): p["encodedDataLength"]
                  for p in self.browser.named("Network.loadingFinished")}
        own = {url: size for url, size in weight.items()
               if url in (PAGE, PAGE + "page.css", PAGE + "page.js", PAGE + "hls.light.min.js")}
        self.assertEqual(len(own), 4, weight)
        print("the page and its scripts: %d bytes as loaded (with headers)" % sum(own.values()), file=sys.stderr)
        self.assertLessEqual(sum(own.values()), PAGE_WEIGHT, own)

    def test_3_the_page_shows_the_push_of_each_camera_connected(self):
        wait_for(lambda: self.central_publishes() >= set(CAMERAS), 60,
                 lambda: "each camera at the central server: " + self.bed.stderr(self.central_log)[-2000:])
        # The central server is told its own URL, as it would be by a
        # client connecting to it.
        said = set(re.findall(r"connect: app='%s' .*? tc_url='([^']*)'" % CENTRAL_APP,
                              self.bed.stderr(self.central_log)))
        self.assertEqual(said, {"rtmp://%s/%s" % (CENTRAL, CENTRAL_APP)})
        for name, (_, _, size) in CAMERAS.items():
            info = self.play_central(name)
            video = [s for s in info["streams"] if s["codec_type"] == "video"][0]
            self.assertEqual((video["width"], video["height"]), size, "the central server's %s is its camera" % name)
        for name in CAMERAS:
            wait_for(lambda: self.card(name).get("push") == "connected", 60,
                     lambda: "the page to show %s's push connected: %r" % (name, self.card(name)))
        self.assertPushSocketsClosed()

    def test_4_a_camera_whose_host_is_gone_shows_its_state_and_plays_again(self):
        port = "fr-cam%d" % sorted(CAMERAS).index("garage")
        run("ip", "link", "set", port, "down")
        gone = time.monotonic()
        try:
            card = wait_for(lambda: self.card("garage").get("away") and self.card("garage"), 120,
                            lambda: "the page to show garage away: %r" % self.card("garage"))
            away = time.monotonic() - gone
            print("\ngarage's host gone: the page says %r after %.1f s" % (card["away"], away), file=sys.stderr)
            self.assertRegex(card["away"], r"^(waiting for the camera|starting)\n")
            self.assertLessEqual(away, AWAY_LIMIT, card)
            self.assertEqual(self.card("porch").get("state"), "relaying", "the other camera goes on")
        finally:
            run("ip", "link", "set", port, "up")
        back = time.monotonic()
        self.wait_playing("garage", timeout=120)
        print("garage's host back: its picture plays again after %.1f s" % (time.monotonic() - back), file=sys.stderr)

    def test_5_the_push_comes_back_after_the_central_server_restarts(self):
        self.central.terminate()
        self.central.wait(timeout=30)
        for name in CAMERAS:
            wait_for(lambda: self.card(name).get("push") == "retrying", 60,
                     lambda: "the page to show %s's push retrying: %r" % (name, self.card(name)))
        self.start_central()
        started = time.monotonic()
        wait_for(lambda: self.central_publishes() >= set(CAMERAS), 120,
                 lambda: "each camera back at the central server: " + self.bed.stderr(self.central_log)[-2000:])
        print("\nthe central server restarted: every camera's push back after %.1f s" % (time.monotonic() - started),
              file=sys.stderr)
        for name in CAMERAS:
            self.play_central(name)
            wait_for(lambda: self.card(name).get("push") == "connected", 60,
                     lambda: "the page to show %s's push connected again: %r" % (name, self.card(name)))

    def test_6_the_page_logged_no_error_and_loaded_nothing_from_outside(self):
        self.assertEqual(self.browser.console_errors(), [])
        requested = self.browser.requested()
        self.assertGreater(len(requested), 10)
        self.assertEqual([url for url in requested if not url.startswith(("http://127.0.0.1:8080/", "blob:", "data:"))],
                         [])
        # And nothing on it changes anything: the server refuses all but reading.
        request = urllib.request.Request(PAGE + "cameras/", data=b"x", method="POST")
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=10)
        self.assertEqual(refused.exception.code, 405)

    def test_7_a_camera_whose_push_is_turned_off_leaves_no_forward_and_no_failed_unit(self):
        # Off in the camera's own file, over the defaults' value, then on again.
        path = self.container.path("%s/garage.conf" % test_cameras.CAMERAS_DIR)
        kept = testbed.read_text(path)
        with open(path, "a") as f:
            f.write("FEEDRELAY_PUSH=\n")
        try:
            self.container.run("systemctl", "restart", "feedrelay@garage.service")
            self.wait_relaying("garage")
            conf = testbed.read_text(self.container.path("/run/feedrelay-rtmp-garage/nginx.conf"))
            self.assertNotIn("/push/garage.sock", conf)
            forward = self.container.show("feedrelay-push@garage.service", "ActiveState", "Result")
            self.assertEqual(forward, {"ActiveState": "inactive", "Result": "success"},
                             "\n".join(self.container.journal("feedrelay-push@garage.service")[-10:]))
        finally:
            with open(path, "w") as f:
                f.write(kept)
        before = self.central_publish_counts()
        self.container.run("systemctl", "restart", "feedrelay@garage.service")
        wait_for(lambda: self.central_publish_counts()["garage"] > before["garage"], 120,
                 lambda: "garage's push back on: " + self.companions("garage"))

    def test_8_a_flood_of_page_requests_leaves_the_rtmp_server_free(self):
        # More unfinished requests than the page's nginx has connections
        # for, held open: the page stops answering, the RTMP server not.
        flood = []
        try:
            for _ in range(FLOOD):
                s = socket.create_connection(("127.0.0.1", 8080), timeout=10)
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
                flood.append(s)
            wait_for(lambda: "worker_connections are not enough" in "\n".join(
                self.container.journal("feedrelay-page.service")), 60, "the page's nginx to run out of connections")
            # A new player of a camera, and a camera's relay started again,
            # which publishes anew through its own RTMP server.
            self.assertPlaysAtSize("garage", CAMERAS["garage"][2])
            self.container.run("systemctl", "restart", "feedrelay@porch.service")
            self.wait_relaying("porch")
            self.assertPlaysAtSize("porch", CAMERAS["porch"][2])
        finally:
            for s in flood:
                s.close()
        # And the page answers again once they are gone.
        wait_for(lambda: self.playlist("garage")[0] == 200, 60, "the page to answer again")

    def test_9_the_push_comes_back_after_the_shared_server_restarts(self):
        # Last: the cameras restart with the shared server.
        packages = {"PACKAGE": self.package, "UPGRADE": self.upgrade}
        for how, command in SHARED_SERVER_RESTARTS:
            before = self.central_publish_counts()
            self.container.run(*[packages.get(word, word) for word in command], timeout=600)
            started = time.monotonic()
            wait_for(lambda: all(self.central_publish_counts()[name] > before[name] for name in CAMERAS), 120,
                     lambda: "each camera back at the central server after %s: %s\n%s" % (
                         how, self.bed.stderr(self.central_log)[-2000:],
                         "\n".join(self.companions(name) for name in sorted(CAMERAS))))
            print("\nafter %s: every camera's push back at the central server %.1f s after the command returned" % (
                how, time.monotonic() - started), file=sys.stderr)
            for name in CAMERAS:
                self.play_central(name)
                wait_for(lambda: self.card(name).get("push") == "connected", 60,
                         lambda: "the page to show %s's push connected: %r" % (name, self.card(name)))
            self.assertPushSocketsClosed()
        # No transaction found its dependencies in a cycle (systemd would
        # have dropped a job of one, and said so).
        self.assertEqual([line for line in self.container.run("journalctl", "-b", "-o", "cat", "--no-pager").stdout
                          .splitlines() if "ordering cycle" in line], [])

    def test_10_after_its_start_limit_a_restart_of_the_shared_server_brings_every_push_back(self):
        # Killed until systemd gives up on it (5 starts a minute); the
        # cameras run on, their push sockets gone with the server's folder.
        rtmp = "feedrelay-rtmp.service"
        seen = len(self.container.journal_entries(rtmp))
        for _ in range(10):
            pid = self.container.main_pid(rtmp)
            self.container.run("systemctl", "kill", "--kill-whom=main", "--signal=SIGKILL", rtmp)
            wait_for(lambda: self.container.state(rtmp) == "failed" or (
                self.container.state(rtmp) == "active" and self.container.main_pid(rtmp) not in (0, pid)), 60,
                lambda: "the shared server restarted or failed: %r" % self.container.show(rtmp, "ActiveState", "Result"))
            if self.container.state(rtmp) == "failed":
                break
        wait_for(lambda: "feedrelay-rtmp.service: Start request repeated too quickly." in
                 [text for _, text in self.container.journal_entries(rtmp)[seen:]], 30,
                 lambda: "the shared server at its start limit: %r" % self.container.journal(rtmp)[-10:])
        # What its journal and the README say to do.
        before = self.central_publish_counts()
        self.container.run("systemctl", "reset-failed", rtmp)
        self.container.run("systemctl", "restart", rtmp)
        started = time.monotonic()
        wait_for(lambda: all(self.central_publish_counts()[name] > before[name] for name in CAMERAS), 120,
                 lambda: "each camera back at the central server after the start limit: %s\n%s" % (
                     self.bed.stderr(self.central_log)[-2000:],
                     "\n".join(self.companions(name) for name in sorted(CAMERAS))))
        print("\nafter the start limit, reset-failed and restart: every camera's push back %.1f s after the "
              "command returned" % (time.monotonic() - started), file=sys.stderr)
        for name in CAMERAS:
            self.play_central(name)
        self.assertPushSocketsClosed()

    def test_11_at_boot_each_push_socket_comes_after_the_shared_server(self):
        # The container powered off and booted again on its root, the cameras enabled.
        status = self.container.poweroff()
        self.assertEqual(status, 0, self.container.console()[-2000:])
        booted = booted_again(self.container, os.path.join(self.bed.dir, "console-2.log"))
        type(self).container = booted
        before = self.central_publish_counts()
        booted.boot()
        started = time.monotonic()
        wait_for(lambda: all(self.central_publish_counts()[name] > before[name] for name in CAMERAS), 120,
                 lambda: "each camera at the central server after a boot: %s\n%s" % (
                     self.bed.stderr(self.central_log)[-2000:],
                     "\n".join(self.companions(name) for name in sorted(CAMERAS))))
        print("\nafter a boot: every camera's push back at the central server %.1f s after the boot's end" % (
            time.monotonic() - started), file=sys.stderr)
        for name in CAMERAS:
            self.play_central(name)
        self.assertPushSocketsClosed()
        # The boot's first transaction is logged before the journal runs: on the console.
        logged = booted.console() + booted.run("journalctl", "-b", "-o", "cat", "--no-pager").stdout
        self.assertEqual([line for line in logged.splitlines() if "ordering cycle" in line], [])


def booted_again(container, log_path):
    """A new systemd-nspawn on the powered-off container's root, in the
    cgroup tree made for it (test_cameras' Container makes that tree, which
    is there already, and so is left to the first)."""
    again = Container.__new__(Container)
    again.parent_cgroup, again.own_cgroup = container.parent_cgroup, container.own_cgroup
    test_units.Container.__init__(again, container.root, log_path)
    return again


def main():
    if len(sys.argv) < 4:
        sys.exit("usage: %s ROOT PACKAGE UPGRADE [unittest args]" % sys.argv[0])
    PageUnderSystemd.root = os.path.abspath(sys.argv.pop(1))
    PageUnderSystemd.package = sys.argv.pop(1)
    PageUnderSystemd.upgrade = sys.argv.pop(1)
    loader = unittest.TestLoader()
    loader.sortTestMethodsUsing = lambda a, b: test_units._step(a) - test_units._step(b)
    unittest.main(module="__main__", verbosity=2, testLoader=loader)


if __name__ == "__main__":
    main()
