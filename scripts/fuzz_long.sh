#!/usr/bin/env bash
# Long fuzzing runs, for depth rather than for CI.  The targets are built
# with libFuzzer's coverage instrumentation alone, several times faster than
# with sanitizers; WORKERS processes share one corpus until they have run
# RUNS inputs between them; then every input of the grown corpus is replayed
# under AddressSanitizer and UndefinedBehaviorSanitizer, so that what the
# fast build cannot see (a read past a buffer that does not crash) is still
# checked.  Findings are written as build-fuzz-long/<target>-*.
#   scripts/fuzz_long.sh TARGET [WORKERS [RUNS]]   (defaults: nproc, 10000000)
# Prints the executions, the seconds and the workers at the end.  Needs clang.
set -euo pipefail
cd "$(dirname "$0")/.."
target=$1
workers=${2:-$(nproc)}
runs=${3:-10000000}
build=build-fuzz-long
corpus="$build/corpus-$target"

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPAVROT_FUZZ=ON \
  -DPAVROT_TESTS=OFF -DPAVROT_BENCH=OFF -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -g" >/dev/null
cmake --build "$build" -j "$workers" --target "${target}_fuzzer" >/dev/null
mkdir -p "$corpus"
cp -n "fuzz/corpus/$target"/* "$corpus/"

# The reading targets take strips larger than the raw buffer: three windows.
max_len=65536
case $target in read | codec) max_len=196608 ;; esac
each=$(((runs + workers - 1) / workers))
start=$(date +%s)
pids=()
for i in $(seq 1 "$workers"); do
  "$build/fuzz/${target}_fuzzer" -runs="$each" -max_len=$max_len -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -dict=fuzz/tiff.dict -artifact_prefix="$build/$target-" "$corpus" \
    >"$build/$target-worker-$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
seconds=$(($(date +%s) - start))
executed=$(cat "$build/$target-worker-"*.log | sed -n 's/^stat::number_of_executed_units: //p' |
  awk '{ n += $1 } END { print n + 0 }')
echo "$target: $executed executions in $seconds s on $workers workers"
if [ "$failed" -ne 0 ]; then
  echo "$target: a worker stopped on a finding; see $build/$target-worker-*.log" >&2
  exit 1
fi

cmake -S . -B "$build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAVROT_SANITIZE=ON \
  -DPAVROT_BENCH=OFF >/dev/null
cmake --build "$build-asan" -j "$workers" --target "${target}_fuzzer_replay" >/dev/null
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build-asan/fuzz/${target}_fuzzer_replay" "$corpus"
