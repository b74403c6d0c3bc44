#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job on the built-in default machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
echo "demo: the full demonstration is not assembled yet" >&2
