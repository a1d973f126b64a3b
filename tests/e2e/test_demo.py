"""The demo can be watched while it runs: scripts/demo.py, run in a private
network namespace of its own by scripts/demo-in-netns as scripts/demo runs
it, has its nginx write HLS into a plain folder and names the playlist to
play, and serves the cameras' page on the loopback outside its namespace;
this test, outside that namespace, reads the playlist with ffprobe and
fetches the page, its camera's list, metrics and live playlist as a browser
would, while the demo relays. The
demo's camera is the user's one, scripts/test-camera, which also says what
it needs when it cannot run. And scripts/test's outcome: its stages' results
and its last line, the verdict.

Usage: netns-run test_demo.py RELAY_BINARY [unittest args]   (the test's own
namespace stands for the user's machine; the demo makes its own inside it)"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import socket
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testbed  # noqa: E402

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
NETNS_RUN = os.path.join(SOURCE_DIR, "scripts", "netns-run")
DEMO = os.path.join(SOURCE_DIR, "scripts", "demo.py")
DEMO_IN_NETNS = os.path.join(SOURCE_DIR, "scripts", "demo-in-netns")
PAGE_DIR = os.path.join(SOURCE_DIR, "dist", "page")
TEST_CAMERA = os.path.join(SOURCE_DIR, "scripts", "test-camera")


def network_namespace(pid):
    return os.readlink("/proc/%d/ns/net" % pid)


def fetch(url):
    """(status, body) of a GET, as a browser on this machine would make it."""
    with urllib.request.urlopen(url, timeout=30) as response:
        return response.status, response.read()


def media_sequence(playlist):
    found = re.search(rb"^#EXT-X-MEDIA-SEQUENCE:([0-9]+)$", playlist, re.M)
    return int(found.group(1)) if found else None


class Demo(unittest.TestCase):
    relay_binary = None

    def setUp(self):
        # The demo's folder lies as build/demo does in a clone, so that the
        # path it shows is the one scripts/demo shows from the clone's top.
        self.scratch = tempfile.mkdtemp(prefix="feedrelay-demo-")
        self.dir = os.path.join(self.scratch, "build", "demo")
        self.output = os.path.join(self.scratch, "demo.out")
        self.demo = None

    def tearDown(self):
        if self.demo is not None and self.demo.poll() is None:
            self.demo.kill()
            self.demo.wait()
        if not os.environ.get("FEEDRELAY_KEEP"):
            shutil.rmtree(self.scratch, ignore_errors=True)

    def said(self):
        return testbed.read_text(self.output)

    def start_demo(self, until):
        with open(self.output, "wb") as out:
            # Far longer than the test needs: it is ended below, once checked.
            self.demo = subprocess.Popen(
                [DEMO_IN_NETNS, "--binary", self.relay_binary, "--supervisor",
                 testbed.supervisor_binary(self.relay_binary), "--seconds", "600",
                 "--dir", self.dir, "--shown-from", self.scratch],
                cwd=self.scratch, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        testbed.wait_for(lambda: until in self.said() or self.demo.poll() is not None, 120,
                         lambda: "the demo to say %r; it said:\n%s" % (until, self.said()))
        self.assertIsNone(self.demo.poll(), "the demo ended early:\n" + self.said())

    def assertServesThePage(self, address):
        # The page and its scripts, as the tree has them.
        for name in ("", "page.js", "page.css", "hls.light.min.js"):
            with open(os.path.join(PAGE_DIR, name or "index.html"), "rb") as f:
                self.assertEqual(fetch(address + name), (200, f.read()), name)

    def test_its_page_and_hls_stream_play_outside_its_namespace_while_it_runs(self):
        address = "http://127.0.0.1:8080/"
        self.start_demo("demo: watch it in a browser: %s\n" % address)
        self.assertServesThePage(address)
        # The camera's list, its health (the supervisor's metrics, relaying
        # once it relays) and no push: what the page reads, each answered
        # with 200, or 204 for none (a 404 is a console error in the page).
        status, listing = fetch(address + "cameras/")
        self.assertEqual((status, [e["name"] for e in json.loads(listing)]), (200, ["test-camera.conf"]))
        testbed.wait_for(lambda: b'feedrelay_state{state="relaying"} 1\n' in fetch(address + "metrics/test-camera.prom")[1],
                         120, lambda: "the metrics to say relaying: %r" % (fetch(address + "metrics/test-camera.prom"),))
        for part in ("push", "stat"):
            self.assertEqual(fetch(address + "camera/test-camera/" + part), (204, b""), part)
        # The playlist is live: a fragment it names is there, and a later
        # playlist moves on.
        status, playlist = fetch(address + "hls/test-camera.m3u8")
        self.assertEqual(status, 200, playlist)
        self.assertNotIn(b"#EXT-X-ENDLIST", playlist)
        fragments = re.findall(rb"^(stream10-[0-9]+\.ts)$", playlist, re.M)
        self.assertTrue(fragments, playlist)
        status, fragment = fetch(address + "hls/" + fragments[-1].decode())
        self.assertEqual((status, fragment[:1]), (200, b"\x47"), fragments[-1])
        first = media_sequence(playlist)
        self.assertIsNotNone(first, playlist)
        testbed.wait_for(lambda: media_sequence(fetch(address + "hls/test-camera.m3u8")[1]) > first, 120,
                         "the playlist to move on from media sequence %d" % first)

        watch = "demo: watch it while it runs: ffplay build/demo/hls/stream10.m3u8\n"
        self.assertIn(watch, self.said())
        playlist = os.path.join(self.dir, "hls", "stream10.m3u8")
        self.assertTrue(os.path.isfile(playlist), playlist)

        # By now netns-run has executed the demo itself, in a namespace that
        # this test and its ffprobe are not in.
        self.assertNotEqual(network_namespace(self.demo.pid), network_namespace(os.getpid()))
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", playlist],
                               capture_output=True, text=True, timeout=120)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        streams = json.loads(probe.stdout)["streams"]
        self.assertEqual([s["codec_name"] for s in streams if s["codec_type"] == "video"], ["h264"], streams)
        self.assertIsNone(self.demo.poll(), "the demo ended while the playlist was read:\n" + self.said())

        # Ctrl-C, as a user would: it still stops everything and shows what
        # nginx received.
        self.demo.send_signal(signal.SIGINT)
        self.assertEqual(self.demo.wait(timeout=120), 0, self.said())
        said = self.said()
        self.assertIn("demo: what the RTMP server received", said)

        # The relay's own messages stand on the terminal; its packet lines,
        # one a packet, are counted instead, so that the hint stays in view.
        lines = said.split("\n")
        self.assertIn(testbed.SOURCE_NOTICE.strip(), lines)
        self.assertIn(testbed.SINK_NOTICE.rstrip("\n"), lines)
        self.assertNotIn(testbed.SUCCESS_LINE, lines)
        self.assertRegex(said, r"\ndemo: [1-9][0-9]* packet lines: [1-9][0-9]* WritePacket Success! in all")
        # Every player command it gives is the one that played above, and
        # it is given again at the end.
        self.assertEqual(set(re.findall(r"ffplay (\S+)", said)), {"build/demo/hls/stream10.m3u8"}, said)
        self.assertIn("ffplay build/demo/hls/stream10.m3u8", "\n".join(lines[-3:]))
        # The camera was the user's test camera, scripts/test-camera.
        self.assertIn("test-camera: serving %s until Ctrl-C\n" % testbed.SOURCE_URL,
                      testbed.read_text(os.path.join(self.dir, "camera.out")))
        # The address is given again at the end, and nothing listens there after.
        self.assertIn(address, "\n".join(lines[-3:]))
        with self.assertRaises(OSError):
            fetch(address)

    def test_a_port_taken_on_the_machine_gives_the_next_one(self):
        with socket.socket() as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("127.0.0.1", 8080))
            taken.listen()
            self.start_demo("demo: watch it in a browser: http://127.0.0.1:8081/\n")
            self.assertServesThePage("http://127.0.0.1:8081/")
        self.demo.send_signal(signal.SIGINT)
        self.assertEqual(self.demo.wait(timeout=120), 0, self.said())

    def test_with_no_port_free_it_says_so_and_relays_all_the_same(self):
        held = []
        try:
            for port in range(8080, 8090):
                held.append(socket.socket())
                # A port an earlier case fetched from lingers in TIME_WAIT.
                held[-1].setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                held[-1].bind(("127.0.0.1", port))
                held[-1].listen()
            with open(self.output, "wb") as out:
                run = subprocess.run(
                    [DEMO_IN_NETNS, "--binary", self.relay_binary, "--supervisor",
                     testbed.supervisor_binary(self.relay_binary), "--seconds", "4",
                     "--dir", self.dir, "--shown-from", self.scratch],
                    cwd=self.scratch, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, timeout=300)
        finally:
            for s in held:
                s.close()
        said = self.said()
        self.assertEqual(run.returncode, 0, said)
        self.assertIn("demo: the cameras' page is served in the demo's namespace only: no port from 8080 to 8089"
                      " is free on this machine's loopback\n", said)
        self.assertNotIn("http://", said)
        self.assertIn("demo: what the RTMP server received", said)


class TestCamera(unittest.TestCase):
    def test_it_says_what_port_554_needs(self):
        # Without CAP_NET_BIND_SERVICE, as a user without sudo would run it.
        run = subprocess.run([NETNS_RUN, "setpriv", "--bounding-set", "-net_bind_service", TEST_CAMERA],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(run.stderr, "test-camera: port 554 needs root or CAP_NET_BIND_SERVICE: run sudo %s\n"
                         % TEST_CAMERA)

    def test_it_refuses_a_port_that_is_no_port(self):
        # Said at once, before any check of the port or the plugins; not a
        # traceback followed by a camera started anyway.
        for given in (["--port"], ["--port", "abc"], ["--port=0"], ["--port", "65536"], ["--port", "-1"],
                      ["--port", "8554 "], ["--port="]):
            with self.subTest(given):
                run = subprocess.run([NETNS_RUN, TEST_CAMERA] + given, stdin=subprocess.DEVNULL,
                                     capture_output=True, text=True, timeout=120)
                value = given[1] if len(given) > 1 else given[0].partition("=")[2]
                self.assertEqual((run.returncode, run.stdout, run.stderr),
                                 (2, "", "test-camera: --port needs a number from 1 to 65535; got '%s'\n" % value))


# scripts/test's own stage and verdict functions, run on stages made up
# here: one that can run no test, one whose CTest run left one out, one
# that fails.
RUN_STAGES = r"""
set -uo pipefail
root=$1 logs=$2 junit=$3 release="Debian 12 (bookworm)"
shift 3
source <(sed -n -e '/^say() /p' -e '/^slug() /p' -e '/^note() /p' -e '/^joined() /p' \
  -e '/^stage() {/,/^}/p' -e '/^not_run() {/,/^}/p' -e '/^verdict() {/,/^}/p' "$root/scripts/test")
