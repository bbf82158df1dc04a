"""Compression within an error bound, in the data's units.

Two modes, both returning ordinary streams that every reader decodes:

- ``"fast"``: the standard quantiser at the coarsest scale (6..12) whose
  decoded result meets the bound; exactly the bytes ``compress_signal`` gives
  at that scale.
- ``"small"``: the encoder's free choices (rounding to nearest rather than
  truncating, its own zeroing threshold for small details) and, for a max
  bound, error feedback: decoded samples over the bound are corrected by
  moving the coefficients under them one step at a time. It tries the two
  settings that win most often, each at the coarsest scale that meets the
  bound (found without entropy coding), and keeps the smaller stream.

Every stream is decoded by the normal decoder and checked against the bound
before it is returned. Bounds hold on the finite samples; NaN and infinities
are replaced as the codec always does.
"""

from __future__ import annotations

import numpy as np

from . import _engine, _engine_ext

SCALES = range(6, 13)
MODES = ("fast", "small")
# (rounding, zeroing threshold in quantiser steps) tried by mode "small", most often best first.
SMALL_SETTINGS = ((0.5, 0.75), (0.45, 1.25))
FEEDBACK_PASSES = 8


def finite_errors(original: np.ndarray, decoded: np.ndarray) -> tuple[float, float]:
    """(max, RMS) of |decoded - original| over the finite original samples, in float64."""
    finite = np.isfinite(original)
    if not finite.any():
        return 0.0, 0.0
    diff = decoded.astype(np.float64)[finite] - original.astype(np.float64)[finite]
    return float(np.abs(diff).max()), float(np.sqrt(np.mean(diff * diff)))


def _check_bound(name, value):
    if value is None:
        return None
    value = float(value)
    if not (value >= 0 and np.isfinite(value)):
        raise ValueError(f"{name} must be a finite number >= 0, not {value!r}")
    return value


def _coarsest(passes) -> int | None:
    """The smallest scale for which passes(scale) is true (assumed monotone), or None."""
    lo, hi = SCALES.start, SCALES.stop - 1
    if not passes(hi):
        return None
    while lo < hi:
        mid = (lo + hi) // 2
        if passes(mid):
            hi = mid
        else:
            lo = mid + 1
    return lo


def _search_small(work, meets, verified, best_errors, tolerance, method, cutoff, coder, threads):
    """Mode "small": each setting at the coarsest scale that meets the bound
    (trials without entropy coding), verified by decoding; the smallest stream,
    or None."""
    bound = -1.0 if tolerance is None else tolerance
    candidates = []
    first_scale = None
    for rounding, zero_below in SMALL_SETTINGS:
        def tuned(scale, assemble):
            return _engine_ext.encode_tuned(work, method, scale, cutoff, coder, rounding, zero_below, 0, -1,
                                            bound, FEEDBACK_PASSES, threads, assemble)

        def trial(scale):
            _, max_error, rms_error, _ = tuned(scale, False)
            best_errors.append((max_error, rms_error))
            return meets((max_error, rms_error))

        if first_scale is None:
            scale = first_scale = _coarsest(trial)
        else:
            # The settings land within a scale of each other: two trials, not a search.
            scale = next((sc for sc in (first_scale - 1, first_scale) if sc in SCALES and trial(sc)), None)
        # The trials measure against float32 samples; the check below is
        # against the caller's own values, so a finer scale may be needed.
        while scale is not None and scale < SCALES.stop:
            stream = tuned(scale, True)[0]
            errors = verified(stream)
            best_errors.append(errors)
            if meets(errors):
                candidates.append(stream)
                break
            scale += 1
    return min(candidates, key=len) if candidates else None


def encode_within(samples: np.ndarray, tolerance: float | None = None, method="cdf97", cutoff="low",
                  coder="auto", threads=None, *, rms_tolerance: float | None = None, mode="fast") -> bytes:
    """The smallest stream the mode finds whose decoded samples meet the bounds
    (mode "small" falls back to the standard quantiser when its own settings
    cannot meet them).

    ``tolerance`` bounds the max error, ``rms_tolerance`` the RMS error (at
    least one is needed; both may be given). Raises ValueError naming the best
    achievable error when no scale meets them.
    """
    tolerance = _check_bound("tolerance", tolerance)
    rms_tolerance = _check_bound("rms_tolerance", rms_tolerance)
    if tolerance is None and rms_tolerance is None:
        raise ValueError("give tolerance (max error), rms_tolerance, or both")
    if mode not in MODES:
        raise ValueError(f"mode must be 'fast' or 'small', not {mode!r}")
    samples = np.asarray(samples)
    work = np.ascontiguousarray(samples, dtype=np.float32)
    decoded = np.empty(work.size, np.float32)

    def meets(errors):
        return ((tolerance is None or errors[0] <= tolerance)
                and (rms_tolerance is None or errors[1] <= rms_tolerance))

    def verified(stream):
        _engine.decode(stream, decoded, threads=threads)
        return finite_errors(samples, decoded)

    best_errors = []
    if mode == "small":
        stream = _search_small(work, meets, verified, best_errors, tolerance, method, cutoff, coder, threads)
        if stream is not None:
            return stream
        # The narrow search found nothing: the standard quantiser keeps more
        # small details, so it can still meet a bound near the finest scale.
    trials = {}

    def fast(scale):
        if scale not in trials:
            stream = _engine.encode(work, method, scale, cutoff, coder, threads=threads)
            trials[scale] = (stream, verified(stream))
            best_errors.append(trials[scale][1])
        return meets(trials[scale][1])

    scale = _coarsest(fast)
    if scale is not None:
        return trials[scale][0]
    which = 0 if tolerance is not None else 1
    best = min((e[which] for e in best_errors), default=float("nan"))
    wanted = tolerance if tolerance is not None else rms_tolerance
    kind = "max" if which == 0 else "RMS"
    raise ValueError(f"Can't meet the error bound {wanted!r}: the smallest {kind} error reachable is {best!r}")


def compress_within(data, tolerance=None, method="cdf97", cutoff="low", coder="auto", *,
                    rms_tolerance=None, mode="small") -> bytes:
    """Compress a 1-D float32/float64 signal within an error bound in the data's units.

    ``tolerance`` bounds the max error: every finite sample decodes within
    ``tolerance`` of its value. ``rms_tolerance`` bounds the RMS error over
    the finite samples. Give either or both.

    ``mode="small"`` (the default) lets the encoder round, zero and correct
    coefficients freely to make the stream smaller; ``mode="fast"`` keeps the
    standard quantiser and only picks the scale (the stream is then exactly
    ``compress_signal``'s at that scale; ``cutoff`` applies to this mode
    only). Either way the result is an ordinary stream that
    ``decompress_signal`` reads, checked by decoding before it is returned.

    NaN and infinities are replaced as ``compress_signal`` replaces them, and
    the bounds are measured on the finite samples only. Raises ValueError
    with the best achievable error when no scale meets the bound.
    """
    return encode_within(_engine.signal_array(data), tolerance, method, cutoff, coder, rms_tolerance=rms_tolerance, mode=mode)
