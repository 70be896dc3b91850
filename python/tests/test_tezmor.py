"""The Python module against the tool, byte for byte, and against a small
numpy rendering of the arithmetic; its errors as Python's conventions have
them, and Ctrl-C during a long call. TEZMOR_TOOL names the tool."""
import concurrent.futures
import errno
import math
import os
import signal
import subprocess
import sys
import threading
import time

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
    np.testing.assert_array_equal(tezmor.resize_to(array, expected.shape[1], expected.shape[0]), expected)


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
    # By default, the resolution the tool gives a picture without one.
    tezmor.write_tiff(tmp_path / "mine.tif", tezmor.resize(array, 2))
    assert (tmp_path / "mine.tif").read_bytes() == tool_file


@pytest.mark.parametrize(
    "shape, size, terms",
    [
        ((30, 41), (77, 13), {}),
        ((30, 41, 3), (20, 65), {"dots_per_metre": (3937, 1181)}),
        ((9, 700), (3000, 5), {"min_is_white": True, "threads": 3}),
        ((64, 48, 1), (100, 90), {}),
    ],
)
def test_resize_to_tiff_writes_the_file_of_write_tiff_and_resize_to(tmp_path, shape, size, terms):
    array = noise(shape, 11)
    tezmor.resize_to_tiff(tmp_path / "streamed.tif", array, *size, **terms)
    tezmor.write_tiff(tmp_path / "whole.tif", tezmor.resize_to(array, *size), **terms)
    assert (tmp_path / "streamed.tif").read_bytes() == (tmp_path / "whole.tif").read_bytes()


def test_a_channel_axis_of_one_stays():
    grey = noise((20, 30), 5)
    result = tezmor.resize(grey[:, :, None], 1.5)
    assert result.shape == (30, 45, 1)
    np.testing.assert_array_equal(result[:, :, 0], tezmor.resize(grey, 1.5))
    assert tezmor.resize_to(grey[:, :, None], 7, 3).shape == (3, 7, 1)


def test_what_numpy_reads_as_uint8_is_read_so():
    grey = noise((12, 10), 6)
    expected = tezmor.resize(grey, 2)
    with_metadata = grey.view(np.dtype(np.uint8, metadata={"unit": "counts"}))
    np.testing.assert_array_equal(tezmor.resize(with_metadata, 2), expected)
    np.testing.assert_array_equal(tezmor.resize(memoryview(grey.tobytes()).cast("B", grey.shape), 2), expected)
    np.testing.assert_array_equal(tezmor.resize(Image.fromarray(grey), 2), expected)


# --- out= ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "make_out",
    [
        lambda shape: np.empty(shape, np.uint8),
        lambda shape: np.empty((shape[0] + 3, shape[1] + 5) + shape[2:], np.uint8)[2 : 2 + shape[0], 1 : 1 + shape[1]],
        lambda shape: np.asfortranarray(np.empty(shape, np.uint8)),
        lambda shape: np.empty(shape, np.uint8)[::-1],
    ],
    ids=["contiguous", "rows apart", "fortran", "rows backwards"],
)
@pytest.mark.parametrize("channels", [1, 3])
def test_out_is_written_in_place_and_returned(make_out, channels):
    array = noise((25, 31) + ((3,) if channels == 3 else ()), 8)
    expected = tezmor.resize_to(array, 40, 18)
    out = make_out(expected.shape)
    assert tezmor.resize_to(array, 40, 18, out=out) is out
    np.testing.assert_array_equal(out, expected)
    out[...] = 0
    assert tezmor.resize(array, 2, out=np.empty((50, 62) + array.shape[2:], np.uint8)).shape == (50, 62) + array.shape[2:]


def test_out_sharing_the_source_gets_the_pixels_of_the_source_before():
    buffer = noise((2, 20, 30), 4)
    expected = tezmor.resize(buffer[0], 1)
    assert tezmor.resize(buffer[0], 1, out=buffer[0]) is not None
    np.testing.assert_array_equal(buffer[0], expected)


def test_output_size_and_version():
    assert tezmor.output_size(5, 5, 0.5) == (2, 2)
    assert tezmor.output_size(100, 100, 0.29) == (28, 28)
    assert tezmor.output_size(3, 7, 1.5) == (4, 10)
    assert isinstance(tezmor.__version__, str) and tezmor.__version__.count(".") == 2


# --- Errors --------------------------------------------------------------

GREY = np.zeros((4, 4), np.uint8)
COLOUR = np.zeros((4, 4, 3), np.uint8)
BIG = np.zeros((300, 400), np.uint8)  # its repr is cut short, its str not


