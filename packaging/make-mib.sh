#!/usr/bin/env bash
# Writes the MIB module that dmisnmp serves, from the MIF, with a dmisl of its own in a
# temporary state directory (nothing leaves this machine). Usage: make-mib.sh BIN_DIR MIF OUT
set -euo pipefail
bin="$1" mif="$2" out="$3"
work="$(mktemp -d)"
export NTORSA_STATE_DIR="$work/state" NTORSA_LOG=off NTORSA_DMISL_AUTOSTART=0
mkdir -m 0700 "$NTORSA_STATE_DIR"
trap 'kill "$(cat "$NTORSA_STATE_DIR/dmisl.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$work"' EXIT
"$bin/dmisl" --daemon
"$bin/dmictl" install "$mif" >/dev/null
"$bin/dmisnmp" mib -o "$out.new"
mv "$out.new" "$out"
