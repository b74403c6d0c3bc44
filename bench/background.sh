#!/usr/bin/env bash
# What the daemons cost in the background at 512 disks, round after round: CPU of every
# NtOrsa process (dmisl, the service, dmiweb, dmisnmp; snmpd beside them) over windows with no
# client, with a Prometheus-style scrape of dmiweb's /metrics every 15 s and with an SNMP bulk
# walk of the whole subtree through snmpd and dmisnmp every 60 s. bench.sh measures one window
# of each among everything else; this runs only these, several times, for their spread.
#
# usage: bench/background.sh [--rounds N] [--window S] [--busy] [--dmiweb PATH] [--only KINDS]
#   --rounds N      windows of each kind (default 3); figures are medians with lowest-highest
#   --window S      length of each window in seconds (default 60)
#   --busy          a CPU hog on every core (ntorsa-bench-hog, normal priority) throughout
#   --dmiweb PATH   the dmiweb program to measure (default build/bin/dmiweb), to compare builds
#   --only KINDS    the windows to measure, of idle, scrape15, snmp60 (default all three)
# CPU is utime + stime of each process from /proc before and after a window. Everything runs
# in a private state directory under /tmp on 127.0.0.1 and is removed after.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD bin=$PWD/build/bin
rounds=3 window=60 busy=0 dmiweb=$bin/dmiweb kinds="idle scrape15 snmp60"
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --window) window=$2; shift 2 ;;
    --busy) busy=1; shift ;;
    --dmiweb) dmiweb=$2; shift 2 ;;
    --only) kinds=${2//,/ }; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "background: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
case $rounds$window in *[!0-9]*) echo "background: --rounds and --window take whole numbers" >&2; exit 2 ;; esac
[ "$rounds" -ge 1 ] && [ "$window" -ge 15 ] || { echo "background: at least 1 round of 15 s" >&2; exit 2; }
[ -x /usr/sbin/snmpd ] && command -v snmpbulkwalk >/dev/null || { echo "background: needs snmpd and snmp" >&2; exit 1; }

