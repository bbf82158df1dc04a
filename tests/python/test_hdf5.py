"""The HDF5 filter through h5py: written in one process and read in a fresh
one within the bounds, any rank, both types; a reader without the plugin
gets HDF5's own error; the example runs."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")
try:
    import tolvarine.hdf5 as th5
except ImportError as e:  # a build without HDF5's headers
    pytest.skip(str(e), allow_module_level=True)

ROOT = Path(__file__).resolve().parents[2]


def run(code, *args, env=None):
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, env=env)


WRITE = r"""
import sys, h5py, numpy as np, tolvarine.hdf5 as th5
rng = np.random.default_rng(1)
x = np.cumsum(rng.standard_normal((6, 30000)), axis=1)
with h5py.File(sys.argv[1], "w") as f:
    f.create_dataset("f32", data=x.astype(np.float32), chunks=(3, 10000), **th5.filter_options(tolerance=0.01))
    f.create_dataset("f64", data=x.reshape(2, 3, 30000), chunks=(1, 3, 7000),
                     **th5.filter_options(tolerance=1e-6, rms_tolerance=5e-7, mode="fast"))
    # An edge chunk is padded with the fill value: NaN keeps it out of the RMS.
    f.create_dataset("one", data=x[0], chunks=(4096,), fillvalue=np.nan, **th5.filter_options(rms_tolerance=0.1))
np.save(sys.argv[2], x)
"""

READ = r"""
import sys, h5py, numpy as np, tolvarine.hdf5
x = np.load(sys.argv[2])
with h5py.File(sys.argv[1], "r") as f:
    a, b, c = f["f32"][...], f["f64"][...], f["one"][...]
assert a.dtype == np.float32 and b.dtype == np.float64 and b.shape == (2, 3, 30000)
print(np.abs(a.astype(np.float64) - x.astype(np.float32)).max(), np.abs(b.reshape(6, -1) - x).max(),
      np.sqrt(np.mean((b.reshape(6, -1) - x) ** 2)), np.sqrt(np.mean((c - x[0]) ** 2)))
