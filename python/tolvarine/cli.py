"""The ``tolvarine`` command line (also ``python -m tolvarine``).

    tolvarine compress INPUT... [-o OUT | -c] [-f] [--tolerance T | --rms-tolerance R | --scale S] [--mode M]
    tolvarine decompress INPUT... [-o OUT | -c] [-f] [--format F] [--rate HZ] [-t]
    tolvarine info FILE... [--json]
    tolvarine demo [FILE] [--method M] [--plot PNG]

As gzip and zstd: an existing file is never overwritten without ``-f``, an
input is never its own output nor deleted, outputs appear whole or not at all
(written beside the target and renamed), ``-`` reads standard input and
``-c`` writes standard output (never a terminal). Every mistake ends with one
line on stderr: exit code 2 for usage, 1 for bad input or a failed write. A
closed output pipe ends quietly; Ctrl-C exits with 130, SIGTERM with 143.
Version 2 is compressed from and decompressed to files a run of frames at a
time, so a file larger than memory needs a few frames of it in memory.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import signal
import sys
import time

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import numpy as np

    from ._io import InputError

from ._checks import MAX_SAMPLES, MODES, check_samples
from ._formats import INPUT_FORMATS, OUTPUT_FORMATS, STDIO

# What the parser needs, without NumPy or the codec: `--version` and
# `--help` answer at once, and every command loads the rest (load()). The
# codec's own values live in its extension module, which needs NumPy:
# tests/python/test_cli.py holds these to them.
METHODS = ("cdf53", "cdf97", "db4", "sym4")
CUTOFFS = ("low", "medium", "high")
CODERS = ("auto", "arans", "deflate")
SCALES = range(6, 13)
DEFAULT_FRAME_SIZE = 1 << 19
MIN_FRAME_SIZE = 1024
LONG_INPUT = 8 << 20  # samples from which a single file gets a progress bar


def load() -> None:
    """Imports NumPy, the codec and the file helpers into this module."""
    global np, TolvrCompressionOptions, _engine, compress_signal, decompress, decompress_signal, info
    global check_version, compress_within, encode_within, native, HEADER_BYTES
    global InputError, Signal, audio_errors, display_name, open_source, is_special, output_format, pcm_subtype
    global read_bytes, read_signal, same_file, sample_writer, write_output, write_wav_runs, FramedFile, compress_source
    import numpy as np

    from . import TolvrCompressionOptions, _engine, compress_signal, decompress, decompress_signal, info
    from ._bound import check_version, compress_within, encode_within, native
    from ._io import (InputError, Signal, audio_errors, display_name, is_special, open_source, output_format,
                      pcm_subtype, read_bytes, read_signal, same_file, sample_writer, write_output, write_wav_runs)
    from ._stream import FramedFile, compress_source

    # Enough bytes for the fixed header of either stream version.
    HEADER_BYTES = max(_engine.HEADER_SIZE, _engine.HEADER_SIZE2)


def version() -> str:
    from importlib.metadata import PackageNotFoundError
    from importlib.metadata import version as v

    try:
        return v("tolvarine")
    except PackageNotFoundError:
        return "unknown"


class Parser(argparse.ArgumentParser):
    """argparse, with usage mistakes reported as one line and exit code 2."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


class UsageError(Exception):
    """A combination of options argparse cannot express: exit code 2."""


def max_samples_value(text: str) -> int | None:
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number of samples, not {text!r}") from None
    if n < 0:
        raise argparse.ArgumentTypeError(f"expected a number of samples >= 0, not {text!r}")
    return n or None


