#!/usr/bin/env bash
# Builds the Debian package from a build folder, installs it, runs the units' commands from
# /usr (packaging/test-units.sh) and the programs' --version, then removes the package.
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
trap 'dpkg -r ntorsa >/dev/null || true' EXIT
dpkg -i "$deb" >/dev/null
depends="$(dpkg-deb -f "$deb" Depends)"
depended="$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')"  # the package names alone
programs="$(dpkg -L ntorsa | grep '^/usr/bin/' | sort)"
for program in ntorsa svcctl dmisl dmictl amslib-install ntorsa-machine ntorsa-inventory; do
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
dpkg -r ntorsa >/dev/null
trap - EXIT
[ ! -e /usr/bin/dmisl ] || { echo "test-deb: removing left /usr/bin/dmisl" >&2; exit 1; }
echo "test-deb: ok"
