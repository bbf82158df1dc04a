"""Writes a float32 and a float64 dataset through the Tolvarine HDF5 filter
with h5py, reads them back and checks the bound. Run it as a script; it
prints the sizes and exits with 1 if a bound is missed."""

import sys
import tempfile
from pathlib import Path

import h5py
import numpy as np

import tolvarine.hdf5

rng = np.random.default_rng(0)
channels = np.cumsum(rng.standard_normal((4, 100_000)), axis=1)  # (channel, time)
with tempfile.TemporaryDirectory() as tmp:
    path = Path(tmp) / "signals.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("f32", data=channels.astype(np.float32), chunks=(4, 25_000),
                         **tolvarine.hdf5.filter_options(tolerance=0.01))
        f.create_dataset("f64", data=channels, chunks=(1, 50_000),
                         **tolvarine.hdf5.filter_options(rms_tolerance=1e-4, mode="fast"))
    with h5py.File(path, "r") as f:
        max_error = np.abs(f["f32"][...].astype(np.float64) - channels.astype(np.float32)).max()
        rms_error = np.sqrt(np.mean((f["f64"][...] - channels) ** 2))
    print(f"{path.stat().st_size} bytes for {channels.nbytes * 3 // 2} bytes of samples; "
          f"max error {max_error:.3g} (bound 0.01), RMS error {rms_error:.3g} (bound 1e-4)")
sys.exit(0 if max_error <= 0.01 and rms_error <= 1e-4 else 1)
