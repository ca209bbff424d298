#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ and runs each for the
# given number of seconds (default 60), from seeds made by fuzz/make-seeds.sh
# plus a corpus kept in build-fuzz/corpus/. A finding stops the run with its
# input written to build-fuzz/findings/; keep it in tests/fuzz-regressions/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DUSM_FUZZ=ON -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF -DUSM_WERROR="${USM_WERROR:-OFF}" >/dev/null
cmake --build build-fuzz --parallel --target fuzz_picture fuzz_arguments fuzz_writers fuzz_metadata unsharp
rm -rf build-fuzz/seeds
fuzz/make-seeds.sh build-fuzz/unsharp build-fuzz/seeds
mkdir -p build-fuzz/findings
for target in picture arguments writers metadata; do
  mkdir -p "build-fuzz/corpus/$target"
  echo "fuzz_$target: $seconds s"
  log=build-fuzz/fuzz_$target.log
  status=0
  build-fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix=build-fuzz/findings/ \
    "build-fuzz/corpus/$target" "build-fuzz/seeds/$target" >"$log" 2>&1 || status=$?
  grep -E '^(stat::|SUMMARY)|DONE|ERROR|Test unit written' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log" >&2
    echo "fuzz_$target found a fault (status $status); the input is in build-fuzz/findings/" >&2
    exit 1
  fi
done
