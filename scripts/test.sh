#!/usr/bin/env bash
# Builds and tests every leg: plain (warnings as errors), AddressSanitizer +
# UndefinedBehaviorSanitizer, the Python package and its tests, the benchmarks (a short run), a short fuzz run,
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

leg "Python package: pip offline over the plain build's static library, and its pytest suite"
scripts/python_test.sh build

# The other compiler: every target built with clang (warnings as errors)
# and the suite run once, so that code only one compiler accepts, or that
# behaves differently under the other, is caught here.
if command -v clang++ >/dev/null; then
  leg "clang build of every target and tests"
  CC=clang CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPAVROT_WERROR=ON -DPAVROT_BENCH=ON >/dev/null
  cmake --build build-clang -j "$jobs"
  ctest --test-dir build-clang --output-on-failure -j "$jobs" >build-clang/ctest.log ||
    { tail -n 60 build-clang/ctest.log; exit 1; }
  tail -n 3 build-clang/ctest.log
else
  leg "clang build: skipped, clang is not installed"
fi

# ThreadSanitizer over the reads on several threads: the parallel tests and
# the round-trip table's thread cases (a 20 s build at 8 jobs, 50 s of tests at 2).
if command -v clang++ >/dev/null; then
  leg "ThreadSanitizer: reads on several threads"
  CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPAVROT_WERROR=ON -DPAVROT_BENCH=OFF -DPAVROT_TOOL=OFF \
    -DCMAKE_C_FLAGS="-fsanitize=thread" -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
  cmake --build build-tsan -j "$jobs" --target parallel_read_test roundtrip_test
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build-tsan \
    --output-on-failure -j "$jobs" -R 'ParallelRead|RoundTripThreads|ThreadsGiveTheSerialBytes'
else
  leg "ThreadSanitizer: skipped, clang is not installed"
fi

# Memory the library reads without having filled it shows under memcheck
# even where no sanitizer build reaches.
if command -v valgrind >/dev/null; then
  leg "valgrind memcheck: each test executable and fuzz replay once"
  JOBS=$jobs scripts/valgrind.sh build
else
  leg "valgrind memcheck: skipped, valgrind is not installed"
fi

leg "AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPAVROT_WERROR=ON -DPAVROT_SANITIZE=ON \
  -DPAVROT_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

if [ -x build/bench/pavrot_bench ]; then
  leg "benchmarks (short run)"
  build/bench/pavrot_bench --benchmark_min_time=0.05
  # Zstandard and WebP beside libzstd and libwebp alone on the same strips.
  build/bench/pavrot_engine_bench --benchmark_min_time=0.05
  # One-strip images of 1024x1024 beside 8 KB strips (a full run: drop the
  # filter for 4096x4096, and give pavrot_stream_rss 4096).
  build/bench/pavrot_window_bench --benchmark_min_time=0.05 --benchmark_filter=1024
  # An 8192 x 8192 image on several threads beside the serial read (one pass each).
  build/bench/pavrot_parallel_bench --benchmark_min_time=0.01
  # The C read python/bench/speed.py sets beside imread, serial and on 4 threads.
  for t in 1 4; do
    build/bench/pavrot_read_timing 2 $t tests/data/corpus2/tiled_gray8_zlib-pred2_II_w1000h300_t256x256.tif
  done
  leg "memory streaming one-strip images (peak RSS within 2 MB of an empty process)"
  build/bench/pavrot_stream_rss 1024 2048
fi

fuzz_probe() {
  command -v clang++ >/dev/null || return 1
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' |
    clang++ -fsanitize=fuzzer,address -x c++ - -o build/fuzz-probe 2>/dev/null
}
fuzz_targets="read roundtrip calls update write codec fax"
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
    # Inputs of the reading targets may hold strips larger than the raw
    # buffer, which is read through as a window: three windows' worth.
    max_len=65536
    case $target in read | codec) max_len=196608 ;; esac
    "build-fuzz/fuzz/${target}_fuzzer" -max_total_time=$each -max_len=$max_len \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -dict=fuzz/tiff.dict \
      -artifact_prefix="build-fuzz/$target-" "build-fuzz/corpus-$target"
  done
fi

