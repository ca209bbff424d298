#!/usr/bin/env python3
"""How far one large array sharpened by dask.array.map_overlap, in chunks
overlapping by four sigma, lies from one whole call: the largest difference
and how many bytes differ, on a 4000 x 3000 picture in chunks of 1000 x 750.
Run with the module on PYTHONPATH (build/python)."""
import time

import dask.array as da
import numpy as np

import unsharp

rng = np.random.default_rng(3)
height, width = 3000, 4000
y, x = np.mgrid[0:height, 0:width]
picture = np.clip(np.stack([x * 200 // width + y * 40 // height + 10 * c for c in range(3)], -1) +
                  rng.integers(-20, 21, (height, width, 3)), 0, 255).astype(np.uint8)
print("| sigma | overlap | largest difference | bytes that differ | ms |")
print("|---:|---:|---:|---:|---:|")
for sigma in (2.0, 10.0, 50.0):
    whole = unsharp.sharpen(picture, sigma, 80)
    depth = int(np.ceil(4 * sigma))
    start = time.perf_counter()
    chunked = da.from_array(picture, chunks=(750, 1000, 3)).map_overlap(
        lambda block: unsharp.sharpen(block, sigma, 80, threads=1), depth={0: depth, 1: depth, 2: 0},
        boundary="none", dtype=np.uint8).compute(scheduler="threads")
    ms = (time.perf_counter() - start) * 1000
    difference = np.abs(chunked.astype(int) - whole.astype(int))
    print(f"| {sigma:g} | {depth} | {difference.max()} | {np.count_nonzero(difference):,} of {difference.size:,} | {ms:.0f} |")
