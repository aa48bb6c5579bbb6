#!/usr/bin/env bash
# Runs inside the sandbox for bench/peers/run.sh:
#   inside.sh BUILD-DIR IDLE-SECONDS RESTARTS FLAPS SUPERVISOR...
# Each supervisor in turn keeps the same services (the fake service under the
# names and paths zolt-wd keeps); then one table compares them.
set -euo pipefail
build=$1 idle=$2 restarts=$3 flaps=$4
shift 4
supervisors=("$@")
probe=$build/bench/peers-probe
work=/tmp/bench-peers
fake_dir=${ZOLT_FAKE_DIR:-/run/zolt-fake}

# ---- the services: the fake service under the programs zolt-wd keeps
. "$(dirname "$0")/services.sh"
mkdir -p "$work"
install_services "$build"
count=${#programs[@]}

# ---- measuring the supervisor's own processes
service_comm() {  # is $1 (a comm) one of the services' task names?
  local n
  for n in "${names[@]}"; do [[ $1 == "${n:0:15}" ]] && return 0; done
  return 1
}
own_pids() {  # the root and its children that are not services
  local root=$1 pid comm
  echo "$root"
  while read -r pid comm; do
    service_comm "$comm" || echo "$pid"
  done < <(ps --no-headers -o pid=,comm= --ppid "$root")
}
tree_pids() {  # the root and every descendant
  local pid
  echo "$1"
  for pid in $(ps --no-headers -o pid= --ppid "$1"); do tree_pids "$pid"; done
}
cpu_ns() {  # time on the CPU of every thread of the processes (schedstat)
  local total=0 pid t run rest
  for pid in "$@"; do
    for t in /proc/"$pid"/task/*/schedstat; do
      read -r run rest < "$t" || continue
      total=$((total + run))
    done
  done
  echo "$total"
}
switches() {  # voluntary + involuntary context switches of every thread
  local pid
  for pid in "$@"; do cat /proc/"$pid"/task/*/status; done 2>/dev/null |
    awk '/ctxt_switches/ {s += $2} END {print s + 0}'
}
status_kb() {  # status_kb FIELD PID...: the field summed (kB)
  local field=$1
  shift
  for pid in "$@"; do cat /proc/"$pid"/status; done 2>/dev/null |
    awk -v k="$field:" '$1 == k {s += $2} END {print s + 0}'
}
thread_cpu() {  # thread_cpu PID [EARLIER]: "name ns" per thread, or the ns since EARLIER
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s %s %s\n' "${t##*/}" "$(cat "$t/comm")" "$(cut -d' ' -f1 "$t/schedstat")"
  done | awk -v earlier="${2:-}" 'BEGIN { n = split(earlier, e, "\n"); for (i = 1; i <= n; i++) { split(e[i], f, " "); was[f[1]] = f[3] } }
    { if (earlier == "") print; else if ($1 in was) printf "%s %d\n", $2, $3 - was[$1] }'
}
pss_by_mapping() {  # the process's PSS by kind of mapping, largest first
  awk '$1 ~ /^[0-9a-f]+-[0-9a-f]+$/ { path = $6; sub(/.*\//, "", path); next }
       $1 == "Size:" { what = path != "" ? path : ($2 >= 64 && $2 <= 8200 ? "anonymous, thread-stack sized" : "anonymous, other") }
       $1 == "Pss:" { pss[what] += $2 }
       END { for (w in pss) if (pss[w] > 0) printf "  %6d KiB  %s\n", pss[w], w }' /proc/"$1"/smaps 2> /dev/null |
    sort -k1 -n -r
}
pss_kb() {
  for pid in "$@"; do cat /proc/"$pid"/smaps_rollup; done 2>/dev/null |
    awk '$1 == "Pss:" {s += $2} END {print s + 0}'
}

# ---- starting each supervisor; sets $root
write_run_scripts() {  # a service directory per program with a run script
  local dir=$1 p
  rm -rf "$dir"
  for p in "${programs[@]}"; do
    mkdir -p "$dir/${p##*/}"
    printf '#!/bin/sh\nexec %s%s\n' "$p" "$(args_of "$p")" > "$dir/${p##*/}/run"
    chmod 0755 "$dir/${p##*/}/run"
  done
}
start_supervisor() {
  case $1 in
    zolt-wd)
      "$bin/zolt-wd" > /dev/null 2>&1 &
      ;;
    runit)
      write_run_scripts "$work/runit"
      runsvdir "$work/runit" > /dev/null 2>&1 &
      ;;
    s6)
      write_run_scripts "$work/s6"
      s6-svscan "$work/s6" > /dev/null 2>&1 &
      ;;
    daemontools)
      write_run_scripts "$work/daemontools"
      svscan "$work/daemontools" > /dev/null 2>&1 &
      ;;
    supervisord)
      {
        printf '[supervisord]\nnodaemon=true\nlogfile=%s/supervisord.log\npidfile=%s/supervisord.pid\n' "$work" "$work"
        printf 'childlogdir=%s\n' "$work"
        local i=0 p
        for p in "${programs[@]}"; do
          i=$((i + 1))
          # startsecs=0: a quick exit is a restart, not a failed start given up after three tries
          printf '\n[program:svc%02d]\ncommand=%s%s\nautorestart=true\nstartsecs=0\n' "$i" "$p" "$(args_of "$p")"
        done
      } > "$work/supervisord.conf"
      supervisord -c "$work/supervisord.conf" > /dev/null 2>&1 &
      ;;
  esac
  root=$!
}
stop_supervisor() {
  local pids n
  pids=$(tree_pids "$root")
  kill -9 $pids 2> /dev/null || true
  wait "$root" 2> /dev/null || true
  for n in "${names[@]}"; do killall -q -9 "$n" 2> /dev/null || true; done
  sleep 0.5
}

