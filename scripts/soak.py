"""Soak run: relays a live 1080p feed for a while and watches the relay's
memory (run by scripts/soak, inside a private network namespace)."""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import testbed  # noqa: E402

LIMIT_KB = 1024  # growth allowed after the first minute


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--every", type=float, default=10, help="seconds between samples")
    args = parser.parse_args()

    bed = testbed.Testbed(os.path.abspath(args.binary))
    samples = []
    try:
        bed.start_camera("--width", "1920", "--height", "1080", "--fps", "30", "--kbps", "8000")
        bed.start_nginx()
        relay = bed.start_relay()
        bed.wait_for_lines(1, timeout=120)
        start = time.monotonic()
        while True:
            elapsed = time.monotonic() - start
            if not testbed.alive(relay):
                print("soak: the relay ended: %s" % bed.stderr()[-500:])
                return 1
            samples.append((elapsed, rss_kb(relay.pid), len(bed.relay_lines())))
            print("soak: %7.1f s  rss %6d kB  packets %8d" % samples[-1], flush=True)
            if elapsed >= args.minutes * 60:
                break
            time.sleep(max(0.0, args.every * len(samples) - (time.monotonic() - start)))
        failed = sum(1 for line in bed.relay_lines() if line != testbed.SUCCESS_LINE)
    finally:
        bed.stop()
        bed.remove()

    after_minute = [s for s in samples if s[0] >= 60] or samples[-1:]
    base = after_minute[0][1]
    growth = max(s[1] for s in after_minute) - base
    print("soak: %.1f min, %d packets relayed (%d failed), rss %d kB at 1 min, %d kB at the end, "
          "largest growth after the first minute %d kB (limit %d kB)"
          % (samples[-1][0] / 60, samples[-1][2], failed, base, samples[-1][1], growth, LIMIT_KB))
    return 0 if growth < LIMIT_KB and failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
