"""Rate against distortion: Tolvarine's bounded modes (version-2 streams, and
version 1's mode "small" for reference) against SZ3 and integer quantisation
+ PCodec, at the same measured error.

    python bench/rate_distortion.py [--quick]

Signals: a generated one (tones, drift, noise, transients), a synthetic
seismic trace, and real recordings shipped inside packages, each when its
package is installed (pip install .[bench]): ECG and PPG from HeartPy, the
three-component seismogram ObsPy reads by default, and from statsmodels the
Mauna Loa CO2 series (its gaps filled by interpolation, since the peers
cannot take NaN), the sunspot numbers and the El Nino sea-surface
temperatures. For max-error bounds of 0.1 %, 0.3 % and 1 % of the range and
RMS bounds of 0.03 %, 0.1 % and 0.3 %, each codec is set to meet the bound
(Tolvarine's modes by their own search; each peer's parameter, SZ3's absolute
bound or the quantisation step, bisected to the largest that meets it,
keeping the smallest output), the error is measured (against the decoded
samples in float64), and the bytes and encode times are printed (modes fast
and small and SZ3 timed in turn, round after round, best of seven, and each
mode's time over SZ3's in the last two columns), with the cases each codec cannot meet and geometric means at the end, then the encode
time of mode "small" over a plain version-1 compress and the decode time of
version 2 over version 1 at the same bound.
Needs pysz (SZ3) and numcodecs with PCodec for the peers; both are skipped
when missing.
"""

from __future__ import annotations

import argparse
import math

import numpy as np
from timing import best, interleaved
from tuning import bisect_parameter

from tolvarine import compress_signal, compress_within, decompress, decompress_signal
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
    try:
        import obspy

        out["seismogram (ObsPy)"] = np.concatenate([tr.data.astype(np.float64) for tr in obspy.read()])
    except ImportError:
        pass
    try:
        import statsmodels.api as sm

        co2 = sm.datasets.co2.load_pandas().data["co2"].interpolate().to_numpy(np.float64)
        out["CO2 (statsmodels)"] = co2[np.isfinite(co2)]
        out["sunspots (statsmodels)"] = sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy(np.float64)
        out["El Nino (statsmodels)"] = sm.datasets.elnino.load_pandas().data.iloc[:, 1:].to_numpy(np.float64).ravel()
    except ImportError:
        pass
    return out


def measured(x, y):
    d = np.asarray(y, np.float64).reshape(-1) - x
    return float(np.abs(d).max()), float(np.sqrt(np.mean(d * d)))


def tuned(run, start, bound, which):
    """(size, errors, encode seconds, None, encode) of the peer at its best
    for the bound."""
    found = bisect_parameter(run, start, bound, which)
    if found is None:
        return None
    size, err, encode = found
    return size, err, best(encode, 3)[0], None, encode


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
        return blob.nbytes, measured(x, back), lambda: sz.compress(x, cfg)

    return tuned(run, bound if which == 0 else bound * math.sqrt(3), bound, which)


def pcodec_quantised(x, bound, which):
    try:
        from numcodecs import PCodec
    except ImportError:
        return None
    codec = PCodec(level=8)
    lo = float(x.min())

    def run(step):
        def encode():
            return codec.encode(np.round((x - lo) / step).astype(np.int64))

        blob = encode()
        back = np.frombuffer(codec.decode(blob), dtype=np.int64) * step + lo
        return len(blob), measured(x, back), encode

    return tuned(run, 2 * bound if which == 0 else bound * math.sqrt(12), bound, which)


