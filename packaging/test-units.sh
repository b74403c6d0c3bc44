#!/usr/bin/env bash
# Runs the commands of the systemd units as systemd runs them, where systemd itself need not
# run: each unit's Environment= and state directory, ExecStartPre=, ExecStart= with a notify
# socket of our own, readiness and the main process it names, ExecStop=, then SIGTERM.
# Usage: test-units.sh UNIT_FOLDER (the installed /usr/lib/systemd/system, or a build's).
# The state directory /var/lib/ntorsa of the units is replaced by a fresh temporary one.
set -euo pipefail
units="${1:?usage: test-units.sh UNIT_FOLDER}"
work="$(mktemp -d /tmp/ntorsa-units.XXXXXX)"
state="$work/state"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -f "$state/dmisl.pid" ]; then kill "$(cat "$state/dmisl.pid")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "test-units: FAIL: $*" >&2
  for log in "$work"/*.log "$state/service-output.log"; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

# Lines KEY= of a unit, with the unit's state directory replaced by ours.
directive() { sed -n "s|^$2=||p" "$units/$1" | sed "s|/var/lib/ntorsa|$state|g"; }

# The environment systemd gives a unit: its Environment= lines, its StateDirectory= made 0700.
unit_environment() {
  local unit="$1"
  [ -n "$(directive "$unit" StateDirectory)" ] || fail "$unit has no StateDirectory="
  mkdir -p "$state" && chmod "$(directive "$unit" StateDirectoryMode)" "$state"
  env_words=()
  while read -r assignment; do env_words+=("$assignment"); done < <(directive "$unit" Environment)
  env_words+=(NTORSA_CLOCK_SCALE=1000 NTORSA_LOG=stderr)
}

# A notify socket that records every datagram, as systemd's does.
notify_socket() {
  local socket="$1" record="$2"
  python3 - "$socket" "$record" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
while True:
    data = s.recv(4096).decode()
    with open(sys.argv[2], "a") as out:
        out.write(data + "\n")
PY
  pids+=($!)
  for _ in $(seq 1 100); do [ -S "$socket" ] && return; sleep 0.05; done
  fail "notify socket $socket did not appear"
}

wait_for_line() {  # FILE PATTERN WHAT
  for _ in $(seq 1 300); do grep -q "$2" "$1" 2>/dev/null && return; sleep 0.1; done
  fail "$3 (no '$2' in $1)"
}

run_directive() {  # UNIT KEY: runs each such command line as the unit would
  local unit="$1" key="$2" line
  while read -r line; do
    line="${line#-}"
    env "${env_words[@]}" NOTIFY_SOCKET="$notify" bash -c "$line" >>"$work/$unit.log" 2>&1 \
      || fail "$unit: $key=$line failed"
  done < <(directive "$unit" "$key")
}

# systemd's own check of the unit files, where its tools are installed.
if command -v systemd-analyze >/dev/null 2>&1; then
  # Their manual pages are there once installed, not in a build.
  man=yes
  [ "$(readlink -f "$units")" = "$(readlink -f /usr/lib/systemd/system)" ] || man=no
  systemd-analyze verify --man="$man" "$units"/ntorsa*.service \
    || fail "systemd-analyze verify refuses the units"
else
  echo "test-units: systemd-analyze is not installed: the unit files are not verified by it"
fi

# The service's unit without dmisl's: the start fails, so systemd would restart it, and the
# log says why.
unit_environment ntorsa.service
notify="$work/early.notify"
notify_socket "$notify" "$work/early.messages"
run_directive ntorsa.service ExecStartPre
if env "${env_words[@]}" NOTIFY_SOCKET="$notify" bash -c "$(directive ntorsa.service ExecStart)" \
    >>"$work/early.log" 2>&1; then
  fail "the service started without dmisl"
fi
wait_for_line "$state/service-output.log" "error: VarNtOrsaService: start-up failed" \
  "the failed start was not logged"
grep "start-up failed" "$state/service-output.log" | grep "win32 exit code 0x2" | grep -q "last error output: ." \
  || fail "the logged start-up failure has no exit code or cause"
grep -q "READY=1" "$work/early.messages" && fail "a failed start reported ready"
echo "test-units: without dmisl the service's start fails and is logged"

# dmisl: a notify service whose ExecStart stays in the foreground.
unit_environment ntorsa-dmisl.service
notify="$work/dmisl.notify"
notify_socket "$notify" "$work/dmisl.messages"
env "${env_words[@]}" NOTIFY_SOCKET="$notify" bash -c "exec $(directive ntorsa-dmisl.service ExecStart)" \
  >>"$work/ntorsa-dmisl.service.log" 2>&1 &
dmisl_pid=$!
pids+=($dmisl_pid)
wait_for_line "$work/dmisl.messages" "READY=1" "dmisl reported no readiness"
grep -q "MAINPID=$dmisl_pid" "$work/dmisl.messages" || fail "dmisl named another main process"
wait_for_line "$work/ntorsa-dmisl.service.log" "info: dmisl: serving" "dmisl logged no start"
echo "test-units: ntorsa-dmisl.service ready, main process $dmisl_pid"

# The service: ExecStartPre, then ExecStart, which returns once the service runs; the service
# process itself reports ready and becomes the main process.
unit_environment ntorsa.service
grep -q '^NotifyAccess=all' "$units/ntorsa.service" || fail "ntorsa.service needs NotifyAccess=all"
notify="$work/service.notify"
notify_socket "$notify" "$work/service.messages"
run_directive ntorsa.service ExecStartPre
run_directive ntorsa.service ExecStart
wait_for_line "$work/service.messages" "READY=1" "the service reported no readiness"
run_directive ntorsa.service ExecStartPost
main_pid="$(sed -n 's/^MAINPID=//p' "$work/service.messages" | tail -n 1)"
[ -n "$main_pid" ] && kill -0 "$main_pid" 2>/dev/null || fail "the main process $main_pid does not run"
grep -q "ntorsa" "/proc/$main_pid/cmdline" || fail "main process $main_pid is not the service"
bin="$(dirname "$(directive ntorsa-dmisl.service ExecStart | cut -d' ' -f1)")"
env "${env_words[@]}" "$bin/svcctl" query VarNtOrsaService | grep -q running \
  || fail "svcctl does not show the service running"
for _ in $(seq 1 100); do
  env "${env_words[@]}" "$bin/dmictl" row 1 5 --first >/dev/null 2>&1 && break
  sleep 0.1
done
env "${env_words[@]}" "$bin/dmictl" row 1 5 --first >/dev/null || fail "managers cannot read the service"
wait_for_line "$state/service-output.log" "info: VarNtOrsaService: running" \
  "the service's start was not logged"
# The inventory the service met, the disks it monitors and a prediction, in the log.
for line in "machine default.toml: port 1, driver varmini" \
    "machine: port 1 bus 0 target 0 lun 0: disk \"VARNELL\"" \
    "machine: port 1 bus 0 target 0 lun 0: failure reporting switched on (monitored)"; do
  wait_for_line "$state/service-output.log" "$line" "the service's inventory was not logged"
done
env "${env_words[@]}" "$bin/dmictl" set 1 15 1 4 1 >/dev/null || fail "cannot poll device 1 on every tick"
wait_for_line "$state/service-output.log" "warning: machine: port 1 bus 0 target 0 lun 0: predicts its failure" \
  "the predicted failure was not logged"
echo "test-units: ntorsa.service ready, main process $main_pid"

# A second start of the unit finds the service installed already.
run_directive ntorsa.service ExecStartPre

run_directive ntorsa.service ExecStop
for _ in $(seq 1 100); do kill -0 "$main_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$main_pid" 2>/dev/null && fail "the service process outlived ExecStop"
# The recorder may write the datagram a moment after the sender is gone.
wait_for_line "$work/service.messages" "STOPPING=1" "the service did not report stopping"
env "${env_words[@]}" "$bin/svcctl" query VarNtOrsaService | grep -q stopped \
  || fail "svcctl does not show the service stopped"
echo "test-units: ntorsa.service stopped"

kill -TERM "$dmisl_pid"
status=0
wait "$dmisl_pid" || status=$?
[ "$status" -eq 0 ] || fail "dmisl ended with status $status on SIGTERM"
wait_for_line "$work/dmisl.messages" "STOPPING=1" "dmisl did not report stopping"
[ -e "$state/dmisl.pid" ] && fail "dmisl left its pid file"
echo "test-units: ntorsa-dmisl.service stopped cleanly on SIGTERM"
echo "test-units: ok"
