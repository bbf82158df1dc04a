import gc
import inspect
import subprocess
import sys
import threading
import tracemalloc
import wave

import numpy as np
import pytest

import tolvarine
from tolvarine.tolvarine import TolvrCompressionOptions, compress_signal, decompress_signal

RNG = np.random.default_rng(1)
X32 = (np.cumsum(RNG.standard_normal(5000)) * 0.1).astype(np.float32)
NOT_ARRAY = "expected a 1-D float32 or float64 NumPy array"
LAYOUT = "The given array is not contiguous or is misaligned."


def test_exports_and_signatures():
    ext = tolvarine.tolvarine
    assert ext.__all__ == ["TolvrCompressionOptions", "compress_signal", "decompress_signal"]
    assert ext.__doc__ == ""
    assert str(inspect.signature(compress_signal)) == "(data, options=None)"
    assert str(inspect.signature(decompress_signal)) == "(data)"
    assert compress_signal.__doc__.startswith("Compress a 1-D float32 **or** float64 NumPy array")
    assert decompress_signal.__doc__ == "Decompress a Tolvarine bytes object into a 1-D float32 NumPy array."
    assert tolvarine.__all__ == ext.__all__ + ["compress_within", "decompress", "info"]
    assert tolvarine.compress_signal is compress_signal


def test_importing_does_not_import_numpy():
    code = "import sys, tolvarine; o = tolvarine.TolvrCompressionOptions(); print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_round_trip_and_result_array():
    blob = compress_signal(X32)
    assert isinstance(blob, bytes) and blob[:4] == b"TOLV"
    y = decompress_signal(blob)
    assert y.dtype == np.float32 and y.ndim == 1 and y.shape == X32.shape
    assert y.flags.writeable and y.flags.c_contiguous and y.flags.aligned and not y.flags.owndata
    assert y.base is not None
    span = float(X32.max() - X32.min())
    assert np.abs(y - X32).max() <= 4 * span * 2.0**-11  # a few steps of the default scale (2.6 measured)
    del blob
    gc.collect()
    y[0] = 123.0  # the array outlives the bytes and owns its memory through the base
    assert y[0] == 123.0 and decompress_signal(compress_signal(X32))[0] != 123.0


def test_equivalent_calls_give_identical_bytes():
    expected = compress_signal(X32)
    assert compress_signal(X32, None) == expected
    assert compress_signal(X32, options=None) == expected
    assert compress_signal(data=X32) == expected
    assert compress_signal(X32, TolvrCompressionOptions()) == expected
    assert compress_signal(options=TolvrCompressionOptions(), data=X32) == expected


def test_float64_is_numpys_float32_conversion():
    x64 = RNG.standard_normal(3001) * 1e3
    x64[5] = 1e300  # beyond float32: infinity reaches the core (sanitised to 1.0)
    x64[6] = -1e300
    x64[7] = np.nan
    with np.errstate(over="ignore"):
        as32 = x64.astype(np.float32)
    assert np.isinf(as32[5])
    for opts in (None, TolvrCompressionOptions(method="db4", coder="deflate")):
        assert compress_signal(x64, opts) == compress_signal(as32, opts)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_empty_arrays_reach_the_core(dtype):
    msg = "Unsupported compression configuration 'Can't compress empty data'"
    for empty in (np.array([], dtype=dtype), np.zeros(10, dtype=dtype)[::2][5:]):
        with pytest.raises(ValueError) as info:
            compress_signal(empty)
        assert info.value.args == (msg,)


def test_layouts():
    with pytest.raises(TypeError, match=LAYOUT):
        compress_signal(X32[::2])
    with pytest.raises(TypeError, match=LAYOUT):
        compress_signal(X32[::-1])
    raw = np.zeros(4 * 100 + 1, dtype=np.uint8)
    unaligned = raw[1:].view(np.float32)
    assert not unaligned.flags.aligned
    with pytest.raises(TypeError, match=LAYOUT):
        compress_signal(unaligned)
    one = X32[3:4:5]
    assert compress_signal(one) == compress_signal(np.array([X32[3]], dtype=np.float32))


@pytest.mark.parametrize(
    "data",
    [
        [1.0, 2.0],
        (1.0,),
        3.0,
        np.float32(1.0),
        np.array(1.0, dtype=np.float32),
        np.zeros((10, 1), dtype=np.float32),
        np.zeros(10, dtype=np.int32),
        np.zeros(10, dtype=np.float16),
        np.zeros(10, dtype=np.complex64),
        np.zeros(10, dtype=">f4" if sys.byteorder == "little" else "<f4"),
        np.zeros(10, dtype=">f8" if sys.byteorder == "little" else "<f8"),
    ],
)
def test_wrong_data(data):
    with pytest.raises(ValueError) as info:
        compress_signal(data)
    assert info.value.args == (NOT_ARRAY,)


