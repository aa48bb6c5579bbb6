#!/usr/bin/env bash
# The install rules and the Debian package of a build tree:
#
#   packaging_test.sh BUILD_DIR          (as root: the last part runs in the sandbox)
#
# On the host, only inside BUILD_DIR/packaging-test: "cmake --install" into a
# staging root, the package built with cpack, its files, control fields and
# maintainer scripts read with dpkg-deb. Then, in tests/sandbox/zolt-sandbox
# (whose root file system is a throw-away overlay), the package is installed,
# upgraded, removed and purged with dpkg, so the maintainer scripts run for
# real against deb-systemd-helper and the sandbox's recording systemctl;
# systemd-analyze verifies the installed unit there, and the installed daemon
# shows where its keepers look. Nothing is installed on the host.
set -euo pipefail

bin_dir=/opt/BraskTecnologia/app/vindel/bin
unit=/lib/systemd/system/zolt-wd.service
doc=/usr/share/doc/zolt-wd/provisioning.example.json
rules=/usr/share/doc/zolt-wd/zolt-wd.rules.yml

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  "$@" || fail "$what"
}

# ---------------------------------------------------------------- in the sandbox
if [[ ${1:-} == --inside ]]; then
  deb=$2
  cd /tmp
  wants=/etc/systemd/system/multi-user.target.wants/zolt-wd.service
  plain_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  # let deb-systemd-invoke act (a container often forbids it with policy-rc.d);
  # this changes the sandbox's overlay only
  printf '#!/bin/sh\nexit 0\n' > /usr/sbin/policy-rc.d
  chmod 0755 /usr/sbin/policy-rc.d

  # first installation on a machine whose service manager does not run: the
  # real systemctl (not the recording one) enables the unit for boot
  PATH=$plain_path dpkg -i "$deb" > dpkg.out 2>&1 || { cat dpkg.out; fail "dpkg -i"; }
  check "installed daemon" test -x "$bin_dir/zolt-wd"
  check "unit enabled for boot: $wants -> $unit" test "$(readlink "$wants")" = "$unit"

  if command -v systemd-analyze > /dev/null; then
    if ! out=$(systemd-analyze verify "$unit" 2>&1) || [[ -n $out ]]; then
      fail "systemd-analyze verify $unit: $out"
    fi
  else
    echo "systemd-analyze not found: the unit was not verified (install the systemd package)"
  fi

  # started from its installed place, the daemon's keepers look for the
  # suite's programs next to it; the fixed directories stay fixed
  status=$("$bin_dir/zolt-wd" -status)
  check "keepers look in $bin_dir" grep -q " $bin_dir/zolt-devices.exe\$" <<< "$status"
  check "fixed directories stay" grep -q " /opt/BraskTecnologia/app/zolt-cs/bin/zolt-cs.exe\$" <<< "$status"

  # as if the service manager ran: an upgrade restarts the unit, a removal
  # stops it; nothing else is asked of systemctl
  mkdir -p /run/systemd/system
  : > "$ZOLT_SANDBOX_SYSTEMCTL_LOG"
  dpkg -i "$deb" > dpkg.out 2>&1 || { cat dpkg.out; fail "dpkg -i (upgrade)"; }
  check "upgrade restarts the unit" grep -qx -- "--quiet --system restart zolt-wd.service" "$ZOLT_SANDBOX_SYSTEMCTL_LOG"
  dpkg -r zolt-wd > dpkg.out 2>&1 || { cat dpkg.out; fail "dpkg -r"; }
  check "removal stops the unit" grep -qx "stop zolt-wd.service" "$ZOLT_SANDBOX_SYSTEMCTL_LOG"
  unexpected=$(grep -vE '^(--system daemon-reload|daemon-reload|--system is-enabled -- zolt-wd.service|--system --quiet is-active -- zolt-wd.service|--quiet --system restart zolt-wd.service|stop zolt-wd.service)$' \
    "$ZOLT_SANDBOX_SYSTEMCTL_LOG" || true)
  check "no other systemctl call: $unexpected" test -z "$unexpected"
  check "daemon removed" test ! -e "$bin_dir/zolt-wd"
  dpkg -P zolt-wd > dpkg.out 2>&1 || { cat dpkg.out; fail "dpkg -P"; }
  check "purge removes the boot link" test ! -L "$wants"
  check "purge leaves no mask" test ! -L /etc/systemd/system/zolt-wd.service
  exit $((failures > 0))
