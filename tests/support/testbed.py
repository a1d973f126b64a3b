"""Real servers and the real relay, for the end-to-end tests and the demo.

Everything here expects to run inside a private network namespace (see
scripts/netns-run): the camera binds 127.0.0.1:554, nginx 127.0.0.1:1935.
"""
import atexit
import ctypes
import grp
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's, which has gi
SOURCE_URL = "rtsp://127.0.0.1/live?channel=1&stream=0"
SINK_URL = "rtmp://127.0.0.1:1935/live/stream10"
SOURCE_NOTICE = "Open input file  %s success\n" % SOURCE_URL
SINK_NOTICE = " Open output file success %s\n" % SINK_URL
SUCCESS_LINE = "WritePacket Success!"
NGINX = "/usr/sbin/nginx"  # not on a normal user's PATH
NGINX_RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    # A test runner killed on a time-out must not leave servers behind.
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


NGINX_CONF = """\
{user}daemon off;
master_process off;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log info;
load_module {module};
events {{ worker_connections 64; }}
rtmp {{
    access_log {dir}/rtmp-access.log;
    server {{
        listen 127.0.0.1:1935;
        application live {{
            live on;
            record all;
            record_path {dir}/record;
            record_unique off;{hls}
        }}
    }}
}}
{http}"""

# HLS beside the recording: a playlist and its fragments in a folder that
# players outside the namespace can read. nginx gives that folder to the
# user it runs as, nobody unless told: a user's namespace has no nobody.
# A central RTMP server, another nginx-rtmp that the cameras push on to:
# its folder, address and application.
CENTRAL_RTMP_CONF = """daemon off;
master_process off;
pid %(dir)s/central.pid;
error_log stderr info;
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
events { worker_connections 1024; }
rtmp {
    access_log off;
    server {
        listen %(address)s:1935;
        application %(app)s { live on; }
    }
}
"""
NGINX_HLS_USER = "user {user} {group};\n"
NGINX_HLS = """
            hls on;
            hls_path {path};
            hls_fragment 2s;
            hls_playlist_length 10s;"""


def wait_for(condition, timeout, what, interval=0.05):
    """Polls condition until it is true; fails with what (a text, or a
    callable giving one then) after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %ss waiting for %s" % (timeout, what() if callable(what) else what))
        time.sleep(interval)


def listening(port):
    """True when a TCP socket listens on 127.0.0.1:port (read off /proc, no traffic)."""
    want = "0100007F:%04X" % port
    with open("/proc/net/tcp") as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            if fields[1] == want and fields[3] == "0A":
                return True
    return False


def udp_sockets_of(pid):
    """The process's sockets that /proc/net/udp and udp6 list (its namespace's), and all its sockets."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except FileNotFoundError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    udp = set()
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            udp |= {row.split()[9] for row in f.readlines()[1:]}
    return inodes & udp, inodes


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_kb(pid, field):
    """A memory figure of /proc/PID/status in kB (VmRSS, RssAnon, VmHWM...); 0 when absent."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def alive(proc):
    """Running and not a zombie."""
    if proc.poll() is not None:
        return False
    with open("/proc/%d/stat" % proc.pid) as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] != "Z"


def cpu_share(pid, seconds):
    """Share of one core the process used over the next seconds."""
    before, start = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - before) / (time.monotonic() - start)


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def supervisor_binary(relay_binary):
    """$FEEDRELAY_SUPERVISOR, or the build tree's beside the relay."""
    return os.environ.get("FEEDRELAY_SUPERVISOR") or os.path.join(
        os.path.dirname(relay_binary), "supervisor", "feedrelay-supervise")


# SIGTERM (a stopped test run) ends the test the way Ctrl-C does, so that
# the exit handlers run: unittest passes KeyboardInterrupt on.
def _interrupted(signum, frame):
    raise KeyboardInterrupt


signal.signal(signal.SIGTERM, _interrupted)


