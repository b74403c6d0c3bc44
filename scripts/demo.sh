#!/usr/bin/env bash
# The main job: builds NtOrsa, then runs it on the built-in default machine as an
# administrator and a manager would. It starts the DMI Service Layer, installs and starts the
# service under the service manager, waits until the inventory is built, prints every group
# of the component with names and enumeration texts, makes the disk that predicts its failure
# be polled on every tick, shows `dmictl health` once it predicts, and follows the events until
# Ctrl+C. Then it stops and removes what it started.
#
# Settings: NTORSA_STATE_DIR (default: a fresh folder under /tmp), NTORSA_CLOCK_SCALE
# (default 60: the service's one-minute poll tick passes in one second), NTORSA_MACHINE
# (default: the built-in machine).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake --preset release >/dev/null
# Only what the demo runs: no tests, no benchmarks.
cmake --build --preset release --target ntorsa svcctl dmisl dmictl amslib-install amslib.dll \
  ntorsa_mif

bin="$PWD/build/bin"
export NTORSA_STATE_DIR="${NTORSA_STATE_DIR:-$(mktemp -d /tmp/ntorsa-demo.XXXXXX)}"
export NTORSA_CLOCK_SCALE="${NTORSA_CLOCK_SCALE:-60}"
echo "demo: state directory $NTORSA_STATE_DIR, clock scale $NTORSA_CLOCK_SCALE"

cleanup() {
  trap - EXIT INT TERM
  echo
  "$bin/ntorsa" -remove || true
  if [ -f "$NTORSA_STATE_DIR/dmisl.pid" ]; then
    kill "$(cat "$NTORSA_STATE_DIR/dmisl.pid")" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 0' INT TERM

"$bin/amslib-install" >/dev/null
"$bin/dmisl" --daemon
"$bin/ntorsa" -install
"$bin/svcctl" start VarNtOrsaService

# The first row answers once the component is registered and the inventory built.
for _ in $(seq 1 600); do
  if "$bin/dmictl" row 1 5 --first >/dev/null 2>&1; then break; fi
  sleep 0.1
done
"$bin/svcctl" query VarNtOrsaService
echo
"$bin/dmictl" show 1

# Device 1 predicts its failure; poll it on every tick instead of every 30th, and ask "is a
# disk failing" until it says so (exit status bit 4).
echo
"$bin/dmictl" set 1 15 1 4 1
for _ in $(seq 1 300); do
  status=0
  "$bin/dmictl" health >/dev/null 2>&1 || status=$?
  if [ $((status & 4)) -ne 0 ]; then break; fi
  sleep 0.1
done
echo
"$bin/dmictl" health || echo "demo: dmictl health exited with status $? (4: a disk predicts its failure)"
echo "demo: following events (Ctrl+C to stop)"
"$bin/dmictl" events --follow
