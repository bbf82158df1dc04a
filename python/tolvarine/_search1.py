"""Version 1 within an error bound, in the data's units: the search over the
version-1 encoder's scales and settings (version 2's search runs in the core).

Two modes, both returning ordinary streams that every reader decodes:

- ``"fast"``: the standard quantiser at the coarsest scale (``SCALES``) whose
  decoded result meets the bound; exactly the bytes ``compress_signal`` gives
  at that scale.
- ``"small"``: the encoder's free choices (rounding to nearest rather than
  truncating, its own zeroing threshold for small details) and, for a max
  bound, error feedback: decoded samples over the bound are corrected by
  moving the coefficients under them one step at a time. It tries the two
  settings that win most often and the standard quantiser, each at the
  coarsest scale that meets the bound (found without entropy coding), one
  setting also with fewer levels at max bounds, and keeps the smallest
  stream, so it is never larger than mode "fast" finds.

Every stream is decoded by the normal decoder and checked against the bound
before it is returned. Bounds hold on the finite samples; NaN and infinities
are replaced as the codec always does.
"""

from __future__ import annotations

import numpy as np

from . import _engine
from ._checks import check_bound as _check_bound

SCALES = range(_engine.MIN_SCALE, _engine.MAX_SCALE + 1)
# (rounding, zeroing threshold in quantiser steps, feedback passes) tried by
# mode "small", most often best first; the last is the standard quantiser
# (truncation, the cut-off's threshold, no feedback), which wins now and then
# at RMS bounds, so mode "small" is never larger than mode "fast".
FEEDBACK_PASSES = 8
SMALL_SETTINGS = ((0.5, 0.75, FEEDBACK_PASSES), (0.45, 1.25, FEEDBACK_PASSES))
STANDARD = (0.0, -1.0, 0)
# Level counts tried at max bounds, in order, until one meets the bound.
FEWER_LEVELS = (3, 2)


def finite_errors(original: np.ndarray, decoded: np.ndarray) -> tuple[float, float]:
    """(max, RMS) of |decoded - original| over the finite original samples, in float64."""
    finite = np.isfinite(original)
    if not finite.any():
        return 0.0, 0.0
    diff = np.abs(decoded.astype(np.float64)[finite] - original.astype(np.float64)[finite])
    worst = float(diff.max())
    with np.errstate(over="ignore"):
        rms = float(np.sqrt(np.mean(diff * diff)))
    if not np.isfinite(rms) and np.isfinite(worst):
        # Squares of errors near the top of float64 overflow: in units of the largest error instead.
        rms = worst * float(np.sqrt(np.mean((diff / worst) ** 2)))
    return worst, rms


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


def _walk(passes, guess: int) -> int | None:
    """The smallest scale for which passes(scale) is true (assumed monotone),
    walking from a guess: two or three trials when the guess is near."""
    scale = min(max(guess, SCALES.start), SCALES.stop - 1)
    if passes(scale):
        while scale > SCALES.start and passes(scale - 1):
            scale -= 1
        return scale
    return next((s for s in range(scale + 1, SCALES.stop) if passes(s)), None)


def _scale_guess(work: np.ndarray, tolerance, rms_tolerance) -> int:
    """The scale the bounds most likely need: a quantiser step of 2^-scale of
    the range gives a max error near the step and an RMS error near a quarter of it."""
    finite = work[np.isfinite(work)]
    span = float(finite.max()) - float(finite.min()) if finite.size else 0.0
    guesses = [SCALES.start]
    for bound, factor in ((tolerance, 1.0), (rms_tolerance, 0.25)):
        if bound is not None and bound > 0 and span > 0:
            guesses.append(int(np.ceil(np.log2(factor * span / bound))))
    return max(guesses)