class Testbed:
    """Owns a scratch folder and every process it starts; stop() ends them all."""

    def __init__(self, relay_binary, keep=None):
        self.relay_binary = relay_binary
        self.dir = os.path.abspath(keep or tempfile.mkdtemp(prefix="feedrelay-"))
        # A run stopped by Ctrl-C or SIGTERM skips the tests' own clean-ups:
        # the scratch folder goes at the exit all the same.
        if not keep and not os.environ.get("FEEDRELAY_KEEP"):
            atexit.register(self.remove)
        os.makedirs(os.path.join(self.dir, "record"), exist_ok=True)
        self.procs = []
        self.relay = None

    # -- processes ---------------------------------------------------------
    def _start(self, name, argv, to_terminal=False, **kwargs):
        if to_terminal:
            out = err = None
        else:
            out = open(os.path.join(self.dir, name + ".out"), "wb")
            err = open(os.path.join(self.dir, name + ".err"), "wb")
        proc = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                preexec_fn=_die_with_parent, **kwargs)
        if not to_terminal:
            out.close()
            err.close()
        proc.name = name
        self.procs.append(proc)
        return proc

    def kill(self, proc, sig=signal.SIGTERM):
        """Ends one process by its id and reaps it."""
        if proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def stop(self):
        for proc in reversed(self.procs):
            self.kill(proc)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_camera(self, *args, timeout=60, program=None):
        """The GStreamer RTSP test camera on 127.0.0.1:554, mount /live; program
        is a command that runs it (scripts/test-camera), rtsp_camera.py if none."""
        proc = self._start("camera", [*(program or [PYTHON, os.path.join(HERE, "rtsp_camera.py")]), *args])
        wait_for(lambda: listening(554) or proc.poll() is not None, timeout, "the RTSP camera to listen")
        if proc.poll() is not None:
            raise AssertionError("camera exited: " + self.stderr("camera"))
        return proc

    def start_fake_source(self, mode, timeout=30):
        """A broken camera on 127.0.0.1:554: "junk", "silent" or "mute"."""
        proc = self._start("fake-source", [PYTHON, os.path.join(HERE, "fake_source.py"), mode])
        wait_for(lambda: listening(554) or proc.poll() is not None, timeout, "the fake source to listen")
        return proc

    def start_ffmpeg_rtmp_server(self, timeout=30):
        """FFmpeg's RTMP listener on 127.0.0.1:1935 as a second server, copying to FLV."""
        out = os.path.join(self.dir, "record", "stream10.flv")
        proc = self._start("ffmpeg-server", [
            "ffmpeg", "-nostdin", "-v", "error", "-listen", "1", "-i", SINK_URL,
            "-map", "0", "-c", "copy", "-f", "flv", "-flvflags", "no_duration_filesize", out])
        wait_for(lambda: listening(1935) or proc.poll() is not None, timeout, "ffmpeg to listen")
        return proc

    def start_nginx(self, timeout=30, hls_path=None, http=""):
        """nginx with the RTMP module on 127.0.0.1:1935, recording application
        live, and with hls_path, writing HLS there too; http is an http block
        of its own, if any."""
        conf = os.path.join(self.dir, "nginx.conf")
        hls = user = ""
        if hls_path:
            hls = NGINX_HLS.format(path=os.path.abspath(hls_path))
            user = NGINX_HLS_USER.format(user=pwd.getpwuid(os.geteuid()).pw_name,
                                         group=grp.getgrgid(os.getegid()).gr_name)
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(dir=self.dir, module=NGINX_RTMP_MODULE, hls=hls, user=user, http=http))
        proc = self._start("nginx", [NGINX, "-e", os.path.join(self.dir, "nginx-error.log"),
                                     "-p", self.dir, "-c", conf])
        wait_for(lambda: listening(1935) or proc.poll() is not None, timeout, "nginx to listen")
        if proc.poll() is not None:
            raise AssertionError("nginx exited: " + self.stderr("nginx") + self.nginx_log())
        return proc

    def start_relay(self, args=(), env=None, to_terminal=False, wrapper=()):
        """The relay under test; wrapper is a command that ends by executing
        the relay (its path is the wrapper's last argument)."""
        self.relay = self._start("relay", [*wrapper, self.relay_binary, *args], env=env, to_terminal=to_terminal)
        return self.relay

    def start_supervisor(self, args=(), name="supervisor"):
        """feedrelay-supervise running the relay under test."""
        return self._start(name, [supervisor_binary(self.relay_binary), "--relay", self.relay_binary, *args])

    # -- what happened -----------------------------------------------------
    def stdout(self, name="relay"):
        return read_text(os.path.join(self.dir, name + ".out"))

    def stderr(self, name="relay"):
        return read_text(os.path.join(self.dir, name + ".err"))

    def relay_lines(self):
        """Complete stdout lines of the relay (a last unfinished one is left out)."""
        text = self.stdout()
        return text.split("\n")[:-1]

    def nginx_log(self):
        return read_text(os.path.join(self.dir, "nginx-error.log"))

    @property
    def recording(self):
        return os.path.join(self.dir, "record", "stream10.flv")

    def recording_size(self):
        try:
            return os.path.getsize(self.recording)
        except FileNotFoundError:
            return 0

    def lines_settled(self, quiet=2.0):
        """True when no relay line has come for quiet seconds."""
        count = len(self.relay_lines())
        time.sleep(quiet)
        return len(self.relay_lines()) == count

    def wait_for_lines(self, count, timeout=60):
        wait_for(lambda: len(self.relay_lines()) >= count, timeout,
                 lambda: "%d relay lines (have %d; stderr: %r)" % (count, len(self.relay_lines()), self.stderr()))

    def wait_for_stderr(self, text, timeout=60):
        wait_for(lambda: text in self.stderr(), timeout,
                 lambda: "%r on the relay's stderr (have %r)" % (text, self.stderr()))


# A line of FFmpeg's own log: "[h264 @ 0x55d0c0a1b2c0] ...".
LIBRARY_LOG_LINE = re.compile(r"^\[[^]\n]+ @ 0x[0-9a-f]+\] .*\n", re.M)


