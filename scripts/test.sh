#!/usr/bin/env bash
# Runs every test on a fresh Debian machine (as root): installs what is
# missing, builds, then runs the unit, sandbox and integration tests in a
# plain build, under ASan+UBSan and under TSan, and a short run of every
# fuzz target.  FUZZ_SECONDS sets the length of each fuzz run (default 15).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# The suite's own paths: the tests must leave the host's copies as they were
# (everything that writes them runs in the sandbox).
suite_paths=(/var/zolt /opt/BraskTecnologia /zolt /etc/openvpn)
host_state() { for p in "${suite_paths[@]}"; do [[ -e $p ]] && echo "$p" || true; done; }
before=$(host_state)

run_ctest() {  # run_ctest DIR LABEL
  echo "== tests: $2 (at ${SECONDS}s)"
  # two at a time: the integration entries spend most of their time waiting
  # on the keepers' paces, each in its own sandbox
  ctest --test-dir "$1" --output-on-failure -j2
  if [[ $(host_state) != "$before" ]]; then
    echo "a test changed the host's suite paths: before [$before] after [$(host_state)]"
    exit 1
  fi
}

scripts/build.sh build
run_ctest build "RelWithDebInfo"

scripts/build.sh build-asan -DZOLT_SANITIZE=address -DZOLT_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build-asan "ASan+UBSan"

scripts/build.sh build-tsan -DZOLT_SANITIZE=thread -DZOLT_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan "TSan"

scripts/fuzz.sh "${FUZZ_SECONDS:-15}"
echo "== every test passed in ${SECONDS}s"
