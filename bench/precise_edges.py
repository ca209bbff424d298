#!/usr/bin/env python3
"""The precise mode against a sampled Gaussian with replicated edges
(SciPy's gaussian_filter1d, mode='nearest', 12 sigma wide), beside the
defined filter: the mean and largest difference in levels on one line of
6000 pixels of smooth light and noise, the mean over its last quarter, and
the largest difference between blurring the line and blurring it reversed
(then reversing back). Run with the module on PYTHONPATH (build/python)."""
import numpy as np
from scipy.ndimage import gaussian_filter1d

import unsharp

rng = np.random.default_rng(1)
n = 6000
x = np.arange(n)
line = np.clip(60 + 120 * x / n + 30 * np.sin(x / 300) + rng.normal(0, 8, n), 0, 255).astype(np.uint8)
picture = line[np.newaxis, :]
print("| sigma | filter | mean difference | largest | mean, last quarter | reversed, largest |")
print("|---:|---|---:|---:|---:|---:|")
for sigma in (1, 3, 20, 100, 512):
    reference = np.clip(np.rint(gaussian_filter1d(line.astype(np.float64), sigma, mode="nearest", truncate=12)), 0, 255)
    for name, precise in (("defined", False), ("--precise", True)):
        out = unsharp.blur(picture, sigma, precise=precise)[0].astype(float)
        reversed_ = unsharp.blur(picture[:, ::-1].copy(), sigma, precise=precise)[0][::-1].astype(float)
        d = np.abs(out - reference)
        print(f"| {sigma} | {name} | {d.mean():.3f} | {d.max():.0f} | {d[3 * n // 4:].mean():.3f} | "
              f"{np.abs(reversed_ - out).max():.0f} |")
