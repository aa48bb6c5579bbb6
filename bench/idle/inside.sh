#!/usr/bin/env bash
# Runs inside the sandbox for bench/idle/run.sh:  inside.sh BUILD-DIR SECONDS
set -euo pipefail
build=$1 seconds=$2
tick=$(getconf CLK_TCK)

# cpu_ms PID...: utime+stime of the processes and all their threads, in ms
cpu_ms() {
  local total=0 pid
  for pid in "$@"; do
    read -r -a f < <(sed 's/^.*) //' "/proc/$pid/stat")
    total=$((total + f[11] + f[12]))
  done
  echo $((total * 1000 / tick))
}
# switches PID...: voluntary + involuntary context switches of every thread
switches() {
  local total=0 pid t
  for pid in "$@"; do
    for t in /proc/"$pid"/task/*; do
      total=$((total + $(awk '/ctxt_switches/ {s += $2} END {print s}' "$t/status")))
    done
  done
  echo "$total"
}
kb() { awk -v k="$2" '$1 == k":" {s += $2} END {print s + 0}' $(printf '/proc/%s/status ' $1); }

measure() {  # measure LABEL PID...
  local label=$1
  shift
  sleep 5  # start-up settles
  local c0 s0
  c0=$(cpu_ms "$@") s0=$(switches "$@")
  sleep "$seconds"
  local c1 s1
  c1=$(cpu_ms "$@") s1=$(switches "$@")
  local threads=0 pid
  for pid in "$@"; do threads=$((threads + $(ls /proc/"$pid"/task | wc -l))); done
  printf '%-14s cpu %6.2f ms/min  wakeups %7.1f /min  rss %6d KiB  vsz %7d KiB  procs %3d  threads %3d\n' \
    "$label" "$(echo "($c1 - $c0) * 60 / $seconds" | bc -l)" "$(echo "($s1 - $s0) * 60 / $seconds" | bc -l)" \
    "$(kb "$*" VmRSS)" "$(kb "$*" VmSize)" "$#" "$threads"
  echo "$(( (c1 - c0) * 60000 / seconds ))" > "/tmp/cpu-$label"
}

mkdir -p /var/zolt/bin
install -m 0755 "$build/bench/idle-keepers" /var/zolt/bin/idle-keepers
for i in $(seq -w 1 30); do install -m 0755 "$build/tests/fake-service" "/var/zolt/bin/svc-$i.exe"; done

echo "== 30 services, idle for ${seconds}s"
/var/zolt/bin/idle-keepers 30 2>/dev/null &
wd=$!
measure zolt-wd "$wd"
kill "$wd"; wait "$wd" 2>/dev/null || true
for i in $(seq -w 1 30); do killall -q "svc-$i.exe" || true; done

if command -v runsvdir >/dev/null; then
  mkdir -p /tmp/runit
  for i in $(seq -w 1 30); do
    mkdir -p "/tmp/runit/svc-$i"
    printf '#!/bin/sh\nexec /var/zolt/bin/svc-%s.exe\n' "$i" > "/tmp/runit/svc-$i/run"
    chmod +x "/tmp/runit/svc-$i/run"
  done
  runsvdir /tmp/runit &
  rd=$!
  sleep 2
  measure runit "$rd" $(pgrep -x runsv)
  kill "$rd"; wait "$rd" 2>/dev/null || true
  if [[ -s /tmp/cpu-runit ]] && (( $(cat /tmp/cpu-runit) > 0 )); then
    echo "zolt-wd/runit cpu ratio: $(echo "$(cat /tmp/cpu-zolt-wd) / $(cat /tmp/cpu-runit)" | bc -l | cut -c1-5)"
  fi
else
  echo "(runit is not installed: no baseline in this run; apt-get install runit)"
fi
