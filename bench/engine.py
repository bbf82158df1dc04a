"""The GIL-free engine beside the module functions.

    python bench/engine.py [--samples N]

Prints, for a generated signal (default 4 Mi float32 samples, default
options): MB/s of float32 samples for compress_signal/decompress_signal and
the engine's encode/decode with 1 and 2 threads (best of a few runs); how
much progress a second Python thread keeps while encode runs; two threads
each encoding their own array against doing both in sequence; and the peak
memory of one engine call at 16 Mi samples (in a child process).
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
from timing import best

from tolvarine import _engine, compress_signal, decompress_signal
from tolvarine.cli import generated_signal




def counter_progress(work, seconds=None):
    """Iterations a pure-Python counting thread makes per second, alone and while work() runs."""
    stop = threading.Event()
    count = [0]

    def spin():
        while not stop.is_set():
            count[0] += 1

    t = threading.Thread(target=spin)
    t.start()
    time.sleep(0.3)
    c0, t0 = count[0], time.perf_counter()
    time.sleep(0.5)
    alone = (count[0] - c0) / (time.perf_counter() - t0)
    c0, t0 = count[0], time.perf_counter()
    work()
    busy = (count[0] - c0) / (time.perf_counter() - t0)
    stop.set()
    t.join()
    return alone, busy


PEAK = r"""
import sys, numpy as np
from tolvarine import _engine
op, n, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if op == "encode":
    x = np.load(path)
    x[:] = x  # touch every page before the baseline
else:
    stream = open(path, "rb").read()
    x = np.ones(n, np.float32)  # the output array, touched
def hwm():
    return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))
# ru_maxrss survives fork and exec; the high-water mark can be reset.
open("/proc/self/clear_refs", "w").write("5")
base = hwm()
if op == "encode":
    _engine.encode(x)
else:
    _engine.decode(stream, x)
peak = hwm()
print((peak - base) * 1024 / (4 * n))
"""


def peak_memory(op, n, tmp):
    """Peak memory one engine call adds beyond its input and output, per float32 byte of signal."""
    x = generated_signal(n).astype(np.float32)
    np.save(f"{tmp}/signal.npy", x)
    with open(f"{tmp}/stream.tolv", "wb") as f:
        f.write(_engine.encode(x))
    path = f"{tmp}/signal.npy" if op == "encode" else f"{tmp}/stream.tolv"
    r = subprocess.run([sys.executable, "-c", PEAK, op, str(n), path], capture_output=True, text=True, check=True)
    return float(r.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=4 << 20)
    args = parser.parse_args()
    x = generated_signal(args.samples).astype(np.float32)
    mb = x.nbytes / 1e6
    stream = compress_signal(x)
    out = np.empty_like(x)
    print(f"{x.size} float32 samples ({mb:.1f} MB), ratio {x.nbytes / len(stream):.2f}")
    rows = [
        ("module compress_signal", lambda: compress_signal(x)),
        ("engine encode, 1 thread", lambda: _engine.encode(x, threads=1)),
        ("engine encode, 2 threads", lambda: _engine.encode(x, threads=2)),
        ("module decompress_signal", lambda: decompress_signal(stream)),
        ("engine decode, 1 thread", lambda: _engine.decode(stream, threads=1)),
        ("engine decode, 2 threads", lambda: _engine.decode(stream, threads=2)),
        ("engine decode into out, 2", lambda: _engine.decode(stream, out, threads=2)),
    ]
    for name, fn in rows:
        print(f"{name:<30}{mb / best(fn, 5)[0]:8.1f} MB/s")

    for threads in (1, 2):
        alone, busy = counter_progress(lambda: _engine.encode(x, threads=threads))
        print(f"second thread's progress during engine encode ({threads} thread): {busy / alone:.0%} of alone")
    alone, busy = counter_progress(lambda: compress_signal(x))
    print(f"second thread's progress during compress_signal: {busy / alone:.0%} of alone")

    y = generated_signal(args.samples, seed=1).astype(np.float32)
    sequential = best(lambda: (_engine.encode(x, threads=1), _engine.encode(y, threads=1)), 3)[0]

    def both():
        ts = [threading.Thread(target=_engine.encode, args=(a,), kwargs={"threads": 1}) for a in (x, y)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    parallel = best(both, 3)[0]
    print(f"two threads encoding their own arrays: {parallel / sequential:.2f}x the sequential time")

    with tempfile.TemporaryDirectory() as tmp:
        for op in ("encode", "decode"):
            print(f"peak memory of engine {op} at 16 Mi samples, beyond its input and output: "
                  f"{peak_memory(op, 16 << 20, tmp):.2f}x the float32 signal")


if __name__ == "__main__":
    main()
