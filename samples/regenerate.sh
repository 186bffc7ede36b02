#!/usr/bin/env bash
# Rewrites samples/*.tif from the generated images, by the lines of samples/recipes.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build >/dev/null
cmake --build build -j 8 --target pavrot_tool make_sample_images >/dev/null
images=$(mktemp -d)
trap 'rm -rf "$images"' EXIT
build/tests/tool/make_sample_images "$images"
rm -f samples/*.tif
grep -v '^#' samples/recipes.txt | while read -r sample image options; do
  [ -n "$sample" ] || continue
  # shellcheck disable=SC2086
  build/pavrot create $options "$images/$image" "samples/$sample"
done
ls -l samples/*.tif
