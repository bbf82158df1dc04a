"""What each door costs on a small stream that declares a huge output.

Each door runs in a process of its own; the script prints the bytes given,
the peak resident memory the call added and its time, and what the door
said. A door that decodes what a few hundred bytes declare, rather than
refusing it or decoding only what it was asked for, shows as hundreds of MB.

    python bench/doors.py            # every door, streams declaring 2**28 samples
    python bench/doors.py --samples 100000000
    python bench/doors.py --c-probe build/bench/bench/tolvarine_memory   # and the C API's window
"""

from __future__ import annotations

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile

CHILD = r"""
import json, resource, sys, time, io
import numpy as np
door, path = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
import tolvarine
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
began = time.perf_counter()
try:
    if door == "decompress":
        tolvarine.decompress(data)
    elif door == "reader":
        tolvarine.open(path).read()
    elif door == "reader window":
        tolvarine.open(path)[:10]
    elif door == "recover":
        tolvarine.open(path, recover=True)
    elif door == "numcodecs":
        from tolvarine.codec import Tolvarine
        Tolvarine().decode(data, out=np.empty(1024, np.int8))
    elif door == "zarr 3":
        import asyncio
        import zarr
        from tolvarine.zarr3 import Tolvarine
        store = zarr.storage.MemoryStore()
        z = zarr.create_array(store, shape=(1024,), chunks=(1024,), dtype="int8", serializer=Tolvarine(),
                              compressors=None)
        z[:] = np.zeros(1024, np.int8)
        chunk = zarr.core.buffer.default_buffer_prototype().buffer.from_bytes(data)
        asyncio.run(store.set("c/0", chunk))  # the array's one chunk, replaced
        z[:]
    elif door == "hdf5":
        import h5py, tolvarine.hdf5 as th5
        h5 = path + ".h5"
        with h5py.File(h5, "w") as f:
            d = f.create_dataset("x", shape=(1024,), dtype=np.int8, chunks=(1024,), **th5.filter_options(tolerance=0))
            d.id.write_direct_chunk((0,), data)
        with h5py.File(h5, "r") as f:
            f["x"][:]
    elif door.startswith("cli"):
        from tolvarine.cli import main
        args = ["decompress", "-t", path] if door == "cli -t" else ["decompress", path, "-o", path + ".npy", "-f"]
        code = main(args + ["-q"])
        if code:
            raise ValueError(f"exit code {code}")
    said = "decoded"
except Exception as e:
    said = f"{type(e).__name__}: {str(e)[:90]}"
print(json.dumps({"seconds": time.perf_counter() - began,
                  "mb": (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024, "said": said}))
"""

DOORS = ["decompress", "reader", "reader window", "cli -t", "cli decompress", "numcodecs", "zarr 3", "hdf5",
         "recover"]


def declaring(samples: int) -> tuple[bytes, bytes]:
    """A single-frame int8 stream of `samples` zeros (the codec's own, a few
    hundred bytes), and a framed header of frames of `samples` samples
    followed by a block header declaring a section of 10 x `samples` bytes."""
    import numpy as np

    import tolvarine
    from tolvarine import _engine

    small = tolvarine.compress_within(np.zeros(samples, np.int8), 0, frame_size=min(samples, (1 << 31) - 1))
    block = tolvarine.compress_within(np.zeros(10, np.int8), 0)[:56]
    length, size = bytearray(), 10 * samples
    while True:
        length.append((size & 0x7F) | (0x80 if size >= 0x80 else 0))
        size >>= 7
        if not length[-1] & 0x80:
            break
    cut = _engine.framed_header("int8", 1, samples, 0.0, False) + block + bytes([4]) + bytes(length) + bytes(4)
    return small, cut


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=1 << 28)
    parser.add_argument("--c-probe", help="bench/memory_probe.cpp built (TOLVARINE_BUILD_BENCH=ON): the C API's door")
    args = parser.parse_args()
    small, cut = declaring(args.samples)
    assert struct.unpack("<Q", small[16:24])[0] == args.samples
    with tempfile.TemporaryDirectory() as d:
        paths = {"stream": os.path.join(d, "small.tolv"), "cut": os.path.join(d, "cut.tolv")}
        open(paths["stream"], "wb").write(small)
        open(paths["cut"], "wb").write(cut)
        print(f"a stream of {len(small)} bytes declaring {args.samples:,} int8 samples; a cut framed file of "
              f"{len(cut)} bytes declaring frames of {args.samples:,} and a section of {10 * args.samples:,} bytes")
        print(f"{'door':16} {'bytes in':>9} {'peak MB':>8} {'seconds':>8}  said")
        for door in DOORS:
            path = paths["cut" if door == "recover" else "stream"]
            r = subprocess.run([sys.executable, "-c", CHILD, door, path], capture_output=True, text=True)
            try:
                out = json.loads(r.stdout.strip().splitlines()[-1])
            except (IndexError, ValueError):
                print(f"{door:16} failed: {r.stderr.strip()[-200:]}")
                continue
            print(f"{door:16} {os.path.getsize(path):9} {out['mb']:8.1f} {out['seconds']:8.3f}  {out['said']}")
        if args.c_probe:
            for how, what in (("whole", "C, no cap"), (str(1 << 27), "C, default cap"), (str(1 << 20), "C, cap 2**20"),
                              ("0", "C, cap lifted")):
                r = subprocess.run([args.c_probe, "window", paths["stream"], how], capture_output=True, text=True)
                print(f"{what:16} {os.path.getsize(paths['stream']):9}  {r.stdout.strip() or r.stderr.strip()}")


if __name__ == "__main__":
    main()
