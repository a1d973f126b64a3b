#!/usr/bin/python3
"""The cameras' bench: the package's real units under a booted systemd, the
per-camera arrangement (feedrelay@NAME: supervisor and relay, the forward
feedrelay-camera@NAME, the camera's own RTMP server feedrelay-rtmp@NAME)
beside the direct relay (feedrelay.service) in the same run.

Run by bench/cameras through tests/systemd/units_under_systemd.sh, inside a
private network namespace: ROOT PACKAGE UPGRADE as its arguments, the
bench's options in FEEDRELAY_CAMERAS_BENCH. A bridge at 192.0.2.1/24 there,
each test camera in a network namespace of its own at 192.0.2.x on it; the
direct relay's camera on the loopback. Every camera plays the same clip at
its own pace. Nothing leaves the namespace.

For each window: CPU of every unit's processes (their threads' time on a
CPU, /proc/PID/task/*/schedstat) and the packets each supervisor counted,
both read at a rewrite of its metrics file; private memory of each process
(Private_Clean + Private_Dirty of smaps_rollup), and the pages a camera's
added processes hold that no other process maps (a page the nginx master
shares with its worker is private to neither, but the camera's own); the
faults: written
packets that failed, restarts, a new relay, error lines of the relays and
of the RTMP servers; then each stream read back from the shared server.
"""
import argparse
import json
import math
import os
import re
import shlex
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "systemd"))
import testbed  # noqa: E402
from testbed import PYTHON, wait_for  # noqa: E402
from test_cameras import Container  # noqa: E402
from test_units import metric  # noqa: E402

BRIDGE = "fr-bench"
DIRECT = "stream10"  # feedrelay.service's stream
# With --push: the central RTMP server every camera's own server pushes to,
# a second nginx-rtmp in a namespace of its own on the bridge.
CENTRAL = "192.0.2.254"
CENTRAL_APP = "central"
DEFAULTS = "/etc/default/feedrelay"
# The parts of a camera that it adds to the direct relay's.
ADDED = ("forward", "server", "push")
# name, clip, picture size, pictures a second
PROFILES = {
    "720p": ("720p25 2 Mbit/s", "720p25-2mbit-{seconds}s.mkv", (1280, 720), 25),
    "1080p": ("1080p30 8 Mbit/s", "1080p30-8mbit-{seconds}s.mkv", (1920, 1080), 30),
}
AUDIO_RATE = 44100 / 1024
CPU_TARGET = 1.10  # the per-camera arrangement's CPU per packet, to the direct relay's
MEMORY_TARGET_KB = 2048  # private memory a camera adds: its forward and its RTMP server
# After every stream relays, before the window: the relays' start (the
# probe, the first key frame) stays out of the figures.
SETTLE = 5.0
# An RTMP server's line that means a fault.
NGINX_FAULT = re.compile(r"\[(warn|error|crit|alert|emerg)\]")
# The one line a healthy supervisor logs while relaying, once a minute.
HEALTHY_SUMMARY = re.compile(r"^last minute: [\d,]+ packets relayed, 0 failed, 0 restarts; ")


def run(*argv):
    subprocess.run(argv, check=True, capture_output=True)


def camera_name(index):
    return "cam%02d" % (index + 1)


def camera_address(index):
    return "192.0.2.%d" % (11 + index)


