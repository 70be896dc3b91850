import os
from typing import Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

# Anything numpy.asarray reads as an array of dtype uint8: an ndarray, a
# memoryview, a Pillow picture.
_Image = Union[npt.NDArray[np.uint8], npt.ArrayLike]
_Path = Union[str, bytes, os.PathLike]

def resize(
    image: _Image, ratio: float, threads: int = 0, *, out: Optional[npt.NDArray[np.uint8]] = None
) -> npt.NDArray[np.uint8]: ...
def resize_to(
    image: _Image, width: int, height: int, threads: int = 0, *, out: Optional[npt.NDArray[np.uint8]] = None
) -> npt.NDArray[np.uint8]: ...
def output_size(width: int, height: int, ratio: float) -> Tuple[int, int]: ...
def write_tiff(
    path: _Path,
    image: _Image,
    dots_per_metre: Tuple[int, int] = (2835, 2835),
    min_is_white: bool = False,
    threads: int = 0,
) -> None: ...
def resize_to_tiff(
    path: _Path,
    image: _Image,
    width: int,
    height: int,
    dots_per_metre: Tuple[int, int] = (2835, 2835),
    min_is_white: bool = False,
    threads: int = 0,
) -> None: ...
