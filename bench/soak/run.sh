#!/usr/bin/env bash
# A long run of zolt-wd in the sandbox, by hand (not part of the tests):
#   1. zolt-devices.exe exits at once and its keeper restarts it RESTARTS
#      times (about 110 ms each: 10000 take some twenty minutes);
#   2. then, for KILL_SECONDS, every program the daemon keeps is killed at
#      random (one SIGKILL every 200 ms);
# and afterwards compares the daemon's open files, threads and RSS with what
# they were after start-up, checks that every service runs again and that no
# shell or zombie was left behind, that every restart of the keepers that log
# their passes was logged (their records beside the fake service's own start
# records), and that the rolling log kept exactly five files. The log is
# seeded beforehand with four full rolled files and a live file just under
# 10 MiB, so the run rolls it at least once (a restart writes about 200 bytes:
# rolling 10 MiB by restarts alone takes some fifty thousand).
#   bench/soak/run.sh [RESTARTS [KILL_SECONDS]]      (as root; 10000 and 600)
# Prints the figures and a PASS or FAIL line per check; exits 1 on a FAIL.
# BUILD_DIR: the build tree (build-peers, configured and built here).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-$PWD/build-peers}
scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja > /dev/null
ninja -C "$build" -j2 wd/zolt-wd tests/fake-service > /dev/null
exec tests/sandbox/zolt-sandbox bench/soak/inside.sh "$build" "${1:-10000}" "${2:-600}"
