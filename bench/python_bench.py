#!/usr/bin/env python3
"""Times the Python module's unsharp mask against OpenCV, SciPy and
scikit-image on one 4000 x 3000 picture, in one run, and prints a table.

Each peer does its own unsharp mask at amount 50 %: OpenCV's GaussianBlur
and addWeighted, SciPy's gaussian_filter per channel and the combination in numpy,
scikit-image's unsharp_mask (floats out). SciPy and scikit-image run on one
thread; OpenCV and ours are timed on one thread and on every core. Wall
times, the best of the repetitions (fewer where one call takes seconds).
"""
import argparse
import json
import os
import time

import numpy as np

import unsharp


def picture(height, width):
    # Smooth light and fine texture, as in a photograph.
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    rng = np.random.default_rng(1)
    channels = [60 + 120 * (x / width) * (0.6 + 0.4 * np.sin(y / 97.0 + c)) + rng.normal(0, 6, (height, width))
                for c in range(3)]
    return np.clip(np.stack(channels, axis=-1), 0, 255).astype(np.uint8)


def best(call, budget):
    """The best of up to five calls, fewer when they add up past `budget` seconds."""
    times = []
    while len(times) < 5 and (not times or sum(times) < budget):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times), len(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sigmas", default="1,5,50,200")
    parser.add_argument("--size", default="4000x3000")
    parser.add_argument("--skip", default="", help="peers to leave out, comma separated (cv2, scipy, skimage)")
    parser.add_argument("--out", help="write the times as JSON here")
    parser.add_argument("--table", metavar="JSON", help="print the table of an earlier run's --out and stop")
    args = parser.parse_args()
    if args.table:
        with open(args.table) as f:
            saved = json.load(f)
        print_table({(r["name"], r["sigma"]): r["seconds"] for r in saved}, saved[0]["size"], saved[0]["cores"])
        return
    width, height = map(int, args.size.split("x"))
    sigmas = [float(s) for s in args.sigmas.split(",")]
    skip = set(filter(None, args.skip.split(",")))
    cores = len(os.sched_getaffinity(0))
    a = picture(height, width)

    import cv2
    import scipy.ndimage
    import skimage.filters

    def opencv(sigma, threads):
        cv2.setNumThreads(threads)
        blurred = cv2.GaussianBlur(a, (0, 0), sigma)
        return cv2.addWeighted(a, 1.5, blurred, -0.5, 0)

    def scipy_mask(sigma):
        # Channel by channel: several times faster than one call with sigma 0 across channels.
        blurred = np.empty_like(a)
        for c in range(3):
            scipy.ndimage.gaussian_filter(a[:, :, c], sigma, output=blurred[:, :, c])
        return np.clip(a + (a.astype(np.int16) - blurred) // 2, 0, 255).astype(np.uint8)

    peers = {
        "unsharp 1t": lambda s: unsharp.sharpen(a, s, 50, 0, threads=1),
        f"unsharp {cores}t": lambda s: unsharp.sharpen(a, s, 50, 0, threads=0),
        "cv2 1t": lambda s: opencv(s, 1),
        f"cv2 {cores}t": lambda s: opencv(s, cores),
        "scipy 1t": scipy_mask,
        # channel_axis=2, not -1: scikit-image 0.19 slices rows for a negative axis.
        "skimage 1t": lambda s: skimage.filters.unsharp_mask(a, radius=s, amount=0.5, channel_axis=2),
    }
    peers = {k: v for k, v in peers.items() if k.split()[0] not in skip}
    results = {}
    for sigma in sigmas:
        for name, call in peers.items():
            seconds, runs = best(lambda: call(sigma), budget=3.0)
            results[(name, sigma)] = seconds
            print(f"  {name:12} sigma {sigma:g}: {seconds * 1000:.1f} ms (best of {runs})", flush=True)

    print_table(results, f"{width} x {height}", cores)
    if args.out:
        with open(args.out, "w") as f:
            json.dump([{"name": n, "sigma": s, "seconds": t, "size": f"{width} x {height}", "cores": cores}
                       for (n, s), t in results.items()], f, indent=1)


def print_table(results, size, cores):
    names = list(dict.fromkeys(n for n, _ in results))
    sigmas = sorted({s for _, s in results})
    print(f"\n{size} x 3, milliseconds, {cores} cores\n")
    print("| sigma | " + " | ".join(names) + " | cv2 / unsharp 1t | scipy / unsharp 1t | skimage / unsharp 1t |")
    print("|---:|" + "---:|" * (len(names) + 3))
    for sigma in sigmas:
        row = [results[(n, sigma)] * 1000 for n in names]
        ours = results[("unsharp 1t", sigma)]
        ratios = [results.get((n, sigma), float("nan")) / ours for n in ("cv2 1t", "scipy 1t", "skimage 1t")]
        print(f"| {sigma:g} | " + " | ".join(f"{v:.0f}" if v >= 100 else f"{v:.1f}" for v in row) + " | " +
              " | ".join(f"{r:.2f}" if r < 10 else f"{r:.0f}" for r in ratios) + " |")


if __name__ == "__main__":
    main()
