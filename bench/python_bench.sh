#!/usr/bin/env bash
# Builds the Python module and runs bench/python_bench.py against its peers
# (python3-opencv, python3-scipy, python3-skimage); extra arguments go to it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh bench
scripts/build.sh
mkdir -p build/bench-results
PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py --out build/bench-results/python.json "$@"