# MemorySanitizer needs every instrumented byte to come from instrumented
# code, so only the fuzz replays (plain C calls around the library) are
# built this way, not the GoogleTest suite.
msan_flags="-fsanitize=memory -fsanitize-memory-track-origins=2 -fno-omit-frame-pointer"
msan_probe() {
  command -v clang++ >/dev/null || return 1
  echo 'int main(void) { return 0; }' | clang -fsanitize=memory -x c - -o build/msan-probe \
    2>/dev/null && build/msan-probe
}
if msan_probe; then
  leg "MemorySanitizer: fuzz replays over every stored input and the interop files"
  # zlib, libdeflate, libzstd and libwebp are not instrumented: their calls
  # are wrapped so that what they write counts as written (fuzz/msan_*.cpp).
  mkdir -p build-msan
  clang++ $msan_flags -O1 -c fuzz/msan_zlib.cpp -o build-msan/msan_zlib.o
  clang++ $msan_flags -O1 -c fuzz/msan_zstd.cpp -o build-msan/msan_zstd.o
  clang++ $msan_flags -O1 -c fuzz/msan_libdeflate.cpp -o build-msan/msan_libdeflate.o
  clang++ $msan_flags -O1 -c fuzz/msan_webp.cpp -o build-msan/msan_webp.o
  engine_calls=inflate,deflate,inflateInit_,deflateInit2_,inflateReset,deflateReset
  engine_calls=$engine_calls,deflateParams,inflateValidate,inflateEnd,deflateEnd
  engine_calls=$engine_calls,ZSTD_createDCtx,ZSTD_createCCtx,ZSTD_freeDCtx,ZSTD_freeCCtx
  engine_calls=$engine_calls,ZSTD_DCtx_setParameter,ZSTD_CCtx_setParameter,ZSTD_DCtx_reset
  engine_calls=$engine_calls,ZSTD_CCtx_reset,ZSTD_decompressStream,ZSTD_compressStream2
  engine_calls=$engine_calls,ZSTD_isError,ZSTD_getErrorCode,ZSTD_getErrorName
  engine_calls=$engine_calls,libdeflate_alloc_decompressor,libdeflate_alloc_compressor
  engine_calls=$engine_calls,libdeflate_zlib_decompress_ex,libdeflate_zlib_compress
  engine_calls=$engine_calls,libdeflate_zlib_compress_bound,libdeflate_adler32
  engine_calls=$engine_calls,WebPINewRGB,WebPIAppend,WebPIDecGetRGB,WebPGetFeaturesInternal
  engine_calls=$engine_calls,WebPConfigInitInternal,WebPPictureInitInternal,WebPPictureImportRGB
  engine_calls=$engine_calls,WebPPictureImportRGBA,WebPEncode,WebPMemoryWriterInit
  wraps=$(echo "$engine_calls" | sed 's/\([^,]*\)/--wrap=\1/g')
  wrappers="$PWD/build-msan/msan_zlib.o $PWD/build-msan/msan_zstd.o"
  wrappers="$wrappers $PWD/build-msan/msan_libdeflate.o $PWD/build-msan/msan_webp.o"
  CC=clang CXX=clang++ cmake -S . -B build-msan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPAVROT_TESTS=OFF -DPAVROT_BENCH=OFF -DPAVROT_FUZZ=ON -DPAVROT_JPEG=OFF \
    -DCMAKE_C_FLAGS="$msan_flags" \
    -DCMAKE_CXX_FLAGS="$msan_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=memory $wrappers -Wl,$wraps" >/dev/null
  cmake --build build-msan -j "$jobs" --target $(printf '%s_fuzzer_replay ' $fuzz_targets)
  for target in $fuzz_targets; do
    inputs="fuzz/corpus/$target"
    [ -d "fuzz/crashers/$target" ] && inputs="$inputs fuzz/crashers/$target"
    [ "$target" = read ] && inputs="$inputs tests/data/corpus tests/data/corpus2"
    MSAN_OPTIONS=halt_on_error=1 "build-msan/fuzz/${target}_fuzzer_replay" $inputs
  done
else
  leg "MemorySanitizer: skipped, clang cannot build and run a program with -fsanitize=memory"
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
