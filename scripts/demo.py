"""Shows the relay at work on the built-in test camera (run by scripts/demo,
inside a private network namespace)."""
import argparse
import os
import re
import socket
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import testbed  # noqa: E402


TEST_CAMERA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test-camera")
TALLY_EVERY = 5  # seconds between two counts of the packet lines
ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
PAGE_DIR = os.path.join(ROOT, "dist", "page")
CAMERA = "test-camera"  # its name on the page
PAGE_PORT = 8080  # the demo nginx's http port, in the demo's namespace
PROXYD = ["/usr/lib/systemd/systemd-socket-proxyd", "/lib/systemd/systemd-socket-proxyd"]

# The page's server as the shipped one (dist/feedrelay-page.conf) is to the
# page, for the one test camera: the page itself, the list of cameras, its
# playlist and fragments, its metrics file; no push (204, as for none).
NGINX_HTTP = """http {{
    # Its temporary files in the demo's folder, not the system nginx's.
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    access_log off;
    server_tokens off;
    types {{
        text/html html;
        text/css css;
        text/javascript js;
        application/json json;
        application/vnd.apple.mpegurl m3u8;
        video/mp2t ts;
    }}
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        if ($request_method !~ ^(GET|HEAD)$) {{
            return 405;
        }}
        add_header Cache-Control no-cache;
        add_header X-Content-Type-Options nosniff;
        {csp}
        root {page};
        index index.html;
        location = /cameras/ {{
            alias {cameras}/;
            autoindex on;
            autoindex_format json;
        }}
        location = /hls/{camera}.m3u8 {{
            alias {hls}/stream10.m3u8;
            log_not_found off;
            error_page 404 = @none;
        }}
        location ~ "^/hls/(stream10-[0-9]{{1,20}}\.ts)$" {{
            alias {hls}/$1;
        }}
        location = /metrics/{camera}.prom {{
            alias {metrics};
            default_type text/plain;
            log_not_found off;
            error_page 404 = @none;
        }}
        location /camera/ {{
            return 204;
        }}
        location @none {{
            return 204;
        }}
    }}
}}
"""


def shipped_csp():
    """The shipped server's Content-Security-Policy line, so that the page
    is held to the same policy here."""
    with open(os.path.join(ROOT, "dist", "feedrelay-page.conf")) as f:
        return re.search(r"^\s*(add_header Content-Security-Policy .*;)$", f.read(), re.M).group(1)


