#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs it in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCORVANE_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target corvane-agent
exec build/src/corvane-agent "$@"
