#!/usr/bin/env python3
"""The cleaning run of clean_mailbox.py with every command pipelined: USER, PASS and LIST in
one write, then all TOP n 0 for the messages in the band, then all DELEs, each batch written at
once and its replies read after. A handful of round trips in all: the practical floor for a
client that judges headers before deleting.

Usage: clean_mailbox_pipelined.py HOST PORT USER PASSWORD [TIMING_FILE]
"""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clean_mailbox import MARKERS, subject_of, write_timing  # noqa: E402


class Replies:
    def __init__(self, sock):
        self.file = sock.makefile("rb")

    def status(self):
        line = self.file.readline()
        if not line.startswith(b"+OK"):
            raise RuntimeError(f"server answered {line!r}")
        return line

    def lines(self):
        self.status()
        out = []
        while True:
            line = self.file.readline()
            if not line:
                raise RuntimeError("connection closed inside a reply")
            line = line.rstrip(b"\r\n")
            if line == b".":
                return out
            out.append(line[1:] if line.startswith(b"..") else line)


def send_all(sock, commands):
    # Written from a second thread so that a long batch never blocks on the replies it causes.
    data = b"".join(c.encode() + b"\r\n" for c in commands)
    writer = threading.Thread(target=sock.sendall, args=(data,))
    writer.start()
    return writer


def main():
    host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    wall, cpu = time.monotonic(), time.process_time()
    sock = socket.create_connection((host, port), timeout=float(os.environ.get("POP3_TIMEOUT", "60")))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    replies = Replies(sock)
    replies.status()
    writer = send_all(sock, [f"USER {user}", f"PASS {password}", "LIST"])
    replies.status()
    replies.status()
    listing = replies.lines()
    writer.join()
    candidates = []
    for entry in listing:
        number, size = (int(x) for x in entry.split()[:2])
        if 90000 < size < 120000:
            candidates.append(number)
    writer = send_all(sock, [f"TOP {n} 0" for n in candidates])
    worms = []
    for n in candidates:
        subject = subject_of(replies.lines())
        if any(marker in subject for marker in MARKERS):
            worms.append(n)
    writer.join()
    writer = send_all(sock, [f"DELE {n}" for n in worms])
    for _ in worms:
        replies.status()
    writer.join()
    sock.sendall(b"QUIT\r\n")
    replies.status()
    write_timing(sys.argv[5:], wall, cpu)
    sock.close()


if __name__ == "__main__":
    main()
