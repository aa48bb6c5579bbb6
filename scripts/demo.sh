#!/usr/bin/env bash
# The daemon at work, in the sandbox (as root, on a fresh Debian machine):
# installs what is missing, builds, starts zolt-wd inside tests/sandbox/zolt-sandbox
# for DEMO_SECONDS (default 5) and shows what it wrote to its log.
# Nothing outside the sandbox is touched; every process ends with it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build >/dev/null
exec tests/sandbox/zolt-sandbox tests/sandbox/demo-inside.sh "$PWD/build" "${DEMO_SECONDS:-5}"
