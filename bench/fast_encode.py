"""Mode fast's encode time on one thread, on ObsPy's day-long seismic trace
(4 Mi samples, the bound version 1 reaches at scale 11): best of several
runs. Run it under two installs, interleaved, to compare them.

    python bench/fast_encode.py [--rounds R]
"""

import argparse
import time

import numpy as np

import tolvarine
from peers import errors, seismic_trace
from tolvarine import _engine


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    x = seismic_trace()
    bound = errors(x, _engine.decode(_engine.encode(x)))[0]
    best = float("inf")
    for _ in range(args.rounds):
        t = time.perf_counter()
        stream = tolvarine.compress_within(x, bound, mode="fast", threads=1)
        best = min(best, time.perf_counter() - t)
    print(f"{x.size} samples, max error {bound:.6g}: {len(stream)} bytes, encode {best * 1e3:.1f} ms "
          f"({x.nbytes / 1e6 / best:.1f} MB/s), best of {args.rounds}")


if __name__ == "__main__":
    main()
