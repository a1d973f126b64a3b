"""Relays one shared live RTSP feed with feedrelay, FFmpeg's command-line
tool and a GStreamer pipeline side by side, and measures each at the RTMP
server and in /proc. Run by bench/run inside a private network namespace."""
import argparse
import json
import os
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import testbed  # noqa: E402

SOURCE = testbed.SOURCE_URL
RTMP = "rtmp://127.0.0.1:1935/live/"
AUDIO_RATE = 44100 / 1024  # AAC packets a second

# name, clip, pictures a second, video Mbit/s
PROFILES = [
    ("720p25 2 Mbit/s", "720p25-2mbit.mkv", 25, 2),
    ("1080p30 8 Mbit/s", "1080p30-8mbit.mkv", 30, 8),
    ("2160p30 40 Mbit/s", "2160p30-40mbit.mkv", 30, 40),
]
RELAYS = ["feedrelay", "ffmpeg", "gstreamer"]
# The small build publishes to the same fixed stream as feedrelay, so it runs
# in a pass of its own beside FFmpeg's tool and GStreamer; its ratios are to
# FFmpeg's tool in that pass ("ffmpeg beside small", not shown).
SMALL = "feedrelay-small"
SMALL_BASE = "ffmpeg beside small"
SMALL_PASS = [SMALL, "ffmpeg", "gstreamer"]


def relay_commands(feedrelay):
    return {
        "feedrelay": [feedrelay],  # its sink is stream10
        SMALL: [feedrelay],
        "ffmpeg": ["ffmpeg", "-nostdin", "-rtsp_transport", "tcp", "-i", SOURCE, "-map", "0", "-c", "copy",
                   "-f", "flv", RTMP + "ffmpeg"],
        "gstreamer": ["gst-launch-1.0", "-q",
                      "rtspsrc", "location=" + SOURCE, "protocols=tcp", "name=src",
                      "flvmux", "name=mux", "streamable=true", "!", "rtmp2sink", "location=" + RTMP + "gstreamer",
                      "src.", "!", "rtph264depay", "!", "h264parse", "!", "queue", "!", "mux.",
                      "src.", "!", "rtpmp4gdepay", "!", "aacparse", "!", "queue", "!", "mux."],
    }


STREAM_NAME = {"feedrelay": "stream10", SMALL: "stream10", "ffmpeg": "ffmpeg", "gstreamer": "gstreamer"}


def first_media_tag(path):
    """True once the FLV recording holds an audio or video tag."""
    try:
        with open(path, "rb") as f:
            data = f.read(1 << 20)
    except FileNotFoundError:
        return False
    at = 13  # FLV header and the first previous-tag-size
    while at + 11 <= len(data):
        kind = data[at]
        size = struct.unpack(">I", b"\0" + data[at + 1:at + 4])[0]
        if kind in (8, 9):
            return True
        at += 11 + size + 4
    return False


def count_packets(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=size", "-of", "json", path],
                         capture_output=True, text=True).stdout
    sizes = [int(p["size"]) for p in json.loads(out or "{}").get("packets", [])]
    return len(sizes), sum(sizes)


def one_run(feedrelay, media, profile, seconds, turn=0, relays=RELAYS):
    name, clip, fps, _ = profile
    bed = testbed.Testbed(feedrelay)
    try:
        bed.start_camera("--file", os.path.join(media, clip), "--file-audio", "--shared")
        bed.start_nginx()
        procs, started, first = {}, {}, {}
        commands = relay_commands(feedrelay)
        # Each repeat starts the relays in another order: the camera serves
        # its clients in turn, and no relay should always be first.
        for relay in relays[turn % 3:] + relays[:turn % 3]:
            started[relay] = time.monotonic()
            procs[relay] = bed._start(relay, commands[relay])
        recordings = {r: os.path.join(bed.dir, "record", STREAM_NAME[r] + ".flv") for r in relays}
        deadline = time.monotonic() + seconds
        midway, anon_midway = deadline - seconds / 2, None
        while time.monotonic() < deadline:
            for relay in relays:
                if relay not in first and first_media_tag(recordings[relay]):
                    first[relay] = time.monotonic() - started[relay]
            if anon_midway is None and time.monotonic() >= midway:
                anon_midway = {r: testbed.status_kb(p.pid, "RssAnon") for r, p in procs.items()}
            time.sleep(0.01)
        result = {}
        for relay, proc in procs.items():
            if not testbed.alive(proc):
                raise RuntimeError("%s ended: %s" % (relay, bed.stderr(relay)[-1000:]))
            result[relay] = {
                "cpu": testbed.cpu_seconds(proc.pid),
                "rss_anon_kb": testbed.status_kb(proc.pid, "RssAnon"),
                # Private memory gained over the second half of the run.
                "anon_growth_kb": testbed.status_kb(proc.pid, "RssAnon") - anon_midway[relay],
                "hwm_kb": testbed.status_kb(proc.pid, "VmHWM"),
                "first_s": first.get(relay),
            }
        bed.stop()
        expected = (fps + AUDIO_RATE)
        for relay in relays:
            packets, size = count_packets(recordings[relay])
            r = result[relay]
            r["packets"] = packets
            r["bytes"] = size
            r["us_per_packet"] = r["cpu"] / packets * 1e6 if packets else None
            r["ms_per_mb"] = r["cpu"] / (size / 2 ** 20) * 1e3 if size else None
            r["packet_rate"] = packets / (seconds - (r["first_s"] or 0))
            r["expected_rate"] = expected
        return result
    finally:
        bed.stop()
        bed.remove()


