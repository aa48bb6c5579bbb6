#!/usr/bin/env bash
# The plain build's unit and integration tests of one area, while working on
# it (a few minutes; scripts/test.sh stays the whole run that CI makes):
#   test-area.sh PATTERN [PATTERN...]
# runs every GoogleTest case whose full name holds one of the patterns, in
# the unit tests and then in the integration tests (inside the sandbox, as
# root). The patterns are gtest filters without their stars, case-sensitive:
#   test-area.sh Vpn           VpnClient.*, VpnEntry.*, Vpn.* (unit and integration)
#   test-area.sh Messaging WppPeer
#   test-area.sh crash_loop    one hostile case
# Only what the tests need is built, in the tree build/.
set -euo pipefail
cd "$(dirname "$0")/.."
if (($# == 0)); then
  sed -n '2,12s/^# \{0,1\}//p' "$0" >&2
  exit 2
fi
filter=
for pattern in "$@"; do filter+="${filter:+:}*${pattern}*"; done
ZOLT_BUILD_TARGETS="zolt-unit-tests zolt-integration-tests" scripts/build.sh build
rc=0
echo "== unit tests: $filter"
build/tests/zolt-unit-tests --gtest_filter="$filter" --gtest_brief=1 || rc=1
echo "== integration tests: $filter"
tests/sandbox/zolt-sandbox build/tests/zolt-integration-tests --gtest_filter="$filter" \
  --gtest_brief=1 || rc=1
exit "$rc"
