#!/usr/bin/env bash
# The benchmarks in one command: Google Benchmark of the hand-offs and the request path, then
# whole-process runs of the real system (dmisl, the service in debug mode, dmictl) on the
# built-in machine and on a generated machine of 16 adapters with 32 disks each (512 devices),
# measured round by round against net-snmp's snmpd serving a table of its own in the same
# minute, then what every daemon costs in the background. Prints one table, with the load the
# machine had.
#
# usage: scripts/bench.sh [--rounds N] [--busy] [--background-s S] [--no-build] [--no-peer]
#                         [--quick]
#   --rounds N         whole-process rounds per figure (default 5); figures are medians, with
#                      the lowest and highest round as the spread
#   --busy             run a CPU hog on every core (ntorsa-bench-hog, at normal priority, ended
#                      by this script) while both sides are measured
#   --background-s S   length of each background window (default 60)
#   --no-build         use build/bin as it is
#   --no-peer          skip net-snmp
#   --quick            fewer gets and rounds, short background windows (a smoke run)
# CPU is utime + stime from /proc of every process involved, servers and client, before and
# after the operations (bench/cpu_cost.py). Settings: NTORSA_PEER_BENCH (folder of the peer's
# sources, snmp-peer.sh's; default ../shared/bench or ../../shared/bench next to the
# repository), NTORSA_BENCH_JOBS (build jobs, default 5), NTORSA_BENCH_KEEP (1: keep the work
# directory, with every raw figure). Everything runs in a private state directory under /tmp
# on 127.0.0.1 and is removed after.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rounds=5 build=1 peer=1 gets=20000 busy=0 background_s=60 process_gets=4
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --busy) busy=1; shift ;;
    --background-s) background_s=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --no-peer) peer=0; shift ;;
    --quick) rounds=2; gets=2000; background_s=10; shift ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
