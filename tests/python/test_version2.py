"""Version-2 streams through the package: every bound met on every finite
sample in the caller's own values, float64 kept, NaN and infinities back with
their bits, and every reader of the package reading them."""

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tolvarine
from tolvarine import _engine

METHODS = ["cdf97", "cdf53", "db4", "sym4"]


def check(x, stream, tolerance=None, rms_tolerance=None):
    """Decodes a stream and checks it against the caller's values and bounds."""
    y = tolvarine.decompress(stream)
    assert y.dtype == (np.float64 if x.dtype == np.float64 else np.float32)
    finite = np.isfinite(x)
    bits = np.uint64 if x.dtype == np.float64 else np.uint32
    assert np.array_equal(y[~finite].view(bits), x[~finite].view(bits))  # NaN payloads, infinities
    d = y[finite].astype(np.float64) - x[finite].astype(np.float64)
    if d.size:
        if tolerance is not None:
            assert np.abs(d).max() <= tolerance
        if rms_tolerance is not None:
            assert np.sqrt(np.mean(d * d)) <= rms_tolerance
    return y


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    n=st.integers(1, 4000),
    seed=st.integers(0, 2**32 - 1),
    float64=st.booleans(),
    log_relative=st.floats(-5.5, -0.5),
    kind=st.sampled_from(["max", "rms", "both"]),
    mode=st.sampled_from(["small", "fast"]),
    method=st.sampled_from(METHODS),
    gaps=st.sampled_from(["none", "some", "run", "all"]),
)
def test_random_signals_gaps_and_bounds(n, seed, float64, log_relative, kind, mode, method, gaps):
    rng = np.random.default_rng(seed)
    x = np.cumsum(rng.standard_normal(n)) * rng.uniform(1e-6, 1e3) + rng.choice([0.0, rng.uniform(-1e7, 1e7)])
    x = x.astype(np.float64 if float64 else np.float32)
    if gaps == "some":
        x[rng.integers(0, n, size=3)] = rng.choice([np.nan, np.inf, -np.inf], size=3)
    elif gaps == "run":
        start = int(rng.integers(0, n))
        x[start:start + 100] = np.nan
    elif gaps == "all":
        x[:] = np.nan
    finite = x[np.isfinite(x)]
    span = float(finite.max()) - float(finite.min()) if finite.size else 0.0
    # Bounds from 10^-5.5 of the range up, but never below what the type resolves.
    floor = 2.0 * float(np.spacing(np.abs(finite).max())) if finite.size else 0.0
    bound = max(10.0**log_relative * (span or 1.0), floor)
    tolerance = bound if kind in ("max", "both") else None
    rms_tolerance = bound if kind in ("rms", "both") else None
    stream = tolvarine.compress_within(x, tolerance, method=method, mode=mode, rms_tolerance=rms_tolerance)
    assert stream[:5] == b"TOLV\x02"
    check(x, stream, tolerance, rms_tolerance)


def test_float64_on_an_offset_keeps_what_float32_cannot():
    # An ECG-like trace in mV on an offset of 1e7: float32 spacing there is 1.0.
    t = np.arange(20000)
    x = 1e7 + 0.8 * np.sin(t / 40.0) ** 15 + 0.05 * np.sin(t / 300.0)
    for tolerance in (1e-3, 1e-6):
        stream = tolvarine.compress_within(x, tolerance)
        check(x, stream, tolerance)
        assert _engine.header(stream)["dtype"] == "float64"
    # The float32 readers get float32 samples of the same stream.
    y32 = tolvarine.decompress_signal(stream)
    assert y32.dtype == np.float32 and np.array_equal(y32, tolvarine.decompress(stream).astype(np.float32))


def test_version_2_is_smaller_than_version_1_small_at_the_same_bound():
    t = np.arange(50000)
    x = np.sin(t / 60.0) + 0.2 * np.sin(t / 7.0) + 0.01 * np.random.default_rng(0).standard_normal(t.size)
    for relative in (1e-3, 1e-2):
        bound = relative * float(np.ptp(x))
        v1 = tolvarine.compress_within(x, bound, version=1)
        v2 = check(x, tolvarine.compress_within(x, bound), bound) is not None and tolvarine.compress_within(x, bound)
        assert len(v2) < 0.85 * len(v1), (relative, len(v2), len(v1))


