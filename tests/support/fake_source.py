#!/usr/bin/python3
"""A broken camera on 127.0.0.1:554, for fault tests.

junk:   answers every request with garbage, then hangs up.
silent: accepts the connection and never says anything.
Prints "ready" once it listens, and "client connected" for each client.
"""
import socket
import sys
import threading

GARBAGE = b"\x00\xff\xfeNOT-RTSP garbage \x01\x02\x03\r\n" * 8 + b"\r\n"


def serve(conn, mode):
    with conn:
        if mode == "silent":
            while conn.recv(4096):
                pass
            return
        if conn.recv(4096):
            conn.sendall(GARBAGE)


def main():
    mode = sys.argv[1]
    assert mode in ("junk", "silent"), mode
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 554))
    listener.listen(8)
    print("ready", flush=True)
    while True:
        conn, _ = listener.accept()
        print("client connected", flush=True)
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


if __name__ == "__main__":
    main()
