#!/usr/bin/env bash
# Against the installed packages: builds a C and a C++ program with
# pkg-config and again with CMake, and checks that they, the Python module
# and the unsharp command give the same bytes for the same picture.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
picture=${1:-$here/../../resources/sample.jpg}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

pkg-config --exists unsharp
cc -std=c11 -Wall -Wextra -Werror -o c-pkg-config "$here/consumer.c" $(pkg-config --cflags --libs unsharp)
c++ -std=c++20 -Wall -Wextra -Werror -o cpp-pkg-config "$here/consumer.cpp" $(pkg-config --cflags --libs unsharp)
cmake -S "$here" -B cmake-build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build cmake-build >/dev/null

# Releases under one SONAME only add: an earlier minor of the same major is
# accepted, a later one or another major is not.
version=$(pkg-config --modversion unsharp)
IFS=. read -r major minor _ <<<"$version"
accepts() { cmake -S "$here/version" -B "version-$1" -DWANTED="$1" >/dev/null 2>&1; }
wanted=("$major.$minor" "$version")
[ "$minor" -eq 0 ] || wanted+=("$major.$((minor - 1))")
for w in "${wanted[@]}"; do
  accepts "$w" || { echo "find_package(Unsharp $w) refused $version" >&2; exit 1; }
done
refused=("$((major + 1)).0" "$major.$((minor + 1))")
# The pkg-config file is right wherever it lies: its prefix is where the
# headers and the library are.
[ -f "$(pkg-config --variable=includedir unsharp)/unsharp.h" ] ||
  { echo "pkg-config's includedir has no unsharp.h" >&2; exit 1; }
for wanted in "${refused[@]}"; do
  if accepts "$wanted"; then echo "find_package(Unsharp $wanted) accepted $version" >&2; exit 1; fi
done

/usr/bin/unsharp --amount 0 "$picture" in.ppm
for settings in "50 50 0" "3 180 4" "0.3 400 0" "200 90 1"; do
  read -r radius amount threshold <<<"$settings"
  /usr/bin/unsharp --radius "$radius" --amount "$amount" --threshold "$threshold" in.ppm command.ppm
  ./c-pkg-config $settings in.ppm c-pkg-config.ppm >/dev/null
  ./cpp-pkg-config $settings in.ppm cpp-pkg-config.ppm >/dev/null
  cmake-build/consumer-c $settings in.ppm c-cmake.ppm >/dev/null
  cmake-build/consumer-cpp $settings in.ppm cpp-cmake.ppm >/dev/null
  (cd / && /usr/bin/python3 "$here/sharpen.py" $settings "$work/in.ppm" "$work/python.ppm") >/dev/null
  for out in c-pkg-config cpp-pkg-config c-cmake cpp-cmake python; do
    cmp command.ppm "$out.ppm" || { echo "$out differs from unsharp at radius $radius amount $amount threshold $threshold" >&2; exit 1; }
  done
  cmp -s in.ppm command.ppm && { echo "radius $radius amount $amount changed nothing" >&2; exit 1; }
done
(cd / && /usr/bin/python3 -c 'import unsharp; print("import unsharp:", unsharp.__file__)')
echo "consumers passed: C and C++ through pkg-config and CMake, Python and unsharp give the same bytes"
