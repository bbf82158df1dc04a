"""Tolvarine against compressors people already use, at matched error.

    python bench/peers.py [--samples N] [FILE]
    python bench/peers.py --seismic [--rounds R]

--seismic: the fast mode's targets, side by side on one thread: 4 Mi samples
of a real seismic trace (the day-long BW.KW1 EHZ trace ObsPy ships among its
test data, 936,001 samples, repeated to 4 Mi), at the max error version 1
gives at scale 11. SZ3 (pysz), integer quantisation + PCodec at the same
max error, and Tolvarine's version-2 modes "fast" and "small" through
``compress_within``/``decompress``; every call timed in turn, round after
round (interleaved), the best of R rounds each.

For a signal (generated, or any file the command line reads), Tolvarine at its
default settings sets two targets: its max error and its RMS error. Each lossy
peer is then tuned to the coarsest setting that reaches the target (once for
the max error, once for the RMS error), and ratio and speed are printed side
by side. Lossless peers (zlib, bz2, lzma, Zstd on the float32 bytes) are shown
once. Peers: integer quantisation (numcodecs FixedScaleOffset) + Zstd,
numcodecs BitRound + Zstd, numcodecs Quantize + Zstd, and zfp in its
fixed-accuracy mode (zfpy), each when installed. Errors are relative to the
signal's range; MB/s are of float32 samples, best of a few runs.
"""

from __future__ import annotations

import argparse
import bz2
import lzma
import math
import os
import subprocess
import sys
import tempfile
import zlib

import numpy as np
from timing import best
from tuning import bisect_parameter

from tolvarine import _engine
from tolvarine._io import read_signal
from tolvarine.cli import generated_signal




def errors(x, y):
    e = np.abs(np.asarray(y, dtype=np.float64).reshape(-1) - x.astype(np.float64))
    return float(e.max()), float(np.sqrt(np.mean(e ** 2)))


class Peer:
    """A lossy peer with one knob: make(knob) -> (encode, decode) functions.
    `knobs(target, which)` lists the values of a discrete knob, all tried;
    `start(target, which)` instead gives a first value of a continuous one,
    which is bisected."""

    def __init__(self, name, make, knobs, describe, start=None):
        self.name, self.make, self.knobs, self.describe, self.start = name, make, knobs, describe, start

    def tune(self, x, target, which):
        """The knob with the largest ratio whose error (0: max, 1: RMS) meets the target."""
        def trial(knob):
            enc, dec = self.make(x, knob)
            blob = enc()
            return len(blob), errors(x, dec(blob)), knob

        if self.start is not None:
            found = bisect_parameter(trial, self.start(target, which), target, which)
        else:
            met = [t for t in map(trial, self.knobs(target, which)) if t[1][which] <= target]
            found = min(met, key=lambda t: t[0]) if met else None
        return None if found is None else found[2]


def numcodecs_peers():
    try:
        from numcodecs import BitRound, FixedScaleOffset, Quantize, Zstd
    except ImportError:
        return []
    zstd = Zstd(level=3)

    def chain(*codecs):
        def enc(x):
            b = x
            for c in codecs:
                b = c.encode(b)
            return b

        def dec(b):
            for c in reversed(codecs):
                b = c.decode(b)
            return np.frombuffer(np.ascontiguousarray(b).tobytes() if not isinstance(b, bytes) else b, dtype=np.float32)

        return enc, dec

    def int_quant(x, step):
        offset = float(x.min())
        enc, dec = chain(FixedScaleOffset(offset=offset, scale=1.0 / step, dtype="<f4", astype="<i4"), zstd)
        return (lambda: enc(x)), (lambda b: dec(b))

    def int_start(target, which):
        # A step s gives max error s/2 and RMS error about s/sqrt(12).
        return 2 * target if which == 0 else target * math.sqrt(12)

    def bitround(x, keep):
        enc, dec = chain(BitRound(keepbits=keep), zstd)
        return (lambda: enc(x)), (lambda b: dec(b))

    def quantize(x, digits):
        enc, dec = chain(Quantize(digits=digits, dtype="<f4"), zstd)
        return (lambda: enc(x)), (lambda b: dec(b))

    return [
        Peer("int quantise + Zstd", int_quant, None, lambda s: f"step {s:.3g}", start=int_start),
        Peer("BitRound + Zstd", bitround, lambda t, w: range(1, 24), lambda k: f"keepbits {k}"),
        Peer("Quantize + Zstd", quantize, lambda t, w: range(0, 9), lambda d: f"digits {d}"),
    ]


