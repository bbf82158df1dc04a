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
