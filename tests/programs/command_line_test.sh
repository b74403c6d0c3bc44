#!/usr/bin/env bash
# The command-line conventions of dmisl, ntorsa-machine and ntorsa-inventory, as a table: each case
# is a command, the exit status it must end with, and a text its output must hold.
# Usage: command_line_test.sh BIN_FOLDER
set -uo pipefail
bin="${1:?usage: command_line_test.sh BIN_FOLDER}"
state="$(mktemp -d /tmp/ntorsa-cli-test.XXXXXX)"
trap 'rm -rf "$state"' EXIT
export NTORSA_STATE_DIR="$state" NTORSA_LOG=off
version="$("$bin/dmisl" --version | awk '{print $3}')"

failures=0
check() {  # STATUS TEXT COMMAND...
  local want="$1" text="$2"
  shift 2
  local output status
  output="$("$@" 2>&1)"
  status=$?
  if [ "$status" -ne "$want" ] || ! grep -qF -- "$text" <<<"$output"; then
    echo "FAIL: $* -> status $status (want $want), output:"
    echo "$output" | head -n 5
    echo "  (want it to hold: $text)"
    failures=$((failures + 1))
  fi
}

for program in dmisl ntorsa-machine ntorsa-inventory; do
  check 0 "$program (NtOrsa) $version" "$bin/$program" --version
  check 0 "NTORSA_STATE_DIR" "$bin/$program" --help
  check 2 "" "$bin/$program" --no-such-option
done
check 2 "--ci-timeout" "$bin/dmisl" --ci-timeout 5s
check 2 "--ci-timeout" "$bin/dmisl" --ci-timeout -1
for bad in nan inf 0x10 " 5" 1,5 0.0001 2e9; do
  check 2 "$bad is not a number of seconds" "$bin/dmisl" --ci-timeout "$bad"
done
check 2 "NTORSA_CI_TIMEOUT=1.5x" env NTORSA_CI_TIMEOUT=1.5x "$bin/dmisl"
check 2 "NTORSA_CI_TIMEOUT=nan" env NTORSA_CI_TIMEOUT=nan "$bin/dmisl"
check 2 "exclude each other" "$bin/dmisl" --daemon --foreground
check 2 "" "$bin/ntorsa-machine"
check 2 "" "$bin/ntorsa-machine" check a.toml b.toml
check 1 "$state/missing.toml" "$bin/ntorsa-machine" check "$state/missing.toml"
check 0 "ok" "$bin/ntorsa-machine" check
check 2 "ntorsa-inventory: unknown option \"-x\"" "$bin/ntorsa-inventory" -x

[ "$failures" -eq 0 ] && echo "command_line_test: ok"
exit $((failures > 0))
