#!/usr/bin/env bash
# The process-table look-up as the table grows, in the sandbox (its pid
# namespace holds the thousands of processes the benchmark adds; they are
# killed and reaped by pid, and die with the sandbox in any case):
#   - cost per examined process at about 100, 1000 and 5000 processes, beside
#     a plain open/read/close loop and pidof / pgrep -x, and each row's cost
#     per process over its cost at 100 (linear growth stays near 1);
#   - system calls per examined process of one look-up (strace), beside the
#     minimum the look-up's rules need;
#   - a keeper's look-up of a program it found on its last pass: ns beside a
#     walk of the whole table, and its system calls.
#   bench/scan/run.sh [SIZES...]      (as root; default 100 1000 5000)
# Environment: BUILD_DIR (build-peers, configured and built here), MIN_TIME
# (seconds per benchmark row, default 0.5).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/install-deps.sh bench
build=${BUILD_DIR:-$PWD/build-peers}
cmake -S . -B "$build" -G Ninja > /dev/null
ninja -C "$build" -j2 bench/scan_bench > /dev/null
exec tests/sandbox/zolt-sandbox bench/scan/inside.sh "$build" "$@"