# zolt-wd's restarts cut up, from its log and the start records (called while
# they are still those of zolt-wd's run)
zolt_breakdown() {
  # Each restart of a keeper that logs "Stopped"/"Start" around its pass, cut
  # in two: the kill until the pass ended (the "Stopped" record: the shell
  # call returned, then the keeper's 100 ms wait), and the next pass's record
  # until the service's own start record (existence and permission checks,
  # the process-table scan, the shell and its fork and exec). The log and
  # the start records stamp whole milliseconds.
  {
    awk '$1 == "sample" { print "K", $2, $3 }' "$work/samples.zolt-wd"
    awk '$6 ~ /^(Stopped|Stoped|Start):$/ {
           split($1, d, "-"); split($2, t, ":"); sec = int(t[3])
           ms = mktime(d[1] " " d[2] " " d[3] " " t[1] " " t[2] " " sec) * 1000 + (t[3] - sec) * 1000
           n = split($7, p, "/"); printf "%s %s %.0f\n", ($6 == "Start:" ? "B" : "E"), p[n], ms }' \
      /var/zolt/log/zolt-wd.log
    for n in "${plain[@]}"; do awk -v n="$n" '{ print "F", n, $1 }' "$fake_dir/$n.starts" 2> /dev/null; done
  } | awk '
    $1 == "K" { kn++; kname[kn] = $2; kat[kn] = $3 }
    $1 == "E" { en[$2]++; e[$2, en[$2]] = $3 }
    $1 == "B" { bn[$2]++; b[$2, bn[$2]] = $3 }
    $1 == "F" { fn[$2]++; f[$2, fn[$2]] = $3 }
    function first(arr, cnt, name, from,   i) { for (i = 1; i <= cnt[name]; i++) if (arr[name, i] >= from) return arr[name, i]; return -1 }
    function med(list, n,   i, j, t) {
      for (i = 2; i <= n; i++) { t = list[i]; for (j = i - 1; j >= 1 && list[j] > t; j--) list[j + 1] = list[j]; list[j + 1] = t }
      return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2 }
    END {
      m = 0
      for (k = 1; k <= kn; k++) {
        name = kname[k]; if (!(name in en)) continue
        stop = first(e, en, name, int(kat[k])); if (stop < 0) continue
        start = first(b, bn, name, stop); if (start < 0) continue
        up = first(f, fn, name, start - 1); if (up < 0) continue
        m++; x[m] = stop - kat[k] - 100; y[m] = start - stop; z[m] = up - start
      }
      if (m == 0) exit
      printf "zolt-wd restart beyond its 100 ms wait, cut up (medians of the %d samples of keepers that log their passes):\n", m
      printf "  kill -> shell call returned %.1f ms; then the 100 ms wait; -> next pass logged %.1f ms; -> service started %.1f ms\n", med(x, m), med(y, m), med(z, m)
    }'
}

