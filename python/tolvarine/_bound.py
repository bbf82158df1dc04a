"""Compression within an error bound, in the data's units: the entry
``compress_within`` and the version-2 encoder behind it. Version 2's search,
and the check of every stream against the caller's values, run in the core;
this module converts arguments. Version 1's search is in ``_search1``.
"""

from __future__ import annotations

from typing import Literal, Sequence

import numpy as np
import numpy.typing as npt

from . import _engine
from ._checks import MODES, check_bound as _check_bound
from ._search1 import SCALES, encode_within1

__all__ = ["MODES", "SCALES", "VERSIONS", "bounds_for", "check_framing", "check_version", "compress_within",
           "encode_within", "native"]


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


# The sample types a version-2 stream records, by NumPy's names.
SAMPLE_TYPES = ("float32", "float64", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64")


def recorded(dtype: np.dtype) -> bool:
    """Whether a version-2 stream can record samples of this dtype (either byte order)."""
    return dtype.newbyteorder("=").name in SAMPLE_TYPES and dtype.kind in "fiu"


def native(samples: np.ndarray) -> np.ndarray:
    """C-contiguous samples in this machine's byte order: a type a stream records
    kept as it is, any other float as float32 or float64 of its width (copied
    only when needed)."""
    if recorded(samples.dtype):
        return np.ascontiguousarray(samples, dtype=samples.dtype.newbyteorder("="))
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


def check_framing(frame_size, sample_rate) -> None:
    """ValueError for a frame size or sample rate no writer takes (None: the default, none)."""
    if sample_rate is not None and not (np.isfinite(sample_rate) and sample_rate > 0):
        raise ValueError(f"sample_rate must be a finite number > 0, not {sample_rate!r}")
    # Frames hold at least MIN_FRAME_SIZE samples in every writer (a shorter signal is one frame).
    least = _engine.MIN_FRAME_SIZE
    if frame_size is not None and (int(frame_size) != frame_size or not least <= frame_size < 1 << 31):
        raise ValueError(f"frame_size must be an integer from {least} to {(1 << 31) - 1}, not {frame_size!r}")


def _encode_within2(samples: np.ndarray, tolerance, rms_tolerance, method, mode, *, axis=-1, frame_size=None,
                    sample_rate=None, threads=None) -> bytes:
    """A version-2 stream within the bounds, in the samples' own type (the
    core checks it against the caller's values before returning it). A 2-D
    array is channels along `axis` (the time axis), each with its own range
    and bound."""
    lanes = np.moveaxis(samples, axis, -1) if samples.ndim == 2 else samples.reshape(1, -1)
    channels = lanes.shape[0]
    tolerance, rms_tolerance = bounds_for(channels, tolerance, rms_tolerance)
    check_framing(frame_size, sample_rate)
    work = native(lanes)
    # The caller's layout is recorded: decompress gives (samples, channels) back.
    samples_first = samples.ndim == 2 and axis % 2 == 0
    return _engine.encode_frames(work.reshape(-1), channels=channels, tolerance=tolerance,
                                 rms_tolerance=rms_tolerance, mode=mode, method=method,
                                 frame_size=int(frame_size or 0), sample_rate=float(sample_rate or 0.0),
                                 threads=threads, samples_first=samples_first)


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
    return encode_within1(samples, tolerance, rms_tolerance, method, cutoff, coder, threads, mode)


def compress_within(data: npt.ArrayLike, tolerance: float | Sequence[float] | None = None,
                    method: Literal["cdf53", "cdf97", "db4", "sym4"] = "cdf97",
                    cutoff: Literal["low", "medium", "high"] = "low",
                    coder: Literal["auto", "arans", "deflate"] = "auto", *,
                    rms_tolerance: float | Sequence[float] | None = None, mode: Literal["small", "fast"] = "small",
                    version: Literal[1, 2] | None = None, axis: int = -1, frame_size: int | None = None,
                    sample_rate: float | None = None, threads: int | None = None) -> bytes:
    """Compress a 1-D signal of floats or integers within an error bound in the data's units.

    ``tolerance`` bounds the max error: every finite sample decodes within
    ``tolerance`` of its value. ``rms_tolerance`` bounds the RMS error over
    the finite samples. Give either or both. ``tolerance=0`` keeps the
    signal exactly, bit for bit, whatever it holds (NaN payloads and signed
    zeros included); so does a bound finer than the samples' own type
    resolves.

    Integer samples (int8, uint8, int16, uint16, int32, uint32, int64) are
    kept as integers and decode to their own type; their bound is in counts:
    below 1 the stream is exact, from 1 up every sample is held within the
    bound (int64 is always kept exactly).

    ``mode="small"`` (the default) searches the encoder's settings for the
    smallest stream; ``mode="fast"`` tries few (for version 1 it keeps the
    standard quantiser and only picks the scale: the stream is then exactly
    ``compress_signal``'s at that scale, ``cutoff`` applying to this mode
    only). Either way the result is checked by decoding before it is returned.

    ``version=2`` (the default, unless a version-1 ``cutoff`` or ``coder``
    is chosen) writes a version-2 stream: any bound, float64 samples kept as
    float64, NaN and infinities decoded to their own bits,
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
        if array.ndim not in (1, 2) or not recorded(array.dtype):
            raise ValueError("expected a 1-D NumPy array of float32, float64, int8, uint8, int16, uint16, int32, "
                             "uint32 or int64 samples, or a 2-D one of channels")
        return _encode_within2(array, tolerance, rms_tolerance, method, mode, axis=axis, frame_size=frame_size,
                               sample_rate=sample_rate, threads=threads)
    if frame_size is not None or sample_rate is not None:
        raise ValueError("version-1 streams hold one channel, with no frames or sample rate: use version 2")
    return encode_within(_engine.signal_array(data), tolerance, method, cutoff, coder, threads, rms_tolerance=rms_tolerance,
                         mode=mode, version=version)
