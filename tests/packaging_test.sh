#!/usr/bin/env bash
# The install rules and the Debian package of a build tree:
#
#   packaging_test.sh BUILD_DIR [release]   (as root: the last part runs in the sandbox)
#
# On the host, only inside BUILD_DIR/packaging-test: "cmake --install" into a
# staging root, the package built with cpack, its files, control fields and
# maintainer scripts read with dpkg-deb, the manual page rendered without a
# warning. "release" (CMake passes it for a hardened, optimised build, the
# one the package is made from): lintian passes the package with no error or
# warning that its overrides do not name, hardening-check finds every
# hardening feature in the packaged daemon, and the daemon was compiled with
# every hardening flag dpkg-buildflags gives. Then, in tests/sandbox/zolt-sandbox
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
copyright=/usr/share/doc/zolt-wd/copyright
changelog=/usr/share/doc/zolt-wd/changelog.gz
manual=/usr/share/man/man8/zolt-wd.8.gz
overrides=/usr/share/lintian/overrides/zolt-wd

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
build=$(cd "${1:?usage: packaging_test.sh BUILD_DIR [release]}" && pwd)
release=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
out=$build/packaging-test
rm -rf "$out"
mkdir -p "$out"
cd "$out"

files_of() { find "$1" \( -type f -o -type l \) -printf '/%P\n' | sort; }
expected=$(printf '%s\n' "$unit" "$bin_dir/zolt-wd" "$doc" "$rules" "$copyright" "$changelog" \
  "$manual" "$overrides" | sort)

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
check "postinst enables through deb-systemd-helper" \
  grep -q 'deb-systemd-helper enable "\$unit"' control/postinst
check "postinst starts through deb-systemd-invoke" \
  grep -q 'deb-systemd-invoke "\$action" "\$unit"' control/postinst
check "service manager calls only when it runs" grep -q '&& \[ -d /run/systemd/system \]; then' control/postinst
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

# the manual page: compressed, and rendered without a warning by man and groff
zcat "$out/root$manual" > zolt-wd.8
check "changelog.gz and zolt-wd.8.gz are gzip -9n files" \
  gzip -t "$out/root$changelog" "$out/root$manual"
man_warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l zolt-wd.8 2>&1 > /dev/null)
check "man --warnings renders zolt-wd(8) without a warning: $man_warnings" test -z "$man_warnings"
groff_warnings=$(groff -ww -man -Tutf8 zolt-wd.8 2>&1 > /dev/null)
check "groff -ww renders zolt-wd(8) without a warning: $groff_warnings" test -z "$groff_warnings"
# every mode and switch the daemon takes has its entry
for switch in -status -status-json -metrics -stop-all -console -vpn-teste -help -debug; do
  check "zolt-wd(8) describes ${switch}" grep -q "^\.[BT].* ${switch//-/\\\\-}\( \|\$\)" zolt-wd.8
done
check "the unit points to the manual page" grep -qx 'Documentation=man:zolt-wd(8)' zolt-wd.service

if [[ $release == release ]]; then
  # lintian: no error and no warning but those the package's overrides name
  # (each with its reason there)
  if ! lintian_out=$(lintian --fail-on error,warning "$deb" 2>&1); then
    fail "lintian: $lintian_out"
  fi
  check "lintian says nothing of the package: $lintian_out" test -z "$(grep -E '^[EW]: ' <<< "$lintian_out")"

  # the packaged daemon, as hardening-check sees it
  mkdir -p unpacked
  dpkg-deb -x "$deb" unpacked
  if ! hardening=$(hardening-check "unpacked$bin_dir/zolt-wd" 2>&1); then
    fail "hardening-check: $hardening"
  fi
  # control-flow protection: x86's marks (hardening-check looks for no other)
  case $(dpkg --print-architecture) in
    amd64 | i386) branch_flag=-fcf-protection branch_feature="Control flow integrity" ;;
    arm64) branch_flag=-mbranch-protection=standard branch_feature= ;;
    *) branch_flag= branch_feature= ;;
  esac
  for feature in "Position Independent Executable" "Stack protected" "Fortify Source functions" \
    "Read-only relocations" "Immediate binding" ${branch_feature:+"$branch_feature"}; do
    check "hardening-check: $feature: yes" grep -Eq "^ $feature: yes" <<< "$hardening"
  done
  # The stack clash probes appear only in a function whose frame is larger
  # than a page; the daemon keeps large buffers off the stack, so the check
  # may find none. The compiler's record of its options in the unstripped
  # daemon says whether every unit was built with the protection.
  producers=$(readelf --debug-dump=info "$build/wd/zolt-wd" 2>/dev/null | sed -n 's/.*DW_AT_producer *: *//p' |
    grep 'GNU C' | sort -u)
  check "the unstripped daemon records its units' options" test -n "$producers"
  # the hardening flags dpkg-buildflags gives (hardening=+all) are all there
  buildflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)
  main_command=$(grep -F '"command":' "$build/compile_commands.json" | grep -F 'wd/main.cpp' | head -n 1)
  for flag in $buildflags $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS) \
    -fstack-clash-protection $branch_flag; do
    case $flag in
      -fstack-protector* | -fstack-clash-protection | -fcf-protection | -mbranch-protection=*)
        # every unit of the daemon, as its compiler recorded it
        without=$(grep -v -e " $flag\( \|=\|\$\)" <<< "$producers" || true)
        check "every unit of the daemon compiled with $flag (not: $without)" test -z "$without"
        ;;
      -D_FORTIFY_SOURCE=* | -Werror=format-security)
        check "the daemon compiled with $flag" grep -q -- " $flag " <<< "$main_command"
        ;;
      -Wformat)  # or a higher level of it
        check "the daemon compiled with $flag" grep -Eq -- " $flag(=[1-9])? " <<< "$main_command"
        ;;
    esac
  done
  if ! grep -q 'Stack clash protection: yes' <<< "$hardening"; then
    echo "hardening-check finds no stack clash probe (no frame of the daemon is larger than a page);" \
      "the compiler's records say every unit has the protection"
  fi
fi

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
