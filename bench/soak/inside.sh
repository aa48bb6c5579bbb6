#!/usr/bin/env bash
# Runs inside the sandbox for bench/soak/run.sh:
#   inside.sh BUILD-DIR RESTARTS KILL-SECONDS [IDLE-SECONDS]
# IDLE-SECONDS (30): the daemon's idle CPU measured for that long after
# start-up, the baseline of its CPU per restart; 0 leaves it out.
set -euo pipefail
build=$1 restarts=$2 kill_seconds=$3 idle_s=${4:-30}
src=$(cd "$(dirname "$0")/../.." && pwd)
fake_dir=${ZOLT_FAKE_DIR:-/run/zolt-fake}
log_dir=/var/zolt/log
max_size=10485760  # the rolling log's file size
. "$src/bench/peers/services.sh"
install_services "$build"

# the pace the keepers are asked to keep for a program that keeps ending at
# once: its first quick_burst quick ends started again at the keeper's own
# pace, from then on one start every quick_run_ms
constant() {  # constant NAME HEADER: a constexpr of the daemon's
  awk -v n="$1" '$1 == "constexpr" && $3 == n { sub(";", "", $5); print $5 }' "$src/$2"
}
quick_run_ms=$(constant kQuickRunMs utils/proc/start_pace.h)
quick_burst=$(constant kQuickBurst utils/proc/start_pace.h)
# the helpers of the bounded /proc reads: the pool grows, up to its bound, as
# more look-ups read at once, and keeps them
max_helpers=$(constant kMaxHelpers utils/proc/bounded_read.h)
if ! [[ $quick_run_ms =~ ^[0-9]+$ && $quick_burst =~ ^[0-9]+$ && $max_helpers =~ ^[0-9]+$ ]]; then
  echo "FAIL  the constants (kQuickRunMs, kQuickBurst, kMaxHelpers) in utils/proc/"
  exit 1
fi

