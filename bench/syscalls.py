"""System calls per relayed packet on the camera's side (poll, recvfrom,
read and their kin on the connection to the camera's port 554), traced by
strace -f, beside all their calls of those kinds: each relay alone, one after the
other, on the camera's clip. Run by bench/syscalls inside a private network
namespace.

bench/syscalls.py --media DIR --profile N --seconds S NAME=BINARY...
NAME=BINARY relays with the relay's fixed URLs; NAME=ffmpeg, FFmpeg's tool.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import bench  # noqa: E402
import testbed  # noqa: E402

# The calls that wait for and read the camera's connection.
CAMERA_SIDE = ["poll", "ppoll", "select", "pselect6", "recvfrom", "recvmsg", "read", "readv"]
OTHERS = ["sendto", "sendmsg", "write", "writev"]


CONNECT = re.compile(r"^(\d+) +connect\((\d+), \{sa_family=AF_INET, sin_port=htons\(554\)")
CALL = re.compile(r"^(\d+) +(\w+)\((?:\[\{fd=)?(\d*)")


def tally(path):
    """From strace's log: the calls on the camera's connection and all
    calls, each name -> number."""
    camera, side, every = set(), {}, {}
    with open(path, errors="replace") as f:
        for line in f:
            match = CONNECT.match(line)
            if match:
                camera.add(match.group(2))
            match = CALL.match(line)
            if not match:
                continue
            name = match.group(2)
            every[name] = every.get(name, 0) + 1
            if name in CAMERA_SIDE and match.group(3) in camera:
                side[name] = side.get(name, 0) + 1
    return side, every


def one(name, binary, media, profile, seconds):
    bed = testbed.Testbed(binary)
    try:
        _, clip, _, _ = profile
        bed.start_camera("--file", os.path.join(media, clip), "--file-audio")
        bed.start_nginx()
        command = bench.relay_commands(binary)["ffmpeg" if name == "ffmpeg" else "feedrelay"]
        log = os.path.join(bed.dir, "strace.log")
        relay = bed._start(name, ["strace", "-f", "-qq", "-o", log, *command])
        recording = os.path.join(bed.dir, "record", bench.STREAM_NAME["ffmpeg" if name == "ffmpeg" else "feedrelay"] + ".flv")
        testbed.wait_for(lambda: bench.first_media_tag(recording), 60, "%s's first packet at the server" % name)
        time.sleep(seconds)
        # The relay's end ends strace, which then writes its table.
        with open("/proc/%d/task/%d/children" % (relay.pid, relay.pid)) as f:
            for child in f.read().split():
                os.kill(int(child), signal.SIGTERM)
        relay.wait(timeout=60)
        bed.stop()
        packets, _ = bench.count_packets(recording)
        side, every = tally(log)
        return packets, every, side
    finally:
        bed.stop()
        bed.remove()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--media", required=True)
    parser.add_argument("--profile", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("relays", nargs="+", help="NAME=BINARY, or ffmpeg")
    args = parser.parse_args()
    profile = bench.PROFILES[args.profile]
    print("| relay | packets | camera's side: " + ", ".join(CAMERA_SIDE) + " | per packet | all calls: "
          + ", ".join(CAMERA_SIDE + OTHERS) + " |")
    print("|---|---|---|---|---|")
    for relay in args.relays:
        name, _, binary = relay.partition("=")
        packets, calls, side = one(name, os.path.abspath(binary) if binary else "ffmpeg", args.media, profile,
                                   args.seconds)
        print("| %s | %d | %s | %.2f | %s |" % (
            name, packets, ", ".join(str(side.get(c, 0)) for c in CAMERA_SIDE),
            sum(side.values()) / packets if packets else float("nan"),
            ", ".join(str(calls.get(c, 0)) for c in CAMERA_SIDE + OTHERS)), flush=True)
    print("\n%s, %g s after the first packet at the server; packets counted in the recording."
          % (profile[0], args.seconds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
