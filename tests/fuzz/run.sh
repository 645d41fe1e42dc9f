#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ and runs each one for SECONDS (default 60),
# all at once, on a copy of its seed corpus, so the committed corpus stays as it is. Prints the
# executions of every target; fails when one of them crashes, and keeps the input that did it in
# build-fuzz/crashes/TARGET/. Warnings are errors when SEALRELAY_WERROR is ON.
#
# Usage: tests/fuzz/run.sh [SECONDS]
set -euo pipefail

readonly TARGETS=(notification line_splitter endpoint s3_answers listing)
# The targets that read the listen stream take inputs up to its longest line and then some, the
# listing target up to the largest listing page.
declare -A MAX_LEN=([notification]=4194304 [line_splitter]=4194304 [listing]=4194304)

seconds=${1:-60}
if [[ ! $seconds =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [SECONDS]" >&2
    exit 2
fi
readonly seconds

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
readonly ROOT
readonly BUILD=$ROOT/build-fuzz

cmake -S "$ROOT/tests/fuzz" -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++-16 \
    -DSEALRELAY_WERROR="${SEALRELAY_WERROR:-OFF}" >/dev/null
cmake --build "$BUILD" -j "$(nproc)" >/dev/null

# Symbolized stack traces in the reports.
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} && -x /usr/lib/llvm-16/bin/llvm-symbolizer ]]; then
    export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
fi

# Only this run's crashes are kept.
rm -rf "$BUILD/crashes"
work=$(mktemp -d)
pids=()  # of the targets still running
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        [[ -z $pid ]] || kill "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

for target in "${TARGETS[@]}"; do
    mkdir -p "$work/$target/artifacts"
    cp -R "$ROOT/tests/fuzz/corpus/$target" "$work/$target/corpus"
    "$BUILD/fuzz_$target" "$work/$target/corpus" -max_total_time="$seconds" -timeout=30 \
        ${MAX_LEN[$target]:+-max_len="${MAX_LEN[$target]}"} \
        -print_final_stats=1 -artifact_prefix="$work/$target/artifacts/" \
        >"$work/$target/log" 2>&1 &
    pids+=("$!")
done

failed=0
for i in "${!TARGETS[@]}"; do
    target=${TARGETS[i]}
    status=0
    wait "${pids[i]}" || status=$?
    pids[i]=""
    log=$work/$target/log
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    if ((status == 0)); then
        printf 'fuzz %-14s ok      %s executions in %ss\n' "$target" "${executions:-?}" "$seconds"
        continue
    fi
    failed=1
    printf 'fuzz %-14s FAILED  exit %s after %s executions\n' "$target" "$status" "${executions:-?}"
    crashes=$BUILD/crashes/$target
    mkdir -p "$crashes"
    cp "$work/$target/artifacts/"* "$crashes/" 2>/dev/null || true
    cp "$log" "$crashes/log"
    # From the first report of the failure on, without libFuzzer's progress lines.
    awk '/property failed|runtime error|==[0-9]+==ERROR|ERROR: libFuzzer/ { found = 1 }
        found && !/^#[0-9]+\t/' "$log" | head -n 60 | sed 's/^/    /'
    echo "    inputs and log kept in $crashes; reproduce with $BUILD/fuzz_$target FILE"
done
# The status of the script: 1 when a target failed.
((failed == 0))
