#!/usr/bin/env bash
# Installs the Debian packages zolt-wd builds, tests and benchmarks with.
#   install-deps.sh          what the build and the tests need (the packaging
#                            test: lintian, hardening-check of devscripts,
#                            man and groff for the manual page)
#   install-deps.sh bench    also the peer supervisors and tools that only the
#                            benchmarks under bench/ use (bench/peers, bench/scan)
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config clang libclang-rt-dev lld
      libmbedtls-dev nlohmann-json3-dev libgtest-dev libgmock-dev googletest
      libbenchmark-dev libspdlog-dev psmisc procps iproute2 util-linux
      ca-certificates openssl dnsmasq-base nodejs
      nginx-light php-fpm haproxy openvpn prometheus-node-exporter prometheus
      systemd init-system-helpers dpkg-dev
      lintian devscripts man-db groff-base)
if [[ ${1:-} == bench ]]; then
  pkgs+=(runit s6 daemontools supervisor strace bc)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
