#!/usr/bin/python3
"""A board's package relays one camera set on the machine, under qemu-user.

A board stage boots no systemd, so this runs the pieces of the package's
camera units as their ExecStart= lines give them, with the board's binaries
from the package (run by qemu-user through binfmt_misc):

- the shared RTMP server (feedrelay-rtmp.service's nginx and the package's
  nginx-rtmp.conf) on 127.0.0.1:1935 and its socket file, here;
- the camera's network namespace with only its loopback, as
  PrivateNetwork=yes makes it; in it, the package's feedrelay-cameras
  checks the camera's file and runs the board's supervisor and relay
  (feedrelay@NAME.service), and the camera's own RTMP server
  (feedrelay-rtmp@NAME.service, its configuration from feedrelay-cameras
  rtmp-conf) pushes to the shared one as live/NAME;
- 127.0.0.1:554 in that namespace bound by systemd-socket-activate, and
  the package's feedrelay-cameras forward-camera running
  systemd-socket-proxyd outside it (feedrelay-camera@NAME.socket and
  .service), to the test camera at 127.0.0.1:8554 here.

The programs that are not the package's (nginx, systemd-socket-activate,
systemd-socket-proxyd) are this machine's, as a board has its own. Paths
under /usr/bin and /etc/feedrelay are the unpacked package's; feedrelay-cameras
reads its cameras' files from the test's folder (its one line naming the
folder changed); /run is a tmpfs of the test's own mount namespace.

Run by CTest as root: netns-run board_camera.py BOARD_BUILD TRIPLET, with
QEMU_LD_PREFIX set.
"""
import ctypes
import glob
import os
import re
import shlex
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import testbed  # noqa: E402
from testbed import PYTHON, wait_for  # noqa: E402

CLONE_NEWNS = 0x00020000
NAME = "garage"
CAMERA_PORT = "8554"
CAMERA_SIZE = (416, 240)
ARCHITECTURES = {"aarch64-linux-gnu": "arm64", "arm-linux-gnueabihf": "armhf"}
# The qemu that binfmt_misc hands each board's binaries to.
EMULATORS = {"arm64": "qemu-aarch64", "armhf": "qemu-arm"}
# name, the camera's file (None: no file), the line after "feedrelay-cameras: FILE: "
REFUSALS = [
    ("Bad_Name", "CAMERA=127.0.0.1\n",
     "the camera name 'Bad_Name' is refused: it wants 1 to 32 lower-case letters, digits or '-'"),
    ("missing", None, "no such file; add the camera with: feedrelay-cameras add missing ADDRESS[:PORT]"),
    ("badquad", "CAMERA=300.1.2.3\n",
     "CAMERA='300.1.2.3' is refused: the address is neither IPv4, [IPv6] nor a host name"),
    ("porthigh", "CAMERA=127.0.0.1:65536\n", "CAMERA='127.0.0.1:65536' is refused: the port '65536' is not from 1 to 65535"),
]


def run(*argv):
    subprocess.run(argv, check=True, capture_output=True)