fi

# ---------------------------------------------------------------- on the host
build=$(cd "${1:?usage: packaging_test.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
out=$build/packaging-test
rm -rf "$out"
mkdir -p "$out"
cd "$out"

files_of() { find "$1" \( -type f -o -type l \) -printf '/%P\n' | sort; }
expected=$(printf '%s\n' "$unit" "$bin_dir/zolt-wd" "$doc" "$rules" | sort)

# the install rules, into a staging root
DESTDIR=$out/root cmake --install "$build" > install.out
check "cmake --install puts exactly: $expected" test "$(files_of "$out/root")" = "$expected"

# the package
cpack --config "$build/CPackConfig.cmake" -B "$out" > cpack.out 2>&1 || { cat cpack.out; exit 1; }
debs=("$out"/zolt-wd_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "FAIL: no single zolt-wd_*.deb in $out" >&2; exit 1; }
deb=${debs[0]}

listing=$(dpkg-deb -c "$deb")
in_deb=$(awk '$6 !~ /\/$/ { sub(/^\./, "", $6); print $6 }' <<< "$listing" | sort)
check "package holds exactly: $expected (has: $in_deb)" test "$in_deb" = "$expected"
check "daemon executable, root's" grep -Eq "^-rwxr-xr-x root/root .* \./${bin_dir#/}/zolt-wd\$" <<< "$listing"

info=$(dpkg-deb -I "$deb")
for script in postinst prerm postrm; do
  check "control archive has an executable $script" grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<< "$info"
done
check "package name" test "$(dpkg-deb -f "$deb" Package)" = zolt-wd
depends=$(dpkg-deb -f "$deb" Depends)
for dep in psmisc libmbedtls libc6; do
  check "Depends names $dep: $depends" grep -q "$dep" <<< "$depends"
done

# the maintainer scripts: valid shell, guarded, about this unit
dpkg-deb -e "$deb" control
for script in postinst prerm postrm; do
  check "$script parses" sh -n "control/$script"
  check "$script names zolt-wd.service" grep -q "unit=zolt-wd.service" "control/$script"
done
check "postinst enables through deb-systemd-helper, guarded" \
  grep -q 'if \[ -x /usr/bin/deb-systemd-helper \]' control/postinst
check "service manager calls only when it runs" grep -q 'if \[ -d /run/systemd/system \]' control/postinst
# shellcheck disable=SC2016  # the text itself, not an expansion
check "prerm stops only on removal" grep -q '"\$1" = remove' control/prerm

# the unit: started from where the package puts the daemon, restarted when
# it dies, wanted at boot; stopping it ends the supervisor only
dpkg-deb --fsys-tarfile "$deb" | tar -xO ".$unit" > zolt-wd.service
unit_value() { sed -n "s/^$1=//p" zolt-wd.service; }
check "ExecStart is the packaged daemon" test "$(unit_value ExecStart)" = "$bin_dir/zolt-wd"
check "Restart=always" test "$(unit_value Restart)" = always
check "WantedBy=multi-user.target" test "$(unit_value WantedBy)" = multi-user.target
check "KillMode=process" test "$(unit_value KillMode)" = process
check "no ExecStop" test -z "$(unit_value ExecStop)"
check "a hung watchdog abort ends within 10 s" test "$(unit_value TimeoutAbortSec)" = 10s

if [[ $(id -u) -ne 0 ]]; then
  fail "the install, upgrade and removal run in the sandbox, which needs root"
else
  "$here/sandbox/zolt-sandbox" "$here/packaging_test.sh" --inside "$deb" || failures=$((failures + 1))
fi

if ((failures)); then
  echo "packaging: $failures check(s) failed" >&2
  exit 1
fi
echo "packaging: $deb checked"
