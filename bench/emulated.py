"""The board builds' CPU per packet under qemu-user, beside the native small
build in the same run: a rough guide only, as qemu's cost is not a board's.
Each relay runs alone on the bench's 1080p profile, on a camera of its own.
Run by bench/emulated inside a private network namespace."""
import argparse
import json
import os
import statistics
import sys

import bench

PROFILE = bench.PROFILES[1]  # 1080p30 8 Mbit/s
# Debian's name, the ELF machine, qemu's binfmt entry, the board's loader.
BOARDS = {
    "arm64": (183, "qemu-aarch64", "/usr/aarch64-linux-gnu", "lib/ld-linux-aarch64.so.1"),
    "armhf": (40, "qemu-arm", "/usr/arm-linux-gnueabihf", "lib/ld-linux-armhf.so.3"),
}
NATIVE = "feedrelay-small"


def check_board(board, binary):
    """Says, before any run, why this binary would not run under qemu here."""
    machine, entry, prefix, loader = BOARDS[board]
    with open(binary, "rb") as f:
        head = f.read(20)
    if head[:4] != b"\x7fELF" or int.from_bytes(head[18:20], "little") != machine:
        sys.exit("emulated: %s is not an %s binary" % (binary, board))
    try:
        with open("/proc/sys/fs/binfmt_misc/" + entry) as f:
            if f.readline().strip() != "enabled":
                raise FileNotFoundError
    except FileNotFoundError:
        sys.exit("emulated: binfmt_misc has no enabled %s entry (scripts/test registers it, as root)" % entry)
    if not os.path.exists(os.path.join(prefix, loader)):
        sys.exit("emulated: %s is missing (crossbuild-essential-%s)" % (os.path.join(prefix, loader), board))
    return prefix


def run_alone(binary, media, seconds, turn, prefix=None):
    # The camera's start waits for any listener on 554: another one there
    # (a fault test's junk source) makes the probe fail with "Invalid data".
    for port in (554, 1935):
        if bench.testbed.listening(port):
            sys.exit("emulated: something else listens on 127.0.0.1:%d; run it through bench/emulated" % port)
    # One relay only: the fixed stream name is then its own. qemu reads
    # QEMU_LD_PREFIX; the camera and nginx beside it ignore it.
    if prefix:
        os.environ["QEMU_LD_PREFIX"] = prefix
    try:
        return bench.one_run(binary, media, PROFILE, seconds, turn, [bench.SMALL])[bench.SMALL]
    finally:
        os.environ.pop("QEMU_LD_PREFIX", None)


def markdown(runs, order, repeats, seconds):
    lines = ["EMULATED, A ROUGH GUIDE ONLY: qemu-user's translation counts with the relay's work; "
             "this is not a board's figure. %s, each relay alone, %d runs of %g s. "
             "Figures: median (minimum); in brackets, the median's ratio to the native small build in the same run."
             % (PROFILE[0], repeats, seconds), "",
             "| relay | packets at server (per s / expected) | CPU µs/packet | share of one core here |",
             "|---|---|---|---|"]
    base = statistics.median(r["us_per_packet"] for r in runs[NATIVE])
    for name in order:
        rs = runs[name]
        us = [r["us_per_packet"] for r in rs]
        share = [r["cpu"] / seconds * 100 for r in rs]
        lines.append("| %s | %d (%.1f / %.1f) | %.0f (%.0f) [%.2f] | %.1f%% (%.1f%%) |" % (
            name, statistics.median(r["packets"] for r in rs), statistics.median(r["packet_rate"] for r in rs),
            rs[0]["expected_rate"], statistics.median(us), min(us), statistics.median(us) / base,
            statistics.median(share), min(share)))
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--native", required=True, help="the native small build")
    parser.add_argument("--board", action="append", required=True, metavar="ARCH=BINARY")
    parser.add_argument("--media", required=True)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=25)
    parser.add_argument("--out", default=bench.HERE)
    args = parser.parse_args()

    relays = [(NATIVE, os.path.abspath(args.native), None)]
    for item in args.board:
        board, _, binary = item.partition("=")
        if board not in BOARDS:
            sys.exit("emulated: the boards are %s, not '%s'" % (", ".join(BOARDS), board))
        relays.append(("feedrelay-small " + board + " (qemu)", os.path.abspath(binary), check_board(board, binary)))
    runs = {name: [] for name, _, _ in relays}
    for n in range(args.repeats):
        # Each repeat in another order, so that no relay always runs first.
        for name, binary, prefix in relays[n % len(relays):] + relays[:n % len(relays)]:
            print("emulated: %s, run %d of %d" % (name, n + 1, args.repeats), flush=True)
            runs[name].append(run_alone(binary, args.media, args.seconds, n, prefix))
    text = markdown(runs, [name for name, _, _ in relays], args.repeats, args.seconds)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "emulated-results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.out, "emulated-results.json"), "w") as f:
        json.dump(runs, f, indent=1)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
