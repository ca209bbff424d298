from typing import Optional

import numpy as np
import numpy.typing as npt

__version__: str

def sharpen(
    array: npt.NDArray[np.uint8],
    radius: float = 50,
    amount: int = 50,
    threshold: int = 0,
    precise: bool = False,
    threads: int = 0,
    out: Optional[npt.NDArray[np.uint8]] = None,
) -> npt.NDArray[np.uint8]: ...
def blur(
    array: npt.NDArray[np.uint8],
    radius: float,
    precise: bool = False,
    threads: int = 0,
    out: Optional[npt.NDArray[np.uint8]] = None,
) -> npt.NDArray[np.uint8]: ...
