#!/usr/bin/env bash
# Configures and builds one tree:  build.sh [DIR [CMAKE-OPTIONS...]]
# (default DIR: build, a RelWithDebInfo build with tests and benchmarks).
# ZOLT_BUILD_TARGETS, when set, names the targets to build instead of all.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
# shellcheck disable=SC2086  # a list of target names
ninja -C "$dir" ${ZOLT_BUILD_TARGETS:-}