# ---- one supervisor: results into $work/result.<name>
measure() {
  local name=$1
  rm -f "$fake_dir"/*
  local launch
  launch=$(($(date +%s%N) / 1000000))
  start_supervisor "$name"
  local all_up
  all_up=$("$probe" up "$launch" "${names[@]}") || true
  sleep 5  # start-up settles (zolt-wd's run sequence ends after its last keeper)
  local own
  mapfile -t own < <(own_pids "$root")
  local c0 s0 c1 s1
  c0=$(cpu_ns "${own[@]}") s0=$(switches "${own[@]}")
  local c0_threads
  c0_threads=$(thread_cpu "$root")
  sleep "$idle"
  c1=$(cpu_ns "${own[@]}") s1=$(switches "${own[@]}")
  local cpu wake rss pss vsz threads rss1 pss1
  cpu=$(echo "scale=2; ($c1 - $c0) / 1000000 * 60 / $idle" | bc)
  wake=$(echo "scale=1; ($s1 - $s0) * 60 / $idle" | bc)
  rss=$(status_kb VmRSS "${own[@]}") vsz=$(status_kb VmSize "${own[@]}")
  pss=$(pss_kb "${own[@]}") threads=$(status_kb Threads "${own[@]}")
  rss1=$(status_kb VmRSS "$root") pss1=$(pss_kb "$root")
  if [[ $name == zolt-wd ]]; then
    thread_cpu "$root" "$c0_threads" > "$work/threads.$name"
    pss_by_mapping "$root" > "$work/pss.$name"
  fi
  local restart flap
  restart=$("$probe" restart "$restarts" 2000 "${plain[@]}" 2> "$work/samples.$name") || true
  flap=$("$probe" flap "$flaps" 300 "${plain[@]}" 2> /dev/null) || true
  if [[ $name == zolt-wd ]]; then zolt_breakdown > "$work/breakdown.zolt-wd"; fi
  stop_supervisor
  echo "$all_up|$cpu|$wake|$rss|$pss|$vsz|${#own[@]}|$threads|$rss1|$pss1|$restart|$flap" > "$work/result.$name"
  echo "   $name: done (own processes: ${#own[@]}, all up after $all_up ms)" >&2
}

echo "== $count services (the fake service under the programs zolt-wd keeps), idle window ${idle}s," \
  "$restarts restarts, $flaps flapping restarts; supervisors in turn:" >&2
load0=$(cut -d' ' -f1-3 /proc/loadavg)
for s in "${supervisors[@]}"; do measure "$s"; done
echo "   load average (1, 5, 15 min) at the start: $load0; at the end: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

# ---- the table
fields() {  # fields NAME: the result's fields into the array F
  IFS='|' read -r -a F < "$work/result.$1"
}
stats() { echo "$1" | awk '{printf "%.1f/%.1f/%.1f", $1, $2, $3}'; }
median() { echo "$1" | awk '{print $2}'; }
echo
printf '%-12s %21s %21s %9s %9s %8s %8s %9s %6s %7s %8s\n' supervisor "restart ms min/med/max" \
  "flapping min/med/max" "cpu ms/m" "wakeup/m" "RSS KiB" "PSS KiB" "VSZ KiB" procs threads "all-up ms"
for s in "${supervisors[@]}"; do
  fields "$s"
  printf '%-12s %21s %21s %9s %9s %8s %8s %9s %6s %7s %8s\n' "$s" "$(stats "${F[10]}")" \
    "$(stats "${F[11]}")" "${F[1]}" "${F[2]}" "${F[3]}" "${F[4]}" "${F[5]}" "${F[6]}" "${F[7]}" "${F[0]}"
done
zolt=$work/result.zolt-wd
if [[ -f $zolt ]]; then
  fields zolt-wd
  Z=("${F[@]}")
  printf '%-12s %21s %21s %9s %9s %8s %8s %9s %6s %7s %8s\n' "(process)" "" "" "" "" "${Z[8]}" "${Z[9]}" "" 1 "" ""
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }
  for s in "${supervisors[@]}"; do
    [[ $s == zolt-wd ]] && continue
    fields "$s"
    printf '%-12s %21s %21s %9s %9s %8s %8s %9s %6s %7s %8s\n' "zolt/$s" \
      "$(ratio "$(median "${Z[10]}")" "$(median "${F[10]}")")" "$(ratio "$(median "${Z[11]}")" "$(median "${F[11]}")")" \
      "$(ratio "${Z[1]}" "${F[1]}")" "$(ratio "${Z[2]}" "${F[2]}")" "$(ratio "${Z[3]}" "${F[3]}")" \
      "$(ratio "${Z[4]}" "${F[4]}")" "$(ratio "${Z[5]}" "${F[5]}")" "$(ratio "${Z[6]}" "${F[6]}")" \
      "$(ratio "${Z[7]}" "${F[7]}")" "$(ratio "${Z[0]}" "${F[0]}")"
  done
  # the aims, against the peers measured above
  echo
  aim() { printf '%-5s %s\n' "$1" "$2"; }
  verdict() { awk -v c="$1" 'BEGIN { print (c ? "MET" : "MISS") }'; }
  if [[ -f $work/result.runit ]]; then
    fields runit
    R=("${F[@]}")
    extra=$(awk -v z="$(median "${Z[10]}")" 'BEGIN { printf "%.1f", z - 100 }')
    aim "$(verdict "$(awk -v e="$extra" -v r="$(median "${R[10]}")" 'BEGIN { print e <= r }')")" \
      "restart: zolt-wd adds $extra ms to its 100 ms wait; runit's whole restart takes $(median "${R[10]}") ms"
    aim "$(verdict "$(awk -v z="${Z[1]}" -v r="${R[1]}" 'BEGIN { print z <= r }')")" \
      "idle cpu: zolt-wd ${Z[1]} ms/min, runit ${R[1]} ms/min"
    aim "$(verdict "$(awk -v z="${Z[4]}" -v r="${R[4]}" 'BEGIN { print z < r / 2 }')")" \
      "PSS: zolt-wd ${Z[4]} KiB (the daemon and $((Z[6] - 1)) processes of its own between it and its services), under half of runit's ${R[4]} KiB (${R[6]} processes)"
  fi
  fastest=
  for s in "${supervisors[@]}"; do
    [[ $s == zolt-wd ]] && continue
    fields "$s"
    m=$(median "${F[11]}")
    if [[ -z $fastest ]] || awk -v a="$m" -v b="$fastest" 'BEGIN { exit !(a < b) }'; then fastest=$m fastest_name=$s; fi
  done
  if [[ -n $fastest ]]; then
    aim "$(verdict "$(awk -v z="$(median "${Z[11]}")" -v f="$fastest" 'BEGIN { print z < f / 6 }')")" \
      "flapping: zolt-wd $(median "${Z[11]}") ms, a sixth of the fastest peer ($fastest_name, $fastest ms) is $(awk -v f="$fastest" 'BEGIN { printf "%.1f", f / 6 }') ms"
  fi
  aim "$(verdict "$(awk -v r="${Z[8]}" 'BEGIN { print r < 4096 }')")" \
    "RSS: the zolt-wd process ${Z[8]} KiB (aim under 4096 KiB); with any shell left between it and a service ${Z[3]} KiB"
fi

# ---- where zolt-wd's figures come from
if [[ -f $work/threads.zolt-wd ]]; then
  echo
  echo "zolt-wd idle cpu by thread (ms/min; threads with none left out):"
  sort -k2 -n -r "$work/threads.zolt-wd" | awk -v idle="$idle" '$2 > 0 { printf "  %s %.2f", $1, $2 / 1e6 * 60 / idle } END { print "" }'
fi
[[ ! -f $work/breakdown.zolt-wd ]] || cat "$work/breakdown.zolt-wd"
if [[ -s $work/pss.zolt-wd ]]; then
  echo "zolt-wd PSS by mapping:"
  cat "$work/pss.zolt-wd"
fi
