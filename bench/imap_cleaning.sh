#!/usr/bin/env bash
# Builds the IMAP cleaning benchmark (optimised, no sanitizers) and runs it: generated Maildirs
# on a Dovecot started on 127.0.0.1 (IMAP), cleaned by the program's own run and by a Python
# imaplib script, on loopback and through the delaying proxy. Needs dovecot-imapd and python3;
# run as root (the Maildirs are given to nobody:nogroup).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_SANITIZE=OFF \
  -DVELTRANE_TESTS=ON -DVELTRANE_BENCH=ON -DVELTRANE_UI=OFF >/dev/null
cmake --build build-rel --target bench_ImapCleaningBench
build-rel/bench/bench_ImapCleaningBench --bench-dir bench "$@"
