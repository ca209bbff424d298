#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need, if missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build binutils pkg-config python3
  clang libclang-rt-14-dev
  qt6-base-dev libgl-dev
  libgtest-dev libbenchmark-dev
  fonts-wqy-microhei
  xvfb xauth xdotool
  bochs bochs-term bochsbios vgabios isolinux syslinux-common xorriso
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
