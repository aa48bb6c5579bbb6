#!/usr/bin/env bash
# Configures and builds one tree:  build.sh [DIR [CMAKE-OPTIONS...]]
# (default DIR: build, a RelWithDebInfo build with tests and benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
ninja -C "$dir"
