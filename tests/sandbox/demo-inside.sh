#!/usr/bin/env bash
# Runs inside the sandbox for scripts/demo.sh:  demo-inside.sh BUILD-DIR SECONDS
# A whole suite (install-suite.sh), zolt-wd bringing it up and keeping it,
# three programs killed and started again, then the suite stopped. SECONDS:
# how long the suite runs on before it is stopped.
set -euo pipefail
build=$1 seconds=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
records=${ZOLT_FAKE_DIR:-/run/zolt-fake}
bin=/var/zolt/bin
log=/var/zolt/log//zolt-wd.log
now_ms() { date +%s%3N; }

"$src/tests/sandbox/install-suite.sh" "$build" "$src"
mapfile -t suite < "$records/suite.programs"

# Each line of the suite's list with three more tab-separated fields: the
# pids of its program's processes (found as its FIND field says; empty when
# it does not run), the first one's seconds up and command line. One ps
# snapshot; zombies left out.
suite_status() {
  ps -ww -eo pid=,etimes=,stat=,comm=,args= > "$records/ps.now"
  awk -F'\t' '
    NR == FNR {
      line[++n] = $0
      by_comm[n] = $3 ~ /^comm=/
      want[n] = substr($3, by_comm[n] ? 6 : 5)
      next
    }
    match($0, /^ *[0-9]+ +[0-9]+ +[^ ]+ +[^ ]+ +/) {
      split(substr($0, 1, RLENGTH), h, " ")
      args = substr($0, RLENGTH + 1)
      if (h[3] ~ /^Z/) next
      for (i = 1; i <= n; i++) {
        if (by_comm[i] ? h[4] != want[i] : args != want[i] && index(args, want[i] " ") != 1) continue
        if (!(i in up)) { up[i] = h[2] "s"; cmd[i] = args }
        pids[i] = pids[i] (pids[i] == "" ? "" : " ") h[1]
      }
    }
    END { for (i = 1; i <= n; i++) printf "%s\t%s\t%s\t%s\n", line[i], pids[i], up[i], cmd[i] }
  ' "$records/suite.programs" "$records/ps.now"
}
running_count() { suite_status | awk -F'\t' '$4 != ""' | wc -l; }
pids_of() { suite_status | awk -F'\t' -v name="$1" '$1 == name { print $4 }'; }  # pids_of NAME
show_suite() {
  printf '   %-36s %-11s %-16s %6s  %s\n' PROGRAM "KEPT BY" PIDS UP COMMAND
  suite_status | while IFS=$'\t' read -r name kind find pids up cmd; do
    if [[ -z $pids ]]; then
      printf '   %-36s %-11s %-16s %6s  %s\n' "$name" "$kind" - - "(not running)"
    else
      printf '   %-36s %-11s %-16s %6s  %.70s\n' "$name" "$kind" "$pids" "$up" "$cmd"
    fi
  done
}

echo "== install-suite.sh installed ${#suite[@]} programs for zolt-wd to keep: the suite's own"
echo "   (the fake service), Debian's nginx, php-fpm, haproxy and OpenVPN, node"
echo
echo "== zolt-wd starts: its run sequence starts 27 keepers 150 ms apart"
started=$(now_ms)
$bin/zolt-wd > "$records/daemon.out" 2>&1 &
daemon=$!
while (( $(running_count) < ${#suite[@]} && $(now_ms) - started < 30000 )); do sleep 0.1; done
awk -v n="$(running_count)" -v all="${#suite[@]}" -v ms=$(( $(now_ms) - started )) \
  'BEGIN { printf "   %d of %d running, %.1f s after the start\n", n, all, ms / 1000 }'
echo "   (node last: its keeper kills every Node twice, 5 s apart, before it starts it)"
echo
show_suite
echo
echo "== zolt-wd -status: the same, as the keepers see it"
$bin/zolt-wd -status | sed 's/^/   /'
echo
echo "== the web stack answers: haproxy :8081 -> nginx :8080 -> php-fpm :9000"
exec 3<>/dev/tcp/127.0.0.1/8081
printf 'GET /status.php HTTP/1.0\r\n\r\n' >&3
echo "   $(timeout 5 cat <&3 | tail -n 1)"
exec 3<&-
echo "== the VPN client connected to the VPN server over loopback: $(grep -o 'CLIENT_LIST,zolt-suite-client,[^,]*' "$records/openvpn-status" | head -n 1)"
threads=$(for t in /proc/$daemon/task/*; do cat "$t/comm"; done)
echo "== zolt-wd runs $(wc -l <<< "$threads") threads:" $(sort <<< "$threads" | uniq -c | awk '{ printf "%s%s ", $2, ($1 > 1 ? "x" $1 : "") }')
echo

echo "== kill -9: halvo.exe, every zolt-nginx process and node, at the same moment"
declare -A old=() back=()
for name in halvo.exe zolt-nginx node; do old[$name]=$(pids_of $name); done
killed=$(now_ms)
kill_mark=$(date +%T)
kill -9 ${old[halvo.exe]} ${old[zolt-nginx]} ${old[node]} || true
waiting=3
while (( waiting > 0 && $(now_ms) - killed < 30000 )); do
  now=$(suite_status)
  for name in halvo.exe zolt-nginx node; do
    [[ -z ${back[$name]:-} ]] || continue
    pids=$(awk -F'\t' -v name=$name '$1 == name { print $4 }' <<< "$now")
    if [[ -n $pids && " ${old[$name]} " != *" ${pids%% *} "* ]]; then
      back[$name]="$(( $(now_ms) - killed )) ms, now $pids"
      waiting=$((waiting - 1))
    fi
  done
  sleep 0.02
done
printf '   %-12s was %-14s back after %s\n' halvo.exe "${old[halvo.exe]}" "${back[halvo.exe]:-(not yet)}  [keeper: 100 ms after it ends]"
printf '   %-12s was %-14s back after %s\n' zolt-nginx "${old[zolt-nginx]}" "${back[zolt-nginx]:-(not yet)}  [keeper: one pass of up to 8 s]"
printf '   %-12s was %-14s back after %s\n' node "${old[node]}" "${back[node]:-(not yet)}  [keeper: kills every Node, 5 s, again, 5 s, then starts it]"

sleep "$seconds"
echo
echo "== boot script: $(cat "$records/boot.txt" 2>/dev/null || echo 'did not run'); lock: $(cat /run/lock/zoltinit)"
echo
echo "== the log, $log (the file keeps its accented messages in ISO-8859-1,"
echo "   converted here for the terminal); its first 12 lines:"
head -n 12 $log | iconv -f ISO-8859-1 -t UTF-8 | sed 's/^/   /'
echo "   ... and what the three keepers wrote from the kills on ($kill_mark):"
awk -v t="$kill_mark" '$2 >= t' $log |
  grep -a -e 'halvo' -e 'tknginx' -e 'KILL ALL NODE' -e 'wppconnect-server' |
  iconv -f ISO-8859-1 -t UTF-8 | sed 's/^/   /' | head -n 14
echo "   ($(wc -l < $log) lines in all)"

echo
echo "== the service manager stops zolt-wd (SIGTERM to the daemon alone); then"
echo "   'zolt-wd -stop-all' kills the suite by name:"
kill "$daemon"
wait "$daemon" 2>/dev/null || true
$bin/zolt-wd -stop-all 2>/dev/null | sed 's/^/   /'
sleep 0.5
show_suite
echo "   (left running: programs whose names stop-all's list does not carry)"
