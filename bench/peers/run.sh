#!/usr/bin/env bash
# zolt-wd beside the supervisors it is usually compared with: runit, s6,
# daemontools and supervisord, each in turn keeping the same services in the
# sandbox (the fake service under the names and paths zolt-wd keeps), then one
# table with the figures side by side and zolt-wd's ratio to each:
#   - restart latency after SIGKILL (RESTARTS samples, services up > 2 s);
#   - the flapping case: a service killed again 300 ms after its restart
#     (FLAPS samples);
#   - idle CPU of the supervisor's own processes over IDLE_SECONDS (schedstat
#     of every thread) and its wake-ups (context switches) per minute;
#   - RSS, PSS (smaps_rollup) and VSZ of those processes, their count and
#     threads, and the time from launch until every service runs.
# A supervisor's own processes are its tree without the services: runsvdir and
# a runsv per service; s6-svscan and the s6-supervise; svscan and the
# supervise; supervisord; zolt-wd and any shell a start leaves between it and
# its service (none, as every plain start replaces its shell with the
# program; the row "(process)" is the daemon alone).
#
#   bench/peers/run.sh [SUPERVISOR...]      (as root; default: all five)
# Environment: IDLE_SECONDS (60), RESTARTS (20), FLAPS (10), BUILD_DIR
# (build-peers, configured and built here). About ten minutes for all five.
# Installs the peers from Debian (scripts/install-deps.sh bench); nothing runs
# outside the sandbox.
set -euo pipefail
cd "$(dirname "$0")/../.."
supervisors=("$@")
((${#supervisors[@]})) || supervisors=(zolt-wd runit daemontools s6 supervisord)
scripts/install-deps.sh bench
build=${BUILD_DIR:-$PWD/build-peers}
cmake -S . -B "$build" -G Ninja > /dev/null
ninja -C "$build" -j2 wd/zolt-wd tests/fake-service bench/peers-probe > /dev/null
exec tests/sandbox/zolt-sandbox bench/peers/inside.sh "$build" "${IDLE_SECONDS:-60}" \
  "${RESTARTS:-20}" "${FLAPS:-10}" "${supervisors[@]}"
