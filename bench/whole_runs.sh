#!/usr/bin/env bash
# Whole runs as a user meets them, each a process of its own: for every
# FILE, the best of three wall times of `unsharp --radius 1 --amount 50`
# (each UNSHARP given, e.g. an older build beside this one), of
# `vips sharpen --sigma 1`, and of the floor, the cheapest decode and
# encode of the same file (`tiffcp -c zip:p2` for TIFF, `vips copy`
# otherwise). Usage: whole_runs.sh UNSHARP[,UNSHARP...] FILE...
set -euo pipefail
IFS=, read -ra programs <<< "$1"
shift
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
best() {
  local least=999
  for _ in 1 2 3; do
    local start end took
    start=$(date +%s.%N)
    "$@" > /dev/null 2>&1
    end=$(date +%s.%N)
    took=$(echo "$end - $start" | bc)
    least=$(echo "if ($took < $least) $took else $least" | bc)
  done
  printf "%.3f" "$least"
}
printf "| file |"; for p in "${programs[@]}"; do printf " %s s |" "$p"; done; echo " vips sharpen s | floor s |"
printf "|---|"; for _ in "${programs[@]}"; do printf -- "---:|"; done; echo "---:|---:|"
for f in "$@"; do
  ext=${f##*.}
  printf "| %s |" "$(basename "$f")"
  for p in "${programs[@]}"; do printf " %s |" "$(best "$p" --radius 1 --amount 50 "$f" "$out/u.$ext")"; done
  printf " %s |" "$(best vips sharpen "$f" "$out/v.$ext" --sigma 1)"
  if [[ $ext == tif || $ext == tiff ]]; then floor=(tiffcp -c zip:p2 "$f" "$out/f.$ext"); else floor=(vips copy "$f" "$out/f.$ext"); fi
  echo " $(best "${floor[@]}") |"
done