class BoardCamera(unittest.TestCase):
    board = None
    triplet = None

    @classmethod
    def setUpClass(cls):
        # A mount namespace of its own, private: the tmpfs on /run is the test's alone.
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(CLONE_NEWNS) != 0:
            raise AssertionError("unshare(CLONE_NEWNS): " + os.strerror(ctypes.get_errno()))
        run("mount", "--make-rprivate", "/")
        cls.arch = ARCHITECTURES[cls.triplet]
        debs = glob.glob(os.path.join(cls.board, "feedrelay-small_*_%s.deb" % cls.arch))
        if len(debs) != 1:
            raise AssertionError("one board package in %s, not %r" % (cls.board, debs))
        cls.bed = testbed.Testbed(None)
        cls.tree = os.path.join(cls.bed.dir, "package")
        run("dpkg-deb", "-x", debs[0], cls.tree)
        cls.cameras_dir = os.path.join(cls.bed.dir, "cameras")
        os.makedirs(cls.cameras_dir)
        # The package's feedrelay-cameras, reading the test's cameras folder.
        with open(os.path.join(cls.tree, "usr/bin/feedrelay-cameras")) as f:
            script = f.read()
        moved = re.sub(r"(?m)^cameras=/etc/feedrelay/cameras$", "cameras=" + cls.cameras_dir, script)
        if moved == script:
            raise AssertionError("no line cameras=/etc/feedrelay/cameras in the package's feedrelay-cameras")
        cls.cameras_script = os.path.join(cls.bed.dir, "feedrelay-cameras")
        with open(cls.cameras_script, "w") as f:
            f.write(moved)
        os.chmod(cls.cameras_script, 0o755)
        run("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run")
        cls.holder = None

    @classmethod
    def tearDownClass(cls):
        cls.bed.stop()
        if not os.environ.get("FEEDRELAY_KEEP"):
            cls.bed.remove()

    # -- the package's units, as systemd would run them --------------------------
    def unit_command(self, unit, key="ExecStart"):
        """The unit's command line (the package's), for camera NAME, with the
        unit's Environment= defaults, and the package's paths where it is unpacked."""
        text = testbed.read_text(glob.glob(os.path.join(self.tree, "*lib/systemd/system", unit))[0])
        env = {}
        for line in re.findall(r"(?m)^Environment=(.*)$", text):
            env.update(item.split("=", 1) for item in shlex.split(line))
        line = re.search(r"(?m)^%s=(.*)$" % key, text).group(1).replace("%i", NAME)
        argv = []
        for word in shlex.split(line):
            word = re.sub(r"\$\{(\w+)\}", lambda m: env[m.group(1)], word)
            if re.fullmatch(r"\$\w+", word):
                word = env[word[1:]]
                if not word:
                    continue
            if word == "/usr/bin/feedrelay-cameras":
                word = self.cameras_script
            elif word.startswith(("/usr/bin/", "/etc/feedrelay/")):
                word = self.tree + word
            argv.append(word)
        return argv

    def generated_environment(self):
        """The environment the package's generator gives the camera's units,
        as systemd would pass it: what it read of the camera's file."""
        folder = os.path.join(self.bed.dir, "generator")
        run(self.cameras_script, "generate", folder)
        drop_in = testbed.read_text(os.path.join(folder, "feedrelay@%s.service.d" % NAME, "50-camera-address.conf"))
        env = dict(os.environ)
        env.update(item.split("=", 1) for line in re.findall(r"(?m)^Environment=(.*)$", drop_in)
                   for item in shlex.split(line))
        return env

    def in_camera_namespace(self):
        return ["nsenter", "-t", str(self.holder.pid), "-n"]

    def netns(self, pid):
        return os.readlink("/proc/%d/ns/net" % pid)

    def write_camera(self, name, content):
        with open(os.path.join(self.cameras_dir, name + ".conf"), "w") as f:
            f.write(content)

    # -- the steps ---------------------------------------------------------------
    def test_0_feedrelay_cameras_refuses_a_bad_camera_in_one_line(self):
        for name, content, reason in REFUSALS:
            path = os.path.join(self.cameras_dir, name + ".conf")
            if content is not None:
                self.write_camera(name, content)
            result = subprocess.run([self.cameras_script, "relay", name, "/bin/echo", "relayed"],
                                    capture_output=True, text=True)
            self.assertEqual((result.returncode, result.stdout, result.stderr),
                             (2, "", "feedrelay-cameras: %s: %s\n" % (path, reason)), name)
            if content is not None:
                os.remove(path)

    def test_1_the_board_relay_relays_the_camera_as_live_name(self):
        bed = self.bed
        camera = bed._start("camera", [PYTHON, os.path.join(testbed.HERE, "rtsp_camera.py"), "--port", CAMERA_PORT,
                                       "--width", str(CAMERA_SIZE[0]), "--height", str(CAMERA_SIZE[1])])
        wait_for(lambda: "ready" in bed.stdout("camera") or camera.poll() is not None, 60, "the camera to listen")
        self.assertIsNone(camera.poll(), bed.stderr("camera"))
        self.write_camera(NAME, "CAMERA=127.0.0.1:%s\n" % CAMERA_PORT)

        # The shared RTMP server, with the package's configuration.
        os.makedirs("/run/feedrelay-rtmp")
        shared = bed._start("shared-rtmp", self.unit_command("feedrelay-rtmp.service"))
        wait_for(lambda: testbed.listening(1935) and os.path.exists("/run/feedrelay-rtmp/rtmp.sock")
                 or shared.poll() is not None, 30, "the shared RTMP server to listen")
        self.assertIsNone(shared.poll(), bed.stderr("shared-rtmp"))

        # The camera's namespace: its loopback alone.
        type(self).holder = bed._start("namespace", ["unshare", "-n", "sleep", "infinity"])
        ours = self.netns(os.getpid())
        wait_for(lambda: self.netns(self.holder.pid) != ours, 30, "the camera's namespace")
        run(*self.in_camera_namespace(), "ip", "link", "set", "lo", "up")

        # Its RTMP server, configured by feedrelay-cameras rtmp-conf.
        os.makedirs("/run/feedrelay-rtmp-%s" % NAME)
        run(*self.unit_command("feedrelay-rtmp@.service", "ExecStartPre"))
        server = bed._start("camera-rtmp", [*self.in_camera_namespace(), *self.unit_command("feedrelay-rtmp@.service")])

        # Its RTSP port in the namespace, forwarded from outside it.
        socket_unit = testbed.read_text(os.path.join(glob.glob(os.path.join(self.tree, "*lib/systemd/system"))[0],
                                                     "feedrelay-camera@.socket"))
        listen = re.search(r"(?m)^ListenStream=(.*)$", socket_unit).group(1)
        generated = self.generated_environment()
        os.makedirs("/run/feedrelay-camera/%s" % NAME)
        # systemd-socket-activate passes on only the environment it is given.
        forward = bed._start("forward", [*self.in_camera_namespace(), "systemd-socket-activate", "-l", listen,
                                         "-E", "FEEDRELAY_FORWARD_ALLOWS=" + generated["FEEDRELAY_FORWARD_ALLOWS"],
                                         "nsenter", "--net=/proc/%d/ns/net" % os.getpid(), "--",
                                         *self.unit_command("feedrelay-camera@.service")])

        # The board's supervisor and relay, from the package, in the namespace.
        os.makedirs("/run/feedrelay-cameras/%s" % NAME)
        supervisor = bed._start("supervisor", [*self.in_camera_namespace(), *self.unit_command("feedrelay@.service")],
                                env=generated)
        metrics = "/run/feedrelay-cameras/%s/feedrelay.prom" % NAME
        label = 'camera="%s"' % NAME

        def relaying():
            text = testbed.read_text(metrics)
            written = re.search(r"(?m)^feedrelay_packets_written_total\{%s\} (\d+)$" % label, text)
            return (re.search(r'(?m)^feedrelay_state\{%s,state="relaying"\} 1$' % label, text)
                    and written and int(written.group(1)) > 0)

        wait_for(lambda: relaying() or supervisor.poll() is not None, 120,
                 lambda: "the board's relay to relay camera %s: %r\nsupervisor: %s\nforward: %s\ncamera's server: %s"
                 % (NAME, testbed.read_text(metrics)[-400:], bed.stderr("supervisor")[-1500:],
                    bed.stderr("forward")[-500:], bed.stderr("camera-rtmp")[-500:]))
        self.assertIsNone(supervisor.poll(), bed.stderr("supervisor"))

        # Who runs where: the board's binaries under qemu, in the namespace
        # with only its loopback; the forward outside it.
        relays = testbed.read_text("/proc/%d/task/%d/children" % (supervisor.pid, supervisor.pid)).split()
        self.assertEqual(len(relays), 1, "the supervisor's one relay")
        emulator = EMULATORS[self.arch]
        inside = self.netns(self.holder.pid)
        for pid, binary in ((supervisor.pid, "feedrelay-supervise"), (int(relays[0]), "feedrelay")):
            self.assertIn(emulator, os.path.basename(os.readlink("/proc/%d/exe" % pid)), "%s runs under qemu" % binary)
            argv = testbed.read_text("/proc/%d/cmdline" % pid).split("\0")
            self.assertIn(os.path.join(self.tree, "usr/bin", binary), argv, "the package's %s" % binary)
            self.assertEqual(self.netns(pid), inside, binary)
            devices = testbed.read_text("/proc/%d/net/dev" % pid).splitlines()[2:]
            self.assertEqual([row.split(":")[0].strip() for row in devices], ["lo"], binary)
        self.assertNotEqual(inside, ours)
        self.assertEqual(self.netns(server.pid), inside, "the camera's RTMP server is in the namespace")
        # systemd-socket-activate, nsenter and feedrelay-cameras each exec the next.
        self.assertEqual(os.path.basename(os.readlink("/proc/%d/exe" % forward.pid)), "systemd-socket-proxyd")
        self.assertEqual(self.netns(forward.pid), ours, "the forward runs outside the namespace")

        # A player of live/NAME at the shared server gets that camera's picture.
        out = os.path.join(bed.dir, "played.flv")
        player = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", "rtmp://127.0.0.1:1935/live/" + NAME,
                                 "-t", "3", "-map", "0", "-c", "copy", "-f", "flv", out],
                                capture_output=True, text=True, timeout=90)
        self.assertEqual(player.returncode, 0, player.stderr)
        info = testbed.probe(out)
        self.assertEqual(sorted(s["codec_name"] for s in info["streams"]), ["aac", "h264"])
        video = [s for s in info["streams"] if s["codec_type"] == "video"][0]
        self.assertEqual((video["width"], video["height"]), CAMERA_SIZE)
        self.assertGreater(len([p for p in info["packets"] if p["codec_type"] == "video"]), 10)
        print("\n%s package: camera %s relayed as live/%s by the %s relay under %s; %s" % (
            self.arch, NAME, NAME, self.arch, emulator,
            re.search(r"(?m)^feedrelay_packets_written_total\{%s\} \d+$" % label, testbed.read_text(metrics)).group(0)),
            file=sys.stderr)


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: %s BOARD_BUILD TRIPLET [unittest args]" % sys.argv[0])
    BoardCamera.board = os.path.abspath(sys.argv.pop(1))
    BoardCamera.triplet = sys.argv.pop(1)
    unittest.main(module="__main__", verbosity=2)


if __name__ == "__main__":
    main()