def tolvarine(x, bound, which, mode, version=2):
    kwargs = {"tolerance": bound} if which == 0 else {"rms_tolerance": bound}

    def encode():
        return compress_within(x, mode=mode, version=version, threads=1, **kwargs)

    try:
        seconds, blob = best(encode, 3)
    except ValueError:
        return None
    decoded = decompress(blob)
    err = measured(x, decoded)
    assert err[which] <= bound, (mode, version, err, bound)
    decode_seconds = best(lambda: decompress(blob), 5)[0]
    return len(blob), err, seconds, decode_seconds, encode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="shorter generated signals")
    args = parser.parse_args()
    bounds = [(0, r) for r in (1e-3, 3e-3, 1e-2)] + [(1, r) for r in (3e-4, 1e-3, 3e-3)]
    codecs = [("fast", lambda x, b, w: tolvarine(x, b, w, "fast")), ("small", lambda x, b, w: tolvarine(x, b, w, "small")),
              ("v1 small", lambda x, b, w: tolvarine(x, b, w, "small", version=1)),
              ("SZ3", sz3), ("quant+PCodec", pcodec_quantised)]
    # (A, B): the size of A's stream over B's, per case.
    pairs = (("fast", "small"), ("small", "SZ3"), ("small", "quant+PCodec"), ("small", "v1 small"),
             ("fast", "SZ3"))
    ratios = {which: {pair: [] for pair in pairs} for which in (0, 1)}
    head = (f"{'signal':<22}{'bound':<14}" + "".join(f"{name + ' bytes':>17}{'s':>7}" for name, _ in codecs)
            + f"{'fast/SZ3':>10}{'small/SZ3':>10}")
    print(head)
    print("-" * len(head))
    times = {"fast": [], "small": [], "v1 small": []}  # encode time over a plain compress_signal, per case
    decode_over_v1 = []  # decode time of the version-2 "small" stream over version 1's, per case
    missed = {name: {0: [], 1: []} for name, _ in codecs}
    fast_over_small = []  # encode time of mode fast over mode small, where both meet the bound
    over_sz3 = {"fast": [], "small": []}  # encode time over SZ3's (its bisected setting), interleaved, per case
    for sname, x in signals(args.quick).items():
        span = float(np.ptp(x))
        plain = best(lambda: compress_signal(x), 5)[0]
        for which, rel in bounds:
            bound = rel * span
            results = {name: fn(x, bound, which) for name, fn in codecs}
            # The encode times compared with SZ3's: fast, small and SZ3 timed
            # in turn, round after round, best of seven.
            timed = [name for name in ("fast", "small", "SZ3") if results[name]]
            if "SZ3" in timed:
                for name, t in zip(timed, interleaved([results[name][4] for name in timed])):
                    results[name] = (*results[name][:2], t, *results[name][3:])
            label = f"{'max' if which == 0 else 'rms'} {rel:.0e}"
            cells = "".join(f"{r[0]:>17}{r[2]:>7.2f}" if r else f"{'-':>17}{'':>7}" for r in results.values())
            over = "".join(f"{results[m][2] / results['SZ3'][2]:>10.2f}" if results[m] and results["SZ3"] else f"{'-':>10}"
                           for m in ("fast", "small"))
            print(f"{sname:<22}{label:<14}{cells}{over}")
            for name, r in results.items():
                if r is None:
                    missed[name][which].append(f"{sname} {label}")
            for mode in times:
                if results[mode]:
                    times[mode].append(results[mode][2] / plain)
            if results["fast"] and results["small"]:
                fast_over_small.append(results["fast"][2] / results["small"][2])
            for mode in over_sz3:
                if results[mode] and results["SZ3"]:
                    over_sz3[mode].append(results[mode][2] / results["SZ3"][2])
            if results["small"] and results["v1 small"]:
                decode_over_v1.append(results["small"][3] / results["v1 small"][3])
            for a, b in pairs:
                if results[a] and results[b]:
                    ratios[which][(a, b)].append(results[a][0] / results[b][0])
    print("\nCases a codec could not meet (left out of its ratios below):")
    for name, _ in codecs:
        for which, label in ((0, "max"), (1, "RMS")):
            if missed[name][which]:
                print(f"  {name}, {label}: {', '.join(missed[name][which])}")
    print("\nGeometric means over the cases both codecs could meet:")
    for which, label in ((0, "max-error bounds"), (1, "RMS bounds")):
        for (a, b), vals in ratios[which].items():
            if vals:
                g = math.exp(sum(math.log(v) for v in vals) / len(vals))
                print(f"  {label}: {a} is {g:.2f}x the size of {b}  ({len(vals)} cases)")
    for mode, vals in times.items():
        g = math.exp(sum(math.log(v) for v in vals) / len(vals))
        print(f"  encode time of mode {mode}: {g:.1f}x a plain compress_signal (geometric mean; "
              f"{min(vals):.1f}x to {max(vals):.1f}x)")
    for mode, vals in over_sz3.items():
        if vals:
            g = math.exp(sum(math.log(v) for v in vals) / len(vals))
            print(f"  encode time of mode {mode}: {g:.2f}x SZ3's at the same bound (geometric mean over {len(vals)} "
                  f"cases; {min(vals):.2f}x to {max(vals):.2f}x)")
    g = math.exp(sum(math.log(v) for v in fast_over_small) / len(fast_over_small))
    print(f"  mode fast takes {g:.2f}x the encode time of mode small (geometric mean over {len(fast_over_small)} "
          f"cases both meet)")
    g = math.exp(sum(math.log(v) for v in decode_over_v1) / len(decode_over_v1))
    print(f"  decoding a version-2 small stream takes {g:.2f}x the time of the version-1 small stream for the same "
          f"bound (geometric mean; {min(decode_over_v1):.2f}x to {max(decode_over_v1):.2f}x; the engine's default "
          f"threads)")


if __name__ == "__main__":
    main()
