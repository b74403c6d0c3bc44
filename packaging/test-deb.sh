#!/usr/bin/env bash
# Builds the Debian package from a build folder, checks it with lintian, installs it (its
# units enabled), runs the units' commands from /usr (packaging/test-units.sh) and the
# programs' --version, finds their manual pages and the MIB, then removes and purges it.
# Needs root; CI runs it on the release build. Usage: test-deb.sh [BUILD_FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
if [ "$(id -u)" -ne 0 ]; then
  echo "test-deb: skipped: installing a package needs root"
  exit 0
fi
if dpkg-query -W -f='${Status}' ntorsa 2>/dev/null | grep -q 'install ok installed'; then
  echo "test-deb: a package ntorsa is installed already; not touching it" >&2
  exit 1
fi
(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls -t "$build"/ntorsa_*.deb | head -n 1)"
echo "test-deb: $deb"
echo "test-deb: depends on $(dpkg-deb -f "$deb" Depends)"
# Debian's own check of the package: no error and no warning.
if command -v lintian >/dev/null 2>&1; then
  lintian --display-level ">=warning" --fail-on error,warning "$deb" 2>/dev/null ||
    { echo "test-deb: lintian finds the errors or warnings above" >&2; exit 1; }
  echo "test-deb: lintian: no errors, no warnings"
else
  echo "test-deb: lintian is not installed (scripts/install-deps.sh ops): the package is not checked by it"
fi
trap 'dpkg -P ntorsa >/dev/null || true' EXIT
dpkg -i "$deb" >/dev/null
# The units are enabled as on every Debian system (started too where systemd runs).
units="$(dpkg -L ntorsa | sed -n 's|^/usr/lib/systemd/system/\(.*\.service\)$|\1|p' | sort)"
for unit in $units; do
  [ -L "/etc/systemd/system/multi-user.target.wants/$unit" ] ||
    { echo "test-deb: $unit was not enabled on installation" >&2; exit 1; }
  grep -q '^LimitNOFILE=' "/usr/lib/systemd/system/$unit" ||
    { echo "test-deb: $unit sets no LimitNOFILE" >&2; exit 1; }
done
echo "test-deb: enabled:" $units
depends="$(dpkg-deb -f "$deb" Depends)"
depended="$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')"  # the package names alone
programs="$(dpkg -L ntorsa | grep '^/usr/bin/' | sort)"
for program in ntorsa svcctl dmisl dmictl dmialert amslib-install ntorsa-machine ntorsa-inventory; do
  grep -qx "/usr/bin/$program" <<<"$programs" || { echo "test-deb: /usr/bin/$program missing" >&2; exit 1; }
done
# Every installed program runs from /usr and says its version; the service keeps its own
# command line, whose usage lines it prints before the dispatcher refuses a console.
for program in $programs; do
  if [ "$program" = /usr/bin/ntorsa ]; then
    if out="$(NTORSA_STATE_DIR="$(mktemp -d)" "$program" 2>&1)" || ! grep -q "NtOrsa -install" <<<"$out"; then
      echo "test-deb: $program did not print its usage and fail from a console: $out" >&2
      exit 1
    fi
  else
    version="$("$program" --version)" || { echo "test-deb: $program --version failed" >&2; exit 1; }
    [ "$version" = "$(basename "$program") (NtOrsa) $(dpkg-deb -f "$deb" Version)" ] ||
      { echo "test-deb: $program --version said \"$version\"" >&2; exit 1; }
  fi
done
# A manual page for every program.
for program in $programs; do
  page="/usr/share/man/man1/$(basename "$program").1.gz"
  [ -f "$page" ] || { echo "test-deb: $program has no manual page $page" >&2; exit 1; }
done
# The MIB module where net-snmp finds it (the SMI modules it imports come with the tests).
if [ -f /usr/bin/dmisnmp ]; then
  [ -f /usr/share/snmp/mibs/VARNELL-NTORSA-DMI-MIB.txt ] || { echo "test-deb: no MIB module" >&2; exit 1; }
  if command -v snmptranslate >/dev/null 2>&1; then
    oid="$(snmptranslate -M "+$PWD/tests/snmp/smi" -m VARNELL-NTORSA-DMI-MIB -On \
             VARNELL-NTORSA-DMI-MIB::ntorsaDmiMIB 2>/dev/null)" && [ "$oid" = .1.3.6.1.4.1.99999.2 ] ||
      { echo "test-deb: net-snmp does not find the installed MIB module: $oid" >&2; exit 1; }
    echo "test-deb: net-snmp finds VARNELL-NTORSA-DMI-MIB::ntorsaDmiMIB at $oid"
  fi
fi
# Every shared library the installed programs and the alert library link comes from a package
# the package depends on (the C library and the C++ runtime included).
for file in $(dpkg -L ntorsa | grep -E '^/usr/(bin|lib)/' ); do
  [ -f "$file" ] && [ "$(head -c 4 "$file" | tail -c 3)" = ELF ] || continue
  # What the file itself needs (readelf's NEEDED), found where the loader finds it (ldd).
  for needed in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    library="$(ldd "$file" | awk -v name="$needed" '
      $1 == name && $3 ~ /^\// { print $3 }
      $1 ~ ("/" name "$") { print $1 }  # the loader, shown by its path')"
    [ -n "$library" ] || { echo "test-deb: $file needs $needed, which is not found" >&2; exit 1; }
    owner="$(dpkg -S "$(readlink -f "$library")" 2>/dev/null | head -n 1 | cut -d: -f1)" ||
      owner=""
    [ -z "$owner" ] && owner="$(dpkg -S "$library" 2>/dev/null | head -n 1 | cut -d: -f1)"
    [ -n "$owner" ] || { echo "test-deb: $file loads $library, which no package owns" >&2; exit 1; }
    grep -Fqx "$owner" <<<"$depended" ||
      { echo "test-deb: $file loads $library of $owner, not among: $depends" >&2; exit 1; }
  done
