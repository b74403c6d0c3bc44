#!/usr/bin/env bash
# Writes a manual page for each program from its own --help and --version (help2man), with
# the README's words on the system for a program whose help is only its usage, and the pages
# of the others under SEE ALSO. Usage: make-manpages.sh BIN_DIR SOURCE_DIR OUT_DIR PROGRAM...
set -euo pipefail
bin="$1" source="$2" out="$3"
shift 3
programs=("$@")
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The programs look at a state directory of their own, and run by name so that their usage
# lines say "svcctl", not the build's path.
export NTORSA_STATE_DIR="$work/state" NTORSA_LOG=off PATH="$bin:$PATH"
mkdir -m 0700 "$work/state"
version="$(sed -n 's/^project(NtOrsa VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")"

summary() {
  case "$1" in
    ntorsa) echo "the Varnell storage instrumentation service (VarNtOrsaService)" ;;
    svcctl) echo "control the services of the NtOrsa service manager" ;;
    dmisl) echo "the DMI Service Layer of NtOrsa" ;;
    dmictl) echo "browse and manage the components of the DMI Service Layer" ;;
    dmialert) echo "alert people when a disk predicts its failure" ;;
    dmisnmp) echo "AgentX sub-agent of snmpd for the DMI Service Layer" ;;
    dmiweb) echo "web page and Redfish-shaped API for the DMI Service Layer" ;;
    amslib-install) echo "install the alert library of NtOrsa" ;;
    ntorsa-machine) echo "check a machine description and show the machine" ;;
    ntorsa-inventory) echo "discover the Varnell SCSI adapters and their devices" ;;
    *) echo "a program of NtOrsa" ;;
  esac
}

for program in "${programs[@]}"; do
  include="$work/$program.h2m"
  : >"$include"
  if [ "$program" = ntorsa ]; then
    # The service's command line is the one it was written with: its usage, and what the
    # README says it is.
    {
      echo "[DESCRIPTION]"
      awk 'NR > 2 && /^$/ { exit } NR > 2 { print }' "$source/README.md" | tr -d '`'
      echo
      echo "Run by systemd through ntorsa.service, which starts it with svcctl(1)."
    } >>"$include"
  fi
  {
    echo "[SEE ALSO]"
    others=()
    for other in "${programs[@]}"; do
      [ "$other" = "$program" ] || others+=("\\fB$other\\fR(1)")
    done
    (IFS=,; echo "${others[*]}" | sed 's/,/, /g')
    echo
    echo "/usr/share/doc/ntorsa/README.md and README.packaging.md."
  } >>"$include"
  options=(--no-info --no-discard-stderr --section=1 --manual="NtOrsa" --name="$(summary "$program")"
           --include="$include" --output="$work/$program.1")
  [ "$program" = ntorsa ] && options+=(--version-string="$version" --help-option=-help)
  help2man "${options[@]}" "$program"
  gzip -9n <"$work/$program.1" >"$out/$program.1.gz"
done
