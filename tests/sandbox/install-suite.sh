#!/usr/bin/env bash
# Installs a whole suite for zolt-wd to keep, inside zolt-sandbox only:
#
#   install-suite.sh BUILD-DIR SOURCE-DIR
#
# - every executable of the service catalogue and of the special keepers, the
#   cloud variants included, as the fake service (BUILD-DIR/tests/fake-service);
#   Asterisk as the fake service forking away as Asterisk does; wine as a
#   small script that runs the Windows program (the fake service again) from
#   the wine prefix, so it appears in the process table as "lumar2.exe";
# - Debian's nginx, php-fpm and haproxy under the suite's names, chained:
#   haproxy 127.0.0.1:8081 -> nginx 127.0.0.1:8080 -> php-fpm 127.0.0.1:9000,
#   so http://127.0.0.1:8081/status.php is answered by PHP. With haproxy
#   installed the daemon runs in haproxy mode: the access web server and the
#   media program run as one instance per port, as many as memory allows;
# - OpenVPN: a PKI made here, the server in /etc/openvpn/server.conf on UDP
#   127.0.0.1:11940, and the provisioning file's "vpn" entry, a client of it;
# - the messaging connector's start script, running node on
#   SOURCE-DIR/tests/fixtures/wpp/wpp_server.js (requests kept in
#   $ZOLT_FAKE_DIR/wpp/);
# - /var/zolt/.data/provisioning.json (local installation, no cloud flag, the
#   VPN entry, test credentials of the messaging connector), the boot script
#   /var/zolt/bin/init.sh, and zolt-wd itself as /var/zolt/bin/zolt-wd.
#
# It writes $ZOLT_FAKE_DIR/suite.programs, the programs the daemon is expected
# to keep running, one a line, three fields separated by tabs:
#     NAME  KIND  FIND
# NAME is the name stop-all and the keepers look up (with the instance's
# arguments for a program kept once per port); KIND says which keeper keeps
# it: keeper (a catalogue or companion keeper, ~100 ms), looping (the looping
# executor, 500 ms), wine, update (15 s), nginx, php-fpm, haproxy, asterisk,
# vpn-server, vpn-client, node. FIND says how to find its processes:
# "cmd=TEXT", every process whose command line (arguments joined by blanks)
# is TEXT or begins with TEXT and a blank; "comm=NAME", every process of
# that task name (a master and its workers).
set -euo pipefail

if [[ ${ZOLT_SANDBOX:-} != 1 ]]; then
  echo "install-suite.sh: writes the suite's absolute paths; run it inside tests/sandbox/zolt-sandbox" >&2
  exit 2