none() { echo "no emulator here"; not_run "$current_stage" "no emulator here"; }
some() { cp "$junit" "$logs/$(slug "$current_stage").junit.xml"; note "$current_stage" "left out b: no camera"; }
stages=()
for name in "$@"; do
  stages+=("$name")
  case $name in
    "runs none") stage "$name" none ;;
    "runs some") stage "$name" some ;;
    *) stage "$name" false ;;
  esac
done 3>/dev/null
for name in "${stages[@]}"; do cat "$logs/$(slug "$name").result"; done
verdict
"""
JUNIT = ('<testsuite tests="3"><testcase name="a" status="run"/><testcase name="b" status="disabled"/>'
         '<testcase name="c" status="run"/></testsuite>\n')


class TestRunOutcome(unittest.TestCase):
    CASES = [
        (["runs none", "runs some"],
         ["Debian 12 (bookworm) | runs none: not run in N s", "Debian 12 (bookworm) | runs some: passed in N s",
          "not run runs none (N s)", "passed  runs some (N s)", "",
          "=== Debian 12 (bookworm): passed: all 1 stages that ran, 2 tests run, 1 left out; not run: runs none"]),
        (["runs none", "runs some", "fails"],
         ["Debian 12 (bookworm) | runs none: not run in N s", "Debian 12 (bookworm) | runs some: passed in N s",
          "Debian 12 (bookworm) | fails: FAILED in N s", "not run runs none (N s)", "passed  runs some (N s)", "FAILED  fails (N s, status 1)", "",
          "=== Debian 12 (bookworm): FAILED: fails (1 of 3 stages; logs above), 2 tests run, 1 left out;"
          " not run: runs none"]),
    ]

    def test_a_stage_that_ran_no_test_is_not_run_and_the_last_line_is_the_verdict(self):
        for names, expected in self.CASES:
            with self.subTest(names):
                with tempfile.TemporaryDirectory(prefix="feedrelay-run-") as logs:
                    junit = os.path.join(logs, "made.xml")
                    with open(junit, "w") as f:
                        f.write(JUNIT)
                    # As on a host: in the Debian 13 root the verdict counts the host's tests too.
                    env = {k: v for k, v in os.environ.items() if k != "FEEDRELAY_TEST_ROOT"}
                    run = subprocess.run(["bash", "-c", RUN_STAGES, "bash", SOURCE_DIR, logs, junit, *names],
                                         capture_output=True, text=True, timeout=60, env=env)
                    self.assertEqual(run.stderr, "")
                    said = [line for line in re.sub(r"([( ])[0-9]+ s\b", r"\1N s", run.stdout).split("\n")[:-1]
                            if ": started (log: " not in line]
                    self.assertEqual(said, expected)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: %s RELAY_BINARY [unittest args]" % sys.argv[0])
    Demo.relay_binary = os.path.abspath(sys.argv.pop(1))
    unittest.main(module="__main__", verbosity=2)
