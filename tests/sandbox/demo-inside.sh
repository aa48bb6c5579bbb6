#!/usr/bin/env bash
# Runs inside the sandbox for scripts/demo.sh:  demo-inside.sh BUILD-DIR SECONDS
set -euo pipefail
build=$1 seconds=$2
mkdir -p /var/zolt/bin
install -m 0755 "$build/wd/zolt-wd" /var/zolt/bin/zolt-wd

echo "== starting /var/zolt/bin/zolt-wd in the sandbox for ${seconds}s"
/var/zolt/bin/zolt-wd &
daemon=$!
sleep "$seconds"
echo "== /var/zolt/log//zolt-wd.log"
cat /var/zolt/log//zolt-wd.log
kill "$daemon" 2>/dev/null || true
wait "$daemon" 2>/dev/null || true
echo "== stopped"
