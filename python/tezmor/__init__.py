"""tezmor: cubic B-spline scaling of uint8 grey and RGB numpy arrays.

The pixels and TIFF files of the tezmor tool, to the byte, on every machine and
thread count. Arrays are (H, W), (H, W, 1) or (H, W, 3), rows top first, as
numpy and Pillow hold them.
"""
from ._tezmor import __version__, output_size, resize, resize_to, resize_to_tiff, write_tiff

__all__ = ["__version__", "output_size", "resize", "resize_to", "resize_to_tiff", "write_tiff"]