def _search_small(work, meets, verified, best_errors, tolerance, rms_tolerance, method, cutoff, coder, threads):
    """Mode "small": each setting (and the standard quantiser) at the coarsest
    scale that meets the bound by its own measure (trials without entropy
    coding), and at max bounds the second setting with fewer levels; then
    the smallest stream that the decoder confirms against the caller's
    values, or None."""
    bound = -1.0 if tolerance is None else tolerance

    def tuned(setting, scale, levels, assemble):
        rounding, zero_below, passes = setting
        return _engine.encode_tuned(work, method, scale, cutoff, coder, rounding, zero_below, levels, -1,
                                        bound if passes else -1.0, passes, threads, assemble)

    candidates = []  # (size, stream, setting, scale, levels)

    def add(setting, scale, levels=0):
        stream, max_error, rms_error, _ = tuned(setting, scale, levels, True)
        if not meets((max_error, rms_error)):
            return None
        candidates.append((len(stream), stream, setting, scale, levels))
        return candidates[-1]

    def coarsest(setting, guess, code):
        """The coarsest scale meeting the bound, walking from the guess. With
        `code`, the scales the answer most likely lies at (the guess, and any
        finer one tried) are coded at once: a feedback run is not repeated."""
        coded, trials = {}, {}

        def passes(scale):
            if scale not in trials:
                finer = not trials or scale > max(trials)
                if code and finer:
                    stream, max_error, rms_error, _ = tuned(setting, scale, 0, True)
                    coded[scale] = stream
                else:
                    max_error, rms_error = tuned(setting, scale, 0, False)[1:3]
                trials[scale] = meets((max_error, rms_error))
            return trials[scale]

        scale = _walk(passes, guess)
        if scale is not None and code:
            if scale in coded:
                candidates.append((len(coded[scale]), coded[scale], setting, scale, 0))
            else:
                add(setting, scale)
        return scale

    guess = _scale_guess(work, tolerance, rms_tolerance)
    for setting in SMALL_SETTINGS:
        scale = coarsest(setting, guess, True)
        if scale is not None:
            guess = scale  # the settings land within a scale of each other
    scale = coarsest(STANDARD, guess, False)
    # The standard quantiser two scales finer than a tuned setting has never
    # been seen to win: it is coded only nearer than that.
    if scale is not None and (not candidates or scale <= min(c[3] for c in candidates) + 1):
        add(STANDARD, scale)
    tuned_ones = [c for c in candidates if c[2] != STANDARD]
    if tuned_ones and tolerance is not None:
        # Fewer levels at the coarsest scale a setting met: at max bounds the
        # feedback then reaches the bound where all levels could not. The
        # second setting with three levels (two where three fall short) was
        # the smallest most often; the first gained little from fewer.
        # Where the second setting needed a finer scale with all levels, two
        # levels are the likelier to reach the bound, and are tried first.
        scale = min(c[3] for c in tuned_ones)
        second = [c[3] for c in tuned_ones if c[2] == SMALL_SETTINGS[1]]
        order = FEWER_LEVELS[::-1] if not second or min(second) > scale else FEWER_LEVELS
        most = max(_engine.header(c[1])["levels"] for c in tuned_ones)
        for levels in (lv for lv in order if lv < most):
            if add(SMALL_SETTINGS[1], scale, levels) is not None:
                break

    # The trials measure against float32 samples; the check is against the
    # caller's own values, so a candidate that fails it moves a scale finer.
    while candidates:
        candidates.sort(key=lambda c: c[0])
        _, stream, setting, scale, levels = candidates.pop(0)
        errors = verified(stream)
        best_errors.append(errors)
        if meets(errors):
            return stream
        if scale + 1 < SCALES.stop:
            add(setting, scale + 1, levels)
    return None


def encode_within1(samples: np.ndarray, tolerance, rms_tolerance, method, cutoff, coder, threads, mode) -> bytes:
    """The smallest version-1 stream the mode finds whose decoded samples meet
    the bounds, checked by decoding against the caller's values; ValueError
    naming the smallest error reached when no scale meets them."""
    tolerance = _check_bound("tolerance", tolerance)
    rms_tolerance = _check_bound("rms_tolerance", rms_tolerance)
    if tolerance is None and rms_tolerance is None:
        raise ValueError("give tolerance (max error), rms_tolerance, or both")
    work = np.ascontiguousarray(samples, dtype=np.float32)
    decoded = np.empty(work.size, np.float32)

    def meets(errors):
        return ((tolerance is None or errors[0] <= tolerance)
                and (rms_tolerance is None or errors[1] <= rms_tolerance))

    def verified(stream):
        _engine.decode(stream, decoded, threads=threads)
        return finite_errors(samples, decoded)

    # Errors measured against the caller's own values only: those are what
    # the refusal reports.
    best_errors = []
    if mode == "small":
        stream = _search_small(work, meets, verified, best_errors, tolerance, rms_tolerance, method, cutoff, coder,
                               threads)
        if stream is not None:
            return stream
        # Nothing met the bound by the trials' measure: the standard
        # quantiser's full search below, verified at every step.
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