def scale_value(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = None
    if value not in SCALES:
        raise argparse.ArgumentTypeError(f"must be an integer from {SCALES.start} to {SCALES.stop - 1}, not {text!r}")
    return value


def bound_value(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"must be a finite number >= 0, not {text!r}")
    return value


def counting_value(low: int, high: int):
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be an integer from {low} to {high}, not {text!r}")
        return value
    return parse


def position_value(text: str) -> str:
    """A sample index (an integer >= 0) or a time in seconds (a number >= 0 ending in s)."""
    try:
        ok = float(text[:-1]) >= 0 if text.endswith("s") else int(text) >= 0
    except ValueError:
        ok = False
    if not ok:
        raise argparse.ArgumentTypeError(f"must be a sample index or seconds such as 1.5s, not {text!r}")
    return text


# How much the commands say: -1 with -q (errors only), 0, 1 with -v.
VERBOSITY = 0


def note(text: str) -> None:
    """A remark on an input (a conversion, say), unless -q."""
    if VERBOSITY >= 0:
        print(f"note: {text}", file=sys.stderr)


def progress(items, total_samples: int, desc: str):
    """A progress bar on a terminal for several files or a long one; the items unchanged otherwise."""
    items = list(items)
    if VERBOSITY < 0 or not sys.stderr.isatty() or (len(items) < 2 and total_samples < LONG_INPUT):
        return items
    try:
        from tqdm import tqdm
    except ImportError:
        return items
    return tqdm(items, desc=desc, unit="file", file=sys.stderr, leave=False)


def outputs_for(inputs: list[str], out: str | None, to_stdout: bool, suffix: str,
                per_input: list[int]) -> list[list[str]]:
    """Output paths: for each input, one per channel it produces (``-`` for standard output)."""
    total = sum(per_input)
    if to_stdout or (out is None and inputs == [STDIO]):
        if total != 1:
            raise UsageError("standard output takes one output; give one input (and --channel for audio)")
        return [[STDIO]]
    if out is not None and total == 1 and not os.path.isdir(out):
        return [[out]]
    if out is not None and not os.path.isdir(out):
        raise InputError(f"{out}: with several outputs, -o must name an existing directory")
    if STDIO in inputs:
        raise UsageError("standard input gives one output: name it with -o FILE, or use -c")
    paths = []
    for path, count in zip(inputs, per_input):
        base = os.path.join(out, os.path.basename(path)) if out is not None else path
        stem = os.path.splitext(base)[0]
        paths.append([stem + suffix] if count == 1 else [f"{stem}.ch{c}{suffix}" for c in range(count)])
    return paths


def check_outputs(inputs: list[str], targets: list[list[str]], force: bool) -> dict[int, str]:
    """Refuses, before anything is written: an output that is an input (even
    with -f) and two outputs that are one file. Returns the inputs whose
    outputs exist already (without -f), by index, with the message for each:
    those are skipped, and the others written."""
    seen = {}
    existing = {}
    for path, outs in zip(inputs, targets):
        for out in outs:
            if out == STDIO:
                continue
            for source in inputs:
                if same_file(source, out):
                    raise UsageError(f"{out} is an input; it is never overwritten")
            key = os.path.realpath(out)
            if key in seen:
                raise UsageError(f"{seen[key]} and {path} would both be written to {out}; "
                                 "give -o DIR or run them one by one")
            seen[key] = path
            if not force and os.path.lexists(out) and not is_special(out):
                existing.setdefault(inputs.index(path), f"{out}: already exists; use -f to overwrite")
    if STDIO in (o for outs in targets for o in outs) and sys.stdout.isatty():
        raise UsageError("refusing to write binary data to a terminal; redirect it or use -o FILE")
    return existing


class Failures:
    """Errors of single files: each is reported in one line and the other
    inputs go on (as gzip does); the exit code is 1 if any failed."""

    def __init__(self):
        self.count = 0

    def report(self, error: Exception) -> None:
        print(f"tolvarine: error: {error}", file=sys.stderr)
        self.count += 1

    def code(self) -> int:
        return 1 if self.count else 0


def report(text: str, data_on_stdout: bool, detail: str = "") -> None:
    """A line about a finished file (with -v its detail too; nothing with -q):
    on stdout, or stderr when stdout carries data."""
    if VERBOSITY < 0:
        return
    if VERBOSITY > 0 and detail:
        text += f" ({detail})"
    print(text, file=sys.stderr if data_on_stdout else sys.stdout)


def pick_channels(signal: Signal, channel: int | None, path: str) -> list[np.ndarray]:
    if channel is None:
        return signal.channels
    if not 0 <= channel < len(signal.channels):
        raise InputError(f"{display_name(path)}: channel {channel} requested, but the file has {len(signal.channels)}")
    return [signal.channels[channel]]


def check_common(args) -> None:
    if args.stdout and args.output is not None:
        raise UsageError("give -c or -o, not both")
    if args.inputs.count(STDIO) > 1:
        raise UsageError("standard input can be read once")


def cmd_compress(args) -> int:
    check_common(args)
    bounded = args.tolerance is not None or args.rms_tolerance is not None
    if bounded and args.scale is not None:
        raise UsageError("give --scale or a tolerance, not both")
    if args.mode is not None and not bounded:
        raise UsageError("--mode applies to --tolerance or --rms-tolerance")
    if args.stream_version == 2 and (args.cutoff != "low" or args.coder != "auto"):
        raise UsageError("--cutoff and --coder choose among version-1 streams: use --stream-version 1")
    v1_choice = args.cutoff != "low" or args.coder != "auto"
    if args.stream_version is None:
        # Version 2 (checksummed, float64, NaN and integers kept) unless a
        # version-1 choice asks for version 1; with a bound that choice must be
        # explicit, as version 1 cannot meet every bound.
        if v1_choice and bounded:
            raise UsageError("--cutoff and --coder choose among version-1 streams, which cannot meet every bound: "
                             "add --stream-version 1 to use them with a tolerance, or drop them")
        args.stream_version = 1 if v1_choice else 2
    scale = 11 if args.scale is None else args.scale
    if args.stream_version == 2:
        if not bounded and args.scale is None:
            args.tolerance = 0.0  # nothing asked for loss: every sample is kept exactly
        return compress_streams(args, scale)
    if args.frame_size is not None:
        raise UsageError("--frame-size applies to version-2 streams")
    signals, failures = [], Failures()
    for path in args.inputs:
        try:
            signal = read_signal(path, args.format)
            for remark in signal.notes:
                note(remark)
            signals.append((path, signal, pick_channels(signal, args.channel, path)))
        except InputError as e:
            failures.report(e)
            signals.append((path, None, []))
    # Version 1 writes one stream per channel.
    counts = [max(1, len(ch)) for _, _, ch in signals]
    targets = outputs_for(args.inputs, args.output, args.stdout, ".tolv", counts)
    existing = check_outputs(args.inputs, targets, args.force)
    total = sum(c.size for _, _, chs in signals for c in chs)
    for k, ((path, signal, channels), outs) in enumerate(progress(zip(signals, targets), total, "compress")):
        if signal is None:
            continue
        if k in existing:
            failures.report(existing[k])
            continue
        try:
            compress_v1(args, path, signal, channels, outs, scale, bounded)
        except InputError as e:
            failures.report(e)
    return failures.code()


def compress_v1(args, path, signal, channels, outs, scale: int, bounded: bool) -> None:
    """One input's version-1 streams, one per channel."""
    for x, out in zip(channels, outs):
        if bounded:
            stream = about(path, lambda: encode_within(x, args.tolerance, args.method, args.cutoff, args.coder,
                                                       rms_tolerance=args.rms_tolerance,
                                                       mode=args.mode or "small", version=1))
        else:
            stream = about(path, _engine.encode, x, args.method, scale, args.cutoff, args.coder)
        write_output(out, lambda f: f.write(stream), args.force)
        h = _engine.header(stream)
        # Version 1 is always lossy: the summary gives the error it holds.
        finite = np.isfinite(x)
        error = float(np.abs(_engine.decode(stream).astype(np.float64)[finite] - x[finite]).max(initial=0.0))
        report(f"{display_name(path)} -> {display_name(out) if out != STDIO else 'standard output'}: "
               f"{x.size} samples, {len(stream)} bytes, lossy: max error {error:.3g} at scale {h['scale']}, "
               f"{4 * x.size / len(stream):.2f}x vs float32, "
               f"{signal.source_bytes / len(stream) / len(channels):.2f}x vs the input",
               out == STDIO)


def compress_streams(args, scale: int) -> int:
    """Version 2: one stream per input, holding every channel (or the one
    --channel picks) and the recording's sample rate, coded from the file a
    run of frames at a time, so a file larger than memory needs only a few
    frames of it in memory."""
    sources, failures = [], Failures()
    try:
        for path in args.inputs:
            try:
                source = open_source(path, args.format)
            except InputError as e:
                failures.report(e)
                sources.append(None)
                continue
            sources.append(source)
            for remark in source.notes:
                note(remark)
        targets = outputs_for(args.inputs, args.output, args.stdout, ".tolv", [1] * len(sources))
        existing = check_outputs(args.inputs, targets, args.force)
        # Several files get a bar in files; a long one a bar in samples.
        for k, (path, source, [out]) in enumerate(progress(zip(args.inputs, sources, targets), 0, "compress")):
            if source is None:
                continue
            try:
                if k in existing:
                    raise InputError(existing[k])
                compress_one(args, path, source, out, scale, len(sources))
            except InputError as e:
                failures.report(e)
    finally:
        for source in sources:
            if source is not None:
                source.close()
    return failures.code()


def compress_one(args, path: str, source, out: str, scale: int, files: int) -> None:
    """One input's version-2 stream."""
    if args.channel is not None and not 0 <= args.channel < source.channels:
        raise InputError(f"{display_name(path)}: channel {args.channel} requested, but the file has "
                         f"{source.channels}")
    picked = OneChannel(source, args.channel) if args.channel is not None else source
    sizes, began = [], time.perf_counter()
    with sample_progress(picked.samples * picked.channels, files, "compress") as advance:
        def write(f):
            sizes.append(about(path, lambda: compress_source(
                picked, f.write, tolerance=args.tolerance, rms_tolerance=args.rms_tolerance,
                mode=args.mode or "small", method=args.method, scale=scale, frame_size=args.frame_size,
                advance=lambda k: advance(k * picked.channels))))
        write_output(out, write, args.force)
    size, values = sizes[0], picked.samples * picked.channels
    if args.tolerance is not None or args.rms_tolerance is not None or picked.dtype.kind in "iu":
        exact = not args.rms_tolerance and not args.tolerance
        bounds = [f"max {args.tolerance:g}" if args.tolerance else "",
                  f"RMS {args.rms_tolerance:g}" if args.rms_tolerance else ""]
        how = f"mode {args.mode or 'small'}, " + ("exact" if exact else "lossy: " + " and ".join(b for b in bounds if b))
    else:
        how = f"lossy: scale {scale}, {args.method}, no bound (the error follows each frame's range)"
    report(f"{display_name(path)} -> {display_name(out) if out != STDIO else 'standard output'}: "
           f"{picked.channels} x {picked.samples} samples, {size} bytes, version 2, "
           f"{picked.dtype.name}, {4 * values / size:.2f}x vs float32, "
           f"{source.source_bytes * values / (source.samples * source.channels) / size:.2f}x vs the input",
           out == STDIO, f"{how}, {time.perf_counter() - began:.2f} s")


class OneChannel:
    """One channel of a source."""

    def __init__(self, source, channel: int):
        self.source, self.channel = source, channel
        self.channels, self.samples, self.dtype = 1, source.samples, source.dtype
        self.sample_rate = source.sample_rate

    def read(self, count: int) -> np.ndarray:
        return np.ascontiguousarray(self.source.read(count)[self.channel:self.channel + 1])


class sample_progress:
    """A progress bar in samples on a terminal for a long input (a single
    one: several files get the per-file bar); yields the update function."""

    def __init__(self, total: int, files: int, desc: str):
        self.bar = None
        if sys.stderr.isatty() and files == 1 and total >= LONG_INPUT:
            try:
                from tqdm import tqdm
            except ImportError:
                return
            self.bar = tqdm(total=total, desc=desc, unit="sample", unit_scale=True, file=sys.stderr, leave=False)

    def __enter__(self):
        return self.bar.update if self.bar is not None else (lambda k: None)

    def __exit__(self, *exc):
        if self.bar is not None:
            self.bar.close()


def about(path: str, call, *args):
    """call(*args), with a codec error reported against the file."""
    try:
        return call(*args)
    except ValueError as e:
        raise InputError(f"{display_name(path)}: {e}") from None


def stream_header(path: str, data: bytes, size: int | None = None) -> dict:
    """The header at the front of `data`, with a stream of `size` bytes (all
    of `data` by default) refused when shorter than the header declares."""
    h = about(path, _engine.header, data)
    size = len(data) if size is None else size
    declared = h["stream_bytes"]
    if declared is None:  # version 2: its sections run past the bytes read
        raise InputError(f"{display_name(path)}: truncated: its sections end past the {size} bytes of the file")
    if size < declared:
        raise InputError(f"{display_name(path)}: truncated: the header declares {declared} bytes, "
                         f"the file holds {size}")
    return h


def cmd_decompress(args) -> int:
    check_common(args)
    if args.test and (args.output is not None or args.stdout):
        raise UsageError("-t checks streams and writes nothing: drop -o and -c")
    if args.test:
        return test_streams(args.inputs, args.max_samples)
    fmt = args.format
    suffix = "." + (fmt or "npy")
    streams = [(path, read_bytes(path) if path == STDIO else None) for path in args.inputs]
    targets = outputs_for(args.inputs, args.output, args.stdout, suffix, [1] * len(args.inputs))
    existing = check_outputs(args.inputs, targets, args.force)
    formats = [output_format(out, fmt) for [out] in targets]
    failures = Failures()

    def samples_of(path, data):
        try:
            return about(path, _engine.header, data if data is not None else read_bytes(path, HEADER_BYTES))["samples"]
        except InputError:
            return 0  # reported when its turn comes

    total = sum(samples_of(p, data) or 0 for p, data in streams)
    for k, ((path, data), [out], kind) in enumerate(progress(zip(streams, targets, formats), total, "decompress")):
        try:
            if k in existing:
                raise InputError(existing[k])
            decompress_one(args, path, data, out, kind)
        except InputError as e:
            failures.report(e)
    return failures.code()


def decompress_one(args, path: str, data: bytes | None, out: str, kind: str) -> None:
    """One stream to its output."""
    if data is None and framed_file(path):
        decompress_framed(args, path, out, kind)
        return
    stream = data if data is not None else read_bytes(path)
    stream_header(path, stream)  # refuses a truncated stream in the command line's words
    facts = about(path, info, stream)
    rate = args.rate or (int(round(facts["sample_rate"])) if facts["sample_rate"] else None) or 48000
    start, stop = window(args, facts, path)
    samples = about(path, lambda: decompress(stream, start=start, stop=stop, max_samples=args.max_samples))
    if kind in ("f32", "f64"):
        samples = samples.astype(np.float64 if kind == "f64" else np.float32, copy=False)
    if samples.ndim == 2 and kind != "npy":
        samples = np.ascontiguousarray(samples.T)  # frames of interleaved channels, as audio files hold them
    write_output(out, sample_writer(samples, kind, rate, out), args.force)
    shape = " x ".join(str(d) for d in samples.shape)
    report(f"{display_name(path)} -> {display_name(out) if out != STDIO else 'standard output'}: "
           f"{shape} samples", out == STDIO)


def framed_file(path: str) -> bool:
    return _engine.is_framed(read_bytes(path, 7))


def decompress_framed(args, path: str, out: str, kind: str) -> None:
    """A framed stream from a file to `out`, a run of frames at a time: the
    stream's layout from its header and index, then only the bytes of the
    frames being decoded."""
    with open(path, "rb") as f:
        stream = about(path, FramedFile, f, os.fstat(f.fileno()).st_size)
        facts = stream.layout
        channels = list(range(facts["channels"]))
        rate = args.rate or (int(round(facts["sample_rate"])) if facts["sample_rate"] else None) or 48000
        start, stop = window(args, facts, path)
        lo, hi = start or 0, facts["samples"] if stop is None else stop
        about(path, check_samples, len(channels) * (hi - lo), min(facts["samples"], facts["frame_size"]),
              args.max_samples)
        dtype = np.dtype({"f64": np.float64, "f32": np.float32}.get(kind, facts["dtype"]))

        def runs(picked):
            # Decoding happens while iterating: a damaged frame is reported against the file.
            try:
                yield from stream.runs(lo, hi, picked, dtype)
            except ValueError as e:
                raise InputError(f"{display_name(path)}: {e}") from None

        def write(f_out):
            if kind == "npy":
                shape = (hi - lo,) if len(channels) == 1 else (len(channels), hi - lo)
                np.lib.format.write_array_header_2_0(
                    f_out, {"descr": np.lib.format.dtype_to_descr(dtype), "fortran_order": False, "shape": shape})
                for c in channels:  # channel after channel, as the array lies in the file
                    for run in runs([c]):
                        f_out.write(memoryview(run).cast("B"))
            elif kind in ("wav", "flac"):
                # Whether 32-bit samples fit 24-bit PCM (16-bit ones 8-bit) takes a first pass.
                subtype = pcm_subtype(dtype, kind, out, lambda: not any((run & 0xFF).any() for run in runs(channels)))
                write_wav_runs(f_out, runs(channels), rate, len(channels), out, kind, subtype)
            else:
                for run in runs(channels):  # interleaved, as raw audio frames are
                    f_out.write(memoryview(np.ascontiguousarray(run.T).astype(dtype.newbyteorder("<"))).cast("B"))

        write_output(out, write, args.force)
    shape = f"{hi - lo}" if len(channels) == 1 else f"{len(channels)} x {hi - lo}"
    report(f"{display_name(path)} -> {display_name(out) if out != STDIO else 'standard output'}: "
           f"{shape} samples", out == STDIO)


def window(args, facts: dict, path: str) -> tuple[int | None, int | None]:
    """--start/--stop in samples, or in seconds (a number ending in s) when the stream records its rate."""
    def at(value):
        if value is None:
            return None
        if value.endswith("s"):
            if not facts["sample_rate"]:
                raise InputError(f"{display_name(path)}: {value} is in seconds, but the stream records no sample rate")
            return int(round(float(value[:-1]) * facts["sample_rate"]))
        return int(value)

    start, stop = at(args.start), at(args.stop)
    n = facts["samples"]
    lo, hi = start or 0, n if stop is None else stop
    if not 0 <= lo <= hi <= n:
        raise InputError(f"{display_name(path)}: the window {lo}..{hi} is not within its {n} samples")
    return start, stop


def test_streams(paths: list[str], max_samples: int | None) -> int:
    """Decodes every stream and says which are sound, like gzip -t."""
    failures = Failures()
    for path in paths:
        try:
            stream = read_bytes(path)
            stream_header(path, stream)
            samples = about(path, lambda: decompress(stream, max_samples=max_samples))
        except InputError as e:
            failures.report(e)
            continue
        if stream[4] == 1:
            # Version 1 has no checksum: a damaged stream can decode to other samples.
            report(f"{display_name(path)}: decodes ({samples.size} samples); a version-1 stream carries no "
                   "checksum, so damage can go unseen", False)
        else:
            report(f"{display_name(path)}: OK ({samples.size} samples, checksums match)", False)
    return failures.code()


INFO_FIELDS = ("version", "dtype", "channels", "frames", "sample_rate", "method", "levels", "scale", "coder", "samples",
               "min", "max", "mean", "lossless", "tolerance", "rms_tolerance", "bound_counts", "grid_step",
               "payload_bytes", "ratio")


def decoded_stats(path: str, stream: bytes, facts: dict) -> tuple:
    """Min, max and mean of what a version-2 stream holds (its finite
    samples, every channel), decoded a run of frames at a time; None for
    each when it holds no finite sample."""
    import io

    count, total, lo, hi = 0, 0.0, math.inf, -math.inf
    framed = FramedFile(io.BytesIO(stream), len(stream)) if facts["frames"] > 1 or facts["channels"] > 1 else None
    runs = (framed.runs(0, facts["samples"], list(range(facts["channels"])), np.dtype(facts["dtype"]))
            if framed is not None else [decompress(stream)])
    try:
        for run in runs:
            finite = run[np.isfinite(run)] if run.dtype.kind == "f" else run.reshape(-1)
            if finite.size:
                count += finite.size
                total += float(finite.sum(dtype=np.float64))
                lo, hi = min(lo, float(finite.min())), max(hi, float(finite.max()))
    except ValueError as e:
        raise InputError(f"{display_name(path)}: {e}") from None
    return (lo, hi, total / count) if count else (None, None, None)


def cmd_info(args) -> int:
    rows, failures = [], Failures()
    for path in args.files:
        try:
            if path == STDIO:
                data = read_bytes(path)
                head, size = data[:HEADER_BYTES], len(data)
            else:
                head = read_bytes(path, HEADER_BYTES)
                size = os.path.getsize(path)
                if about(path, _engine.header, head)["version"] == 2:
                    head = read_bytes(path)  # its sections say where it ends
            h = stream_header(path, head, size)
        except InputError as e:
            failures.report(e)
            continue
        # The header keeps the normalised mean; in data units it is min + mean * (max - min).
        if h["mean"] is not None:
            h["mean"] = h["min"] + h["mean"] * (h["max"] - h["min"])
        facts = info(head)
        if h["version"] == 2:
            try:
                h["min"], h["max"], h["mean"] = decoded_stats(path, head, facts)
            except InputError as e:
                failures.report(e)
                continue
        h.update(channels=facts["channels"], frames=facts["frames"], sample_rate=facts["sample_rate"],
                 samples=facts["samples"], lossless=facts["lossless"], bound_counts=facts["bound_counts"],
                 grid_step=facts["grid_step"], tolerance=facts["tolerance"], rms_tolerance=facts["rms_tolerance"])
        h["ratio"] = round(4 * h["samples"] * h["channels"] / size, 4)
        rows.append({"file": display_name(path), **{k: h[k] for k in INFO_FIELDS}})
    if args.json:
        print(json.dumps(rows, indent=2))
    elif rows:
        headers = ("file",) + INFO_FIELDS
        cells = [["-" if r[k] is None else f"{r[k]:.6g}" if isinstance(r[k], float) else str(r[k]) for k in headers]
                 for r in rows]
        widths = [max(len(h), *(len(c[i]) for c in cells)) for i, h in enumerate(headers)]
        print("  ".join(h.ljust(w) for h, w in zip(headers, widths)))
        for c in cells:
            print("  ".join(v.ljust(w) for v, w in zip(c, widths)))
        print("ratio: float32 bytes of the signal per byte of the file; mean in the data's units")
    return failures.code()


def cmd_recover(args) -> int:
    """A framed stream cut after its header, written out whole: its complete frames
    and a new index and footer."""
    path = args.input
    if args.stdout and args.output is not None:
        raise UsageError("give -c or -o, not both")
    out = STDIO if args.stdout else args.output
    if out is None:
        raise UsageError("name the output with -o FILE, or use -c")
    if out != STDIO:
        if same_file(path, out):
            raise UsageError(f"{out} is the input; it is never overwritten")
        if not args.force and os.path.lexists(out) and not is_special(out):
            raise InputError(f"{out}: already exists; use -f to overwrite")
    elif sys.stdout.isatty():
        raise UsageError("refusing to write binary data to a terminal; redirect it or use -o FILE")
    try:
        f = open(path, "rb")
    except OSError as e:
        raise InputError(f"{path}: {e.strerror or e}") from None
    with f:
        stream = about(path, FramedFile, f, os.fstat(f.fileno()).st_size, True)
        kept = stream.recovered
        write_output(out, lambda target: stream.write_recovered(target.write), args.force)
    facts = stream.layout
    channels = facts["channels"]
    lost = kept["bytes"] - kept["end"]
    report(f"{display_name(path)}: kept {kept['frames']} frames, {kept['samples']:,} samples"
           f"{f' of each of {channels} channels' if channels > 1 else ''}; "
           f"{lost:,} bytes after them not kept (the walk ended at {kept['stopped']}) -> "
           f"{'standard output' if out == STDIO else display_name(out)}",
           out == STDIO)
    return 0


def generated_signal(n: int = 1 << 20, seed: int = 0) -> np.ndarray:
    """Several tones, a slow drift, noise and a few sharp transients."""
    import numpy as np
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 1000.0
    x = (
        np.sin(2 * np.pi * 1.5 * t)
        + 0.4 * np.sin(2 * np.pi * 50 * t + 0.3)
        + 0.1 * np.sin(2 * np.pi * 173 * t)
        + 0.2 * t / t[-1]
        + 0.02 * rng.standard_normal(n)
    )
    for pos in rng.integers(0, n - 200, size=8):
        x[pos : pos + 200] += 2.0 * np.exp(-np.arange(200) / 20.0)
    return x.astype(np.float32)


def best_time(fn, repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def cmd_demo(args) -> int:
    out = sys.stdout
    if args.file:
        signal = read_signal(args.file)
        x = pick_channels(signal, args.channel if args.channel is not None else 0, args.file)[0]
        file_bytes = signal.source_bytes / len(signal.channels if args.channel is None else [0])
        source = f"{args.file}" + (f" (channel {args.channel or 0} of {len(signal.channels)})"
                                   if len(signal.channels) > 1 else "")
    else:
        x, file_bytes, source = generated_signal(), None, "a generated signal"
    x32 = x.astype(np.float32)
    span = float(x32.max() - x32.min()) or 1.0
    raw = x32.nbytes
    repeats = 3 if raw < (64 << 20) else 1
    print(f"signal: {source}, {x.size} samples, range {span:.4g} (max - min)", file=out)
    print("ratio: float32 bytes per compressed byte" +
          ("; 'vs file' compares with the input file's own size" if file_bytes else ""), file=out)
    print("errors: max and RMS of |decoded - original|, in the data's units and as a % of the range\n", file=out)

    def row(label, blob, y):
        err = np.abs(y.astype(np.float64) - x.astype(np.float64))
        vs_file = f"{file_bytes / len(blob):>8.2f}" if file_bytes else f"{'-':>8}"
        return (f"{label:<18}{len(blob):>10}{raw / len(blob):>9.2f}{vs_file}{err.max():>12.4g}"
                f"{100 * err.max() / span:>9.4f}{np.sqrt(np.mean(err ** 2)):>12.4g}"
                f"{100 * np.sqrt(np.mean(err ** 2)) / span:>9.4f}")

    head = (f"{'setting':<18}{'bytes':>10}{'ratio':>9}{'vs file':>8}{'max err':>12}{'max %':>9}"
            f"{'rms err':>12}{'rms %':>9}")
    # What compress_within gives: a bound in the data's units, met by every
    # sample, in a checksummed stream; 0 keeps every bit.
    print("Within a max error (compress_within: version 2, checksummed; the bound as a % of the range):",
          file=out)
    print(head + f"{'comp MB/s':>11}{'dec MB/s':>10}", file=out)
    print("-" * (len(head) + 21), file=out)
    for percent in (1.0, 0.1, 0.01, 0.0):
        bound = span * percent / 100
        for mode in MODES:
            blob = compress_within(x, bound, mode=mode)
            y = decompress(blob)
            t_c = best_time(lambda: compress_within(x, bound, mode=mode), repeats)
            t_d = best_time(lambda: decompress(blob), repeats)
            label = f"{'exact' if percent == 0 else f'{percent:g} %'} {mode}"
            print(row(label, blob, y) + f"{raw / t_c / 1e6:>11.1f}{raw / t_d / 1e6:>10.1f}", file=out)

    print("\nVersion 1 (compress_signal): every wavelet and coder at the default scale 11, cut-off low:", file=out)
    print(head + f"{'comp MB/s':>11}{'dec MB/s':>10}", file=out)
    print("-" * (len(head) + 21), file=out)
    for method in METHODS:
        for coder in ("arans", "deflate"):
            opts = TolvrCompressionOptions(method=method, coder=coder)
            blob = compress_signal(x, opts)
            y = decompress_signal(blob)
            t_c = best_time(lambda: compress_signal(x, opts), repeats)
            t_d = best_time(lambda: decompress_signal(blob), repeats)
            print(row(f"{method}/{coder}", blob, y) + f"{raw / t_c / 1e6:>11.1f}{raw / t_d / 1e6:>10.1f}", file=out)

    print(f"\nScale sweep for {args.method} (rANS, cut-off low): each step up halves the quantisation step", file=out)
    print(head, file=out)
    print("-" * len(head), file=out)
    sweep = []
    for scale in range(6, 13):
        blob = compress_signal(x, TolvrCompressionOptions(args.method, scale))
        y = decompress_signal(blob)
        sweep.append((scale, blob, y))
        print(row(f"scale {scale}", blob, y), file=out)
    for cutoff in ("medium", "high"):
        blob = compress_signal(x, TolvrCompressionOptions(args.method, 11, cutoff))
        print(row(f"scale 11, {cutoff}", blob, decompress_signal(blob)), file=out)

    if args.plot:
        plot(args.plot, x, sweep, args.method, span)
        print(f"\nplot written to {args.plot}", file=out)
    return 0


def plot(path: str, x: np.ndarray, sweep, method: str, span: float) -> None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise InputError("--plot needs matplotlib: pip install 'tolvarine[plot]'") from None
    by_scale = {s: (b, y) for s, b, y in sweep}
    blob, y = by_scale[11]
    n = x.size
    start = int(np.argmax(np.abs(np.diff(x.astype(np.float64), prepend=x[0])))) if n > 1 else 0
    lo = max(0, min(start - 100, n - 400))
    hi = min(n, lo + 400)
    t = np.arange(n)
    fig, axes = plt.subplots(4, 1, figsize=(10, 11), constrained_layout=True)
    axes[0].plot(t, x, lw=0.6, label="original")
    axes[0].axvspan(lo, hi, color="orange", alpha=0.3, label="zoomed window")
    axes[0].set_title(f"the whole signal ({n} samples)")
    axes[0].legend(loc="upper right")
    axes[1].plot(t[lo:hi], x[lo:hi], "k-", lw=1.2, label="original")
    axes[1].plot(t[lo:hi], y[lo:hi], "r--", lw=1.0, label=f"decoded ({method}, scale 11)")
    axes[1].set_title("zoomed window")
    axes[1].legend(loc="upper right")
    err = y.astype(np.float64) - x.astype(np.float64)
    axes[2].plot(t, err, lw=0.4, color="tab:red")
    axes[2].set_title(f"error at scale 11 (max {np.abs(err).max():.3g}, {100 * np.abs(err).max() / span:.3f} % of the range)")
    axes[2].set_xlabel("sample")
    ratios = [4 * n / len(b) for _, b, _ in sweep]
    errs = [np.abs(yy.astype(np.float64) - x).max() for _, _, yy in sweep]
    axes[3].loglog(ratios, errs, "o-")
    for (s, _, _), r, e in zip(sweep, ratios, errs):
        axes[3].annotate(f"scale {s}", (r, e), textcoords="offset points", xytext=(5, 5))
    axes[3].set_xlabel("ratio (vs float32)")
    axes[3].set_ylabel("max error (data units)")
    axes[3].set_title("the trade-off: size against error, per scale")
    fig.savefig(path, dpi=90)
    plt.close(fig)


def build_parser() -> Parser:
    parser = Parser(prog="tolvarine", description="Compression of sampled signals (float or integer), within an "
                                                  "error bound or exactly, in checksummed streams.")
    parser.add_argument("--version", action="version", version=f"tolvarine {version()}")
    sub = parser.add_subparsers(dest="command", required=True, parser_class=Parser)

    def file_options(p, what):
        p.add_argument("-o", "--output", help=f"output file (one output) or existing directory (several)")
        talk = p.add_mutually_exclusive_group()
        talk.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
        talk.add_argument("-v", "--verbose", action="store_true",
                          help="also say how each stream was coded and how long it took")
        p.add_argument("-c", "--stdout", action="store_true", help=f"write the {what} to standard output")
        p.add_argument("-f", "--force", action="store_true", help="overwrite existing output files")
        p.add_argument("-k", "--keep", action="store_true", help="keep the inputs (always: inputs are never deleted)")

    p = sub.add_parser("compress", help="compress .npy, audio or raw .f32/.f64 files to .tolv streams",
                       description="Compress signals to .tolv files: version-2 streams (checksummed; float64, "
                                   "NaN and integers kept; a recording's channels and sample rate in one stream), "
                                   "within --tolerance / --rms-tolerance, or at --scale without a bound. "
                                   "--stream-version 1 writes what compress_signal writes (one stream per "
                                   "channel, NAME.chN.tolv). '-' reads standard input.")
    p.add_argument("inputs", nargs="+", metavar="INPUT",
                   help=".npy (1-D), .f32/.f64 (raw little-endian), audio (.wav of any common format, .flac), or -")
    file_options(p, "stream")
    p.add_argument("--format", choices=INPUT_FORMATS,
                   help="the input's format, instead of its suffix (needed for raw samples on standard input)")
    p.add_argument("--method", choices=METHODS, default="cdf97")
    p.add_argument("--scale", type=scale_value,
                   help=f"{SCALES.start}..{SCALES.stop - 1} (default 11); coefficients are multiplied by 2**scale")
    p.add_argument("--cutoff", choices=CUTOFFS, default="low")
    p.add_argument("--coder", choices=CODERS, default="auto")
    p.add_argument("--tolerance", type=bound_value,
                   help="absolute max error in the data's units (integers: counts); 0 keeps every sample exactly")
    p.add_argument("--rms-tolerance", type=bound_value,
                   help="absolute RMS error in the data's units (with or without --tolerance)")
    p.add_argument("--mode", choices=MODES,
                   help="for a tolerance: 'small' (default) searches for the smallest stream; 'fast' encodes "
                        "several times faster, a few per cent larger")
    p.add_argument("--channel", type=counting_value(0, 1 << 16), help="compress only this channel of a recording")
    p.add_argument("--frame-size", type=counting_value(MIN_FRAME_SIZE, (1 << 31) - 1),
                   help="version 2: samples per frame, the unit of random access and of threads "
                        f"(default {DEFAULT_FRAME_SIZE}; at least {MIN_FRAME_SIZE})")
    p.add_argument("--stream-version", type=int, choices=(1, 2),
                   help="2 (the default): checksummed, any bound, float64, NaN and integers kept; 1: the streams "
                        "every version-1 reader reads (the default with --cutoff or --coder and no bound)")
    p.set_defaults(run=cmd_compress)

    p = sub.add_parser("decompress", help="decompress .tolv streams to .npy, .f32, .f64 or .wav",
                       description="Decompress .tolv streams (NAME.tolv -> NAME.npy unless -o or --format say "
                                   "otherwise). '-' reads standard input.")
    p.add_argument("inputs", nargs="+", metavar="INPUT")
    file_options(p, "samples (.npy unless --format says otherwise)")
    p.add_argument("--format", choices=OUTPUT_FORMATS,
                   help="the output's format, instead of its suffix: npy, raw little-endian f32/f64, wav or "
                        "flac (integer samples as PCM of their width, floats as float WAV)")
    p.add_argument("--rate", type=counting_value(1, (1 << 31) - 1),
                   help="sample rate written to a .wav output (default: the stream's, else 48000)")
    p.add_argument("--start", type=position_value, help="first sample to decode (or seconds, as 1.5s)")
    p.add_argument("--stop", type=position_value, help="sample to stop before (or seconds, as 2s)")
    p.add_argument("-t", "--test", action="store_true", help="decode and check every stream; write nothing")
    p.add_argument("--max-samples", type=max_samples_value, default=MAX_SAMPLES, metavar="N",
                   help=f"refuse a stream that declares more than N samples to decode, or frames of more "
                        f"(default {MAX_SAMPLES}; 0: no cap)")
    p.set_defaults(run=cmd_decompress)

    p = sub.add_parser("info", help="show the header of .tolv files")
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--json", action="store_true", help="print JSON instead of a table")
    p.set_defaults(run=cmd_info)

    p = sub.add_parser("recover", help="write out the complete frames of a stream whose writer died",
                       description="Read a framed stream cut anywhere after its header (a writer killed before "
                                   "it wrote the index, a frame half-written) up to its last complete frame, "
                                   "every block checked by its checksum, and write it as a whole stream with a "
                                   "new index and footer. Says how many samples were kept.")
    p.add_argument("input", metavar="INPUT")
    p.add_argument("-o", "--output", help="the whole stream to write")
    p.add_argument("-c", "--stdout", action="store_true", help="write it to standard output")
    p.add_argument("-f", "--force", action="store_true", help="overwrite an existing output file")
    talk = p.add_mutually_exclusive_group()
    talk.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    talk.add_argument("-v", "--verbose", action="store_true", help="no more than without it")
    p.set_defaults(run=cmd_recover)

    p = sub.add_parser("demo", help="compress a signal with every setting and show the trade-offs")
    p.add_argument("file", nargs="?", help="a signal file (as for compress); a generated signal without it")
    p.add_argument("--method", choices=METHODS, default="cdf97", help="the wavelet of the scale sweep")
    p.add_argument("--channel", type=counting_value(0, 1 << 16), help="the channel of a recording (default 0)")
    p.add_argument("--plot", metavar="PNG", help="draw the signal, the decoded signal and the error to a PNG")
    p.set_defaults(run=cmd_demo)
    return parser


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    global VERBOSITY
    VERBOSITY = -1 if getattr(args, "quiet", False) else 1 if getattr(args, "verbose", False) else 0
    load()
    try:
        return args.run(args)
    except UsageError as e:
        print(f"{parser.prog} {args.command}: error: {e} (see --help)", file=sys.stderr)
        return 2
    except BrokenPipeError:
        raise
    except MemoryError:
        print(f"{parser.prog}: error: out of memory", file=sys.stderr)
        return 1
    except (InputError, ValueError, TypeError, OverflowError, OSError, *audio_errors()) as e:
        text = f"{e.filename}: {e.strerror}" if isinstance(e, OSError) and e.filename else str(e)
        print(f"{parser.prog}: error: {text}", file=sys.stderr)
        return 1


class Terminated(BaseException):
    """SIGTERM, raised where the program is so that unfinished outputs are removed."""


def _terminate(signum, frame):
    raise Terminated


def entry() -> int:
    """The console script: main() with a closed pipe, Ctrl-C and SIGTERM
    ending quietly (128 + the signal's number), leaving no partial output."""
    signal.signal(signal.SIGTERM, _terminate)
    try:
        code = main()
        sys.stdout.flush()
        return code
    except BrokenPipeError:
        # The reader went away (``| head``): stop quietly, and keep Python
        # from complaining again when it flushes stdout at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except Terminated:
        return 128 + signal.SIGTERM
