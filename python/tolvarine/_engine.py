"""The private engine, the package's only door to the extension's codec, with
the interpreter lock released around all work on the core. For version 1 it
writes exactly the bytes ``compress_signal`` writes (the two rANS planes on
two threads) and reads every stream ``decompress_signal`` reads, raising the
same exceptions; for version 2 it codes float32 or float64 channels in
frames on every core and decodes streams and windows in their recorded type.

Used by the numcodecs/zarr codecs, the command line and the benchmarks.
"""

from __future__ import annotations

import os
from typing import Optional

import numpy as np

from . import _engine_ext

__all__ = ["encode", "encode2", "encode_frames", "decode", "decode_window", "header", "stream_info", "encode_within",
           "is_version2", "is_framed", "decode_window_part"]


# The extension's constants and its piecewise framed-stream calls, for the
# rest of the package: this module is the package's only door to the
# extension.
MIN_SCALE, MAX_SCALE = _engine_ext.MIN_SCALE, _engine_ext.MAX_SCALE
HEADER_SIZE, HEADER_SIZE2 = _engine_ext.HEADER_SIZE, _engine_ext.HEADER_SIZE2
DEFAULT_FRAME_SIZE = _engine_ext.DEFAULT_FRAME_SIZE
MIN_FRAME_SIZE = _engine_ext.MIN_FRAME_SIZE
FRAMED_HEADER_SIZE, FOOTER_SIZE = _engine_ext.FRAMED_HEADER_SIZE, _engine_ext.FOOTER_SIZE
# Where the compiled modules (and the HDF5 plugin beside them) are installed.
EXTENSION_DIR = os.path.dirname(os.path.abspath(_engine_ext.__file__))
encode_tuned = _engine_ext.encode_tuned  # version 1's tuned encoder (the bounded search's trials)
framed_header = _engine_ext.framed_header
encode_blocks = _engine_ext.encode_blocks
framed_trailer = _engine_ext.framed_trailer
index_offset = _engine_ext.index_offset
frame_layout = _engine_ext.frame_layout
recover_frames = _engine_ext.recover_frames  # the complete frames of a cut framed stream
window_range = _engine_ext.window_range  # the piece of a framed stream a window needs


def signal_array(data) -> np.ndarray:
    """data as a 1-D float32/float64 array (not copied); ValueError, as the
    module says it, for anything else."""
    array = data if isinstance(data, np.ndarray) else np.asarray(data)
    if array.ndim != 1 or array.dtype.kind != "f" or array.dtype.itemsize not in (4, 8):
        raise ValueError("expected a 1-D float32 or float64 NumPy array")
    return array


def _samples(data) -> np.ndarray:
    """C-contiguous native float32 samples of a 1-D float32/float64 array-like,
    copied at most once (never for C-contiguous native float32)."""
    return np.ascontiguousarray(signal_array(data), dtype=np.float32)


def encode(data, method="cdf97", scale=11, cutoff="low", coder="auto", *,
           threads: Optional[int] = None) -> bytes:
    """Compress 1-D float32/float64 samples; the same bytes as ``compress_signal``
    with ``TolvrCompressionOptions(method, scale, cutoff, coder)``.

    ``threads``: None for the engine's default (two threads when the machine
    has two cores and the signal is long enough to gain), 1 for the serial path.
    """
    return _engine_ext.encode(_samples(data), method, scale, cutoff, coder, threads)


VERSION2 = b"TOLV\x02"


def is_version2(data) -> bool:
    """Whether a bytes-like stream starts as a version-2 stream."""
    with memoryview(data) as view:
        return view.nbytes >= 5 and view.cast("B")[:5].tobytes() == VERSION2


def is_framed(head) -> bool:
    """Whether a stream's first bytes (at least 7) start a framed version-2 stream."""
    return is_version2(head) and len(head) >= 7 and head[6] == 1


def decode(data, out: Optional[np.ndarray] = None, *, threads: Optional[int] = None) -> np.ndarray:
    """Decompress a stream of either version from any bytes-like object (read in place).

    Without ``out`` a new array is returned: float32 for version 1, the
    recorded source type for version 2; with ``out`` (a writable
    C-contiguous float32 or float64 array of exactly the stream's sample
    count) the samples are written into it and ``out`` is returned.
    """
    return _engine_ext.decode(data, out, threads)


def encode2(samples: np.ndarray, *, scale: int = 11, method: str = "cdf97", threads: Optional[int] = None) -> bytes:
    """The plain version-2 stream at a base step of 2^-scale of the range;
    samples C-contiguous native float32 or float64."""
    return _engine_ext.encode2(samples, scale=scale, method=method, threads=threads)


def encode_frames(samples: np.ndarray, **options) -> bytes:
    """A version-2 stream of one or more channels (one after the other in the
    C-contiguous native float32/float64 samples), framed when it needs to be."""
    return _engine_ext.encode_frames(samples, **options)


def stream_info(data) -> dict:
    """The facts of a version-2 stream: dtype, framed, channels, samples,
    frame_size, frames, sample_rate, stream_bytes."""
    return _engine_ext.stream_info(data)


def decode_window(data, out: np.ndarray, start: int, stop: int, channels=None, threads=None) -> np.ndarray:
    """Samples [start, stop) of the channels (all by default) of a version-2
    stream into `out` (C-contiguous float32/float64, channel after channel)."""
    return _engine_ext.decode_window(data, out, start, stop, channels, threads)


def decode_window_part(part, out: np.ndarray, start: int, stop: int, channels, header, tail, size: int, base: int,
                       threads=None) -> np.ndarray:
    """decode_window from part of a framed stream: its bytes from offset
    `base`, holding every block of the window; header, tail (index and
    footer) and size give the stream's layout."""
    return _engine_ext.decode_window(part, out, start, stop, channels, threads, header, tail, size, base)


def encode_within(samples: np.ndarray, **options):
    """A version-2 stream within the bounds: (bytes, max_error, rms_error,
    trials); samples C-contiguous native float32 or float64."""
    return _engine_ext.encode_within(samples, **options)


def header(data) -> dict:
    """The header of a stream (any bytes-like object) as a dict: method,
    method_code, levels, scale, coder, samples, min, max, mean, payload_bytes.
    Raises ValueError as ``decompress_signal`` does for a bad header."""
    return _engine_ext.header(data)
