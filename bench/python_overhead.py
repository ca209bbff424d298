#!/usr/bin/env python3
"""What the module costs beyond the library: unsharp.sharpen on one
4000 x 3000 RGB picture returning a new array, and with out=, against the
same call into libunsharp through ctypes (no numpy in it), all cores, best
of the repetitions, in milliseconds, for a few sigmas.

  PYTHONPATH=build/python python3 bench/python_overhead.py [--library build/libunsharp.so.0]
"""
import argparse
import ctypes
import time

import numpy as np

import unsharp


def best(call, repetitions):
    call()
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times) * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", default="libunsharp.so.0")
    parser.add_argument("--repetitions", type=int, default=15)
    args = parser.parse_args()
    lib = ctypes.CDLL(args.library)
    lib.unsharp_sharpen_into.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_ssize_t,
                                         ctypes.c_int32, ctypes.c_int32, ctypes.c_int, ctypes.c_float,
                                         ctypes.c_int32, ctypes.c_int32, ctypes.c_uint, ctypes.c_int]
    rng = np.random.default_rng(1)
    a = rng.integers(0, 256, (3000, 4000, 3), dtype=np.uint8)
    out = np.empty_like(a)
    print("| sigma | C call | module, out= | module, new array | new / C |")
    print("|---|---|---|---|---|")
    for sigma in (1.0, 5.0, 50.0):
        c = best(lambda: lib.unsharp_sharpen_into(a.ctypes.data, 12000, out.ctypes.data, 12000, 4000, 3000, 3,
                                                  sigma, 50, 0, 0, 0), args.repetitions)
        into = best(lambda: unsharp.sharpen(a, sigma, out=out), args.repetitions)
        new = best(lambda: unsharp.sharpen(a, sigma), args.repetitions)
        print(f"| {sigma:g} | {c:.2f} | {into:.2f} | {new:.2f} | {new / c:.2f} |")


if __name__ == "__main__":
    main()
