"""The checks every entry of the package makes of a bound, in one place."""

from __future__ import annotations

import math

MODES = ("fast", "small")


def check_bound(name, value):
    """A bound as None or a float; ValueError unless it is a finite number >= 0."""
    if value is None:
        return None
    try:
        value = float(value)
    except (TypeError, ValueError, OverflowError):
        raise ValueError(f"{name} must be a finite number >= 0, not {value!r}") from None
    if not (value >= 0 and math.isfinite(value)):
        raise ValueError(f"{name} must be a finite number >= 0, not {value!r}")
    return value


# What one call decodes at most unless told otherwise: 2**27 samples (1 GiB
# as float64). A stream declares its size in a few bytes: a service decoding
# streams it did not write would otherwise set aside whatever they declare.
MAX_SAMPLES = 1 << 27


def check_samples(count: int, frame: int, max_samples) -> None:
    """ValueError before decoding when the `count` samples a call gives, or
    the `frame` samples a decode holds at a time, pass ``max_samples`` (None:
    no cap)."""
    if max_samples is None:
        return
    if isinstance(max_samples, bool) or not isinstance(max_samples, int) or max_samples < 1:
        raise ValueError(f"max_samples must be an integer >= 1 or None, not {max_samples!r}")
    for what, n in (("samples to decode", count), ("samples in a frame", frame)):
        if n > max_samples:
            raise ValueError(f"The stream declares {n:,} {what}, more than max_samples={max_samples:,}; "
                             f"give a larger max_samples (or None) to decode it")
