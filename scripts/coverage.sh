#!/usr/bin/env bash
# Line and branch coverage of the library over the whole test suite and the
# fuzz replays of every stored input: a table per source file, then every
# line of src/record, src/codec, src/strip and src/dir that nothing reaches.  Needs clang
# and llvm-cov / llvm-profdata; enforces no figure.
#   scripts/coverage.sh [BUILD_DIR]   (default: build-cov; JOBS builds at once)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-cov}
jobs=${JOBS:-$(nproc)}

tool() {
  for name in "$1" "$1-14" "$1-15" "$1-16"; do
    command -v "$name" >/dev/null && { echo "$name"; return; }
  done
  echo "coverage: $1 not found (Debian: apt-get install llvm)" >&2
  exit 1
}
cov=$(tool llvm-cov)
profdata=$(tool llvm-profdata)

flags="-fprofile-instr-generate -fcoverage-mapping"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DPAVROT_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" -j "$jobs"

profiles="$build/profiles"
rm -rf "$profiles" && mkdir -p "$profiles"
# CTest runs the suite and the fuzz replays over corpus/ and crashers/.
LLVM_PROFILE_FILE="$PWD/$profiles/%p-%m.profraw" ctest --test-dir "$build" -j "$jobs" \
  --output-on-failure >"$build/coverage-ctest.log" || {
  # The figures still say what ran; the failures are named first.
  echo "coverage: tests failed in this build (see $build/coverage-ctest.log):"
  grep -E '^[[:space:]]+[0-9]+ - ' "$build/coverage-ctest.log" || true
}
"$profdata" merge -sparse "$profiles"/*.profraw -o "$build/coverage.profdata"

# The first executable is named plainly, the others with -object.
objects=()
for exe in $(find "$build/tests" "$build/fuzz" -type f -perm -u+x \( -name '*_test' -o \
  -name '*_replay' -o -name module_host \) | sort); do
  if [ ${#objects[@]} -eq 0 ]; then objects+=("$exe"); else objects+=(-object "$exe"); fi
done
sources="$PWD/src"
"$cov" report -instr-profile="$build/coverage.profdata" "${objects[@]}" \
  -show-branch-summary -show-region-summary=false -show-instantiation-summary=false \
  "$sources" | sed "s|$sources/||"

echo
echo "Lines of src/record, src/codec, src/strip and src/dir that nothing reaches:"
"$cov" export -format=lcov -instr-profile="$build/coverage.profdata" "${objects[@]}" \
  "$sources/record" "$sources/codec" "$sources/strip" "$sources/dir" >"$build/coverage.lcov"
# DA:<line>,<count> records after each SF:<file>; print each unreached line
# with its text, runs of neighbouring lines together.
awk -v root="$PWD/" '
  /^SF:/ { file = substr($0, 4); n = 0; delete text
           while ((getline line < file) > 0) text[++n] = line
           close(file); next }
  /^DA:/ { split(substr($0, 4), f, ","); if (f[2] == 0) {
             name = file; sub(root, "", name)
             printf "%s:%d: %s\n", name, f[1], text[f[1]] } }
' "$build/coverage.lcov"
