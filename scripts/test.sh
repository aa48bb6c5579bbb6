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
suite_paths=(/var/zolt /opt/BraskTecnologia /zolt /etc/openvpn /run/zolt-wd)
host_state() { for p in "${suite_paths[@]}"; do [[ -e $p ]] && echo "$p" || true; done; }
before=$(host_state)

run_ctest() {  # run_ctest DIR LABEL JOBS [CTEST-OPTIONS...]
  echo "== tests: $2 (at ${SECONDS}s)"
  # several at a time: the integration entries spend most of their time
  # waiting on the keepers' paces, each in its own sandbox
  ctest --test-dir "$1" --output-on-failure -j"$3" "${@:4}"
  if [[ $(host_state) != "$before" ]]; then
    echo "a test changed the host's suite paths: before [$before] after [$(host_state)]"
    exit 1
  fi
}

scripts/build.sh build
scripts/build.sh build-asan -DZOLT_SANITIZE=address -DZOLT_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
scripts/build.sh build-tsan -DZOLT_SANITIZE=thread -DZOLT_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug

run_ctest build "RelWithDebInfo" 4

# The two sanitizer builds side by side: their tests mostly wait on the
# keepers' paces, each in its own sandboxes. Each one's output comes whole.
# The unit tests first and alone: some look for the suite's program names in
# the host's /proc, where a sandbox's processes show too.
asan_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
tsan_env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1)
env "${asan_env[@]}" ctest --test-dir build-asan --output-on-failure -R '^unit$'
env "${tsan_env[@]}" ctest --test-dir build-tsan --output-on-failure -R '^unit$'
asan_log=$(mktemp /tmp/zolt-test-asan.XXXXXX)
tsan_log=$(mktemp /tmp/zolt-test-tsan.XXXXXX)
trap 'rm -f "$asan_log" "$tsan_log"' EXIT
( export "${asan_env[@]}"; run_ctest build-asan "ASan+UBSan" 2 -E '^unit$' ) >"$asan_log" 2>&1 &
asan=$!
( export "${tsan_env[@]}"; run_ctest build-tsan "TSan" 2 -E '^unit$' ) >"$tsan_log" 2>&1 &
tsan=$!
asan_rc=0 tsan_rc=0
wait "$asan" || asan_rc=$?
wait "$tsan" || tsan_rc=$?
cat "$asan_log" "$tsan_log"
if [[ $asan_rc -ne 0 || $tsan_rc -ne 0 ]]; then
  echo "sanitizer tests failed: ASan+UBSan $asan_rc, TSan $tsan_rc"
  exit 1
fi
echo "== sanitizer tests passed (at ${SECONDS}s)"

scripts/fuzz.sh "${FUZZ_SECONDS:-15}"
echo "== every test passed in ${SECONDS}s"