def zfp_peers():
    try:
        import zfpy
    except ImportError:
        return []

    def make(x, tol):
        return (lambda: zfpy.compress_numpy(x, tolerance=tol)), (lambda b: zfpy.decompress_numpy(b))

    return [Peer("zfp (fixed accuracy)", make, None, lambda t: f"tolerance {t:.3g}", start=lambda t, w: t)]


def lossless(x):
    raw = x.tobytes()
    rows = [("zlib-6", lambda: zlib.compress(raw, 6), zlib.decompress),
            ("bz2-9", lambda: bz2.compress(raw, 9), bz2.decompress),
            ("lzma-0", lambda: lzma.compress(raw, preset=0), lzma.decompress)]
    try:
        from numcodecs import Zstd

        z = Zstd(level=3)
        rows.append(("Zstd-3", lambda: z.encode(raw), z.decode))
    except ImportError:
        pass
    return rows


def seismic_trace(n: int = 1 << 22) -> np.ndarray:
    """ObsPy's packaged day-long seismic trace, repeated to n samples (float32)."""
    import gzip
    import os

    import obspy

    path = os.path.join(os.path.dirname(obspy.__file__), "signal", "tests", "data",
                        "BW.KW1._.EHZ.D.2011.090_downsampled.asc.gz")
    with gzip.open(path) as f:
        day = np.loadtxt(f).astype(np.float32)
    return np.ascontiguousarray(np.resize(day, n))


def peak_memory(what: str, bound: float, stream: bytes) -> float:
    """The resident memory one call adds at its peak (mode fast, one thread), over
    the seismic trace's bytes, measured in a process of its own (Linux: the
    high-water mark reset before the call; a decode reads its stream from a
    file, so that no encode ran before it)."""
    code = ("import sys, numpy as np, tolvarine\n"
            "sys.path.insert(0, sys.argv[1]); from peers import seismic_trace\n"
            "x = seismic_trace(); blob = open(sys.argv[3], 'rb').read()\n"
            "def status(key):\n"
            "    return next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith(key))\n"
            "open('/proc/self/clear_refs', 'w').write('5')  # the high-water mark from here\n"
            "before = status('VmRSS:')\n"
            "if sys.argv[2] == 'encode':\n"
            "    tolvarine.compress_within(x, float(sys.argv[4]), mode='fast', threads=1)\n"
            "else:\n"
            "    tolvarine.decompress(blob, threads=1)\n"
            "print((status('VmHWM:') - before) * 1024 / x.nbytes)\n")
    with tempfile.NamedTemporaryFile(suffix=".tolv") as f:
        f.write(stream)
        f.flush()
        out = subprocess.run([sys.executable, "-c", code, os.path.dirname(os.path.abspath(__file__)), what, f.name,
                              repr(bound)], check=True, capture_output=True, text=True)
    return float(out.stdout)


