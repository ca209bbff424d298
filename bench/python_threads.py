#!/usr/bin/env python3
"""Many callers at once, and the cost a pixel over small sizes: the module
against OpenCV's unsharp mask (GaussianBlur + addWeighted, one thread a
call), from Python. Prints two tables.

1. 2000 pictures of 256 x 256 x 3 at sigma 2, each call on one thread
   (threads=1; cv2.setNumThreads(1)): one Python thread calling in turn,
   then 8 Python threads, each taking every eighth picture.
2. One thread, sigma 2: microseconds a call and nanoseconds a pixel over
   square sizes, the round ones beside those that leave lanes over.
Run with the module on PYTHONPATH (build/python). Best of five runs."""
import threading
import time

import cv2
import numpy as np

import unsharp

SIGMA = 2.0


def ours(a):
    return unsharp.sharpen(a, SIGMA, 50, threads=1)


def theirs(a):
    blurred = cv2.GaussianBlur(a, (0, 0), SIGMA)
    return cv2.addWeighted(a, 1.5, blurred, -0.5, 0)


def wall(call, pictures, threads):
    def work(first):
        for i in range(first, len(pictures), threads):
            call(pictures[i])
    best = float("inf")
    for _ in range(5):
        workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
        start = time.perf_counter()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    cv2.setNumThreads(1)
    rng = np.random.default_rng(1)
    pictures = [rng.integers(0, 256, (256, 256, 3), dtype=np.uint8) for _ in range(2000)]
    print("| 2000 x 256² | 1 thread ms | 8 threads ms | 8 threads / 1 |")
    print("|---|---:|---:|---:|")
    for name, call in (("unsharp", ours), ("cv2", theirs)):
        one, eight = wall(call, pictures, 1), wall(call, pictures, 8)
        print(f"| {name} | {one * 1000:.0f} | {eight * 1000:.0f} | {one / eight:.2f} |")
    print()
    print("| size | unsharp µs | unsharp ns a pixel | cv2 µs | cv2 ns a pixel |")
    print("|---:|---:|---:|---:|---:|")
    for n in (64, 96, 100, 128, 200, 224, 256, 300, 384, 512):
        a = rng.integers(0, 256, (n, n, 3), dtype=np.uint8)
        reps = max(20, 2_000_000 // (n * n))
        row = [f"{n} × {n}"]
        for call in (ours, theirs):
            best = float("inf")
            for _ in range(5):
                start = time.perf_counter()
                for _ in range(reps):
                    call(a)
                best = min(best, (time.perf_counter() - start) / reps)
            row += [f"{best * 1e6:.1f}", f"{best * 1e9 / (n * n):.2f}"]
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
