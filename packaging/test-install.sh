#!/usr/bin/env bash
# `cmake --install` of a build into a fresh prefix, then the units' commands run from there
# (packaging/test-units.sh): the installed programs find the MIF, the alert library and each
# other as in a package. Usage: test-install.sh BUILD_FOLDER
set -euo pipefail
build="${1:?usage: test-install.sh BUILD_FOLDER}"
prefix="$(mktemp -d /tmp/ntorsa-install.XXXXXX)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
"$(dirname "$0")/test-units.sh" "$prefix/lib/systemd/system"
