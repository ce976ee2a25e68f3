#!/usr/bin/env python3
"""The cleaning run done with Python's imaplib in as few exchanges as IMAP allows: SELECT INBOX,
one UID FETCH of every size, one UID FETCH (BODY.PEEK[HEADER]) of all messages in the worm's
size band, one UID MOVE of those whose decoded subject holds a worm marker to Trash, LOGOUT.

Usage: clean_mailbox_imap.py HOST PORT USER PASSWORD [TIMING_FILE]

With TIMING_FILE, the wall and CPU seconds from the connect to LOGOUT's reply are written there.
With CLEAN_MAILBOX_TLS=1 in the environment the connection is implicit TLS, verified against
the default trust store (SSL_CERT_FILE honoured).
"""
import imaplib
import os
import re
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clean_mailbox import MARKERS, subject_of, write_timing  # noqa: E402

UID = re.compile(rb"\bUID (\d+)")
SIZE = re.compile(rb"\bRFC822\.SIZE (\d+)")


def uid_set(uids):
    """Sorted UIDs as ranges, 3:5,9: short command lines for long runs."""
    parts, start, prev = [], None, None
    for uid in sorted(uids):
        if start is None:
            start = prev = uid
        elif uid == prev + 1:
            prev = uid
        else:
            parts.append(f"{start}:{prev}" if prev > start else f"{start}")
            start = prev = uid
    if start is not None:
        parts.append(f"{start}:{prev}" if prev > start else f"{start}")
    return ",".join(parts)


def check(result):
    typ, data = result
    if typ != "OK":
        raise RuntimeError(f"server answered {typ} {data!r}")
    return data


def main():
    host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    wall, cpu = time.monotonic(), time.process_time()
    if os.environ.get("CLEAN_MAILBOX_TLS") == "1":
        imap = imaplib.IMAP4_SSL(host, port, ssl_context=ssl.create_default_context(),
                                 timeout=60)
    else:
        imap = imaplib.IMAP4(host, port, timeout=60)
    check(imap.login(user, password))
    check(imap.select("INBOX"))
    candidates = []
    for line in check(imap.uid("FETCH", "1:*", "(RFC822.SIZE)")):
        if not isinstance(line, bytes):
            continue
        uid, size = UID.search(line), SIZE.search(line)
        if uid and size and 90000 < int(size.group(1)) < 120000:
            candidates.append(int(uid.group(1)))
    worms = []
    if candidates:
        for item in check(imap.uid("FETCH", uid_set(candidates), "(BODY.PEEK[HEADER])")):
            if not isinstance(item, tuple):
                continue
            uid = UID.search(item[0])
            subject = subject_of(item[1].split(b"\r\n"))
            if uid and any(marker in subject for marker in MARKERS):
                worms.append(int(uid.group(1)))
    if worms:
        check(imap.uid("MOVE", uid_set(worms), "Trash"))
    imap.logout()
    write_timing(sys.argv[5:], wall, cpu)


if __name__ == "__main__":
    main()
