#!/usr/bin/python3
"""Prints the first line a program sends to ADDRESS:PORT, then ends it.

Usage: first_request.py ADDRESS PORT TIMEOUT PROGRAM [ARGS...]. Listens on
ADDRESS:PORT, starts PROGRAM, and prints the first line of the first
connection it makes; exits 1 if none comes within TIMEOUT seconds.
"""
import socket
import subprocess
import sys


def main():
    address, port, timeout = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    listener = socket.create_server((address, port))
    listener.settimeout(timeout)
    program = subprocess.Popen(sys.argv[4:], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        connection, _ = listener.accept()
        connection.settimeout(timeout)
        line = connection.makefile("rb").readline()
    except OSError as error:  # a time-out included
        print("no request: %s" % error, file=sys.stderr)
        return 1
    finally:
        program.kill()
        program.wait()
    sys.stdout.write(line.decode("ascii", "replace").rstrip("\r\n") + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
