"""Compression within an absolute error bound: the coarsest scale whose stream,
decoded, stays within the bound, found by trial encodes verified by decoding."""

from __future__ import annotations

import numpy as np

from . import _engine

SCALES = range(6, 13)


def finite_max_error(original: np.ndarray, decoded: np.ndarray) -> float:
    """Largest |decoded - original| over the finite original samples, in float64."""
    finite = np.isfinite(original)
    if not finite.any():
        return 0.0
    diff = np.abs(decoded.astype(np.float64)[finite] - original.astype(np.float64)[finite])
    return float(diff.max())


def encode_within(samples: np.ndarray, tolerance: float, method="cdf97", cutoff="low",
                  coder="auto", threads=None) -> bytes:
    """The stream at the coarsest scale (6..12) whose decoded samples differ
    from the finite input samples by at most ``tolerance``.

    ``samples`` is 1-D float32 or float64; the bound holds against those
    values (float64 input is first rounded to float32, which counts towards
    the error). Non-finite samples are replaced as the codec always does and
    do not count. A binary search over the scales: at most four trial
    encodes, each verified by the normal decoder. Raises ValueError naming
    the best achievable error when even scale 12 misses the bound.
    """
    tolerance = float(tolerance)
    if not tolerance >= 0 or not np.isfinite(tolerance):
        raise ValueError(f"tolerance must be a finite number >= 0, not {tolerance!r}")
    samples = np.asarray(samples)
    work = np.ascontiguousarray(samples, dtype=np.float32)
    decoded = np.empty(work.size, np.float32)
    trials: dict[int, tuple[bytes, float]] = {}

    def trial(scale: int) -> tuple[bytes, float]:
        if scale not in trials:
            stream = _engine.encode(work, method, scale, cutoff, coder, threads=threads)
            _engine.decode(stream, decoded, threads=threads)
            trials[scale] = (stream, finite_max_error(samples, decoded))
        return trials[scale]

    lo, hi = SCALES.start, SCALES.stop - 1
    while lo < hi:
        mid = (lo + hi) // 2
        if trial(mid)[1] <= tolerance:
            hi = mid
        else:
            lo = mid + 1
    stream, error = trial(lo)
    if error > tolerance:
        raise ValueError(
            f"Can't meet the error bound {tolerance!r}: the smallest max error reachable is "
            f"{error!r} (at scale 12)")
    return stream


def compress_within(data, tolerance, method="cdf97", cutoff="low", coder="auto") -> bytes:
    """Compress a 1-D float32/float64 signal so that every finite sample decodes
    within ``tolerance`` (absolute, in the data's units) of its value.

    Returns an ordinary stream (``decompress_signal`` reads it; the header
    records the scale chosen). NaN and infinities are replaced as
    ``compress_signal`` replaces them, and the bound is measured on the finite
    samples only. Raises ValueError with the best achievable error when no
    scale meets the bound.
    """
    array = np.asarray(data)
    if array.ndim != 1 or array.dtype.kind != "f" or array.dtype.itemsize not in (4, 8):
        raise ValueError("expected a 1-D float32 or float64 NumPy array")
    return encode_within(array, tolerance, method, cutoff, coder)
