#!/usr/bin/env bash
# Runs inside the sandbox for scripts/demo.sh:  demo-inside.sh BUILD-DIR SECONDS
# A small suite (the fake service under the suite's names), zolt-wd keeping
# it alive, a service killed and restarted, then the suite stopped.
set -euo pipefail
build=$1 seconds=$2
fake=$build/tests/fake-service
bin=/var/zolt/bin cs=/opt/BraskTecnologia/app/zolt-cs/bin up=/opt/BraskTecnologia/app/update/bin
mkdir -p $bin $cs $up
install -m 0755 "$build/wd/zolt-wd" $bin/zolt-wd
for p in zolt-devices.exe zolt-devices2.exe tocsa.exe rinda.exe halvo.exe gatrel-server.exe \
         gatrel-messenger.exe gatrel-fcgi.exe zolt-fornel.exe zolt-network.exe zolt-internet.exe \
         quelo-bridge.exe; do
  install -m 0755 "$fake" "$bin/$p"
done
for p in zolt-cs.exe zolt-monitor.exe tocsa-cloud.exe zolt-messenger.exe; do install -m 0755 "$fake" "$cs/$p"; done
install -m 0755 "$fake" $up/zolt-queloup.exe
echo "run 1500" > /run/zolt-fake/rinda.exe.mode   # rinda.exe ends by itself every 1.5 s
printf '#!/bin/sh\necho boot script ran > /run/zolt-fake/boot.txt\n' > $bin/init.sh
chmod 0755 $bin/init.sh

show_suite() {
  echo "-- running:"
  ps -eo pid,etimes,args --sort=args | awk 'NR == 1 || /\.exe/ && !/awk|sh -c/' | sed 's/^/   /'
}

echo "== zolt-wd starts and brings the suite up (every keeper 150 ms after the last)"
$bin/zolt-wd 2>/dev/null &
daemon=$!
sleep 5.5
show_suite

victim=$(pidof halvo.exe)
echo
echo "== kill -9 halvo.exe (pid $victim): its keeper starts it again about 100 ms later"
kill -9 "$victim"
sleep 0.5
echo "-- halvo.exe now: pid $(pidof halvo.exe)"

sleep "$seconds"
echo
echo "== rinda.exe ends by itself every 1.5 s; its starts so far: $(wc -l < /run/zolt-fake/rinda.exe.starts)"
echo "== boot script: $(cat /run/zolt-fake/boot.txt 2>/dev/null || echo 'did not run'); lock: $(cat /run/lock/zoltinit)"
echo
echo "== the log, /var/zolt/log//zolt-wd.log (first 40 lines; the file keeps its"
echo "   accented messages in ISO-8859-1, converted here for the terminal)"
head -n 40 /var/zolt/log//zolt-wd.log | iconv -f ISO-8859-1 -t UTF-8
echo "   ... $(wc -l < /var/zolt/log//zolt-wd.log) lines"

echo
echo "== zolt-wd ended; then 'zolt-wd -stop-all' stops the suite"
kill "$daemon"; wait "$daemon" 2>/dev/null || true
$bin/zolt-wd -stop-all 2>/dev/null
show_suite
