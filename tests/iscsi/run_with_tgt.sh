#!/usr/bin/env bash
# Runs one iSCSI test binary: installs tgt when it is missing, gives the binary a work folder
# and, however the binary ends, kills every tgtd it started (by the pid files it leaves) and
# removes the folder. Exit 77 tells ctest the tests were skipped: tgtd cannot run here.
# Usage: run_with_tgt.sh SOURCE_DIR TEST_BINARY [ARGUMENTS...]
set -uo pipefail

source_dir=$1
shift

if ! command -v tgtd >/dev/null 2>&1 && [ ! -x /usr/sbin/tgtd ]; then
  if [ "$(id -u)" -eq 0 ]; then
    "$source_dir/scripts/install-deps.sh" || true
  fi
fi
if ! command -v tgtd >/dev/null 2>&1 && [ ! -x /usr/sbin/tgtd ]; then
  echo "run_with_tgt: tgtd is not installed (Debian package tgt); skipping" >&2
  exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "run_with_tgt: tgtd needs root for its control socket; skipping" >&2
  exit 77
fi

work=$(mktemp -d /tmp/ntorsa-iscsi-run-XXXXXX) || exit 1
stop_daemons() {
  local file pid
  for file in "$work"/*/tgtd.pid "$work"/tgtd.pid; do
    [ -f "$file" ] || continue
    pid=$(cat "$file")
    # Only a tgtd of ours: the pid file may be stale and the number reused.
    if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tgtd ]; then
      kill -KILL "$pid" 2>/dev/null
    fi
  done
  # A test's own folder lives elsewhere and is linked from here.
  for file in "$work"/*; do
    if [ -L "$file" ]; then rm -rf -- "$(readlink "$file")"; fi
  done
  rm -rf "$work"
}
trap stop_daemons EXIT
trap 'exit 130' INT TERM

export NTORSA_ISCSI_WORK=$work
"$@"
