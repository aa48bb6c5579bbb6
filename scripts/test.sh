#!/usr/bin/env bash
# Runs every test on a fresh Debian machine (as root): installs what is
# missing, builds, then runs the unit, sandbox and integration tests in a
# plain build, under ASan+UBSan and under TSan, and a short run of every
# fuzz target.  FUZZ_SECONDS sets the length of each fuzz run (default 15).
#
# The machine's cores stay busy: most test entries only wait on the keepers'
# paces, so once the plain tree's daemon and integration tests are built and
# its hostile cases have run, the rest builds in the background at the lowest
# priority, one tree after the other (the plain tree's unit tests and
# benchmarks, ASan+UBSan, TSan, then the fuzz targets and their runs), while
# the tests of each tree run as soon as it is there. Three rules hold
# throughout:
#   - the unit tests run with a /proc of their own (tests/own_proc.sh), where
#     a sandbox's programs beside them do not show;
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
# built NAME: the background step says a tree is ready; ready NAME waits for
# that (a background that ended without saying so failed: its output says why)
built() { touch "$logs/ready.$1"; }
ready() {
  while [[ ! -e $logs/ready.$1 ]]; do
    kill -0 "$background" 2>/dev/null || finish_background
    sleep 1
  done
}

# what the plain tree's hostile cases and integration entries need; its unit
# tests and benchmarks are built in the background
plain_build() { ZOLT_BUILD_TARGETS="zolt-integration-tests zolt-wd-package-docs" scripts/build.sh build; }
# the sanitizer trees are compiled with clang, which compiles them in half
# the time GCC takes at -O0 (the shipped, plain tree stays GCC's)
sanitizer_build() {  # sanitizer_build DIR address|thread
  scripts/build.sh "$1" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DZOLT_SANITIZE="$2" -DZOLT_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
}
background_builds() {
  phase "build: plain unit tests and benchmarks" scripts/build.sh build && built plain &&
    phase "build: ASan+UBSan" sanitizer_build build-asan address && built asan &&
    phase "build: TSan" sanitizer_build build-tsan thread && built tsan &&
    phase "fuzz: build and run" scripts/fuzz.sh "${FUZZ_SECONDS:-15}"
}

# a tree's entries all at once (the hostile cases aside: plain_hostile runs them)
tree_tests() { run_ctest "$1" "$2" 8 -E '^hostile_.*$'; }
plain_waiting_tests() { run_ctest build plain 8 -E '^(unit|hostile_.*)$'; }
plain_unit_tests() { run_ctest build plain 1 -R '^unit$'; }
# each case watches its daemon for 15 to 60 s, and the daemon's own CPU and
# memory are what is judged: eight side by side still leave the machine idle
plain_hostile() { run_ctest build "plain" 8 -R '^hostile_'; }
asan_tests() { ( export "${asan_env[@]}"; tree_tests build-asan ASan+UBSan ); }
tsan_tests() { ( export "${tsan_env[@]}"; tree_tests build-tsan TSan ); }

phase "build: plain" plain_build
phase "tests: plain, hostile cases (quiet machine)" plain_hostile

start_background "builds: plain rest, ASan+UBSan, TSan, fuzz targets (beside the tests)" background_builds
phase "tests: plain" plain_waiting_tests
phase "wait: the plain unit tests" ready plain
phase "tests: plain, unit" plain_unit_tests
phase "wait: the ASan+UBSan tree" ready asan
phase "tests: ASan+UBSan" asan_tests
phase "wait: the TSan tree" ready tsan
phase "tests: TSan" tsan_tests
finish_background

echo "== every test passed in ${SECONDS}s"
