#!/usr/bin/env bash
# The README's "-status" sample, made again:  tests/sandbox/status-sample.sh [BUILD-DIR]
# In the sandbox: a few programs of the suite as the fake service, tocsa.exe
# a script that exits with code 3 after 0.3 s, rinda.exe not executable;
# zolt-wd started, halvo.exe killed with SIGKILL after 7 s and
# gatrel-server.exe with SIGTERM after 12 s; the table printed at 14 s.
# With HIDEPID=1, the table as user nobody sees it with the sandbox's /proc
# mounted hidepid=2 (the daemon's decisions from its book, marked [daemon]).
# Nothing outside the sandbox is touched.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-$PWD/build}
if [[ ${1:-} != --inside ]]; then
  exec tests/sandbox/zolt-sandbox "$PWD/tests/sandbox/status-sample.sh" --inside "$build"
fi
build=$2
fake=$build/tests/fake-service
mkdir -p /var/zolt/bin /opt/BraskTecnologia/app/zolt-cs/bin /run/zolt-fake
cp "$build/wd/zolt-wd" /var/zolt/bin/zolt-wd
for p in /var/zolt/bin/zolt-devices.exe /opt/BraskTecnologia/app/zolt-cs/bin/zolt-cs.exe \
  /var/zolt/bin/halvo.exe /var/zolt/bin/gatrel-server.exe; do
  cp "$fake" "$p"
  chmod 0755 "$p"
done
printf '#!/bin/sh\nsleep 0.3\nexit 3\n' > /var/zolt/bin/tocsa.exe
chmod 0755 /var/zolt/bin/tocsa.exe
cp "$fake" /var/zolt/bin/rinda.exe
chmod 0644 /var/zolt/bin/rinda.exe
cd /var/zolt/bin
./zolt-wd > /dev/null 2>&1 &
daemon=$!
sleep 7
pkill -KILL -x halvo.exe  # inside the sandbox only
sleep 5
pkill -TERM -x gatrel-server.e  # (the kernel keeps 15 characters of the name)
sleep 2
if [[ ${HIDEPID:-} == 1 ]]; then
  mount -o remount,hidepid=2 /proc  # the sandbox's own /proc
  setpriv --reuid=65534 --regid=65534 --clear-groups ./zolt-wd -status
else
  ./zolt-wd -status
fi
kill "$daemon"
