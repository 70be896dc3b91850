"""The Python module against the tool, byte for byte, and against a small
numpy rendering of the arithmetic. TEZMOR_TOOL names the tool."""
import concurrent.futures
import errno
import math
import os
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import tezmor

TOOL = os.environ.get("TEZMOR_TOOL", "tezmor")


def noise(shape, seed):
    return np.random.default_rng(seed).integers(0, 256, size=shape, dtype=np.uint8)


def tool_result(tmp_path, array, ratio):
    """What the tool writes for a PNG of array, read back with Pillow."""
    Image.fromarray(array).save(tmp_path / "in.png")
    run = subprocess.run([TOOL, str(tmp_path / "in.png"), repr(ratio)], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout
    with Image.open(tmp_path / "filtered.tif") as written:
        return np.asarray(written), (tmp_path / "filtered.tif").read_bytes()


# --- A plain rendering of the arithmetic, for small arrays ------------------


def weight(x):
    """The cubic B-spline weight as the tool computes it, operation by operation."""
    def cube(t):
        return np.where(t > 0, t * (t * t), 0.0)

    s = cube(x + 2.0) - 4.0 * cube(x + 1.0)
    s = s + 6.0 * cube(x)
    s = s - 4.0 * cube(x - 1.0)
    return np.where(x > 2.0, 0.0, s * 0.16666666666666666)


def reference(array, out_width, out_height):
    """Rows counted from the bottom, positions truncated toward zero, taps
    clamped to the edge, sums in the tool's order, truncated to a byte."""
    source = array[::-1].astype(np.float64)
    height, width = source.shape[:2]
    if source.ndim == 2:
        source = source[:, :, None]
    ys, xs = height / out_height, width / out_width
    fy = np.arange(out_height, dtype=np.float64) * ys - 0.5
    fx = np.arange(out_width, dtype=np.float64) * xs - 0.5
    gy, gx = np.trunc(fy), np.trunc(fx)
    dy, dx = fy - gy, fx - gx
    total = np.zeros((out_height, out_width, source.shape[2]))
    for k in (-1, 0, 1, 2):
        wy = weight(dy - k)
        rows = np.clip(gy.astype(np.int64) + k, 0, height - 1)
        for l in (-1, 0, 1, 2):
            wx = weight(l - dx)
            columns = np.clip(gx.astype(np.int64) + l, 0, width - 1)
            w = wx[None, :] * wy[:, None]
            total = source[rows][:, columns] * w[:, :, None] + total
    result = (total.astype(np.int64) & 0xFF).astype(np.uint8)[::-1]
    return result[:, :, 0] if array.ndim == 2 else result


# --- Against the tool --------------------------------------------------------

SHAPES = [(1, 1), (1, 9), (9, 1), (7, 5), (32, 48)]


@pytest.mark.parametrize("channels", [1, 3])
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("ratio", [0.5, 1.0, 2.5])
def test_resize_gives_the_tools_pixels(tmp_path, channels, shape, ratio):
    array = noise(shape + ((3,) if channels == 3 else ()), seed=shape[0] * 31 + shape[1])
    if min(shape) * ratio < 1:
        with pytest.raises(ValueError):
            tezmor.resize(array, ratio)
        return
    expected, _ = tool_result(tmp_path, array, ratio)
    result = tezmor.resize(array, ratio)
    assert result.flags.c_contiguous and result.dtype == np.uint8
    np.testing.assert_array_equal(result, expected)


def test_resize_equals_the_plain_rendering():
    for seed, (shape, size) in enumerate([((5, 5), (2, 2)), ((4, 7, 3), (11, 3)), ((9, 6), (6, 9)), ((1, 8), (8, 1))]):
        array = noise(shape, seed)
        np.testing.assert_array_equal(tezmor.resize_to(array, *size), reference(array, *size), err_msg=str(shape))


def test_flat_white_follows_the_tools_edges():
    out = tezmor.resize(np.full((6, 6), 255, np.uint8), 1)
    assert out[1:-1, 1:].min() == 254 and out[-1, 1] == 249 and out[2, 0] == 249 and out[-1, 0] == 244


@pytest.mark.parametrize(
    "view",
    [
        lambda a: a[3:40:2, 5:50],  # rows with a gap between them
        lambda a: a[::-1],  # rows backwards
        lambda a: a[:, ::-1],  # pixels backwards
        lambda a: a.transpose(1, 0, 2),  # columns as rows
        lambda a: np.asfortranarray(a),
    ],
)
def test_views_give_the_pixels_of_their_copies(view):
    array = noise((48, 64, 3), 7)
    picture = view(array)
    np.testing.assert_array_equal(tezmor.resize(picture, 1.7), tezmor.resize(np.ascontiguousarray(picture), 1.7))
    np.testing.assert_array_equal(tezmor.resize(picture[:, :, 1], 0.6), tezmor.resize(picture[:, :, 1].copy(), 0.6))


@pytest.mark.parametrize("channels", [1, 3])
def test_write_tiff_writes_the_tools_file(tmp_path, channels):
    array = noise((30, 41) + ((3,) if channels == 3 else ()), 3)
    _, tool_file = tool_result(tmp_path, array, 2)
    # The imaging library gives a PNG without a resolution 2835 dots per metre (72 per inch).
    tezmor.write_tiff(tmp_path / "mine.tif", tezmor.resize(array, 2), dots_per_metre=(2835, 2835))
    assert (tmp_path / "mine.tif").read_bytes() == tool_file


def test_output_size_and_version():
    assert tezmor.output_size(5, 5, 0.5) == (2, 2)
    assert tezmor.output_size(100, 100, 0.29) == (28, 28)
    assert tezmor.output_size(3, 7, 1.5) == (4, 10)
    assert isinstance(tezmor.__version__, str) and tezmor.__version__.count(".") == 2


# --- Errors --------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda: tezmor.resize(np.zeros((4, 4), np.float32), 2),
        lambda: tezmor.resize(np.zeros((4, 4), np.int16), 2),
        lambda: tezmor.resize([[1, 2], [3, 4]], 2),
        lambda: tezmor.resize(np.zeros(4, np.uint8), 2),
        lambda: tezmor.resize(np.zeros((2, 2, 2, 2), np.uint8), 2),
        lambda: tezmor.resize(np.zeros((4, 4, 4), np.uint8), 2),
        lambda: tezmor.resize(np.zeros((0, 4), np.uint8), 2),
        lambda: tezmor.resize(np.zeros((4, 0, 3), np.uint8), 2),
        lambda: tezmor.resize(np.zeros((4, 4), np.uint8), 0),
        lambda: tezmor.resize(np.zeros((4, 4), np.uint8), -1),
        lambda: tezmor.resize(np.zeros((4, 4), np.uint8), math.nan),
        lambda: tezmor.resize(np.zeros((4, 4), np.uint8), math.inf),
        lambda: tezmor.resize(np.zeros((4, 4), np.uint8), 0.1),
        lambda: tezmor.resize(np.zeros((4, 4), np.uint8), 1e9),
        lambda: tezmor.resize_to(np.zeros((4, 4), np.uint8), 0, 3),
        lambda: tezmor.resize_to(np.zeros((4, 4), np.uint8), 3, 2**31),
        lambda: tezmor.output_size(0, 4, 2),
        lambda: tezmor.output_size(4, 4, 0),
    ],
)
def test_bad_arguments_are_value_errors(call):
    with pytest.raises(ValueError):
        call()


