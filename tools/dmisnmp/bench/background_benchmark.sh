#!/usr/bin/env bash
# What dmisnmp costs between requests: the CPU of every process involved (dmisl, the service,
# dmisnmp, snmpd), from /proc (utime + stime), over windows of 60 s on the 512-disk machine
# (16 adapters of 32 disks) with one bulk walk of the whole subtree at the start of each
# window, as a manager walking every minute would. Prints per window: the share of a core
# over the whole window, and over the part after the walk ended (what runs in the
# background), in all and per process. Whole processes, at their normal priority.
#
# usage: background_benchmark.sh [WINDOWS] [-- DMISNMP-OPTIONS...]   (from a built tree:
# build/bin, or BIN; 127.0.0.1 only). WINDOW_S changes the window's length.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
bin=${BIN:-$repo/build/bin}
windows=${1:-3}
shift || true
[ "${1:-}" = "--" ] && shift
window_s=${WINDOW_S:-60}
# shellcheck source=world.sh
. "$here/world.sh"
ticks() {  # PID...: utime + stime of all their threads, in clock ticks
  local total=0 fields
  for p in "$@"; do
    read -ra fields < <(sed 's/^.*) //' "/proc/$p/stat")
    total=$(( total + fields[11] + fields[12] ))
  done
  echo "$total"
}

python3 "$repo/bench/machine.py" 16 32 >"$work/machine.toml"
start_system "$work/machine.toml"
port=$(free_port)
start_snmpd "$work/snmp" "$port"
snmpd=${pids[-1]}
sleep 0.5
"$bin/dmisnmp" -x "$work/snmp/agentx.sock" --timeout-ms 25000 "$@" >"$work/dmisnmp.log" 2>&1 &
dmisnmp=$!; pids+=($dmisnmp)
wait_for_devices
daemon=$(cat "$work/state/dmisl.pid")
hz=$(getconf CLK_TCK)
names=(dmisl ntorsa dmisnmp snmpd)
procs=("$daemon" "$service" "$dmisnmp" "$snmpd")
percent() { awk -v t="$1" -v hz="$hz" -v ns="$2" 'BEGIN { printf "%.3f", 100 * t / hz / (ns / 1e9) }'; }

echo "dmisnmp $* on the 512-disk machine; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "window  values  walk_s  whole_%core  after_walk_%core  after_walk per process (${names[*]})"
for w in $(seq "$windows"); do
  declare -a before=() middle=()
  for p in "${procs[@]}"; do before+=("$(ticks "$p")"); done
  t0=$(ns)
  values=$(snmpbulkwalk -v2c -c public -Cr50 -On -t 30 -r 0 "127.0.0.1:$port" .1.3.6.1.4.1.99999.2 | grep -c . || true)
  t1=$(ns)
  for p in "${procs[@]}"; do middle+=("$(ticks "$p")"); done
  sleep $(( window_s - (t1 - t0) / 1000000000 ))
  t2=$(ns)
  whole=0; after=0; each=""
  for i in "${!procs[@]}"; do
    now=$(ticks "${procs[$i]}")
    whole=$(( whole + now - before[i] )); after=$(( after + now - middle[i] ))
    each+=" $(percent $(( now - middle[i] )) $(( t2 - t1 )))"
  done
  echo "$w  $values  $(awk -v n=$(( t1 - t0 )) 'BEGIN { printf "%.2f", n / 1e9 }')  $(percent $whole $(( t2 - t0 )))  $(percent $after $(( t2 - t1 )))  $each"
done
