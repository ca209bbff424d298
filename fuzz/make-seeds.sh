#!/usr/bin/env bash
# Writes small valid seed files for the fuzz targets into the given folder:
# BMP of each common layout, PNG and PPM written byte by byte here, JPEG
# converted from the PPM by the unsharp command (first argument: its path),
# and JPEG with restart markers from libjpeg-turbo's cjpeg.
set -euo pipefail
unsharp=$1
out=$2
mkdir -p "$out/picture" "$out/arguments" "$out/writers" "$out/metadata"
python3 - "$out/picture" <<'PY'
import struct, sys, zlib
out = sys.argv[1]
w, h = 7, 5
def colour(x, y):
    return ((x * 40) % 256, (y * 60) % 256, ((x + y) * 25) % 256)
def bmp(bits, top_down, name):
    row = ((w * bits // 8) + 3) & ~3
    palette = b""
    if bits == 8:
        palette = b"".join(bytes((b, g, r, 0)) for i in range(256) for (r, g, b) in [colour(i % w, i // w)])
    pixels = b""
    for k in range(h):
        y = k if top_down else h - 1 - k
        line = b""
        for x in range(w):
            r, g, b = colour(x, y)
            line += bytes((y * w + x,)) if bits == 8 else bytes((b, g, r)) + (b"\0" if bits == 32 else b"")
        pixels += line + b"\0" * (row - len(line))
    offset = 14 + 40 + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, w, -h if top_down else h, 1, bits, 0, len(pixels), 2835, 2835,
                       256 if bits == 8 else 0, 0)
    open(f"{out}/{name}", "wb").write(header + info + palette + pixels)
bmp(24, False, "bottom-up-24.bmp")
bmp(24, True, "top-down-24.bmp")
bmp(8, False, "palette-8.bmp")
bmp(32, False, "rgb-32.bmp")
raw = b"".join(b"\0" + b"".join(bytes(colour(x, y)) for x in range(w)) for y in range(h))
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + \
      chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(f"{out}/rgb.png", "wb").write(png)
ppm = b"P6\n%d %d\n255\n" % (w, h) + b"".join(bytes(colour(x, y)) for y in range(h) for x in range(w))
open(f"{out}/rgb.ppm", "wb").write(ppm)
PY
"$unsharp" --amount 0 "$out/picture/rgb.ppm" "$out/picture/rgb.jpg"
# TIFF at 8 bits, and a 16-bit PGM and the TIFF and PNG made from it.
"$unsharp" --amount 0 "$out/picture/rgb.ppm" "$out/picture/rgb.tif"
python3 - "$out/picture/grey16.pgm" <<'PY'
import struct, sys
w, h = 7, 5
samples = b"".join(struct.pack(">H", (x * 9000 + y * 7000) % 65536) for y in range(h) for x in range(w))
open(sys.argv[1], "wb").write(b"P5\n%d %d\n65535\n" % (w, h) + samples)
PY
"$unsharp" --amount 0 "$out/picture/grey16.pgm" "$out/picture/grey16.tif"
"$unsharp" --amount 0 "$out/picture/grey16.pgm" "$out/picture/grey16.png"
# TIFF of every layout read: pages, BigTIFF, tiles, planes, LZW and JPEG
# strips, a palette, associated alpha; PNG of 16 bits with a transparent colour.
p="$out/picture"
tiffcp "$p/rgb.tif" "$p/grey16.tif" "$p/pages.tif"
tiffcp -8 "$p/rgb.tif" "$p/big.tif"
tiffcp -t -w 16 -l 16 "$p/rgb.tif" "$p/tiled.tif"
tiffcp -p separate "$p/rgb.tif" "$p/planes.tif"
tiffcp -c lzw "$p/rgb.tif" "$p/lzw.tif"
tiffcp -c jpeg "$p/rgb.tif" "$p/jpeg.tif"
convert "$p/rgb.ppm" -type palette -compress none "$p/palette.tif"
convert "$p/rgb.ppm" -alpha set -channel A -fx 'i/w' +channel -define tiff:alpha=associated "$p/associated.tif"
python3 - "$p" <<'PY'
import struct, sys, zlib
out = sys.argv[1]
w, h = 7, 5
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
raw = b"".join(b"\0" + b"".join(struct.pack(">HHH", *(((x * 9000 + y * 700 + c * 3000) % 65536) for c in range(3)))
                                 for x in range(w)) for y in range(h))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, 2, 0, 0, 0)) + \
      chunk(b"tRNS", struct.pack(">HHH", 0, 3000, 6000)) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(f"{out}/rgb16-trns.png", "wb").write(png)
PY
# JPEG with restart markers, from libjpeg-turbo's own encoder: one each MCU
# row (4:2:0), and one each 2 MCUs (4:2:2).
python3 - "$out/wide.ppm" <<'PY'
import sys
w, h = 48, 40
pixels = b"".join(bytes(((x * 5) % 256, (y * 6) % 256, ((x + y) * 3) % 256)) for y in range(h) for x in range(w))
open(sys.argv[1], "wb").write(b"P6\n%d %d\n255\n" % (w, h) + pixels)
PY
cjpeg -quality 90 -restart 1 "$out/wide.ppm" > "$out/picture/restart-rows.jpg"
cjpeg -quality 90 -sample 2x1 -restart 2B "$out/wide.ppm" > "$out/picture/restart-mcus.jpg"
rm "$out/wide.ppm"
printf -- '--radius\0002.5\000in.png\000out.png' > "$out/arguments/radius"
printf -- '--amount\000-30\000--threshold\0004\000a.bmp\000b.jpg' > "$out/arguments/amount"
printf -- '--blur-only\000--time\000--threads\0003\000x.ppm\000y.ppm' > "$out/arguments/flags"
printf -- '--help' > "$out/arguments/help"
# Writers: the size, alpha and quality bytes, then samples.
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
open(f"{out}/writers/small", "wb").write(bytes((7, 0, 5, 0, 90)) + bytes(range(256)))
open(f"{out}/writers/alpha", "wb").write(bytes((40, 0, 33, 1, 50)) + bytes((i * 37) % 256 for i in range(1000)))
open(f"{out}/writers/strips", "wb").write(bytes((63, 1, 70, 0, 95)) + bytes((i * 11) % 256 for i in range(3000)))
# At depth: 16 bits, grey with alpha (channels and depth in the fourth byte).
open(f"{out}/writers/deep", "wb").write(bytes((20, 0, 9, 8 | 2, 60)) + bytes((i * 53) % 256 for i in range(2000)))
# Metadata: four lengths, then EXIF (a TIFF header and one IFD with the
# orientation), XMP, IPTC (a city) and an ICC profile's header.
exif = b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", 1) + struct.pack("<HHII", 0x0112, 3, 1, 6) + struct.pack("<I", 0)
xmp = (b'<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">'
       b'<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" '
       b'xmlns:dc="http://purl.org/dc/elements/1.1/" dc:format="image/jpeg"/></rdf:RDF></x:xmpmeta>'
       b'<?xpacket end="w"?>')
iptc = b"\x1c\x02\x5a" + struct.pack(">H", 6) + b"Leiden"
icc = struct.pack(">I", 132) + b"\0" * 32 + b"acsp" + b"\0" * 92
blocks = [exif, xmp, iptc, icc]
open(f"{out}/metadata/all", "wb").write(b"".join(struct.pack("<H", len(b)) for b in blocks) + b"".join(blocks))
PY
