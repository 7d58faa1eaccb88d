#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
#   CORVANE_BUILD_DIR  build folder (default: build)
#   CORVANE_CMAKE_ARGS extra CMake arguments, e.g. -DCORVANE_SANITIZE=ON
set -euo pipefail
cd "$(dirname "$0")/.."
build=${CORVANE_BUILD_DIR:-build}
if [ "$build" = build ]; then
  bash scripts/setup.sh
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CORVANE_CMAKE_ARGS:-}
cmake --build "$build"
export CORVANE_TEST_TMP=$(mktemp -d)
trap 'rm -rf "$CORVANE_TEST_TMP"' EXIT
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 600
