"""The supervisor's own cost while its relay carries the 1080p feed: its CPU
as a share of the relay's, and its private memory. Run by
bench/supervisor-cost inside a private network namespace."""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import testbed  # noqa: E402
from supervised import children, media_tags  # noqa: E402

CLIP = "1080p30-8mbit.mkv"
CPU_SHARE_TARGET = 0.02  # of the relay's CPU
PRIVATE_TARGET_KB = 1024


def private_dirty_kb(pid):
    with open("/proc/%d/smaps_rollup" % pid) as rollup:
        for line in rollup:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    return 0


def cpu_ns(pid):
    """Time on a CPU so far, in nanoseconds: finer than the clock ticks of
    /proc/PID/stat, which a process this light would use only a few of."""
    with open("/proc/%d/schedstat" % pid) as stat:
        return int(stat.read().split()[0])


def one_run(relay, supervisor, media, seconds):
    bed = testbed.Testbed(relay)
    metrics = None
    try:
        bed.start_camera("--file", os.path.join(media, CLIP), "--file-audio", "--shared")
        bed.start_nginx()
        # Under systemd the metrics go to the RuntimeDirectory, a tmpfs.
        metrics = tempfile.mkdtemp(prefix="feedrelay-bench-", dir="/dev/shm")
        proc = bed._start("supervisor", [supervisor, "--relay", relay, "--metrics",
                                         os.path.join(metrics, "feedrelay.prom")])
        testbed.wait_for(lambda: media_tags(bed.recording) > 50, 60, "packets at nginx")
        child = children(proc.pid)[0]
        # Measured over a window after the start, when both are steady.
        sup0, relay0, start = cpu_ns(proc.pid), cpu_ns(child), time.monotonic()
        time.sleep(seconds)
        sup_cpu, relay_cpu = (cpu_ns(proc.pid) - sup0) / 1e9, (cpu_ns(child) - relay0) / 1e9
        elapsed = time.monotonic() - start
        if children(proc.pid) != [child]:
            raise RuntimeError("the relay was restarted during the run: " + bed.stderr("supervisor")[-1000:])
        return {
            "share": sup_cpu / relay_cpu,
            "sup_core": sup_cpu / elapsed,
            "relay_core": relay_cpu / elapsed,
            "rss_anon_kb": testbed.status_kb(proc.pid, "RssAnon"),
            "private_dirty_kb": private_dirty_kb(proc.pid),
            "rss_kb": testbed.status_kb(proc.pid, "VmRSS"),
        }
    finally:
        bed.stop()
        bed.remove()
        if metrics:
            shutil.rmtree(metrics, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--supervisor", required=True)
    parser.add_argument("--media", required=True)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--out", default=os.path.join(HERE, "supervisor-results.md"))
    args = parser.parse_args()
    runs = [one_run(os.path.abspath(args.binary), os.path.abspath(args.supervisor), args.media, args.seconds)
            for _ in range(args.repeats)]

    def cell(key, fmt, scale=1.0):
        values = [r[key] * scale for r in runs]
        return (fmt + " (" + fmt + " to " + fmt + ")") % (statistics.median(values), min(values), max(values))

    share = statistics.median(r["share"] for r in runs)
    anon = statistics.median(r["rss_anon_kb"] for r in runs)
    text = "\n".join([
        "feedrelay-supervise running feedrelay on the %s clip, %d runs, each measured over %g s once packets flowed. "
        "Figures: median (minimum to maximum)." % (CLIP, args.repeats, args.seconds), "",
        "| figure | value | target |", "|---|---|---|",
        "| supervisor CPU / relay CPU | %s | under %.0f%% |" % (cell("share", "%.2f%%", 100), CPU_SHARE_TARGET * 100),
        "| supervisor CPU, share of one core | %s | |" % cell("sup_core", "%.3f%%", 100),
        "| relay CPU, share of one core | %s | |" % cell("relay_core", "%.2f%%", 100),
        "| supervisor private memory (RssAnon) KiB | %s | under %d |" % (cell("rss_anon_kb", "%.0f"), PRIVATE_TARGET_KB),
        "| supervisor private dirty pages (smaps_rollup) KiB | %s | |" % cell("private_dirty_kb", "%.0f"),
        "| supervisor resident KiB | %s | |" % cell("rss_kb", "%.0f"),
        "",
        "CPU share %s its target, private memory %s its target." % (
            "meets" if share < CPU_SHARE_TARGET else "MISSES", "meets" if anon < PRIVATE_TARGET_KB else "MISSES"),
        ""])
    with open(args.out, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
