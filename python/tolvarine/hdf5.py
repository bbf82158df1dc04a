"""Tolvarine as an HDF5 filter, for h5py (and any HDF5 program that finds the
plugin through ``HDF5_PLUGIN_PATH``).

    import h5py, tolvarine.hdf5
    f.create_dataset("x", data=x, chunks=(1, 65536), **tolvarine.hdf5.filter_options(tolerance=0.01))

float32, float64 and integer datasets (int8 to int64, uint8 to uint32) of any
rank, integers held within bounds in counts (``tolerance=0``: exactly); each
chunk is one version-2 stream
whose channels are the chunk's lanes along its fastest (last) axis, each with
its own range. Importing this module makes h5py find the filter (the plugin
ships with the package, in ``PLUGIN_PATH``). The filter id is in the range
HDF5 keeps for testing until one is registered.

Bounds hold per chunk: HDF5 pads a chunk at the dataset's edge with the fill
value, which a max bound ignores but an RMS bound counts; give
``fillvalue=np.nan`` to keep the padding out of it (NaN is stored as it is
and left out of the RMS).
"""

from __future__ import annotations

import os
import struct

__all__ = ["FILTER_ID", "PLUGIN_PATH", "filter_options"]

from . import _engine
from ._checks import MODES, check_bound as _check_bound

FILTER_ID = 400
# Installed beside the compiled modules.
PLUGIN_PATH = os.path.join(_engine.EXTENSION_DIR, "hdf5_plugin")
_LAYOUT = 1
_MODES = {"small": 0, "fast": 1}  # as the filter reads cd_values[1]


def _halves(value: float) -> tuple[int, int]:
    low, high = struct.unpack("<II", struct.pack("<d", value))
    return low, high


def _bound(name: str, value) -> float:
    """The bound as cd_values carry it: -1 for none, else checked as compress_within checks it."""
    checked = _check_bound(name, value)
    return -1.0 if checked is None else checked


def filter_options(tolerance=None, rms_tolerance=None, mode="small") -> dict:
    """Keyword arguments for h5py's ``create_dataset``: the filter and its
    settings (a max error, an RMS error, or both, in the data's units)."""
    if tolerance is None and rms_tolerance is None:
        raise ValueError("give tolerance (max error), rms_tolerance, or both")
    if mode not in MODES:
        raise ValueError(f"mode must be 'fast' or 'small', not {mode!r}")
    values = (_LAYOUT, _MODES[mode], *_halves(_bound("tolerance", tolerance)),
              *_halves(_bound("rms_tolerance", rms_tolerance)))
    return {"compression": FILTER_ID, "compression_opts": values}


def _register() -> None:
    """Adds the plugin's directory to the paths the loaded HDF5 searches."""
    if not os.path.isdir(PLUGIN_PATH):
        raise ImportError("this tolvarine was built without the HDF5 plugin (TOLVARINE_BUILD_HDF5_PLUGIN=OFF)")
    import h5py

    path = PLUGIN_PATH.encode()
    known = [h5py.h5pl.get(i) for i in range(h5py.h5pl.size())]
    if path not in known:
        h5py.h5pl.prepend(path)


_register()
