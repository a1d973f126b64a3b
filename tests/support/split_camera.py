#!/usr/bin/python3
"""A camera that writes its RTSP/TCP stream in pieces of random sizes.

It first plays one session of the real test camera (rtsp_camera.py, on
127.0.0.1:--camera-port) as an RTSP client over TCP and keeps what the
camera sent: its replies and --frames interleaved '$' frames. Then it
listens on 127.0.0.1:554 and gives every client the same session: each
request is answered with the camera's reply to that method (the client's
CSeq put in), and after PLAY the kept frames follow, with what some
cameras put between frames:

  - a reply no request asked for (a keep-alive answer, one with a body);
  - junk bytes, each run ended by a line end;
  - a 64 KiB frame on a channel no stream uses;
  - a request of the server's own (OPTIONS), which the client answers;

and last a GET_PARAMETER request with CSeq 1000. Everything after PLAY is
written in pieces of 1 byte and up, drawn from --seed, one send() each, so
that '$' frames and replies are cut anywhere. The same seed gives every
client the same bytes in the same pieces.

Prints "recorded N frames", "ready", then for each client "client N
connected" and "client N answered CSEQ HEX" for each answer to a server
request (HEX: the answer's bytes); CSeq 1000 answered means the client has
read everything before it.
"""
import argparse
import random
import re
import socket
import struct
import sys
import threading

URL = "rtsp://127.0.0.1:%d/live"
END_CSEQ = 1000


def read_message(conn, data):
    """One RTSP message (head and body) off conn, data being what was read
    before; returns (message, rest) or (None, rest) at the end."""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, data
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    match = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    length = int(match.group(1)) if match else 0
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None, rest
        rest += chunk
    return head + b"\r\n\r\n" + rest[:length], rest[length:]


def header(message, name):
    match = re.search(rb"(?im)^" + name.encode() + rb":\s*([^\r\n]*)", message)
    return match.group(1).decode("latin-1") if match else None


def record(port, frames):
    """One session of the camera: its replies by method (SETUPs in order)
    and the first frames after PLAY, each whole with its '$' header."""
    conn = socket.create_connection(("127.0.0.1", port), timeout=60)
    url = URL % port
    replies, seq, data, session = {}, 0, b"", None

    def ask(method, target, extra=""):
        nonlocal seq, data, session
        seq += 1
        if session:
            extra += "Session: %s\r\n" % session
        conn.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, target, seq, extra)).encode())
        reply, data = read_message(conn, data)
        if reply is None or not reply.startswith(b"RTSP/1.0 200"):
            raise SystemExit("the camera refused %s: %r" % (method, reply))
        replies.setdefault(method, []).append(reply)
        if header(reply, "Session"):
            session = header(reply, "Session").split(";")[0]
        return reply

    ask("OPTIONS", url)
    sdp = ask("DESCRIBE", url, "Accept: application/sdp\r\n")
    base = header(sdp, "Content-Base") or url + "/"
    controls = re.findall(rb"(?m)^a=control:(\S+)", sdp.split(b"\r\n\r\n", 1)[1])
    controls = [c.decode() for c in controls if c != b"*"]
    for n, control in enumerate(controls):
        target = control if "://" in control else base.rstrip("/") + "/" + control
        ask("SETUP", target, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n" % (2 * n, 2 * n + 1))
    ask("PLAY", url, "Range: npt=0.000-\r\n")
    kept = []
    while len(kept) < frames:
        while len(data) < 4:
            chunk = conn.recv(65536)
            if not chunk:
                raise SystemExit("the camera ended after %d frames" % len(kept))
            data += chunk
        if data[0:1] != b"$":
            message, data = read_message(conn, data)  # a request of the camera's: none expected
            continue
        length = struct.unpack(">H", data[2:4])[0]
        while len(data) < 4 + length:
            chunk = conn.recv(65536)
            if not chunk:
                raise SystemExit("the camera ended inside a frame")
            data += chunk
        kept.append(data[:4 + length])
        data = data[4 + length:]
    conn.close()
    return replies, kept


def stream_after_play(frames, rng):
    """The bytes after PLAY: the kept frames with the extras between them."""
    extras = {
        len(frames) // 5: b"RTSP/1.0 200 OK\r\nCSeq: 900\r\nSession: 1\r\n\r\n",
        len(frames) // 4: b"\r\n\x00\x01\x02 junk \xff\xfe\r\n\n",
        len(frames) // 3: b"$\x04" + struct.pack(">H", 65535) + bytes(rng.randrange(256) for _ in range(65535)),
        len(frames) // 2: b"RTSP/1.0 200 OK\r\nCSeq: 901\r\nContent-Length: 13\r\n\r\n$ not a frame",
        2 * len(frames) // 3: b"OPTIONS * RTSP/1.0\r\nCSeq: 500\r\n\r\n",
        3 * len(frames) // 4: b"junk without a message\r\n\r\n",
    }
    out = bytearray()
    for n, frame in enumerate(frames):
        out += extras.get(n, b"")
        out += frame
    out += b"GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: %d\r\nSession: 1\r\n\r\n" % END_CSEQ
    return bytes(out)


def pieces(data, rng):
    """data cut in pieces of 1 byte and up: many tiny ones, some large."""
    at = 0
    while at < len(data):
        kind = rng.random()
        if kind < 0.4:
            size = rng.randint(1, 4)
        elif kind < 0.8:
            size = rng.randint(5, 1500)
        else:
            size = rng.randint(1501, 70000)
        yield data[at:at + size]
        at += size


def watch_answers(conn, number, data):
    """Prints each answer the client gives to a server request."""
    while True:
        message, data = read_message(conn, data)
        if message is None:
            return
        if message.startswith(b"RTSP/"):
            print("client %d answered %s %s" % (number, header(message, "CSeq"), message.hex()), flush=True)


def serve(conn, number, replies, after_play, seed):
    with conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data, setups = b"", 0
        while True:
            request, data = read_message(conn, data)
            if request is None:
                return
            method = request.split(b" ", 1)[0].decode("latin-1")
            if method == "SETUP":
                reply = replies["SETUP"][min(setups, len(replies["SETUP"]) - 1)]
                setups += 1
            elif method in replies:
                reply = replies[method][0]
            else:
                reply = b"RTSP/1.0 200 OK\r\nCSeq: 0\r\n\r\n"
            cseq = (header(request, "CSeq") or "0").encode()
            conn.sendall(re.sub(rb"(?im)^CSeq:[^\r\n]*", b"CSeq: " + cseq, reply, count=1))
            if method == "PLAY":
                break
        threading.Thread(target=watch_answers, args=(conn, number, data), daemon=True).start()
        rng = random.Random(seed)
        for piece in pieces(after_play, rng):
            conn.sendall(piece)
        # The client keeps its connection: the stream stops, as a camera's would.
        threading.Event().wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--camera-port", type=int, default=8554)
    parser.add_argument("--frames", type=int, default=600)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    replies, frames = record(args.camera_port, args.frames)
    print("recorded %d frames" % len(frames), flush=True)
    after_play = stream_after_play(frames, random.Random(args.seed))
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 554))
    server.listen(8)
    print("ready", flush=True)
    number = 0
    while True:
        conn, _ = server.accept()
        number += 1
        print("client %d connected" % number, flush=True)
        threading.Thread(target=serve, args=(conn, number, replies, after_play, args.seed), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
