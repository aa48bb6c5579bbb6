#!/usr/bin/env bash
# Runs every test on a fresh Debian machine (as root): installs what is
# missing, builds, then runs the unit, sandbox and integration tests in a
# plain build, under ASan+UBSan and under TSan, and a short run of every
# fuzz target.  FUZZ_SECONDS sets the length of each fuzz run (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

run_ctest() {  # run_ctest DIR LABEL
  echo "== tests: $2"
  ctest --test-dir "$1" --output-on-failure
}

scripts/build.sh build
run_ctest build "RelWithDebInfo"

scripts/build.sh build-asan -DZOLT_SANITIZE=address -DZOLT_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build-asan "ASan+UBSan"

scripts/build.sh build-tsan -DZOLT_SANITIZE=thread -DZOLT_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan "TSan"

scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
