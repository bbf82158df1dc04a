"""Rate against distortion: Tolvarine's bounded modes against SZ3 and integer
quantisation + PCodec, at the same measured error.

    python bench/rate_distortion.py [--quick]

Signals: a generated one (tones, drift, noise, transients), a synthetic
seismic trace, and real ECG/PPG recordings shipped inside the HeartPy package
(when installed). For max-error bounds of 0.1 %, 0.3 % and 1 % of the range
and RMS bounds of 0.03 %, 0.1 % and 0.3 %, each codec is set to meet the
bound (Tolvarine's modes by their own search, SZ3 by its absolute bound,
searched down for RMS; quantisation by its step), the error is measured, and
the bytes and encode times are printed, with geometric means at the end.
Needs pysz (SZ3) and numcodecs with PCodec for the peers; both are skipped
when missing.
"""

from __future__ import annotations

import argparse
import math

import numpy as np
from timing import best

from tolvarine import compress_within, decompress_signal
from tolvarine.cli import generated_signal


def signals(quick: bool) -> dict[str, np.ndarray]:
    n = 1 << (16 if quick else 18)
    rng = np.random.default_rng(7)
    out = {"generated": generated_signal(n).astype(np.float64)}
    # Seismic: coloured noise with a decaying event, in m/s.
    noise = np.convolve(rng.standard_normal(n), np.ones(8) / 8, mode="same")
    t = np.arange(n)
    event = np.where(t > n // 3, np.exp(-(t - n // 3) / 3000.0) * np.sin(t / 9.0) * 40, 0)
    out["seismic (synthetic)"] = (noise + event) * 1e-7
    try:
        import heartpy

        for i, name in ((0, "PPG (HeartPy)"), (1, "ECG (HeartPy)"), (2, "ECG long (HeartPy)")):
            out[name] = np.asarray(heartpy.load_exampledata(i)[0], dtype=np.float64)
    except ImportError:
        pass
    return out


def measured(x, y):
    d = np.asarray(y, np.float64).reshape(-1) - x
    return float(np.abs(d).max()), float(np.sqrt(np.mean(d * d)))


def sz3(x, bound, which):
    try:
        from pysz import sz, szConfig, szErrorBoundMode
    except ImportError:
        return None

    def run(abs_bound):
        cfg = szConfig()
        cfg.errorBoundMode = szErrorBoundMode.ABS
        cfg.absErrorBound = abs_bound
        blob, _ = sz.compress(x, cfg)
        back, _ = sz.decompress(blob, np.float64, x.shape)
        return blob.nbytes, measured(x, back), cfg

    # For a max bound SZ3's own absolute bound is the bound; for RMS, search it.
    abs_bound = bound if which == 0 else bound * math.sqrt(3)
    for _ in range(30):
        size, err, cfg = run(abs_bound)
        if err[which] <= bound:
            seconds = best(lambda: sz.compress(x, cfg), 2)[0]
            return size, err, seconds
        abs_bound *= 0.85
    return None


def pcodec_quantised(x, bound, which):
    try:
        from numcodecs import PCodec
    except ImportError:
        return None
    codec = PCodec(level=8)
    step = 2 * bound if which == 0 else bound * math.sqrt(12)
    lo = float(x.min())
    for _ in range(30):
        def encode():
            return codec.encode(np.round((x - lo) / step).astype(np.int64))

        blob = encode()
        back = np.frombuffer(codec.decode(blob), dtype=np.int64) * step + lo
        err = measured(x, back)
        if err[which] <= bound:
            return len(blob), err, best(encode, 2)[0]
        step *= 0.97
    return None


def tolvarine(x, bound, which, mode):
    kwargs = {"tolerance": bound} if which == 0 else {"rms_tolerance": bound}

    def encode():
        return compress_within(x, mode=mode, **kwargs)

    try:
        seconds, blob = best(encode, 2)
    except ValueError:
        return None
    return len(blob), measured(x, decompress_signal(blob)), seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="shorter generated signals")
    args = parser.parse_args()
    bounds = [(0, r) for r in (1e-3, 3e-3, 1e-2)] + [(1, r) for r in (3e-4, 1e-3, 3e-3)]
    codecs = [("fast", lambda x, b, w: tolvarine(x, b, w, "fast")), ("small", lambda x, b, w: tolvarine(x, b, w, "small")),
              ("SZ3", sz3), ("quant+PCodec", pcodec_quantised)]
    # (A, B): the size of A's stream over B's, per case.
    pairs = (("fast", "small"), ("small", "SZ3"), ("small", "quant+PCodec"))
    ratios = {which: {pair: [] for pair in pairs} for which in (0, 1)}
    head = f"{'signal':<22}{'bound':<14}" + "".join(f"{name + ' bytes':>17}{'s':>7}" for name, _ in codecs)
    print(head)
    print("-" * len(head))
    for sname, x in signals(args.quick).items():
        span = float(np.ptp(x))
        for which, rel in bounds:
            bound = rel * span
            results = {name: fn(x, bound, which) for name, fn in codecs}
            label = f"{'max' if which == 0 else 'rms'} {rel:.0e}"
            cells = "".join(f"{r[0]:>17}{r[2]:>7.2f}" if r else f"{'-':>17}{'':>7}" for r in results.values())
            print(f"{sname:<22}{label:<14}{cells}")
            for a, b in pairs:
                if results[a] and results[b]:
                    ratios[which][(a, b)].append(results[a][0] / results[b][0])
    print("\nGeometric means over the cases both codecs could meet:")
    for which, label in ((0, "max-error bounds"), (1, "RMS bounds")):
        for (a, b), vals in ratios[which].items():
            if vals:
                g = math.exp(sum(math.log(v) for v in vals) / len(vals))
                print(f"  {label}: {a} is {g:.2f}x the size of {b}  ({len(vals)} cases)")


if __name__ == "__main__":
    main()
