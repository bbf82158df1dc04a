"""tolvarine.open on a large recording: memory and the cost of windows.

    python bench/files.py [--gigabytes 2] [--channels 8] [--dir DIR]

Writes a multi-channel float32 recording of the given size (generated block
by block: a random walk plus tones per channel, 1 kHz) through
``tolvarine.open(path, "w", ...)`` in blocks of one second, within a max
error of 1e-3 of a channel's range, mode "fast"; then reads 200 random
1-second windows (one channel, and all channels) and the whole file frame by
frame through ``tolvarine.open(path)``. Each part runs in a process of its
own, whose peak resident memory (ru_maxrss) is reported; the windows' mean
time is set against the whole file's decode.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap

RATE = 1000

WRITE = textwrap.dedent("""
    import json, resource, sys, time
    import numpy as np
    import tolvarine
    path, channels, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = np.random.default_rng(0)
    level = np.zeros(channels)
    t0 = time.perf_counter()
    coded = 0.0
    with tolvarine.open(path, "w", channels=channels, dtype="float32", sample_rate=%(rate)d.0,
                        tolerance=0.02, mode="fast", frame_size=1 << 19) as f:
        at = 0
        while at < total:
            n = min(%(rate)d, total - at)
            steps = rng.standard_normal((channels, n))
            walk = level[:, None] + np.cumsum(steps, axis=1)
            level = walk[:, -1]
            t = (at + np.arange(n)) / %(rate)d
            block = (walk + 5 * np.sin(2 * np.pi * 7.5 * t) * np.arange(1, channels + 1)[:, None]).astype(np.float32)
            c = time.perf_counter()
            f.write(block)
            coded += time.perf_counter() - c
            at += n
    print(json.dumps({"seconds": time.perf_counter() - t0, "coding": coded,
                      "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
""" % {"rate": RATE})

READ = textwrap.dedent("""
    import json, resource, sys, time
    import numpy as np
    import tolvarine
    path = sys.argv[1]
    rng = np.random.default_rng(1)
    with tolvarine.open(path) as f:
        channels, samples = f.channels, f.samples
        starts = rng.integers(0, samples - %(rate)d, 200)
        picks = rng.integers(0, channels, 200)
        t0 = time.perf_counter()
        for s, c in zip(starts, picks):
            w = f[int(c), int(s):int(s) + %(rate)d]
        one = (time.perf_counter() - t0) / 200
        t0 = time.perf_counter()
        for s in starts:
            w = f[:, int(s):int(s) + %(rate)d]
        every = (time.perf_counter() - t0) / 200
        window_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        t0 = time.perf_counter()
        total = 0
        for frame in f:
            total += frame.shape[1]
        whole = time.perf_counter() - t0
        assert total == samples
    print(json.dumps({"one_channel": one, "all_channels": every, "whole": whole, "window_peak_mb": window_peak,
                      "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
""" % {"rate": RATE})


def run(code, *args):
    r = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True)
    if r.returncode:
        raise SystemExit(r.stderr)
    return json.loads(r.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gigabytes", type=float, default=2.0)
    parser.add_argument("--channels", type=int, default=8)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    args = parser.parse_args()
    total = int(args.gigabytes * 2**30 / 4 / args.channels)  # samples per channel
    path = os.path.join(args.dir, "bench-files.tolv")
    try:
        w = run(WRITE, path, args.channels, total)
        size = os.path.getsize(path)
        raw = total * args.channels * 4
        print(f"wrote {args.channels} x {total:,} float32 samples ({raw / 2**30:.2f} GiB) -> {size / 2**20:.1f} MiB "
              f"in {w['seconds']:.1f} s ({w['coding']:.1f} s in write()); peak memory {w['peak_mb']:.0f} MB")
        r = run(READ, path)
        print(f"1-second window of one channel: {r['one_channel'] * 1e3:.2f} ms, of all {args.channels}: "
              f"{r['all_channels'] * 1e3:.2f} ms; the whole file frame by frame: {r['whole']:.2f} s "
              f"(one-channel window = 1/{r['whole'] / r['one_channel']:,.0f}, all channels = "
              f"1/{r['whole'] / r['all_channels']:,.0f} of it)")
        print(f"reader's peak memory: {r['window_peak_mb']:.0f} MB after the windows, {r['peak_mb']:.0f} MB after "
              "the whole file")
    finally:
        if os.path.exists(path):
            os.remove(path)


if __name__ == "__main__":
    main()
