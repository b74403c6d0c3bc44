#!/usr/bin/env bash
# The Prometheus files as Prometheus and Alertmanager read them: the rules checked and their
# unit tests run (promtool), the scrape job's example checked with its files in place, the
# Alertmanager route checked (amtool). Usage: test-rules.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
for tool in promtool amtool; do
  if ! command -v "$tool" >/dev/null; then
    echo "test-rules: SKIP: no $tool (scripts/install-deps.sh installs prometheus and prometheus-alertmanager)"
    exit 77
  fi
done
work="$(mktemp -d /tmp/ntorsa-prometheus.XXXXXX)"
trap 'rm -rf "$work"' EXIT INT TERM

promtool check rules "$here/ntorsa-rules.yml"
(cd "$here" && promtool test rules ntorsa-rules.test.yml)

# The example names /etc/prometheus and the installed rules: point them here.
mkdir -p "$work/ntorsa-targets"
cp "$here/ntorsa-targets.yml" "$work/ntorsa-targets/"
echo "token" >"$work/ntorsa-token"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=test-ca -keyout "$work/ca.key" -out "$work/ntorsa-ca.pem" 2>/dev/null
sed -e "s|/etc/prometheus|$work|g" -e "s|/usr/share/ntorsa/prometheus|$here|g" \
  "$here/prometheus-ntorsa.yml" >"$work/prometheus.yml"
promtool check config "$work/prometheus.yml"
amtool check-config "$here/alertmanager.yml"
echo "test-rules: ok"
