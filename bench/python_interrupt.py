#!/usr/bin/python3
"""Times how soon Ctrl-C stops a long tezmor call: SIGINT is sent to this
process a little after each call starts, and the time from the signal to the
KeyboardInterrupt is measured. Sorted figures of several runs per call, in
milliseconds; afterwards no file may be left.

    PYTHONPATH=build/python bench/python_interrupt.py [--runs N] [--folder DIR]
"""
import argparse
import os
import signal
import threading
import time

import numpy as np

import tezmor


def interrupted_after(call, delay):
    """Milliseconds from SIGINT, sent `delay` seconds into the call, to its KeyboardInterrupt."""
    sent = []

    def send():
        time.sleep(delay)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=send, daemon=True).start()
    try:
        call()
    except KeyboardInterrupt:
        return (time.monotonic() - sent[0]) * 1000
    raise RuntimeError("the call ended before the signal came: make it longer")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--folder", default="/tmp")
    arguments = parser.parse_args()
    grey = np.zeros((1000, 1000), np.uint8)
    colour = np.random.default_rng(1).integers(0, 256, (2000, 2000, 3), dtype=np.uint8)
    large = np.random.default_rng(2).integers(0, 256, (8000, 8000, 3), dtype=np.uint8)
    path = os.path.join(arguments.folder, "tezmor-interrupt.tif")
    calls = [
        ("resize_to grey 16000 x 16000, 1 thread", lambda: tezmor.resize_to(grey, 16000, 16000, threads=1), 0.1),
        ("resize_to colour 200000 x 2000, every processor", lambda: tezmor.resize_to(colour, 200000, 2000), 0.05),
        ("resize_to_tiff colour 20000 x 15000, every processor",
         lambda: tezmor.resize_to_tiff(path, colour, 20000, 15000), 0.2),
        ("write_tiff colour 8000 x 8000, 1 thread", lambda: tezmor.write_tiff(path, large, threads=1), 0.2),
    ]
    for name, call, delay in calls:
        times = sorted(interrupted_after(call, delay) for _ in range(arguments.runs))
        print(f"{name}: {', '.join(f'{t:.0f}' for t in times)} ms")
    if os.path.exists(path):
        raise RuntimeError(f"{path} was left")


if __name__ == "__main__":
    main()
