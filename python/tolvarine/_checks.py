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
