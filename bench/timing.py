"""Timing for the Python benchmarks: the best of a few runs."""

from __future__ import annotations

import time


def best(fn, repeats=3):
    """(seconds of the fastest run, the last result)."""
    seconds, out = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        seconds = min(seconds, time.perf_counter() - start)
    return seconds, out
