#!/usr/bin/env bash
# `cmake --install` of a build into a fresh prefix: every program and the alert library are
# placed; then the units' commands run from there
# (packaging/test-units.sh): the installed programs find the MIF, the alert library and each
# other as in a package. Usage: test-install.sh BUILD_FOLDER
set -euo pipefail
build="${1:?usage: test-install.sh BUILD_FOLDER}"
prefix="$(mktemp -d /tmp/ntorsa-install.XXXXXX)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for program in ntorsa svcctl dmisl dmictl amslib-install ntorsa-machine ntorsa-inventory \
               $(cd "$build/bin" && ls dmisnmp dmiweb 2>/dev/null); do
  [ -x "$prefix/bin/$program" ] || { echo "test-install: $program was not installed" >&2; exit 1; }
done
[ -f "$prefix/lib/ntorsa/amslib.dll" ] || { echo "test-install: no lib/ntorsa/amslib.dll" >&2; exit 1; }
[ -f "$prefix/share/ntorsa/prometheus/ntorsa-rules.yml" ] || { echo "test-install: no Prometheus rules" >&2; exit 1; }
"$(dirname "$0")/test-units.sh" "$prefix/lib/systemd/system"
