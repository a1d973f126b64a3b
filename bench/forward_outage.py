#!/usr/bin/python3
"""A camera's host gone for a while, reached through its forward
(feedrelay@NAME): from the host's return to the supervisor's "feed back
after", for outages of 10, 30 and 60 s.

Run by bench/forward-outage (as root), which boots the systemd test's
Debian root as cameras_under_systemd does, with this module in place of the
test's. One camera, garage at 192.0.2.11 on the test's own bridge, in the
test's private network namespace: nothing leaves it. Two ways for the host
to be gone:

  link  its port on the bridge down: no answer at all; after a while the
        kernel's neighbour entry for it fails, and a connect then fails
        with "No route to host" after the ARP tries;
  drop  its network up but every IP packet to it dropped in its own
        namespace (nftables): it still answers ARP, so every SYN goes out
        and is lost, as for a camera behind a router that drops silently.

Environment: FEEDRELAY_BENCH_OUTAGES (seconds, default "10 30 60"),
FEEDRELAY_BENCH_WAYS (default "link drop"), FEEDRELAY_BENCH_OPTIONS (lines
added to the camera's file, such as "FEEDRELAY_OPEN_TIMEOUT=20", to compare
settings without a new package).
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "systemd"))
import testbed  # noqa: E402
import test_cameras  # noqa: E402
from test_cameras import BRIDGE, Container, run, start_camera_host  # noqa: E402
from test_units import metric  # noqa: E402
from testbed import wait_for  # noqa: E402

NAME = "garage"
ADDRESS = "192.0.2.11"
PORT = "fr-cam0"


def entries(container, seen=0):
    return [(at, text) for at, text in container.journal_entries("feedrelay@%s.service" % NAME)[seen:] if text]


def relaying(container):
    text = testbed.read_text(container.path("/run/feedrelay-cameras/%s/feedrelay.prom" % NAME))
    return metric(text, 'feedrelay_state{camera="%s",state="relaying"}' % NAME) == 1.0


def go(way, holder, down):
    """Takes the host away (down true) or brings it back."""
    if way == "link":
        run("ip", "link", "set", PORT, "down" if down else "up")
    elif down:
        run("nsenter", "-t", str(holder), "-n", "nft", "add table inet gone; "
            "add chain inet gone input { type filter hook input priority 0; policy drop; }")
    else:
        run("nsenter", "-t", str(holder), "-n", "nft", "delete table inet gone")


def outage(container, way, holder, seconds):
    wait_for(lambda: relaying(container), 120, "garage to relay")
    time.sleep(5)  # a relaying feed, not one just back
    seen = len(container.journal_entries("feedrelay@%s.service" % NAME))
    go(way, holder, True)
    try:
        time.sleep(seconds)  # the outage is what is measured
    finally:
        go(way, holder, False)
    back = time.time()

    def feed_back():
        return [at for at, text in entries(container, seen) if text.startswith("feed back after ")]

    at = wait_for(feed_back, 180, lambda: "garage's feed back: %r" % entries(container, seen))[0]
    lines = entries(container, seen)
    decisions = [text for _, text in lines if "restarting it" in text or text.startswith("feed back")
                 or text.startswith("camera still")]
    print("%s %3d s: from the return to \"feed back\" %.1f s; %d lines; decisions:\n    %s"
          % (way, seconds, at - back, len(lines), "\n    ".join(
              "%+.1f s %s" % (when - back, text) for when, text in lines
              if text in decisions)), flush=True)
    return at - back


def main():
    root = os.path.abspath(sys.argv[1])
    package = sys.argv[2]
    outages = [int(s) for s in os.environ.get("FEEDRELAY_BENCH_OUTAGES", "10 30 60").split()]
    ways = os.environ.get("FEEDRELAY_BENCH_WAYS", "link drop").split()
    options = os.environ.get("FEEDRELAY_BENCH_OPTIONS", "").split()
    bed = testbed.Testbed(None)
    container = Container(root, os.path.join(bed.dir, "console.log"))
    try:
        run("ip", "link", "add", BRIDGE, "type", "bridge")
        run("ip", "address", "add", "192.0.2.1/24", "dev", BRIDGE)
        run("ip", "link", "set", BRIDGE, "up")
        holder = start_camera_host(bed, 0, NAME, ADDRESS, "554", (320, 240))
        container.boot()
        container.apt("install", package)
        os.makedirs(container.path(test_cameras.CAMERAS_DIR), exist_ok=True)
        with open(container.path("%s/%s.conf" % (test_cameras.CAMERAS_DIR, NAME)), "w") as f:
            f.write("".join(line + "\n" for line in ["CAMERA=" + ADDRESS] + options))
        container.run("systemctl", "enable", "--now", "feedrelay@%s.service" % NAME)
        print("camera options: %s" % (" ".join(options) or "the unit's"), flush=True)
        results = {}
        for way in ways:
            for seconds in outages:
                results[(way, seconds)] = outage(container, way, holder, seconds)
        print("summary: " + ", ".join("%s %d s: %.1f s" % (way, seconds, value)
                                      for (way, seconds), value in results.items()), flush=True)
    finally:
        try:
            container.poweroff()
        finally:
            bed.stop()
            bed.remove()


if __name__ == "__main__":
    main()
