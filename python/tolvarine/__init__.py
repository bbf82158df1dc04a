"""Tolvarine: fast, exact, lossy wavelet compression of 1-D float signals."""

from .tolvarine import TolvrCompressionOptions, compress_signal, decompress_signal

__all__ = ["TolvrCompressionOptions", "compress_signal", "decompress_signal"]
