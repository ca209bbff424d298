"""uint16 and float32 arrays: the dtype kept, every channel count, against a
blur written here in numpy that reaches the edges by padding each line far
beyond them, and the mask's arithmetic as it is defined."""
import math

import numpy as np
import pytest

import unsharp


def _coefficients(sigma):
    if sigma >= 2.5:
        q = 0.98711 * sigma - 0.96330
    elif sigma >= 0.5:
        q = 3.97156 - 4.14554 * math.sqrt(1.0 - 0.26891 * sigma)
    else:
        q = 0.114770501852036
    b0 = (1.4281 * q * q + (2.44413 * q + 1.57825)) + 0.422205 * q * q * q
    b1 = (2.85619 * q * q + 2.44413 * q) + 1.26661 * q * q * q
    b2 = -1.4281 * q * q - 1.26661 * q * q * q
    b3 = 0.422205 * q * q * q
    return q, 1.0 - ((b2 + b1) + b3) / b0, b1 / b0, b2 / b0, b3 / b0


def _lines(x, sigma):
    """The recursive Gaussian along axis 0 of x (float64), each line padded
    with its end values and run from their steady state."""
    q, B, a1, a2, a3 = _coefficients(sigma)
    pad = int(80 * max(q, 1.0)) + 100
    xp = np.concatenate([np.repeat(x[:1], pad, 0), x, np.repeat(x[-1:], pad, 0)])
    w = np.empty_like(xp)
    h1 = h2 = h3 = xp[0]
    for i in range(len(xp)):
        h1, h2, h3 = ((B * xp[i] + a1 * h1) + a2 * h2) + a3 * h3, h1, h2
        w[i] = h1
    y = np.empty_like(xp)
    h1 = h2 = h3 = xp[-1]
    for i in range(len(xp) - 1, -1, -1):
        h1, h2, h3 = ((B * w[i] + a1 * h1) + a2 * h2) + a3 * h3, h1, h2
        y[i] = h1
    return y[pad:pad + len(x)]


def _as(values, dtype):
    if dtype == np.uint16:
        return np.clip(np.rint(values), 0, 65535).astype(np.uint16)
    return values.astype(np.float32)


def _padded_blur(a, sigma):
    planes = a if a.ndim == 3 else a[:, :, None]
    out = planes.copy()
    filtered = 3 if planes.shape[2] == 4 else planes.shape[2]
    rows = _as(_lines(planes[:, :, :filtered].astype(np.float64).transpose(1, 0, 2), sigma).transpose(1, 0, 2),
               a.dtype)
    out[:, :, :filtered] = _as(_lines(rows.astype(np.float64), sigma), a.dtype)
    return out if a.ndim == 3 else out[:, :, 0]


def _mask(s, b, amount, threshold):
    """The unsharp mask on an array and its blurred values, as defined."""
    if s.dtype == np.uint16:
        d = s.astype(np.int64) - b.astype(np.int64)
        p = d * amount
        q = np.sign(p) * (np.abs(p) // 100)  # truncated toward zero
        return np.where(np.abs(d) < threshold * 257, s, np.clip(s + q, 0, 65535)).astype(np.uint16)
    d = s.astype(np.float64) - b.astype(np.float64)
    return np.where(np.abs(d) >= threshold / 255.0, (s + d * amount / 100.0).astype(np.float32), s)


def _picture(dtype, shape, seed):
    rng = np.random.default_rng(seed)
    if dtype == np.uint16:
        return rng.integers(0, 65536, shape, dtype=np.uint16)
    return rng.random(shape, dtype=np.float32)


SHAPES = [(37, 29), (37, 29, 1), (31, 40, 3), (23, 45, 4)]


@pytest.mark.parametrize("dtype", [np.uint16, np.float32])
@pytest.mark.parametrize("shape", SHAPES)
def test_blur_follows_a_padded_reference_and_keeps_the_dtype(dtype, shape):
    a = _picture(dtype, shape, 3)
    for sigma in (1.0, 4.0, 25.0):
        out = unsharp.blur(a, sigma)
        assert out.dtype == dtype and out.shape == a.shape
        difference = np.abs(out.astype(np.float64) - _padded_blur(a, sigma).astype(np.float64))
        # 16 bits: a rounding between the passes may fall the other way.
        assert difference.max() <= (1 if dtype == np.uint16 else 1e-6), sigma
        if a.ndim == 3 and a.shape[2] == 4:
            assert np.array_equal(out[:, :, 3], a[:, :, 3])


@pytest.mark.parametrize("dtype", [np.uint16, np.float32])
@pytest.mark.parametrize("shape", SHAPES)
def test_sharpen_is_the_mask_on_the_blur(dtype, shape):
    a = _picture(dtype, shape, 4)
    filtered = slice(0, 3) if a.ndim == 3 and a.shape[2] == 4 else slice(None)
    for amount, threshold in ((50, 0), (250, 3), (-80, 0), (2147483647, 1)):
        blurred = unsharp.blur(a, 2.0)
        out = np.empty_like(a)
        result = unsharp.sharpen(a, 2.0, amount, threshold, out=out)
        assert result is out
        want = _mask(a, blurred, amount, threshold)
        assert np.array_equal(out[..., filtered], want[..., filtered]), (amount, threshold)
        # In place gives the same.
        b = a.copy()
        unsharp.sharpen(b, 2.0, amount, threshold, out=b)
        assert np.array_equal(b, out)


def test_flat_pictures_stay_flat_and_eight_bits_carry_over():
    flat = np.full((40, 50, 3), 40000, np.uint16)
    assert np.array_equal(unsharp.sharpen(flat, 20, 300), flat)
    flat = np.full((40, 50), 0.37, np.float32)
    assert np.array_equal(unsharp.sharpen(flat, 20, 300), flat)
    eight = np.random.default_rng(6).integers(0, 256, (60, 70, 3), dtype=np.uint8)
    precise = unsharp.blur(eight, 3.0, precise=True).astype(np.float64)
    wide = unsharp.blur(eight.astype(np.uint16) * 257, 3.0)
    assert np.abs(wide / 257.0 - precise).max() <= 1.0
    floats = unsharp.blur(eight.astype(np.float32) / 255, 3.0)
    assert np.abs(floats * 255.0 - precise).max() <= 1.0


def test_float_values_are_not_clamped():
    a = np.zeros((20, 20), np.float32)
    a[:, 10:] = 1.0
    out = unsharp.sharpen(a, 1.5, 200)
    assert out.min() < 0 and out.max() > 1


def test_strided_and_unaligned_views():
    base = _picture(np.uint16, (40, 60, 3), 8)
    view = base[::2, ::3]  # not walkable: goes through a packed copy
    assert np.array_equal(unsharp.blur(view, 3.0), unsharp.blur(np.ascontiguousarray(view), 3.0))
    raw = np.zeros(20 * 30 * 3 * 2 + 1, np.uint8)
    unaligned = raw[1:].view(np.uint16).reshape(20, 30, 3)
    unaligned[...] = _picture(np.uint16, (20, 30, 3), 9)
    want = unsharp.sharpen(np.array(unaligned), 2.0, 150)
    assert np.array_equal(unsharp.sharpen(unaligned, 2.0, 150), want)
    unsharp.sharpen(unaligned, 2.0, 150, out=unaligned)
    assert np.array_equal(unaligned, want)
