#!/usr/bin/env bash
# Bulk walk (snmpbulkwalk -Cr50) of the whole subtree through dmisnmp, on the 512-disk machine
# (16 adapters of 32 disks), against net-snmp's own AgentX sub-agent serving a static table of
# as many values, measured in the same minute, round after round. Whole processes: dmisl, the
# service, snmpd and dmisnmp run as they would in use; each figure is one snmpbulkwalk process.
#
# usage: walk_benchmark.sh [ROUNDS]    (from a built tree: build/bin; 127.0.0.1 only)
# Needs the peer's tools beside the repository (../shared/bench: genmachine.py, snmp-peer.sh),
# or BENCH_DIR pointing at them. Rounds alternate dmisnmp and the peer, so both see the same
# load; the spread over the rounds says how much that load moved. Prints per round: cold walk (tables fetched from dmisl during
# the walk), warm walk (served from dmisnmp's cache), the peer's, and the ratios.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
bin=${BIN:-$repo/build/bin}
bench=${BENCH_DIR:-$repo/../shared/bench}
[ -d "$bench" ] || bench=$repo/../../shared/bench  # from a worktree below the repository
rounds=${1:-5}
export MIBS=
work=$(mktemp -d /tmp/dmisnmp-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true
  if [ -f "$work/state/dmisl.pid" ]; then
    daemon=$(cat "$work/state/dmisl.pid")
    kill "$daemon" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
ns() { date +%s%N; }

mkdir -m 700 "$work/state" && mkdir "$work/snmp"
python3 "$bench/genmachine.py" 16 32 >"$work/machine.toml"
export NTORSA_STATE_DIR=$work/state NTORSA_MACHINE=$work/machine.toml NTORSA_DMISL_AUTOSTART=0
"$bin/dmisl" --daemon
"$bin/ntorsa" -debug >"$work/ntorsa.log" 2>&1 & pids+=($!)
port=$(free_port)
cat >"$work/snmp/snmpd.conf" <<CONF
agentaddress udp:127.0.0.1:$port
rocommunity public 127.0.0.1
master agentx
agentXSocket $work/snmp/agentx.sock
agentxTimeout 30
dontLogTCPWrappersConnects yes
CONF
SNMP_PERSISTENT_DIR=$work/snmp /usr/sbin/snmpd -f -C -I -smux,mteTrigger,mteTriggerConf \
  -c "$work/snmp/snmpd.conf" -Lf "$work/snmp/snmpd.log" -p "$work/snmp/snmpd.pid" >/dev/null 2>&1 &
pids+=($!)
sleep 0.5
cache_ms=8000
"$bin/dmisnmp" -x "$work/snmp/agentx.sock" --cache-ms $cache_ms --timeout-ms 25000 \
  >"$work/dmisnmp.log" 2>&1 & pids+=($!)
for _ in $(seq 300); do "$bin/dmictl" row 1 5 --first >/dev/null 2>&1 && break; sleep 0.1; done

walk() {  # prints "values seconds"
  local t0 t1 n
  t0=$(ns); n=$(snmpbulkwalk -v2c -c public -Cr50 -On -t 30 -r 0 "127.0.0.1:$port" .1.3.6.1.4.1.99999.2 | grep -c .); t1=$(ns)
  echo "$n $(( t1 - t0 ))"
}
read -r values _ < <(walk)
rows=$(( (values + 9) / 10 ))
echo "dmisnmp serves $values values; the peer's table: $rows rows x 10"
results=()
for r in $(seq "$rounds"); do
  sleep $(( cache_ms / 1000 + 1 ))      # the cache has expired: a cold walk
  read -r n_cold t_cold < <(walk)
  read -r n_warm t_warm < <(walk)
  peer=$(BENCH_ROWS=$rows bash "$bench/snmp-peer.sh" 1 | sed -n 's/.*via AgentX \([0-9]*\) values.*/\1/p')
  line=$(python3 -c "
c=$n_cold/($t_cold/1e9); w=$n_warm/($t_warm/1e9); p=$peer
print(f'{c:.0f} {w:.0f} {p} {c/p:.2f} {w/p:.2f}')")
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
