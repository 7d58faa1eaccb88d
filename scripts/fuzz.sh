#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) in their own build folder and runs each for
# a fixed time, several at once. Fails when any target finds a crash, a sanitizer report, a leak
# or a broken property; what it found stays in the crash folder.
#   FUZZ_SECONDS     time per target (default 20)
#   FUZZ_JOBS        targets run at once (default: the number of cores)
#   FUZZ_TARGETS     space-separated subset of targets, e.g. "uri server_url" (default: all)
#   FUZZ_BUILD_DIR   build folder (default: build-fuzz)
#   FUZZ_CRASH_DIR   where crash, leak and timeout inputs go (default: <build folder>/crashes)
# The corpus under fuzz/corpus/<target> is only read; what a run learns goes to
# <build folder>/corpus/<target>, which later runs start from too.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-$(nproc)}
build=${FUZZ_BUILD_DIR:-build-fuzz}
crashes=${FUZZ_CRASH_DIR:-$build/crashes}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF -DCORVANE_BENCHMARKS=OFF ${CORVANE_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --target corvane_fuzzers

targets=${FUZZ_TARGETS:-$(basename -s .cpp fuzz/*.cpp)}
mkdir -p "$crashes" "$build/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

run_one() {
    local name=$1
    local learned="$build/corpus/$name"
    mkdir -p "$learned" "fuzz/corpus/$name"
    # -timeout: one input taking longer is a finding (a hang) too.
    if "$build/fuzz/fuzz_$name" "$learned" "fuzz/corpus/$name" \
        -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$crashes/$name-" >"$build/logs/$name.log" 2>&1; then
        echo "fuzz: $name clean ($(grep -o 'number_of_executed_units: [0-9]*' \
            "$build/logs/$name.log" | grep -o '[0-9]*$') inputs)"
    else
        echo "fuzz: $name FAILED; log $build/logs/$name.log, input in $crashes" >&2
        tail -n 40 "$build/logs/$name.log" >&2
        touch "$build/logs/$name.failed"
    fi
}
export -f run_one
export build crashes seconds

rm -f "$build"/logs/*.failed
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one {}'
total=$(printf '%s\n' $targets | wc -l)
failed=$(find "$build/logs" -name '*.failed' | wc -l)
echo "fuzz: $((total - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
