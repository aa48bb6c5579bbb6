#!/usr/bin/env bash
# The daemon at work, in the sandbox (as root, on a fresh Debian machine):
# installs what is missing, builds, then inside tests/sandbox/zolt-sandbox
# installs a whole suite (tests/sandbox/install-suite.sh), starts zolt-wd,
# shows the suite up, kills three programs and shows them back, lets it run
# DEMO_SECONDS more (default 5), shows its log and stops the suite.
# Nothing outside the sandbox is touched; every process ends with it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build >/dev/null
exec tests/sandbox/zolt-sandbox tests/sandbox/demo-inside.sh "$PWD/build" "${DEMO_SECONDS:-5}"