work=$(mktemp -d /tmp/ntorsa-background.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
free_port() {  # tcp|udp
  python3 -c "import socket,sys;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM if sys.argv[1]=='udp' else socket.SOCK_STREAM);s.bind(('127.0.0.1',0));print(s.getsockname()[1])" "$1"
}
load_now() { echo "$(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

if [ $busy = 1 ]; then
  "$bin/ntorsa-bench-hog" --seconds $(( rounds * window * 3 + 300 )) & pids+=($!)
fi
state=$work/state
mkdir -m 0700 "$state" "$state/snmp"
export NTORSA_STATE_DIR=$state NTORSA_DMISL_AUTOSTART=0 NTORSA_MACHINE=$work/m512.toml
python3 "$root/bench/machine.py" 16 32 >"$NTORSA_MACHINE"
"$bin/amslib-install" >/dev/null
"$bin/dmisl" 2>>"$work/dmisl.out" & pids+=($!); dmisl=$!
for _ in $(seq 200); do [ -S "$state/dmisl.sock" ] && break; sleep 0.05; done
"$bin/ntorsa" -debug >"$work/ntorsa.out" 2>&1 </dev/null & pids+=($!); ntorsa=$!
for _ in $(seq 600); do "$bin/dmictl" row 1 5 --first >/dev/null 2>&1 && break; sleep 0.1; done
snmp_port=$(free_port udp)
printf '%s\n' "agentaddress udp:127.0.0.1:$snmp_port" "rocommunity public 127.0.0.1" "master agentx" \
  "agentXSocket $state/snmp/agentx.sock" "agentxTimeout 30" "dontLogTCPWrappersConnects yes" >"$state/snmp/snmpd.conf"
SNMP_PERSISTENT_DIR=$state/snmp /usr/sbin/snmpd -f -C -I -smux,mteTrigger,mteTriggerConf \
  -c "$state/snmp/snmpd.conf" -LF w "$work/snmpd.log" >/dev/null 2>&1 & pids+=($!); snmpd=$!
for _ in $(seq 100); do [ -S "$state/snmp/agentx.sock" ] && break; sleep 0.05; done
"$bin/dmisnmp" -x "$state/snmp/agentx.sock" --timeout-ms 25000 >"$work/dmisnmp.out" 2>&1 & pids+=($!); dmisnmp=$!
web_port=$(free_port tcp)
token=$("$bin/dmiweb" token add read --note bench 2>/dev/null)
"$dmiweb" --port "$web_port" >"$work/dmiweb.out" 2>&1 & pids+=($!); web=$!
for _ in $(seq 200); do curl -sf -o /dev/null "http://127.0.0.1:$web_port/" && break; sleep 0.05; done
scrape() { curl -sf -o /dev/null -H "Authorization: Bearer $token" "http://127.0.0.1:$web_port/metrics"; }
snmp_walk() { snmpbulkwalk -v2c -c public -Cr50 -On -t 30 -r 0 "127.0.0.1:$snmp_port" .1.3.6.1.4.1.99999.2 >/dev/null; }
scrape || { echo "background: dmiweb does not answer"; cat "$work/dmiweb.out"; exit 1; } >&2

# WINDOW NAME PERIOD COMMAND...: COMMAND every PERIOD seconds from the window's start (none
# with PERIOD 0), then one line: NAME and the CPU ticks of each process over the window.
names=(dmisl ntorsa dmiweb dmisnmp snmpd)
procs=("$dmisl" "$ntorsa" "$web" "$dmisnmp" "$snmpd")
measure() {
  local name=$1 period=$2; shift 2
  local before=() after=() start end next
  for p in "${procs[@]}"; do before+=("$(cpu_ticks "$p")"); done
  start=$(date +%s%N); end=$(( start + window * 1000000000 )); next=$start
  while :; do
    if [ "$period" -gt 0 ] && [ "$next" -lt "$end" ]; then "$@" || true; next=$(( next + period * 1000000000 )); fi
    local until=$(( period > 0 && next < end ? next : end )) now
    now=$(date +%s%N)
    [ "$now" -lt "$until" ] && sleep "$(python3 -c "print(($until - $now) / 1e9)")"
    [ "$(date +%s%N)" -ge "$end" ] && break
  done
  for p in "${procs[@]}"; do after+=("$(cpu_ticks "$p")"); done
  local line=$name i
  for i in "${!procs[@]}"; do line+=" $(( after[i] - before[i] ))"; done
  echo "$line" >>"$work/windows"
}
echo "background: $rounds rounds of $window s windows, load $(load_now)" >&2
load_start=$(load_now)
for r in $(seq "$rounds"); do
  for kind in $kinds; do
    case $kind in
      idle) measure idle 0 ;;
      scrape15) measure scrape15 15 scrape ;;
      snmp60) measure snmp60 60 snmp_walk ;;
      *) echo "background: no window $kind (idle, scrape15, snmp60)" >&2; exit 2 ;;
    esac
  done
  echo "background: round $r done, load $(load_now)" >&2
done
python3 - "$work/windows" "$window" "$(getconf CLK_TCK)" "$load_start" "$(load_now)" "$busy" "$dmiweb" <<'EOF'
import statistics, sys
path, window, tick, load_start, load_end, busy, dmiweb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), *sys.argv[4:]
names = ["dmisl", "ntorsa", "dmiweb", "dmisnmp", "snmpd"]
rows = {}
for line in open(path):
    kind, *ticks = line.split()
    rows.setdefault(kind, []).append([int(t) / tick for t in ticks])
def pct(seconds): return seconds / window * 100
def spread(values, fmt="{:.3f}"):
    v = sorted(values)
    return f"{fmt.format(statistics.median(v))} ({fmt.format(v[0])}-{fmt.format(v[-1])})"
print(f"Load {load_start} at the start, {load_end} at the end; {'a CPU hog on every processor' if busy == '1' else 'no hog'}; dmiweb {dmiweb}")
print()
print(f"| {window} s with | " + " | ".join(names) + " | NtOrsa's (all but snmpd) | goal |")
print("|---|" + "---|" * (len(names) + 2))
for kind, label, goal in (("idle", "no client", "0"), ("scrape15", "a scrape every 15 s", "< 0.1"),
                          ("snmp60", "an SNMP walk every 60 s", "< 0.1")):
    windows = rows.get(kind, [])
    if not windows: continue
    cells = [spread([pct(w[i]) for w in windows]) for i in range(len(names))]
    ours = spread([pct(sum(w[:4])) for w in windows])
    print(f"| {label} ({len(windows)} windows), % of a core | " + " | ".join(cells) + f" | {ours} | {goal} |")
EOF
