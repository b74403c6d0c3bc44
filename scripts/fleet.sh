#!/usr/bin/env bash
# A fleet on one machine: N hosts, each a network namespace on a bridge of the fleet's own
# (10.77.0.0/16, inside the namespaces made here alone) running its own dmisl, service
# (ntorsa -debug on the default machine) and dmiweb (on its address, HTTPS with a
# certificate of the run's own CA, a read token). A monitoring namespace on the same bridge
# runs a real Prometheus (file_sd targets, a bearer credentials file, the CA file, the rules of
# packaging/prometheus/), a real Alertmanager and a webhook receiver that records what
# arrives. The run:
#   1. measures each host's RSS and CPU while nobody scrapes it, then while Prometheus scrapes;
#   2. lets the predicting disk of one host predict its failure and measures the time from
#      the event to the webhook;
#   3. kills dmisl (kill -9) on a tenth of the hosts, the predicting one among them, starts it
#      again after a scrape interval, and measures how long each host takes to read its
#      component again;
#   4. checks that every host is up, that the alert never resolved and that no scrape failed.
# With FLEET_SNMP=1 each host also runs snmpd with dmisnmp as its AgentX sub-agent, sending
# its notifications to snmptrapd in the monitoring namespace, and the prediction's
# notification must arrive there too;
# then prints a table, removes everything it made (also when interrupted) and exits 0 when
# every check held, 1 when one did not, 77 when it cannot run here (not root, a tool missing).
#
# Usage: sudo scripts/fleet.sh [N]   (default 10; build first: cmake --build --preset release)
# Settings: FLEET_SCRAPE (15: the scrape and evaluation interval, s), FLEET_MEASURE (30: each
# CPU window, s), FLEET_REFRESH (dmiweb's --refresh, s), NTORSA_CLOCK_SCALE (1: the
# service's poll once a real minute), NTORSA_BIN (build/bin), FLEET_KEEP=1 keeps the run's
# folder (logs, the webhook's record, the per-host figures in hosts.tsv), FLEET_SNMP=1 adds
# SNMP.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
hosts="${1:-10}"
scrape="${FLEET_SCRAPE:-15}"
measure="${FLEET_MEASURE:-30}"
refresh=()
[ -n "${FLEET_REFRESH:-}" ] && refresh=(--refresh "$FLEET_REFRESH")
snmp="${FLEET_SNMP:-0}"
scale="${NTORSA_CLOCK_SCALE:-1}"
bin="${NTORSA_BIN:-$PWD/build/bin}"
rules="$PWD/packaging/prometheus/ntorsa-rules.yml"
if ! [[ "$hosts" =~ ^[0-9]+$ ]] || ((hosts < 1 || hosts > 1000)); then
  echo "usage: fleet.sh [N]   (N hosts, 1 to 1000)" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "fleet: SKIP: needs root (network namespaces and a bridge)"
  exit 77
fi
for tool in ip unshare prometheus prometheus-alertmanager openssl python3 curl; do
  if ! command -v "$tool" >/dev/null; then
    echo "fleet: SKIP: no $tool (scripts/install-deps.sh fleet installs it)"
    exit 77
  fi
done
if [ "$snmp" = 1 ]; then
  for tool in snmpd snmptrapd snmpget; do
    if ! command -v "$tool" >/dev/null; then
      echo "fleet: SKIP: no $tool (scripts/install-deps.sh snmp installs it)"
      exit 77
    fi
  done
  [ -x "$bin/dmisnmp" ] || { echo "fleet: $bin/dmisnmp is missing; build first" >&2; exit 2; }
fi
for program in dmisl ntorsa dmictl dmiweb; do
  [ -x "$bin/$program" ] || { echo "fleet: $bin/$program is missing; build first" >&2; exit 2; }
done

run="$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
work="$(mktemp -d /tmp/ntorsa-fleet.XXXXXX)"
mon="ntorsa-fleet-$run-mon"
namespaces=()
pids=()