def test_a_ratio_error_says_why():
    with pytest.raises(ValueError, match="ratio"):
        tezmor.resize(np.zeros((4, 4), np.uint8), 0)


def test_a_file_in_a_missing_folder_is_an_os_error(tmp_path):
    with pytest.raises(OSError) as raised:
        tezmor.write_tiff(tmp_path / "missing" / "out.tif", np.zeros((4, 4), np.uint8))
    assert raised.value.errno == errno.ENOENT
    assert not (tmp_path / "missing").exists()


def test_threads_at_once_give_the_same_arrays():
    arrays = [noise((120, 90, 3), seed) for seed in range(8)]
    alone = [tezmor.resize(a, 1.9, threads=1) for a in arrays]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        together = list(pool.map(lambda a: tezmor.resize(a, 1.9), arrays))
    for one, other in zip(alone, together):
        np.testing.assert_array_equal(one, other)


def test_the_readme_example_runs(tmp_path):
    source = os.environ["TEZMOR_SOURCE_DIR"]
    with open(os.path.join(source, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    example = text.split("```python\n", 1)[1].split("```", 1)[0]
    (tmp_path / "samples").mkdir()
    (tmp_path / "samples" / "sample.png").write_bytes(open(os.path.join(source, "samples", "sample.png"), "rb").read())
    subprocess.run([sys.executable, "-c", example], cwd=tmp_path, check=True)
    expected, _ = tool_result(tmp_path, np.asarray(Image.open(tmp_path / "samples" / "sample.png").convert("RGB")), 2)
    for name in ("larger.png", "larger.tif"):
        with Image.open(tmp_path / name) as written:
            np.testing.assert_array_equal(np.asarray(written), expected, err_msg=name)
