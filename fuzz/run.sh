#!/usr/bin/env bash
# Builds the fuzzers (preset fuzz: clang, libFuzzer, ASan and UBSan) and runs each for a fixed
# time on a copy of its seed corpus. A crash fails the run and leaves its input in the work
# folder; copy it into fuzz/regressions/<name>/ once fixed, so the ordinary suite replays it.
# Usage: fuzz/run.sh [SECONDS_EACH] [WORK_FOLDER]    (default 30 s, a fresh folder in /tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
work="${2:-$(mktemp -d /tmp/ntorsa-fuzz.XXXXXX)}"
fuzzers=(mif_parser machine_description request_line indication_block ci_answer manager_reply)
if ! command -v clang++-14 >/dev/null 2>&1; then
  echo "fuzz: clang++-14 is missing (scripts/install-deps.sh fuzz)" >&2
  exit 1
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${fuzzers[@]/#/fuzz_}"
failed=()
for name in "${fuzzers[@]}"; do
  mkdir -p "$work/$name/corpus"
  cp -n fuzz/corpus/"$name"/* "$work/$name/corpus/" 2>/dev/null || true
  echo "fuzz: $name for ${seconds}s"
  if ! build-fuzz/bin/fuzz_"$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$work/$name/" "$work/$name/corpus" \
      >"$work/$name/log" 2>&1; then
    failed+=("$name")
  fi
  grep -E '^#[0-9]+ +DONE|stat::number_of_executed_units' "$work/$name/log" || true
done
if [ ${#failed[@]} -gt 0 ]; then
  for name in "${failed[@]}"; do
    echo "fuzz: $name found a fault; input and log in $work/$name" >&2
    grep -A 30 -m 1 'ERROR:\|runtime error' "$work/$name/log" >&2 || tail -n 30 "$work/$name/log" >&2
  done
  exit 1
fi
echo "fuzz: no finding"
