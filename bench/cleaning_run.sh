#!/usr/bin/env bash
# Builds the cleaning-run benchmark (optimised, no sanitizers) and runs it: a generated
# 10,000-message Maildir on a Dovecot started on 127.0.0.1, cleaned by the program's own run
# (plain and over TLS), by Python's poplib (plain and over TLS) and by mpop with a header filter
# when mpop is installed. Needs dovecot-pop3d, run as root (the Maildir is given to
# nobody:nogroup).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_SANITIZE=OFF \
  -DVELTRANE_TESTS=ON -DVELTRANE_BENCH=ON -DVELTRANE_UI=OFF >/dev/null
cmake --build build-bench --target bench_CleaningRunBench
build-bench/bench/bench_CleaningRunBench --python bench/clean_mailbox.py \
  --mpop-filter bench/mpop_filter.sh "$@"
