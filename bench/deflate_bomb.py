"""A DEFLATE payload that inflates far beyond what its header needs: the
decoder inflates only the values the header's signal needs, so the time
follows the signal, not the payload.

    python bench/deflate_bomb.py [--gib N]

Builds a 1000-sample stream whose payload is the signal's coefficients
followed by N GiB (default 1) of zero bytes in the same DEFLATE stream, and
times decoding it beside decoding the plain stream (best of 5, interleaved).
"""

from __future__ import annotations

import argparse
import struct
import time
import zlib

import numpy as np

from tolvarine import TolvrCompressionOptions, compress_signal, decompress_signal

HEADER = 52


def bomb(stream: bytes, gib: float) -> bytes:
    """The stream with its payload followed by `gib` GiB of zeros inside one DEFLATE stream."""
    coefficients = zlib.decompressobj(-15).decompress(stream[HEADER:])
    deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
    parts = [deflater.compress(coefficients)]
    zeros = bytes(1 << 24)
    for _ in range(int(gib * 64)):
        parts.append(deflater.compress(zeros))
    parts.append(deflater.flush())
    payload = b"".join(parts)
    header = bytearray(stream[:HEADER])
    header[32:36] = struct.pack("<I", len(payload))
    return bytes(header) + payload


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gib", type=float, default=1.0, help="GiB of zeros after the coefficients")
    args = parser.parse_args()
    x = np.sin(np.arange(1000) / 20.0).astype(np.float32)
    plain = compress_signal(x, TolvrCompressionOptions(coder="deflate"))
    start = time.perf_counter()
    big = bomb(plain, args.gib)
    print(f"built a {len(big) / 1e6:.1f} MB stream inflating to {args.gib:g} GiB in {time.perf_counter() - start:.1f} s")
    expected = decompress_signal(plain)
    best = {"plain": float("inf"), "bomb": float("inf")}
    for _ in range(5):
        for name, stream in (("plain", plain), ("bomb", big)):
            start = time.perf_counter()
            y = decompress_signal(stream)
            best[name] = min(best[name], time.perf_counter() - start)
            assert np.array_equal(y, expected)
    print(f"decode, best of 5: plain {best['plain'] * 1e3:.3f} ms, bomb {best['bomb'] * 1e3:.3f} ms "
          f"(same 1000 samples)")


if __name__ == "__main__":
    main()
