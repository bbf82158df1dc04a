"""Tuning a peer to an error bound, fairly: a continuous parameter (an
absolute bound, a quantisation step, a tolerance) is bisected in log space
between one that meets the bound and one that does not, and the smallest
output that meets it is kept."""

from __future__ import annotations

import math


def bisect_parameter(trial, start: float, bound: float, which: int, steps: int = 14):
    """trial(param) -> (size, (max error, RMS error), anything); the smallest
    trial whose error `which` (0 max, 1 RMS) meets `bound`, or None."""
    trials = []

    def meets(param):
        trials.append(trial(param))
        return trials[-1][1][which] <= bound

    lo = hi = start
    if meets(start):
        while hi < start * 64 and meets(hi * 2):
            hi *= 2
        lo, hi = hi, hi * 2
    else:
        while not meets(lo / 2):
            lo /= 2
            if lo < start * 1e-6:
                return None
        hi, lo = lo, lo / 2
    for _ in range(steps):
        mid = math.sqrt(lo * hi)
        lo, hi = (mid, hi) if meets(mid) else (lo, mid)
    good = [t for t in trials if t[1][which] <= bound]
    return min(good, key=lambda t: t[0]) if good else None
