"""Tolvarine: fast, exact, lossy wavelet compression of 1-D float signals."""

from .tolvarine import TolvrCompressionOptions, compress_signal, decompress_signal

__all__ = ["TolvrCompressionOptions", "compress_signal", "decompress_signal", "compress_within"]


def __getattr__(name):
    # Loaded on first use, so that importing the package does not import NumPy.
    if name == "compress_within":
        from ._bound import compress_within

        return compress_within
    if name == "__version__":
        from importlib.metadata import version

        return version("tolvarine")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
