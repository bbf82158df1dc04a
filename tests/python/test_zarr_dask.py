"""Tolvarine in array storage, with the real packages: zarr formats 2 and 3 in
a local directory store, written from Dask and read back with the threaded
scheduler and with a two-process dask.distributed cluster."""

import re
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

zarr = pytest.importorskip("zarr")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import tolvarine.zarr3  # noqa: E402
from tolvarine.codec import Tolvarine  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")

N, CHUNK = 400_000, 50_000
TOLERANCE = 0.05


def signal(dtype):
    t = np.arange(N)
    x = 10 * np.sin(t / 700.0) + np.sin(t / 31.0) + np.random.default_rng(5).standard_normal(N) * 0.1
    return x.astype(dtype)


def create(path, fmt, dtype):
    if fmt == 2:
        codec = Tolvarine(tolerance=TOLERANCE, dtype=np.dtype(dtype).str)
        return zarr.create_array(str(path), shape=(N,), chunks=(CHUNK,), dtype=dtype, compressors=codec,
                                 zarr_format=2)
    return zarr.create_array(str(path), shape=(N,), chunks=(CHUNK,), dtype=dtype,
                             serializer=tolvarine.zarr3.Tolvarine(tolerance=TOLERANCE), compressors=None)


@pytest.mark.parametrize("fmt", [2, 3])
@pytest.mark.parametrize("dtype", ["f4", "f8"])
def test_dask_writes_and_reads_within_the_bound(tmp_path, fmt, dtype):
    x = signal(dtype)
    path = tmp_path / f"v{fmt}.zarr"
    da.to_zarr(da.from_array(x, chunks=CHUNK), create(path, fmt, dtype))
    back = da.from_zarr(str(path))
    assert back.dtype == np.dtype(dtype)
    values = back.compute(scheduler="threads")
    assert values.dtype == np.dtype(dtype)
    assert np.abs(values.astype(np.float64) - x).max() <= TOLERANCE
    # A fresh interpreter reopens the array from its metadata alone (entry points).
    code = (f"import zarr, numpy as np; a = zarr.open_array({str(path)!r}); v = a[:]; "
            f"print(v.dtype, v.shape[0])")
    out = subprocess.run([sys.executable, "-W", "ignore", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == [np.dtype(dtype).name, str(N)]


def test_distributed_cluster_of_two_processes(tmp_path):
    x = signal("f4")
    path = tmp_path / "cluster.zarr"
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        # The codec travels to the workers by pickle with the array's metadata.
        da.to_zarr(da.from_array(x, chunks=CHUNK), create(path, 3, "f4"))
        total = da.from_zarr(str(path)).sum().compute()
        values = client.compute(da.from_zarr(str(path))).result()
    assert abs(float(total) - float(x.astype(np.float64).sum())) <= TOLERANCE * N
    assert np.abs(values - x).max() <= TOLERANCE


def test_readme_example_runs(tmp_path, monkeypatch):
    readme = (Path(__file__).parents[2] / "README.md").read_text()
    example = re.search(r"<!-- zarr-example -->\s*```python\n(.*?)```", readme, re.S)
    assert example, "the README's zarr and Dask example is marked with <!-- zarr-example -->"
    monkeypatch.chdir(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        exec(compile(example.group(1), "README.md", "exec"), {})


def test_float64_array_with_a_float32_codec_is_refused_before_anything_is_written(tmp_path):
    # Zarr format 2 does not tell a codec the array's dtype and a version-1
    # stream does not record it: the codec's own dtype must match, and a
    # mismatch is refused at the first write.
    path = tmp_path / "f8.zarr"
    z = zarr.create_array(str(path), shape=(N,), chunks=(CHUNK,), dtype="f8", zarr_format=2,
                          compressors=Tolvarine(tolerance=TOLERANCE, version=1))
    with pytest.raises(ValueError, match="set dtype='<f8' for float64 arrays"):
        z[:] = signal("f8")
    assert sorted(p.name for p in path.iterdir()) == [".zarray", ".zattrs"]  # no chunk written


@pytest.mark.parametrize("codec", [Tolvarine(), Tolvarine(tolerance=TOLERANCE)])
def test_float64_array_with_the_default_codec_round_trips_in_format_2(tmp_path, codec):
    # Version-2 streams record their dtype: float64 chunks stay float64, and
    # NaN (gaps and the fill value padding the edge chunk) comes back as NaN.
    x = signal("f8")[: N - 1234]
    x[1000:1100] = np.nan
    path = tmp_path / "f8.zarr"
    z = zarr.create_array(str(path), shape=x.shape, chunks=(CHUNK,), dtype="f8", zarr_format=2, compressors=codec,
                          fill_value=np.nan)
    z[:] = x
    back = zarr.open_array(str(path))[:]
    assert back.dtype == np.float64 and np.array_equal(np.isnan(back), np.isnan(x))
    bound = TOLERANCE if codec.tolerance else 1e-3 * float(np.nanmax(x) - np.nanmin(x))
    assert np.nanmax(np.abs(back - x)) <= bound


@pytest.mark.parametrize("fmt", [2, 3])
def test_channel_by_time_chunks_keep_each_channels_range(tmp_path, fmt):
    # An ECG in mV beside a PPG in ADC counts in one (channel, time) chunk:
    # coded lane by lane, the ECG's error follows its own range, not the PPG's.
    t = np.arange(40_000)
    ecg = 0.8 * np.sin(t / 40.0) ** 15 + 0.01 * np.random.default_rng(6).standard_normal(t.size)
    ppg = 30_000 + 2_000 * np.sin(t / 90.0) + np.random.default_rng(7).standard_normal(t.size)
    x = np.stack([ecg, ppg])
    kwargs = {"compressors": Tolvarine(scale=11)} if fmt == 2 else {
        "serializer": tolvarine.zarr3.Tolvarine(scale=11), "compressors": None}
    z = zarr.create_array(str(tmp_path / "ch.zarr"), shape=x.shape, chunks=(2, 10_000), dtype="f8",
                          zarr_format=fmt, **kwargs)
    da.to_zarr(da.from_array(x, chunks=(2, 10_000)), z)
    y = da.from_zarr(str(tmp_path / "ch.zarr")).compute(scheduler="threads")
    for c in range(2):
        span = float(np.ptp(x[c]))
        assert np.abs(y[c] - x[c]).max() <= 2e-3 * span
    # A (time, channel) layout with the time axis first, and an absolute bound.
    z2 = zarr.create_array(str(tmp_path / "tc.zarr"), shape=x.T.shape, chunks=(10_000, 2), dtype="f8",
                           zarr_format=fmt, **({"compressors": Tolvarine(tolerance=1e-3, axis=0)} if fmt == 2 else {
                               "serializer": tolvarine.zarr3.Tolvarine(tolerance=1e-3, axis=0), "compressors": None}))
    z2[:] = x.T
    assert np.abs(zarr.open_array(str(tmp_path / "tc.zarr"))[:] - x.T).max() <= 1e-3


def test_checksums_after_the_codec_in_format_3(tmp_path):
    # Format 3 runs bytes-to-bytes codecs after the serializer: a CRC32C of
    # the stored stream works, and a damaged chunk is caught on read.
    x = signal("f8")
    path = tmp_path / "crc.zarr"
    z = zarr.create_array(str(path), shape=(N,), chunks=(CHUNK,), dtype="f8",
                          serializer=tolvarine.zarr3.Tolvarine(tolerance=TOLERANCE),
                          compressors=[zarr.codecs.Crc32cCodec()])
    z[:] = x
    assert np.abs(z[:] - x).max() <= TOLERANCE
    chunk = next(p for p in path.rglob("*") if p.is_file() and p.name != "zarr.json")
    damaged = bytearray(chunk.read_bytes())
    damaged[100] ^= 0x10
    chunk.write_bytes(bytes(damaged))
    with pytest.raises(Exception, match="(?i)checksum"):
        zarr.open_array(str(path))[:]
    # Format 2 runs filters before the compressor: a checksum filter sums the
    # original bytes, which a lossy codec does not give back. It is refused at write.
    numcodecs = pytest.importorskip("numcodecs")
    v2 = zarr.create_array(str(tmp_path / "crc2.zarr"), shape=(N,), chunks=(CHUNK,), dtype="f8", zarr_format=2,
                           compressors=Tolvarine(tolerance=TOLERANCE, dtype="<f8"), filters=[numcodecs.CRC32()])
    with pytest.raises(ValueError):
        v2[:] = x


def test_partial_writes_compound_the_error_and_fill_values_stretch_the_range(tmp_path):
    # A write of part of a chunk decodes the chunk, changes it and encodes it
    # again: the untouched samples drift by up to the bound on every write.
    t = np.arange(10000)
    x = np.sin(t / 50.0) + 0.05 * np.random.default_rng(0).standard_normal(t.size)
    tolerance = 0.01
    z = zarr.create_array(str(tmp_path / "partial.zarr"), shape=x.shape, chunks=(10000,), dtype="f8",
                          serializer=tolvarine.zarr3.Tolvarine(tolerance=tolerance), compressors=None)
    z[:] = x
    assert np.abs(z[1:] - x[1:]).max() <= tolerance
    for _ in range(3):
        z[0] = x[0]
    assert np.abs(z[1:] - x[1:]).max() > 1.5 * tolerance
    # The edge chunk is padded with the fill value: 0 beside values near 1e5
    # stretches its range, NaN costs nothing.
    y = 101325.0 + 40 * np.sin(np.arange(15000) / 90.0) + np.random.default_rng(1).standard_normal(15000)
    errors = {}
    for fill in (0.0, np.nan):
        a = zarr.create_array(str(tmp_path / f"fill{fill}.zarr"), shape=y.shape, chunks=(10000,), dtype="f8",
                              fill_value=fill, serializer=tolvarine.zarr3.Tolvarine(scale=11), compressors=None)
        a[:] = y
        errors[str(fill)] = np.abs(a[10000:] - y[10000:]).max()
    assert errors["nan"] < 0.1 < 10 < errors["0.0"]


@pytest.mark.parametrize("fmt", [2, 3])
@pytest.mark.parametrize("dtype,bound", [("int16", None), ("uint8", 0), ("int32", 2), ("int64", None)])
def test_integer_arrays_are_kept_exactly_or_within_counts(tmp_path, fmt, dtype, bound):
    rng = np.random.default_rng(9)
    info = np.iinfo(dtype)
    x = np.clip(np.cumsum(rng.integers(-5, 6, (3, 20_000)), axis=1) + (int(info.max) + int(info.min)) // 2,
                info.min, info.max).astype(dtype)
    settings = {} if bound is None else {"tolerance": bound}
    codec = {"compressors": Tolvarine(dtype=np.dtype(dtype).newbyteorder("<").str, **settings)} if fmt == 2 else {
        "serializer": tolvarine.zarr3.Tolvarine(**settings), "compressors": None}
    z = zarr.create_array(str(tmp_path / "i.zarr"), shape=x.shape, chunks=(3, 8192), dtype=dtype, zarr_format=fmt,
                          **codec)
    z[:] = x
    back = zarr.open_array(str(tmp_path / "i.zarr"))[:]
    assert back.dtype == x.dtype
    assert np.abs(back.astype(np.int64) - x).max() <= (bound or 0)
    # Far smaller than the samples: the increments are small.
    stored = sum(f.stat().st_size for f in (tmp_path / "i.zarr").rglob("*") if f.is_file() and "zarr" not in f.name)
    assert stored < x.nbytes / 2
