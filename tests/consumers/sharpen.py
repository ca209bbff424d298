"""Sharpens a binary PPM with the installed Python module:
   sharpen.py RADIUS AMOUNT THRESHOLD IN.ppm OUT.ppm"""
import re
import sys

import numpy as np
import unsharp

radius, amount, threshold, source, target = sys.argv[1:]
with open(source, "rb") as f:
    data = f.read()
header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)  # one blank, then the pixels
width, height = int(header[1]), int(header[2])
picture = np.frombuffer(data, np.uint8, offset=header.end()).reshape(height, width, 3)
sharpened = unsharp.sharpen(picture, float(radius), int(amount), int(threshold))
with open(target, "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (sharpened.shape[1], sharpened.shape[0]) + sharpened.tobytes())
print("python3-unsharp", unsharp.__version__, "from", unsharp.__file__)