def test_options_error_wins_and_binding_errors():
    with pytest.raises(TypeError, match="options"):
        compress_signal([1.0], "cdf97")
    with pytest.raises(TypeError):
        compress_signal()
    with pytest.raises(TypeError):
        compress_signal(X32, None, None)
    with pytest.raises(TypeError):
        compress_signal(X32, level=3)
    with pytest.raises(TypeError):
        compress_signal(X32, data=X32)
    with pytest.raises(TypeError):
        decompress_signal()
    with pytest.raises(TypeError):
        decompress_signal(b"", b"")


def test_subclass_array_accepted_mask_ignored():
    masked = np.ma.masked_array(X32, mask=np.arange(X32.size) % 2 == 0)
    assert compress_signal(masked) == compress_signal(X32)


def test_decompress_input_types():
    blob = compress_signal(X32)

    class B(bytes):
        pass

    assert np.array_equal(decompress_signal(B(blob)), decompress_signal(blob))
    for wrong in (bytearray(blob), memoryview(blob), "text", None):
        with pytest.raises(TypeError, match="data"):
            decompress_signal(wrong)
    for short in (b"", blob[:51]):
        with pytest.raises(ValueError) as info:
            decompress_signal(short)
        assert info.value.args == ("Header is invalid",)
    with pytest.raises(ValueError) as info:
        decompress_signal(b"TOLX" + blob[4:])
    assert info.value.args == ("Magic should be 'TOLV' but it was 'TOLX'",)
    with pytest.raises(ValueError) as info:
        decompress_signal(blob[:-3])
    assert str(info.value).startswith("Can't decompress data, reason: Minimum data size is")


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_input_unchanged(dtype):
    x = (RNG.standard_normal(1000) * 5).astype(dtype)
    x[3] = np.nan
    x[4] = np.inf
    before = x.copy()
    compress_signal(x)
    np.testing.assert_array_equal(x, before)


def test_no_reference_or_memory_leaks():
    x64 = X32.astype(np.float64)
    opts = TolvrCompressionOptions(method="sym4")
    blob = compress_signal(X32)
    refs = (sys.getrefcount(X32), sys.getrefcount(x64), sys.getrefcount(opts), sys.getrefcount(blob))

    def work():
        compress_signal(X32, opts)
        compress_signal(x64)
        decompress_signal(blob)
        for bad in (X32[::2], [1.0]):
            try:
                compress_signal(bad)
            except (TypeError, ValueError):
                pass
        try:
            decompress_signal(blob[:60])
        except ValueError:
            pass

    for _ in range(20):
        work()
    gc.collect()
    tracemalloc.start()
    first = tracemalloc.take_snapshot()
    for _ in range(300):
        work()
    gc.collect()
    growth = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(first, "filename"))
    tracemalloc.stop()
    assert growth < 64 * 1024
    assert (sys.getrefcount(X32), sys.getrefcount(x64), sys.getrefcount(opts), sys.getrefcount(blob)) == refs


def test_threads_compress_at_once():
    signals = [(np.sin(np.arange(20000) * (0.001 * (k + 1)))).astype(np.float32) for k in range(6)]
    expected = [compress_signal(s) for s in signals]
    results = [None] * len(signals)

    def run(k):
        for _ in range(5):
            results[k] = compress_signal(signals[k])
            assert decompress_signal(results[k]).shape == signals[k].shape

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(signals))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == expected


def test_first_use_from_many_threads():
    # A fresh interpreter: several threads race to the first NumPy use.
    code = """
import threading, numpy as np, tolvarine
x = np.arange(100, dtype=np.float32)
out = []
def go():
    out.append(len(tolvarine.decompress_signal(tolvarine.compress_signal(x))))
ts = [threading.Thread(target=go) for _ in range(8)]
[t.start() for t in ts]; [t.join() for t in ts]
print(out)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == str([100] * 8)


def test_demo_runs(tmp_path):
    path = tmp_path / "signal.npy"
    np.save(path, X32)
    out = subprocess.run([sys.executable, "-m", "tolvarine", "demo", str(path)], capture_output=True, text=True, check=True)
    rows = [line for line in out.stdout.splitlines() if line.startswith(("cdf", "db4", "sym4"))]
    assert len(rows) == 8
    wav = tmp_path / "signal.wav"
    with wave.open(str(wav), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes((X32 / np.abs(X32).max() * 30000).astype("<i2").tobytes())
    out = subprocess.run([sys.executable, "-m", "tolvarine", "demo", str(wav)], capture_output=True, text=True, check=True)
    assert "5000 samples" in out.stdout
