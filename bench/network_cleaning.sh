#!/usr/bin/env bash
# Builds the network cleaning benchmark (optimised, no sanitizers, with the window) and runs it
# under a private Xvfb display with Qt's xcb platform: the window's cleaning run, the headless
# run and the Python references, on loopback and through a delaying proxy. Needs dovecot-pop3d,
# xvfb and python3; run as root (the Maildirs are given to nobody:nogroup).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench-ui -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_SANITIZE=OFF \
  -DVELTRANE_TESTS=ON -DVELTRANE_BENCH=ON -DVELTRANE_UI=ON >/dev/null
cmake --build build-bench-ui --target bench_NetworkCleaningBench

# Xvfb picks a free display number and writes it to the given descriptor.
display_file=$(mktemp)
runtime_dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null; rm -rf "$display_file" "$runtime_dir"' EXIT
for _ in $(seq 100); do
  [ -s "$display_file" ] && break
  sleep 0.1
done
[ -s "$display_file" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$display_file")"
export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$runtime_dir"
build-bench-ui/bench/bench_NetworkCleaningBench --bench-dir bench --xvfb-pid "$xvfb_pid" "$@"
