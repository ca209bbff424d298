"""Recursive (IIR) Gaussian blur and unsharp mask on uint8 numpy arrays.

The cost does not grow with the radius, and the bytes are exactly defined:
the same as the unsharp command and the libunsharp C library give.
"""
from ._unsharp import __version__, blur, sharpen

__all__ = ["blur", "sharpen", "__version__"]