cleanup() {
  trap '' INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  # Bounded: what does not end within 10 s of SIGTERM is killed.
  for _ in $(seq 1 100); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1 && break; done
    ((alive)) || break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  if [ "${FLEET_KEEP:-0}" = 1 ]; then echo "fleet: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'echo "fleet: interrupted" >&2; exit 130' INT TERM

say() { echo "fleet: $*" >&2; }
fail() { say "$*"; exit 1; }
now() { date +%s.%N; }
# Waits up to $1 seconds for the command after it to succeed, looking every 0.2 s.
wait_for() {
  local deadline=$(($(date +%s) + $1))
  shift
  while ! "$@"; do
    (($(date +%s) < deadline)) || return 1
    sleep 0.2
  done
}
# Starts a program (not a shell function: its process id is the program's) in the
# background, kept for the cleanup; its process id in $started.
start() {
  local log="$1"
  shift
  "$@" >"$log" 2>&1 &
  started=$!
  disown "$started"
  pids+=("$started")
}
host_name() { printf 'host-%03d' "$1"; }
host_address() { echo "10.77.$((($1 - 1) / 250 + 1)).$((($1 - 1) % 250 + 2))"; }
host_ns() { echo "ntorsa-fleet-$run-h$1"; }
host_dir() { echo "$work/$(host_name "$1")"; }
in_mon() { ip netns exec "$mon" "$@"; }
# What every host's programs share; each has its own state directory (host_state).
export NTORSA_LOG=stderr NTORSA_DMISL_AUTOSTART=0 NTORSA_AMSLIB_SYSLOG=0 NTORSA_CLOCK_SCALE="$scale"
host_state() { echo "NTORSA_STATE_DIR=$(host_dir "$1")/state"; }
dmictl_on() {
  local i="$1"
  shift
  env "$(host_state "$i")" "$bin/dmictl" "$@"
}

# --- The network: a bridge in the monitoring namespace, one veth to each host.
say "run $run: $hosts hosts in $work"
ip netns add "$mon" || fail "cannot make network namespaces"
namespaces+=("$mon")
ip -n "$mon" link set lo up
ip -n "$mon" link add br0 type bridge
ip -n "$mon" addr add 10.77.0.1/16 dev br0
ip -n "$mon" link set br0 up
for i in $(seq 1 "$hosts"); do
  ns="$(host_ns "$i")"
  ip netns add "$ns" || fail "cannot make namespace $ns"
  namespaces+=("$ns")
  ip link add eth0 netns "$ns" type veth peer name "h$i" netns "$mon" || fail "no veth for $ns"
  ip -n "$mon" link set "h$i" master br0 up
  ip -n "$ns" addr add "$(host_address "$i")/16" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
done

# --- The run's CA, a certificate per host naming its address, one read token for all.
mkdir -m 0700 "$work/prometheus"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=NtOrsa fleet test CA $run" -keyout "$work/ca.key" -out "$work/prometheus/ca.pem" \
  2>/dev/null || fail "openssl cannot make the CA"
for i in $(seq 1 "$hosts"); do
  dir="$(host_dir "$i")"
  mkdir -m 0700 "$dir" "$dir/state" "$dir/tls"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=$(host_name "$i")" -keyout "$dir/tls/key.pem" -out "$dir/tls/req.pem" 2>/dev/null &&
    openssl x509 -req -in "$dir/tls/req.pem" -CA "$work/prometheus/ca.pem" -CAkey "$work/ca.key" \
      -CAcreateserial -days 2 -out "$dir/tls/cert.pem" \
      -extfile <(echo "subjectAltName=IP:$(host_address "$i")") 2>/dev/null ||
    fail "openssl cannot make the certificate of $(host_name "$i")"
done
env "$(host_state 1)" "$bin/dmiweb" token add read --note prometheus >"$work/prometheus/token" \
  2>/dev/null || fail "dmiweb cannot make a token"
chmod 0600 "$work/prometheus/token"
for i in $(seq 2 "$hosts"); do cp -p "$(host_dir 1)/state/dmiweb-tokens" "$(host_dir "$i")/state/"; done

# --- The hosts: dmisl, the service, dmiweb; each phase for every host, then its wait.
declare -A dmisl_pid ntorsa_pid web_pid snmpd_pid dmisnmp_pid
start_dmisl() {
  start "$(host_dir "$1")/dmisl.log" ip netns exec "$(host_ns "$1")" \
    env "$(host_state "$1")" "$bin/dmisl" --foreground
  dmisl_pid[$1]=$started
}
answers() { dmictl_on "$1" components >/dev/null 2>&1; }
registered() { dmictl_on "$1" get 1 15 1 4 >/dev/null 2>&1; }
all_hosts() {
  local check="$1" i
  for i in $(seq 1 "$hosts"); do "$check" "$i" || return 1; done
}
started_at=$(now)
for i in $(seq 1 "$hosts"); do start_dmisl "$i"; done
wait_for 120 all_hosts answers || fail "dmisl did not answer on every host within 120 s"
for i in $(seq 1 "$hosts"); do
  start "$(host_dir "$i")/ntorsa.log" ip netns exec "$(host_ns "$i")" \
    env "$(host_state "$i")" "$bin/ntorsa" -debug
  ntorsa_pid[$i]=$started
done
wait_for 300 all_hosts registered || fail "the service did not register on every host within 300 s"
# Hold every predicting disk: its next poll a million ticks away.
for i in $(seq 1 "$hosts"); do
  dmictl_on "$i" set 1 15 1 4 1000000 >/dev/null || fail "cannot hold the disk of $(host_name "$i")"
done
for i in $(seq 1 "$hosts"); do
  dir="$(host_dir "$i")"
  start "$dir/dmiweb.log" ip netns exec "$(host_ns "$i")" unshare --uts \
    sh -c 'hostname "$0" && exec "$@"' "$(host_name "$i")" env "$(host_state "$i")" \
    "$bin/dmiweb" --listen "$(host_address "$i")" --allow-remote --port 8470 \
    --tls-cert "$dir/tls/cert.pem" --tls-key "$dir/tls/key.pem" "${refresh[@]}"
  web_pid[$i]=$started
done
token="$(cat "$work/prometheus/token")"
# The host's /metrics as Prometheus gets it, from the monitoring namespace.
metrics_of() {
  in_mon curl -s --max-time 5 --cacert "$work/prometheus/ca.pem" \
    -H "Authorization: Bearer $token" "https://$(host_address "$1"):8470/metrics"
}
web_up() { metrics_of "$1" | grep -qx 'ntorsa_up 1'; }
wait_for 180 all_hosts web_up || fail "dmiweb did not answer on every host within 180 s"
if [ "$snmp" = 1 ]; then
  # SNMP: snmpd on each host's address, dmisnmp its sub-agent, snmptrapd the sink of them all.
  printf 'disableAuthorization yes\n' >"$work/snmptrapd.conf"
  start "$work/snmptrapd.log" ip netns exec "$mon" snmptrapd -f -C -c "$work/snmptrapd.conf" \
    -On -Lf "$work/traps.log" udp:10.77.0.1:10162
  for i in $(seq 1 "$hosts"); do
    dir="$(host_dir "$i")"
    mkdir -m 0700 "$dir/snmp"
    cat >"$dir/snmpd.conf" <<EOF
agentaddress udp:$(host_address "$i"):161
rocommunity fleet 10.77.0.0/16
master agentx
agentXSocket $dir/agentx.sock
agentxTimeout 10
agentxRetries 0
trap2sink 10.77.0.1:10162 fleet
EOF
    start "$dir/snmpd.log" ip netns exec "$(host_ns "$i")" env SNMP_PERSISTENT_DIR="$dir/snmp" \
      snmpd -f -C -I -smux,mteTrigger,mteTriggerConf -c "$dir/snmpd.conf" -Lf "$dir/snmpd.out"
    snmpd_pid[$i]=$started
  done
  for i in $(seq 1 "$hosts"); do
    dir="$(host_dir "$i")"
    wait_for 60 test -S "$dir/agentx.sock" || fail "snmpd did not start on $(host_name "$i")"
    start "$dir/dmisnmp.log" ip netns exec "$(host_ns "$i")" env "$(host_state "$i")" \
      "$bin/dmisnmp" --agentx-socket "$dir/agentx.sock"
    dmisnmp_pid[$i]=$started
  done
  # The component table's first name, through snmpd and dmisnmp, from the monitoring side.
  snmp_up() {
    in_mon snmpget -v2c -c fleet -t 2 -r 0 "$(host_address "$1")" .1.3.6.1.4.1.99999.2.1.1.2.1 \
      2>/dev/null | grep -q STRING
  }
  wait_for 180 all_hosts snmp_up || fail "dmisnmp did not answer on every host within 180 s"
fi
say "$hosts hosts ready in $(python3 -c "print(round($(now) - $started_at, 1))") s"

# CPU time (ns on a CPU, summed over the threads) and RSS (KiB) of a host's programs.
host_usage() {
  local cpu=0 rss=0 pid
  for pid in "${dmisl_pid[$1]}" "${ntorsa_pid[$1]}" "${web_pid[$1]}" "${snmpd_pid[$1]:-}" \
    "${dmisnmp_pid[$1]:-}"; do
    [ -n "$pid" ] && [ -r "/proc/$pid/status" ] || continue
    cpu=$((cpu + $(cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}')))
    rss=$((rss + $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")))
  done
  echo "$cpu $rss"
}
# Writes "host cpu_before cpu_after rss" lines for a window of $measure seconds.
measure_window() {
  local out="$1" i
  declare -A before
  for i in $(seq 1 "$hosts"); do before[$i]=$(host_usage "$i" | cut -d' ' -f1); done
  sleep "$measure"
  : >"$out"
  for i in $(seq 1 "$hosts"); do
    read -r ticks rss < <(host_usage "$i")
    echo "$i ${before[$i]} $ticks $rss" >>"$out"
  done
}
say "measuring ${measure} s with nobody scraping"
measure_window "$work/idle.txt"

# --- Monitoring: the webhook receiver, Alertmanager, Prometheus.
webhook_port=9099
cat >"$work/webhook.py" <<'EOF'
# Records each notification Alertmanager posts, with the time it arrived, one JSON line each.
import http.server, json, sys, time
record = open(sys.argv[2], "a", buffering=1)
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        record.write(json.dumps({"arrived": time.time(), "body": json.loads(body)}) + "\n")
        self.send_response(200)
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Hook).serve_forever()
EOF
start "$work/webhook.log" ip netns exec "$mon" python3 "$work/webhook.py" "$webhook_port" "$work/webhook.jsonl"
cat >"$work/alertmanager.yml" <<EOF
route:
  receiver: webhook
  group_by: [alertname, instance, device]
  group_wait: 0s
  group_interval: 5s
  repeat_interval: 1h
receivers:
  - name: webhook
    webhook_configs:
      - url: http://127.0.0.1:$webhook_port/
        send_resolved: true
EOF
start "$work/alertmanager.log" ip netns exec "$mon" prometheus-alertmanager \
  --config.file="$work/alertmanager.yml" --storage.path="$work/alertmanager" \
  --web.listen-address=127.0.0.1:9093 --cluster.listen-address=
mkdir -p "$work/prometheus/targets"
python3 - "$hosts" "$work/prometheus/targets/fleet.yml" <<'EOF'
import sys
n, path = int(sys.argv[1]), sys.argv[2]
with open(path, "w") as out:
    out.write("- targets:\n")
    for i in range(1, n + 1):
        out.write(f"    - 10.77.{(i - 1) // 250 + 1}.{(i - 1) % 250 + 2}:8470\n")
    out.write("  labels:\n    fleet: test\n")
EOF
cat >"$work/prometheus/prometheus.yml" <<EOF
global:
  scrape_interval: ${scrape}s
  evaluation_interval: ${scrape}s
rule_files: [$rules]
alerting:
  alertmanagers:
    - static_configs:
        - targets: [127.0.0.1:9093]
scrape_configs:
  - job_name: ntorsa
    scheme: https
    scrape_timeout: $((scrape * 2 / 3))s
    authorization:
      type: Bearer
      credentials_file: $work/prometheus/token
    tls_config:
      ca_file: $work/prometheus/ca.pem
    file_sd_configs:
      - files: [$work/prometheus/targets/*.yml]
EOF
start "$work/prometheus.log" ip netns exec "$mon" prometheus --config.file="$work/prometheus/prometheus.yml" \
  --storage.tsdb.path="$work/prometheus/data" --web.listen-address=127.0.0.1:9090
# An instant PromQL query's result as JSON.
promql() { in_mon curl -s --max-time 10 --data-urlencode "query=$1" http://127.0.0.1:9090/api/v1/query; }
# The one number an instant query answers, or "none".
promql_number() {
  promql "$1" | python3 -c 'import json,sys
r = json.load(sys.stdin).get("data", {}).get("result", [])
print(r[0]["value"][1] if r else "none")' 2>/dev/null || echo none
}
all_up() { [ "$(promql_number 'count(up{job="ntorsa"} == 1)')" = "$hosts" ]; }
wait_for 180 all_up || fail "Prometheus did not see every host up within 180 s"
scraping_since=$(date +%s)
say "Prometheus scrapes all $hosts; measuring ${measure} s while scraped"
measure_window "$work/scraped.txt"

# --- A failing disk: the predicting disk of the first host is polled on the next tick.
predicting=1
if [ "$snmp" = 1 ]; then
  # snmptrapd logs the sender's address and, numerically, the notification ntorsaDmiEvent; a
  # watcher notes when it first does (every 0.1 s, for at most 10 minutes).
  trap_arrived() {
    grep -q "\[$(host_address "$predicting")\]" "$work/traps.log" 2>/dev/null &&
      grep -q "1\.3\.6\.1\.4\.1\.99999\.2\.4\.0\.1" "$work/traps.log"
  }
  (
    for _ in $(seq 1 6000); do
      trap_arrived && now >"$work/trap-arrived" && exit 0
      sleep 0.1
    done
  ) &
  pids+=("$!")
fi
dmictl_on "$predicting" set 1 15 1 4 1 >/dev/null || fail "cannot let the disk loose"
event_time() {
  dmictl_on "$predicting" --json events --all --limit 1000 2>/dev/null | python3 -c 'import json,sys
times = [json.loads(l).get("time_ms") for l in sys.stdin if l.strip()]
times = [t for t in times if t]
print(min(times) / 1000 if times else "")'
}
webhook_firing() {
  [ -s "$work/webhook.jsonl" ] && python3 - "$work/webhook.jsonl" "$(host_address "$predicting"):8470" <<'EOF'
import json, sys
for line in open(sys.argv[1]):
    n = json.loads(line)
    for a in n["body"]["alerts"]:
        if (a["labels"].get("alertname") == "NtOrsaDiskFailurePredicted" and
                a["labels"].get("instance") == sys.argv[2] and a["status"] == "firing"):
            print(n["arrived"]); sys.exit(0)
sys.exit(1)
EOF
}
has_event() { [ -n "$(event_time)" ]; }
wait_for $((60 + 180 / scale)) has_event || fail "the disk did not predict its failure"
wait_for $((scrape * 4 + 30)) webhook_firing >/dev/null || fail "no alert reached the webhook"
event=$(event_time)
arrived=$(webhook_firing)
alert_latency=$(python3 -c "print(round($arrived - $event, 1))")
say "the alert reached the webhook ${alert_latency} s after the event"
trap_latency=-
if [ "$snmp" = 1 ]; then
  if wait_for 60 test -s "$work/trap-arrived"; then
    trap_latency=$(python3 -c "print(round($(cat "$work/trap-arrived") - $event, 1))")
    say "the notification reached snmptrapd ${trap_latency} s after the event"
  else
    say "no notification reached snmptrapd"
    trap_latency=never
  fi
fi

# --- dmisl killed on a tenth of the hosts, the failing one among them, and started again.
kills=$(((hosts + 9) / 10))
killed=()
for i in $(seq 1 "$kills"); do killed+=("$(((i - 1) * hosts / kills + 1))"); done
say "kill -9 of dmisl on ${#killed[@]} hosts: ${killed[*]}"
for i in "${killed[@]}"; do kill -9 "${dmisl_pid[$i]}"; done
sleep $((scrape + 5))
down_seen=$(promql_number "count(ntorsa_up == 0)")
declare -A restarted recovered
for i in "${killed[@]}"; do
  rm -f "$(host_dir "$i")/state/dmisl.sock"
  start_dmisl "$i"
  restarted[$i]=$(now)
done
# Each host's recovery: the first time its dmiweb reads the component again, each host
# looked at by a watcher of its own every 0.2 s, for at most 300 s.
watchers=()
for i in "${killed[@]}"; do
  (wait_for 300 web_up "$i" && now >"$work/recovered-$i") &
  watchers+=("$!")
  pids+=("$!")
done
wait "${watchers[@]}"
for i in "${killed[@]}"; do
  if [ -s "$work/recovered-$i" ]; then
    recovered[$i]=$(python3 -c "print(round($(cat "$work/recovered-$i") - ${restarted[$i]}, 1))")
  else
    recovered[$i]=never
  fi
done
# Two more rounds of scrape and evaluation, so a false resolve would have been sent.
sleep $((scrape * 2 + 10))

# --- The figures.
window=$(($(date +%s) - scraping_since))
in_mon curl -s --max-time 30 --data-urlencode "query=scrape_duration_seconds{job=\"ntorsa\"}[${window}s]" \
  http://127.0.0.1:9090/api/v1/query >"$work/scrape_durations.json"
up_now=$(promql_number 'count(up{job="ntorsa"} == 1)')
reading_now=$(promql_number 'count(ntorsa_up == 1)')
failed_scrapes=$(promql_number "sum(count_over_time(up{job=\"ntorsa\"}[${window}s])) - sum(sum_over_time(up{job=\"ntorsa\"}[${window}s]))")
failed_on_failing=$(promql_number "count_over_time(up{instance=\"$(host_address "$predicting"):8470\"}[${window}s]) - sum_over_time(up{instance=\"$(host_address "$predicting"):8470\"}[${window}s])")
still_firing=$(in_mon curl -s --max-time 10 'http://127.0.0.1:9093/api/v2/alerts?filter=alertname%3D%22NtOrsaDiskFailurePredicted%22' |
  python3 -c 'import json,sys; print(sum(1 for a in json.load(sys.stdin) if a["status"]["state"] == "active"))')
for i in $(seq 1 "$hosts"); do echo "$i ${recovered[$i]:--}"; done >"$work/recovered.txt"

python3 - "$work" "$hosts" "$measure" <<'EOF'
import json, statistics, sys
work, hosts, measure = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
def window(name):
    out = {}
    for line in open(f"{work}/{name}.txt"):
        i, before, after, rss = line.split()
        out[int(i)] = ((int(after) - int(before)) / 1e9 / measure * 100, int(rss) / 1024)
    return out
idle, scraped = window("idle"), window("scraped")
recovered = dict(line.split() for line in open(f"{work}/recovered.txt"))
durations = sorted(float(v) for s in json.load(open(f"{work}/scrape_durations.json"))["data"]["result"]
                   for _, v in s["values"])
def pct(values, q):
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")
rows = []
for i in range(1, hosts + 1):
    rows.append((f"host-{i:03d}", idle[i][1], idle[i][0], scraped[i][1], scraped[i][0], recovered[str(i)]))
with open(f"{work}/hosts.tsv", "w") as out:
    out.write("host\trss_idle_mib\tcpu_idle_pct\trss_scraped_mib\tcpu_scraped_pct\trecovery_s\n")
    for r in rows:
        out.write("%s\t%.1f\t%.3f\t%.1f\t%.3f\t%s\n" % r)
print()
if hosts <= 20:
    print("%-9s %12s %12s %14s %14s %10s" % ("host", "RSS idle MiB", "CPU idle %", "RSS scraped MiB", "CPU scraped %", "recovery s"))
    for r in rows:
        print("%-9s %12.1f %12.3f %14.1f %14.3f %10s" % r)
    print()
def spread(values):
    return "%.3f / %.3f / %.3f" % (min(values), statistics.median(values), max(values))
print("%-44s %s" % ("hosts", hosts))
print("%-44s %s" % ("RSS per host, idle, MiB (min / median / max)", spread([r[1] for r in rows])))
print("%-44s %s" % ("CPU per host, idle, % of a core", spread([r[2] for r in rows])))
print("%-44s %s" % ("RSS per host, scraped, MiB", spread([r[3] for r in rows])))
print("%-44s %s" % ("CPU per host, scraped, % of a core", spread([r[4] for r in rows])))
print("%-44s %.1f / %.1f ms (%d scrapes)" % ("scrape duration p50 / p99", pct(durations, 0.5) * 1000, pct(durations, 0.99) * 1000, len(durations)))
EOF
recoveries=$(for i in "${killed[@]}"; do echo "${recovered[$i]}"; done | sort -n | tr '\n' ' ')
false_resolves=$(python3 - "$work/webhook.jsonl" <<'EOF'
import json, sys
print(sum(1 for line in open(sys.argv[1]) for a in json.loads(line)["body"]["alerts"]
          if a["labels"].get("alertname") == "NtOrsaDiskFailurePredicted" and a["status"] == "resolved"))
EOF
)
printf '%-44s %s of %s\n' "up (Prometheus), at the end" "$up_now" "$hosts"
printf '%-44s %s of %s\n' "reading the component (ntorsa_up 1)" "$reading_now" "$hosts"
printf '%-44s %s\n' "failed scrapes, all hosts / the failing one" "$failed_scrapes / $failed_on_failing"
printf '%-44s %s s (scrape and evaluation every %s s)\n' "event to webhook" "$alert_latency" "$scrape"
printf '%-44s %s (ntorsa_up 0 seen on %s)\n' "hosts whose dmisl was killed" "${#killed[@]}" "$down_seen"
printf '%-44s %s\n' "recovery after dmisl's restart, s" "$recoveries"
printf '%-44s %s (alert still active: %s)\n' "false resolves" "$false_resolves" "$still_firing"
[ "$snmp" = 1 ] && printf '%-44s %s s\n' "event to snmptrapd" "$trap_latency"

ok=1
[ "$up_now" = "$hosts" ] || { say "not every host is up"; ok=0; }
[ "$reading_now" = "$hosts" ] || { say "not every host reads its component again"; ok=0; }
[ "$false_resolves" = 0 ] || { say "the failing disk's alert resolved falsely"; ok=0; }
[ "$still_firing" = 1 ] || { say "the failing disk's alert is not active"; ok=0; }
[ "$failed_on_failing" = 0 ] || { say "scrapes of the host with the failing disk failed"; ok=0; }
[ "$trap_latency" != never ] || { say "the notification did not reach snmptrapd"; ok=0; }
for i in "${killed[@]}"; do [ "${recovered[$i]}" != never ] || { say "$(host_name "$i") did not come back"; ok=0; }; done
((ok)) && say "every check held" && exit 0
exit 1
