"""Framed version-2 streams through the package: channels with their own
ranges and bounds, windows at frame edges, the sample rate, checksums that
name the damaged frame, and the same result on any number of threads."""

import numpy as np
import pytest

import tolvarine
from tolvarine import _engine

N = 20_000


def recording():
    """(channel, time): an ECG-like trace in mV beside a PPG in ADC counts."""
    t = np.arange(N)
    ecg = 0.8 * np.sin(t / 40.0) ** 15 + 0.01 * np.random.default_rng(1).standard_normal(N)
    ppg = 30_000 + 2_000 * np.sin(t / 90.0) + np.random.default_rng(2).standard_normal(N)
    return np.stack([ecg, ppg])


def test_channels_keep_their_own_ranges_and_bounds_along_either_axis():
    x = recording()
    bounds = [1e-3, 0.5]
    for data, axis in ((x, -1), (np.ascontiguousarray(x.T), 0)):
        stream = tolvarine.compress_within(data, bounds, axis=axis, frame_size=4096, sample_rate=500.0)
        y = np.moveaxis(tolvarine.decompress(stream), axis, -1)  # the layout given comes back
        assert y.shape == (2, N) and y.dtype == np.float64
        for c in range(2):
            assert np.abs(y[c] - x[c]).max() <= bounds[c]
    facts = tolvarine.info(stream)
    assert {k: facts[k] for k in ("version", "channels", "samples", "frames", "frame_size", "sample_rate", "dtype")} == {
        "version": 2, "channels": 2, "samples": N, "frames": 5, "frame_size": 4096, "sample_rate": 500.0,
        "dtype": "float64"}
    assert facts["sizes"]["stream"] == len(stream)
    # Frames of 4096 samples have no band big enough for a table; long ones do.
    assert facts["coder"] == "values"
    long = tolvarine.compress_within(x[0], 1e-3, mode="fast")
    assert tolvarine.info(long)["coder"] == "table"


@pytest.mark.parametrize("start,stop", [(0, 1), (4095, 4097), (4096, 8192), (0, 4095), (4097, 8191),
                                        (1000, 19_999), (16_383, N), (7, 7)])
@pytest.mark.parametrize("channels", [None, 1, [2, 0], []])
def test_windows_at_frame_edges_are_the_whole_decode_cut(start, stop, channels):
    x = np.vstack([recording(), np.cumsum(np.random.default_rng(3).standard_normal(N))])
    stream = tolvarine.compress_within(x, 0.01, frame_size=4096)
    whole = tolvarine.decompress(stream)
    window = tolvarine.decompress(stream, start=start, stop=stop, channels=channels)
    expected = whole[:, start:stop] if channels is None else whole[channels, start:stop]
    assert window.shape == expected.shape and window.dtype == expected.dtype and np.array_equal(window, expected)


def test_a_window_costs_what_its_blocks_back_not_the_frame_size_declared():
    """A framed stream whose header declares frames of 2**28 samples while its
    only block holds one: a window must be refused before a frame-sized buffer
    is set aside (it once took a gigabyte and many seconds)."""
    import resource
    import struct
    import zlib

    stream = bytearray(tolvarine.compress_within(np.array([1.0], np.float32), 0.1, sample_rate=1.0))
    huge = 1 << 28
    stream[16:24] = struct.pack("<Q", huge)
    stream[12:16] = struct.pack("<I", zlib.crc32(bytes(stream[:12]) + bytes(4) + bytes(stream[16:32])))
    index = struct.unpack("<Q", stream[-16:-8])[0]
    stream[index + 4:index + 12] = struct.pack("<Q", huge)
    end = index + 20 + 8  # TIDX, n, K, one offset
    stream[end:end + 4] = struct.pack("<I", zlib.crc32(bytes(stream[index:end])))
    assert tolvarine.info(bytes(stream))["samples"] == huge
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for window in ({"start": 0, "stop": 1}, {"start": huge - 1, "stop": huge}, {}):
        with pytest.raises(ValueError, match="holds 1 samples, but the frame has 268435456"):
            tolvarine.decompress(bytes(stream), max_samples=None, **window)
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 100_000  # kB


def test_threads_give_the_same_bytes_and_samples():
    x = recording()
    streams = {t: tolvarine.compress_within(x, 0.01, frame_size=2048, threads=t) for t in (1, 2, None)}
    assert streams[1] == streams[2] == streams[None]
    samples = [tolvarine.decompress(streams[1], threads=t) for t in (1, 2, None)]
    assert all(np.array_equal(samples[0], s) for s in samples[1:])


