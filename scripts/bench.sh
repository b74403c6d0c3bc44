#!/usr/bin/env bash
# The benchmarks in one command: Google Benchmark of the hand-offs and the request path, then
# whole-process runs of the real system (dmisl, the service in debug mode, dmictl) on the
# built-in machine and on a generated machine of 16 adapters with 32 disks each (512 devices),
# then the net-snmp peer in the same minute when its harness is there. Prints one table.
#
# usage: scripts/bench.sh [--rounds N] [--no-build] [--no-peer] [--quick]
#   --rounds N   whole-process rounds per figure (default 5); figures are medians, with the
#                lowest and highest round as the spread
#   --no-build   use build/bin as it is
#   --no-peer    skip net-snmp
#   --quick      fewer gets and rounds (a smoke run)
# Settings: NTORSA_PEER_BENCH (folder of snmp-peer.sh; default ../shared/bench or
# ../../shared/bench next to the repository), NTORSA_BENCH_JOBS (build jobs, default 5).
# Everything runs in a private state directory under /tmp on 127.0.0.1 and is removed after.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rounds=5 build=1 peer=1 gets=20000
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --no-peer) peer=0; shift ;;
    --quick) rounds=2; gets=2000; shift ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

if [ $build = 1 ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "${NTORSA_BENCH_JOBS:-5}" >/dev/null
fi
bin=$root/build/bin
work=$(mktemp -d /tmp/ntorsa-bench.XXXXXX)
results=$work/results.txt
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

note() { echo "$*" >&2; }
record() { echo "$1=$2" >>"$results"; }            # KEY VALUE
stat3() { python3 -c 'import sys,statistics as s; v=sorted(float(x) for x in sys.argv[1:]); print(f"{s.median(v):.6g} {v[0]:.6g} {v[-1]:.6g}")' "$@"; }

# ---------------------------------------------------------------- Google Benchmark
note "bench: Google Benchmark"
gbench() {  # BINARY FILTER
  "$bin/$1" --benchmark_filter="$2" --benchmark_min_time=0.3 --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys
for b in json.load(sys.stdin)["benchmarks"]:
    rate = " (%.4g values/s)" % b["values_per_s"] if "values_per_s" in b else ""
    print("gbench %s: %.4g %s real, %.4g cpu%s" % (b["name"], b["real_time"], b["time_unit"], b["cpu_time"], rate))'
}
{
  gbench win32_benchmark 'PingPong|LastOfFour'
  gbench ntorsa_ci_dispatch_benchmark '.'
  gbench dmiapi_exchange_benchmark '.'
  gbench dmisl_round_trip_benchmark 'RoundTrip|TableWalk'
  gbench amslib_benchmark '.'
} | tee -a "$work/gbench.txt" >&2

# ---------------------------------------------------------------- the real system
# start_system NAME [MACHINE]: dmisl and the service (debug mode) in a fresh state directory.
start_system() {
  local state=$work/$1
  mkdir -m 0700 "$state"
  export NTORSA_STATE_DIR=$state NTORSA_DMISL_AUTOSTART=0
  if [ -n "${2:-}" ]; then export NTORSA_MACHINE=$2; else unset NTORSA_MACHINE; fi
  "$bin/amslib-install" >/dev/null
  "$bin/dmisl" 2>>"$state/dmisl.out" & pids+=($!); dmisl_pid=$!
  for _ in $(seq 200); do [ -S "$state/dmisl.sock" ] && break; sleep 0.05; done
  "$bin/ntorsa" -debug >"$state/ntorsa.out" 2>&1 </dev/null & pids+=($!); ntorsa_pid=$!
  for _ in $(seq 600); do "$bin/dmictl" row 1 5 --first >/dev/null 2>&1 && return 0; sleep 0.1; done
  note "bench: the service did not answer on $1"; cat "$state/ntorsa.out" >&2; exit 1
}
stop_system() {
  kill "$ntorsa_pid" "$dmisl_pid" 2>/dev/null || true
  wait "$ntorsa_pid" "$dmisl_pid" 2>/dev/null || true
}
hwm_kib() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

measure_machine() {  # NAME [MACHINE]
  local name=$1 walks=() dmictl_kib=() n t0 t1
  start_system "$@"
  note "bench: $name: walks"
  for _ in $(seq "$rounds"); do
    t0=$(date +%s%N)
    /usr/bin/time -f %M -o "$work/time.txt" "$bin/dmictl" --json show 1 >"$work/show.json"
    t1=$(date +%s%N)
    n=$(python3 -c 'import json,sys; print(sum(len(r["values"]) for g in json.load(open(sys.argv[1]))["groups"] for r in g.get("rows",[])))' "$work/show.json")
    walks+=("$(python3 -c "print($n/(($t1-$t0)/1e9))")")
    dmictl_kib+=("$(cat "$work/time.txt")")
  done
  record "$name.values" "$n"
  record "$name.walk_values_per_s" "$(stat3 "${walks[@]}")"
  record "$name.dmictl_show_kib" "$(stat3 "${dmictl_kib[@]}")"
  record "$name.ntorsa_kib" "$(hwm_kib "$ntorsa_pid")"
  record "$name.dmisl_kib" "$(hwm_kib "$dmisl_pid")"

  note "bench: $name: gets in one session"
  local one across
  one=$("$bin/ntorsa-bench-get" --count "$gets")
  across=$("$bin/ntorsa-bench-get" --count "$gets" --across-rows)
  record "$name.get_one_row" "$one"
  record "$name.get_across_rows" "$across"

  note "bench: $name: whole-process gets"
  local procs=()
  for _ in $(seq $((rounds * 4))); do
    t0=$(date +%s%N); "$bin/dmictl" get 1 5 1 8 >/dev/null; t1=$(date +%s%N)
    procs+=("$(( (t1 - t0) / 1000 ))")
  done
  record "$name.get_process_us" "$(stat3 "${procs[@]}")"
  stop_system
}

# Events: every disk of the generated machine predicts its failure at its first poll, on the
# 30th tick; at a clock scale of 1000 a tick is 60 ms. The rate is the count over the time
# between the first and the last stored.
measure_events() {  # NAME MACHINE DISKS
  export NTORSA_CLOCK_SCALE=1000
  start_system "$1" "$2"
  note "bench: $1: $3 disks predicting"
  local got=0
  for _ in $(seq 600); do
    "$bin/dmictl" --json events --all --limit 1000000 >"$work/events.json" 2>/dev/null || true
    got=$(grep -c '"sequence"' "$work/events.json" || true)
    [ "$got" -ge "$3" ] && break
    sleep 0.1
  done
  record "$1.events" "$(python3 -c 'import json,sys
t=sorted(json.loads(l)["time_ms"] for l in open(sys.argv[1]) if "\"sequence\"" in l)
span=(t[-1]-t[0])/1000 if len(t)>1 else 0
print(f"{len(t)} {len(t)/span if span>0 else 0:.0f}")' "$work/events.json")"
  stop_system
  unset NTORSA_CLOCK_SCALE
}

python3 "$root/bench/machine.py" 16 32 >"$work/m512.toml"
measure_machine builtin
measure_machine m512 "$work/m512.toml"
measure_events m512e "$work/m512.toml" 512
date -u +%FT%TZ >"$work/ntorsa_done"

# ---------------------------------------------------------------- the peer, same minute
peer_dir=${NTORSA_PEER_BENCH:-}
for candidate in "$root/../shared/bench" "$root/../../shared/bench"; do
  [ -z "$peer_dir" ] && [ -x "$candidate/snmp-peer.sh" ] && peer_dir=$candidate
done
if [ $peer = 1 ] && [ -n "$peer_dir" ]; then
  note "bench: net-snmp peer ($peer_dir)"
  "$peer_dir/snmp-peer.sh" "$rounds" >"$work/peer.txt" 2>&1 || note "bench: the peer failed"
elif [ $peer = 1 ]; then
  note "bench: no net-snmp harness found (set NTORSA_PEER_BENCH); ratios left out"
fi
touch "$work/peer.txt"

python3 - "$results" "$work/peer.txt" "$work/gbench.txt" <<'EOF'
import json, re, statistics, sys
r = {}
for line in open(sys.argv[1]):
    k, v = line.rstrip("\n").split("=", 1)
    r[k] = v
peer = {"walk": [], "agentx": [], "session_us": [], "process_us": []}
for line in open(sys.argv[2]):
    m = re.search(r"snmpd (\d+) values/s; bulkwalk via AgentX (\d+) values/s; GET in one session: ([\d.]+) us; snmpget process: (\d+) us", line)
    if m:
        for key, val in zip(peer, m.groups()):
            peer[key].append(float(val))
def spread(text, scale=1.0, fmt="{:,.0f}"):
    med, lo, hi = (float(x) * scale for x in text.split())
    return med, f"{fmt.format(med)} ({fmt.format(lo)}-{fmt.format(hi)})"
def pstat(values, fmt="{:,.0f}"):
    if not values: return None, "not measured"
    v = sorted(values); med = statistics.median(v)
    return med, f"{fmt.format(med)} ({fmt.format(v[0])}-{fmt.format(v[-1])})"
def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"
rows = []
for name, label in (("builtin", "built-in machine"), ("m512", "512 devices")):
    walk, walk_text = spread(r[f"{name}.walk_values_per_s"])
    pw, pw_text = pstat(peer["walk"])
    rows.append((f"walk, {label} (`dmictl --json show 1`, {int(r[name + '.values']):,} values), values/s",
                 walk_text, f"bulkwalk -Cr50: {pw_text}", ratio(walk, pw), ">= 2.0"))
    one = json.loads(r[f"{name}.get_one_row"]); across = json.loads(r[f"{name}.get_across_rows"])
    ps, ps_text = pstat(peer["session_us"], "{:,.1f}")
    rows.append((f"get in one session, {label}: p50 / p99 / p99.9 us",
                 f"{one['p50_us']:.0f} / {one['p99_us']:.0f} / {one['p999_us']:.0f}",
                 f"GET in one session: {ps_text}", ratio(one["p50_us"], ps), "<= 0.33"))
    rows.append((f"get in one session, each get another row ({across['rows']} rows), {label}: p50 / p99 / p99.9 us",
                 f"{across['p50_us']:.0f} / {across['p99_us']:.0f} / {across['p999_us']:.0f}",
                 "", "", "p99.9 < 2000"))
    proc, proc_text = spread(r[f"{name}.get_process_us"], 1 / 1000, "{:.2f}")
    pp, pp_text = pstat([x / 1000 for x in peer["process_us"]], "{:.2f}")
    rows.append((f"get as a whole process (`dmictl get`), {label}, ms", proc_text,
                 f"snmpget: {pp_text}", ratio(proc, pp), "<= 0.5"))
    rows.append((f"peak RSS after the walks, {label}: ntorsa / dmisl / dmictl MiB",
                 f"{int(r[name + '.ntorsa_kib']) / 1024:.1f} / {int(r[name + '.dmisl_kib']) / 1024:.1f} / "
                 f"{spread(r[name + '.dmictl_show_kib'], 1 / 1024, '{:.1f}')[1]}", "", "",
                 "<= 12 / <= 24 at 512"))
count, rate = r["m512e.events"].split()
rows.append((f"events stored per second, 512 disks predicting at once ({count} stored)", f"{int(rate):,}", "", "", ">= 20,000"))
print("| what | NtOrsa | net-snmp (same minute) | ratio | goal |")
print("|---|---|---|---|---|")
for row in rows:
    print("| " + " | ".join(row) + " |")
print()
print("Google Benchmark (same run):")
for line in open(sys.argv[3]):
    print("  " + line.rstrip())
if peer["agentx"]:
    print(f"  net-snmp via AgentX: {pstat(peer['agentx'])[1]} values/s")
EOF
