"""Tolvarine in zarr, read with Dask.

    python bench/zarr_dask.py [--chunks 8] [--chunk-samples 1048576]

Writes a float32 zarr array (format 3, the Tolvarine serializer) of 8 chunks
of 1 Mi samples, then times a Dask reduction over it with the threaded
scheduler on 1 and on 2 threads (best of a few runs), and the cost of
encoding with a tolerance against a fixed scale.
"""

from __future__ import annotations

import argparse
import tempfile
import warnings

import dask
import dask.array as da
import numpy as np
from timing import best
import zarr

import tolvarine.zarr3
from tolvarine import _engine, compress_within
from tolvarine.cli import generated_signal

warnings.filterwarnings("ignore")




def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--chunks", type=int, default=8)
    parser.add_argument("--chunk-samples", type=int, default=1 << 20)
    args = parser.parse_args()
    n = args.chunks * args.chunk_samples
    x = generated_signal(n).astype(np.float32)
    with tempfile.TemporaryDirectory() as tmp:
        z = zarr.create_array(f"{tmp}/a.zarr", shape=x.shape, chunks=(args.chunk_samples,), dtype="f4",
                              serializer=tolvarine.zarr3.Tolvarine(), compressors=None)
        z[:] = x
        print(f"{args.chunks} chunks of {args.chunk_samples} float32 samples, stored {x.nbytes / z.nbytes_stored():.2f}x smaller")
        times = {}
        for workers in (1, 2):
            with dask.config.set(scheduler="threads", num_workers=workers):
                # zarr's own pool could decode one task's chunks in parallel; one chunk per task
                # (the default chunking of from_zarr) keeps the comparison about Dask's threads.
                times[workers] = best(lambda: da.from_zarr(f"{tmp}/a.zarr").sum().compute(), 5)[0]
            print(f"sum over the array, threaded scheduler, {workers} thread(s): {times[workers] * 1e3:7.1f} ms "
                  f"({x.nbytes / times[workers] / 1e6:.0f} MB/s)")
        print(f"speed-up with 2 threads: {times[1] / times[2]:.2f}x")

    chunk = x[: args.chunk_samples]
    fixed = best(lambda: _engine.encode(chunk), 5)[0]
    tol = 1e-3 * float(np.ptp(chunk))
    print(f"one chunk at a fixed scale: {fixed * 1e3:.1f} ms")
    for mode in ("fast", "small"):
        seconds, stream = best(lambda: compress_within(chunk, tol, mode=mode), 3)
        print(f"one chunk within {tol:.2e}, mode {mode}: {seconds * 1e3:.1f} ms ({seconds / fixed:.1f}x), "
              f"{len(stream)} bytes")

if __name__ == "__main__":
    main()
