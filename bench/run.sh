#!/usr/bin/env bash
# Builds and runs the benchmark, then prints the ratios from the best of
# BENCH_REPETITIONS runs (3 unless set), interleaved at random so that a slow
# spell of the machine does not take every run of one case. Extra arguments
# go to the benchmark (for example --benchmark_filter=Fast).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if ! dpkg-query -W -f='${Status}' libopencv-dev 2>/dev/null | grep -q "install ok installed"; then
  echo "Note: libopencv-dev is not installed; the OpenCV peer is left out." >&2
fi
scripts/build.sh
mkdir -p build/bench-results
out=build/bench-results/unsharp.json
repetitions=${BENCH_REPETITIONS:-3}
build/bench/unsharp_bench --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 bench/ratios.py "$out"
