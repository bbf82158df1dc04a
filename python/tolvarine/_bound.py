"""Compression within an error bound, in the data's units.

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

from . import _engine, _engine_ext

SCALES = range(_engine_ext.MIN_SCALE, _engine_ext.MAX_SCALE + 1)
MODES = ("fast", "small")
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


def _check_bound(name, value):
    if value is None:
        return None
    try:
        value = float(value)
    except (TypeError, ValueError, OverflowError):
        raise ValueError(f"{name} must be a finite number >= 0, not {value!r}") from None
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
        return _engine_ext.encode_tuned(work, method, scale, cutoff, coder, rounding, zero_below, levels, -1,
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


VERSIONS = (1, 2)


def check_version(version, cutoff="low", coder="auto"):
    """The stream version as an int. None picks 2, or 1 when a version-1
    choice (a cut-off or coder other than the defaults) is made; ValueError
    for another version, or for those choices with version 2."""
    if version is None:
        return 1 if (cutoff != "low" or coder != "auto") else 2
    if version not in VERSIONS or isinstance(version, bool):
        raise ValueError(f"version must be 1 or 2, not {version!r}")
    if version == 2 and (cutoff != "low" or coder != "auto"):
        raise ValueError("cutoff and coder choose among version-1 streams; give version=1 to use them")
    return int(version)


def native(samples: np.ndarray) -> np.ndarray:
    """C-contiguous native float32 or float64 samples of the same width (copied only when needed)."""
    return np.ascontiguousarray(samples, dtype=np.float64 if samples.dtype.itemsize == 8 else np.float32)


def _per_channel(name, value, channels):
    """A bound as None, one float, or one per channel (checked)."""
    if value is None or np.ndim(value) == 0:
        return _check_bound(name, value)
    values = [_check_bound(name, v) for v in np.asarray(value, dtype=object).ravel()]
    if len(values) != channels:
        raise ValueError(f"{name} has {len(values)} values for {channels} channels")
    return values


def bounds_for(channels: int, tolerance, rms_tolerance):
    """The bounds checked for `channels` channels: each None, a float, or a list per channel."""
    tolerance = _per_channel("tolerance", tolerance, channels)
    rms_tolerance = _per_channel("rms_tolerance", rms_tolerance, channels)
    if tolerance is None and rms_tolerance is None:
        raise ValueError("give tolerance (max error), rms_tolerance, or both")
    return tolerance, rms_tolerance


def _encode_within2(samples: np.ndarray, tolerance, rms_tolerance, method, mode, *, axis=-1, frame_size=None,
                    sample_rate=None, threads=None) -> bytes:
    """A version-2 stream within the bounds, in the samples' own type (the
    core checks it against the caller's values before returning it). A 2-D
    array is channels along `axis` (the time axis), each with its own range
    and bound."""
    lanes = np.moveaxis(samples, axis, -1) if samples.ndim == 2 else samples.reshape(1, -1)
    channels = lanes.shape[0]
    tolerance, rms_tolerance = bounds_for(channels, tolerance, rms_tolerance)
    if sample_rate is not None and not (np.isfinite(sample_rate) and sample_rate > 0):
        raise ValueError(f"sample_rate must be a finite number > 0, not {sample_rate!r}")
    if frame_size is not None and (int(frame_size) != frame_size or frame_size < 1):
        raise ValueError(f"frame_size must be an integer >= 1, not {frame_size!r}")
    work = native(lanes)
    return _engine.encode_frames(work.reshape(-1), channels=channels, tolerance=tolerance,
                                 rms_tolerance=rms_tolerance, mode=mode, method=method,
                                 frame_size=int(frame_size or 0), sample_rate=float(sample_rate or 0.0),
                                 threads=threads)


def encode_within(samples: np.ndarray, tolerance: float | None = None, method="cdf97", cutoff="low",
                  coder="auto", threads=None, *, rms_tolerance: float | None = None, mode="fast",
                  version=None, **framing) -> bytes:
    """The smallest stream the mode finds whose decoded samples meet the bounds;
    version 2 by default (the search runs in the core), version 1 on request
    (mode "small" falls back to the standard quantiser's full search when
    nothing else meets them).

    ``tolerance`` bounds the max error, ``rms_tolerance`` the RMS error (at
    least one is needed; both may be given). Raises ValueError naming the
    smallest error reached against the caller's own values when no scale
    meets them.
    """
    if mode not in MODES:
        raise ValueError(f"mode must be 'fast' or 'small', not {mode!r}")
    samples = np.asarray(samples)
    if check_version(version, cutoff, coder) == 2:
        return _encode_within2(samples, tolerance, rms_tolerance, method, mode, threads=threads, **framing)
    if samples.ndim != 1 or framing:
        raise ValueError("version-1 streams hold one channel, with no frames or sample rate: use version 2")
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


def compress_within(data, tolerance=None, method="cdf97", cutoff="low", coder="auto", *,
                    rms_tolerance=None, mode="small", version=None, axis=-1, frame_size=None, sample_rate=None,
                    threads=None) -> bytes:
    """Compress a 1-D float32/float64 signal within an error bound in the data's units.

    ``tolerance`` bounds the max error: every finite sample decodes within
    ``tolerance`` of its value. ``rms_tolerance`` bounds the RMS error over
    the finite samples. Give either or both.

    ``mode="small"`` (the default) searches the encoder's settings for the
    smallest stream; ``mode="fast"`` tries few (for version 1 it keeps the
    standard quantiser and only picks the scale: the stream is then exactly
    ``compress_signal``'s at that scale, ``cutoff`` applying to this mode
    only). Either way the result is checked by decoding before it is returned.

    ``version=2`` (the default, unless a version-1 ``cutoff`` or ``coder``
    is chosen) writes a version-2 stream: any bound down to
    the data's own resolution (finer bounds raise ValueError), float64
    samples kept as float64, NaN and infinities decoded to their own bits,
    and a max bound met by a correction layer on top of the wavelet part.
    Read it with ``tolvarine.decompress`` (the recorded dtype) or the
    package's ``decompress_signal`` (float32). ``cutoff`` and ``coder`` are
    version-1 choices.

    A 2-D array holds channels of equal length along ``axis`` (the time
    axis, by default the last), each coded with its own range and bound (a
    bound may be one number or one per channel). Long signals are cut into
    frames of ``frame_size`` samples (default 2**19), coded on ``threads``
    threads (None: every core) and decodable one window at a time;
    ``sample_rate`` is recorded in the stream.

    ``version=1`` writes the streams every version-1 reader (the module
    ``tolvarine.tolvarine`` included) reads: NaN and infinities are replaced
    as ``compress_signal`` replaces them, and the bounds are measured on the
    finite samples only. Raises ValueError with the best achievable error
    when no scale meets the bound.
    """
    version = check_version(version, cutoff, coder)
    if version == 2:
        array = data if isinstance(data, np.ndarray) else np.asarray(data)
        if array.ndim not in (1, 2) or array.dtype.kind != "f" or array.dtype.itemsize not in (4, 8):
            raise ValueError("expected a 1-D float32 or float64 NumPy array, or a 2-D one of channels")
        return _encode_within2(array, tolerance, rms_tolerance, method, mode, axis=axis, frame_size=frame_size,
                               sample_rate=sample_rate, threads=threads)
    if frame_size is not None or sample_rate is not None:
        raise ValueError("version-1 streams hold one channel, with no frames or sample rate: use version 2")
    return encode_within(_engine.signal_array(data), tolerance, method, cutoff, coder, threads, rms_tolerance=rms_tolerance,
                         mode=mode, version=version)
