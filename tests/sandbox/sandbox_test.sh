#!/usr/bin/env bash
# The sandbox seen from the host: a process of the host named like one inside
# survives a killall run inside, and markers written inside to the suite's
# directories never appear on the host.
#   sandbox_test.sh PATH-TO-fake-service
set -u
fake=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/zolt-sandbox-test.XXXXXX)
host_pid=
cleanup() {
  [[ -n $host_pid ]] && kill -9 "$host_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

pass=0 fail=0
check() {  # check NAME COMMAND...
  if "${@:2}"; then pass=$((pass + 1)); echo "ok: $1"; else fail=$((fail + 1)); echo "FAILED: $1"; fi
}

probe=$work/zolt-sbx-probe
cp "$fake" "$probe"
ZOLT_FAKE_DIR=$work "$probe" &
host_pid=$!
disown "$host_pid"  # ended by pid in cleanup, without a job message

marker=zolt-sandbox-test-$$
declare -A before
for d in /zolt /etc/openvpn /opt/BraskTecnologia /var/zolt /run/zolt-wd; do
  [[ -e $d ]] && before[$d]=1 || before[$d]=0
done
"$here/zolt-sandbox" sh -c '
  "$1" & inner=$!
  sleep 0.2
  killall zolt-sbx-probe || exit 10
  wait $inner; [ $? -eq 143 ] || exit 11
  for d in /var/zolt /opt/BraskTecnologia /zolt /run/lock /etc/openvpn /run/zolt-wd; do
    echo x > "$d/$2" || exit 12
  done
  echo x > "/etc/$2" || exit 13
' sh "$probe" "$marker"
rc=$?

check "killall inside the sandbox ran and ended the inner process" test "$rc" -eq 0
check "the host process of the same name is alive" kill -0 "$host_pid"
for d in /var/zolt /opt/BraskTecnologia /zolt /run/lock /etc/openvpn /run/zolt-wd /etc; do
  check "no marker in the host's $d" test ! -e "$d/$marker"
done
for d in /zolt /etc/openvpn /opt/BraskTecnologia /var/zolt /run/zolt-wd; do
  [[ -e $d ]] && now=1 || now=0
  check "the host's $d is as it was before" test "$now" = "${before[$d]}"
done
echo "$pass passed, $fail failed"
[[ $fail -eq 0 ]]
