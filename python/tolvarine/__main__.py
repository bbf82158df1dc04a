"""Command line: ``python -m tolvarine demo [FILE]``.

Compresses a signal with every wavelet and both coders at the default scale
and prints one row per setting: size, ratio, error relative to the signal's
range, and compress/decompress speed. FILE is a 1-D ``.npy`` array or a mono
``.wav`` recording; without it a generated signal is used.
"""

from __future__ import annotations

import argparse
import sys
import time
import wave

import numpy as np

from . import TolvrCompressionOptions, compress_signal, decompress_signal

METHODS = ("cdf53", "cdf97", "db4", "sym4")
CODERS = ("arans", "deflate")


def generated_signal(n: int = 1 << 20, seed: int = 0) -> np.ndarray:
    """Several tones, a slow drift, noise and a few sharp transients."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 1000.0
    x = (
        np.sin(2 * np.pi * 1.5 * t)
        + 0.4 * np.sin(2 * np.pi * 50 * t + 0.3)
        + 0.1 * np.sin(2 * np.pi * 173 * t)
        + 0.2 * t / t[-1]
        + 0.02 * rng.standard_normal(n)
    )
    for pos in rng.integers(0, n - 200, size=8):
        x[pos : pos + 200] += 2.0 * np.exp(-np.arange(200) / 20.0)
    return x.astype(np.float32)


def read_wav(path: str) -> np.ndarray:
    with wave.open(path, "rb") as w:
        if w.getnchannels() != 1:
            raise SystemExit(f"{path}: expected a mono recording, got {w.getnchannels()} channels")
        width = w.getsampwidth()
        frames = w.readframes(w.getnframes())
    if width == 1:
        return (np.frombuffer(frames, dtype=np.uint8).astype(np.float32) - 128.0) / 128.0
    if width == 2:
        return np.frombuffer(frames, dtype="<i2").astype(np.float32) / 32768.0
    if width == 3:
        raw = np.frombuffer(frames, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
        v = raw[:, 0] | (raw[:, 1] << 8) | (raw[:, 2] << 16)
        return (np.where(v >= 1 << 23, v - (1 << 24), v)).astype(np.float32) / float(1 << 23)
    if width == 4:
        return np.frombuffer(frames, dtype="<i4").astype(np.float32) / float(1 << 31)
    raise SystemExit(f"{path}: unsupported sample width {width}")


def load(path: str | None) -> np.ndarray:
    if path is None:
        return generated_signal()
    if path.lower().endswith(".wav"):
        return read_wav(path)
    x = np.load(path, allow_pickle=False)
    if x.ndim != 1:
        raise SystemExit(f"{path}: expected a 1-D array, got shape {x.shape}")
    return np.ascontiguousarray(x, dtype=np.float64 if x.dtype == np.float64 else np.float32)


def best_time(fn, repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def demo(path: str | None, out=sys.stdout) -> None:
    x = load(path)
    x32 = x.astype(np.float32)
    span = float(x32.max() - x32.min()) or 1.0
    raw_bytes = x32.nbytes
    repeats = 3 if raw_bytes < (64 << 20) else 1
    print(f"signal: {x.size} samples ({raw_bytes / 1e6:.1f} MB as float32), range {span:.4g}", file=out)
    header = f"{'method':<7}{'coder':<9}{'bytes':>11}{'ratio':>8}{'max err':>11}{'rms err':>11}{'comp MB/s':>11}{'dec MB/s':>10}"
    print(header, file=out)
    print("-" * len(header), file=out)
    for method in METHODS:
        for coder in CODERS:
            opts = TolvrCompressionOptions(method=method, coder=coder)
            blob = compress_signal(x, opts)
            y = decompress_signal(blob)
            err = (y.astype(np.float64) - x32) / span
            t_c = best_time(lambda: compress_signal(x, opts), repeats)
            t_d = best_time(lambda: decompress_signal(blob), repeats)
            print(
                f"{method:<7}{coder:<9}{len(blob):>11}{raw_bytes / len(blob):>8.2f}"
                f"{np.abs(err).max():>11.2e}{np.sqrt(np.mean(err ** 2)):>11.2e}"
                f"{raw_bytes / t_c / 1e6:>11.1f}{raw_bytes / t_d / 1e6:>10.1f}",
                file=out,
            )


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tolvarine")
    sub = parser.add_subparsers(dest="command", required=True)
    p_demo = sub.add_parser("demo", help="compress a signal with every setting and print a table")
    p_demo.add_argument("file", nargs="?", help="a 1-D .npy array or a mono .wav file")
    args = parser.parse_args(argv)
    if args.command == "demo":
        demo(args.file)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
