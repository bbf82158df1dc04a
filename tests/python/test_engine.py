"""The private engine: the module's bytes and samples, its errors, more buffer
kinds, output arrays, and calls from many threads at once."""

import threading

import numpy as np
import pytest

from tolvarine import TolvrCompressionOptions, _engine, compress_signal, decompress_signal

RNG = np.random.default_rng(7)
SIGNALS = {
    "walk": (np.cumsum(RNG.standard_normal(70_000)) * 0.1).astype(np.float32),
    "short": np.array([1.0, -2.0, 3.5], dtype=np.float32),
    "tone64": np.sin(np.arange(50_001) / 30.0) * 3 + 100.0,
    "gaps": np.where(np.arange(9000) % 1000 == 5, np.nan, np.cos(np.arange(9000) / 50.0)).astype(np.float32),
}
OPTIONS = [
    ("cdf97", 11, "low", "auto"),
    ("cdf53", 6, "high", "arans"),
    ("db4", 12, "medium", "deflate"),
    ("sym4", 9, "low", "auto"),
]


@pytest.mark.parametrize("name", SIGNALS)
@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: "-".join(map(str, o)))
def test_same_bytes_and_samples_as_the_module(name, options):
    x = SIGNALS[name]
    expected = compress_signal(x, TolvrCompressionOptions(*options))
    for threads in (None, 1, 2, 8):
        assert _engine.encode(x, *options, threads=threads) == expected
        assert np.array_equal(_engine.decode(expected, threads=threads), decompress_signal(expected), equal_nan=True)


def test_any_layout_is_copied_once_to_the_same_bytes():
    x = SIGNALS["walk"]
    expected = compress_signal(x[::-1].copy())
    for variant in (x[::-1], x.astype(">f4")[::-1], np.ascontiguousarray(x[::-1]).astype(">f8"), list(x[::-1])):
        assert _engine.encode(variant) == expected
    strided = np.repeat(x, 2)[::2]
    assert _engine.encode(strided) == compress_signal(x)


@pytest.mark.parametrize("bad", [np.zeros((3, 3), np.float32), np.arange(5), "text", np.zeros(4, np.float16)])
def test_wrong_data_is_refused_as_the_module_refuses_it(bad):
    with pytest.raises(ValueError, match="expected a 1-D float32 or float64 NumPy array"):
        _engine.encode(bad)


def test_option_and_codec_errors_match_the_module():
    x = SIGNALS["walk"]
    for kwargs in ({"method": "db5"}, {"scale": 13}, {"cutoff": "max"}, {"coder": "zip"}, {"scale": "11"}):
        args = dict(zip(("method", "scale", "cutoff", "coder"), OPTIONS[0]), **kwargs)
        with pytest.raises(Exception) as theirs:
            TolvrCompressionOptions(**args)
        with pytest.raises(type(theirs.value)) as ours:
            _engine.encode(x, **args)
        assert ours.value.args == theirs.value.args
    with pytest.raises(ValueError, match="Can't compress empty data"):
        _engine.encode(np.zeros(0, np.float32))


def hostile_streams():
    blob = compress_signal(SIGNALS["walk"])
    rng = np.random.default_rng(3)
    yield b""
    yield blob[:51]
    yield b"TOLX" + blob[4:]
    yield blob[:-3]
    for cut in (60, 200, len(blob) // 2):
        yield blob[:52] + blob[52:cut] + bytes(4)
    for _ in range(40):
        damaged = bytearray(blob)
        for _ in range(3):
            damaged[rng.integers(len(damaged))] ^= 1 << int(rng.integers(8))
        yield bytes(damaged)


def test_hostile_streams_give_the_modules_errors():
    for stream in hostile_streams():
        try:
            expected = decompress_signal(stream)
        except ValueError as e:
            for threads in (1, 2):
                with pytest.raises(ValueError) as ours:
                    _engine.decode(stream, threads=threads)
                assert ours.value.args == e.args
        else:
            for threads in (1, 2):
                assert np.array_equal(_engine.decode(stream, threads=threads), expected, equal_nan=True)


def test_buffer_kinds_and_outputs():
    x = SIGNALS["tone64"]
    blob = compress_signal(x)
    expected = decompress_signal(blob)
    for kind in (bytes, bytearray, memoryview, lambda b: np.frombuffer(b, np.uint8)):
        assert np.array_equal(_engine.decode(kind(blob)), expected)
    for dtype in (np.float32, np.float64):
        out = np.full(x.size, -7, dtype)
        assert _engine.decode(blob, out) is out
        assert np.array_equal(out, expected.astype(dtype))
    with pytest.raises(ValueError, match="out holds 10 samples, but the stream has 50001"):
        _engine.decode(blob, np.empty(10, np.float32))
    for bad in (np.empty(x.size, np.int32), np.empty(2 * x.size, np.float32)[::2]):
        with pytest.raises((TypeError, ValueError, BufferError)):
            _engine.decode(blob, bad)
    readonly = np.empty(x.size, np.float32)
    readonly.flags.writeable = False
    with pytest.raises((TypeError, ValueError, BufferError)):
        _engine.decode(blob, readonly)
    with pytest.raises(TypeError, match="bytes-like"):
        _engine.decode("text")
    with pytest.raises(ValueError, match="threads"):
        _engine.decode(blob, threads=0)


def test_many_threads_get_the_serial_results():
    signals = [SIGNALS["walk"], SIGNALS["tone64"].astype(np.float32), SIGNALS["gaps"]]
    expected = [(compress_signal(x), decompress_signal(compress_signal(x))) for x in signals]
    failures = []

    def work(k):
        for round_ in range(4):
            i = (k + round_) % len(signals)
            stream = _engine.encode(signals[i], threads=1 + k % 2)
            if stream != expected[i][0]:
                failures.append(("encode", k, i))
            if not np.array_equal(_engine.decode(stream, threads=1 + round_ % 2), expected[i][1], equal_nan=True):
                failures.append(("decode", k, i))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_deflate_payload_is_inflated_only_as_far_as_the_signal_needs():
    # 1000 samples whose DEFLATE payload goes on for 64 MiB of zeros, then
    # breaks: every reader returns the 1000 samples of the plain stream.
    import struct
    import zlib

    x = np.sin(np.arange(1000) / 20.0).astype(np.float32)
    plain = compress_signal(x, TolvrCompressionOptions(coder="deflate"))
    coefficients = zlib.decompressobj(-15).decompress(plain[52:])
    deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
    payload = deflater.compress(coefficients + bytes(64 << 20)) + deflater.flush(zlib.Z_SYNC_FLUSH) + b"\x07\xff"
    bomb = plain[:32] + struct.pack("<I", len(payload)) + plain[36:52] + payload
    expected = decompress_signal(plain)
    assert np.array_equal(decompress_signal(bomb), expected)
    for threads in (1, 2):
        assert np.array_equal(_engine.decode(bomb, threads=threads), expected)
    # Ending before the needed values is still corrupt.
    cut = plain[:32] + struct.pack("<I", 20) + plain[36:52] + payload[:20]
    with pytest.raises(ValueError, match="corrupt deflate stream"):
        decompress_signal(cut)
