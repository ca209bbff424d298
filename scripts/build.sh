#!/usr/bin/env bash
# Configures and builds into build/ (Release).
#   scripts/build.sh run    the programs only
#   scripts/build.sh test   the programs, the tests, the benchmarks and the Python
#                           module (the default)
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-test}" in
  run) extras=(-DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF -DBUILD_PYTHON=OFF) ;;
  test) extras=(-DBUILD_TESTING=ON -DBUILD_BENCHMARKS=ON -DBUILD_PYTHON=ON) ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr/local -DUSM_WERROR="${USM_WERROR:-OFF}" \
  "${extras[@]}" >/dev/null
cmake --build build --parallel
