"""The unsharp command on 16-bit and TIFF files made by ImageMagick: read and
written at their depth, with their grey and alpha, the samples read back by
ImageMagick equal to the module's result on the same samples."""
import os
import shutil
import subprocess

import numpy as np
import pytest

import unsharp

PROGRAM = os.environ.get("UNSHARP_PROGRAM", "unsharp")
CONVERT = shutil.which("convert") or "convert"
W, H = 61, 43


def _raw_to_file(samples, channels, bits, path, extra=()):
    """A file made by ImageMagick from raw samples (least significant byte first)."""
    raw = path + ".raw"
    dtype = np.uint16 if bits == 16 else np.uint8
    rgba = samples
    if channels in (1, 2):  # ImageMagick takes grey with alpha as RGBA, then makes it grey
        grey = samples[..., 0]
        rgba = np.stack([grey, grey, grey] + ([samples[..., 1]] if channels == 2 else []), axis=-1)
    rgba.astype(dtype).tofile(raw)
    mode = {1: "gray", 2: "rgba", 3: "rgb", 4: "rgba"}[channels]
    source = rgba[..., 0].astype(dtype) if channels == 1 else None
    if source is not None:
        source.tofile(raw)
    kind = {1: ["-type", "Grayscale"], 2: ["-type", "GrayscaleAlpha"], 3: ["-type", "TrueColor"],
            4: ["-type", "TrueColorAlpha"]}[channels]
    subprocess.run([CONVERT, "-size", f"{W}x{H}", "-depth", str(bits), "-endian", "LSB", f"{mode}:{raw}",
                    *kind, *extra, "-depth", str(bits), path], check=True)
    os.unlink(raw)


def _read_back(path):
    """Depth, ImageMagick's name for the channels, and RGBA samples at 16 bits."""
    facts = subprocess.run(["identify", "-format", "%z %[channels]", path], check=True, capture_output=True,
                           text=True).stdout.split()
    raw = subprocess.run([CONVERT, path, "-depth", "16", "-endian", "LSB", "rgba:-"], check=True,
                         capture_output=True).stdout
    return int(facts[0]), facts[1], np.frombuffer(raw, np.uint16).reshape(H, W, 4)


def _expected_rgba(samples, channels, bits, settings):
    """The module's sharpening of the same samples, as RGBA at 16 bits."""
    radius, amount, threshold = settings
    colours = samples[..., 0] if channels in (1, 2) else samples[..., :3]
    if channels == 4:
        colours = samples
    out = unsharp.sharpen(np.ascontiguousarray(colours), radius, amount, threshold)
    scale = 257 if bits == 8 else 1
    rgba = np.empty((H, W, 4), np.uint16)
    if channels in (1, 2):
        rgba[..., :3] = (out.astype(np.uint32) * scale)[..., None]
    else:
        rgba[..., :3] = out[..., :3].astype(np.uint32) * scale
    rgba[..., 3] = 65535 if channels in (1, 3) else samples[..., -1].astype(np.uint32) * scale
    return rgba


