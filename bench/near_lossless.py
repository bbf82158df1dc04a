"""Fine bounds against the peers people tune by hand, on real recordings from
packages: floats on a grid at 1e-5 and 1e-4 of their range, integer counts at
1, 2 and 5 counts. Sizes (every stream checked against its bound), and the
geometric mean of Tolvarine's size over the best peer's per group.

    python bench/near_lossless.py

Peers: SZ3 (pysz, absolute bound), and quantisation + PCodec (level 8):
integers round((x - min) / q) with q = 2b for floats and 2b + 1 for counts,
coded losslessly. Tolvarine writes `compress_within(x, b)` in mode "small"
and "fast" on one thread.
"""

from __future__ import annotations

import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from lossless import recordings  # noqa: E402

import tolvarine  # noqa: E402


def grid_recordings(quick: bool) -> dict[str, np.ndarray]:
    """Float recordings that lie on a grid, as they are stored."""
    found = recordings(quick)
    out = {}
    if "CO2 weekly (statsmodels, float64)" in found:
        out["CO2 weekly, 2 decimals"] = found["CO2 weekly (statsmodels, float64)"]
    try:
        import statsmodels.api as sm

        out["sunspots yearly, 1 decimal"] = sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy(float)
    except ImportError:
        pass
    if "ECG (HeartPy data3)" in found:
        # Physical units as a record's reader makes them: counts / gain (200 per mV).
        out["ECG in mV (HeartPy data3 / 200)"] = found["ECG (HeartPy data3)"].astype(np.float64) / 200
    out["seismic counts as float64"] = found["seismic counts (ObsPy BW.KW1)"].astype(np.float64)
    return out


def integer_recordings(quick: bool) -> dict[str, np.ndarray]:
    found = recordings(quick)
    return {k: v for k, v in found.items() if v.dtype.kind == "i"}


def peers(x: np.ndarray, bound: float) -> dict[str, int]:
    from numcodecs import PCodec
    from pysz import sz, szConfig, szErrorBoundMode

    flat = np.ascontiguousarray(x.reshape(-1))
    wide = flat.astype(np.float64)
    out = {}
    cfg = szConfig()
    cfg.errorBoundMode = szErrorBoundMode.ABS
    cfg.absErrorBound = bound
    blob = sz.compress(wide, cfg)[0]
    back = sz.decompress(blob, np.float64, wide.shape)[0]
    assert np.abs(back - wide).max() <= bound * (1 + 1e-12)
    out["SZ3"] = blob.nbytes
    lo = float(wide.min())
    if flat.dtype.kind == "i":
        q = 2 * math.floor(bound) + 1
        k = np.round((flat.astype(np.int64) - int(lo)) / q).astype(np.int64)
        y = k * q + int(lo)
    else:
        q = 2 * bound
        k = np.round((wide - lo) / q).astype(np.int64)
        y = k * q + lo
    assert np.abs(y - wide).max() <= bound * (1 + 1e-9)
    out["quantised + PCodec"] = len(PCodec(level=8).encode(k))
    return out


def ours(x: np.ndarray, bound: float, mode: str) -> int:
    stream = tolvarine.compress_within(x, bound, mode=mode, threads=1)
    y = tolvarine.decompress(stream)
    assert np.abs(y.astype(np.float64) - x.astype(np.float64)).max() <= bound
    return len(stream)


def main() -> None:
    quick = "--quick" in sys.argv
    groups = {
        "grid floats": [(name, x, f * float(np.ptp(x)), f"{f:g} of range")
                        for name, x in grid_recordings(quick).items() for f in (1e-5, 1e-4)],
        "integer counts": [(name, x, float(b), f"{b} counts")
                           for name, x in integer_recordings(quick).items() for b in (1, 2, 5)],
    }
    print(f"{'recording':<36}{'bound':>16}{'small':>10}{'fast':>10}{'SZ3':>10}{'quant+PCodec':>14}"
          f"{'small/best':>12}")
    for group, cases in groups.items():
        logs = []
        for name, x, bound, label in cases:
            p = peers(x, bound)
            small, fast = ours(x, bound, "small"), ours(x, bound, "fast")
            best = min(p.values())
            logs.append(math.log(small / best))
            print(f"{name[:35]:<36}{label:>16}{small:>10}{fast:>10}{p['SZ3']:>10}{p['quantised + PCodec']:>14}"
                  f"{small / best:>12.3f}")
        print(f"  {group}: geometric mean of small / best peer {math.exp(sum(logs) / len(logs)):.3f} (<= 0.9)\n")


if __name__ == "__main__":
    main()