def seismic_targets(rounds: int) -> None:
    import tolvarine
    from pysz import sz, szConfig, szErrorBoundMode
    from numcodecs import PCodec

    x = seismic_trace()
    bound = errors(x, _engine.decode(_engine.encode(x)))[0]
    mb = x.nbytes / 1e6
    cfg = szConfig()
    cfg.errorBoundMode = szErrorBoundMode.ABS
    cfg.absErrorBound = bound
    lo, step = float(x.min()), 2 * bound
    pcodec = PCodec(level=8)
    sz_blob = sz.compress(x, cfg)[0]
    fast = tolvarine.compress_within(x, bound, mode="fast", threads=1)
    small = tolvarine.compress_within(x, bound, mode="small", threads=1)
    pc_blob = pcodec.encode(np.round((x - lo) / step).astype(np.int64))
    rows = {
        "SZ3": (sz_blob.nbytes, lambda: sz.compress(x, cfg), lambda: sz.decompress(sz_blob, np.float32, x.shape)[0]),
        "quantised + PCodec": (len(pc_blob), lambda: pcodec.encode(np.round((x - lo) / step).astype(np.int64)),
                               lambda: np.frombuffer(pcodec.decode(pc_blob), np.int64) * step + lo),
        "tolvarine fast": (len(fast), lambda: tolvarine.compress_within(x, bound, mode="fast", threads=1),
                           lambda: tolvarine.decompress(fast, threads=1)),
        "tolvarine small": (len(small), lambda: tolvarine.compress_within(x, bound, mode="small", threads=1),
                            lambda: tolvarine.decompress(small, threads=1)),
    }
    for name, (_, _, decode) in rows.items():
        assert errors(x, decode())[0] <= bound * (1 + 1e-6), name
    two = {"encode": lambda: tolvarine.compress_within(x, bound, mode="fast", threads=2),
           "decode": lambda: tolvarine.decompress(fast, threads=2)}
    seconds = {}
    for _ in range(rounds):
        for name, (_, encode, decode) in rows.items():
            for what, call in (("encode", encode), ("decode", decode)):
                seconds[name, what] = min(seconds.get((name, what), math.inf), best(call, 1)[0])
        for what, call in two.items():
            seconds["two threads", what] = min(seconds.get(("two threads", what), math.inf), best(call, 1)[0])
    print(f"{x.size} samples of the BW.KW1 trace, max error {bound:.6g} (version 1 at scale 11), one thread, "
          f"best of {rounds} interleaved rounds")
    print(f"{'codec':<22}{'bytes':>10}{'vs SZ3':>8}{'enc MB/s':>10}{'dec MB/s':>10}")
    for name, (size, _, _) in rows.items():
        print(f"{name:<22}{size:>10}{size / sz_blob.nbytes:>8.3f}{mb / seconds[name, 'encode']:>10.1f}"
              f"{mb / seconds[name, 'decode']:>10.1f}")
    ratio = lambda a, b, what: seconds[b, what] / seconds[a, what]  # noqa: E731
    print("targets:")
    print(f"  fast encode vs SZ3 {ratio('tolvarine fast', 'SZ3', 'encode'):.2f}x (>= 1.0)")
    print(f"  fast decode vs SZ3 {ratio('tolvarine fast', 'SZ3', 'decode'):.2f}x (>= 1.5)")
    print(f"  fast bytes vs SZ3 {len(fast) / sz_blob.nbytes:.3f}x (<= 1.0)")
    for what in ("encode", "decode"):
        print(f"  fast {what}, two threads vs one {seconds['tolvarine fast', what] / seconds['two threads', what]:.2f}x"
              " (>= 1.8)")
    for what in ("encode", "decode"):
        print(f"  peak memory of one fast {what}: {peak_memory(what, bound, fast):.2f}x the signal's bytes")
    print(f"  small decode vs fast decode {ratio('tolvarine small', 'tolvarine fast', 'decode'):.2f}x (>= 1.0)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file", nargs="?")
    parser.add_argument("--samples", type=int, default=1 << 20)
    parser.add_argument("--seismic", action="store_true", help="the fast mode's targets on a real seismic trace")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    if args.seismic:
        seismic_targets(args.rounds)
        return
    x = read_signal(args.file).channels[0] if args.file else generated_signal(args.samples)
    x = np.ascontiguousarray(x, dtype=np.float32)
    span = float(x.max() - x.min()) or 1.0
    mb = x.nbytes / 1e6
    tc, stream = best(lambda: _engine.encode(x, threads=1))
    td, y = best(lambda: _engine.decode(stream, threads=1))
    e_max, e_rms = errors(x, y)
    print(f"{x.size} float32 samples ({mb:.1f} MB); errors relative to the range {span:.4g}")
    head = f"{'codec':<24}{'setting':<18}{'bytes':>10}{'ratio':>8}{'max err':>10}{'rms err':>10}{'comp MB/s':>11}{'dec MB/s':>10}"

    def show(name, setting, blob, tc, td, back):
        m, r = errors(x, back)
        print(f"{name:<24}{setting:<18}{len(blob):>10}{x.nbytes / len(blob):>8.2f}{m / span:>10.2e}{r / span:>10.2e}"
              f"{mb / tc:>11.1f}{mb / td:>10.1f}")

    peers = numcodecs_peers() + zfp_peers()
    for which, label, target in ((0, "max", e_max), (1, "RMS", e_rms)):
        print(f"\nAt Tolvarine's {label} error ({target / span:.2e} of the range):")
        print(head)
        print("-" * len(head))
        show("tolvarine cdf97/auto", "scale 11", stream, tc, td, y)
        for peer in peers:
            knob = peer.tune(x, target, which)
            if knob is None:
                print(f"{peer.name:<24}(no setting reaches the target)")
                continue
            enc, dec = peer.make(x, knob)
            pc, blob = best(enc)
            pd, back = best(lambda: dec(blob))
            show(peer.name, peer.describe(knob), blob, pc, pd, back)

    print("\nLossless, for reference:")
    print(head)
    print("-" * len(head))
    for name, comp, decomp in lossless(x):
        pc, blob = best(comp)
        pd, back = best(lambda: decomp(blob))
        show(name, "", blob, pc, pd, np.frombuffer(back, dtype=np.float32))


if __name__ == "__main__":
    main()
