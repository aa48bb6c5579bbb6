#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 20):
#   fuzz.sh [SECONDS]      (a longer run by hand: fuzz.sh 600)
# Two targets run at a time (FUZZ_JOBS sets how many), each on a core of its
# own; each one's output comes whole. New inputs go to a scratch corpus; the
# seeds in fuzz/corpus/ are not changed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
jobs=${FUZZ_JOBS:-2}
ZOLT_BUILD_TARGETS=fuzz-targets scripts/build.sh build-fuzz \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZOLT_FUZZ=ON -DZOLT_TESTS=OFF -DZOLT_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
scratch=$(mktemp -d /tmp/zolt-fuzz.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

fuzz_one() {  # fuzz_one TARGET: its output in $scratch/NAME.out, its status returned
  local target=$1 name seeds
  name=$(basename "$target")
  mkdir -p "$scratch/$name"
  seeds=fuzz/corpus/$name
  [[ -d $seeds ]] || seeds=
  # shellcheck disable=SC2086  # no seeds: no argument
  "$target" -max_total_time="$seconds" -max_len=65536 -print_final_stats=0 \
    -artifact_prefix="$scratch/$name." "$scratch/$name" $seeds >"$scratch/$name.out" 2>&1
}

targets=(build-fuzz/fuzz/*_fuzz)
failed=()
for ((i = 0; i < ${#targets[@]}; i += jobs)); do
  batch=("${targets[@]:i:jobs}")
  pids=()
  for target in "${batch[@]}"; do
    fuzz_one "$target" &
    pids+=($!)
  done
  for k in "${!batch[@]}"; do
    name=$(basename "${batch[k]}")
    rc=0
    wait "${pids[k]}" || rc=$?
    echo "== fuzz: $name (${seconds}s)"
    tail -n 2 "$scratch/$name.out"
    if ((rc != 0)); then
      cat "$scratch/$name.out"
      failed+=("$name")
    fi
  done
done
if ((${#failed[@]})); then
  echo "fuzz targets failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: every target ran ${seconds}s without a finding"
