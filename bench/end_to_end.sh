#!/usr/bin/env bash
# Builds and runs the end-to-end benchmark (unsharp, `vips sharpen` from
# libvips-tools when installed, and our input and output path alone) on a
# 4000 x 3000 picture in one run, then prints the README's table.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh bench
command -v vips >/dev/null || echo "Note: libvips-tools is not installed; the vips peer fails its cases." >&2
scripts/build.sh
mkdir -p build/bench-results
out=build/bench-results/end-to-end.json
build/bench/end_to_end_bench --benchmark_min_time=1 --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 bench/end_to_end.py "$out"
