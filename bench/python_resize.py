#!/usr/bin/python3
"""Times tezmor.resize beside SciPy's order-3 spline without prefilter (channel
by channel), OpenCV's INTER_CUBIC and Pillow's BICUBIC, on one 4000 x 3000 x 3
array at ratios 2 and 0.5, and the module's own cost: tezmor_resample called
through ctypes on the same picture. Medians of several runs, in one process.

    PYTHONPATH=build/python bench/python_resize.py [--runs N] [--library build/src/library/libtezmor.so.1]

Run it under taskset -c 0,1 for two processors. Peers that are not installed
(python3-scipy, python3-opencv, python3-pil) are left out.
"""
import argparse
import ctypes
import statistics
import time

import numpy as np

import tezmor


def median_seconds(run, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def peers(image, ratio):
    height, width = image.shape[:2]
    out_width, out_height = tezmor.output_size(width, height, ratio)
    found = {}
    try:
        import scipy.ndimage

        found["scipy zoom order 3, no prefilter"] = lambda: [
            scipy.ndimage.zoom(image[:, :, c], ratio, order=3, prefilter=False, mode="nearest") for c in range(3)
        ]
    except ImportError:
        pass
    try:
        import cv2

        found["opencv INTER_CUBIC"] = lambda: cv2.resize(image, (out_width, out_height), interpolation=cv2.INTER_CUBIC)
    except ImportError:
        pass
    try:
        from PIL import Image

        picture = Image.fromarray(image)
        found["pillow BICUBIC"] = lambda: picture.resize((out_width, out_height), Image.BICUBIC)
    except ImportError:
        pass
    return found


def from_c(library, image, ratio):
    height, width = image.shape[:2]
    out_width, out_height = tezmor.output_size(width, height, ratio)
    call = library.tezmor_resample
    call.restype = ctypes.c_int
    call.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_size_t, ctypes.c_uint,
                     ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_size_t, ctypes.c_uint]

    # A new output each call, as resize makes one: what is compared is the
    # module's own cost, not the first touch of a fresh array.
    def run():
        output = np.empty((out_height, out_width, 3), np.uint8)
        status = call(image.ctypes.data, width, height, image.strides[0], 3, output.ctypes.data, out_width,
                      out_height, output.strides[0], 0)
        assert status == 0

    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--library", default="build/src/library/libtezmor.so.1")
    options = parser.parse_args()
    image = np.random.default_rng(1).integers(0, 256, size=(3000, 4000, 3), dtype=np.uint8)
    library = ctypes.CDLL(options.library)
    for ratio in (2, 0.5):
        mine = median_seconds(lambda: tezmor.resize(image, ratio), options.runs)
        print(f"ratio {ratio}: tezmor.resize {mine * 1000:.1f} ms")
        c_call = median_seconds(from_c(library, image, ratio), options.runs)
        print(f"  tezmor_resample from C: {c_call * 1000:.1f} ms (the module costs {mine / c_call:.2f} x)")
        for name, run in peers(image, ratio).items():
            theirs = median_seconds(run, max(1, options.runs if "scipy" not in name else 3))
            print(f"  {name}: {theirs * 1000:.1f} ms ({theirs / mine:.1f} x tezmor's time)")


if __name__ == "__main__":
    main()
