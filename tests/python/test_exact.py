"""Exact signals through the package: every integer type and any float kept
bit for bit at tolerance=0, integer bounds in counts, channels of integers,
what info says, and the refusals that remain."""

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import tolvarine

INTEGERS = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64"]


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def shapes(dtype):
    """Signals that stress a predictor: extremes, constants, alternation, single samples, anything."""
    info = np.iinfo(dtype) if np.dtype(dtype).kind in "iu" else None
    edge = st.sampled_from([info.min, info.max]) if info else st.sampled_from([np.inf, -np.inf, np.nan, 0.0])
    return st.one_of(
        hnp.arrays(dtype, st.integers(1, 600)),
        st.builds(lambda v, n: np.full(n, v, dtype), edge, st.integers(1, 300)),
        st.builds(lambda n: np.resize(np.array([info.min, info.max] if info else [np.inf, -np.inf], dtype), n),
                  st.integers(1, 300)),
    )


@pytest.mark.parametrize("dtype", INTEGERS + ["float32", "float64"])
@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_tolerance_zero_keeps_every_bit(dtype, data):
    x = data.draw(shapes(dtype))
    mode = data.draw(st.sampled_from(["fast", "small"]))
    stream = tolvarine.compress_within(x, 0, mode=mode)
    assert same_bits(tolvarine.decompress(stream), x)
    facts = tolvarine.info(stream)
    assert facts["dtype"] == dtype and facts["lossless"] is True and facts["bound_counts"] is None
    # No exact stream outgrows the samples stored as they are by more than a little.
    assert len(stream) <= x.nbytes * 1.2 + 200


def test_nan_payloads_signed_zeros_and_both_byte_orders_are_kept():
    x = np.array([0.0, -0.0, np.inf, -np.inf, 1.5, np.nan] * 50, np.float32)
    x.view(np.uint32)[5::6] = [0x7FC00001, 0x7F800002, 0xFFC00003, 0x7FC00004, 0x7F800005] * 10
    for data in (x, x.astype(">f4")):
        assert same_bits(tolvarine.decompress(tolvarine.compress_within(data, 0)), x)
    y = np.arange(1000, dtype=">i2")
    assert same_bits(tolvarine.decompress(tolvarine.compress_within(y, 0)), y.astype("=i2"))


@pytest.mark.parametrize("dtype", ["int16", "uint16", "int32", "uint32", "int8"])
def test_integer_bounds_are_in_counts(dtype):
    info = np.iinfo(dtype)
    rng = np.random.default_rng(4)
    t = np.arange(30_000)
    mid, amp = (int(info.max) + int(info.min)) / 2, min(2000, (int(info.max) - int(info.min)) / 4)
    x = np.clip(np.round(mid + amp * np.sin(t / 50) + rng.normal(0, amp / 100, t.size)), info.min, info.max).astype(dtype)
    sizes = []
    for bound in (0, 0.5, 1, 3, 10):
        y = tolvarine.decompress(tolvarine.compress_within(x, bound))
        assert y.dtype == x.dtype
        assert np.abs(y.astype(np.int64) - x.astype(np.int64)).max() <= bound
        sizes.append(len(tolvarine.compress_within(x, bound)))
    assert sizes[0] == sizes[1] and sizes[2] < sizes[1] and sizes[4] < sizes[3] < sizes[2]
    facts = tolvarine.info(tolvarine.compress_within(x, 3))
    assert facts["lossless"] is False and facts["bound_counts"] == 3
    rms = tolvarine.decompress(tolvarine.compress_within(x, rms_tolerance=2.0)).astype(np.float64) - x
    assert np.sqrt(np.mean(rms ** 2)) <= 2.0


