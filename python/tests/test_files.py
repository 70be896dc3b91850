"""write_tiff's paths as Python's own calls take them, and a forked child
that ends while its parent writes."""
import errno
import multiprocessing
import os
import signal
import socket
import stat
import threading
import time

import numpy as np
import pytest
from PIL import Image

import tezmor


def noise(shape, seed):
    return np.random.default_rng(seed).integers(0, 256, size=shape, dtype=np.uint8)


def temporary_files(folder, name):
    return [entry for entry in os.listdir(folder) if entry.startswith("." + name + ".")]


# multiprocessing's fork start, ended by terminate(): the child inherits the
# module's signal handler and a copy of its list of temporary files, and
# must remove none of the parent's.
def test_a_forked_child_ended_by_a_signal_leaves_the_parents_write_alone(tmp_path):
    image = noise((3000, 4000, 3), 1)  # noise on one thread: a write of a good part of a second
    path = tmp_path / "out.tif"
    outcome = {}

    def write():
        try:
            tezmor.write_tiff(path, image, threads=1)
            outcome["written"] = True
        except Exception as error:  # reported below, in the test's thread
            outcome["error"] = error

    writer = threading.Thread(target=write)
    writer.start()
    deadline = time.monotonic() + 60
    while not temporary_files(tmp_path, "out.tif") and writer.is_alive():
        assert time.monotonic() < deadline, "the temporary file never appeared"
        time.sleep(0.001)
    child = multiprocessing.get_context("fork").Process(target=time.sleep, args=(60,))
    child.start()
    child.terminate()
    child.join()
    child_ended_first = writer.is_alive()
    writer.join()
    assert child.exitcode == -signal.SIGTERM
    assert child_ended_first, "the write ended before the child did: the case was not tried"
    assert outcome == {"written": True}
    with Image.open(path) as written:
        assert np.array_equal(np.asarray(written), image)
    assert temporary_files(tmp_path, "out.tif") == []


def test_a_path_with_a_nul_is_a_value_error(tmp_path):
    for path in (str(tmp_path / "a\0b.tif"), os.fsencode(tmp_path / "a\0b.tif")):
        with pytest.raises(ValueError, match="embedded null byte"):
            tezmor.write_tiff(path, noise((4, 5), 2))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("folder_depth, name_bytes", [(0, 250), (14, 200)], ids=["250-byte name", "3000-byte path"])
def test_long_paths_are_written(tmp_path, folder_depth, name_bytes):
    image = noise((6, 7, 3), 3)
    tezmor.write_tiff(tmp_path / "plain.tif", image)
    folder = tmp_path
    for _ in range(folder_depth):
        folder = folder / ("d" * 200)
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / ("n" * (name_bytes - 4) + ".tif")
    tezmor.write_tiff(path, image)
    assert path.read_bytes() == (tmp_path / "plain.tif").read_bytes()
    assert temporary_files(folder, path.name) == []


def make_folder(path):
    path.mkdir()


def make_fifo(path):
    os.mkfifo(path)


def make_socket(path):
    bound = socket.socket(socket.AF_UNIX)
    bound.bind(str(path))
    return bound


# A folder is an IsADirectoryError, as open() gives; a FIFO or a socket an
# OSError with ENOTSUP. Each is left as it was.
@pytest.mark.parametrize(
    "make, kind, expected_errno, exception",
    [
        (make_folder, stat.S_ISDIR, errno.EISDIR, IsADirectoryError),
        (make_fifo, stat.S_ISFIFO, errno.ENOTSUP, OSError),
        (make_socket, stat.S_ISSOCK, errno.ENOTSUP, OSError),
    ],
    ids=["folder", "FIFO", "socket"],
)
def test_what_is_not_a_file_is_refused_and_left(tmp_path, make, kind, expected_errno, exception):
    path = tmp_path / "out.tif"
    keep = make(path)
    inode = os.lstat(path).st_ino
    with pytest.raises(exception) as raised:
        tezmor.write_tiff(path, noise((4, 5), 4))
    assert raised.value.errno == expected_errno
    assert raised.value.filename == str(path)
    status = os.lstat(path)
    assert kind(status.st_mode) and status.st_ino == inode
    assert sorted(os.listdir(tmp_path)) == ["out.tif"]
    if keep is not None:
        keep.close()


def test_a_replaced_file_keeps_its_mode(tmp_path):
    path = tmp_path / "private.tif"
    path.write_bytes(b"earlier")
    path.chmod(0o600)
    tezmor.write_tiff(path, noise((4, 5), 5))
    assert stat.S_IMODE(os.lstat(path).st_mode) == 0o600
