#!/usr/bin/env bash
# Builds the POP3 scan benchmark (optimised, no sanitizers) and runs it once: a generated
# 2,000-message Maildir on a Dovecot started on 127.0.0.1, scanned by TPop3Session and by
# Python's poplib. Needs dovecot-pop3d, run as root (the Maildir is given to nobody:nogroup).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_SANITIZE=OFF \
  -DVELTRANE_TESTS=ON -DVELTRANE_BENCH=ON -DVELTRANE_UI=OFF >/dev/null
cmake --build build-bench --target bench_Pop3ScanBench
build-bench/bench/bench_Pop3ScanBench --python bench/pop3_scan.py "$@"
