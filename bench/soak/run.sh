#!/usr/bin/env bash
# A long run of zolt-wd in the sandbox, by hand (the tests run a short one,
# ctest's soak_short: 200 restarts and 3 s of kills):
#   1. every program of a plain keeper (19 of the 24 stand-ins) exits at once,
#      all together, until their keepers restarted them RESTARTS times between
#      them. Each keeper paces such a program (utils/proc/start_pace.h): its
#      first kQuickBurst quick ends restarted at the keeper's own pace, then
#      one start every kQuickRunMs, so the keepers together restart about 19
#      programs a second and 10000 restarts take some nine minutes, the book,
#      the log and the watch written from 19 threads at once. The phase counts
#      as stalled when a 20 s window holds fewer than half the restarts that
#      pace gives; it checks that every keeper kept at least half of it and,
#      once paced, never started its program more often than once every
#      kQuickRunMs;
#   2. then, for KILL_SECONDS, every program the daemon keeps is killed at
#      random (one SIGKILL every 200 ms, of a program that has written its
#      start record);
# and afterwards compares the daemon's open files, threads and RSS with what
# they were after start-up (the helpers of the bounded /proc reads may grow
# to their pool's bound), checks that every service runs again and that no
# shell or zombie was left behind, that every restart of the keepers that log
# their passes was logged (their records beside the fake service's own start
# records), and that the rolling log kept exactly five files. The log is
# seeded beforehand with four full rolled files and a live file just under
# 10 MiB, so the run rolls it at least once (a logged restart writes about
# 200 bytes: rolling 10 MiB by restarts alone takes some fifty thousand).
# Each phase also gives the daemon's own CPU (utime + stime) per restart, and
# the load average (the machine's, not the sandbox's).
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