@pytest.mark.parametrize(
    "call, error, message",
    [
        # Wrong types
        (lambda: tezmor.resize(np.zeros((4, 4), np.float32), 2), TypeError, "image must be of dtype uint8, not float32"),
        (lambda: tezmor.resize(np.zeros((4, 4), bool), 2), TypeError, "image must be of dtype uint8, not bool"),
        (lambda: tezmor.resize([[1, 2], [3, 4]], 2), TypeError, "image must be of dtype uint8, not int64"),
        (lambda: tezmor.resize("picture.png", 2), TypeError, "image must be a numpy.ndarray, not str"),
        (lambda: tezmor.resize(None, 2), TypeError, "image must be a numpy.ndarray, not NoneType"),
        (lambda: tezmor.resize(BIG, "2"), TypeError, "ratio must be a real number, not str"),
        (lambda: tezmor.resize(BIG, True), TypeError, "ratio must be a real number, not bool"),
        (lambda: tezmor.resize(BIG, np.bool_(True)), TypeError, "ratio must be a real number, not numpy.bool_"),
        (lambda: tezmor.resize(BIG, 1 + 2j), TypeError, "ratio must be a real number, not complex"),
        (lambda: tezmor.resize(BIG, 2, 1.0), TypeError, "threads must be an integer, not float"),
        (lambda: tezmor.resize_to(BIG, 3.0, 4), TypeError, "width must be an integer, not float"),
        (lambda: tezmor.resize_to(BIG, 3, False), TypeError, "height must be an integer, not bool"),
        (lambda: tezmor.output_size(4, "4", 2), TypeError, "height must be an integer, not str"),
        (lambda: tezmor.write_tiff("x.tif", GREY, 2835), TypeError, "dots_per_metre must be a pair of integers, not int"),
        (lambda: tezmor.write_tiff("x.tif", GREY, (72.0, 72)), TypeError, "must be a pair of integers, not float"),
        (lambda: tezmor.write_tiff(3, GREY), TypeError, "path must be a str, bytes or os.PathLike, not int"),
        (lambda: tezmor.resize(GREY, 2, out=[[0] * 8] * 8), TypeError, "out must be a numpy.ndarray, not list"),
        (lambda: tezmor.resize(GREY, 2, out=np.zeros((8, 8), np.int8)), TypeError, "out must be of dtype uint8, not int8"),
        # Wrong values
        (lambda: tezmor.resize(np.zeros(4, np.uint8), 2), ValueError, r"shape \(H, W\), \(H, W, 1\) or \(H, W, 3\), not 1"),
        (lambda: tezmor.resize(np.zeros((2, 2, 2, 2), np.uint8), 2), ValueError, "not 4 dimensions"),
        (lambda: tezmor.resize(np.zeros((4, 4, 4), np.uint8), 2), ValueError, "image must have 1 or 3 channels, not 4"),
        (lambda: tezmor.resize(np.zeros((0, 4), np.uint8), 2), ValueError, "the image is empty: its height is 0"),
        (lambda: tezmor.resize(np.zeros((4, 0, 3), np.uint8), 2), ValueError, "the image is empty: its width is 0"),
        (lambda: tezmor.resize(BIG, 0), ValueError, "ratio must be a finite number above 0"),
        (lambda: tezmor.resize(BIG, -1), ValueError, "ratio must be a finite number above 0"),
        (lambda: tezmor.resize(BIG, math.nan), ValueError, "ratio must be a finite number above 0"),
        (lambda: tezmor.resize(BIG, math.inf), ValueError, "ratio is too large: a side would be over 2147483647 pixels"),
        (lambda: tezmor.resize(BIG, 1e9), ValueError, "ratio is too large"),
        (lambda: tezmor.resize(GREY, 0.1), ValueError, "ratio leaves no pixel: the output would be empty"),
        (lambda: tezmor.resize(BIG, 2, -1), ValueError, "threads must be at least 0"),
        (lambda: tezmor.resize_to(BIG, 0, 3), ValueError, "width must be at least 1"),
        (lambda: tezmor.resize_to(BIG, 3, 2**31), ValueError, "height must be at most 2147483647"),
        (lambda: tezmor.resize_to(BIG, 3, 2**70), ValueError, "height must be at most 2147483647"),
        (lambda: tezmor.output_size(-5, 4, 2), ValueError, "width must be at least 1"),
        (lambda: tezmor.output_size(4, 4, 0), ValueError, "ratio must be a finite number above 0"),
        (lambda: tezmor.write_tiff("x.tif", GREY, (3, 4, 5)), ValueError, "dots_per_metre must hold 2 numbers, not 3"),
        (lambda: tezmor.write_tiff("x.tif", GREY, (-1, 2835)), ValueError, "dots per metre must be at least 0"),
        (lambda: tezmor.write_tiff("x.tif", GREY, (2835, 2**31)), ValueError, "dots per metre must be at most 2147483647"),
        (lambda: tezmor.write_tiff("x.tif", COLOUR, min_is_white=True), ValueError, "only a grey image can be min_is_white"),
        (lambda: tezmor.resize_to_tiff("x.tif", COLOUR, 8, 8, (-1, 0), True), ValueError, "dots per metre must be at least 0"),
        (lambda: tezmor.resize_to_tiff("x.tif", COLOUR, 8, 0), ValueError, "height must be at least 1"),
        (lambda: tezmor.resize(GREY, 2, out=np.zeros((8, 7), np.uint8)), ValueError, r"out must have shape \(8, 8\), not \(8, 7\)"),
        (lambda: tezmor.resize(GREY, 2, out=np.zeros((8, 8, 1), np.uint8)), ValueError, r"shape \(8, 8\), not \(8, 8, 1\)"),
        (lambda: tezmor.resize(COLOUR, 2, out=np.zeros((8, 8), np.uint8)), ValueError, r"shape \(8, 8, 3\), not \(8, 8\)"),
        (lambda: tezmor.resize(GREY, 2, out=np.zeros((8, 8), np.uint8)[:0]), ValueError, r"not \(0, 8\)"),
        (lambda: tezmor.resize(GREY, 2, out=np.broadcast_to(np.uint8(0), (8, 8))), ValueError, "out is read-only"),
    ],
)
def test_wrong_arguments_raise_pythons_errors_in_short_words(call, error, message, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(Exception) as raised:
        call()
    assert type(raised.value) is error
    text = str(raised.value)
    assert __import__("re").search(message, text), text
    # In the module's own words: no C name, no array, one fault.
    assert "TEZMOR" not in text and "[" not in text and len(text) < 80, text
    assert list(tmp_path.iterdir()) == []


def test_help_names_the_types_it_takes():
    for function in (tezmor.resize, tezmor.resize_to, tezmor.write_tiff, tezmor.resize_to_tiff):
        signature = function.__doc__.splitlines()[0]
        assert "image: numpy.ndarray" in signature and "handle" not in signature and "object" not in signature
    assert "-> numpy.ndarray" in tezmor.resize.__doc__.splitlines()[0]


def test_a_file_in_a_missing_folder_is_an_os_error(tmp_path):
    with pytest.raises(OSError) as raised:
        tezmor.write_tiff(tmp_path / "missing" / "out.tif", np.zeros((4, 4), np.uint8))
    assert raised.value.errno == errno.ENOENT
    assert not (tmp_path / "missing").exists()


# --- Ctrl-C ------------------------------------------------------------------


def interrupt_when(ready):
    """Sends SIGINT to this process once ready() holds, as Ctrl-C does; the
    time it was sent, in a list."""
    sent = []

    def wait_then_send():
        deadline = time.monotonic() + 30
        while not ready() and time.monotonic() < deadline:
            time.sleep(0.002)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=wait_then_send, daemon=True).start()
    return sent