case $rounds$background_s in *[!0-9]*) echo "bench: --rounds and --background-s take whole numbers" >&2; exit 2 ;; esac
[ "$rounds" -ge 1 ] && [ "$background_s" -ge 1 ] || { echo "bench: --rounds and --background-s must be at least 1" >&2; exit 2; }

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
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${NTORSA_BENCH_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

note() { echo "$*" >&2; }
record() { echo "$1=$2" >>"$results"; }            # KEY VALUE
cost() { python3 "$root/bench/cpu_cost.py" "$@"; }  # see bench/cpu_cost.py
free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
load_now() { echo "load $(cut -d' ' -f1-4 /proc/loadavg) on $(nproc) processors"; }

# ---------------------------------------------------------------- the load
hog_pid=
start_hog() {
  [ $busy = 1 ] || return 0
  # Bounded by itself too: an hour at most, whatever happens to this script.
  "$bin/ntorsa-bench-hog" --seconds 3600 & pids+=($!); hog_pid=$!
  sleep 1
}
stop_hog() {
  [ -n "$hog_pid" ] || return 0
  kill "$hog_pid" 2>/dev/null || true; wait "$hog_pid" 2>/dev/null || true; hog_pid=
}
record load_start "$(load_now)"
start_hog

# ---------------------------------------------------------------- Google Benchmark
note "bench: Google Benchmark"
gbench() {  # BINARY FILTER (a build without the tests has none)
  [ -x "$bin/$1" ] || return 0
  "$bin/$1" --benchmark_filter="$2" --benchmark_min_time=0.3 --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys
for b in json.load(sys.stdin)["benchmarks"]:
    rate = " (%.4g values/s)" % b["values_per_s"] if "values_per_s" in b else ""
    if "cpu_us" in b: rate += " (%.3g us CPU of both threads, %.2f switches)" % (b["cpu_us"], b["switches"])
    print("gbench %s: %.4g %s real, %.4g cpu%s" % (b["name"], b["real_time"], b["time_unit"], b["cpu_time"], rate))'
}
{
  gbench win32_benchmark 'PingPong|LastOfFour'
  gbench win32_handoff_benchmark '.'
  gbench ntorsa_ci_dispatch_benchmark '.'
  gbench dmiapi_exchange_benchmark '.'
  gbench dmisl_round_trip_benchmark 'RoundTrip|TableWalk'
  gbench amslib_benchmark '.'
} | tee -a "$work/gbench.txt" >&2

# ---------------------------------------------------------------- the peer
peer_dir=${NTORSA_PEER_BENCH:-}
for candidate in "$root/../shared/bench" "$root/../../shared/bench"; do
  [ -z "$peer_dir" ] && [ -f "$candidate/benchtable.c" ] && peer_dir=$candidate
done
peer_addr= peer_pid=
peer_oid=.1.3.6.1.4.1.99999.1.1.1.5.500
if [ $peer = 1 ] && [ -n "$peer_dir" ] && command -v net-snmp-config >/dev/null &&
   [ -x /usr/sbin/snmpd ]; then
  note "bench: net-snmp peer (snmpd with the table of $peer_dir/benchtable.c)"
  export MIBS=  # the clients load no MIB files: the peer at its fastest
  mkdir "$work/peer"
  gcc -O2 -fPIC -shared -o "$work/peer/benchtable.so" "$peer_dir/benchtable.c" $(net-snmp-config --agent-libs)
  gcc -O2 -o "$work/peer/getloop" "$peer_dir/getloop.c" $(net-snmp-config --libs)
  port=$(python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
  printf '%s\n' "agentaddress udp:127.0.0.1:$port" "rocommunity public 127.0.0.1" \
    "dontLogTCPWrappersConnects yes" "dlmod benchtable $work/peer/benchtable.so" >"$work/peer/snmpd.conf"
  SNMP_PERSISTENT_DIR=$work/peer /usr/sbin/snmpd -f -C -I -smux,mteTrigger,mteTriggerConf \
    -c "$work/peer/snmpd.conf" -LF w "$work/peer/snmpd.log" >/dev/null 2>&1 & pids+=($!); peer_pid=$!
  peer_addr=127.0.0.1:$port
  for _ in $(seq 100); do snmpget -v2c -c public -On "$peer_addr" $peer_oid >/dev/null 2>&1 && break; sleep 0.1; done
elif [ $peer = 1 ]; then
  note "bench: no net-snmp peer (needs snmpd, libsnmp-dev and the peer's sources: set NTORSA_PEER_BENCH); ratios left out"
fi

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
servers() { echo --pid "dmisl=$dmisl_pid" --pid "ntorsa=$ntorsa_pid"; }

# One round of each figure, ours and the peer's back to back: the same load for both.
measure_round() {  # NAME ROUND
  local name=$1 r=$2
  cost $(servers) --out "$work/show.json" -- "$bin/dmictl" --json show 1 >"$work/$name.walk.$r"
  python3 -c 'import json,sys; print(sum(len(r["values"]) for g in json.load(open(sys.argv[1]))["groups"] for r in g.get("rows",[])))' \
    "$work/show.json" >"$work/$name.walk_values.$r"
  cost $(servers) --out "$work/$name.get.$r.json" -- \
    "$bin/ntorsa-bench-get" --count "$gets" --warmup 200 >"$work/$name.getcost.$r"
  "$bin/ntorsa-bench-get" --count "$gets" --across-rows >"$work/$name.across.$r.json"
  for i in $(seq "$process_gets"); do
    cost $(servers) -- "$bin/dmictl" get 1 5 1 8 >"$work/$name.process.$r.$i"
  done
  [ -n "$peer_addr" ] || return 0
  # The peer's table is smaller: several walks, so its CPU is counted over as long a time.
  cost --pid "snmpd=$peer_pid" --out "$work/peer.walk.txt" -- bash -c \
    'for _ in 1 2 3 4 5; do snmpbulkwalk -v2c -c public -Cr50 -On "$1" .1.3.6.1.4.1.99999.1; done' \
    walk "$peer_addr" >"$work/$name.peerwalk.$r"
  grep -c . "$work/peer.walk.txt" >"$work/$name.peerwalk_values.$r"
  cost --pid "snmpd=$peer_pid" --out "$work/$name.peerget.$r.txt" -- \
    "$work/peer/getloop" "$peer_addr" $peer_oid "$gets" >"$work/$name.peergetcost.$r"
  for i in $(seq "$process_gets"); do
    cost --pid "snmpd=$peer_pid" -- snmpget -v2c -c public -On "$peer_addr" $peer_oid >"$work/$name.peerprocess.$r.$i"
  done
}

measure_machine() {  # NAME [MACHINE]
  local name=$1 kib=()
  start_system "$@"
  note "bench: $name: $rounds rounds ($(load_now))"
  for r in $(seq "$rounds"); do
    measure_round "$name" "$r"
    kib+=("$(hwm_kib "$dmisl_pid")")
  done
  record "$name.ntorsa_kib" "$(hwm_kib "$ntorsa_pid")"
  record "$name.dmisl_kib" "$(hwm_kib "$dmisl_pid")"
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

# What the daemons cost with no client and with the clients of a monitored host: a manager
# walking the component every second, a Prometheus-style scrape every 15 s, an SNMP walk
# through snmpd and dmisnmp every 60 s. Each window is S seconds; every loop is bounded by it.
measure_background() {  # MACHINE
  start_system bg "$1"
  local state=$work/bg snmp_port web_port token
  mkdir "$state/snmp"
  snmp_port=$(python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
  printf '%s\n' "agentaddress udp:127.0.0.1:$snmp_port" "rocommunity public 127.0.0.1" "master agentx" \
    "agentXSocket $state/snmp/agentx.sock" "agentxTimeout 30" "dontLogTCPWrappersConnects yes" >"$state/snmp/snmpd.conf"
  SNMP_PERSISTENT_DIR=$state/snmp /usr/sbin/snmpd -f -C -I -smux,mteTrigger,mteTriggerConf \
    -c "$state/snmp/snmpd.conf" -LF w "$state/snmp/snmpd.log" >/dev/null 2>&1 & pids+=($!)
  local snmpd_pid=$!
  for _ in $(seq 100); do [ -S "$state/snmp/agentx.sock" ] && break; sleep 0.05; done
  "$bin/dmisnmp" -x "$state/snmp/agentx.sock" --timeout-ms 25000 >"$state/dmisnmp.out" 2>&1 & pids+=($!)
  local dmisnmp_pid=$!
  web_port=$(free_port)
  token=$("$bin/dmiweb" token add read --note bench)
  "$bin/dmiweb" --port "$web_port" >"$state/dmiweb.out" 2>&1 & pids+=($!)
  local dmiweb_pid=$!
  for _ in $(seq 200); do
    curl -sf -o /dev/null "http://127.0.0.1:$web_port/" && break  # the page: no walk behind it
    sleep 0.05
  done
  scrape() { curl -sf -o /dev/null -H "Authorization: Bearer $token" "http://127.0.0.1:$web_port/metrics"; }
  snmp_walk() { snmpbulkwalk -v2c -c public -Cr50 -On -t 30 -r 0 "127.0.0.1:$snmp_port" .1.3.6.1.4.1.99999.2 >/dev/null; }
  local daemons=(--pid "dmisl=$dmisl_pid" --pid "ntorsa=$ntorsa_pid" --pid "dmiweb=$dmiweb_pid" --pid "dmisnmp=$dmisnmp_pid")
  note "bench: background, $background_s s per window ($(load_now))"
  cost "${daemons[@]}" -- sleep "$background_s" >"$work/bg.idle"
  every() {  # PERIOD COMMAND...: runs COMMAND every PERIOD seconds for the window
    local period=$1 end next; shift
    end=$(( $(date +%s%N) + background_s * 1000000000 ))
    next=$(date +%s%N)
    while [ "$next" -lt "$end" ]; do
      "$@" || true
      next=$(( next + period * 1000000000 ))
      local left=$(( (next < end ? next : end) - $(date +%s%N) ))
      if [ "$left" -gt 0 ]; then sleep "$(python3 -c "print($left/1e9)")"; fi
    done
    return 0
  }
  export -f every scrape snmp_walk
  export background_s token web_port snmp_port bin
  cost "${daemons[@]}" -- bash -c 'every 1 "$bin/dmictl" --json show 1 >/dev/null' >"$work/bg.walk1s"
  cost "${daemons[@]}" -- bash -c 'every 15 scrape' >"$work/bg.scrape15s"
  cost "${daemons[@]}" -- bash -c 'every 60 snmp_walk' >"$work/bg.snmp60s"
  kill "$dmiweb_pid" "$dmisnmp_pid" "$snmpd_pid" 2>/dev/null || true
  wait "$dmiweb_pid" "$dmisnmp_pid" "$snmpd_pid" 2>/dev/null || true
  stop_system
}

python3 "$root/bench/machine.py" 16 32 >"$work/m512.toml"
measure_machine builtin
measure_machine m512 "$work/m512.toml"
measure_events m512e "$work/m512.toml" 512
measure_background "$work/m512.toml"
record load_end "$(load_now)"
stop_hog

python3 - "$work" "$rounds" "$process_gets" "$gets" "$busy" "$background_s" "$(nproc)" <<'EOF'
import glob, json, os, re, statistics, sys
work, rounds, process_gets, gets, busy, window, cpus = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1", int(sys.argv[6]), int(sys.argv[7])
r = dict(line.rstrip("\n").split("=", 1) for line in open(os.path.join(work, "results.txt")))
def load(path):
    return json.load(open(path))
def rounds_of(pattern):
    return [os.path.join(work, pattern.format(i)) for i in range(1, rounds + 1)]
def spread(values, fmt):
    if not values: return None, "not measured"
    v = sorted(values); med = statistics.median(v)
    return med, f"{fmt.format(med)} ({fmt.format(v[0])}-{fmt.format(v[-1])})"
def ratio(values_a, values_b, fmt="{:.2f}"):
    # The ratio of each round's pair, then their median and spread.
    pairs = [a / b for a, b in zip(values_a, values_b) if a and b]
    return spread(pairs, fmt)[1] if pairs else "-"
def server_cpu(c, names=None):
    return sum(v for k, v in c["server_cpu_s"].items() if names is None or k in names)

rows = []
load_text = r["load_start"] + " at the start, " + r["load_end"] + " at the end" + (
    f"; a CPU hog (ntorsa-bench-hog) on each of the {cpus} processors throughout" if busy else "; no hog")
for name, label in (("builtin", "built-in machine"), ("m512", "512 devices")):
    walks = [load(p) for p in rounds_of(name + ".walk.{}")]
    values = [int(open(p).read()) for p in rounds_of(name + ".walk_values.{}")]
    rate = [n / w["wall_s"] for n, w in zip(values, walks)]
    srv_v = [server_cpu(w) / n * 1e6 for n, w in zip(values, walks)]
    cli_v = [w["client_cpu_s"] / n * 1e6 for n, w in zip(values, walks)]
    gets_ = [load(p) for p in rounds_of(name + ".get.{}.json")]
    getcost = [load(p) for p in rounds_of(name + ".getcost.{}")]
    n_gets = gets + 200
    srv_g = [server_cpu(c) / n_gets * 1e6 for c in getcost]
    cli_g = [c["client_cpu_s"] / n_gets * 1e6 for c in getcost]
    across = [load(p) for p in rounds_of(name + ".across.{}.json")]
    procs = [load(p) for p in glob.glob(os.path.join(work, name + ".process.*"))]
    proc_ms = [c["wall_s"] * 1e3 for c in procs]
    proc_cpu = [(server_cpu(c) + c["client_cpu_s"]) * 1e3 for c in procs]
    peer = os.path.exists(os.path.join(work, name + ".peerwalk.1"))
    if peer:
        pw = [load(p) for p in rounds_of(name + ".peerwalk.{}")]
        pv = [int(open(p).read()) for p in rounds_of(name + ".peerwalk_values.{}")]
        prate = [n / w["wall_s"] for n, w in zip(pv, pw)]
        psrv_v = [server_cpu(w) / n * 1e6 for n, w in zip(pv, pw)]
        pcli_v = [w["client_cpu_s"] / n * 1e6 for n, w in zip(pv, pw)]
        pgc = [load(p) for p in rounds_of(name + ".peergetcost.{}")]
        pget_us = [float(re.search(r"per_req_us=([\d.]+)", open(p).read()).group(1))
                   for p in rounds_of(name + ".peerget.{}.txt")]
        psrv_g = [server_cpu(c) / gets * 1e6 for c in pgc]
        pcli_g = [c["client_cpu_s"] / gets * 1e6 for c in pgc]
        pprocs = [load(p) for p in glob.glob(os.path.join(work, name + ".peerprocess.*"))]
        pproc_ms = [c["wall_s"] * 1e3 for c in pprocs]
        pproc_cpu = [(server_cpu(c) + c["client_cpu_s"]) * 1e3 for c in pprocs]
    else:
        prate = psrv_v = pcli_v = pget_us = psrv_g = pcli_g = pproc_ms = pproc_cpu = []
    def peer_text(values, fmt, what):
        return f"{what}: {spread(values, fmt)[1]}" if values else "not measured"
    walk_goal = ">= 2.0 busy" if busy else ">= 4.0"
    rows.append((f"walk, {label} (`dmictl --json show 1`, {values[0]:,} values), values/s",
                 spread(rate, "{:,.0f}")[1], peer_text(prate, "{:,.0f}", "snmpbulkwalk -Cr50"),
                 ratio(rate, prate), walk_goal))
    rows.append((f"CPU per walked value, {label}: servers (dmisl + ntorsa) / client, us",
                 f"{spread(srv_v, '{:.2f}')[1]} / {spread(cli_v, '{:.2f}')[1]}",
                 f"snmpd / snmpbulkwalk: {spread(psrv_v, '{:.2f}')[1]} / {spread(pcli_v, '{:.2f}')[1]}" if peer else "not measured",
                 ratio(srv_v, psrv_v), "<= 1.0 (servers)"))
    p50 = [g["p50_us"] for g in gets_]
    rows.append((f"get in one session, {label} ({gets:,} gets a round): p50 / p99 / p99.9 us",
                 f"{spread(p50, '{:.0f}')[1]} / {spread([g['p99_us'] for g in gets_], '{:.0f}')[1]} / "
                 f"{spread([g['p999_us'] for g in gets_], '{:.0f}')[1]}",
                 peer_text(pget_us, "{:.1f}", "GET in one session (mean)"), ratio(p50, pget_us),
                 "<= 0.5, p99.9 < 5000 busy" if busy else "<= 0.25, p99.9 < 2000"))
    rows.append((f"CPU per get in one session, {label}: servers / client, us",
                 f"{spread(srv_g, '{:.1f}')[1]} / {spread(cli_g, '{:.1f}')[1]}",
                 f"snmpd / getloop: {spread(psrv_g, '{:.1f}')[1]} / {spread(pcli_g, '{:.1f}')[1]}" if peer else "not measured",
                 ratio(srv_g, psrv_g), "<= 1.0 (servers)"))
    rows.append((f"get in one session, each get another row ({across[0]['rows']} rows), {label}: p50 / p99 / p99.9 us",
                 f"{spread([g['p50_us'] for g in across], '{:.0f}')[1]} / {spread([g['p99_us'] for g in across], '{:.0f}')[1]} / "
                 f"{spread([g['p999_us'] for g in across], '{:.0f}')[1]}", "", "",
                 "p99.9 < 5000 busy" if busy else "p99.9 < 2000"))
    # One run costs less than a clock tick of CPU: the mean over all runs, not each run's.
    def mean(values): return f"{sum(values) / len(values):.1f}" if values else "-"
    rows.append((f"get as a whole process (`dmictl get`), {label}: ms / mean CPU ms of every process",
                 f"{spread(proc_ms, '{:.2f}')[1]} / {mean(proc_cpu)}",
                 f"snmpget: {spread(pproc_ms, '{:.2f}')[1]} / {mean(pproc_cpu)}" if peer else "not measured",
                 f"{statistics.median(proc_ms) / statistics.median(pproc_ms):.2f}" if pproc_ms else "-", "<= 0.5"))
    rows.append((f"peak RSS after the rounds, {label}: ntorsa / dmisl MiB",
                 f"{int(r[name + '.ntorsa_kib']) / 1024:.1f} / {int(r[name + '.dmisl_kib']) / 1024:.1f}", "", "",
                 "<= 12 / <= 24 at 512"))
count, rate = r["m512e.events"].split()
rows.append((f"events stored per second, 512 disks predicting at once ({count} stored)", f"{int(rate):,}", "", "",
             ">= 50,000 busy" if busy else ">= 50,000"))
# A scrape is answered from dmiweb's last walk and starts the next one when that is older than
# its refresh interval: what one costs is what the window of a scrape every 15 s cost past the
# idle window, per scrape.
idle = load(os.path.join(work, "bg.idle"))
scrape = load(os.path.join(work, "bg.scrape15s"))
scrapes = (window + 14) // 15
rows.append((f"one Prometheus scrape of dmiweb /metrics every 15 s, 512 devices: CPU ms of the daemons a scrape ({scrapes} in {window} s)",
             f"{(server_cpu(scrape) - server_cpu(idle)) / scrapes * 1e3:.1f}", "", "", ""))
print(f"Load: {load_text}.")
print()
print("| what | NtOrsa | net-snmp (same minute) | ratio (per round) | goal |")
print("|---|---|---|---|---|")
for row in rows:
    print("| " + " | ".join(row) + " |")
print()
print(f"Background, 512 devices: CPU of each daemon over {window} s, % of one core")
print()
print("| clients | dmisl | ntorsa | dmiweb | dmisnmp | all | goal |")
print("|---|---|---|---|---|---|---|")
for key, label, goal in (("bg.idle", "none", "0"), ("bg.walk1s", "a manager walking the component every 1 s", "< 1%"),
                         ("bg.scrape15s", "a scrape every 15 s", "< 0.1%"), ("bg.snmp60s", "an SNMP walk every 60 s", "< 0.1%")):
    c = load(os.path.join(work, key))
    per = {k: v / window * 100 for k, v in c["server_cpu_s"].items()}
    print(f"| {label} | " + " | ".join(f"{per[k]:.2f}" for k in ("dmisl", "ntorsa", "dmiweb", "dmisnmp")) +
          f" | {sum(per.values()):.2f} | {goal} |")
print()
print("Google Benchmark (same run):")
for line in open(os.path.join(work, "gbench.txt")):
    print("  " + line.rstrip())
EOF
