"""What committed streams decode to, pinned: the golden version-1 streams
(tests/golden/v1, one derived by hand), the golden version-2 streams
(tests/golden/v2) and the codec fixture chunks decode to samples whose
SHA-256 is committed, through every reader of the package; and the encoder
still writes the version-2 streams byte for byte from their inputs."""

import hashlib
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from tolvarine import _engine, decompress_signal

GOLDEN = Path(__file__).parents[1] / "golden" / "v1"
PINNED = dict(reversed(line.split("  ")) for line in (GOLDEN / "decoded-samples.sha256").read_text().splitlines())
FIXTURE = Path(__file__).parent / "fixture" / "tolvarine"
GOLDEN2 = GOLDEN.parent / "v2"
PINNED2 = dict(reversed(line.split("  ")) for line in (GOLDEN2 / "decoded-samples.sha256").read_text().splitlines())
STREAMS2 = json.loads((GOLDEN2 / "streams.json").read_text())
sys.path.insert(0, str(GOLDEN2.parent))
from make_v2 import encode  # noqa: E402  (how each golden stream is written)


def digest(samples) -> str:
    return hashlib.sha256(np.asarray(samples, "<f4").tobytes()).hexdigest()


def readers():
    """Every way the package decodes a stream to float32 samples."""
    from tolvarine.codec import Tolvarine

    def engine_into_f64(stream, threads):
        out = np.empty(_engine.header(stream)["samples"], np.float64)
        wide = _engine.decode(stream, out, threads=threads)
        assert np.array_equal(wide.astype(np.float32), wide)  # float32 values, widened exactly
        return wide.astype(np.float32)

    return {
        "module": decompress_signal,
        "engine, 1 thread": lambda s: _engine.decode(s, threads=1),
        "engine, 2 threads": lambda s: _engine.decode(s, threads=2),
        "engine into float64": lambda s: engine_into_f64(s, 2),
        "numcodecs codec": lambda s: Tolvarine().decode(s),
        "numcodecs codec, float64": lambda s: Tolvarine(dtype="<f8").decode(s).astype(np.float32),
    }


@pytest.mark.parametrize("name", sorted(PINNED))
def test_golden_streams_decode_to_their_pinned_samples(name):
    stream = (GOLDEN / name).read_bytes()
    for reader, decode in readers().items():
        assert digest(decode(stream)) == PINNED[name], reader


def test_golden_streams_with_the_portable_kernels_forced():
    code = ("import hashlib, sys, numpy as np; from tolvarine import decompress_signal; "
            "[print(hashlib.sha256(decompress_signal(open(p, 'rb').read()).astype('<f4').tobytes()).hexdigest())"
            " for p in sys.argv[1:]]")
    names = sorted(PINNED)
    out = subprocess.run([sys.executable, "-c", code, *[str(GOLDEN / n) for n in names]], check=True,
                         capture_output=True, text=True, env={**os.environ, "TOLVARINE_SCALAR_KERNELS": "1"})
    assert out.stdout.split() == [PINNED[n] for n in names]


def test_codec_fixture_chunks_decode_exactly_to_their_pinned_samples():
    pinned = json.loads((FIXTURE / "decoded-samples.json").read_text())
    chunks = sorted(FIXTURE.glob("*/codec.*/encoded.*.dat"))
    assert sorted(str(p.relative_to(FIXTURE)) for p in chunks) == sorted(pinned)
    for path in chunks:
        stream = path.read_bytes()
        for reader, decode in readers().items():
            assert digest(decode(stream)) == pinned[str(path.relative_to(FIXTURE))], (path, reader)


def digest2(samples) -> str:
    return hashlib.sha256(samples.astype(samples.dtype.newbyteorder("<")).tobytes()).hexdigest()


@pytest.mark.parametrize("name", sorted(n.removesuffix(".tolv") for n in PINNED2))
def test_golden_version2_streams_decode_to_their_pinned_samples_through_every_reader(name):
    import tolvarine
    from tolvarine.codec import Tolvarine

    stream = (GOLDEN2 / f"{name}.tolv").read_bytes()
    expected = PINNED2[f"{name}.tolv"]
    h = _engine.stream_info(stream)
    decoded = {
        "decompress": tolvarine.decompress(stream),
        "engine, 1 thread": _engine.decode(stream, threads=1),
        "engine, 2 threads": _engine.decode(stream, threads=2),
        "numcodecs codec": Tolvarine().decode(stream),
    }
    for reader, samples in decoded.items():
        assert samples.dtype == np.dtype(h["dtype"]) and digest2(samples) == expected, reader
    narrow = tolvarine.decompress_signal(stream)
    assert np.array_equal(narrow, decoded["decompress"].astype(np.float32), equal_nan=True)


@pytest.mark.parametrize("name", sorted(STREAMS2))
def test_golden_version2_streams_are_written_byte_for_byte(name):
    entry = STREAMS2[name]
    samples = np.load(GOLDEN2 / entry["input"])
    settings = dict(entry["settings"])
    for threads in (1, 2):
        assert encode(samples, settings, threads) == (GOLDEN2 / f"{name}.tolv").read_bytes(), threads


def test_golden_version2_streams_with_the_portable_kernels_forced():
    # Both directions: the decoder's samples and the encoder's bytes.
    code = ("import hashlib, json, sys, numpy as np; from pathlib import Path; from tolvarine import decompress\n"
            "sys.path.insert(0, str(Path(sys.argv[1]).parent)); from make_v2 import encode\n"
            "root = Path(sys.argv[1]); streams = json.loads((root / 'streams.json').read_text())\n"
            "for name, e in sorted(streams.items()):\n"
            "    x = np.load(root / e['input']); s = e['settings']\n"
            "    b = encode(x, s)\n"
            "    y = decompress((root / (name + '.tolv')).read_bytes())\n"
            "    print(b == (root / (name + '.tolv')).read_bytes(), hashlib.sha256(y.tobytes()).hexdigest())\n")
    out = subprocess.run([sys.executable, "-c", code, str(GOLDEN2)], check=True, capture_output=True, text=True,
                         env={**os.environ, "TOLVARINE_SCALAR_KERNELS": "1"})
    assert out.stdout.split() == [v for n in sorted(STREAMS2) for v in ("True", PINNED2[f"{n}.tolv"])]
