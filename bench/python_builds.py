#!/usr/bin/env python3
"""Times the module as each build makes it, side by side: give the folders
that hold the `unsharp` package of each build (the CMake build's
build/python, a pip-built copy's python/ after `setup.py build_ext
--inplace`). For each dtype, one thread and every core: the median and the
best of the repetitions of one 4000 x 3000 x 3 sharpening (radius 5,
amount 80, into a given array), each build in a process of its own, in turn.

    python3 bench/python_builds.py build/python /tmp/pip/python
"""
import subprocess
import sys

CHILD = r"""
import sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import unsharp
base = np.random.default_rng(3).integers(0, 256, (3000, 4000, 3)).astype(np.uint8)
for name, a in (("uint8", base), ("uint16", base.astype(np.uint16) * 257), ("float32", base.astype(np.float32) / 255)):
    out = np.empty_like(a)
    for threads in (1, 0):
        times = []
        for _ in range(5 if threads == 1 else 11):
            start = time.perf_counter()
            unsharp.sharpen(a, 5, 80, out=out, threads=threads)
            times.append((time.perf_counter() - start) * 1000)
        times.sort()
        print(f"{name} {threads} {times[len(times) // 2]:.1f} {times[0]:.1f}")
"""


def main():
    folders = sys.argv[1:]
    if not folders:
        sys.exit(__doc__)
    rows = {}
    for round_ in range(2):
        for folder in folders:
            out = subprocess.run([sys.executable, "-c", CHILD, folder], check=True, capture_output=True, text=True)
            for line in out.stdout.splitlines():
                name, threads, median, least = line.split()
                rows.setdefault((name, threads), {}).setdefault(folder, []).append(f"{median} ({least})")
    print("| dtype | threads | " + " | ".join(folders) + " |")
    print("|---|---|" + "---|" * len(folders))
    for (name, threads), by in rows.items():
        cells = [", ".join(by[f]) for f in folders]
        print(f"| {name} | {'all' if threads == '0' else threads} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
