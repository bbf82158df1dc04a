"""Framed version-2 streams: what frames cost and what they buy.

    python bench/frames.py [--samples N]

On a generated signal of 16 Mi samples (float32), at a max error of 1e-3 of
its range, mode "fast": encode and decode time with 1 and 2 threads
(interleaved, best of 5), the time to decode a 48,000-sample window from the
middle against the whole stream, the bytes framing costs at the default
frame size against one frame, and 60 random single-byte changes after the
header, none of which may decode to other samples.
"""

from __future__ import annotations

import argparse

import numpy as np
from timing import best

import tolvarine
from tolvarine.cli import generated_signal


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=1 << 24)
    args = parser.parse_args()
    n = args.samples
    x = generated_signal(n)
    bound = 1e-3 * float(np.ptp(x))

    def encode(threads):
        return tolvarine.compress_within(x, bound, mode="fast", threads=threads)

    stream = encode(1)
    facts = tolvarine.info(stream)
    print(f"{n} samples, {facts['frames']} frames of {facts['frame_size']}, {len(stream)} bytes")
    times = {}
    for _ in range(5):  # interleaved: the machine's noise falls on both alike
        for threads in (1, 2):
            t = best(lambda: encode(threads), 1)[0]
            times[("encode", threads)] = min(times.get(("encode", threads), t), t)
            t = best(lambda: tolvarine.decompress(stream, threads=threads), 1)[0]
            times[("decode", threads)] = min(times.get(("decode", threads), t), t)
    for what in ("encode", "decode"):
        one, two = times[(what, 1)], times[(what, 2)]
        print(f"{what}: 1 thread {one:.3f} s ({4 * n / one / 1e6:.0f} MB/s), 2 threads {two:.3f} s: {one / two:.2f}x")
    middle = n // 2
    window = best(lambda: tolvarine.decompress(stream, start=middle, stop=middle + 48_000, threads=1), 7)[0]
    whole = times[("decode", 1)]
    print(f"48,000-sample window: {window * 1e3:.2f} ms, 1/{whole / window:.0f} of the whole decode on one thread")
    one_frame = tolvarine.compress_within(x, bound, mode="fast", frame_size=n)
    print(f"framing at the default size costs {100 * (len(stream) / len(one_frame) - 1):.2f} % "
          f"({len(stream)} bytes against {len(one_frame)} in one frame)")
    rng = np.random.default_rng(0)
    silent = 0
    for at in rng.integers(32, len(stream), size=60):
        damaged = bytearray(stream)
        damaged[at] ^= int(rng.integers(1, 256))
        try:
            y = tolvarine.decompress(bytes(damaged))
            silent += not np.array_equal(y, tolvarine.decompress(stream))
        except ValueError:
            pass
    print(f"60 random byte changes after the header: {silent} decoded silently to other samples")


if __name__ == "__main__":
    main()
