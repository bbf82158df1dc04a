"""The encoder's bytes over a generated grid, pinned: signals (smooth, noisy,
steps, gaps of NaN with different payloads, infinities, flat, tiny, long
enough for the sampled trials and for a pilot), both float types, max, RMS and both bounds,
both modes, every method, one and three channels, several frame sizes, and
the plain encoder at a scale. One SHA-256 covers every stream and every
decoded sample; a change to the writer or the reader that moves a single bit
changes it. Streams, once written, must decode the same forever; this also
keeps the writer from drifting by accident. (When the writer is changed on
purpose, record the new digest and say why in the commit.)"""

import hashlib

import numpy as np
import pytest

from tolvarine import _engine, compress_within, decompress

PINNED = "abf616b0218b34bf1ee330fe10a8a328d8c32877c73c2ef87865aacbe90d6a20"


def signals():
    rng = np.random.default_rng(20261217)
    t = np.arange(70_000) / 500.0
    walk = np.cumsum(rng.standard_normal(5_000))
    gaps = np.sin(np.arange(3_000) / 40.0) * 50
    gaps[100:140] = np.nan
    gaps[900] = np.inf
    gaps[901] = -np.inf
    steps = np.repeat(rng.integers(-20, 20, 40), 50).astype(float) * 0.25
    yield "long", np.sin(2 * np.pi * 3 * t) + 0.02 * rng.standard_normal(t.size), 1e-3
    yield "walk", walk, 0.05
    yield "gaps", gaps, 0.01
    yield "steps", steps, 0.1
    yield "flat", np.full(777, 3.25), 0.1
    yield "tiny", np.array([1.5, -2.0, 7.0]), 0.01
    yield "one", np.array([42.0]), 1.0
    yield "offset", 1e6 + np.cos(np.arange(4_000) / 9.0), 0.07


def streams():
    for name, x, bound in signals():
        for dtype in ("float32", "float64"):
            s = x.astype(dtype)
            if name == "gaps":  # neighbouring NaNs with their own payloads, one signalling
                bits = s.view(np.uint32 if dtype == "float32" else np.uint64)
                quiet, signalling = (0x7FC00000, 0x7F800001) if dtype == "float32" else (0x7FF8 << 48, 0x7FF0 << 48 | 1)
                bits[141:144] = [quiet | 1, quiet | 2, signalling]
            yield f"{name}/{dtype}/plain", _engine.encode2(np.ascontiguousarray(s), scale=11)
            for method in ("cdf97", "cdf53", "db4", "sym4"):
                for mode in ("fast", "small"):
                    if name == "long" and (mode == "small" or method != "cdf97") and dtype == "float64":
                        continue  # the sampled path is the point; keep the grid quick
                    yield f"{name}/{dtype}/{method}/{mode}/max", compress_within(s, bound, method=method, mode=mode)
                    if method in ("cdf97", "cdf53"):
                        yield (f"{name}/{dtype}/{method}/{mode}/rms",
                               compress_within(s, rms_tolerance=bound, method=method, mode=mode))
                        yield (f"{name}/{dtype}/{method}/{mode}/both",
                               compress_within(s, bound, rms_tolerance=bound * 0.6, method=method, mode=mode))
    rng = np.random.default_rng(7)
    three = np.cumsum(rng.standard_normal((3, 20_000)), axis=1).astype(np.float32)
    for frame_size in (4096, 5000, 20_000):
        yield f"three/{frame_size}", compress_within(three, [0.1, 0.01, 1.0], frame_size=frame_size, sample_rate=250.0)
        yield f"three/{frame_size}/fast", compress_within(three, 0.05, mode="fast", frame_size=frame_size)
    yield "three/axis0", compress_within(three.T.astype(np.float64), 0.02, axis=0, frame_size=6000)
    # Long enough for the step to be chosen on a pilot of segments; a burst
    # that only some segments see.
    n = 300_000
    pilot = (np.sin(np.arange(n) / 70.0) + 0.05 * rng.standard_normal(n)).astype(np.float32)
    pilot[150_000:160_000] += np.float32(3.0) * np.exp(-np.arange(10_000) / 2000.0).astype(np.float32)
    for mode in ("fast", "small"):
        yield f"pilot/{mode}", compress_within(pilot, 0.01, mode=mode)


def corpus_digest(threads=None):
    h = hashlib.sha256()
    for name, stream in streams():
        h.update(name.encode() + len(stream).to_bytes(8, "little") + stream)
        h.update(decompress(stream, threads=threads).tobytes())
    return h.hexdigest()


@pytest.mark.parametrize("threads", [1, None])
def test_corpus_digest(threads):
    digest = corpus_digest(threads)
    assert digest == PINNED, digest