def test_ctrl_c_stops_a_long_resize(tmp_path):
    # About half a second's work on two threads, its rows computed from the
    # top down: a call that ended before the signal came has no 255 left.
    out = np.full((12000, 12000), 255, np.uint8)
    sent = interrupt_when(lambda: out[0, 0] == 0)
    with pytest.raises(KeyboardInterrupt):
        tezmor.resize_to(np.zeros((1000, 1000), np.uint8), 12000, 12000, threads=2, out=out)
    stopped = time.monotonic()
    assert stopped - sent[0] < 2, "the resize went on after Ctrl-C"
    assert out[-1].min() == 255, "the resize ended before it was stopped"


def test_ctrl_c_stops_a_long_write_and_leaves_no_file(tmp_path):
    # Several seconds' work, streamed: the file would be 1.6 gigapixels.
    sent = interrupt_when(lambda: any(tmp_path.iterdir()))
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        tezmor.resize_to_tiff(tmp_path / "large.tif", np.zeros((1000, 1000), np.uint8), 40000, 40000, threads=2)
    stopped = time.monotonic()
    assert stopped - sent[0] < 2 and stopped - started < 4, "the write went on after Ctrl-C"
    assert list(tmp_path.iterdir()) == []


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
    expected, tool_file = tool_result(
        tmp_path, np.asarray(Image.open(tmp_path / "samples" / "sample.png").convert("RGB")), 2
    )
    with Image.open(tmp_path / "larger.png") as written:
        np.testing.assert_array_equal(np.asarray(written), expected)
    assert (tmp_path / "larger.tif").read_bytes() == tool_file