class Cameras:
    """The test cameras: one in a namespace of its own per configured camera,
    and the direct relay's on the loopback; each plays the clip."""

    def __init__(self, bed, count):
        self.bed = bed
        self.holders = {}
        self.procs = {}
        run("ip", "link", "add", BRIDGE, "type", "bridge")
        run("ip", "address", "add", "192.0.2.1/24", "dev", BRIDGE)
        run("ip", "link", "set", BRIDGE, "up")
        ours = os.readlink("/proc/self/ns/net")
        for index in range(count):
            name = camera_name(index)
            holder = bed._start("host-" + name, ["unshare", "-n", "sleep", "infinity"])
            wait_for(lambda: os.readlink("/proc/%d/ns/net" % holder.pid) != ours, 30, "the camera's namespace")
            inside = ["nsenter", "-t", str(holder.pid), "-n"]
            run("ip", "link", "add", "fr-b%d" % index, "type", "veth", "peer", "name", "eth0", "netns", str(holder.pid))
            run("ip", "link", "set", "fr-b%d" % index, "master", BRIDGE, "up")
            run(*inside, "ip", "link", "set", "lo", "up")
            run(*inside, "ip", "address", "add", camera_address(index) + "/24", "dev", "eth0")
            run(*inside, "ip", "link", "set", "eth0", "up")
            self.holders[name] = inside

    def start_central(self):
        """The central server, for the push: its publishes are in central.err."""
        holder = self.bed._start("host-central", ["unshare", "-n", "sleep", "infinity"])
        ours = os.readlink("/proc/self/ns/net")
        wait_for(lambda: os.readlink("/proc/%d/ns/net" % holder.pid) != ours, 30, "the central server's namespace")
        inside = ["nsenter", "-t", str(holder.pid), "-n"]
        run("ip", "link", "add", "fr-bc", "type", "veth", "peer", "name", "eth0", "netns", str(holder.pid))
        run("ip", "link", "set", "fr-bc", "master", BRIDGE, "up")
        run(*inside, "ip", "link", "set", "lo", "up")
        run(*inside, "ip", "address", "add", CENTRAL + "/24", "dev", "eth0")
        run(*inside, "ip", "link", "set", "eth0", "up")
        conf = os.path.join(self.bed.dir, "central.conf")
        with open(conf, "w") as f:
            f.write(testbed.CENTRAL_RTMP_CONF % {"dir": self.bed.dir, "address": CENTRAL, "app": CENTRAL_APP})
        self.bed._start("central", [*inside, "/usr/sbin/nginx", "-e", "stderr", "-p", self.bed.dir + "/", "-c", conf])

    def central_publishes(self):
        """How many publishes of each name the central server took."""
        found = {}
        for name in re.findall(r"publish: name='([a-z0-9-]+)'", self.bed.stderr("central") or ""):
            found[name] = found.get(name, 0) + 1
        return found

    def play(self, clip):
        """(Re)starts every camera on clip; each client gets it from its start."""
        for proc in self.procs.values():
            self.bed.kill(proc)
        self.procs = {}
        camera = [PYTHON, os.path.join(testbed.HERE, "rtsp_camera.py"), "--file", clip, "--file-audio"]
        for index, (name, inside) in enumerate(sorted(self.holders.items())):
            self.procs[name] = self.bed._start("camera-" + name, [*inside, *camera, "--address", camera_address(index)])
        self.procs[DIRECT] = self.bed._start("camera-" + DIRECT, camera)
        for name, proc in self.procs.items():
            wait_for(lambda: "ready" in self.bed.stdout("camera-" + name) or proc.poll() is not None, 60,
                     "camera %s to listen" % name)
            if proc.poll() is not None:
                raise RuntimeError("camera %s exited: %s" % (name, self.bed.stderr("camera-" + name)))


class Units:
    """The container's view of one stream: its units, metrics file and processes."""

    def __init__(self, container, name, push=False):
        self.container = container
        self.name = name
        if name == DIRECT:
            self.units = {"relay": "feedrelay.service"}
            self.metrics = "/run/feedrelay/feedrelay.prom"
            self.label = ""
        else:
            self.units = {"relay": "feedrelay@%s.service" % name, "forward": "feedrelay-camera@%s.service" % name,
                          "server": "feedrelay-rtmp@%s.service" % name}
            self.metrics = "/run/feedrelay-cameras/%s/feedrelay.prom" % name
            self.label = 'camera="%s"' % name
            if push:
                # Started by the first connection of the camera's server's push.
                self.units["push"] = "feedrelay-push@%s.service" % name
        self.pids = {}

    def text(self):
        """The metrics, without the camera's label."""
        text = testbed.read_text(self.container.path(self.metrics))
        if self.label:
            text = text.replace("{%s," % self.label, "{").replace("{%s}" % self.label, "")
        return text

    def relaying(self):
        text = self.text()
        return (metric(text, 'feedrelay_state{state="relaying"}') == 1.0
                and (metric(text, "feedrelay_packets_written_total") or 0) > 0)

    def stamp(self):
        try:
            st = os.stat(self.container.path(self.metrics))
        except FileNotFoundError:
            return None
        return st.st_ino, st.st_mtime_ns

    def counts(self):
        text = self.text()
        restarts = sum(float(v) for v in re.findall(r"(?m)^feedrelay_restarts_total\S* (\S+)$", text))
        return {"packets": metric(text, "feedrelay_packets_written_total") or 0,
                "failed": metric(text, "feedrelay_packets_failed_total") or 0,
                "restarts": restarts}


