"""Tolvarine: compression of sampled signals, within an error bound or exactly."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Sequence, Union

from . import tolvarine as _module
from ._checks import MAX_SAMPLES, check_samples
from .tolvarine import TolvrCompressionOptions, compress_signal

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    from ._bound import compress_within as compress_within
    from ._file import open as open

# What the decoders read: any bytes-like object.
BytesLike = Union[bytes, bytearray, memoryview]

__all__ = ["TolvrCompressionOptions", "compress_signal", "decompress_signal", "compress_within", "decompress", "info"]

_VERSION2 = b"TOLV\x02"


def decompress_signal(data: BytesLike) -> npt.NDArray[np.float32]:
    """Decompress a stream of either version into a float32 NumPy array.

    Version-1 streams decode exactly as ``tolvarine.tolvarine.decompress_signal``
    decodes them (same samples, same errors); version-2 streams decode to
    float32 whatever their source type (``decompress`` keeps float64), with
    several channels in the layout they were written in, as ``decompress``."""
    if isinstance(data, bytes) and data[:5] == _VERSION2:
        samples = decompress(data)  # (channels, samples) for several channels
        return samples if samples.dtype == "float32" else samples.astype("float32")
    return _module.decompress_signal(data)


def decompress(data: BytesLike, out: npt.NDArray[Any] | None = None, *, start: int | None = None,
               stop: int | None = None, channels: int | Sequence[int] | None = None,
               threads: int | None = None, max_samples: int | None = MAX_SAMPLES) -> npt.NDArray[Any]:
    """Decompress a stream of either version from any bytes-like object.

    Returns a new array of the type the stream records (float32 for version
    1 and for float32 sources, float64 for float64 sources): 1-D for one
    channel, (channels, samples) for several. ``start``/``stop`` pick a window
    of samples (only the frames that cover it are decoded); ``channels`` picks
    channels (an int gives 1-D, a sequence 2-D). Several channels come back
    in the layout they were given in: (samples, channels) for a stream
    written with ``axis=0``, else (channels, samples). ``out`` receives the samples
    instead (a writable C-contiguous float32 or float64 array of the result's
    size). The interpreter lock is released while decoding; ``threads``: None
    for the engine's default (every core for framed streams), or a count.

    ``max_samples`` caps what the call decodes (default ``MAX_SAMPLES``,
    2**27): a stream whose window, or one of whose frames, declares more
    samples is refused with ValueError before anything is set aside. None
    lifts the cap (for streams you trust)."""
    import numpy as np

    from . import _engine

    whole = start is None and stop is None and channels is None
    if not _engine.is_version2(data):
        n = _engine.header(data)["samples"]
        check_samples(n, n, max_samples)
        samples = _engine.decode(data, out if whole else None, threads=threads)
        if whole:
            return samples
        window = samples[slice(start, stop)]
        if channels not in (None, 0, [0], (0,)):
            raise ValueError("a version-1 stream has one channel, 0")
        window = window[None, :] if isinstance(channels, (list, tuple)) else window
        if out is None:
            return window.copy()
        np.copyto(out, window.reshape(out.shape))
        return out
    info = _engine.stream_info(data)
    n = info["samples"]
    lo = 0 if start is None else int(start)
    hi = n if stop is None else int(stop)
    if not 0 <= lo <= hi <= n:
        raise ValueError(f"the window {lo}..{hi} is not within the stream's {n} samples")
    single = isinstance(channels, (int, np.integer))
    picked = [int(channels)] if single else None if channels is None else [int(c) for c in channels]
    count = len(picked) if picked is not None else info["channels"]
    check_samples(count * (hi - lo), min(n, info["frame_size"]), max_samples)
    shape = (hi - lo,) if single or (picked is None and info["channels"] == 1) else (count, hi - lo)
    # A stream written from (samples, channels) gives that layout back: the
    # transpose of the (channels, samples) the frames hold.
    flip = len(shape) == 2 and info["samples_first"]
    given = out
    if out is None or flip:
        out = np.empty(shape, info["dtype"] if given is None else given.dtype)
    if picked != []:
        _engine.decode_window(data, out.reshape(-1) if out.ndim > 1 else out, lo, hi, picked, threads)
    if not flip:
        return out  # no channels: (0, stop - start)
    if given is None:
        return out.T
    np.copyto(given, out.T)
    return given


def info(data: BytesLike) -> dict[str, Any]:
    """What a stream holds, without decoding it: version, channels, samples
    (per channel), frames, frame_size, sample_rate (None when not recorded),
    dtype (of the decoded samples), coder (version 2: "values", "table", or
    "values+table" when frames differ), lossless (True when every sample
    decodes to its own bits), bound_counts (for integers held within a
    bound in counts, that bound; else None), grid_step (for floats coded
    exactly as whole numbers of a step, such as values written with two
    decimals, that step; else None), tolerance and rms_tolerance (the max or
    RMS bound the stream was written within, as recorded: at most this
    value, rounded up to 15 bits of mantissa; the largest over channels and
    frames; None when not recorded), and sizes (bytes of the stream)."""
    from . import _engine

    if _engine.is_version2(data):
        facts = _engine.stream_info(data)
        return {"version": 2, "channels": facts["channels"], "samples": facts["samples"], "frames": facts["frames"],
                "frame_size": facts["frame_size"], "sample_rate": facts["sample_rate"], "dtype": facts["dtype"],
                "coder": _engine.header(data)["coder"], "lossless": facts["lossless"],
                "bound_counts": facts["bound_counts"], "grid_step": facts["grid_step"],
                "tolerance": facts["tolerance"], "rms_tolerance": facts["rms_tolerance"],
                "sizes": {"stream": facts["stream_bytes"]}}
    h = _engine.header(data)
    return {"version": 1, "channels": 1, "samples": h["samples"], "frames": 1, "frame_size": h["samples"],
            "sample_rate": None, "dtype": "float32", "coder": h["coder"], "lossless": False, "bound_counts": None,
            "grid_step": None, "tolerance": None, "rms_tolerance": None, "sizes": {"stream": h["stream_bytes"], "payload": h["payload_bytes"]}}


def __dir__() -> list[str]:
    return sorted([*globals(), "compress_within", "open", "__version__"])


def __getattr__(name: str) -> Any:
    # Loaded on first use, so that importing the package does not import NumPy.
    if name == "compress_within":
        from ._bound import compress_within

        return compress_within
    if name == "open":
        from ._file import open

        return open
    if name == "__version__":
        from importlib.metadata import version

        return version("tolvarine")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