done
packaging/test-units.sh /usr/lib/systemd/system

# Root's programs use the system instance when it is there, say so, and make nothing in root's
# home; without its dmisl they say how to start it.
if [ -e /var/lib/ntorsa ]; then
  echo "test-deb: /var/lib/ntorsa exists already: the system instance is not tried"
else
  home="$(mktemp -d /tmp/ntorsa-deb-home.XXXXXX)"
  as_root=(env -u NTORSA_STATE_DIR -u XDG_STATE_HOME HOME="$home" NTORSA_LOG=stderr)
  trap 'kill "$(cat /var/lib/ntorsa/dmisl.pid 2>/dev/null)" 2>/dev/null || true;
        rm -rf /var/lib/ntorsa "$home"; dpkg -P ntorsa >/dev/null || true' EXIT
  # As the units leave it: root's, shared with the group ntorsa that the package made.
  getent group ntorsa >/dev/null || { echo "test-deb: the package made no group ntorsa" >&2; exit 1; }
  install -d -m 0750 -g ntorsa /var/lib/ntorsa
  out="$("${as_root[@]}" dmictl components 2>&1)" && { echo "test-deb: dmictl reached a dmisl" >&2; exit 1; }
  grep -q "start it with \`systemctl start ntorsa-dmisl\` (the system instance)" <<<"$out" ||
    { echo "test-deb: without the system's dmisl, dmictl said: $out" >&2; exit 1; }
  "${as_root[@]}" dmisl --daemon >/dev/null 2>&1 || { echo "test-deb: dmisl --daemon failed" >&2; exit 1; }
  [ -S /var/lib/ntorsa/dmisl.sock ] || { echo "test-deb: root's dmisl did not serve the system instance" >&2; exit 1; }
  out="$("${as_root[@]}" dmictl --verbose components 2>&1 >/dev/null)" ||
    { echo "test-deb: dmictl components failed: $out" >&2; exit 1; }
  grep -qx "dmictl: using the system instance /var/lib/ntorsa" <<<"$out" ||
    { echo "test-deb: dmictl --verbose said: $out" >&2; exit 1; }
  [ ! -e "$home/.local" ] || { echo "test-deb: root's programs made $home/.local" >&2; exit 1; }
  # A member of the group uses it as root does; anyone else is told how they might.
  [ "$(stat -c %a:%G /var/lib/ntorsa/dmisl.sock)" = 660:ntorsa ] ||
    { echo "test-deb: the system's socket is $(stat -c %a:%G /var/lib/ntorsa/dmisl.sock)" >&2; exit 1; }
  nobody=(env -u NTORSA_STATE_DIR -u XDG_STATE_HOME HOME=/nonexistent NTORSA_LOG=stderr)
  out="$(setpriv --reuid=65534 --regid=65534 --groups="$(getent group ntorsa | cut -d: -f3)" \
           "${nobody[@]}" dmictl --verbose components 2>&1 >/dev/null)" ||
    { echo "test-deb: a member of group ntorsa could not use the system instance: $out" >&2; exit 1; }
  grep -qx "dmictl: using the system instance /var/lib/ntorsa" <<<"$out" ||
    { echo "test-deb: for a member of group ntorsa dmictl --verbose said: $out" >&2; exit 1; }
  out="$(setpriv --reuid=65534 --regid=65534 --clear-groups "${nobody[@]}" dmictl components 2>&1)" &&
    { echo "test-deb: a user outside group ntorsa reached a dmisl" >&2; exit 1; }
  grep -qF "the system instance /var/lib/ntorsa is root's: run this as root or as a member of group ntorsa" <<<"$out" ||
    { echo "test-deb: for a user outside group ntorsa dmictl said: $out" >&2; exit 1; }
  kill "$(cat /var/lib/ntorsa/dmisl.pid)"
  for _ in $(seq 1 100); do [ -e /var/lib/ntorsa/dmisl.pid ] || break; sleep 0.1; done
  rm -rf /var/lib/ntorsa "$home"
  trap 'dpkg -P ntorsa >/dev/null || true' EXIT
  echo "test-deb: root and the group ntorsa use the system instance /var/lib/ntorsa and say so"
fi
dpkg -r ntorsa >/dev/null
trap 'dpkg -P ntorsa >/dev/null || true' EXIT
[ ! -e /usr/bin/dmisl ] || { echo "test-deb: removing left /usr/bin/dmisl" >&2; exit 1; }
dpkg -P ntorsa >/dev/null
trap - EXIT
for unit in $units; do
  [ ! -e "/etc/systemd/system/multi-user.target.wants/$unit" ] && [ ! -e "/etc/systemd/system/$unit" ] ||
    { echo "test-deb: purging left $unit enabled or masked" >&2; exit 1; }
done
echo "test-deb: ok"
