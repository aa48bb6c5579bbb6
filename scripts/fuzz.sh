#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 20):
#   fuzz.sh [SECONDS]      (a longer run by hand: fuzz.sh 600)
# New inputs go to a scratch corpus; the seeds in fuzz/corpus/ are not changed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
scripts/build.sh build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZOLT_FUZZ=ON -DZOLT_TESTS=OFF -DZOLT_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
scratch=$(mktemp -d /tmp/zolt-fuzz.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
for target in build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$target")
  mkdir -p "$scratch/$name"
  seeds=fuzz/corpus/$name
  [[ -d $seeds ]] || seeds=
  echo "== fuzz: $name (${seconds}s)"
  "$target" -max_total_time="$seconds" -max_len=65536 -print_final_stats=0 \
    -artifact_prefix="$scratch/" "$scratch/$name" $seeds 2>&1 | tail -n 2
  [[ ${PIPESTATUS[0]} -eq 0 ]] || { echo "fuzz target $name failed"; exit 1; }
done
echo "fuzz: every target ran ${seconds}s without a finding"
