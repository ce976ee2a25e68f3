#!/usr/bin/env python3
"""The mailbox scan done with Python's poplib: LIST, then TOP n 0 for every message, QUIT.

Usage: pop3_scan.py HOST PORT USER PASSWORD
Prints: <messages> <header bytes with CR LF line ends>
"""
import poplib
import sys


def main():
    host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    pop = poplib.POP3(host, port, timeout=60)
    pop.user(user)
    pop.pass_(password)
    _, listing, _ = pop.list()
    count = len(listing)
    header_bytes = 0
    for number in range(1, count + 1):
        _, lines, _ = pop.top(number, 0)
        header_bytes += sum(len(line) + 2 for line in lines)
    pop.quit()
    print(count, header_bytes)


if __name__ == "__main__":
    main()