fi
if [[ $# -ne 2 ]]; then
  echo "usage: install-suite.sh BUILD-DIR SOURCE-DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
fake=$build/tests/fake-service
records=${ZOLT_FAKE_DIR:-/run/zolt-fake}
for f in "$fake" "$build/wd/zolt-wd" "$src/tests/fixtures/wpp/wpp_server.js"; do
  [[ -e $f ]] || { echo "install-suite.sh: $f is missing (build first)" >&2; exit 1; }
done

bin=/var/zolt/bin
cs=/opt/BraskTecnologia/app/zolt-cs/bin
update=/opt/BraskTecnologia/app/update/bin
etc=/var/zolt/.etc
mkdir -p $bin $cs $update $etc /var/zolt/.data /var/zolt/log "$records/wpp"
programs=$records/suite.programs
: > "$programs"
expect() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >> "$programs"; }

install -m 0755 "$build/wd/zolt-wd" $bin/zolt-wd
printf '#!/bin/sh\necho "boot script ran at $(date +%%T)" > %s/boot.txt\n' "$records" > $bin/init.sh
chmod 0755 $bin/init.sh

# ---- the suite's own programs, as the fake service -------------------------
for p in zolt-devices2.exe tocsa.exe rinda.exe quelo-bridge.exe zolt-internet.exe \
         halvo.exe gatrel-server.exe gatrel-messenger.exe zolt-fornel.exe okalo.exe \
         okalolpr.exe zolt-devices.exe gatrel-fcgi.exe lumar.exe zolt-network.exe; do
  install -m 0755 "$fake" $bin/$p
done
for p in zolt-cs.exe zolt-monitor.exe tocsa-cloud.exe zolt-messenger.exe zolt-wpp \
         zolt-quelo-telegram.exe zolt-wpp-ctw.exe quelo-track-email.exe \
         zolt-gatrel-server-cs.exe zolt-lumar-cs.exe zolt-okalo-cs.exe; do
  install -m 0755 "$fake" $cs/$p
done
install -m 0755 "$fake" $update/zolt-queloup.exe

# Asterisk (the second layout) forks away like the real one
mkdir -p /opt/BraskTecnologia/app/asterisk/sbin /opt/BraskTecnologia/app/asterisk/lib \
         $etc/asterisk /var/zolt/log/asterisk
install -m 0755 "$fake" /opt/BraskTecnologia/app/asterisk/sbin/asterisk
echo daemon > "$records/asterisk.mode"
printf '[directories]\nastlogdir => /var/zolt/log/asterisk\n' > $etc/asterisk/asterisk.conf

# wine: runs the Windows program found under the prefix in its place
mkdir -p /zolt/app/linux/bin /zolt/app/win/drive_c/zolt/app/vindel/bin
install -m 0755 "$fake" /zolt/app/win/drive_c/zolt/app/vindel/bin/lumar2.exe
cat > /zolt/app/linux/bin/wine <<'WINE'
#!/bin/sh
# stands in for wine: "c:/dir/prog.exe" runs $WINEPREFIX/drive_c/dir/prog.exe
program=${1#[cC]:}
exec "$WINEPREFIX/drive_c$program"
WINE
chmod 0755 /zolt/app/linux/bin/wine

# ---- the web stack: Debian's programs under the suite's names --------------
php_fpm=$(ls /usr/sbin/php-fpm* 2>/dev/null | sort -V | tail -n 1)
for need in /usr/sbin/nginx /usr/sbin/haproxy "$php_fpm"; do
  [[ -n $need && -f $need ]] || { echo "install-suite.sh: ${need:-php-fpm} is not installed" >&2; exit 1; }
done
mkdir -p /opt/BraskTecnologia/app/nginx/sbin /opt/BraskTecnologia/app/php-7.4.14/sbin \
         /opt/BraskTecnologia/app/haproxy/bin /var/zolt/log/nginx /var/zolt/www $etc/php/7.4/fpm $etc/haproxy
# (installed with their mode set: the nginx keeper takes the execute bits of
# the system's nginx, and an earlier daemon in this sandbox may have done so)
install -m 0755 /usr/sbin/nginx /opt/BraskTecnologia/app/nginx/sbin/zolt-nginx
install -m 0755 "$php_fpm" /opt/BraskTecnologia/app/php-7.4.14/sbin/zolt-php-fpm
install -m 0755 /usr/sbin/haproxy /opt/BraskTecnologia/app/haproxy/bin/zolt-haproxy
printf '<?php echo "zolt suite: php-fpm ", getmypid(), " behind nginx behind haproxy\\n";\n' \
  > /var/zolt/www/status.php

# nginx reads the configuration it was built with (the sandbox's copy)
cat > /etc/nginx/nginx.conf <<'NGINX'
user www-data;
worker_processes 2;
pid /run/zolt-nginx.pid;
error_log /var/zolt/log/nginx/error.log;
events {}
http {
  access_log /var/zolt/log/nginx/access.log;
  server {
    listen 127.0.0.1:8080;
    root /var/zolt/www;
    location / { return 200 "zolt-nginx\n"; }
    location ~ \.php$ {
      include fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
      fastcgi_pass 127.0.0.1:9000;
    }
  }
}
NGINX
cat > $etc/php/7.4/fpm/php-fpm.conf <<'FPM'
[global]
pid = /run/zolt-php-fpm.pid
error_log = /var/zolt/log/zolt-php7.4-fpm.log
daemonize = yes
[www]
user = www-data
group = www-data
listen = 127.0.0.1:9000
pm = static
pm.max_children = 2
FPM
cat > $etc/haproxy/haproxy-gatrel.conf <<'HAPROXY'
global
  daemon
  pidfile /run/zolt-haproxy.pid
defaults
  mode http
  timeout connect 1s
  timeout client 5s
  timeout server 5s
frontend gatrel
  bind 127.0.0.1:8081
  default_backend web
backend web
  server nginx 127.0.0.1:8080
HAPROXY

# ---- OpenVPN: a PKI, the server, and the client's entry --------------------
pki=/etc/openvpn/pki
mkdir -p $pki
(
  cd $pki
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  printf 'keyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=serverAuth\n' > server.ext
  printf 'keyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=clientAuth\n' > client.ext
  openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.crt -days 2 -subj /CN=zolt-suite-ca 2>/dev/null
  for n in server client; do
    openssl req "${ec[@]}" -keyout $n.key -out $n.csr -subj /CN=zolt-suite-$n 2>/dev/null
    openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $n.crt -days 2 \
      -extfile $n.ext 2>/dev/null
  done
)
cat > /etc/openvpn/server.conf <<CONF
dev tun
proto udp
local 127.0.0.1
port 11940
topology subnet
server 10.88.0.0 255.255.255.0
ca $pki/ca.crt
cert $pki/server.crt
key $pki/server.key
dh none
status $records/openvpn-status 1
status-version 2
verb 3
log $records/openvpn-server.log
CONF
# the client leaves its tun device unconfigured: the server's subnet is on
# this namespace already
vpn_client="client
dev tun
proto udp
remote 127.0.0.1 11940
nobind
ifconfig-noexec
route-noexec
remote-cert-tls server
verb 3
<ca>
$(cat $pki/ca.crt)
</ca>
<cert>
$(cat $pki/client.crt)
</cert>
<key>
$(cat $pki/client.key)
</key>
"

# ---- the messaging connector's server --------------------------------------
mkdir -p /zolt/app/zolt-cs/wppconnect-server
printf '#!/bin/sh\nexec /usr/bin/node %s %s/wpp/\n' "$src/tests/fixtures/wpp/wpp_server.js" "$records" \
  > /zolt/app/zolt-cs/wppconnect-server/run.sh
chmod 0755 /zolt/app/zolt-cs/wppconnect-server/run.sh

# ---- provisioning: written as JSON by node (the VPN text holds newlines) ---
VPN_CLIENT=$vpn_client node -e '
  const doc = {
    server_type: "local",
    cloud_gatrel_server: false,
    cloud_lumar: false,
    cloud_okalo: false,
    vpn: { id: 7, config: process.env.VPN_CLIENT },
    wpp: {
      authorization: "Bearer test-wpp-authorization",
      chatwoot_base_url: "http://192.0.2.10:3000",
      chatwoot_token: "test-chat-token",
    },
  };
  require("fs").writeFileSync("/var/zolt/.data/provisioning.json", JSON.stringify(doc, null, 2) + "\n");
'
chmod 0600 /var/zolt/.data/provisioning.json

# ---- what the daemon is expected to keep running ---------------------------
memory=$(( $(getconf _PHYS_PAGES) * $(getconf PAGESIZE) ))
gib=$((1 << 30))
expect zolt-haproxy haproxy "comm=zolt-haproxy"
for p in zolt-devices2.exe tocsa.exe rinda.exe quelo-bridge.exe; do expect $p keeper "cmd=$bin/$p"; done
expect zolt-cs.exe keeper "cmd=$cs/zolt-cs.exe"
# haproxy mode: the access web server once per port, as memory allows
for rung in "9190 0" "9191 1" "9192 4" "9193 8"; do
  set -- $rung
  if (($2 == 0 || memory > $2 * gib)); then expect "gatrel-fcgi.exe -port $1" looping "cmd=$bin/gatrel-fcgi.exe -port $1"; fi
done
for p in zolt-monitor.exe tocsa-cloud.exe zolt-messenger.exe; do expect $p keeper "cmd=$cs/$p"; done
for rung in "59002 0" "59003 4" "59004 8" "59005 16"; do
  set -- $rung
  args="-port $1"
  (($2 == 0)) || args+=" -only-detect"
  if (($2 == 0 || memory > $2 * gib)); then expect "lumar.exe $args" looping "cmd=$bin/lumar.exe $args"; fi
done
expect lumar2.exe wine "cmd=/zolt/app/win/drive_c/zolt/app/vindel/bin/lumar2.exe"
for p in halvo.exe gatrel-server.exe gatrel-messenger.exe; do expect $p keeper "cmd=$bin/$p"; done
expect zolt-nginx nginx "comm=zolt-nginx"
expect zolt-php-fpm php-fpm "comm=zolt-php-fpm"
for p in zolt-fornel.exe okalo.exe okalolpr.exe; do expect $p keeper "cmd=$bin/$p"; done
expect openvpn vpn-server "cmd=openvpn --config /etc/openvpn/server.conf"
expect zolt-internet.exe keeper "cmd=$bin/zolt-internet.exe"
expect "zolt-network.exe -main" looping "cmd=$bin/zolt-network.exe -main"
expect asterisk asterisk "cmd=/opt/BraskTecnologia/app/asterisk/sbin/asterisk"
expect openvpn vpn-client "cmd=openvpn --config /var/zolt/.data/vpn/cfg-7"
expect zolt-queloup.exe update "cmd=$update/zolt-queloup.exe"
expect zolt-devices.exe keeper "cmd=$bin/zolt-devices.exe"
for p in zolt-wpp zolt-quelo-telegram.exe zolt-wpp-ctw.exe quelo-track-email.exe; do
  expect $p keeper "cmd=$cs/$p"
done
expect node node "cmd=/usr/bin/node $src/tests/fixtures/wpp/wpp_server.js"
