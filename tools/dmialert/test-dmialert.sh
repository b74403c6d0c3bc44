#!/usr/bin/env bash
# dmialert against the real programs: the configuration's mistakes are named by line; a test
# alert reaches a program (which records its environment) and a sendmail (a script on PATH,
# standing where the system's would); and with dmisl and the service running on the default
# machine, the file's prediction settings are applied and the disk that predicts its failure
# is alerted once (damping "once") though it goes on predicting. Usage: test-dmialert.sh BIN
set -euo pipefail
bin="${1:?usage: test-dmialert.sh BIN_DIR}"
work="$(mktemp -d /tmp/ntorsa-dmialert.XXXXXX)"
export NTORSA_STATE_DIR="$work/state" NTORSA_CLOCK_SCALE=1000 NTORSA_LOG=off NTORSA_DMISL_AUTOSTART=0
mkdir -m 0700 "$NTORSA_STATE_DIR"
watcher=""
cleanup() {
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null || true
  "$bin/svcctl" stop --wait VarNtOrsaService >/dev/null 2>&1 || true
  [ -f "$NTORSA_STATE_DIR/dmisl.pid" ] && kill "$(cat "$NTORSA_STATE_DIR/dmisl.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "test-dmialert: FAIL: $*" >&2
  for log in "$work"/*.log; do [ -f "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }; done
  exit 1
}
wait_for() {  # CONDITION WHAT: up to 60 s
  for _ in $(seq 1 600); do eval "$1" && return; sleep 0.1; done
  fail "$2"
}

# The configuration's mistakes, each named by its file and line.
conf="$work/ntorsa.conf"
while IFS='|' read -r line text expected; do
  printf "%b" "$text" >"$conf"
  if out="$("$bin/dmialert" --config "$conf" check 2>&1)"; then fail "accepted: $text"; fi
  grep -qF "dmialert: $conf:$line: $expected" <<<"$out" || fail "for \"$text\" it said: $out"
done <<'CASES'
2|[alerts]\ndamping = "hourly"\n|alerts.damping is "none", "once" or "daily", not "hourly"
3|[alerts]\nmail = "ops@example.com"\nprogam = ["/bin/true"]\n|unknown setting alerts.progam
2|[alerts]\nprogram = "notify-send"\n|alerts.program starts with the program's absolute path
2|[alerts]\nmail = ["-oQ/tmp ops@example.com"]\n|alerts.mail: "-oQ/tmp ops@example.com" is not a mail address
7|[[device]]\naddress = "*"\nmonitoring = true\n\n[[device]]\naddress = "Scsi1:0:0"\npoll_minutes = 0\n|device.poll_minutes is a whole number
2|[alerts]\nprogram = [\n|
CASES
out="$("$bin/dmialert" --config "$work/absent.conf" check 2>&1)" && fail "a named file that is not there was accepted"
grep -qF "cannot read $work/absent.conf" <<<"$out" || fail "for an absent file it said: $out"
echo "test-dmialert: the configuration's mistakes are named by line"

# A test alert through both actions: the program gets the event and nothing else of ours.
cat >"$work/record.sh" <<'SH'
#!/bin/sh
env | sort >"$(dirname "$0")/record.$$.env"
SH
mkdir "$work/path"
cat >"$work/path/sendmail" <<'SH'
#!/bin/sh
{ echo "argv: $*"; cat; } >"$(dirname "$0")/../mail.$$.txt"
SH
chmod +x "$work/record.sh" "$work/path/sendmail"
cat >"$conf" <<CONF
[alerts]
program = ["$work/record.sh", "--from-dmialert"]
mail = ["storage@example.com", "oncall@example.com"]
damping = "once"

[[device]]
address = "*"
poll_minutes = 1
CONF
PATH="$work/path:$PATH" SECRET_OF_THE_CALLER=x "$bin/dmialert" --config "$conf" test >"$work/test.log" 2>&1 ||
  fail "dmialert test failed"
grep -q "program $work/record.sh: sent" "$work/test.log" || fail "the program was not run"
grep -q "mail to storage@example.com, oncall@example.com (via $work/path/sendmail): sent" "$work/test.log" ||
  fail "no mail was sent"
env_file="$(ls "$work"/record.*.env)"
grep -qx "NTORSA_ALERT_EVENT=test" "$env_file" || fail "the program's environment has no test event"
grep -qx "NTORSA_ALERT_HOST=$(hostname)" "$env_file" || fail "the program's environment has no host"
grep -q "SECRET_OF_THE_CALLER" "$env_file" && fail "the caller's environment reached the program"
mail_file="$(ls "$work"/mail.*.txt)"
grep -qx "argv: -oi storage@example.com oncall@example.com" "$mail_file" || fail "sendmail's arguments"
grep -q "^Subject: \[NtOrsa\] $(hostname): a test alert" "$mail_file" || fail "the mail's subject"
rm -f "$work"/record.*.env "$work"/mail.*.txt
echo "test-dmialert: a test alert reached the program and sendmail"

# The system: dmisl, the service, the watcher; the file's poll interval makes the default
# machine's failing disk predict at every tick.
"$bin/dmisl" --daemon || fail "dmisl did not start"
out="$("$bin/dmialert" --config "$conf" apply --wait 1 2>&1)" && fail "settings were applied without the service"
grep -q "is the service running?): nothing applied" <<<"$out" || fail "without the service, apply said: $out"
"$bin/ntorsa" -install >/dev/null || fail "the service could not be installed"
"$bin/svcctl" start --wait VarNtOrsaService >/dev/null || fail "the service did not start"
PATH="$work/path:$PATH" "$bin/dmialert" --config "$conf" watch >"$work/watch.log" 2>&1 &
watcher=$!
wait_for 'grep -q "watching" "$work/watch.log"' "the watcher did not start"
# At once, as the unit runs it: apply waits for the inventory.
"$bin/dmialert" --config "$conf" apply >"$work/apply.log" 2>&1 || fail "dmialert apply failed"
grep -q "applied [1-9][0-9]* device settings" "$work/apply.log" || fail "no device setting was applied"
wait_for 'ls "$work"/record.*.env >/dev/null 2>&1' "the predicted failure ran no program"
env_file="$(ls "$work"/record.*.env)"
for variable in EVENT=predicted-failure "ADDRESS=Scsi" "SERIAL=." "VENDOR=VARNELL" "PRODUCT=." \
    "SEVERITY=Non-Recoverable" "TIME=20[0-9][0-9]-"; do
  grep -q "^NTORSA_ALERT_$variable" "$env_file" || fail "no NTORSA_ALERT_$variable in: $(cat "$env_file")"
done
wait_for 'ls "$work"/mail.*.txt >/dev/null 2>&1' "the predicted failure sent no mail"
grep -q "^Subject: \[NtOrsa\] $(hostname): the disk Scsi.* predicts its failure" "$work"/mail.*.txt ||
  fail "the mail's subject: $(cat "$work"/mail.*.txt)"
# It goes on predicting; damped "once", nothing more is sent.
first="$("$bin/dmictl" --json events --all | grep -c "Non-Recoverable")"
wait_for '[ "$("$bin/dmictl" --json events --all | grep -c "Non-Recoverable")" -ge $((first + 2)) ]' \
  "the disk did not go on predicting"
sleep 0.5
[ "$(ls "$work"/record.*.env | wc -l)" -eq 1 ] || fail "damped once, the program ran $(ls "$work"/record.*.env | wc -l) times"
kill "$watcher"
wait "$watcher" || fail "the watcher did not end cleanly on SIGTERM"
watcher=""
echo "test-dmialert: a predicted failure reached the program and sendmail once"
echo "test-dmialert: ok"