failures=0
check() {  # check STATUS TEXT: STATUS 0 is a pass
  if [[ $1 == 0 ]]; then echo "PASS  $2"; else echo "FAIL  $2"; failures=$((failures + 1)); fi
}
starts() { wc -l < "$fake_dir/$1.starts" 2> /dev/null || echo 0; }
starts_of() {  # starts_of NAME...: their start records together
  local n lists=()
  for n in "$@"; do [[ -e $fake_dir/$n.starts ]] && lists+=("$fake_dir/$n.starts"); done
  ((${#lists[@]} == 0)) && echo 0 || cat "${lists[@]}" | wc -l
}
all_running() {  # all_running SECONDS: waits until every service runs
  local deadline=$((SECONDS + $1)) n missing stat comm
  local -A live
  while :; do
    # the task names of the live (not zombie) processes, from one ps: a
    # task name is the file's name cut to 15 bytes
    live=()
    while read -r stat comm; do [[ $stat == Z* ]] || live[$comm]=1; done \
      < <(ps --no-headers -eo stat=,comm=)
    missing=()
    for n in "${names[@]}"; do [[ -n ${live[${n:0:15}]:-} ]] || missing+=("$n"); done
    ((${#missing[@]} == 0)) && return 0
    ((SECONDS < deadline)) || { echo "not running: ${missing[*]}"; return 1; }
    sleep 0.5
  done
}
snapshot() {  # open files, threads, RSS (KiB), the /proc read helpers among the threads
  echo "$(ls /proc/"$wd"/fd | wc -l) $(awk '$1 == "Threads:" {print $2}' /proc/"$wd"/status)" \
    "$(awk '$1 == "VmRSS:" {print $2}' /proc/"$wd"/status)" \
    "$(cat /proc/"$wd"/task/*/comm | grep -c '^proc-read$')"
}
thread_names() { cat /proc/"$wd"/task/*/comm | sort | uniq -c | awk '{ printf " %s:%s", $2, $1 }'; }
cpu_ticks() {  # the daemon's own CPU (utime + stime, clock ticks): not its children's
  sed 's/.*) //' /proc/"$wd"/stat | awk '{ print $12 + $13 }'
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
per() {  # per A B SCALE: A * SCALE / B, one decimal
  awk -v a="$1" -v b="$2" -v s="$3" 'BEGIN { printf "%.1f", b ? a * s / b : 0 }'
}
load() { cut -d' ' -f1-3 /proc/loadavg; }
tick_ms=$((1000 / $(getconf CLK_TCK)))

echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs ($(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)), load average $(load)"

# ---- the log, seeded: four full rolled files and a live file just under its
# maximum, each line saying which file it was seeded as
mkdir -p "$log_dir"
seed() {  # seed FILE N BYTES: whole lines, up to BYTES
  local line="seed $2: a line put here before the soak, to be rolled away"
  yes "$line" | head -n $(($3 / (${#line} + 1))) > "$1" || true
}
for n in 1 2 3 4; do seed "$log_dir/zolt-wd.$n.log" "$n" "$max_size"; done
seed "$log_dir/zolt-wd.log" 0 $((max_size - 4096))  # rolls within the first records

/var/zolt/bin/zolt-wd > /dev/null 2>&1 &
wd=$!
echo "== zolt-wd (pid $wd) keeps ${#names[@]} services, ${#plain[@]} of them by plain keepers"
if ! all_running 60; then
  echo "FAIL  start-up"
  exit 1
fi
sleep 5
read -r fd0 th0 rss0 hp0 < <(snapshot)
names0=$(thread_names)
echo "after start-up (at $SECONDS s): open files $fd0, threads $th0 ($hp0 /proc read helpers), RSS $rss0 KiB"
# the baseline: the daemon's own CPU while every service runs
idle_ms=0
if ((idle_s > 0)); then
  cpu0=$(cpu_ticks)
  sleep "$idle_s"
  idle_ms=$((($(cpu_ticks) - cpu0) * tick_ms))
  echo "idle, every service up: the daemon's own CPU $idle_ms ms in $idle_s s ($(per "$idle_ms" "$idle_s" 1) ms a second)"
fi
beyond_idle() {  # beyond_idle CPU-MS ELAPSED-MS RESTARTS: the figure beside the idle rate
  ((idle_s > 0)) || return 0
  awk -v c="$1" -v e="$2" -v n="$3" -v i="$idle_ms" -v s="$idle_s" \
    'BEGIN { printf " (%.1f µs beyond the idle rate)", n ? (c - i * e / (s * 1000)) * 1000 / n : 0 }'
}

# ---- 1. every plain program exits at once, all together, until they were
# restarted RESTARTS times between them. Each keeper starts its program again
# at its own pace after each of the first quick_burst quick ends, then once
# every quick_run_ms: the asked pace is one start every quick_run_ms per keeper.
keepers=${#plain[@]}
asked_ms=$(per "$quick_run_ms" "$keepers" 1)  # ms per restart, all keepers together
echo "== 1. ${#plain[@]} programs exit at once until $restarts restarts" \
  "(asked: one start every $quick_run_ms ms per keeper, $asked_ms ms per restart," \
  "$(per "$restarts" "$keepers" "$quick_run_ms" | awk '{ printf "%.0f", $1 / 1000 }') s) (at $SECONDS s)"
for n in "${plain[@]}"; do echo "exit 0" > "$fake_dir/$n.mode"; done
first=$(starts_of "${plain[@]}")
cpu0=$(cpu_ticks)
t0=$(now_ms)
for n in "${plain[@]}"; do kill -9 $(pidof "$n") 2> /dev/null || true; done  # they ran long: each keeper starts afresh
target=$((first + restarts))
# the stall rule: in each window at least half the starts the asked pace gives
window_s=20
window_min=$((keepers * window_s * 1000 / quick_run_ms / 2))
stalled=0
window_end=$((SECONDS + window_s)) window_first=$first
while :; do
  done_now=$(starts_of "${plain[@]}")
  ((done_now < target)) || break
  if ((SECONDS >= window_end)); then
    echo "   $((done_now - first)) restarts after $((($(now_ms) - t0) / 1000)) s (load average $(load))"
    if ((done_now - window_first < window_min)); then
      echo "   stalled: $((done_now - window_first)) restarts in $window_s s (at least $window_min asked)"
      stalled=1
      break
    fi
    window_end=$((SECONDS + window_s)) window_first=$done_now
  fi
  sleep 0.5
done
t1=$(now_ms)
cpu1=$(cpu_ticks)
for n in "${plain[@]}"; do echo "run" > "$fake_dir/$n.mode"; done  # the next start stays up
done_restarts=$(($(starts_of "${plain[@]}") - first))
elapsed_ms=$((t1 - t0))
restart_cpu_ms=$(((cpu1 - cpu0) * tick_ms))
echo "   $done_restarts restarts in $(per "$elapsed_ms" 1000 1) s" \
  "($(per "$elapsed_ms" "$done_restarts" 1) ms each; asked: $asked_ms ms)," \
  "load average $(load)"
echo "   the daemon's own CPU: $restart_cpu_ms ms, $(per "$restart_cpu_ms" "$done_restarts" 1000) µs per restart$(beyond_idle "$restart_cpu_ms" "$elapsed_ms" "$done_restarts")"
check $((stalled || done_restarts < restarts)) "restarted $done_restarts times (asked: $restarts)"

# each keeper's starts in the phase: how many, and how far apart once paced
# (its starts from the quick_burst-th on: each at least quick_run_ms after the
# one before). The records are the programs' own, written as each starts: on
# a loaded machine a start that is slow to run writes its record late, and the
# next record comes closer than the floor, so the floor is read from the whole
# span of a keeper's paced starts, less a second for one late record.
pace_ok=0 fewest=-1 most=0 mean_min=-1 mean_max=0
for n in "${plain[@]}"; do
  read -r count span < <(awk -v t0="$t0" -v t1="$t1" -v b="$quick_burst" '
    $1 >= t0 && $1 <= t1 { n++; if (n == b) f = $1; p = $1 }
    END { print n + 0, (n > b ? p - f : 0) }' "$fake_dir/$n.starts")
  ((fewest < 0 || count < fewest)) && fewest=$count
  ((count > most)) && most=$count
  paced=$((count - quick_burst))  # intervals after the burst
  if ((paced > 0)); then
    mean=$((span / paced))
    ((mean_min < 0 || mean < mean_min)) && mean_min=$mean
    ((mean > mean_max)) && mean_max=$mean
  fi
  if ((paced > 0 && span < paced * quick_run_ms - 1000)); then
    echo "   $n: $paced starts after its burst within $span ms"
    pace_ok=1
  fi
  # every keeper kept at least half the asked pace
  if ((count < elapsed_ms / quick_run_ms / 2)); then
    echo "   $n: $count starts in $((elapsed_ms / 1000)) s"
    pace_ok=1
  fi
done
echo "   starts per keeper: $fewest to $most; once paced, one every $mean_min to $mean_max ms (the mean of each keeper)"
check $pace_ok "every keeper started its program at the asked pace: at least half of it, and once paced never more often than once every $quick_run_ms ms"
all_running 30 && up=0 || up=1
check $up "every service runs again after the restarts"

# ---- 2. every service killed at random
echo "== 2. a random service killed every 200 ms for $kill_seconds s (at $SECONDS s)"
kills=0
all0=$(starts_of "${names[@]}")
cpu0=$(cpu_ticks)
t0=$(now_ms)
end=$((SECONDS + kill_seconds))
while ((SECONDS < end)); do
  n=${names[RANDOM % ${#names[@]}]}
  pid=$(pidof -s "$n" || true)
  # only a process that wrote its start record: one killed before it would be
  # a start the daemon logged and the records miss
  recorded=$(tail -n 1 "$fake_dir/$n.starts" 2> /dev/null | cut -d' ' -f2)
  if [[ -n $pid && $pid == "$recorded" ]] && kill -9 "$pid" 2> /dev/null; then kills=$((kills + 1)); fi
  sleep 0.2
done
# zolt-queloup's keeper waits 15 s after each run; lumar and zolt-cs 0.5 s
all_running 60 && up=0 || up=1
cpu1=$(cpu_ticks)
t1=$(now_ms)
kill_restarts=$(($(starts_of "${names[@]}") - all0))
kill_cpu_ms=$(((cpu1 - cpu0) * tick_ms))
echo "   $kills kills, $kill_restarts restarts, load average $(load)"
echo "   the daemon's own CPU: $kill_cpu_ms ms, $(per "$kill_cpu_ms" "$kill_restarts" 1000) µs per restart$(beyond_idle "$kill_cpu_ms" $((t1 - t0)) "$kill_restarts")"
check $up "every service runs again after the kills"
sleep 2

# ---- afterwards
read -r fd1 th1 rss1 hp1 < <(snapshot)
echo
echo "== the daemon after the soak (at $SECONDS s)"
printf '%-16s %12s %12s\n' "" "start-up" "after"
printf '%-16s %12s %12s\n' "open files" "$fd0" "$fd1" threads "$th0" "$th1" \
  "  /proc readers" "$hp0" "$hp1" "RSS KiB" "$rss0" "$rss1"
check $((fd1 != fd0)) "open files: $fd0 after start-up, $fd1 after"
[[ $(thread_names) == "$names0" ]] || echo "   threads by name: after start-up$names0; after$(thread_names)"
check $((th1 - hp1 != th0 - hp0 || hp1 > max_helpers)) "threads: $th0 after start-up, $th1 after; $((th0 - hp0)) and $((th1 - hp1)) but the /proc read helpers, $hp0 and $hp1 of those (allowed: $max_helpers)"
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
# the records of every program, from one pass over the log files (the seeded
# lines are most of them)
declare -A logged_b logged_r logged_e
while read -r kind key count; do
  case $kind in
    Start) logged_b[$key]=$count ;;
    JA) logged_r[$key]=$count ;;
    Stopped) logged_e[$key]=$count ;;
  esac
done < <(cat "$log_dir"/zolt-wd*.log | awk '
  $6 == "Start:" { c["Start " $7]++ }
  $6 == "JA" && $8 == "RODANDO:" { c["JA " $9]++ }
  $6 == "Stopped:" || $6 == "Stoped:" { c["Stopped " $7]++ }
  END { for (k in c) print k, c[k] }')
for n in "${logged[@]}"; do
  path=$(printf '%s\n' "${programs[@]}" | grep "/$n\$")
  s=$(starts "$n") b=${logged_b[$path]:-0} r=${logged_r[$n]:-0} e=${logged_e[$path]:-0}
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
echo "load average at the end: $(load)"
((failures == 0)) && echo "soak: every check passed ($SECONDS s)" || echo "soak: $failures check(s) failed ($SECONDS s)"
((failures == 0))
