"""Recursive (IIR) Gaussian blur and unsharp mask on uint8, uint16 and
float32 numpy arrays.

The cost does not grow with the radius, and the results are exactly
defined: the same as the unsharp command and the libunsharp C library give.

Processes: multiprocessing works with every start method. A child made by
"fork" (Linux's default before Python 3.14) starts worker threads of its
own at its first call, also when other threads were inside calls at the
fork; "spawn" and "forkserver" children import the module afresh.
"""
import numbers
import operator

import numpy as _np

from . import _unsharp

__version__ = _unsharp.__version__

__all__ = ["blur", "release_memory", "sharpen", "__version__"]


def _array(value, name):
    if not isinstance(value, _np.ndarray):
        raise TypeError(f"{name}: expected a numpy array, got {type(value).__name__}")
    return value


def _number(value, name):
    if not isinstance(value, numbers.Real):
        raise TypeError(f"{name}: expected a number, got {type(value).__name__}")
    return float(value)


def _integer(value, name):
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name}: expected an integer, got {type(value).__name__}") from None


def sharpen(array, radius=50.0, amount=50, threshold=0, precise=False, threads=0, out=None):
    """Sharpens a picture with an unsharp mask.

array: uint8, uint16 or float32, shape (H, W), (H, W, 1) (grey, as (H, W)),
    (H, W, 3) or (H, W, 4), any strides; the result has the same dtype and shape. With four channels the fourth
    (alpha) is left as it is. uint16 and float32 arrays are always blurred
    in the precise mode. For uint16 the threshold counts in steps of 257
    and the result is clamped to 0 .. 65535; for float32 the threshold
    counts in steps of 1/255, the mask is taken in double precision and
    nothing is clamped (values outside 0 .. 1 stay possible).
radius: the blur's standard deviation in pixels (below 0.5, 0 included, as
    0.5); in the precise mode (so for uint16 and float32) at most 10000.
amount: an integer percent of each sample's difference from its blurred
    value that is added back (truncated toward zero): 100 adds the whole
    difference, as skimage's unsharp_mask(amount=1) does; threshold: the
    least difference that is sharpened, in 8-bit levels for every dtype.
precise: for uint8, keep the blur's histories in double precision and give
    every line even edges (not the defined filter's bytes; better on large
    pictures at radii in the hundreds).
threads: 0 for every core.
out: an array of the same shape and dtype to write into (it may be `array`
    itself); by default a new array.

Returns the sharpened array (`out` when given). Raises TypeError for an argument of
the wrong type, ValueError for a bad value and MemoryError when work memory cannot be had. The GIL is released
while the picture is filtered."""
    return _unsharp.sharpen(_array(array, "array"), _number(radius, "radius"), _integer(amount, "amount"),
                            _integer(threshold, "threshold"), bool(precise), _integer(threads, "threads"),
                            None if out is None else _array(out, "out"))


def blur(array, radius, precise=False, threads=0, out=None):
    """Blurs a picture with the recursive Gaussian of standard deviation `radius`.

The arguments are those of sharpen(). Returns the blurred array (`out` when
given)."""
    return _unsharp.blur(_array(array, "array"), _number(radius, "radius"), bool(precise),
                         _integer(threads, "threads"), None if out is None else _array(out, "out"))


def release_memory():
    """Gives back the memory kept for the next call.

The calling thread's work memory (about the size of the last picture it
filtered) and the blocks of freed results kept for new ones (at most 2,
512 MiB in all) go back to the system. Call it when a long-lived process (a
worker, a notebook) is done with large pictures for a while; the next
call takes what it needs anew."""
    _unsharp.release_memory()
