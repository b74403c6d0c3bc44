# Sourced by the benchmarks: a working folder removed at the end (with every process started
# through `pids`), free ports, and the parts as they run in use: dmisl and the service on a
# machine description, snmpd with its AgentX socket in a folder. Needs `bin` set.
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
mkdir -m 700 "$work/state" && mkdir "$work/snmp"

free_port() { python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
ns() { date +%s%N; }

start_system() {  # MACHINE: dmisl and the service (its pid in $service) on that description
  export NTORSA_STATE_DIR=$work/state NTORSA_MACHINE=$1 NTORSA_DMISL_AUTOSTART=0
  "$bin/dmisl" --daemon
  "$bin/ntorsa" -debug >"$work/ntorsa.log" 2>&1 & service=$!; pids+=($service)
}

start_snmpd() {  # DIRECTORY PORT: snmpd on 127.0.0.1:PORT, its AgentX socket in DIRECTORY
  mkdir -p "$1"
  cat >"$1/snmpd.conf" <<CONF
agentaddress udp:127.0.0.1:$2
rocommunity public 127.0.0.1
master agentx
agentXSocket $1/agentx.sock
agentxTimeout 30
dontLogTCPWrappersConnects yes
CONF
  SNMP_PERSISTENT_DIR=$1 /usr/sbin/snmpd -f -C -I -smux,mteTrigger,mteTriggerConf \
    -c "$1/snmpd.conf" -Lf "$1/snmpd.log" -p "$1/snmpd.pid" >/dev/null 2>&1 &
  pids+=($!)
}

wait_for_devices() {  # until the service answers the devices group
  for _ in $(seq 300); do "$bin/dmictl" row 1 5 --first >/dev/null 2>&1 && return; sleep 0.1; done
}
