#!/usr/bin/env python3
"""The cleaning run done with Python's poplib: LIST, TOP n 0 for every message in the worm's size
band, DELE for those whose decoded subject holds a worm marker, QUIT.

Usage: clean_mailbox.py HOST PORT USER PASSWORD [TIMING_FILE]

With TIMING_FILE, the wall and CPU seconds from the connect to QUIT's reply (the moment the
deletions are committed) are written there. With CLEAN_MAILBOX_TLS=1 in the environment the
connection is implicit TLS, verified against the default trust store (SSL_CERT_FILE honoured).
"""
import os
import poplib
import ssl
import sys
import time
from email.header import decode_header

MARKERS = ("Re: That movie", "Re: Wicked screensaver", "Re: Your application", "Re: Approved",
           "Re: My details", "Re: Details", "Your details", "Thank you!", "Mail delivery failed:")


def subject_of(lines):
    for line in lines:
        if line[:8].lower() == b"subject:":
            raw = line[8:].decode("latin-1").strip(" ")
            return "".join(part.decode("latin-1") if isinstance(part, bytes) else part
                           for part, _ in decode_header(raw))
    return ""


def write_timing(target, wall, cpu):
    if target:
        with open(target[0], "w") as out:
            out.write(f"{time.monotonic() - wall:.6f} {time.process_time() - cpu:.6f}\n")


def main():
    host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    wall, cpu = time.monotonic(), time.process_time()
    if os.environ.get("CLEAN_MAILBOX_TLS") == "1":
        pop = poplib.POP3_SSL(host, port, timeout=60, context=ssl.create_default_context())
    else:
        pop = poplib.POP3(host, port, timeout=60)
    pop.user(user)
    pop.pass_(password)
    _, listing, _ = pop.list()
    for entry in listing:
        number, size = (int(x) for x in entry.split()[:2])
        if not 90000 < size < 120000:
            continue
        _, lines, _ = pop.top(number, 0)
        subject = subject_of(lines)
        if any(marker in subject for marker in MARKERS):
            pop.dele(number)
    pop.quit()
    write_timing(sys.argv[5:], wall, cpu)


if __name__ == "__main__":
    main()