def unit_of(container, pid):
    text = testbed.read_text(container.path("/proc/%d/cgroup" % pid))
    for line in text.splitlines():
        if line.startswith("0::") or "name=systemd" in line:
            found = re.findall(r"([^/\s]+\.service)(?=/|$)", line)
            if found:
                return found[-1]
    return None


def processes_by_unit(container):
    by_unit = {}
    for pid, _, _ in container.processes():
        unit = unit_of(container, pid)
        if unit:
            by_unit.setdefault(unit, []).append(pid)
    return by_unit


def left_out(by_unit, streams):
    """Units with processes that belong to a stream (a camera's instance,
    or feedrelay.service) but to none of its counted parts."""
    counted = {unit for s in streams for unit in s.units.values()}
    ours = {s.name for s in streams if s.name != DIRECT}
    found = []
    for unit in sorted(by_unit):
        instance = re.match(r"feedrelay[a-z-]*@(.+)\.service$", unit)
        if (unit == "feedrelay.service" or (instance and instance.group(1) in ours)) and unit not in counted:
            found.append(unit)
    return found


def role_of(container, pid):
    """What the process is: nginx's title for its processes, else its program's name."""
    argv = (testbed.read_text(container.path("/proc/%d/cmdline" % pid)) or "").split("\0")
    title = re.match(r"nginx: (master|worker|cache manager|cache loader) process", argv[0])
    if title:
        return "nginx " + title.group(1)
    return os.path.basename(argv[0]) or "?"


