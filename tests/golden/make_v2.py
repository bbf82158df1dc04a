"""Writes the golden version-2 streams, their inputs and the digests of what
they decode to. Run it only when the encoder's choices change on purpose
(the streams are then re-pinned), never for a change of the format: streams
already written must keep decoding to the pinned samples. Streams an earlier
encoder wrote (KEPT) are never rewritten: their digests are carried over.

    python tests/golden/make_v2.py
"""

import hashlib
import json
from pathlib import Path

import numpy as np

from tolvarine import _engine, decompress

HERE = Path(__file__).parent / "v2"


def inputs() -> dict[str, np.ndarray]:
    rng = np.random.default_rng(2026)
    walk = np.cumsum(rng.standard_normal(6000))
    gappy = (walk * 0.01).astype(np.float32)
    gappy[100] = np.frombuffer(np.uint32(0x7FC01234).tobytes(), np.float32)[0]  # NaN with a payload
    gappy[[200, 201]] = [np.inf, -np.inf]
    gappy[3000:3400] = np.nan
    offset = 1e7 + walk[:5000] * 1e-3
    return {
        "f32_gaps": gappy,
        "f64_offset": offset,
        "f32_walk": (walk[:4096] * 3).astype(np.float32),
        "f64_short": np.array([1.5, -2.25, 1e3, np.nan, 7.0]),
        "f32_two_channels": np.stack([gappy[:3000], (walk[1000:4000] * 7).astype(np.float32)]),
        # Long enough for bands of the table coder.
        "f32_long": (np.cumsum(rng.standard_normal(20000)) + 5 * np.sin(np.arange(20000) / 50)).astype(np.float32),
        # Integer counts, with a spike that escapes, and the ends of the type.
        "i16_counts": np.concatenate([np.round(3000 * np.sin(np.arange(9000) / 40) + rng.normal(0, 30, 9000)),
                                      [32767, -32768, 0]]).astype(np.int16),
        "u8_bytes": (np.arange(3000) * 7 % 256).astype(np.uint8),
        # Long enough for the table coder's sixteen states (2^17 values a section).
        "u8_long": np.clip(128 + 100 * np.sin(np.arange(131077) / 300)
                           + np.random.default_rng(17).normal(0, 2, 131077), 0, 255).astype(np.uint8),
        "i64_walk": np.cumsum(rng.integers(-1000, 1000, 5000)).astype(np.int64) + (1 << 40),
        "i32_two_channels": np.stack([np.cumsum(rng.integers(-9, 10, 6000)),
                                      np.cumsum(rng.integers(-99, 100, 6000))]).astype(np.int32),
        # Floats on grids: counts over a gain rounded to float32 (a NaN run and
        # a sample off the grid among them), and decimals as text gives them.
        "f32_grid": grid_counts(rng),
        "f64_decimals": np.array([float(f"{v:.2f}") for v in 300 + np.cumsum(rng.normal(0, 0.3, 5000))]),
        # Exponents over sixty decades: residuals of the bits past 2^53, whose
        # magnitudes the predictor search sums in binary64 (its own generator,
        # so that the inputs above stay as they were).
        "f64_wide": wide_exponents(np.random.default_rng(53)),
    }


def wide_exponents(rng) -> np.ndarray:
    return rng.standard_normal(3000) * 10.0 ** rng.uniform(-30, 30, 3000)


def grid_counts(rng) -> np.ndarray:
    x = ((np.cumsum(rng.integers(-20, 21, 7000)) - 1024) / 200).astype(np.float32)
    x[500:560] = np.nan
    x[4000] = 0.1234567
    return x


# name: (input, how it is encoded)
STREAMS = {
    "f32_gaps_max_small_cdf97": ("f32_gaps", {"tolerance": 1e-3, "mode": "small", "method": "cdf97"}),
    "f64_offset_max_fast_db4": ("f64_offset", {"tolerance": 1e-6, "mode": "fast", "method": "db4"}),
    "f32_walk_rms_small_cdf53": ("f32_walk", {"rms_tolerance": 0.05, "mode": "small", "method": "cdf53"}),
    "f64_offset_plain_s11_sym4": ("f64_offset", {"scale": 11, "method": "sym4"}),
    "f64_short_max_small_cdf97": ("f64_short", {"tolerance": 0.01, "mode": "small", "method": "cdf97"}),
    "f32_framed_two_channels": ("f32_two_channels", {"channels": 2, "tolerance": [1e-3, 0.05], "mode": "small",
                                                     "method": "cdf97", "frame_size": 1024, "sample_rate": 250.0}),
    "f32_long_max_fast_cdf97": ("f32_long", {"tolerance": 0.01, "mode": "fast", "method": "cdf97"}),
    "f32_long_rms_fast_cdf53": ("f32_long", {"rms_tolerance": 0.05, "mode": "fast", "method": "cdf53"}),
    "f32_long_max_small_table_sym4": ("f32_long", {"tolerance": 0.02, "mode": "small", "method": "sym4",
                                                   "coder": "table"}),
    "f32_long_max_small_cdf97": ("f32_long", {"tolerance": 0.002, "mode": "small", "method": "cdf97"}),
    # Predicted streams: exact, and integers within a bound in counts.
    "i16_counts_exact_small": ("i16_counts", {"tolerance": 0, "mode": "small"}),
    "i16_counts_within_3_fast": ("i16_counts", {"tolerance": 3, "mode": "fast"}),
    "u8_bytes_exact_fast": ("u8_bytes", {"tolerance": 0, "mode": "fast"}),
    "u8_long_exact_fast": ("u8_long", {"tolerance": 0, "mode": "fast"}),
    "i64_walk_exact_small": ("i64_walk", {"tolerance": 0, "mode": "small"}),
    "f32_gaps_exact_small": ("f32_gaps", {"tolerance": 0, "mode": "small"}),
    "f64_offset_exact_fast": ("f64_offset", {"tolerance": 0, "mode": "fast"}),
    "f64_wide_exact_small": ("f64_wide", {"tolerance": 0, "mode": "small"}),
    "i32_framed_two_channels_exact": ("i32_two_channels", {"channels": 2, "tolerance": 0, "mode": "small",
                                                           "frame_size": 2048, "sample_rate": 100.0}),
    # Grid streams: the samples' indices, the rest as exceptions.
    "f32_grid_exact_small": ("f32_grid", {"tolerance": 0, "mode": "small"}),
    "f64_decimals_under_half_step_fast": ("f64_decimals", {"tolerance": 0.004, "mode": "fast"}),
}

