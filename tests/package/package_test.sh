#!/usr/bin/env bash
# Builds the package from the build tree given as $1, installs it with dpkg, checks the installed
# files, owners and modes, the unit and the installed binary, then purges it and checks that
# nothing is left. Needs root and no installed qn-os-metrics package.
set -euo pipefail
build=$1
pkg=qn-os-metrics
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || { echo "SKIP: needs root"; exit 77; }
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
  echo "SKIP: $pkg is installed on this machine"; exit 77
fi

tmp=$(mktemp -d)
installed=0
cleanup() {
  if [[ $installed -eq 1 ]]; then dpkg --purge "$pkg" >/dev/null 2>&1 || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

(cd "$build" && cpack -G DEB -B "$tmp" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail cpack; }
deb=$(ls "$tmp"/${pkg}_*.deb)

# Dependencies come from the binary, not from a hand-written list.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
# The HTTP/TLS stack is linked statically.
[[ $depends != *libcurl* ]] || fail "Depends names libcurl: $depends"
[[ $(dpkg-deb -f "$deb" Package) == "$pkg" ]] || fail "package name"

before=$(mktemp)
find /etc /lib/systemd /usr/bin /usr/share/doc /var/log /var/lib/systemd 2>/dev/null | sort >"$before"

dpkg -i "$deb" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "dpkg -i"; }
installed=1

check_mode() {  # path owner:group mode
  local got
  got=$(stat -c '%U:%G %a' "$1") || fail "missing $1"
  [[ $got == "$2 $3" ]] || fail "$1 is '$got', want '$2 $3'"
}
check_mode /usr/bin/qn-os-metrics root:root 755
check_mode /etc/quenlo/qn-os-metrics.conf root:root 600
check_mode /var/log/quenlo root:root 750
check_mode /lib/systemd/system/qn-os-metrics.service root:root 644
check_mode /usr/share/doc/qn-os-metrics/copyright root:root 644
grep -q "Permission is hereby granted" /usr/share/doc/qn-os-metrics/copyright || fail "copyright"
dpkg-query -W -f='${Conffiles}' "$pkg" | grep -q /etc/quenlo/qn-os-metrics.conf ||
  fail "the configuration is not a conffile"
python3 -m json.tool /etc/quenlo/qn-os-metrics.conf >/dev/null || fail "example is not JSON"

# The service is enabled for boot (not started: it needs a token first).
[[ -L /etc/systemd/system/multi-user.target.wants/qn-os-metrics.service ]] ||
  fail "unit not enabled"

out=$(/usr/bin/qn-os-metrics --version 2>&1) || fail "--version exited $?: $out"
[[ $out == *"qn-os-metrics"* ]] || fail "--version printed: $out"

# The installed example configuration is accepted as it stands: the run gets past the option
# checks and stops at the missing API token (code 3), not at the file.
set +e
out=$(env -i PATH="$PATH" AWS_EC2_METADATA_DISABLED=true GCE_METADATA_HOST=127.0.0.1:1 \
  /usr/bin/qn-os-metrics --config-file=/etc/quenlo/qn-os-metrics.conf \
  --host-id=1 --log-type=stderr 2>&1)
rc=$?
set -e
[[ $rc -eq 3 ]] || fail "with the example configuration: exit $rc: $out"

systemd-analyze verify /lib/systemd/system/qn-os-metrics.service ||
  fail "systemd-analyze verify"
exposure=$(systemd-analyze security --offline=true /lib/systemd/system/qn-os-metrics.service |
  sed -n 's/.*Overall exposure level for qn-os-metrics.service: \([0-9.]*\) \([A-Z]*\).*/\1 \2/p')
echo "exposure: $exposure"
case "$exposure" in
  *" OK" | *" SAFE") ;;
  *) fail "exposure rating: $exposure" ;;
esac

# A log written by the agent goes on purge; nothing else of the package stays.
echo "a line" >/var/log/quenlo/qn-os-metrics.log
dpkg --purge "$pkg" >"$tmp/purge.log" 2>&1 || { cat "$tmp/purge.log"; fail "dpkg --purge"; }
installed=0
after=$(mktemp)
find /etc /lib/systemd /usr/bin /usr/share/doc /var/log /var/lib/systemd 2>/dev/null | sort >"$after"
left=$(comm -13 "$before" "$after")
rm -f "$before" "$after"
[[ -z "$left" ]] || fail "left behind after purge: $left"
echo "package test passed"
