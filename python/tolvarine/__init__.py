"""Tolvarine: fast, exact, lossy wavelet compression of 1-D float signals."""

from . import tolvarine as _module
from .tolvarine import TolvrCompressionOptions, compress_signal

__all__ = ["TolvrCompressionOptions", "compress_signal", "decompress_signal", "compress_within", "decompress"]

_VERSION2 = b"TOLV\x02"


def decompress_signal(data):
    """Decompress a stream of either version into a float32 NumPy array.

    Version-1 streams decode exactly as ``tolvarine.tolvarine.decompress_signal``
    decodes them (same samples, same errors); version-2 streams decode to
    float32 whatever their source type (``decompress`` keeps float64)."""
    if isinstance(data, bytes) and data[:5] == _VERSION2:
        from . import _engine

        samples = _engine.decode(data)
        return samples if samples.dtype.itemsize == 4 else samples.astype("float32")
    return _module.decompress_signal(data)


def decompress(data, out=None, *, threads=None):
    """Decompress a stream of either version from any bytes-like object.

    Returns a new array of the type the stream records (float32 for version
    1 and for float32 sources, float64 for float64 sources), or writes into
    ``out`` (a writable C-contiguous float32 or float64 array of exactly the
    stream's sample count) and returns it. The interpreter lock is released
    while decoding; ``threads`` as for the engine (None: its default)."""
    from . import _engine

    return _engine.decode(data, out, threads=threads)


def __getattr__(name):
    # Loaded on first use, so that importing the package does not import NumPy.
    if name == "compress_within":
        from ._bound import compress_within

        return compress_within
    if name == "__version__":
        from importlib.metadata import version

        return version("tolvarine")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
