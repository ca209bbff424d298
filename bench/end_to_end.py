#!/usr/bin/env python3
"""Prints the end-to-end table from end_to_end_bench's JSON output."""
import json
import sys

runs = json.load(open(sys.argv[1]))["benchmarks"]
best = {}
for r in runs:
    if r.get("run_type") == "aggregate" or "error_occurred" in r:
        continue
    name = r["run_name"] if "run_name" in r else r["name"]
    best[name] = min(best.get(name, float("inf")), r["real_time"])


def get(kind, jpeg, sigma=None):
    key = f"{kind}/jpeg:{jpeg}" + (f"/sigma:{sigma}" if sigma is not None else "") + "/real_time"
    return best.get(key)


print("| format | sigma | unsharp ms | vips sharpen ms | unsharp / vips | input and output alone ms | unsharp / alone |")
print("|---|---:|---:|---:|---:|---:|---:|")
for jpeg, label in ((0, "PPM → PPM"), (1, "JPEG q95 → JPEG q95"), (2, "JPEG q95, restart markers → JPEG q95")):
    alone = get("InputOutput", jpeg)
    for sigma in (1, 5, 50, 200, 512):
        ours, vips = get("Unsharp", jpeg, sigma), get("Vips", jpeg, sigma)
        if ours is None:
            continue
        ratio = f"{ours / vips:.2f}" if vips else "—"
        print(f"| {label} | {sigma} | {ours:.0f} | {vips:.0f} | {ratio} | {alone:.0f} | {ours / alone:.2f} |"
              if vips else f"| {label} | {sigma} | {ours:.0f} | — | — | {alone:.0f} | {ours / alone:.2f} |")

png, vips_png = best.get("UnsharpToPng/real_time"), best.get("VipsToPng/real_time")
if png:
    print("\n| JPEG q95 4000 x 3000 → PNG, sigma 5 | ms |")
    print("|---|---:|")
    print(f"| unsharp | {png:.0f} |")
    if vips_png:
        print(f"| vips sharpen | {vips_png:.0f} |")

for small, count, label in ((0, 8, "8 JPEG q95 4000 x 3000"), (1, 100, "100 JPEG q95 640 x 480")):
    together, separate, vips = (best.get(k) for k in (f"UnsharpBatch/separate:0/small:{small}/real_time",
                                                       f"UnsharpBatch/separate:1/small:{small}/real_time",
                                                       f"VipsBatch/small:{small}/real_time"))
    if not (together and separate):
        continue
    print(f"\n| {label} → JPEG q95, sigma 5 | ms in all | ms a picture |")
    print("|---|---:|---:|")
    for name, t in (("unsharp, one command", together), ("unsharp, a command each", separate),
                    ("vips sharpen, a command each", vips)):
        if t:
            print(f"| {name} | {t:.0f} | {t / count:.1f} |")
