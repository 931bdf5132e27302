#!/usr/bin/env bash
# The idle agent on an X11 desktop: a private X server (Xvfb on a free
# display) with openbox, then the idle-agent benchmark with DISPLAY set, so
# the agent runs its X11 adapters. Every process started here is ended by
# its pid.
#   BUILD_DIR  build folder (default: build)   CORVANE_BENCH_IDLE_SECS (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
tmp=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkfifo "$tmp/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/displayfd" 2>"$tmp/xvfb.log" &
pids+=($!)
read -r display <"$tmp/displayfd"
export DISPLAY=":$display"
unset WAYLAND_DISPLAY
openbox >"$tmp/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.05; done
"$build/bench/agent_loop_bench" --benchmark_filter=BM_IdleAgentProcess
