#!/usr/bin/env bash
# Soak: the whole system under load for a while, with one kill -9 of dmisl and one of the
# service. 16 managers (dmictl) ask for a row again and again and compare each answer with
# the first; the predicting disk is polled on every tick so events come all the time. At a
# third of the run dmisl is killed and started again, at two thirds the service is killed and
# started again through the service manager. At the end it prints the requests, the failures
# (inside and outside the kill windows), the wrong answers, the events stored against the
# alerts issued, and SQLite's integrity check of both databases; it exits 1 when a wrong
# answer, a failure outside a kill window, a lost event or a damaged database was seen.
#
# Usage: scripts/soak.sh [SECONDS]   (default 300; build first: cmake --build --preset release)
# Settings: SOAK_MANAGERS (16), NTORSA_CLOCK_SCALE (60: a one-minute tick each second),
# NTORSA_BIN (build/bin), SOAK_KEEP=1 keeps the state directory.
set -uo pipefail
cd "$(dirname "$0")/.."
duration="${1:-300}"
managers="${SOAK_MANAGERS:-16}"
bin="${NTORSA_BIN:-$PWD/build/bin}"
work="$(mktemp -d /tmp/ntorsa-soak.XXXXXX)"
export NTORSA_STATE_DIR="$work/state" NTORSA_CLOCK_SCALE="${NTORSA_CLOCK_SCALE:-60}" NTORSA_LOG=off
mkdir -m 0700 "$NTORSA_STATE_DIR"
for program in dmisl dmictl svcctl ntorsa amslib-install; do
  [ -x "$bin/$program" ] || { echo "soak: $bin/$program is missing; build first" >&2; exit 2; }
done
command -v sqlite3 >/dev/null || { echo "soak: sqlite3 is missing (apt-get install sqlite3)" >&2; exit 2; }

manager_pids=()
cleanup() {
  for pid in "${manager_pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  "$bin/svcctl" stop --wait VarNtOrsaService >/dev/null 2>&1
  [ -f "$NTORSA_STATE_DIR/dmisl.pid" ] && kill "$(cat "$NTORSA_STATE_DIR/dmisl.pid")" 2>/dev/null
  if [ "${SOAK_KEEP:-0}" = 1 ]; then echo "soak: state kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
answers() { "$bin/dmictl" --json row 1 5 1 >/dev/null 2>&1; }
wait_until_answered() {
  for _ in $(seq 1 600); do answers && return 0; sleep 0.1; done
  echo "soak: the system did not answer within 60 s" >&2
  exit 1
}
service_pid() { sed -n 's/.*"pid": *\([0-9]*\).*/\1/p' "$NTORSA_STATE_DIR/services.json" | head -n 1; }

"$bin/amslib-install" >/dev/null
"$bin/dmisl" --daemon
"$bin/ntorsa" -install >/dev/null
"$bin/svcctl" start --wait VarNtOrsaService >/dev/null || { echo "soak: the service did not start" >&2; exit 1; }
wait_until_answered
baseline="$("$bin/dmictl" --json row 1 5 1)"
"$bin/dmictl" set 1 15 1 4 1 >/dev/null  # the predicting disk: polled on every tick
echo "soak: $managers managers for ${duration}s, clock scale $NTORSA_CLOCK_SCALE, state $NTORSA_STATE_DIR"

end=$(($(date +%s) + duration))
manager() {
  local log="$work/manager-$1.log" out
  while [ "$(date +%s)" -lt "$end" ]; do
    local t ok=0
    # Stamped when the answer came: a request in flight at a kill fails inside its window.
    out="$("$bin/dmictl" --json row 1 5 1 2>/dev/null)" && ok=1
    t="$(now)"
    if [ "$ok" -eq 1 ]; then
      if [ "$out" = "$baseline" ]; then echo "$t ok"; else echo "$t wrong"; echo "$out" >"$work/wrong-$1-$t"; fi
    else
      echo "$t fail"
    fi
  done >"$log"
}
for i in $(seq 1 "$managers"); do
  manager "$i" &
  manager_pids+=($!)
done

windows="$work/windows"
sleep $((duration / 3))
window_start="$(now)"
kill -9 "$(cat "$NTORSA_STATE_DIR/dmisl.pid")"
echo "soak: killed dmisl (kill -9)"
sleep 2
"$bin/dmisl" --daemon 2>/dev/null  # the service's library may have started one already
wait_until_answered
echo "$window_start $(now)" >>"$windows"

sleep $((duration / 3))
window_start="$(now)"
kill -9 "$(service_pid)"
echo "soak: killed the service (kill -9)"
sleep 2
"$bin/svcctl" start --wait VarNtOrsaService >/dev/null || echo "soak: the service did not start again" >&2
wait_until_answered
"$bin/dmictl" set 1 15 1 4 1 >/dev/null
echo "$window_start $(now)" >>"$windows"

wait "${manager_pids[@]}"
manager_pids=()
sleep 2  # the last indications reach the history

cat "$work"/manager-*.log | awk -v windows="$windows" '
  BEGIN { while ((getline line < windows) > 0) { split(line, w, " "); from[++n] = w[1]; to[n] = w[2] + 1 } }
  { requests++
    if ($2 == "ok") next
    if ($2 == "wrong") { wrong++; next }
    inside = 0
    for (i = 1; i <= n; i++) if ($1 >= from[i] && $1 <= to[i]) inside = 1
    if (inside) failed_in++; else failed_out++ }
  END { printf "requests %d, wrong answers %d, failures %d inside the kill windows, %d outside\n",
               requests, wrong, failed_in, failed_out
        exit (wrong > 0 || failed_out > 0) }'
requests_ok=$?
for wrong in "$work"/wrong-*; do
  [ -e "$wrong" ] || break
  echo "soak: a wrong answer (${wrong##*/wrong-}), against the first:" >&2
  diff <(echo "$baseline") "$wrong" | head -n 20 >&2
  break
done
events="$("$bin/dmictl" --json events --all 2>/dev/null | grep -c '"sequence"')"
alerts="$(grep -c . "$NTORSA_STATE_DIR/alerts.log" 2>/dev/null || echo 0)"
echo "events stored $events, alerts issued $alerts"
integrity_ok=0
for db in components.db events.db; do
  result="$(sqlite3 "file:$NTORSA_STATE_DIR/$db?mode=ro" 'PRAGMA integrity_check' 2>&1)"
  echo "integrity_check $db: $result"
  [ "$result" = ok ] || integrity_ok=1
done
status=0
[ "$requests_ok" -eq 0 ] || status=1
[ "$events" -ge "$alerts" ] || { echo "soak: events missing from the history" >&2; status=1; }
[ "$integrity_ok" -eq 0 ] || status=1
[ "$status" -eq 0 ] && echo "soak: ok"
exit "$status"
