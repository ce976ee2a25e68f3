#!/usr/bin/env python3
"""A minimal POP3 server on 127.0.0.1 for a mailbox too large to generate as a Maildir: it
lists COUNT messages, all outside the worm's size band, and answers the commands a cleaning
run may send (USER, PASS, CAPA, STAT, LIST, UIDL, TOP, DELE, NOOP, RSET, QUIT), several per
read when they are pipelined. One connection at a time.

Usage: list_server.py COUNT
Prints the listening port on the first line of standard output.
"""
import socket
import sys


def size_of(n):
    # From 1,000 to 60,999 bytes: never inside 90,000 < size < 120,000.
    return 1000 + (n * 7919) % 60000


def main():
    count = int(sys.argv[1])
    listing = (f"+OK {count} messages\r\n".encode()
               + "".join(f"{n} {size_of(n)}\r\n" for n in range(1, count + 1)).encode()
               + b".\r\n")
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        serve(conn, count, listing)


def answer(line, count, listing):
    words = line.split()
    verb = words[0].upper() if words else b""
    arg = int(words[1]) if len(words) > 1 and words[1].isdigit() else None
    if verb in (b"USER", b"PASS", b"NOOP", b"RSET"):
        return b"+OK\r\n"
    if verb == b"CAPA":
        return b"+OK\r\nTOP\r\nUIDL\r\nUSER\r\nPIPELINING\r\n.\r\n"
    if verb == b"STAT":
        return f"+OK {count} {sum(size_of(n) for n in range(1, count + 1))}\r\n".encode()
    if verb in (b"LIST", b"UIDL", b"TOP", b"DELE") and arg is not None and not 1 <= arg <= count:
        return b"-ERR no such message\r\n"
    if verb == b"LIST":
        return listing if arg is None else f"+OK {arg} {size_of(arg)}\r\n".encode()
    if verb == b"UIDL":
        if arg is not None:
            return f"+OK {arg} id{arg}\r\n".encode()
        return (b"+OK\r\n" + "".join(f"{n} id{n}\r\n" for n in range(1, count + 1)).encode()
                + b".\r\n")
    if verb == b"TOP" and arg is not None:
        return f"+OK\r\nSubject: Report {arg}\r\n\r\n.\r\n".encode()
    if verb == b"DELE" and arg is not None:
        return b"+OK deleted\r\n"
    return b"-ERR unknown command\r\n"


def serve(conn, count, listing):
    with conn:
        conn.sendall(b"+OK ready\r\n")
        pending = b""
        while True:
            try:
                data = conn.recv(1 << 16)
            except ConnectionError:
                return
            if not data:
                return
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                line = line.rstrip(b"\r")
                if line.upper().startswith(b"QUIT"):
                    conn.sendall(b"+OK bye\r\n")
                    return
                conn.sendall(answer(line, count, listing))


if __name__ == "__main__":
    main()
