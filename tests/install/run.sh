#!/usr/bin/env bash
# run.sh - installs a build into a temporary prefix, moves it, and builds and runs consumers
# against it (CMake and pkg-config, shared and static, C and C++); checks the installed archive's
# global names against the public C headers.  usage: tests/install/run.sh BUILD_DIR
set -uo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
corpus=$(cd "$here/../data/corpus" && pwd)
corpus2=$(cd "$here/../data/corpus2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

step() {
  local name=$1
  shift
  if "$@" >"$work/log" 2>&1; then
    echo "ok: $name"
    passed=$((passed + 1))
  else
    echo "FAILED: $name"
    sed 's/^/    /' "$work/log"
    failed=$((failed + 1))
  fi
}

# The hosts read a file of two directories and compare every row with the
# reference rows of each.
file=$corpus/multi2_gray8_rgb8_II.tif
refs=("$corpus/ref/multi2_gray8_rgb8_II.tif.0.raw" "$corpus/ref/multi2_gray8_rgb8_II.tif.1.raw")
# Deflate directories (and two others) between them: the codec's engine
# must come along with the library.
deflate_file=$corpus2/multi4_deflate_mixed_II.tif
deflate_refs=("$corpus2"/ref/multi4_deflate_mixed_II.tif.{0,1,2,3}.raw)

cmake --install "$build" --prefix "$work/staged" >/dev/null || { echo "FAILED: install"; exit 1; }
# Installed trees are moved about (packages, containers): nothing may point
# back to where it was installed.
mv "$work/staged" "$work/prefix"
prefix=$work/prefix
archive=$(find "$prefix" -name libpavrot.a | head -n 1)
libdir=$(dirname "$archive")
export PKG_CONFIG_PATH=$libdir/pkgconfig

configure_and_build() {
  cmake -S "$here/$1" -B "$work/$1" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$work/$1" -j "${JOBS:-2}"
}
not_linked_to_module() { ! ldd "$1" | grep -q libpavrot; }

step "install: headers, libraries, package files and the tool are there" \
  test -f "$prefix/include/pavrot.h" -a -f "$prefix/include/pavrot_ops.h" -a \
  -f "$prefix/include/pavrot.hpp" -a -f "$prefix/include/pavrot_version.h" -a \
  -f "$archive" -a -f "$libdir/cmake/pavrot/pavrotConfig.cmake" -a \
  -f "$libdir/pkgconfig/pavrot.pc" -a -x "$prefix/bin/pavrot"
step "install: the module's SONAME carries the major version" \
  sh -c "objdump -p '$libdir/libpavrot.so' | grep -q 'SONAME *libpavrot.so.[0-9][0-9]*$'"

step "CMake, C only: configure and build" configure_and_build c
step "CMake, C, shared: rows as the reference" "$work/c/host_shared" "$file" "${refs[@]}"
step "CMake, C, static: rows as the reference" "$work/c/host_static" "$file" "${refs[@]}"
step "CMake, C, shared: Deflate rows as the reference" "$work/c/host_shared" "$deflate_file" \
  "${deflate_refs[@]}"
step "CMake, C, static: Deflate rows as the reference" "$work/c/host_static" "$deflate_file" \
  "${deflate_refs[@]}"
step "CMake, C, static: no module needed" not_linked_to_module "$work/c/host_static"
step "CMake, C, static: writes a file through pavrot_ops.h" "$work/c/writer_static" "$work/written.tif"
step "CMake, C++: configure and build" configure_and_build cpp
step "CMake, C++ through pavrot.hpp: rows as the reference" "$work/cpp/host_cpp" "$file" "${refs[@]}"

cc_pkg_shared() {
  # shellcheck disable=SC2046
  cc -std=c99 -o "$work/pc_shared" "$here/host.c" $(pkg-config --cflags --libs pavrot) \
    -Wl,-rpath,"$libdir"
}
cc_pkg_static() {
  # Everything static: the link succeeds only if --static names every library.
  # shellcheck disable=SC2046
  cc -std=c99 -static -o "$work/pc_static" "$here/host.c" $(pkg-config --cflags pavrot) \
    $(pkg-config --static --libs pavrot)
}
step "pkg-config, C, shared: build" cc_pkg_shared
step "pkg-config, C, shared: rows as the reference" "$work/pc_shared" "$file" "${refs[@]}"
step "pkg-config, C, static (--static): build" cc_pkg_static
step "pkg-config, C, static: rows as the reference" "$work/pc_static" "$file" "${refs[@]}"
step "pkg-config, C, static: Deflate rows as the reference" "$work/pc_static" "$deflate_file" \
  "${deflate_refs[@]}"

public_names() {
  # Functions declared at the start of a line in the two C headers.
  grep -hE '^[A-Za-z_][A-Za-z0-9_ *]*\(' "$prefix/include/pavrot.h" "$prefix/include/pavrot_ops.h" |
    grep -vE '^(typedef|struct|enum) ' | sed -E 's/^.*[ *]([A-Za-z_][A-Za-z0-9_]*)\(.*/\1/' | sort -u
}
archive_names() { nm -g --defined-only "$archive" | awk 'NF == 3 { print $3 }' | sort -u; }
same_names() {
  public_names >"$work/public" && archive_names >"$work/archive" && [ -s "$work/public" ] &&
    diff "$work/public" "$work/archive"
}
step "the installed archive's global names are those of pavrot.h and pavrot_ops.h" same_names

step "the installed tool lists the written file" \
  sh -c "'$prefix/bin/pavrot' info '$work/written.tif' | grep -q 'codec: lzw'"

build_as_subproject() {
  cmake -S "$here/sub" -B "$work/sub" -DPAVROT_SOURCE_DIR="$here/../.." -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$work/sub" -j "${JOBS:-2}" --target host_static
}
step "add_subdirectory: only the libraries, no tests, benchmarks or tool" build_as_subproject
step "add_subdirectory: pavrot::pavrot_static reads the rows" "$work/sub/host_static" "$file" "${refs[@]}"

echo "install: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
