#!/usr/bin/env bash
# A plain configure works without the test and benchmark libraries, and a
# packager's flags (dpkg-buildflags with _FORTIFY_SOURCE=3, warnings as
# errors, our hardening off) build the programs.
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$src" -B "$work/plain" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$work/plain.log" 2>&1 ||
  { tail -20 "$work/plain.log" >&2; echo "a plain configure failed" >&2; exit 1; }
grep -q '^BUILD_TESTING:BOOL=OFF' "$work/plain/CMakeCache.txt" || { echo "tests on without GoogleTest" >&2; exit 1; }
grep -q '^BUILD_BENCHMARKS:BOOL=OFF' "$work/plain/CMakeCache.txt" || { echo "benchmarks on by default" >&2; exit 1; }
cppflags=$(dpkg-buildflags --get CPPFLAGS | sed 's/_FORTIFY_SOURCE=2/_FORTIFY_SOURCE=3/')
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  cmake -S "$src" -B "$work/packager" -G Ninja -DUSM_HARDENING=OFF -DUSM_WERROR=ON -DBUILD_TESTING=OFF \
  >"$work/packager.log" 2>&1 &&
  cmake --build "$work/packager" --target unsharp unsharp-demo >>"$work/packager.log" 2>&1 ||
  { grep -E 'error|warning' "$work/packager.log" | head -20 >&2; echo "the packager's build failed" >&2; exit 1; }
echo "a plain configure and a packager's build work"
