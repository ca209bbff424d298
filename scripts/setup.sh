#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing, with apt-get from the
# Debian mirror (through sudo when not root).
#   scripts/setup.sh run    what building and running the programs need
#   scripts/setup.sh test   that, and what the tests, the sanitizer and fuzz
#                           runs, the emulated processor and the package
#                           check add (the default)
#   scripts/setup.sh display  what running needs, and a virtual display
#                           (Xvfb) for a machine without one
#   scripts/setup.sh bench  that, and the benchmarks' peers
#   scripts/setup.sh python what pip needs to build the Python module offline
#                           (pip install --no-build-isolation --no-index .)
set -euo pipefail

run=(
  g++ cmake ninja-build binutils pkg-config
  qt6-base-dev libgl-dev libexiv2-dev libjpeg-dev libpng-dev zlib1g-dev libtiff-dev
  fonts-wqy-microhei qt6-translations-l10n
)
test=(
  python3 clang libclang-rt-14-dev
  libgtest-dev libbenchmark-dev
  xvfb xauth xdotool x11-utils openbox locales
  bochs bochs-term bochsbios vgabios isolinux syslinux-common xorriso
  dpkg-dev lintian desktop-file-utils
  python3-dev pybind11-dev python3-numpy python3-pytest python3-setuptools python3-wheel python3-venv
  python3-dask python3-distributed
  libjpeg-turbo-progs pngcheck libtiff-tools imagemagick
)

# pip's build of the module, with Debian's own build tools, offline.
python=(
  g++ python3-dev python3-venv python3-pip python3-setuptools python3-wheel pybind11-dev python3-numpy
)

# The peers the benchmarks measure against: vips for the end-to-end one,
# OpenCV, SciPy and scikit-image for the Python one.
bench=(
  libvips-tools python3-opencv libopencv-dev python3-scipy python3-skimage
)

case "${1:-test}" in
  run) packages=("${run[@]}") ;;
  display) packages=("${run[@]}" xvfb xauth) ;;
  test) packages=("${run[@]}" "${test[@]}") ;;
  bench) packages=("${run[@]}" "${test[@]}" "${bench[@]}") ;;
  python) packages=("${python[@]}") ;;
  *) echo "usage: $0 [run|display|test|bench|python]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# Through env, so that sudo passes it on: no debconf questions.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