def exclusive_kb(container, pids):
    """The kB of the pages these processes map and no other process does:
    all of a page's mappings (/proc/kpagecount) are among theirs."""
    mapped = {}
    for pid in pids:
        try:
            maps = testbed.read_text(container.path("/proc/%d/maps" % pid))
            fd = os.open(container.path("/proc/%d/pagemap" % pid), os.O_RDONLY)
        except OSError:
            continue
        try:
            for line in maps.splitlines():
                start, end = (int(x, 16) for x in line.split()[0].split("-"))
                if line.endswith("[vsyscall]"):
                    continue
                data = os.pread(fd, (end - start) // 4096 * 8, start // 4096 * 8)
                for (entry,) in struct.iter_unpack("<Q", data):
                    if entry >> 63 and entry & ((1 << 55) - 1):  # present, with its frame
                        frame = entry & ((1 << 55) - 1)
                        mapped[frame] = mapped.get(frame, 0) + 1
        finally:
            os.close(fd)
    counts = os.open("/proc/kpagecount", os.O_RDONLY)
    try:
        alone = sum(1 for frame, n in mapped.items()
                    if struct.unpack("<Q", os.pread(counts, 8, frame * 8))[0] <= n)
    finally:
        os.close(counts)
    return alone * 4


def cpu_ns(container, pids):
    """Time on a CPU of every thread of the processes so far, in ns."""
    total = 0
    for pid in pids:
        tasks = container.path("/proc/%d/task" % pid)
        try:
            names = os.listdir(tasks)
        except FileNotFoundError:  # ended: a restart, which the window reports
            continue
        for task in names:
            total += int((testbed.read_text("%s/%s/schedstat" % (tasks, task)) or "0").split()[0])
    return total


def private_kb(container, pid):
    rollup = testbed.read_text(container.path("/proc/%d/smaps_rollup" % pid))
    return sum(int(kb) for kb in re.findall(r"(?m)^Private_(?:Clean|Dirty):\s+(\d+) kB$", rollup))


def machine_busy():
    """(busy, total) jiffies of the whole machine, from /proc/stat."""
    fields = [int(x) for x in open("/proc/stat").readline().split()[1:]]
    idle = fields[3] + fields[4]
    return sum(fields) - idle, sum(fields)


def at_rewrites(streams, not_before=None, timeout=30):
    """For each stream, at the next rewrite of its metrics file (after the
    time not_before gives for it, if any): its counts, the CPU of each of its
    units and the time."""
    not_before = not_before or {}
    if not_before:
        time.sleep(max(0.0, min(not_before.values()) - time.monotonic()))
    before = {s.name: s.stamp() for s in streams}
    got = {}
    deadline = max([time.monotonic()] + list(not_before.values())) + timeout
    while len(got) < len(streams):
        if time.monotonic() > deadline:
            raise RuntimeError("no rewrite of the metrics of %s" % [s.name for s in streams if s.name not in got])
        for s in streams:
            if s.name in got:
                continue
            if time.monotonic() < not_before.get(s.name, 0):
                before[s.name] = s.stamp()
            elif s.stamp() != before[s.name]:
                now = time.monotonic()
                cpu = {part: cpu_ns(s.container, s.pids[part]) for part in s.units}
                got[s.name] = {"t": now, "cpu": cpu, **s.counts()}
        time.sleep(0.005)
    return got


def journal_between(container, since, until):
    """Messages of every unit between two realtimes (whole seconds within): unit -> lines."""
    out = container.run("journalctl", "-o", "json", "--no-pager", "--since", "@%d" % math.ceil(since),
                        "--until", "@%d" % math.floor(until), timeout=300).stdout
    lines = {}
    for row in out.splitlines():
        entry = json.loads(row)
        text = entry.get("MESSAGE", "")
        if isinstance(text, list):
            text = bytes(text).decode(errors="replace")
        unit = entry.get("_SYSTEMD_UNIT", "")
        lines.setdefault(unit, []).append(text)
    return lines


def read_back(bed, names, size):
    """Each stream played from the shared server for 3 s, all at once: name -> what is wrong, for those wrong."""
    players = {}
    for name in names:
        out = os.path.join(bed.dir, "%s-%d.flv" % (name, time.monotonic_ns()))
        players[name] = (out, subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-i", "rtmp://127.0.0.1:1935/live/" + name, "-t", "3", "-map", "0",
             "-c", "copy", "-f", "flv", out], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, preexec_fn=testbed._die_with_parent))
    wrong = {}
    for name, (out, proc) in players.items():
        try:
            _, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            wrong[name] = "the player did not end"
            continue
        if proc.returncode != 0:
            wrong[name] = "the player: " + err.decode(errors="replace")[-300:]
            continue
        info = testbed.probe(out)
        codecs = sorted(s["codec_name"] for s in info["streams"])
        video = [s for s in info["streams"] if s["codec_type"] == "video"]
        pictures = len([p for p in info["packets"] if p["codec_type"] == "video"])
        if codecs != ["aac", "h264"] or (video[0]["width"], video[0]["height"]) != tuple(size) or pictures < 25:
            wrong[name] = "%s at %s, %d pictures" % (codecs, video and (video[0]["width"], video[0]["height"]),
                                                     pictures)
        os.remove(out)
    return wrong


