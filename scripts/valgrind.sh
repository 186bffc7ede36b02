#!/usr/bin/env bash
# Runs every test executable of a build once under valgrind's memcheck (not
# once per CTest case), and every fuzz replay over its stored inputs: any
# memcheck error, leak or failed test fails the leg.
#   scripts/valgrind.sh [BUILD_DIR]   (default: build; JOBS runs at once)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${JOBS:-$(nproc)}
logs="$build/valgrind"
rm -rf "$logs" && mkdir -p "$logs"

commands="$logs/commands"
: >"$commands"
for exe in $(find "$build/tests" -name '*_test' -type f -perm -u+x | sort); do
  echo "$exe" >>"$commands"
done
[ -x "$build/tests/module/module_host" ] &&
  echo "$build/tests/module/module_host $logs/module_host.tif" >>"$commands"
for replay in $(find "$build/fuzz" -maxdepth 1 -name '*_fuzzer_replay' -type f | sort); do
  stem=$(basename "$replay" _fuzzer_replay)
  inputs="fuzz/corpus/$stem"
  [ -d "fuzz/crashers/$stem" ] && inputs="$inputs fuzz/crashers/$stem"
  echo "$replay $inputs" >>"$commands"
done
[ -s "$commands" ] || { echo "valgrind: no test executables under $build"; exit 1; }

run_one() {
  local log="$2/$(basename "${1%% *}").log"
  # Leaks that are definitely or indirectly lost count as errors; the
  # test runner's own still-reachable blocks do not.
  if valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
    --track-origins=yes --num-callers=30 --quiet $1 >"$log" 2>&1; then
    echo "ok     $1"
  else
    echo "FAILED $1 (log: $log)"
    return 1
  fi
}
export -f run_one

status=0
xargs -d '\n' -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$logs" <"$commands" || status=1
if [ $status -ne 0 ]; then
  for log in "$logs"/*.log; do
    if grep -qE '==[0-9]+==|FAILED|Failure' "$log"; then
      echo "---- $log"
      grep -E '==[0-9]+==|FAILED|Failure' "$log" | head -60
    fi
  done
  echo "valgrind leg failed"
  exit 1
fi
echo "valgrind: $(wc -l <"$commands") executables clean"
