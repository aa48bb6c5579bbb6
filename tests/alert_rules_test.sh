#!/usr/bin/env bash
# The fleet's alert rules: valid for Prometheus, and each rule's cases
# (tests/packaging/zolt-wd.rules_test.yml) as promtool evaluates them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v promtool > /dev/null; then
  echo "promtool not found: the alert rules were not tested (scripts/install-deps.sh installs prometheus)"
  exit 77
fi
promtool check rules "$here/../packaging/zolt-wd.rules.yml"
promtool test rules "$here/packaging/zolt-wd.rules_test.yml"
