#!/usr/bin/env bash
# Bulk walk (snmpbulkwalk -Cr50) of the whole subtree through dmisnmp, on the 512-disk machine
# (16 adapters of 32 disks), against net-snmp's own AgentX sub-agent serving a static table of
# as many values, measured in the same minute, round after round. Whole processes: dmisl, the
# service, snmpd and dmisnmp run as they would in use; each figure is one snmpbulkwalk process.
#
# usage: walk_benchmark.sh [ROUNDS]    (from a built tree: build/bin; 127.0.0.1 only)
# Needs the peer's tools beside the repository (../shared/bench: genmachine.py and the peer
# sub-agent's sources, built here with gcc as its own script builds them), or BENCH_DIR
# pointing at them. Rounds alternate dmisnmp and the peer, so both see the same
# load; the spread over the rounds says how much that load moved. Prints per round: cold walk
# (the first after the cache time has passed: every table served is one dmisnmp's keeper
# fetched again meanwhile), warm walk (right after), the peer's, and the ratios.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
bin=${BIN:-$repo/build/bin}
bench=${BENCH_DIR:-$repo/../shared/bench}
[ -d "$bench" ] || bench=$repo/../../shared/bench  # from a worktree below the repository
rounds=${1:-5}
# shellcheck source=world.sh
. "$here/world.sh"
python3 "$bench/genmachine.py" 16 32 >"$work/machine.toml"
start_system "$work/machine.toml"
port=$(free_port)
start_snmpd "$work/snmp" "$port"
sleep 0.5
cache_ms=8000
"$bin/dmisnmp" -x "$work/snmp/agentx.sock" --cache-ms $cache_ms --timeout-ms 25000 \
  >"$work/dmisnmp.log" 2>&1 & pids+=($!)
wait_for_devices

walk() {  # PORT SUBTREE: prints "values nanoseconds"
  local t0 t1 n
  t0=$(ns); n=$(snmpbulkwalk -v2c -c public -Cr50 -On -t 30 -r 0 "127.0.0.1:$1" "$2" | grep -c .); t1=$(ns)
  echo "$n $(( t1 - t0 ))"
}
ours=.1.3.6.1.4.1.99999.2
read -r values _ < <(walk "$port" $ours)
rows=$(( (values + 9) / 10 ))
echo "dmisnmp serves $values values; the peer's table: $rows rows x 10"

# The peer: net-snmp's sub-agent with a static table of as many values, behind its own snmpd.
gcc -O2 -o "$work/peer-subagent" "$bench/subagent.c" "$bench/benchtable.c" $(net-snmp-config --agent-libs)
peer_port=$(free_port)
start_snmpd "$work/peer" "$peer_port"
sleep 0.5
BENCH_ROWS=$rows "$work/peer-subagent" "$work/peer/agentx.sock" >"$work/peer/subagent.log" 2>&1 &
pids+=($!)
peer_table=.1.3.6.1.4.1.99999.1
for _ in $(seq 100); do
  snmpget -v2c -c public -t 1 -r 0 "127.0.0.1:$peer_port" $peer_table.1.1.1.1 >/dev/null 2>&1 && break
  sleep 0.1
done
results=()
for r in $(seq "$rounds"); do
  sleep $(( cache_ms / 1000 + 1 ))      # the cache has expired: a cold walk
  read -r n_cold t_cold < <(walk "$port" $ours)
  read -r n_warm t_warm < <(walk "$port" $ours)
  read -r n_peer t_peer < <(walk "$peer_port" $peer_table)
  line=$(python3 -c "
c=$n_cold/($t_cold/1e9); w=$n_warm/($t_warm/1e9); p=$n_peer/($t_peer/1e9)
print(f'{c:.0f} {w:.0f} {p:.0f} {c/p:.2f} {w/p:.2f}')")
  read -r cold warm peer_rate ratio_cold ratio_warm <<<"$line"
  echo "round $r: dmisnmp cold $cold values/s, warm $warm values/s; peer via AgentX $peer_rate values/s; ratio cold $ratio_cold, warm $ratio_warm"
  results+=("$ratio_cold $ratio_warm")
done
printf '%s\n' "${results[@]}" | python3 -c "
import sys, statistics
rows=[tuple(map(float,l.split())) for l in sys.stdin if l.strip()]
for name,i in (('cold',0),('warm',1)):
    v=sorted(r[i] for r in rows)
    print(f'ratio {name}: median {statistics.median(v):.2f}, min {v[0]:.2f}, max {v[-1]:.2f} over {len(v)} rounds')"