def test_a_damaged_frame_is_named_and_every_reader_refuses_it():
    x = recording()
    stream = bytearray(tolvarine.compress_within(x, 0.01, frame_size=4096))
    stream[len(stream) // 2] ^= 0x04
    with pytest.raises(ValueError, match=r"Frame \d+ of channel \d+: Checksum mismatch"):
        tolvarine.decompress(bytes(stream))
    with pytest.raises(ValueError):
        tolvarine.decompress_signal(bytes(stream))
    with pytest.raises(ValueError, match="footer"):
        tolvarine.decompress(bytes(stream[:-3]))


def test_a_single_short_channel_has_no_framing_at_all():
    x = recording()[0]
    plain = tolvarine.compress_within(x, 1e-3)
    assert not _engine.stream_info(plain)["framed"]
    assert tolvarine.compress_within(x, 1e-3, frame_size=N) == plain
    # Two frames of 10,000 samples cost a few per cent (each frame learns
    # its models afresh); bench/frames.py measures the default frame size.
    framed = tolvarine.compress_within(x, 1e-3, frame_size=10_000)
    assert len(framed) < 1.05 * len(plain)


def test_mistakes_are_refused():
    x = recording()
    with pytest.raises(ValueError, match="tolerance has 3 values for 2 channels"):
        tolvarine.compress_within(x, [1, 2, 3])
    with pytest.raises(ValueError, match="sample_rate must be"):
        tolvarine.compress_within(x, 1.0, sample_rate=-5)
    with pytest.raises(ValueError, match="use version 2"):
        tolvarine.compress_within(x[0], 1.0, version=1, frame_size=100)
    # One rule for frames in every writer: at least 1024 samples.
    for small in (0, 100, 1023):
        with pytest.raises(ValueError, match="frame_size must be an integer from 1024"):
            tolvarine.compress_within(x, 1.0, frame_size=small)
    with pytest.raises(ValueError, match="frame size must be between 1024"):
        tolvarine._engine.encode_frames(x.reshape(-1), channels=2, tolerance=[1.0, 1.0], frame_size=1000)
    stream = tolvarine.compress_within(x, 0.1)
    with pytest.raises(ValueError, match="not within"):
        tolvarine.decompress(stream, start=5, stop=N + 1)
    with pytest.raises(ValueError, match="Channel 2 is not in the stream"):
        tolvarine.decompress(stream, channels=[2])


def test_the_callers_layout_comes_back():
    # (samples, channels), as soundfile reads audio, written with axis=0,
    # decodes as (samples, channels); the default layout as (channels, samples).
    x = recording()  # (channels, samples)
    for data, axis in ((x.T.copy(), 0), (x, -1), (x, 1)):
        stream = tolvarine.compress_within(data, 0.01, axis=axis, frame_size=4096)
        assert stream[7] == (1 if axis == 0 else 0)  # the framed header's layout byte
        back = tolvarine.decompress(stream)
        assert back.shape == data.shape and np.abs(back - data).max() <= 0.01
        window = tolvarine.decompress(stream, start=100, stop=5000, channels=[1])
        assert window.shape == ((4900, 1) if axis == 0 else (1, 4900))
        out = np.empty(data.shape, data.dtype)
        assert tolvarine.decompress(stream, out=out) is out and np.array_equal(out, back)
        assert tolvarine.decompress(stream, channels=1).shape == (data.shape[axis],)


def test_the_bound_a_stream_was_written_within_is_recorded():
    # The largest over the channels, rounded up to 15 mantissa bits; None when not recorded.
    x = recording()
    facts = tolvarine.info(tolvarine.compress_within(x, [1e-3, 0.05], frame_size=4096))
    assert 0.05 <= facts["tolerance"] <= 0.05 * (1 + 2**-14) and facts["rms_tolerance"] is None
    facts = tolvarine.info(tolvarine.compress_within(x[0], rms_tolerance=0.01))
    assert 0.01 <= facts["rms_tolerance"] <= 0.01 * (1 + 2**-14) and facts["tolerance"] is None
    both = tolvarine.info(tolvarine.compress_within(x[0], 0.02, rms_tolerance=0.01))
    assert both["tolerance"] >= 0.02 and both["rms_tolerance"] is None  # the max bound is the one recorded
    for stream in (tolvarine.compress_within(x[0], 0), tolvarine.compress_signal(x[0]),
                   tolvarine._engine.encode2(np.ascontiguousarray(x[0]), scale=11)):
        assert tolvarine.info(stream)["tolerance"] is None and tolvarine.info(stream)["rms_tolerance"] is None
