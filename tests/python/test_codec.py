"""The numcodecs codec and the error bound: numcodecs' own checks, identity
with the module's streams, outputs, the bound, and committed fixture chunks."""

import json
import pickle
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

numcodecs = pytest.importorskip("numcodecs")
from numcodecs.tests.common import check_backwards_compatibility, check_config, check_encode_decode  # noqa: E402

import tolvarine  # noqa: E402
from tolvarine import TolvrCompressionOptions, compress_signal, decompress_signal  # noqa: E402
from tolvarine.codec import Tolvarine  # noqa: E402

HERE = Path(__file__).parent
RNG = np.random.default_rng(11)


def smooth(n, seed=0, offset=0.0):
    t = np.arange(n)
    noise = np.random.default_rng(seed).standard_normal(n) * 0.05
    return offset + 3 * np.sin(t / 200.0) + np.sin(t / 13.0 + seed) + noise


def test_registered_through_the_entry_point():
    # A fresh interpreter that never imported tolvarine finds the codec by id.
    code = ("import numcodecs; c = numcodecs.get_codec({'id': 'tolvarine', 'scale': 9}); "
            "print(type(c).__module__, c.scale)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["tolvarine.codec", "9"]


@pytest.mark.parametrize("codec", [
    Tolvarine(),
    Tolvarine("db4", 12, "medium", "deflate"),
    Tolvarine(tolerance=0.01),
    Tolvarine("sym4", tolerance=0.05, dtype="<f8"),
])
def test_numcodecs_checks(codec):
    check_config(codec)
    dtype = np.dtype(codec.dtype)
    for arr in (smooth(5000).astype(dtype), smooth(4096).astype(dtype).reshape(64, 64),
                np.asfortranarray(smooth(3000).astype(dtype).reshape(100, 30))):
        check_encode_decode(arr, codec, precision=1)
    assert pickle.loads(pickle.dumps(codec)) == codec
    assert Tolvarine.from_config(codec.get_config()) == codec
    assert eval(repr(codec), {"Tolvarine": Tolvarine}) == codec
    assert Tolvarine(scale=10) != Tolvarine(scale=11)


def test_streams_are_the_modules_for_the_flattened_samples():
    x = smooth(6000).reshape(60, 100)
    for variant in (x, np.asfortranarray(x), x.astype(">f8"), x.astype(np.float32), x[:, ::-1]):
        dtype = "<f8" if variant.dtype.itemsize == 8 else "<f4"
        for codec, options in ((Tolvarine(dtype=dtype, version=1), None),
                               (Tolvarine("cdf53", 8, "high", "arans", dtype=dtype),
                                                                 TolvrCompressionOptions("cdf53", 8, "high", "arans"))):
            flat = variant.reshape(-1, order="A").astype(np.float32)  # memory order, as zarr expects
            assert codec.encode(variant) == compress_signal(flat, options)


@pytest.mark.parametrize("version", [1, 2])
def test_decode_into_out_of_any_float_dtype_and_shape(version):
    x = smooth(4000).astype(np.float32)
    codec = Tolvarine(version=version)
    stream = codec.encode(x)
    expected = tolvarine.decompress_signal(stream)
    for out in (np.empty(4000, np.float32), np.empty((40, 100), np.float64), np.empty((100, 40), np.float32, order="F"),
                np.empty(8000, np.float64)[::2]):
        result = codec.decode(stream, out=out)
        assert result is out
        assert np.array_equal(np.ravel(out, order="A" if out.flags.f_contiguous else "C"), expected)
    assert codec.decode(stream).dtype == np.float32
    # Version 1 decodes to the codec's dtype; version 2 to the one the stream records.
    assert Tolvarine(dtype="<f8").decode(stream).dtype == (np.float64 if version == 1 else np.float32)


@pytest.mark.parametrize("codec,bad", [
    (Tolvarine(), np.arange(10, dtype=np.uint64)), (Tolvarine(), np.zeros(4, np.complex64)),
    (Tolvarine(), np.array(["a", "b"])), (Tolvarine(), np.zeros(4, np.float16)),
    # Version-1 streams hold floats only.
    (Tolvarine(version=1), np.arange(10, dtype=np.int16)), (Tolvarine(version=1), np.arange(10)),
])
def test_other_dtypes_are_refused(codec, bad):
    with pytest.raises(TypeError, match="arrays a stream records"):
        codec.encode(bad)


def test_integer_chunks_are_kept_exactly_with_no_bound():
    x = np.cumsum(np.random.default_rng(1).integers(-9, 10, 5000)).astype(np.int32)
    for codec in (Tolvarine(), Tolvarine(dtype="<i4"), Tolvarine(tolerance=0)):
        y = codec.decode(codec.encode(x))
        assert y.dtype == np.int32 and np.array_equal(y, x)
    one_byte = np.arange(300, dtype=np.uint8)
    assert np.array_equal(Tolvarine(dtype="|u1").decode(Tolvarine(dtype="|u1").encode(one_byte)), one_byte)
    with pytest.raises(ValueError, match="dtype must be '<f4' or '<f8', not '<i4'"):
        Tolvarine(dtype="<i4", version=1)


@pytest.mark.parametrize("codec", [Tolvarine(version=1), Tolvarine(tolerance=0.01, version=1),
                                   Tolvarine(dtype="<f8", version=1)])
def test_a_chunk_of_the_other_width_is_refused_before_anything_is_written(codec):
    # A version-1 stream does not say float32 or float64 and decode returns
    # the codec's dtype: a chunk of the other width would never read back.
    other = np.float64 if codec.dtype == "<f4" else np.float32
    wanted = "'<f8'" if other is np.float64 else "'<f4'"
    with pytest.raises(ValueError, match=f"set dtype={wanted} for {np.dtype(other).name} arrays"):
        codec.encode(smooth(1000).astype(other))


@pytest.mark.parametrize("kwargs,error", [
    ({"method": "haar"}, ValueError), ({"scale": 13}, ValueError), ({"tolerance": -1}, ValueError),
    ({"tolerance": float("nan")}, ValueError), ({"dtype": "<u8"}, ValueError), ({"scale": "11"}, TypeError),
    ({"scale": 2**70}, ValueError), ({"scale": -1}, ValueError), ({"tolerance": 10**400}, ValueError),
    ({"rms_tolerance": "x"}, ValueError),
])
def test_bad_settings_are_refused(kwargs, error):
    with pytest.raises(error):
        Tolvarine(**kwargs)


SIGNALS = {
    "offset trace": smooth(20000, 1, offset=101325.0),
    "small units": smooth(20000, 2) * 1e-6,
    "tone": np.sin(np.arange(30000) / 7.0),
}


@pytest.mark.parametrize("name", SIGNALS)
@pytest.mark.parametrize("relative", [3e-2, 3e-3])
@pytest.mark.parametrize("method", ["cdf97", "db4"])
def test_fast_mode_is_the_coarsest_standard_scale(name, relative, method):
    x = SIGNALS[name]
    tolerance = relative * float(np.ptp(x))
    stream = tolvarine.compress_within(x, tolerance, method=method, mode="fast", version=1)
    error = np.abs(decompress_signal(stream).astype(np.float64) - x).max()
    assert error <= tolerance
    scale = stream[13]
    assert stream == compress_signal(x, TolvrCompressionOptions(method, scale))
    if scale > 6:
        coarser = compress_signal(x, TolvrCompressionOptions(method, scale - 1))
        assert np.abs(decompress_signal(coarser).astype(np.float64) - x).max() > tolerance
    assert Tolvarine(method=method, tolerance=tolerance, mode="fast", dtype="<f8", version=1).encode(x) == stream


def test_tolerance_ignores_gaps_and_names_the_best_error():
    x = SIGNALS["offset trace"].copy()
    x[[10, 500, 7000]] = [np.nan, np.inf, -np.inf]
    stream = tolvarine.compress_within(x, 0.05, version=1)
    finite = np.isfinite(x)
    assert np.abs(decompress_signal(stream)[finite] - x[finite]).max() <= 0.05
    with pytest.raises(ValueError, match=r"Can't meet the error bound 1e-09: the smallest max error reachable is"):
        tolvarine.compress_within(x, 1e-9, version=1)
    with pytest.raises(ValueError, match="NumPy array of float32, float64, int8"):
        tolvarine.compress_within(np.arange(5, dtype=np.uint64), 1.0)


FIXTURES = {
    # prefix: (arrays, codecs); a codec decodes to its own dtype, so each set shares one.
    "f4": ([smooth(1000, 3).astype(np.float32), smooth(2048, 4).astype(np.float32).reshape(32, 64),
            np.linspace(-1e-5, 3e-5, 777).astype(np.float32)],
           [Tolvarine(version=1), Tolvarine("db4", 12, "high", "deflate"), Tolvarine(tolerance=0.01, version=1)]),
    "f8": ([smooth(1500, 5), np.asfortranarray(smooth(1200, 6).reshape(30, 40))],
           [Tolvarine("cdf53", 9, dtype="<f8", version=1),
            Tolvarine("sym4", tolerance=0.02, dtype="<f8", version=1)]),
}


@pytest.mark.parametrize("prefix", FIXTURES)
def test_backwards_compatibility(monkeypatch, prefix):
    # Committed chunks must still decode, and the encoder must still write them byte for byte.
    arrays, codecs = FIXTURES[prefix]
    monkeypatch.chdir(HERE)
    check_backwards_compatibility(Tolvarine.codec_id, arrays, codecs, precision=[1] * len(codecs), prefix=prefix)
    root = HERE / "fixture" / "tolvarine" / prefix
    for j, codec in enumerate(codecs):
        assert json.loads((root / f"codec.{j:02d}" / "config.json").read_text()) == codec.get_config()
        for i in range(len(arrays)):
            stored = (root / f"codec.{j:02d}" / f"encoded.{i:02d}.dat").read_bytes()
            assert codec.encode(np.load(root / f"array.{i:02d}.npy")) == stored, (i, j)


def test_with_no_bound_and_no_scale_float_chunks_are_kept_exactly():
    x = np.cumsum(np.random.default_rng(2).standard_normal(5000)) * 1e-6
    x[9] = np.nan
    for dtype in ("<f4", "<f8"):
        chunk = x.astype(dtype)
        stream = Tolvarine(dtype=dtype).encode(chunk)
        assert tolvarine.info(stream)["lossless"]
        assert Tolvarine(dtype=dtype).decode(stream).tobytes() == chunk.tobytes()
    # A configuration stored with its scale keeps coding at that scale.
    stored = Tolvarine.from_config({"id": "tolvarine", "method": "cdf97", "scale": 11, "cutoff": "low",
                                    "coder": "auto", "tolerance": None, "rms_tolerance": None, "mode": "small",
                                    "dtype": "<f8", "version": 2})
    assert not tolvarine.info(stored.encode(x))["lossless"]


def test_a_chunk_declaring_another_size_than_out_is_refused_before_decoding():
    big = tolvarine.compress_within(np.zeros(1 << 22, np.int8), 0)  # a few hundred bytes, 4 Mi samples
    for out in (np.empty(1024, np.float32), np.empty(1024, np.int8), np.empty((32, 32), np.float64)):
        with pytest.raises(ValueError, match="holds 4194304 samples, but out has room for 1024"):
            Tolvarine().decode(big, out=out)