def without_library_log(text):
    """The program's own messages: text without FFmpeg's log lines."""
    return LIBRARY_LOG_LINE.sub("", text)


def probe(path):
    """ffprobe's view of a media file: streams and packets."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_streams", "-show_packets", "-of", "json", path],
        check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def stream_of(info, codec_type):
    """ffprobe's one stream of this type ("video", "audio"). FLV keeps no
    stream order: a recording lists first whichever stream's packet came
    first, so streams are found by type, never by index."""
    streams = [s for s in info["streams"] if s["codec_type"] == codec_type]
    if len(streams) != 1:
        raise AssertionError("one %s stream expected: %s" % (codec_type, info["streams"]))
    return streams[0]


def packets_of(info, codec_type):
    """The packets of the one stream of this type, in the order read."""
    index = stream_of(info, codec_type)["index"]
    return [p for p in info["packets"] if p["stream_index"] == index]


def libavformat_version():
    """The installed libavformat's version, as (major, minor), from ffprobe,
    which uses the same library as the relay."""
    out = subprocess.run(["ffprobe", "-version"], check=True, capture_output=True, text=True).stdout
    for row in out.splitlines():
        fields = row.split()
        if fields and fields[0] == "libavformat":
            major, minor = "".join(fields[1:4]).split("/")[0].split(".")[:2]
            return int(major), int(minor)
    raise AssertionError("ffprobe -version names no libavformat:\n" + out)


def decode_errors(path, streams=None, packets=None):
    """What the demuxer and decoders print at level error while every frame
    of the file is decoded: of the given streams only (an ffprobe stream
    specifier such as "v" or "a"), and of their first packets only if a
    count is given. ffprobe decodes without writing anything: a writer's
    complaints about two live frames that round to one tick of its frame
    rate would be no fault of the file."""
    command = ["ffprobe", "-v", "error", "-show_frames", "-of", "compact"]
    if streams:
        command += ["-select_streams", streams]
    if packets is not None:
        command += ["-read_intervals", "%%+#%d" % packets]
    run = subprocess.run(command + [path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return run.stderr.strip() + ("" if run.returncode == 0 else " (exit %d)" % run.returncode)


IDLE_CPU = 0.02  # share of one core a sleeping process stays under, with room for a loaded machine


class RelayTestCase(unittest.TestCase):
    """A test with a fresh testbed of its own; everything it started is ended."""

    relay_binary = None  # set by the test module from its command line

    def setUp(self):
        self.bed = Testbed(self.relay_binary)

    def tearDown(self):
        self.bed.stop()
        if not os.environ.get("FEEDRELAY_KEEP"):
            self.bed.remove()

    def assertAliveAndIdle(self, seconds=2.0, limit=IDLE_CPU):
        relay = self.bed.relay
        self.assertTrue(alive(relay), "the relay ended: " + self.bed.stderr())
        self.assertLess(cpu_share(relay.pid, seconds), limit)
        self.assertTrue(alive(relay), "the relay ended: " + self.bed.stderr())

    def assertSoundRecording(self, codecs, path=None, last_picture_may_be_cut=False):
        """The recording has these codecs (in any order: FLV keeps none),
        rising dts in each stream, and decodes without an error. Returns
        ffprobe's view.

        A camera killed in the middle of a picture leaves its last access
        unit cut short, and the relay passes on what it got: with
        last_picture_may_be_cut, the video stream's last packet is not
        decoded (the others are sound). The reader's parser still reads
        that packet, and may say it holds no picture: that line, for a
        packet of its size, is allowed."""
        path = path or self.bed.recording
        info = probe(path)
        self.assertEqual(sorted(s["codec_name"] for s in info["streams"]), sorted(codecs), "the source's streams")
        for stream in info["streams"]:
            index = stream["index"]
            dts = [int(p["dts"]) for p in info["packets"] if p["stream_index"] == index]
            self.assertGreater(len(dts), 10, "packets of stream %d" % index)
            self.assertEqual(dts, sorted(set(dts)), "rising dts in stream %d" % index)
        if last_picture_may_be_cut:
            video = packets_of(info, "video")
            parser_on_last = re.compile(r"^\[[^]\n]+\] missing picture in access unit with size %s$" % video[-1]["size"])
            errors = decode_errors(path, "v", len(video) - 1).splitlines()
            self.assertEqual([line for line in errors if not parser_on_last.match(line)], [])
            self.assertEqual(decode_errors(path, "a"), "")
        else:
            self.assertEqual(decode_errors(path), "")
        return info


def main():
    """Runs a test module: its first argument is the relay under test, the rest is unittest's."""
    if len(sys.argv) < 2:
        sys.exit("usage: %s RELAY_BINARY [unittest args]" % sys.argv[0])
    RelayTestCase.relay_binary = os.path.abspath(sys.argv.pop(1))
    unittest.main(module="__main__", verbosity=2)