def serving(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def handed_socket():
    """The listening socket scripts/demo-in-netns handed in (fd 3), if any."""
    given = os.environ.pop("LISTEN_FDS", None) == "1" and os.environ.get("LISTEN_PID") == str(os.getpid())
    for name in ("LISTEN_PID", "LISTEN_FDNAMES"):
        os.environ.pop(name, None)
    return 3 if given else None


def tally(lines):
    """The relay's packet lines counted by kind: "372 packet lines: 372 WritePacket Success!"."""
    kinds = {}
    for line in lines:
        kinds[line] = kinds.get(line, 0) + 1
    return "%d packet lines: %s" % (len(lines), ", ".join(
        "%d %s" % (n, line) for line, n in sorted(kinds.items(), key=lambda kind: -kind[1])) or "none yet")


def show_new_messages(bed, shown, whole_lines_only=True):
    """Prints the relay's messages (its standard error) that came since the
    first shown characters; returns how many are shown now."""
    text = bed.stderr()
    upto = text.rfind("\n") + 1 if whole_lines_only else len(text)
    if upto > shown:
        sys.stdout.write(text[shown:upto] + ("" if text[shown:upto].endswith("\n") else "\n"))
        sys.stdout.flush()
        return upto
    return shown


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--supervisor", help="feedrelay-supervise (default: the build's beside the relay)")
    parser.add_argument("--page-port", type=int, help="the port on this machine's loopback handed in as fd 3")
    parser.add_argument("--no-page", metavar="WHY", help="no socket handed in, and why")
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
    # The page lists the names of this folder's files.
    cameras = os.path.join(args.dir, "cameras")
    shutil.rmtree(cameras, ignore_errors=True)
    os.makedirs(cameras)
    with open(os.path.join(cameras, CAMERA + ".conf"), "w") as f:
        f.write("# The demo's test camera, %s\n" % testbed.SOURCE_URL)
    metrics = os.path.join(args.dir, "metrics", CAMERA + ".prom")
    os.makedirs(os.path.dirname(metrics), exist_ok=True)
    if os.path.exists(metrics):
        os.remove(metrics)
    os.makedirs(os.path.join(args.dir, "http-temp"), exist_ok=True)
    fd = handed_socket()
    supervisor = os.path.abspath(args.supervisor or testbed.supervisor_binary(os.path.abspath(args.binary)))
    bed = testbed.Testbed(os.path.abspath(args.binary), keep=args.dir)
    address = "http://127.0.0.1:%d/" % args.page_port if fd is not None and args.page_port else None
    proxyd = next((p for p in PROXYD if os.path.exists(p)), None)
    if address and not proxyd:
        address, args.no_page = None, "systemd-socket-proxyd is missing (Debian's systemd package; scripts/setup installs it)"
    if fd is not None and not address:
        os.close(fd)  # nothing would answer on it
    watch = "ffplay %s" % shown(playlist)
    try:
        print("demo: starting the test camera (%s) at %s" % (shown(TEST_CAMERA), testbed.SOURCE_URL), flush=True)
        bed.start_camera(program=[TEST_CAMERA])
        print("demo: starting nginx RTMP on 127.0.0.1:1935, recording application live and writing it as HLS"
              " to %s" % shown(hls), flush=True)
        bed.start_nginx(hls_path=hls, http=NGINX_HTTP.format(
            port=PAGE_PORT, csp=shipped_csp(), temp=os.path.abspath(os.path.join(args.dir, "http-temp")), page=PAGE_DIR, cameras=os.path.abspath(cameras),
            hls=os.path.abspath(hls), metrics=os.path.abspath(metrics), camera=CAMERA))
        if address:
            # LISTEN_PID is the forward's own: the shell's, which it becomes.
            bed._start("forward", ["/bin/sh", "-c", 'LISTEN_PID=$$ LISTEN_FDS=1 exec "$0" "$1"', proxyd,
                                   "127.0.0.1:%d" % PAGE_PORT], pass_fds=(fd,))
            os.close(fd)
            print("demo: serving the cameras' page (%s) at %s, from this machine's loopback into the demo's"
                  " namespace (systemd-socket-proxyd)" % (shown(PAGE_DIR), address), flush=True)
        else:
            print("demo: the cameras' page is served in the demo's namespace only: %s"
                  % (args.no_page or "no port handed in (scripts/demo-in-netns hands one)"), flush=True)
        print("demo: running %s under %s for %g s: its messages as they come, its packet lines (one a packet)"
              " counted every %d s; the address to watch it comes once nginx has written the playlist"
              % (args.binary, shown(supervisor), args.seconds, TALLY_EVERY), flush=True)
        relay = bed._start("relay", [supervisor, "--relay", os.path.abspath(args.binary), "--packet-lines",
                                     "--metrics", os.path.abspath(metrics)])
        bed.relay = relay
        deadline = time.monotonic() + args.seconds
        shown_messages = 0
        tally_at = time.monotonic() + TALLY_EVERY
        told_watch = False
        try:
            while relay.poll() is None and time.monotonic() < deadline:
                shown_messages = show_new_messages(bed, shown_messages)
                if not told_watch and os.path.exists(playlist) and serving(PAGE_PORT):
                    told_watch = True
                    print("demo: " + "-" * 60, flush=True)
                    if address:
                        print("demo: watch it in a browser: %s" % address, flush=True)
                    print("demo: watch it while it runs: %s" % watch, flush=True)
                    print("demo:   (in another terminal, on this machine; for longer, scripts/demo --seconds 120)",
                          flush=True)
                    print("demo: " + "-" * 60, flush=True)
                if time.monotonic() >= tally_at:
                    tally_at += TALLY_EVERY
                    print("demo: %s" % tally(bed.relay_lines()), flush=True)
                time.sleep(0.2)
        except KeyboardInterrupt:
            # Ctrl-C reached the relay, nginx and the camera too; what nginx
            # recorded so far is still shown.
            print("\ndemo: interrupted", flush=True)
        if relay.poll() is not None and relay.returncode >= 0:
            print("demo: the relay ended by itself (status %s)" % relay.returncode, flush=True)
    finally:
        bed.stop()
    show_new_messages(bed, shown_messages, whole_lines_only=False)
    print("demo: stopped the relay, its supervisor, nginx and the camera", flush=True)
    print("demo: %s in all; every line is in %s" % (tally(bed.relay_lines()), shown(os.path.join(args.dir, "relay.out"))),
          flush=True)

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
        print("\ndemo: to watch it live, run the demo for longer (scripts/demo --seconds 120) and, while it relays,"
              " open\n      %s in a browser, or in another terminal: %s"
              % (address or "the page (not reachable from here in this run)", watch))
    else:
        print("\ndemo: nginx wrote no HLS playlist in this run; its log is %s"
              % os.path.join(args.dir, "nginx-error.log"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
