"""Shows the relay at work on the built-in test camera (run by scripts/demo,
inside a private network namespace)."""
import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import testbed  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--dir", required=True, help="where the recording, the HLS stream and the frame go")
    parser.add_argument("--shown-from", default=os.getcwd(),
                        help="the folder the paths shown are relative to (the user's)")
    args = parser.parse_args()

    def shown(path):
        path = os.path.abspath(path)
        relative = os.path.relpath(path, args.shown_from)
        return path if relative == ".." or relative.startswith(".." + os.sep) else relative

    os.makedirs(args.dir, exist_ok=True)
    record = os.path.join(args.dir, "record", "stream10.flv")
    if os.path.exists(record):
        os.remove(record)
    # A plain folder, not in the namespace's keeping: a player started
    # anywhere on this machine reads the stream from there.
    hls = os.path.join(args.dir, "hls")
    shutil.rmtree(hls, ignore_errors=True)
    os.makedirs(hls)
    playlist = os.path.join(hls, "stream10.m3u8")
    bed = testbed.Testbed(os.path.abspath(args.binary), keep=args.dir)
    try:
        print("demo: starting the test camera at %s" % testbed.SOURCE_URL, flush=True)
        bed.start_camera()
        print("demo: starting nginx RTMP on 127.0.0.1:1935, recording application live and writing it as HLS"
              " to %s" % shown(hls), flush=True)
        bed.start_nginx(hls_path=hls)
        print("demo: running %s for %g s; once the HLS playlist is there, a few seconds in, watch it from"
              " another terminal" % (args.binary, args.seconds), flush=True)
        relay = bed.start_relay(to_terminal=True)
        deadline = time.monotonic() + args.seconds
        try:
            while not os.path.exists(playlist) and relay.poll() is None and time.monotonic() < deadline:
                time.sleep(0.1)
            if os.path.exists(playlist):
                print("demo: watch it while it runs: ffplay %s" % shown(playlist), flush=True)
            time.sleep(max(0.0, deadline - time.monotonic()))
        except KeyboardInterrupt:
            # Ctrl-C reached the relay, nginx and the camera too; what nginx
            # recorded so far is still shown.
            print("\ndemo: interrupted", flush=True)
        if relay.poll() is not None and relay.returncode >= 0:
            print("demo: the relay ended by itself (status %s)" % relay.returncode, flush=True)
    finally:
        bed.stop()
    print("demo: stopped the relay, nginx and the camera", flush=True)

    if not os.path.exists(record):
        print("demo: nginx recorded nothing; its log is %s" % os.path.join(args.dir, "nginx-error.log"))
        return 1
    info = testbed.probe(record)
    print("\ndemo: what the RTMP server received (%s):" % record)
    for s in info["streams"]:
        count = sum(1 for p in info["packets"] if p["stream_index"] == s["index"])
        if s["codec_type"] == "video":
            what = "%sx%s" % (s.get("width"), s.get("height"))
        else:
            what = "%s Hz, %s channel(s)" % (s.get("sample_rate"), s.get("channels"))
        print("  stream %d: %s %s, %s, %d packets" % (s["index"], s["codec_type"], s["codec_name"], what, count))
    last = max((float(p.get("pts_time") or 0) for p in info["packets"]), default=0.0)
    print("  packets: %d, duration: %.2f s" % (len(info["packets"]), last))

    frame = os.path.join(args.dir, "frame.png")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", record, "-map", "0:v:0",
                    "-frames:v", "1", frame], check=True)
    print("demo: one decoded frame of the received video: %s" % frame)
    if os.path.exists(playlist):
        print("\ndemo: to watch it live, run the demo for longer (--seconds 120) and, while it relays, in another\n"
              "      terminal: ffplay %s" % shown(playlist))
    else:
        print("\ndemo: nginx wrote no HLS playlist in this run; its log is %s"
              % os.path.join(args.dir, "nginx-error.log"))
    print("demo: with feedrelay and nginx with its RTMP module on one machine, open the stream there:\n"
          "      ffplay %s (or VLC, Media > Open Network Stream, the same URL)" % testbed.SINK_URL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
