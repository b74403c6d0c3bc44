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
dpkg-deb -f "$deb" Depends
trap 'dpkg -r ntorsa >/dev/null || true' EXIT
dpkg -i "$deb" >/dev/null
for program in ntorsa svcctl dmisl dmictl amslib-install ntorsa-machine inventory; do
  [ -x "/usr/bin/$program" ] || { echo "test-deb: /usr/bin/$program missing" >&2; exit 1; }
done
for program in dmisl ntorsa-machine inventory; do "/usr/bin/$program" --version; done
packaging/test-units.sh /usr/lib/systemd/system
dpkg -r ntorsa >/dev/null
trap - EXIT
[ ! -e /usr/bin/dmisl ] || { echo "test-deb: removing left /usr/bin/dmisl" >&2; exit 1; }
echo "test-deb: ok"