def _samples(channels, bits, seed):
    rng = np.random.default_rng(seed)
    top = 65535 if bits == 16 else 255
    y, x = np.mgrid[0:H, 0:W]
    base = (x * 700 + y * 900) % (top + 1)
    planes = [np.clip(base + rng.integers(-top // 20, top // 20, (H, W)), 0, top) for _ in range(channels)]
    if channels in (2, 4):
        planes[-1] = rng.integers(top // 4, top, (H, W))  # alpha, never fully transparent
    return np.stack(planes, axis=-1).astype(np.uint16 if bits == 16 else np.uint8)


NAMES = {1: "gray", 2: "graya", 3: "srgb", 4: "srgba"}
CASES = [
    ("png", 16, 1), ("png", 16, 2), ("png", 16, 3), ("png", 16, 4),
    ("pgm", 16, 1), ("ppm", 16, 3),
    ("tif", 16, 1), ("tif", 16, 2), ("tif", 16, 3), ("tif", 16, 4),
    ("tif", 8, 1), ("tif", 8, 3), ("tif", 8, 4),
]


@pytest.mark.parametrize("suffix,bits,channels", CASES)
def test_files_are_sharpened_at_their_depth(tmp_path, suffix, bits, channels):
    samples = _samples(channels, bits, channels * 10 + bits)
    source = str(tmp_path / f"in.{suffix}")
    _raw_to_file(samples, channels, bits, source, ["-compress", "zip"] if suffix == "tif" else [])
    settings = (2.5, 180, 1)
    for out_suffix in (suffix, "tif"):
        target = str(tmp_path / f"out.{out_suffix}")
        subprocess.run([PROGRAM, "--radius", "2.5", "--amount", "180", "--threshold", "1", source, target],
                       check=True, capture_output=True)
        depth, kind, rgba = _read_back(target)
        assert (depth, kind) == (bits, NAMES[channels]), (out_suffix, depth, kind)
        assert np.array_equal(rgba, _expected_rgba(samples, channels, bits, settings)), out_suffix


def test_flat_sixteen_bits_stay_flat_and_jpeg_is_eight_bits(tmp_path):
    source = str(tmp_path / "flat.png")
    _raw_to_file(np.full((H, W, 3), 40000, np.uint16), 3, 16, source)
    target = str(tmp_path / "flat.tif")
    result = subprocess.run([PROGRAM, source, target], capture_output=True, text=True, check=True)
    assert result.stderr == ""
    depth, _, rgba = _read_back(target)
    assert depth == 16 and np.all(rgba[..., :3] == 40000)
    jpeg = str(tmp_path / "flat.jpg")
    result = subprocess.run([PROGRAM, source, jpeg], capture_output=True, text=True, check=True)
    assert result.stderr == ""  # no warning about the depth
    assert _read_back(jpeg)[0] == 8


def test_a_damaged_tiff_is_refused_by_name(tmp_path):
    source = str(tmp_path / "cut.tif")
    _raw_to_file(_samples(3, 16, 1), 3, 16, source, ["-compress", "zip"])
    data = open(source, "rb").read()
    open(source, "wb").write(data[: len(data) // 2])
    target = tmp_path / "out.tif"
    target.write_bytes(b"keep")
    result = subprocess.run([PROGRAM, source, str(target)], capture_output=True, text=True)
    assert result.returncode == 1
    assert result.stderr.startswith(f"unsharp: {source}: the picture data is damaged"), result.stderr
    assert target.read_bytes() == b"keep"


@pytest.mark.parametrize("orientation", range(1, 9))
def test_auto_orient_turns_a_sixteen_bit_tiff_as_imagemagick_does(tmp_path, orientation):
    names = ["TopLeft", "TopRight", "BottomRight", "BottomLeft", "LeftTop", "RightTop", "RightBottom", "LeftBottom"]
    samples = _samples(3, 16, orientation)
    source = str(tmp_path / "turned.tif")
    _raw_to_file(samples, 3, 16, source, ["-orient", names[orientation - 1]])
    upright = str(tmp_path / "upright.tif")
    subprocess.run([CONVERT, source, "-auto-orient", upright], check=True)
    target = str(tmp_path / "out.tif")
    subprocess.run([PROGRAM, "--auto-orient", "--blur-only", "--radius", "1.5", source, target], check=True)
    h, w = (W, H) if orientation >= 5 else (H, W)
    raw = subprocess.run([CONVERT, upright, "-depth", "16", "-endian", "LSB", "rgb:-"], check=True,
                         capture_output=True).stdout
    want = unsharp.blur(np.frombuffer(raw, np.uint16).reshape(h, w, 3).copy(), 1.5)
    raw = subprocess.run([CONVERT, target, "-depth", "16", "-endian", "LSB", "rgb:-"], check=True,
                         capture_output=True).stdout
    assert np.array_equal(np.frombuffer(raw, np.uint16).reshape(h, w, 3), want)
    tag = subprocess.run(["identify", "-format", "%[orientation]", target], check=True, capture_output=True,
                         text=True).stdout
    assert tag in ("TopLeft", "Undefined")


def test_pipes_carry_the_depth(tmp_path):
    samples = _samples(3, 16, 77)
    source = str(tmp_path / "in.ppm")
    _raw_to_file(samples, 3, 16, source)
    with open(source, "rb") as stdin:
        result = subprocess.run([PROGRAM, "--radius", "2.5", "--amount", "180", "--threshold", "1", "--format", "tiff",
                                 "-", "-"], stdin=stdin, capture_output=True, check=True)
    target = str(tmp_path / "out.tif")
    open(target, "wb").write(result.stdout)
    depth, kind, rgba = _read_back(target)
    assert (depth, kind) == (16, "srgb")
    assert np.array_equal(rgba, _expected_rgba(samples, 3, 16, (2.5, 180, 1)))
