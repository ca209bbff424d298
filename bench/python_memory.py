#!/usr/bin/env python3
"""Resident memory of a process that sharpens pictures and keeps the
results, against OpenCV doing the same: before (the source picture made),
with the results held, after they are dropped and collected, and after
unsharp.release_memory() (OpenCV has none: the same figure again). Each
case in a process of its own; uint8, three channels, radius 5, amount 50,
every core.

    python3 bench/python_memory.py [build/python]
"""
import subprocess
import sys

CHILD = r"""
import gc, sys
import numpy as np
if sys.argv[1] != "-":
    sys.path.insert(0, sys.argv[1])
import unsharp
import cv2

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 2**20

count, height, width, who = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
a = np.random.default_rng(1).integers(0, 256, (height, width, 3)).astype(np.uint8)
if who == "unsharp":
    sharpen = lambda a: unsharp.sharpen(a, 5, 50)
else:
    def sharpen(a):
        blurred = cv2.GaussianBlur(a, (0, 0), 5)
        return cv2.addWeighted(a, 1.5, blurred, -0.5, 0)
figures = [resident()]
held = [sharpen(a) for _ in range(count)]
figures.append(resident())
del held
gc.collect()
figures.append(resident())
if who == "unsharp":
    unsharp.release_memory()
figures.append(resident())
print(" ".join(f"{f:.0f}" for f in figures))
"""


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "-"
    print("| case | | before | results held | dropped | after release_memory() |")
    print("|---|---|---|---|---|---|")
    for count, height, width in ((10, 3000, 4000), (4, 10000, 10000)):
        for who in ("unsharp", "cv2"):
            out = subprocess.run([sys.executable, "-c", CHILD, folder, str(count), str(height), str(width), who],
                                 check=True, capture_output=True, text=True).stdout.split()
            print(f"| {count} x {width} x {height} | {who} | " + " | ".join(f"{v} MiB" for v in out) + " |")


if __name__ == "__main__":
    main()
