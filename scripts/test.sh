#!/usr/bin/env bash
# Builds and tests every leg: plain (warnings as errors), AddressSanitizer +
# UndefinedBehaviorSanitizer, the benchmarks (a short run), a short fuzz run,
# an install into a staging directory, and consumers built against an
# installed tree.  Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

leg() { printf '\n==== %s ====\n' "$*"; }

leg "plain build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAVROT_WERROR=ON -DPAVROT_BENCH=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

leg "AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPAVROT_WERROR=ON -DPAVROT_SANITIZE=ON \
  -DPAVROT_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

if [ -x build/bench/pavrot_bench ]; then
  leg "benchmarks (short run)"
  build/bench/pavrot_bench --benchmark_min_time=0.05
fi

fuzz_probe() {
  command -v clang++ >/dev/null || return 1
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' |
    clang++ -fsanitize=fuzzer,address -x c++ - -o build/fuzz-probe 2>/dev/null
}
fuzz_targets="read roundtrip calls update write codec"
if fuzz_probe; then
  # FUZZ_SECONDS is the whole budget, shared out among the targets.
  seconds=${FUZZ_SECONDS:-240}
  count=$(echo $fuzz_targets | wc -w)
  each=$((seconds / count > 0 ? seconds / count : 1))
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAVROT_FUZZ=ON \
    -DPAVROT_TESTS=OFF -DPAVROT_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  cmake --build build-fuzz -j "$jobs" --target $(printf '%s_fuzzer ' $fuzz_targets)
  for target in $fuzz_targets; do
    leg "fuzzing: $target ($each s)"
    rm -rf "build-fuzz/corpus-$target"
    mkdir -p "build-fuzz/corpus-$target" && cp "fuzz/corpus/$target"/* "build-fuzz/corpus-$target/"
    "build-fuzz/fuzz/${target}_fuzzer" -max_total_time=$each -max_len=65536 \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -dict=fuzz/tiff.dict \
      -artifact_prefix="build-fuzz/$target-" "build-fuzz/corpus-$target"
  done
fi

leg "install into a staging directory"
rm -rf build/stage
DESTDIR="$PWD/build/stage" cmake --install build --prefix /usr/local >/dev/null
test -f build/stage/usr/local/include/pavrot.h
test -f build/stage/usr/local/include/pavrot_version.h
ls build/stage/usr/local/lib*/libpavrot.so* >/dev/null

leg "consumers of an installed tree (CMake and pkg-config, shared and static, C and C++)"
# Built without sanitizers: the plain build is what gets installed.
JOBS=$jobs tests/install/run.sh build

leg "all legs passed"
