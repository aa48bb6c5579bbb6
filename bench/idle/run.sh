#!/usr/bin/env bash
# Idle cost of the keepers: 30 keepers whose services all run, measured over
# SECONDS (default 60) in the sandbox: CPU (utime+stime from /proc), wake-ups
# (context switches), RSS, VSZ and threads of the supervising process. When
# runit is installed, runsvdir supervising the same 30 services is measured in
# the same run, as the baseline.
#   bench/idle/run.sh [SECONDS]        (as root, after scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
exec tests/sandbox/zolt-sandbox bench/idle/inside.sh "${BUILD_DIR:-$PWD/build}" "$seconds"
