#!/usr/bin/env bash
# Builds the library, the programs and every test with AddressSanitizer and
# UndefinedBehaviorSanitizer (its errors fatal) into build-asan/, and runs the
# tests; not the emulated AVX-512 check, which builds its own image without them.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUSM_SANITIZE=ON -DBUILD_BENCHMARKS=OFF \
  -DUSM_WERROR="${USM_WERROR:-OFF}" >/dev/null
cmake --build build-asan --parallel
suppressions=$PWD/tests/lsan.supp
cd build-asan
QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions=$suppressions \
  ctest --output-on-failure --timeout 900 -E avx512_kernel_emulated -j "$(nproc)"
