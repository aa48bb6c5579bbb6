#!/usr/bin/env bash
# Runs every test on a fresh Debian machine (as root): installs what is
# missing, builds, then runs the unit, sandbox and integration tests in a
# plain build, under ASan+UBSan and under TSan, and a short run of every
# fuzz target.  FUZZ_SECONDS sets the length of each fuzz run (default 15).
#
# The machine's cores stay busy: most integration entries only wait on the
# keepers' paces, so each tree's waiting entries run while the next tree
# builds (the builds at the lowest priority, so the tests' processes get a
# core whenever they want one). Three rules hold throughout:
#   - a tree's unit tests run with no sandbox beside them: some look for the
#     suite's program names in the host's /proc, where a sandbox's show too;
#   - the hostile cases, which judge the daemon's CPU and memory, run on a
#     quiet machine: nothing builds or fuzzes beside them;
#   - each build or fuzz step and each test phase prints when it started and
#     how long it took, and the ten slowest test entries come at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# The suite's own paths: the tests must leave the host's copies as they were
# (everything that writes them runs in the sandbox).
suite_paths=(/var/zolt /opt/BraskTecnologia /zolt /etc/openvpn /run/zolt-wd)
host_state() { for p in "${suite_paths[@]}"; do [[ -e $p ]] && echo "$p" || true; done; }
before=$(host_state)

logs=$(mktemp -d /tmp/zolt-test.XXXXXX)
background=
slowest() {
  echo "== the ten slowest test entries"
  sort -rn "$logs/times" 2>/dev/null | head -n 10
}
cleanup() {
  if [[ -n $background ]]; then
    kill -- "-$background" 2>/dev/null || kill "$background" 2>/dev/null || true
  fi
  slowest
  rm -rf "$logs"
}
trap cleanup EXIT

phase() {  # phase NAME COMMAND...: runs COMMAND, then says when it started and how long it took
  local name=$1 start=$SECONDS rc=0
  shift
  echo "== $name: started at ${start}s"
  "$@" || rc=$?
  echo "== $name: $((SECONDS - start))s (${start}s to ${SECONDS}s)$( ((rc == 0)) || echo ", failed ($rc)")"
  return "$rc"
}

asan_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
tsan_env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1)

run_ctest() {  # run_ctest DIR NAME JOBS [CTEST-OPTIONS...]: every entry's time goes to $logs/times
  local out=$logs/ctest.$RANDOM$RANDOM rc=0
  ctest --test-dir "$1" --output-on-failure -j"$3" "${@:4}" >"$out" 2>&1 || rc=$?
  cat "$out"
  # " 3/35 Test  #5: full_suite ......   Passed  212.77 sec"
  sed -nE "s/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 s  $2: \1/p" "$out" >>"$logs/times"
  rm -f "$out"
  if [[ $(host_state) != "$before" ]]; then
    echo "a test changed the host's suite paths: before [$before] after [$(host_state)]"
    return 1
  fi
  return "$rc"
}

# start_background NAME COMMAND...: runs COMMAND beside the tests at the
# lowest priority, its output kept for finish_background
start_background() {
  local name=$1
  shift
  background_name=$name
  set -m  # its own process group, so that an early exit ends all of it
  ( renice -n 19 -p "$BASHPID" >/dev/null; phase "$name" "$@" ) >"$logs/background" 2>&1 &
  background=$!
  set +m
}
finish_background() {  # waits for it, prints its output whole, fails when it failed
  local rc=0
  wait "$background" || rc=$?
  background=
  cat "$logs/background"
  if ((rc != 0)); then
    echo "$background_name failed ($rc)"
    exit 1
  fi
}

plain_build() { scripts/build.sh build; }
asan_build() {
  scripts/build.sh build-asan -DZOLT_SANITIZE=address -DZOLT_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
}
tsan_build() {
  scripts/build.sh build-tsan -DZOLT_SANITIZE=thread -DZOLT_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
}
fuzz_build_and_run() { scripts/fuzz.sh "${FUZZ_SECONDS:-15}"; }

# a tree's unit tests alone, then its other entries all at once (the hostile
# cases aside: plain_hostile runs them)
unit_tests() { run_ctest "$1" "$2" 1 -R '^unit$'; }
waiting_tests() { run_ctest "$1" "$2" 8 -E '^(unit|hostile_.*)$'; }
# each case watches its daemon for 15 to 60 s, and the daemon's own CPU and
# memory are what is judged: eight side by side still leave the machine idle
plain_hostile() { run_ctest build "plain" 8 -R '^hostile_'; }
asan_tests() {
  ( export "${asan_env[@]}"; unit_tests build-asan ASan+UBSan && waiting_tests build-asan ASan+UBSan )
}
tsan_tests() {
  ( export "${tsan_env[@]}"; unit_tests build-tsan TSan && waiting_tests build-tsan TSan )
}

phase "build: plain" plain_build
phase "tests: plain, hostile cases (quiet machine)" plain_hostile

start_background "build: ASan+UBSan (beside the plain tests)" asan_build
phase "tests: plain, unit" unit_tests build plain
phase "tests: plain, integration" waiting_tests build plain
finish_background

start_background "build: TSan (beside the ASan+UBSan tests)" tsan_build
phase "tests: ASan+UBSan" asan_tests
finish_background

start_background "fuzz: build and run (beside the TSan tests)" fuzz_build_and_run
phase "tests: TSan" tsan_tests
finish_background

echo "== every test passed in ${SECONDS}s"
