"""Exact streams against the lossless coders people use, on real recordings
that ship inside packages: sizes, and encode/decode speed on one thread.

    python bench/lossless.py [--rounds R] [--quick]

Recordings: ObsPy's day-long BW.KW1 seismic trace (integer counts), HeartPy's
three example recordings (PPG and ECG front-end counts), speech synthesised
by espeak-ng (16-bit PCM), statsmodels' weekly CO2 series and ObsPy's
three-component example (floats without a grid). Peers, each at its
strongest setting: PCodec (level 8), FLAC (level 8, through soundfile, for
16-bit audio), miniSEED Steim2 (ObsPy's writer, for 32-bit counts).
Tolvarine writes `compress_within(x, 0)` in mode "small" and mode "fast".
Times are the best of R interleaved rounds.
"""

from __future__ import annotations

import argparse
import gzip
import io
import math
import os
import shutil
import subprocess
import tempfile
import time

import numpy as np

import tolvarine


def recordings(quick: bool) -> dict[str, np.ndarray]:
    out = {}
    import obspy

    path = os.path.join(os.path.dirname(obspy.__file__), "signal", "tests", "data",
                        "BW.KW1._.EHZ.D.2011.090_downsampled.asc.gz")
    with gzip.open(path) as f:
        out["seismic counts (ObsPy BW.KW1)"] = np.loadtxt(f).astype(np.int32)
    try:
        import heartpy

        for i, name in enumerate(("PPG (HeartPy data)", "PPG (HeartPy data2)", "ECG (HeartPy data3)")):
            out[name] = np.asarray(heartpy.load_exampledata(i)[0]).astype(np.int16)
    except ImportError:
        pass
    if shutil.which("espeak-ng"):
        import soundfile as sf

        text = ("The quick brown fox jumps over the lazy dog. A compressor for sampled signals keeps "
                "every sample within its bound, and at a bound of zero it keeps every bit.") * (1 if quick else 3)
        with tempfile.TemporaryDirectory() as d:
            wav = os.path.join(d, "speech.wav")
            subprocess.run(["espeak-ng", "-w", wav, text], check=True, capture_output=True)
            out["speech 16-bit (espeak-ng)"] = sf.read(wav, dtype="int16")[0]
    try:
        import statsmodels.api as sm

        co2 = sm.datasets.co2.load_pandas().data["co2"].to_numpy(np.float64)
        out["CO2 weekly (statsmodels, float64)"] = co2[np.isfinite(co2)]
    except ImportError:
        pass
    out["ObsPy example, 3 components (float64)"] = np.stack([tr.data for tr in obspy.read()])
    return out


def best(call, rounds: int) -> tuple[float, object]:
    t, result = math.inf, None
    for _ in range(rounds):
        start = time.perf_counter()
        result = call()
        t = min(t, time.perf_counter() - start)
    return t, result


def peers(x: np.ndarray) -> dict:
    """name -> (encode(), decode(blob)) for the peers that take these samples."""
    out = {}
    from pcodec import ChunkConfig, standalone

    flat = np.ascontiguousarray(x.reshape(-1))
    if flat.dtype == np.int16:
        wide = flat.astype(np.int32)  # PCodec codes 16-bit samples through 32-bit integers
    else:
        wide = flat
    config = ChunkConfig(compression_level=8)
    out["PCodec 8"] = (lambda: standalone.simple_compress(wide, config), standalone.simple_decompress)
    if x.dtype == np.int16:
        import soundfile as sf

        def flac():
            buf = io.BytesIO()
            sf.write(buf, x.T if x.ndim == 2 else x, 16000, format="FLAC", subtype="PCM_16", compression_level=1.0)
            return buf.getvalue()

        out["FLAC 8"] = (flac, lambda b: sf.read(io.BytesIO(b), dtype="int16")[0])
    if x.dtype.kind == "i" and x.ndim == 1:
        from obspy import Trace, read

        def steim2():
            buf = io.BytesIO()
            Trace(data=x.astype(np.int32)).write(buf, format="MSEED", encoding="STEIM2", reclen=4096)
            return buf.getvalue()

        out["Steim2"] = (steim2, lambda b: read(io.BytesIO(b))[0].data)
    return out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    print(f"{'recording':<40}{'coder':<18}{'bytes':>10}{'ratio':>8}{'vs best peer':>14}{'enc MB/s':>10}{'dec MB/s':>10}")
    for name, x in recordings(args.quick).items():
        rows = {}
        for mode in ("small", "fast"):
            encode = lambda mode=mode: tolvarine.compress_within(x, 0, mode=mode, threads=1)  # noqa: E731
            rows[f"tolvarine {mode}"] = (encode, lambda b: tolvarine.decompress(b, threads=1))
        rows.update(peers(x))
        sizes, enc, dec = {}, {}, {}
        blobs = {k: e() for k, (e, _) in rows.items()}
        y = tolvarine.decompress(blobs["tolvarine small"])
        assert y.dtype == x.dtype and np.array_equal(y.view(np.uint8), np.ascontiguousarray(x).view(np.uint8))
        for _ in range(args.rounds):
            for k, (e, d) in rows.items():
                t, blobs[k] = best(e, 1)
                enc[k] = min(enc.get(k, math.inf), t)
                t, _ = best(lambda: d(blobs[k]), 1)
                dec[k] = min(dec.get(k, math.inf), t)
        for k, b in blobs.items():
            sizes[k] = len(b)
        peer = min((v for k, v in sizes.items() if not k.startswith("tolvarine")), default=None)
        mb = x.nbytes / 1e6
        for k in rows:
            vs = f"{sizes[k] / peer:.3f}" if peer else "-"
            print(f"{name[:39]:<40}{k:<18}{sizes[k]:>10}{x.nbytes / sizes[k]:>8.2f}{vs:>14}"
                  f"{mb / enc[k]:>10.1f}{mb / dec[k]:>10.1f}")
        print()


if __name__ == "__main__":
    main()