def test_missing_data_costs_almost_nothing():
    t = np.arange(40000)
    x = np.sin(t / 50.0) + 0.01 * np.random.default_rng(1).standard_normal(t.size)
    gappy = x.copy()
    gappy[10000:30000] = np.nan  # half the signal missing, as a NaN-filled zarr chunk would be
    gappy[[5, 7, 35000]] = [np.inf, -np.inf, np.float64(np.nan)]
    full = tolvarine.compress_within(x, 1e-3)
    holed = tolvarine.compress_within(gappy, 1e-3)
    check(gappy, holed, 1e-3)
    assert len(holed) < 0.6 * len(full)
    # Without finite samples the range is not stretched by anything.
    assert len(tolvarine.compress_within(np.full(1000, np.nan), 1e-3)) < 128


def test_every_reader_of_the_package_reads_both_versions_and_the_module_only_version_1():
    x = (np.sin(np.arange(3000) / 20.0) * 100).astype(np.float32)
    v1 = tolvarine.compress_within(x, 0.1, version=1)
    v2 = tolvarine.compress_within(x, 0.1)
    from tolvarine.codec import Tolvarine

    for stream in (v1, v2):
        expected = tolvarine.decompress(stream)
        assert expected.dtype == np.float32
        assert np.array_equal(tolvarine.decompress_signal(stream), expected)
        assert np.array_equal(_engine.decode(stream, threads=1), expected)
        assert np.array_equal(Tolvarine().decode(stream), expected)
        out = np.empty(x.size, np.float64)
        assert tolvarine.decompress(stream, out) is out and np.array_equal(out, expected)
    with pytest.raises(ValueError, match="Invalid header version"):
        tolvarine.tolvarine.decompress_signal(v2)
    assert np.array_equal(tolvarine.tolvarine.decompress_signal(v1), tolvarine.decompress(v1))


@pytest.mark.parametrize("kwargs,message", [
    ({"tolerance": 0.1, "coder": "deflate", "version": 2}, "cutoff and coder choose among version-1 streams"),
    ({"tolerance": 0.1, "version": 3}, "version must be 1 or 2"),
    ({"tolerance": 0.1, "method": "haar"}, "Unknown method 'haar'"),
])
def test_refusals(kwargs, message):
    x = (1000 + np.sin(np.arange(500) / 9.0)).astype(np.float32)
    with pytest.raises(ValueError, match=message):
        tolvarine.compress_within(x, **kwargs)


def test_sixty_random_byte_changes_never_decode_silently():
    x = np.sin(np.arange(100_000) / 300.0) + 0.01 * np.random.default_rng(2).standard_normal(100_000)
    stream = tolvarine.compress_within(x, 1e-3)
    rng = np.random.default_rng(9)
    for at in rng.integers(56, len(stream), size=60):
        damaged = bytearray(stream)
        damaged[at] ^= int(rng.integers(1, 256))
        with pytest.raises(ValueError):  # the checksum, or a field it reaches first
            tolvarine.decompress(bytes(damaged))