def one_window(container, bed, streams, seconds, size, central_publishes=None):
    names = [s.name for s in streams]
    published = central_publishes() if central_publishes else {}
    container.run("systemctl", "restart", *[s.units["relay"] for s in streams], timeout=300)
    for s in streams:
        wait_for(s.relaying, 120, lambda: "%s to relay: %r" % (s.name, container.journal(s.units["relay"])[-10:]))
    time.sleep(SETTLE)
    # Every part has its processes (the push's forward, started by its
    # server's first connection, within a minute).
    deadline = time.monotonic() + 60
    while True:
        by_unit = processes_by_unit(container)
        missing = [unit for s in streams for unit in s.units.values() if not by_unit.get(unit)]
        if not missing or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    if missing:
        raise RuntimeError("no process in %s" % missing)
    uncounted = left_out(by_unit, streams)
    if uncounted:
        raise RuntimeError("processes of %s are counted in no part: %r" % (
            uncounted, {unit: [role_of(container, pid) for pid in by_unit[unit]] for unit in uncounted}))
    for s in streams:
        s.pids = {part: by_unit.get(unit, []) for part, unit in s.units.items()}
    shared = by_unit.get("feedrelay-rtmp.service", [])
    load0, busy0, shared0 = os.getloadavg(), machine_busy(), cpu_ns(container, shared)
    window_start = time.time()
    start = at_rewrites(streams)
    # Each stream's window ends at the first rewrite a whole window after its start.
    end = at_rewrites(streams, {name: v["t"] + seconds - 1.0 for name, v in start.items()})
    load1, busy1, shared1 = os.getloadavg(), machine_busy(), cpu_ns(container, shared)
    after = processes_by_unit(container)
    result = {"streams": {}, "load": [load0[0], load1[0]],
              "machine_busy": (busy1[0] - busy0[0]) / max(1, busy1[1] - busy0[1])}
    for s in streams:
        a, b = start[s.name], end[s.name]
        r = {"seconds": b["t"] - a["t"], "packets": b["packets"] - a["packets"],
             "failed": b["failed"] - a["failed"], "restarts": b["restarts"] - a["restarts"],
             "cpu_s": {part: (b["cpu"][part] - a["cpu"][part]) / 1e9 for part in s.units},
             "private_kb": {part: sum(private_kb(container, pid) for pid in s.pids[part]) for part in s.units},
             "processes": {part: [[role_of(container, pid), private_kb(container, pid)] for pid in s.pids[part]]
                           for part in s.units},
             "exclusive_kb": exclusive_kb(container, [pid for part in ADDED for pid in s.pids.get(part, [])]),
             "same_processes": all(sorted(after.get(unit, [])) == sorted(s.pids[part])
                                   for part, unit in s.units.items())}
        r["us_per_packet"] = ({part: cpu / r["packets"] * 1e6 for part, cpu in r["cpu_s"].items()}
                              if r["packets"] else {})
        result["streams"][s.name] = r
    result["left_out"] = left_out(after, streams)
    packets = sum(r["packets"] for r in result["streams"].values())
    result["shared_server_us_per_packet"] = (shared1 - shared0) / 1e3 / packets if packets else None
    # Faults: within the window a relay's unit logs nothing but its
    # supervisor's summary of a clean minute (its packet lines are only
    # counted), an RTMP server no warning or error.
    journal = journal_between(container, window_start, time.time())
    faults = {}
    for s in streams:
        bad = [line for line in journal.get(s.units["relay"], []) if not HEALTHY_SUMMARY.match(line)]
        if "server" in s.units:
            bad = bad + [line for line in journal.get(s.units["server"], []) if NGINX_FAULT.search(line)]
        if bad:
            faults[s.name] = bad[:10]
    shared_bad = [line for line in journal.get("feedrelay-rtmp.service", []) if NGINX_FAULT.search(line)]
    if shared_bad:
        faults["feedrelay-rtmp.service"] = shared_bad[:10]
    result["fault_lines"] = faults
    result["read_back"] = read_back(bed, names, size)
    # With the push: each camera reached the central server.
    if central_publishes:
        now = central_publishes()
        result["not_at_central"] = [s.name for s in streams if "push" in s.units
                                    and now.get(s.name, 0) <= published.get(s.name, 0)]
    else:
        result["not_at_central"] = []
    return result


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def summary_of(window):
    """One window's figures: the cameras' against the direct relay's."""
    cams = {n: r for n, r in window["streams"].items() if n != DIRECT}
    direct = window["streams"][DIRECT]
    direct_us = direct["us_per_packet"].get("relay") or float("nan")
    total_us = [sum(r["us_per_packet"].values()) for r in cams.values() if r["us_per_packet"]]
    cam_cpu = sum(sum(r["cpu_s"].values()) for r in cams.values())
    cam_packets = sum(r["packets"] for r in cams.values())
    parts_us = {part: median(r["us_per_packet"].get(part) for r in cams.values())
                for part in ("relay", "forward", "server")}
    added_kb = [sum(kb for part, kb in r["private_kb"].items() if part in ADDED) for r in cams.values()]
    roles = {}
    for r in cams.values():
        mine = {}
        for part, found in r.get("processes", {}).items():
            for role, kb in found:
                mine["%s: %s" % (part, role)] = mine.get("%s: %s" % (part, role), 0) + kb
        for key, kb in mine.items():
            roles.setdefault(key, []).append(kb)
    return {
        "direct_us": direct_us,
        "camera_us_median": median(total_us),
        "parts_us": parts_us,
        "ratio_pooled": (cam_cpu / cam_packets * 1e6) / direct_us if cam_packets else float("nan"),
        "ratio_median": median(total_us) / direct_us,
        "core_share_per_camera": median(sum(r["cpu_s"].values()) / r["seconds"] for r in cams.values()),
        "direct_core_share": direct["cpu_s"]["relay"] / direct["seconds"],
        "packet_rate": median(r["packets"] / r["seconds"] for r in cams.values()),
        "added_kb_median": median(added_kb),
        "added_kb_range": (min(added_kb), max(added_kb)),
        "forward_kb": median(r["private_kb"]["forward"] for r in cams.values()),
        "server_kb": median(r["private_kb"]["server"] for r in cams.values()),
        "push_kb": median(r["private_kb"].get("push") for r in cams.values()),
        "push": any("push" in r["private_kb"] for r in cams.values()),
        "roles_kb": {key: median(kbs) for key, kbs in roles.items()},
        "roles_count": {key: len(kbs) for key, kbs in roles.items()},
        "exclusive_kb_median": median(r.get("exclusive_kb") for r in cams.values()),
        "exclusive_kb_range": (min(r.get("exclusive_kb", 0) for r in cams.values()),
                               max(r.get("exclusive_kb", 0) for r in cams.values())),
        "relay_kb": median(r["private_kb"]["relay"] for r in cams.values()),
        "direct_relay_kb": direct["private_kb"]["relay"],
        "failed": sum(r["failed"] for r in window["streams"].values()),
        "restarts": sum(r["restarts"] for r in window["streams"].values()),
        "new_processes": [n for n, r in window["streams"].items() if not r["same_processes"]],
        "clean": not window["fault_lines"] and not window["read_back"] and not window.get("left_out")
        and not window.get("not_at_central")
        and all(r["failed"] == 0 and r["restarts"] == 0 and r["same_processes"] for r in window["streams"].values()),
    }