def test_channels_of_integers_along_either_axis_and_windows():
    rng = np.random.default_rng(5)
    x = np.cumsum(rng.integers(-40, 41, (3, 50_000)), axis=1).astype(np.int32)
    for data, axis in ((x, -1), (np.ascontiguousarray(x.T), 0)):
        stream = tolvarine.compress_within(data, 0, axis=axis, frame_size=8192, sample_rate=100.0)
        assert same_bits(tolvarine.decompress(stream), data)  # in the layout given
    window = tolvarine.decompress(stream, start=8191, stop=16385, channels=[2, 0])
    assert same_bits(window, np.ascontiguousarray(x[[2, 0], 8191:16385].T))
    assert tolvarine.info(stream)["channels"] == 3 and tolvarine.info(stream)["lossless"]
    # A float reader of the package reads an integer stream as float32.
    assert np.array_equal(tolvarine.decompress_signal(tolvarine.compress_within(x[0], 0)), x[0].astype(np.float32))


def test_a_bound_finer_than_the_type_resolves_is_the_exact_stream_and_others_are_not():
    x = (1000 + np.sin(np.arange(5000) / 9.0)).astype(np.float32)
    fine = tolvarine.compress_within(x, 1e-9)
    assert same_bits(tolvarine.decompress(fine), x) and tolvarine.info(fine)["lossless"]
    coarse = tolvarine.compress_within(x, 1e-3)
    assert not tolvarine.info(coarse)["lossless"]
    assert np.abs(tolvarine.decompress(coarse).astype(np.float64) - x).max() <= 1e-3


@pytest.mark.parametrize("data,message", [
    (np.arange(10, dtype=np.uint64), "NumPy array of float32, float64, int8"),
    (np.arange(10, dtype=np.float16), "NumPy array of float32, float64, int8"),
    (np.zeros((2, 2, 2), np.int16), "or a 2-D one of channels"),
])
def test_types_a_stream_cannot_record_are_refused(data, message):
    with pytest.raises(ValueError, match=message):
        tolvarine.compress_within(data, 0)


def test_info_reads_past_the_zero_bits_of_a_predicted_stream():
    # Samples whose low bits are all zero: info must still name the residuals' coder.
    x = (np.cumsum(np.random.default_rng(6).integers(-50, 51, 20_000)) * 256).astype(np.int32)
    for mode, coder in (("fast", "table"), ("small", None)):
        facts = tolvarine.info(tolvarine.compress_within(x, 0, mode=mode))
        assert facts["lossless"] is True and facts["coder"] in ("values", "table")
        assert coder is None or facts["coder"] == coder


def test_floats_on_a_grid_are_coded_as_their_counts():
    # A series read from text with two decimals (NaN gaps and all), and
    # float32 counts over a gain: coded as whole numbers of their step, as
    # small as the counts themselves, exactly, and at any bound under half
    # the step; numcodecs' path writes the same.
    import io

    import numcodecs

    rng = np.random.default_rng(9)
    counts = np.cumsum(rng.integers(-25, 26, 40_000)) + 31_000
    text = io.StringIO("\n".join("nan" if 2000 <= i < 2100 else f"{v / 100:.2f}" for i, v in enumerate(counts)))
    decimals = np.loadtxt(text)
    gained = ((counts - 1024) / 200).astype(np.float32)
    as_ints = len(tolvarine.compress_within(counts.astype(np.int32), 0))
    for x, step in ((decimals, 0.01), (gained, 0.005)):
        for bound in (0, step * 0.49):
            stream = tolvarine.compress_within(x, bound)
            assert same_bits(tolvarine.decompress(stream), x)
            facts = tolvarine.info(stream)
            assert facts["lossless"] and facts["grid_step"] == pytest.approx(step, rel=1e-12)
            assert len(stream) < as_ints * 1.05 + 100 and len(stream) < x.nbytes / 4
    coarse = tolvarine.compress_within(gained, 0.02)
    assert tolvarine.info(coarse)["grid_step"] is None and not tolvarine.info(coarse)["lossless"]
    codec = numcodecs.get_codec({"id": "tolvarine", "tolerance": 0, "version": 2})
    assert same_bits(np.frombuffer(codec.decode(codec.encode(gained)), np.float32), gained)
