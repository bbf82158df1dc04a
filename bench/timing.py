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


def interleaved(fns, rounds=7, least=0.002):
    """The best seconds a call of each function, timed in turn round after
    round (so a busy moment of the machine falls on all of them alike). A
    call shorter than `least` seconds is repeated within its timing, the
    same number of times in every round."""
    counts = []
    for fn in fns:
        start = time.perf_counter()
        fn()
        once = max(time.perf_counter() - start, 1e-7)
        counts.append(max(1, int(least / once)))
    seconds = [float("inf")] * len(fns)
    for _ in range(rounds):
        for k, fn in enumerate(fns):
            start = time.perf_counter()
            for _ in range(counts[k]):
                fn()
            seconds[k] = min(seconds[k], (time.perf_counter() - start) / counts[k])
    return seconds