"""


def test_written_in_one_process_read_in_another_within_the_bounds(tmp_path):
    path, raw = tmp_path / "s.h5", tmp_path / "x.npy"
    w = run(WRITE, path, raw)
    assert w.returncode == 0, w.stderr
    r = run(READ, path, raw)
    assert r.returncode == 0, r.stderr
    max32, max64, rms64, rms1 = map(float, r.stdout.split())
    assert max32 <= 0.01 and max64 <= 1e-6 and rms64 <= 5e-7 and rms1 <= 0.1
    assert path.stat().st_size < np.load(raw).nbytes * 1.5 / 2  # it compressed
    with h5py.File(path, "r") as f:
        assert f["f32"].id.get_create_plist().get_filter(0)[0] == th5.FILTER_ID


@pytest.mark.skipif(shutil.which("h5dump") is None, reason="HDF5's command-line tools are not installed")
def test_hdf5s_own_h5dump_reads_the_datasets_through_the_plugin(tmp_path):
    path = tmp_path / "d.h5"
    rng = np.random.default_rng(4)
    data = {"counts": np.cumsum(rng.integers(-50, 50, (4, 20000)), axis=1).astype(np.int16),
            "volts": np.cumsum(rng.standard_normal(30000)).astype(np.float32)}
    with h5py.File(path, "w") as f:
        f.create_dataset("counts", data=data["counts"], chunks=(2, 8192), **th5.filter_options(tolerance=0))
        f.create_dataset("volts", data=data["volts"], chunks=(8192,), **th5.filter_options(tolerance=0.01))
    env = {**os.environ, "HDF5_PLUGIN_PATH": th5.PLUGIN_PATH}
    for name, x in data.items():
        out = tmp_path / f"{name}.bin"
        r = subprocess.run(["h5dump", "-d", f"/{name}", "-b", "LE", "-o", str(out), str(path)], capture_output=True,
                           text=True, env=env)
        assert r.returncode == 0, r.stdout + r.stderr
        y = np.fromfile(out, dtype=x.dtype.newbyteorder("<")).reshape(x.shape)
        if name == "counts":
            np.testing.assert_array_equal(y, x)
        else:
            assert np.abs(y.astype(np.float64) - x).max() <= 0.01


def test_a_reader_without_the_plugin_gets_hdf5s_own_error(tmp_path):
    path, raw = tmp_path / "s.h5", tmp_path / "x.npy"
    assert run(WRITE, path, raw).returncode == 0
    code = ("import sys, h5py\n"
            "f = h5py.File(sys.argv[1], 'r')\n"
            "try:\n    f['f32'][...]\nexcept OSError as e:\n    print('refused:', e)\n")
    r = run(code, path, env={"HDF5_PLUGIN_PATH": str(tmp_path / "nowhere"), "PATH": ""})
    assert r.returncode == 0 and r.stdout.startswith("refused:"), (r.stdout, r.stderr)


def test_options_are_checked():
    assert th5.filter_options(tolerance=0.5)["compression"] == th5.FILTER_ID
    # The same rule as compress_within's: a finite number >= 0.
    assert th5.filter_options(rms_tolerance=0)["compression_opts"][4:] == (0, 0)
    for kwargs in ({}, {"tolerance": -1}, {"tolerance": float("nan")}, {"tolerance": "x"}, {"tolerance": 1, "mode": "x"}):
        with pytest.raises(ValueError):
            th5.filter_options(**kwargs)
    # Types no stream records are refused when the dataset is made.
    with h5py.File("refused.h5", "w", driver="core", backing_store=False) as f:
        for dtype in (np.uint64, np.complex64):
            with pytest.raises((ValueError, OSError)):
                f.create_dataset("i", data=np.arange(100).astype(dtype), chunks=(50,), **th5.filter_options(tolerance=1))


def test_integer_datasets_exactly_or_within_counts_read_in_a_fresh_process(tmp_path):
    rng = np.random.default_rng(8)
    x = np.cumsum(rng.integers(-20, 21, (4, 30_000)), axis=1)
    path = tmp_path / "int.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("i16", data=x.astype(np.int16), chunks=(2, 10_000), **th5.filter_options(tolerance=0))
        f.create_dataset("u32", data=(x + 100_000).astype(np.uint32), chunks=(4, 5000),
                         **th5.filter_options(tolerance=3, mode="fast"))
        f.create_dataset("i64", data=x.astype(np.int64) << 20, chunks=(1, 30_000), **th5.filter_options(tolerance=0))
    code = ("import sys, h5py, numpy as np, tolvarine.hdf5\n"
            "f = h5py.File(sys.argv[1], 'r')\n"
            "for k in ('i16', 'u32', 'i64'): np.save(sys.argv[2] + k + '.npy', f[k][...])\n")
    r = run(code, path, str(tmp_path) + "/")
    assert r.returncode == 0, r.stderr
    i16, u32, i64 = (np.load(tmp_path / f"{k}.npy") for k in ("i16", "u32", "i64"))
    assert i16.dtype == np.int16 and np.array_equal(i16, x.astype(np.int16))
    assert u32.dtype == np.uint32 and np.abs(u32.astype(np.int64) - (x + 100_000)).max() <= 3
    assert i64.dtype == np.int64 and np.array_equal(i64, x.astype(np.int64) << 20)
    with h5py.File(path, "r") as f:
        assert f["i16"].id.get_storage_size() < x.astype(np.int16).nbytes / 2  # increments of 41 levels: ~5.5 bits


def test_the_example_runs():
    r = subprocess.run([sys.executable, str(ROOT / "examples" / "hdf5" / "roundtrip.py")], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


def test_a_chunk_decodes_only_from_a_stream_of_its_own_shape(tmp_path):
    """A stream put in a chunk's place (write_direct_chunk) must hold exactly the
    chunk's lanes and samples: fewer samples would leave the rest of the chunk as
    whatever HDF5's buffer held, more would be cut silently."""
    from tolvarine import compress_within

    rng = np.random.default_rng(3)
    right = rng.standard_normal((2, 4096)).astype(np.float32)
    wrong = {
        "100 samples": rng.standard_normal(100).astype(np.float32),
        "2 x 10000": rng.standard_normal((2, 10000)).astype(np.float32),
        "1 x 8192": rng.standard_normal(8192).astype(np.float32),
        "3 x 4096": rng.standard_normal((3, 4096)).astype(np.float32),
        "float64": right.astype(np.float64),
    }
    path = tmp_path / "d.h5"
    with h5py.File(path, "w") as f:
        d = f.create_dataset("x", shape=(2, 4096 * len(wrong)), dtype=np.float32, chunks=(2, 4096),
                             **th5.filter_options(tolerance=0.01))
        for k, data in enumerate(wrong.values()):
            d.id.write_direct_chunk((0, 4096 * k), compress_within(data, 0.01, frame_size=1 << 16))
    with h5py.File(path, "r") as f:
        for k, name in enumerate(wrong):
            # HDF5's own words about the filter, never a plugin directory
            # searched in vain (which would point at a missing plugin).
            with pytest.raises(OSError, match="filter returned failure") as refused:
                f["x"][:, 4096 * k:4096 * (k + 1)]
                pytest.fail(f"a chunk of {name} was read")
            assert "directory" not in str(refused.value)
    # An HDF5 that keeps what a filter puts on its error stack (h5dump's) shows why.
    env = {**os.environ, "HDF5_PLUGIN_PATH": th5.PLUGIN_PATH}
    r = subprocess.run(["h5dump", "--enable-error-stack", "-d", "/x", "-s", "0,0", "-c", "2,100", str(path)],
                       capture_output=True, text=True, env=env)
    assert "tolvarine: the chunk's stream holds 1 x 100 samples, which is not the chunk's shape" in r.stderr + r.stdout
    # The same chunk with a stream of its own shape reads within the bound.
    with h5py.File(path, "a") as f:
        f["x"].id.write_direct_chunk((0, 0), compress_within(right, 0.01))
    with h5py.File(path, "r") as f:
        assert np.abs(f["x"][:, :4096].astype(np.float64) - right).max() <= 0.01


def test_a_chunk_of_any_rank_is_coded_as_its_lanes(tmp_path):
    from tolvarine import info

    x = np.cumsum(np.random.default_rng(4).standard_normal((4, 6, 500)), axis=2)
    with h5py.File(tmp_path / "r.h5", "w") as f:
        d = f.create_dataset("x", data=x, chunks=(2, 3, 500), **th5.filter_options(tolerance=1e-3))
        facts = info(d.id.read_direct_chunk((2, 3, 0))[1])
        assert (facts["channels"], facts["samples"]) == (6, 500)
        assert np.abs(d[...] - x).max() <= 1e-3
