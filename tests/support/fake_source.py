#!/usr/bin/python3
"""A broken camera on 127.0.0.1:554, for fault tests.

junk:   answers every request with garbage, then hangs up.
silent: accepts the connection and never says anything.
mute:   answers OPTIONS, DESCRIBE, SETUP and PLAY like a camera with one
        H.264 stream, then sends nothing, keeping the connection open.
Prints "ready" once it listens.
"""
import socket
import sys
import threading

GARBAGE = b"\x00\xff\xfeNOT-RTSP garbage \x01\x02\x03\r\n" * 8 + b"\r\n"


SDP = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=mute\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
       "a=fmtp:96 packetization-mode=1;profile-level-id=42c01e;sprop-parameter-sets=Z0LAHtkAoC/5ZuAiAAADAAIAAAMAZB4sXJA=,aMuMsg==\r\n"
       "a=control:track0\r\n")


def answer_rtsp(conn):
    """Answers requests until PLAY has been answered."""
    data = b""
    while True:
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return False
            data += chunk
        head, data = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method = lines[0].split(" ")[0]
        cseq = next((l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("cseq:")), "0")
        extra = ""
        body = ""
        if method == "OPTIONS":
            extra = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"
        elif method == "DESCRIBE":
            body = SDP
            extra = "Content-Type: application/sdp\r\nContent-Base: rtsp://127.0.0.1/live/\r\n"
        elif method == "SETUP":
            extra = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 12345678;timeout=60\r\n"
        elif method == "PLAY":
            extra = "Session: 12345678\r\nRange: npt=0.000-\r\n"
        reply = "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sContent-Length: %d\r\n\r\n%s" % (cseq, extra, len(body), body)
        conn.sendall(reply.encode("latin-1"))
        if method == "PLAY":
            print("PLAY answered", flush=True)
            return True


def serve(conn, mode):
    with conn:
        if mode == "mute" and not answer_rtsp(conn):
            return
        if mode in ("silent", "mute"):
            while conn.recv(4096):
                pass
            return
        if conn.recv(4096):
            conn.sendall(GARBAGE)


def main():
    mode = sys.argv[1]
    assert mode in ("junk", "silent", "mute"), mode
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 554))
    listener.listen(8)
    print("ready", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


if __name__ == "__main__":
    main()
