"""Version-1 streams made to an error bound: every one decodes through
decompress_signal within its bound, for max and RMS bounds, both modes, every
method, and random signals and bounds. (Version 2: test_version2.py.)"""

import functools

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tolvarine
from tolvarine import TolvrCompressionOptions, _engine, compress_signal, decompress_signal

compress_v1 = functools.partial(tolvarine.compress_within, version=1)

T = np.arange(30000)
SIGNALS = {
    "tones and noise": np.sin(T / 50.0) + 0.3 * np.sin(T / 7.0) + 0.02 * np.random.default_rng(1).standard_normal(T.size),
    "steps": np.repeat(np.random.default_rng(2).standard_normal(300), 100),
    "offset trace": 101325.0 + 40 * np.sin(T / 900.0) + np.random.default_rng(3).standard_normal(T.size),
    "float32 chirp": np.sin(T * T / 4e6).astype(np.float32),
}


def errors(x, stream):
    y = decompress_signal(stream).astype(np.float64)
    finite = np.isfinite(x)
    d = y[finite] - np.asarray(x, np.float64)[finite]
    return np.abs(d).max(), np.sqrt(np.mean(d * d))


def max_bound_streams(name, relative, method):
    """(fast stream or None, small stream or the refusal) for a max bound."""
    x = SIGNALS[name]
    bound = relative * float(np.ptp(x))
    try:
        fast = compress_v1(x, bound, method=method, mode="fast")
    except ValueError:
        fast = None
    try:
        small = compress_v1(x, bound, method=method)
    except ValueError as e:
        small = e
    return bound, fast, small


MAX_TABLE = [(name, relative, method) for name in SIGNALS for relative in (1e-3, 1e-2)
             for method in ("cdf97", "cdf53", "db4", "sym4")]


@pytest.mark.parametrize("name,relative,method", MAX_TABLE)
def test_max_bound_small_mode(name, relative, method):
    x = SIGNALS[name]
    bound, fast, small = max_bound_streams(name, relative, method)
    if isinstance(small, ValueError):
        # Beyond every encoder even at scale 12: only then may small mode refuse.
        assert fast is None and "Can't meet the error bound" in str(small)
        return
    assert errors(x, small)[0] <= bound
    if fast is not None:
        # The standard quantiser's stream is one of mode small's candidates.
        assert len(small) <= len(fast)


def test_small_mode_gains_over_the_table():
    gains = []
    for case in MAX_TABLE[::3]:
        _, fast, small = max_bound_streams(*case)
        if fast is not None and not isinstance(small, ValueError):
            gains.append(len(fast) / len(small))
    assert len(gains) >= 8
    assert np.exp(np.mean(np.log(gains))) > 1.1, gains


def seismic(n=1 << 15):
    """Coloured noise with a decaying event, in m/s: at RMS bounds the standard
    quantiser beats the tuned settings here."""
    rng = np.random.default_rng(7)
    t = np.arange(n)
    noise = np.convolve(rng.standard_normal(n), np.ones(8) / 8, mode="same")
    return (noise + np.where(t > n // 3, np.exp(-(t - n // 3) / 3000.0) * np.sin(t / 9.0) * 40, 0)) * 1e-7


def test_small_mode_keeps_the_standard_stream_and_tries_fewer_levels():
    x = seismic()
    rms = 1e-3 * float(np.ptp(x))
    fast = compress_v1(x, rms_tolerance=rms, mode="fast")
    assert len(compress_v1(x, rms_tolerance=rms)) <= len(fast)
    # Steps are coded smaller with fewer levels than the standard count at a max bound.
    steps = SIGNALS["steps"]
    bound = 1e-3 * float(np.ptp(steps))
    small = compress_v1(steps, bound)
    standard = compress_v1(steps, bound, mode="fast")
    assert _engine.header(small)["levels"] < _engine.header(standard)["levels"]
    assert errors(steps, small)[0] <= bound


def test_refusal_measures_against_the_callers_values():
    # float64 values on an offset: float32 cannot hold them to 0.05, and the
    # refusal says what was reached against the caller's values, not against
    # the float32 copy the encoder works on.
    t = np.arange(20000)
    x = 1e7 + 1.5 * np.sin(t / 30.0) + 0.01 * np.random.default_rng(4).standard_normal(t.size)
    float32_error = float(np.abs(x.astype(np.float32).astype(np.float64) - x).max())
    for mode in ("small", "fast"):
        with pytest.raises(ValueError, match="the smallest max error reachable is") as caught:
            compress_v1(x, 0.05, mode=mode)
        reached = float(str(caught.value).rsplit(" ", 1)[1])
        assert reached > 0.05 and reached >= 0.5 * float32_error, str(caught.value)


@pytest.mark.parametrize("kwargs,message", [
    ({"tolerance": 1e-12}, "Can't meet the error bound 1e-12: the smallest max error reachable is"),
    ({"rms_tolerance": 1e-12}, "Can't meet the error bound 1e-12: the smallest RMS error reachable is"),
    ({}, "give tolerance"),
    ({"tolerance": 0.1, "mode": "tiny"}, "mode must be"),
    ({"rms_tolerance": -1.0}, "rms_tolerance must be"),
])
def test_bounds_that_cannot_be_met_or_are_wrong(kwargs, message):
    with pytest.raises(ValueError, match=message):
        compress_v1(SIGNALS["offset trace"], **kwargs)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    n=st.integers(1, 3000),
    seed=st.integers(0, 2**32 - 1),
    relative=st.floats(3e-4, 0.1),
    rms=st.booleans(),
    method=st.sampled_from(["cdf97", "cdf53", "db4", "sym4"]),
    gaps=st.booleans(),
)
def test_random_signals_and_bounds(n, seed, relative, rms, method, gaps):
    rng = np.random.default_rng(seed)
    x = np.cumsum(rng.standard_normal(n)) * rng.uniform(1e-6, 1e3) + rng.uniform(-1e4, 1e4)
    if gaps and n > 3:
        x[rng.integers(0, n, size=2)] = np.nan
    span = float(np.nanmax(x) - np.nanmin(x)) or 1.0
    bound = relative * span
    try:
        stream = compress_v1(x, None if rms else bound, method=method,
                                           rms_tolerance=bound if rms else None)
    except ValueError as e:
        # Only a bound below what float32 samples can hold may be refused.
        assert "Can't meet the error bound" in str(e)
        assert bound < 1e-3 * span or bound < 1e-6 * float(np.nanmax(np.abs(x)))
        return
    m, r = errors(x, stream)
    assert (r if rms else m) <= bound
