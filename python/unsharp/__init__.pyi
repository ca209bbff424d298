from typing import Optional, TypeVar

import numpy as np
import numpy.typing as npt

__version__: str

_Sample = TypeVar("_Sample", np.uint8, np.uint16, np.float32)

def sharpen(
    array: npt.NDArray[_Sample],
    radius: float = 50,
    amount: int = 50,
    threshold: int = 0,
    precise: bool = False,
    threads: int = 0,
    out: Optional[npt.NDArray[_Sample]] = None,
) -> npt.NDArray[_Sample]: ...
def blur(
    array: npt.NDArray[_Sample],
    radius: float,
    precise: bool = False,
    threads: int = 0,
    out: Optional[npt.NDArray[_Sample]] = None,
) -> npt.NDArray[_Sample]: ...
def release_memory() -> None: ...