FIGURES = [
    ("us_per_packet", "CPU µs/packet", "%.0f", lambda v: v),
    ("ms_per_mb", "CPU ms/MB", "%.1f", lambda v: v),
    ("rss_anon_kb", "private MiB", "%.1f", lambda v: v / 1024),
    ("hwm_kb", "peak RSS MiB", "%.1f", lambda v: v / 1024),
    ("first_s", "start to first packet s", "%.2f", lambda v: v),
    ("anon_growth_kb", "private growth, 2nd half, KiB", "%.0f", lambda v: v),
]


def shown_relays(table):
    return [r for r in RELAYS + [SMALL] if any(key[1] == r for key in table)]


def summarise(runs):
    """runs: profile -> list of per-repeat results. Returns rows of figures."""
    table = {}
    for profile, repeats in runs.items():
        for relay in [r for r in RELAYS + [SMALL, SMALL_BASE] if r in repeats[0]]:
            row = {}
            for key, _, _, scale in FIGURES:
                values = [scale(r[relay][key]) for r in repeats if r[relay][key] is not None]
                row[key] = (min(values), statistics.median(values)) if values else (None, None)
            row["packets"] = statistics.median(r[relay]["packets"] for r in repeats)
            row["rate"] = statistics.median(r[relay]["packet_rate"] for r in repeats)
            row["expected_rate"] = repeats[0][relay]["expected_rate"]
            table[(profile, relay)] = row
    return table


def markdown(table, repeats, seconds):
    lines = ["Each relay ran %d times for %g s per profile, all three at once on one shared feed. "
             "Figures: median (minimum); in brackets, the median's ratio to FFmpeg's tool in the same run."
             % (repeats, seconds), "",
             "| profile | relay | packets at server (per s / expected) | " +
             " | ".join(title for _, title, _, _ in FIGURES) + " |",
             "|---|---|---|" + "---|" * len(FIGURES)]
    for name, _, _, _ in PROFILES:
        for relay in shown_relays(table):
            base = table[(name, SMALL_BASE if relay == SMALL else "ffmpeg")]
            row = table[(name, relay)]
            cells = []
            for key, _, fmt, _ in FIGURES:
                lo, med = row[key]
                if med is None:
                    cells.append("n/a")
                    continue
                if key == "anon_growth_kb":
                    cells.append(fmt % med)
                    continue
                ratio = med / base[key][1] if base[key][1] else float("nan")
                cells.append((fmt + " (" + fmt + ") [%.2f]") % (med, lo, ratio))
            lines.append("| %s | %s | %d (%.1f / %.1f) | %s |" % (
                name, relay, row["packets"], row["rate"], row["expected_rate"], " | ".join(cells)))
    return "\n".join(lines) + "\n"


def chart(table, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    shown = [f for f in FIGURES if f[0] not in ("ms_per_mb", "anon_growth_kb")]
    fig, axes = plt.subplots(1, len(shown), figsize=(4 * len(shown), 4))
    relays = shown_relays(table)
    width = 0.8 / len(relays)
    for ax, (key, title, _, _) in zip(axes, shown):
        for i, relay in enumerate(relays):
            values = [table[(p[0], relay)][key][1] or 0 for p in PROFILES]
            ax.bar([x + (i - (len(relays) - 1) / 2) * width for x in range(len(PROFILES))], values, width,
                   label=relay)
        ax.set_title(title)
        ax.set_xticks(range(len(PROFILES)))
        ax.set_xticklabels([p[0].split()[0] for p in PROFILES])
    axes[0].legend()
    small = " (and feedrelay's small build)" if SMALL in relays else ""
    fig.suptitle("feedrelay, FFmpeg's tool and a GStreamer pipeline%s relaying one RTSP feed to RTMP (medians)" % small)
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--small", help="the small build, measured in a pass of its own")
    parser.add_argument("--media", required=True)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=25)
    parser.add_argument("--out", default=HERE)
    parser.add_argument("--profiles", default="all", help="comma-separated indices, or all")
    args = parser.parse_args()

    chosen = PROFILES if args.profiles == "all" else [PROFILES[int(i)] for i in args.profiles.split(",")]
    runs = {}
    for profile in chosen:
        runs[profile[0]] = []
        for n in range(args.repeats):
            print("bench: %s, run %d of %d" % (profile[0], n + 1, args.repeats), flush=True)
            result = one_run(os.path.abspath(args.binary), args.media, profile, args.seconds, n)
            if args.small:
                beside = one_run(os.path.abspath(args.small), args.media, profile, args.seconds, n, SMALL_PASS)
                result[SMALL] = beside[SMALL]
                result[SMALL_BASE] = beside["ffmpeg"]
            runs[profile[0]].append(result)
    PROFILES[:] = chosen
    table = summarise(runs)
    text = markdown(table, args.repeats, args.seconds)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(runs, f, indent=1)
    chart(table, os.path.join(args.out, "results.png"))
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
