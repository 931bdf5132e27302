#!/usr/bin/env bash
# Installs what is needed, builds everything and runs the whole test suite.
#   BUILD_DIR   build folder (default: build)
#   CMAKE_ARGS  extra CMake arguments (e.g. -DCORVANE_SANITIZE=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
build=${BUILD_DIR:-build}
jobs=$(nproc)
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
