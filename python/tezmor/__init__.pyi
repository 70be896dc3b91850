import os
from typing import Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

def resize(image: npt.NDArray[np.uint8], ratio: float, threads: int = 0) -> npt.NDArray[np.uint8]: ...
def resize_to(image: npt.NDArray[np.uint8], width: int, height: int, threads: int = 0) -> npt.NDArray[np.uint8]: ...
def output_size(width: int, height: int, ratio: float) -> Tuple[int, int]: ...
def write_tiff(
    path: Union[str, bytes, os.PathLike],
    image: npt.NDArray[np.uint8],
    dots_per_metre: Tuple[int, int] = (0, 0),
    min_is_white: bool = False,
    threads: int = 0,
) -> None: ...