def label(key):
    """A run's name: its profile, and whether the push was on."""
    profile, _, push = key.partition("+")
    return PROFILES[profile][0] + (", push on" if push else "")


def markdown(runs, cameras, seconds, cores):
    def span(values, fmt):
        values = [v for v in values if v is not None and not (isinstance(v, float) and math.isnan(v))]
        if not values:
            return "-"
        return (fmt + " (" + fmt + " to " + fmt + ")") % (median(values), min(values), max(values))

    lines = [
        "%d cameras (`feedrelay@NAME`, each camera in a network namespace of its own on a bridge) beside the "
        "direct relay (`feedrelay.service`, its camera on the loopback), all at once, every camera playing the "
        "same clip; the package's units under systemd in a booted Debian 12 container. Each repeat restarts "
        "every relay and measures a window of %g s once all relay. A camera's CPU: its supervisor and relay, "
        "its forward (`systemd-socket-proxyd`) and its RTMP server (nginx); the shared RTMP server is left out "
        "of both sides. Figures: median (minimum to maximum) over the repeats; within a repeat, the median "
        "over the cameras. Ratios are within one repeat; the machine (%d cores) is shared."
        % (cameras, seconds, cores), "",
        "| profile | repeats | packets/s per camera | direct relay µs/packet | camera µs/packet "
        "(relay + supervisor / forward / its RTMP server) | camera / direct (all cameras pooled) "
        "| share of one core per camera (direct) | private kB a camera adds (forward + RTMP server [+ push's forward]) "
        "| supervisor + relay kB (direct) | failed writes, restarts, streams with new processes, with fault lines, "
        "not read back "
        "| the shared RTMP server, µs per packet of every stream | machine busy, load |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    verdicts = []
    for key, windows in runs.items():
        profile = label(key)
        sums = [summary_of(w) for w in windows]
        ratios = [s["ratio_pooled"] for s in sums]
        added = [s["added_kb_median"] for s in sums]
        faults = sum(len(w["fault_lines"]) for w in windows)
        unread = sum(len(w["read_back"]) for w in windows)
        renewed = sum(len(s["new_processes"]) for s in sums)
        lines.append("| %s | %d | %s | %s | %s (%s / %s / %s) | %s | %s (%s) | %s (%s + %s%s) | %s (%s) | "
                     "%d, %d, %d, %d, %d | %s | %s, %s |" % (
                         profile, len(windows), span([s["packet_rate"] for s in sums], "%.1f"),
                         span([s["direct_us"] for s in sums], "%.0f"),
                         span([s["camera_us_median"] for s in sums], "%.0f"),
                         span([s["parts_us"]["relay"] for s in sums], "%.0f"),
                         span([s["parts_us"]["forward"] for s in sums], "%.0f"),
                         span([s["parts_us"]["server"] for s in sums], "%.0f"),
                         span(ratios, "%.2f"),
                         span([s["core_share_per_camera"] * 100 for s in sums], "%.2f%%"),
                         span([s["direct_core_share"] * 100 for s in sums], "%.2f%%"),
                         span(added, "%.0f"), span([s["forward_kb"] for s in sums], "%.0f"),
                         span([s["server_kb"] for s in sums], "%.0f"),
                         (" + " + span([s["push_kb"] for s in sums], "%.0f")) if sums[0]["push"] else "",
                         span([s["relay_kb"] for s in sums], "%.0f"),
                         span([s["direct_relay_kb"] for s in sums], "%.0f"),
                         sum(s["failed"] for s in sums), sum(s["restarts"] for s in sums), renewed, faults, unread,
                         span([w["shared_server_us_per_packet"] for w in windows], "%.1f"),
                         span([w["machine_busy"] * 100 for w in windows], "%.0f%%"),
                         span([max(w["load"]) for w in windows], "%.1f")))
        # The targets are judged on the clean repeats alone: a restarted
        # relay's CPU is not counted, so its window's figures mean nothing.
        clean = [s for s in sums if s["clean"]]
        if not clean:
            verdicts.append("%s: no repeat without a fault, so neither target is judged; %d cameras for %g s with no "
                            "failed write, no restart, no new process, no fault line and each stream read back at "
                            "its end: MISSED." % (profile, cameras, seconds))
            continue
        ratios = [s["ratio_pooled"] for s in clean]
        added = [s["added_kb_median"] for s in clean]
        added_max = max(s["added_kb_range"][1] for s in clean)
        verdicts.append("%s: CPU per packet %.2f× the direct relay's (median of %d clean repeats; "
                        "target at most %.2f×): "
                        "%s. Private memory a camera adds: %.0f kB (median; at most %.0f kB; target at most "
                        "%d kB): %s; the pages its processes alone map: %s kB. %d cameras for %g s with no failed "
                        "write, no restart, no new process, no fault line and each stream read back at its end: %s."
                        % (
                            profile, median(ratios), len(ratios), CPU_TARGET,
                            "holds" if median(ratios) <= CPU_TARGET else "MISSED",
                            median(added), added_max, MEMORY_TARGET_KB,
                            "holds" if added_max <= MEMORY_TARGET_KB else
                            ("holds at the median, MISSED at the most" if median(added) <= MEMORY_TARGET_KB
                             else "MISSED"),
                            "%.0f" % median(s["exclusive_kb_median"] for s in clean),
                            cameras, seconds, "holds" if all(s["clean"] for s in sums) else "MISSED"))
    lines += [""] + ["- " + v for v in verdicts]
    # Each process a camera adds, by its unit (part) and what it is.
    roles = []
    for windows in runs.values():
        for w in windows:
            for key in summary_of(w)["roles_kb"]:
                if key not in roles and not key.startswith("relay: "):
                    roles.append(key)
    order = {"forward": 0, "server": 1, "push": 2}
    roles.sort(key=lambda k: (order.get(k.split(":")[0], 9), k))
    lines += [] if not roles else [
        "", "Private kB of each process a camera adds (Private_Clean + Private_Dirty; its unit: what it is), "
              "their sum, and the pages those processes map that no other process maps (`/proc/kpagecount`: a page "
              "the nginx master shares with its worker after the fork is private to neither, but the camera's "
              "own). Median over the cameras, then over the repeats (minimum to maximum).", "",
              "| profile | " + " | ".join(roles) + " | sum of private | pages no other process maps |",
              "|---" * (len(roles) + 3) + "|"]
    for key, windows in runs.items() if roles else ():
        sums = [summary_of(w) for w in windows]
        lines.append("| %s | %s | %s | %s |" % (
            label(key), " | ".join(span([s["roles_kb"].get(role) for s in sums], "%.0f") for role in roles),
            span([s["added_kb_median"] for s in sums], "%.0f"),
            span([s["exclusive_kb_median"] for s in sums], "%.0f")))
    for key, windows in runs.items():
        for n, w in enumerate(windows):
            for what, found in (("fault lines", w["fault_lines"]), ("not read back", w["read_back"]),
                                ("processes counted in no part", {u: "" for u in w.get("left_out", [])}),
                                ("not at the central server", {n: "" for n in w.get("not_at_central", [])})):
                for name, text in found.items():
                    lines.append("- %s, repeat %d, %s, %s: %s" % (label(key), n + 1, what, name, text))
    return "\n".join(lines) + "\n"


def write(out, cameras, seconds, cores, runs):
    text = markdown(runs, cameras, seconds, cores)
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "cameras-results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(out, "cameras-results.json"), "w") as f:
        json.dump({"cameras": cameras, "seconds": seconds, "cores": cores, "runs": runs}, f, indent=1)
    print(text)


def measure(container, bed, cameras, streams, key, args):
    """The repeats of one profile, with the push on or off: their windows."""
    _, clip, size, _ = PROFILES[key.partition("+")[0]]
    cameras.play(os.path.join(args.media, clip.format(seconds=args.clip_seconds)))
    windows = []
    for n in range(args.repeats):
        print("bench/cameras: %s, %d cameras, repeat %d of %d" % (label(key), args.cameras, n + 1, args.repeats),
              flush=True)
        window = one_window(container, bed, streams, args.seconds, size,
                            cameras.central_publishes if key.endswith("+push") else None)
        s = summary_of(window)
        print("  camera / direct %.2f, a camera adds %.0f kB (%s; pages no other process maps: %.0f kB), "
              "machine busy %.0f%%, %s" % (
                  s["ratio_pooled"], s["added_kb_median"],
                  ", ".join("%s %.0f" % kv for kv in sorted(s["roles_kb"].items())), s["exclusive_kb_median"],
                  window["machine_busy"] * 100,
                  "clean" if s["clean"] else "FAULTS: %r %r %r %r" % (
                      window["fault_lines"], window["read_back"], window["left_out"], window["not_at_central"])),
              flush=True)
        windows.append(window)
    return windows


def main():
    if sys.argv[1:2] == ["--table"]:
        # The tables again from a results file: python3 bench/cameras.py --table bench/cameras-results.json
        with open(sys.argv[2]) as f:
            saved = json.load(f)
        write(os.path.dirname(os.path.abspath(sys.argv[2])), saved["cameras"], saved["seconds"], saved["cores"],
              saved["runs"])
        return 0
    root, package = os.path.abspath(sys.argv[1]), sys.argv[2]
    parser = argparse.ArgumentParser(prog="bench/cameras")
    parser.add_argument("--cameras", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--profiles", default="720p,1080p")
    parser.add_argument("--push", choices=("off", "on", "both"), default="off",
                        help="FEEDRELAY_PUSH set to a central server: off, on, or each profile both ways")
    parser.add_argument("--media", required=True)
    parser.add_argument("--clip-seconds", type=int, required=True)
    parser.add_argument("--out", default=HERE)
    args = parser.parse_args(shlex.split(os.environ.get("FEEDRELAY_CAMERAS_BENCH", "")))
    if not 1 <= args.cameras <= 200:
        sys.exit("bench/cameras: --cameras takes 1 to 200")

    bed = testbed.Testbed(None)
    container = Container(root, os.path.join(bed.dir, "console.log"))
    runs = {}
    try:
        cameras = Cameras(bed, args.cameras)
        pushes = {"off": [False], "on": [True], "both": [False, True]}[args.push]
        if True in pushes:
            cameras.start_central()
        container.boot()
        out = container.apt("install", package)
        wait_for(lambda: container.state("feedrelay-rtmp.service") == "active", 60, "the RTMP server: " + out)
        names = [camera_name(i) for i in range(args.cameras)]
        # Added while no camera plays: each relay waits for its camera.
        for index, name in enumerate(names):
            container.run("feedrelay-cameras", "add", name, camera_address(index))
        for push in pushes:
            if push:
                # Every camera's own server pushes on, through its push's forward.
                with open(container.path(DEFAULTS), "a") as f:
                    f.write("FEEDRELAY_PUSH=rtmp://%s/%s\n" % (CENTRAL, CENTRAL_APP))
            streams = [Units(container, DIRECT)] + [Units(container, name, push) for name in names]
            for profile in args.profiles.split(","):
                key = profile + ("+push" if push else "")
                runs[key] = measure(container, bed, cameras, streams, key, args)
    finally:
        try:
            container.poweroff()
        finally:
            bed.stop()
            bed.remove()
    write(args.out, args.cameras, args.seconds, os.cpu_count(), runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