# Streams of earlier encoders: name: what wrote them.
KEPT = {
    "f64_offset_max_fast_db4_values": "mode fast before the table coder: the value coder, one trial",
    "f32_framed_two_channels_unrecorded": "before streams recorded their bound (header bytes 9..11 zero)",
    "f32_gaps_max_small_cdf97_unrecorded": "before streams recorded their bound (header bytes 9..11 zero)",
    "f32_long_max_fast_cdf97_unrecorded": "before streams recorded their bound (header bytes 9..11 zero)",
    "f32_long_max_small_cdf97_unrecorded": "before streams recorded their bound (header bytes 9..11 zero)",
    "f32_long_max_small_table_sym4_unrecorded": "before streams recorded their bound (header bytes 9..11 zero)",
    "f32_long_rms_fast_cdf53_unrecorded": "before streams recorded their bound (header bytes 9..11 zero)",
    "f32_walk_rms_small_cdf53_unrecorded": "before streams recorded their bound (header bytes 9..11 zero)",
    "f64_offset_max_fast_db4_unrecorded": "before streams recorded their bound (header bytes 9..11 zero)",
    "f64_short_max_small_cdf97_unrecorded": "before streams recorded their bound (header bytes 9..11 zero)",
    "i16_counts_within_3_fast_unrecorded": "before streams recorded their bound (header bytes 9..11 zero)",
    "f32_gaps_exact_small_raw_from_zero": "before the raw bits were chosen from near the residuals' typical size",
    "f64_offset_exact_fast_raw_from_zero": "before the raw bits were chosen from near the residuals' typical size",
    "i64_walk_exact_small_raw_from_zero": "before the raw bits were chosen from near the residuals' typical size",
    "f32_framed_two_channels_half_step_zone": "before details under a max bound were 0 below 0.6 of a step (was half a step)",
    "f32_gaps_max_small_cdf97_half_step_zone": "before details under a max bound were 0 below 0.6 of a step (was half a step)",
    "f32_long_max_fast_cdf97_half_step_zone": "before details under a max bound were 0 below 0.6 of a step (was half a step)",
    "f32_long_max_small_cdf97_half_step_zone": "before details under a max bound were 0 below 0.6 of a step (was half a step)",
    "f32_long_max_small_table_sym4_half_step_zone": "before details under a max bound were 0 below 0.6 of a step (was half a step)",
    "f64_offset_max_fast_db4_half_step_zone": "before details under a max bound were 0 below 0.6 of a step (was half a step)",
}


def encode(samples: np.ndarray, settings: dict, threads: int = 1) -> bytes:
    """The stream for the settings: plain at a scale, framed channels, or within a bound."""
    if "scale" in settings:
        return _engine.encode2(samples, threads=threads, **settings)
    if "channels" in settings:
        return _engine.encode_frames(samples.reshape(-1), threads=threads, **settings)
    return _engine.encode_within(samples, threads=threads, **settings)[0]


def digest(samples: np.ndarray) -> str:
    return hashlib.sha256(samples.astype(samples.dtype.newbyteorder("<")).tobytes()).hexdigest()


def main():
    (HERE / "inputs").mkdir(parents=True, exist_ok=True)
    arrays = inputs()
    for name, array in arrays.items():
        np.save(HERE / "inputs" / f"{name}.npy", array)
    pinned = dict(reversed(line.split("  ")) for line in (HERE / "decoded-samples.sha256").read_text().splitlines())
    lines = [f"{pinned[f'{name}.tolv']}  {name}.tolv" for name in KEPT]
    for name, (source, settings) in STREAMS.items():
        stream = encode(arrays[source], settings)
        (HERE / f"{name}.tolv").write_bytes(stream)
        lines.append(f"{digest(decompress(stream))}  {name}.tolv")
    (HERE / "decoded-samples.sha256").write_text("\n".join(lines) + "\n")
    (HERE / "streams.json").write_text(json.dumps(
        {name: {"input": f"inputs/{source}.npy", "settings": settings} for name, (source, settings) in STREAMS.items()},
        indent=2) + "\n")


if __name__ == "__main__":
    main()
