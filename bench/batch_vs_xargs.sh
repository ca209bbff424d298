#!/usr/bin/env bash
# The command's own batch against one process a picture: 100 JPEGs of
# 640 x 480 (made by ImageMagick, kept in build/bench-batch), sharpened at
# radius 5 by `unsharp -o DIR` and by `unsharp --threads 1` under
# `xargs -P CORES`; the best of three runs each, in seconds.
#   bench/batch_vs_xargs.sh [path/to/unsharp]
set -euo pipefail
cd "$(dirname "$0")/.."
unsharp=${1:-build/unsharp}
work=build/bench-batch
mkdir -p "$work/in" "$work/batch" "$work/xargs"
for i in $(seq -w 1 100); do
  [ -f "$work/in/p$i.jpg" ] || convert -size 640x480 -seed "$i" plasma: -quality 90 "$work/in/p$i.jpg"
done
cores=$(nproc)
now() { date +%s.%N; }
best_batch=999 best_xargs=999
for _ in 1 2 3; do
  rm -f "$work"/batch/* "$work"/xargs/*
  start=$(now)
  "$unsharp" --radius 5 -o "$work/batch" "$work"/in/*.jpg
  middle=$(now)
  printf '%s\n' "$work"/in/*.jpg |
    xargs -P "$cores" -I{} sh -c '"$0" --threads 1 --radius 5 "$1" "$2/$(basename "$1")"' "$unsharp" {} "$work/xargs"
  end=$(now)
  best_batch=$(echo "b = $middle - $start; if (b < $best_batch) b else $best_batch" | bc)
  best_xargs=$(echo "x = $end - $middle; if (x < $best_xargs) x else $best_xargs" | bc)
done
for f in "$work"/batch/*; do cmp -s "$f" "$work/xargs/$(basename "$f")" || { echo "differs: $f" >&2; exit 1; }; done
echo "100 JPEGs of 640 x 480 on $cores cores: unsharp -o DIR $best_batch s, xargs -P $cores unsharp --threads 1 $best_xargs s"
