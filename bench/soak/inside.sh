#!/usr/bin/env bash
# Runs inside the sandbox for bench/soak/run.sh:
#   inside.sh BUILD-DIR RESTARTS KILL-SECONDS
set -euo pipefail
build=$1 restarts=$2 kill_seconds=$3
fake_dir=${ZOLT_FAKE_DIR:-/run/zolt-fake}
log_dir=/var/zolt/log
max_size=10485760  # the rolling log's file size
exiter=zolt-devices.exe  # a plain keeper that logs its passes
. "$(dirname "$0")/../peers/services.sh"
install_services "$build"

failures=0
check() {  # check STATUS TEXT: STATUS 0 is a pass
  if [[ $1 == 0 ]]; then echo "PASS  $2"; else echo "FAIL  $2"; failures=$((failures + 1)); fi
}
starts() { wc -l < "$fake_dir/$1.starts" 2> /dev/null || echo 0; }
running() {  # running NAME: a live (not zombie) process of the name
  local pid
  for pid in $(pidof "$1"); do
    [[ $(ps --no-headers -o stat= -p "$pid") != Z* ]] && return 0
  done
  return 1
}
all_running() {  # all_running SECONDS [SKIP]: waits until every service (but SKIP) runs
  local deadline=$((SECONDS + $1)) n missing
  while :; do
    missing=()
    for n in "${names[@]}"; do [[ $n == "${2:-}" ]] || running "$n" || missing+=("$n"); done
    ((${#missing[@]} == 0)) && return 0
    ((SECONDS < deadline)) || { echo "not running: ${missing[*]}"; return 1; }
    sleep 0.5
  done
}
snapshot() {  # open files, threads, RSS (KiB) of the daemon
  echo "$(ls /proc/"$wd"/fd | wc -l) $(awk '$1 == "Threads:" {print $2}' /proc/"$wd"/status)" \
    "$(awk '$1 == "VmRSS:" {print $2}' /proc/"$wd"/status)"
}

# ---- the log, seeded: four full rolled files and a live file just under its
# maximum, each line saying which file it was seeded as
mkdir -p "$log_dir"
seed() {  # seed FILE N BYTES: whole lines, up to BYTES
  local line="seed $2: a line put here before the soak, to be rolled away"
  yes "$line" | head -n $(($3 / (${#line} + 1))) > "$1" || true
}
for n in 1 2 3 4; do seed "$log_dir/zolt-wd.$n.log" "$n" "$max_size"; done
seed "$log_dir/zolt-wd.log" 0 $((max_size - 4096))  # rolls within the first records

echo "exit 0" > "$fake_dir/$exiter.mode"
/var/zolt/bin/zolt-wd > /dev/null 2>&1 &
wd=$!
echo "== zolt-wd (pid $wd) keeps ${#names[@]} services; $exiter exits at once"
# the exiter is down most of the time: it only has to have started
if ! all_running 60 "$exiter" || [[ $(starts "$exiter") == 0 ]]; then
  echo "FAIL  start-up"
  exit 1
fi
sleep 5
read -r fd0 th0 rss0 < <(snapshot)
echo "after start-up: open files $fd0, threads $th0, RSS $rss0 KiB"

# ---- 1. the service that exits at once, RESTARTS times
echo "== 1. $exiter restarted $restarts times"
t0=$SECONDS
first=$(starts "$exiter")
target=$((first + restarts))
next_report=$((SECONDS + 60))
while (($(starts "$exiter") < target)); do
  if ((SECONDS - t0 > restarts)); then  # far beyond the expected pace
    echo "stalled at $(($(starts "$exiter") - first)) restarts"
    break
  fi
  if ((SECONDS >= next_report)); then
    echo "   $(($(starts "$exiter") - first)) restarts after $((SECONDS - t0)) s"
    next_report=$((SECONDS + 60))
  fi
  sleep 0.2
done
echo "run" > "$fake_dir/$exiter.mode"  # the next start stays up
done_restarts=$(($(starts "$exiter") - first))
elapsed=$((SECONDS - t0))
echo "   $done_restarts restarts in $elapsed s ($(awk -v e="$elapsed" -v n="$done_restarts" 'BEGIN { printf "%.1f", n ? e * 1000 / n : 0 }') ms each)"
check $((done_restarts < restarts)) "$exiter restarted $done_restarts times (asked: $restarts)"

# ---- 2. every service killed at random
echo "== 2. a random service killed every 200 ms for $kill_seconds s"
kills=0
end=$((SECONDS + kill_seconds))
while ((SECONDS < end)); do
  n=${names[RANDOM % ${#names[@]}]}
  pid=$(pidof -s "$n" || true)
  if [[ -n $pid ]] && kill -9 "$pid" 2> /dev/null; then kills=$((kills + 1)); fi
  sleep 0.2
done
echo "   $kills kills"
# zolt-queloup's keeper waits 15 s after each run; lumar and zolt-cs 0.5 s
all_running 60 && up=0 || up=1
check $up "every service runs again after the kills"
sleep 2

# ---- afterwards
read -r fd1 th1 rss1 < <(snapshot)
echo
echo "== the daemon after the soak"
printf '%-12s %12s %12s\n' "" "start-up" "after"
printf '%-12s %12s %12s\n' "open files" "$fd0" "$fd1" threads "$th0" "$th1" "RSS KiB" "$rss0" "$rss1"
check $((fd1 != fd0)) "open files: $fd0 after start-up, $fd1 after"
check $((th1 != th0)) "threads: $th0 after start-up, $th1 after"
# a leak of 32 bytes a restart would show as 300 KiB
check $((rss1 - rss0 > 256)) "RSS: $rss0 KiB after start-up, $rss1 KiB after (allowed: 256 KiB more)"
children=$(ps --no-headers -o pid= --ppid "$wd" | wc -l)
check $((children != ${#names[@]})) "one child per service under the daemon (the service itself, no shell between): $children for ${#names[@]} services"
zombies=$(ps --no-headers -eo stat= | grep -c '^Z' || true)
check $((zombies != 0)) "zombies in the sandbox: $zombies"

# every restart of the keepers that log their passes: each start is one
# "Start" record that did not find the program running ("JA ESTA RODANDO"
# records the others), each end one
# "Stopped" (halvo's keeper writes "Stoped"); the service runs now, so its
# last start has no end yet
echo
echo "== restarts logged (all log files) beside the fake service's start records"
printf '%-26s %8s %8s %8s %8s\n' service starts Start "JA ESTA" Stopped
records_ok=0
for n in "${logged[@]}"; do
  path=$(printf '%s\n' "${programs[@]}" | grep "/$n\$")
  s=$(starts "$n")
  read -r b r e < <(cat "$log_dir"/zolt-wd*.log | awk -v p="$path" -v n="$n" '
    $6 == "Start:" && $7 == p { b++ }
    $6 == "JA" && $8 == "RODANDO:" && $9 == n { r++ }
    ($6 == "Stopped:" || $6 == "Stoped:") && $7 == p { e++ }
    END { print b + 0, r + 0, e + 0 }')
  printf '%-26s %8s %8s %8s %8s\n' "$n" "$s" "$b" "$r" "$e"
  ((b - r == s && e == s - 1)) || records_ok=1
done
check $records_ok "every start logged once by a Start record and every end by a Stopped record"

# the rolling log: five files, none past its size by more than a line, the
# seeded files moved down one place per roll and the oldest deleted
echo
echo "== the rolling log"
ls -l "$log_dir"/ | sed 's/^/   /'
files=$(ls "$log_dir" | grep -c '^zolt-wd.*\.log$' || true)
live_seed=-1
for n in 0 1 2 3 4; do
  f=$log_dir/zolt-wd.$n.log
  ((n == 0)) && f=$log_dir/zolt-wd.log
  grep -q '^seed 0:' "$f" 2> /dev/null && live_seed=$n
done
oversize=0
for f in "$log_dir"/zolt-wd*.log; do (($(stat -c %s "$f") <= max_size + 1024)) || oversize=1; done
check $((files != 5)) "log files: $files (zolt-wd.log and zolt-wd.1.log to zolt-wd.4.log)"
check $oversize "no log file larger than 10 MiB and a line"
if ((live_seed >= 1 && live_seed <= 4)); then
  grep -q '^seed 4:' "$log_dir"/zolt-wd*.log && gone=1 || gone=0
  check $gone "rolled $live_seed time(s): the seeded live file is now zolt-wd.$live_seed.log, the oldest seeded file is gone"
else
  check 1 "the log rolled (the seeded live file is still zolt-wd.log or was rolled away)"
fi

kill "$wd"
echo
((failures == 0)) && echo "soak: every check passed" || echo "soak: $failures check(s) failed"
((failures == 0))
