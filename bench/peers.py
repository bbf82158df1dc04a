"""The public API against compressors people already use.

    python bench/peers.py [--samples N] [FILE]

For a signal (generated, or a 1-D .npy / mono .wav FILE) prints, per codec:
compressed size, ratio, max and RMS error relative to the range, and
compress/decompress MB/s of float32 samples (best of a few runs). The peers:
zlib, bz2 and lzma on the raw float32 bytes (lossless), and the usual quick
lossy route of scaling to 16 bits and zlib-compressing that.
"""

from __future__ import annotations

import argparse
import bz2
import lzma
import time
import zlib

import numpy as np

from tolvarine import TolvrCompressionOptions, compress_signal, decompress_signal
from tolvarine._io import read_signal
from tolvarine.cli import generated_signal


def best(fn, repeats=3):
    t = float("inf")
    out = None
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        t = min(t, time.perf_counter() - start)
    return t, out


def lossless(name, comp, decomp):
    def run(x):
        raw = x.tobytes()
        tc, blob = best(lambda: comp(raw))
        td, back = best(lambda: decomp(blob))
        return name, blob, tc, td, np.frombuffer(back, dtype=np.float32)

    return run


def int16_zlib(x):
    lo, hi = float(x.min()), float(x.max())
    span = (hi - lo) or 1.0

    def comp():
        q = np.round((x - lo) / span * 65535.0).astype(np.uint16)
        return zlib.compress(q.tobytes(), 6)

    def decomp(blob):
        q = np.frombuffer(zlib.decompress(blob), dtype=np.uint16)
        return (q.astype(np.float32) / np.float32(65535.0) * np.float32(span) + np.float32(lo)).astype(np.float32)

    tc, blob = best(comp)
    td, back = best(lambda: decomp(blob))
    return "int16+zlib", blob, tc, td, back


def tolvarine_run(method, coder):
    def run(x):
        opts = TolvrCompressionOptions(method=method, coder=coder)
        tc, blob = best(lambda: compress_signal(x, opts))
        td, back = best(lambda: decompress_signal(blob))
        return f"tolvarine {method}/{coder}", blob, tc, td, back

    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file", nargs="?")
    parser.add_argument("--samples", type=int, default=4 << 20)
    args = parser.parse_args()
    x = read_signal(args.file).channels[0] if args.file else generated_signal(args.samples)
    x = x.astype(np.float32)
    span = float(x.max() - x.min()) or 1.0
    runs = [
        tolvarine_run("cdf97", "auto"),
        tolvarine_run("db4", "auto"),
        tolvarine_run("cdf97", "deflate"),
        int16_zlib,
        lossless("zlib-6 (lossless)", lambda b: zlib.compress(b, 6), zlib.decompress),
        lossless("bz2-9 (lossless)", lambda b: bz2.compress(b, 9), bz2.decompress),
        lossless("lzma-0 (lossless)", lambda b: lzma.compress(b, preset=0), lzma.decompress),
    ]
    print(f"{x.size} float32 samples ({x.nbytes / 1e6:.1f} MB)")
    head = f"{'codec':<26}{'bytes':>11}{'ratio':>8}{'max err':>10}{'rms err':>10}{'comp MB/s':>11}{'dec MB/s':>10}"
    print(head)
    print("-" * len(head))
    for run in runs:
        name, blob, tc, td, back = run(x)
        err = (back.astype(np.float64) - x) / span
        print(
            f"{name:<26}{len(blob):>11}{x.nbytes / len(blob):>8.2f}{np.abs(err).max():>10.1e}"
            f"{np.sqrt(np.mean(err ** 2)):>10.1e}{x.nbytes / tc / 1e6:>11.1f}{x.nbytes / td / 1e6:>10.1f}"
        )


if __name__ == "__main__":
    main()
