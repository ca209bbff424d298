#!/usr/bin/env python3
"""Prints the benchmark's table and the ratios between implementations."""
import json
import os
import sys


def main(path):
    with open(path) as f:
        data = json.load(f)
    times = {}  # (impl, w, h, sigma10, threads) -> ms
    runs = {}  # same key -> repetitions seen
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        name, *args = b["name"].split("/")
        fields = dict(a.split(":") for a in args if ":" in a)
        key = (name, int(fields["w"]), int(fields["h"]), int(fields["sigma10"]), int(fields["threads"]))
        # The best of the repetitions: on a shared machine noise only adds.
        times[key] = min(times.get(key, float("inf")), b["real_time"])  # milliseconds
        runs[key] = runs.get(key, 0) + 1
    cores = os.cpu_count()
    sizes = sorted({(k[1], k[2]) for k in times if k[0] != "Scaling"})
    scaling = sorted({(k[1], k[2]) for k in times if k[0] == "Scaling"})
    sigmas = sorted({k[3] for k in times if k[0] != "Scaling"})
    repetitions = max(runs.values(), default=1)
    print(f"\nmilliseconds per call, best of {repetitions} ({cores} cores; threads 0 = all)\n")
    print("| picture | sigma | reference | fast 1t | fast 2t | fast all | OpenCV 1t | OpenCV 2t | OpenCV all |")
    print("|---|---|---|---|---|---|---|---|---|")

    def t(impl, w, h, s, th):
        return times.get((impl, w, h, s, th))

    def fmt(v):
        return "-" if v is None else (f"{v:.1f}" if v >= 10 else f"{v:.2f}")

    for w, h in sizes:
        for s in sigmas:
            row = [t("Reference", w, h, s, 1)] + [t("Fast", w, h, s, th) for th in (1, 2, 0)] + \
                  [t("OpenCv", w, h, s, th) for th in (1, 2, 0)]
            print(f"| {w} x {h} | {s / 10:g} | " + " | ".join(fmt(v) for v in row) + " |")

    print("\nratios\n")
    for w, h in sizes:
        for th in (1, 2, 0):
            fast = [t("Fast", w, h, s, th) for s in sigmas if t("Fast", w, h, s, th)]
            if fast:
                print(f"{w} x {h}, threads {th}: fast path slowest / fastest over sigma = {max(fast) / min(fast):.2f}")
        def span(label, num, den):
            values = [num(s) / den(s) for s in sigmas if num(s) and den(s)]
            if values:
                print(f"{w} x {h}: {label} = {min(values):.2f} to {max(values):.2f}")

        span("reference / fast on 1 thread", lambda s: t("Reference", w, h, s, 1), lambda s: t("Fast", w, h, s, 1))
        span("fast 1 thread / 2 threads", lambda s: t("Fast", w, h, s, 1), lambda s: t("Fast", w, h, s, 2))
        span(f"reference / fast on {cores} cores", lambda s: t("Reference", w, h, s, 1), lambda s: t("Fast", w, h, s, 0))
        for th in (1, 2, 0):
            for s in sigmas:
                cv, fast = t("OpenCv", w, h, s, th), t("Fast", w, h, s, th)
                if cv and fast:
                    print(f"{w} x {h}, threads {th}, sigma {s / 10:g}: OpenCV / fast = {cv / fast:.2f}")
    print_scaling(t, scaling)


def print_scaling(t, sizes):
    if not sizes:
        return
    print("\nscaling over picture sizes at sigma 5, microseconds per call\n")
    print("| picture | 1 thread µs | 2 threads µs | all cores µs | 1t / 2t | 1t / all |")
    print("|---|---:|---:|---:|---:|---:|")
    for w, h in sizes:
        one, two, every = (t("Scaling", w, h, 50, th) for th in (1, 2, 0))
        if one and two and every:
            us = [f"{v * 1000:.0f}" if v >= 0.1 else f"{v * 1000:.3g}" for v in (one, two, every)]
            print(f"| {w} x {h} | " + " | ".join(us) + f" | {one / two:.2f} | {one / every:.2f} |")


if __name__ == "__main__":
    main(sys.argv[1])