def test_damaged_streams_raise_value_error():
    x = np.sin(np.arange(5000) / 30.0)
    stream = tolvarine.compress_within(x, 1e-4)
    for cut in (10, 56, 60, len(stream) // 2, len(stream) - 1):
        with pytest.raises(ValueError):
            tolvarine.decompress(stream[:cut])
    with pytest.raises(ValueError, match="holds 10 samples, but the (stream|window) has 5000"):
        tolvarine.decompress(stream, np.empty(10, np.float64))


@pytest.mark.parametrize("dtype,quiet,signalling", [("float32", 0x7FC00000, 0x7F800001),
                                                    ("float64", 0x7FF8 << 48, 0x7FF0 << 48 | 1)])
@pytest.mark.parametrize("mode", ["fast", "small"])
def test_neighbouring_nans_keep_their_own_payloads(dtype, quiet, signalling, mode):
    """Runs of one bit pattern share an exception entry: neighbours that differ
    only in their payload must not be merged into one."""
    x = np.sin(np.arange(500) / 7.0).astype(dtype)
    bits = x.view(np.uint32 if dtype == "float32" else np.uint64)
    pattern = [quiet | 1, quiet | 1, quiet | 2, signalling, quiet, quiet | 1]
    bits[200:206] = pattern
    bits[206] = (quiet | 2) | (1 << (bits.itemsize * 8 - 1))  # a negative NaN beside them
    y = tolvarine.decompress(tolvarine.compress_within(x, 1e-3, mode=mode))
    assert y.dtype == x.dtype
    assert np.array_equal(y.view(bits.dtype)[200:207], bits[200:207])


def test_every_byte_of_a_framed_header_and_index_is_checked():
    x = np.cumsum(np.random.default_rng(5).standard_normal((3, 9000)), axis=1)
    stream = tolvarine.compress_within(x, 0.01, frame_size=4096, sample_rate=100.0)
    index = int.from_bytes(stream[-16:-8], "little")
    # The header (reserved byte 7 too) and the index; the footer's reserved
    # bytes 8..11 are the only ones outside every checksum.
    for at in [*range(32), *range(index, len(stream) - 16), *range(len(stream) - 16, len(stream) - 8),
               *range(len(stream) - 4, len(stream))]:
        bad = bytearray(stream)
        bad[at] ^= 0x10
        with pytest.raises(ValueError):
            tolvarine.decompress(bytes(bad))
    bad = bytearray(stream)
    bad[-8:-4] = b"\xff\xff\xff\xff"
    assert np.array_equal(tolvarine.decompress(bytes(bad)), tolvarine.decompress(stream))


def test_the_readmes_first_example_runs_as_written(capsys):
    import re
    from pathlib import Path

    readme = (Path(__file__).parents[2] / "README.md").read_text()
    example = re.search(r"<!-- first-example -->\s*```python\n(.*?)```", readme, re.S)
    assert example, "the README's first example is marked with <!-- first-example -->"
    scope = {}
    exec(compile(example.group(1), "README.md", "exec"), scope)
    assert "Checksum mismatch" in capsys.readouterr().out
    assert tolvarine.info(scope["exact"])["lossless"] and not tolvarine.info(scope["blob"])["lossless"]


VECTOR_PATHS = r"""
import hashlib, numpy as np, tolvarine
rng = np.random.default_rng(30)
long = np.cumsum(rng.standard_normal(70_001))  # long enough for the sampled trials; not a multiple of 4
gaps = np.sin(np.arange(5_003) / 30.0) * 1e3
gaps[[7, 8, 900]] = [np.nan, np.inf, 1e9]
h = hashlib.sha256()
for x in (long, gaps):
    for dtype in ("float32", "float64"):
        s = x.astype(dtype)
        for options in (dict(tolerance=0.05, mode="fast"), dict(tolerance=0.05), dict(rms_tolerance=0.02),
                        dict(tolerance=0.05, rms_tolerance=0.02, mode="fast")):
            stream = tolvarine.compress_within(s, **options, threads=1)
            h.update(stream)
            h.update(tolvarine.decompress(stream).tobytes())
            h.update(tolvarine.decompress_signal(stream).tobytes())
print(h.hexdigest())
"""


def test_vector_paths_give_the_portable_bits_both_ways():
    # The encoder's bytes and the decoder's samples, with the AVX2 paths
    # (where the machine has them) and with the portable code forced.
    import os
    import subprocess
    import sys

    runs = [subprocess.run([sys.executable, "-c", VECTOR_PATHS], check=True, capture_output=True, text=True,
                           env={**os.environ, "TOLVARINE_SCALAR_KERNELS": forced}).stdout for forced in ("0", "1")]
    assert runs[0] == runs[1] and len(runs[0].strip()) == 64
