# Sourced by bench/peers/inside.sh and bench/soak/inside.sh, in the sandbox:
#   install_services BUILD-DIR
# installs zolt-wd as /var/zolt/bin/zolt-wd and the fake service under every
# program the daemon keeps in its default deployment that a stand-in can play
# (the web stack, telephony, VPN and wine keepers need their real programs
# and wait for them instead). Sets:
#   programs  the full paths, in the daemon's start order
#   names     their file names
#   plain     the names whose keeper waits 100 ms before a restart and
#             nothing more (zolt-cs, gatrel-fcgi and lumar pause 500 ms more,
#             zolt-network runs in the looping executor, zolt-queloup is
#             restarted at most every 15 s)
#   logged    the names whose keeper logs "Start: %s" and "Stopped: %s" (or
#             "Stoped: %s") around every pass
# args_of PATH prints the arguments the daemon gives the program (" -main").
bin=/var/zolt/bin cs=/opt/BraskTecnologia/app/zolt-cs/bin up=/opt/BraskTecnologia/app/update/bin

install_services() {
  local build=$1 p status
  local candidates=(
    "$bin/zolt-devices2.exe" "$bin/tocsa.exe" "$bin/rinda.exe" "$bin/quelo-bridge.exe"
    "$cs/zolt-cs.exe" "$bin/gatrel-fcgi.exe" "$cs/zolt-monitor.exe" "$cs/tocsa-cloud.exe"
    "$cs/zolt-messenger.exe" "$bin/lumar.exe" "$bin/halvo.exe" "$bin/gatrel-server.exe"
    "$bin/gatrel-messenger.exe" "$bin/zolt-fornel.exe" "$bin/okalo.exe" "$bin/okalolpr.exe"
    "$bin/zolt-internet.exe" "$bin/zolt-network.exe" "$up/zolt-queloup.exe" "$bin/zolt-devices.exe"
    # the messaging companions
    "$cs/zolt-wpp" "$cs/zolt-quelo-telegram.exe" "$cs/zolt-wpp-ctw.exe" "$cs/quelo-track-email.exe"
  )
  local slow='^(zolt-cs|gatrel-fcgi|lumar|zolt-network|zolt-queloup)\.exe$'
  local logs='^((zolt-devices|zolt-devices2|halvo|zolt-quelo-telegram|zolt-wpp-ctw|quelo-track-email)\.exe|zolt-wpp)$'
  mkdir -p "$bin" "$cs" "$up"
  install -m 0755 "$build/wd/zolt-wd" "$bin/zolt-wd"
  status=$("$bin/zolt-wd" -status 2> /dev/null || true)
  programs=() names=() plain=() logged=()
  for p in "${candidates[@]}"; do
    grep -qF " $p" <<< "$status" || continue  # not kept by this build of the daemon
    programs+=("$p")
    names+=("${p##*/}")
    [[ ${p##*/} =~ $slow ]] || plain+=("${p##*/}")
    [[ ! ${p##*/} =~ $logs ]] || logged+=("${p##*/}")
    install -m 0755 "$build/tests/fake-service" "$p"
  done
}

args_of() { [[ $1 == */zolt-network.exe ]] && echo " -main" || true; }
