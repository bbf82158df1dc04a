"""The ``tolvarine`` command line (also ``python -m tolvarine``).

    tolvarine compress INPUT... [-o OUT] [--method M --scale S --cutoff C --coder K | --tolerance T]
    tolvarine decompress INPUT... [-o OUT] [--rate HZ]
    tolvarine info FILE... [--json]
    tolvarine demo [FILE] [--method M] [--plot PNG]

Every user mistake ends with one line on stderr: exit code 2 for usage, 1
for bad input. A closed output pipe ends quietly.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from pathlib import Path

import numpy as np

from . import TolvrCompressionOptions, _engine, compress_signal, decompress_signal
from ._bound import encode_within
from ._io import InputError, Signal, read_signal, write_samples

METHODS = ("cdf53", "cdf97", "db4", "sym4")
CUTOFFS = ("low", "medium", "high")
CODERS = ("auto", "arans", "deflate")
LONG_INPUT = 8 << 20  # samples from which a single file gets a progress bar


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


def progress(items, total_samples: int, desc: str):
    """A progress bar on a terminal for several files or a long one; the items unchanged otherwise."""
    items = list(items)
    if not sys.stderr.isatty() or (len(items) < 2 and total_samples < LONG_INPUT):
        return items
    try:
        from tqdm import tqdm
    except ImportError:
        return items
    return tqdm(items, desc=desc, unit="file", file=sys.stderr, leave=False)


def outputs_for(inputs: list[str], out: str | None, suffix: str, per_input: list[int]) -> list[list[str]]:
    """Output paths: for each input, one per channel it produces."""
    total = sum(per_input)
    if out is not None and total == 1:
        return [[out]]
    if out is not None and not Path(out).is_dir():
        raise InputError(f"{out}: with several outputs, -o must name an existing directory")
    paths = []
    for path, count in zip(inputs, per_input):
        base = Path(out) / Path(path).name if out is not None else Path(path)
        stem = base.with_suffix("")
        if count == 1:
            paths.append([str(stem) + suffix])
        else:
            paths.append([f"{stem}.ch{c}{suffix}" for c in range(count)])
    return paths


def pick_channels(signal: Signal, channel: int | None, path: str) -> list[np.ndarray]:
    if channel is None:
        return signal.channels
    if not 0 <= channel < len(signal.channels):
        raise InputError(f"{path}: channel {channel} requested, but the file has {len(signal.channels)}")
    return [signal.channels[channel]]


def cmd_compress(args) -> int:
    bounded = args.tolerance is not None or args.rms_tolerance is not None
    if bounded and args.scale is not None:
        raise UsageError("give --scale or a tolerance, not both")
    scale = 11 if args.scale is None else args.scale
    try:
        TolvrCompressionOptions(args.method, scale, args.cutoff, args.coder)  # the codec's checks and messages
    except ValueError as e:
        raise UsageError(str(e)) from None
    signals = []
    for path in args.inputs:
        signal = read_signal(path)
        for note in signal.notes:
            print(f"note: {note}", file=sys.stderr)
        signals.append((path, pick_channels(signal, args.channel, path)))
    targets = outputs_for(args.inputs, args.output, ".tolv", [len(ch) for _, ch in signals])
    total = sum(c.size for _, chs in signals for c in chs)
    for (path, channels), outs in progress(zip(signals, targets), total, "compress"):
        input_bytes = os.path.getsize(path)
        for x, out in zip(channels, outs):
            if bounded:
                stream = about(path, lambda: encode_within(x, args.tolerance, args.method, args.cutoff, args.coder,
                                                           rms_tolerance=args.rms_tolerance, mode=args.mode))
            else:
                stream = about(path, _engine.encode, x, args.method, scale, args.cutoff, args.coder)
            Path(out).write_bytes(stream)
            h = _engine.header(stream)
            print(f"{path} -> {out}: {x.size} samples, {len(stream)} bytes, scale {h['scale']}, "
                  f"{4 * x.size / len(stream):.2f}x vs float32, "
                  f"{input_bytes / len(stream) / len(channels):.2f}x vs the input file")
    return 0


def read_stream(path: str, limit: int = -1) -> bytes:
    """The bytes of a .tolv file (the first `limit` only, if given)."""
    try:
        with open(path, "rb") as f:
            return f.read(limit)
    except OSError as e:
        raise InputError(f"{path}: {e.strerror or e}") from None


def about(path: str, call, *args):
    """call(*args), with a codec error reported against the file."""
    try:
        return call(*args)
    except ValueError as e:
        raise InputError(f"{path}: {e}") from None


def cmd_decompress(args) -> int:
    targets = outputs_for(args.inputs, args.output, ".npy", [1] * len(args.inputs))
    total = sum(about(p, _engine.header, read_stream(p, 52))["samples"] for p in args.inputs)
    for (path, [out]) in progress(zip(args.inputs, targets), total, "decompress"):
        samples = about(path, _engine.decode, read_stream(path))
        write_samples(out, samples, args.rate)
        print(f"{path} -> {out}: {samples.size} samples")
    return 0


INFO_FIELDS = ("method", "levels", "scale", "coder", "samples", "min", "max", "mean", "payload_bytes", "ratio")


def cmd_info(args) -> int:
    rows = []
    for path in args.files:
        h = about(path, _engine.header, read_stream(path, 52))
        size = os.path.getsize(path)
        h["ratio"] = round(4 * h["samples"] / size, 4) if size else None
        rows.append({"file": path, **{k: h[k] for k in INFO_FIELDS}})
    if args.json:
        print(json.dumps(rows, indent=2))
        return 0
    headers = ("file",) + INFO_FIELDS
    cells = [[str(r[k]) if not isinstance(r[k], float) else f"{r[k]:.6g}" for k in headers] for r in rows]
    widths = [max(len(h), *(len(c[i]) for c in cells)) for i, h in enumerate(headers)]
    print("  ".join(h.ljust(w) for h, w in zip(headers, widths)))
    for c in cells:
        print("  ".join(v.ljust(w) for v, w in zip(c, widths)))
    print("ratio: float32 bytes of the signal per byte of the file")
    return 0


def generated_signal(n: int = 1 << 20, seed: int = 0) -> np.ndarray:
    """Several tones, a slow drift, noise and a few sharp transients."""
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
        file_bytes = os.path.getsize(args.file) / len(signal.channels if args.channel is None else [0])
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
    print("Every wavelet and coder at the default scale 11, cut-off low:", file=out)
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


class UsageError(Exception):
    """A combination of options argparse cannot express: exit code 2."""


def build_parser() -> Parser:
    parser = Parser(prog="tolvarine", description="Lossy wavelet compression of 1-D float signals.")
    parser.add_argument("--version", action="version", version=f"tolvarine {version()}")
    sub = parser.add_subparsers(dest="command", required=True, parser_class=Parser)

    p = sub.add_parser("compress", help="compress .npy, audio or raw .f32/.f64 files to .tolv streams",
                       description="Compress signals to .tolv files (exactly the streams compress_signal writes). "
                                   "Multi-channel audio gives one output per channel (NAME.chN.tolv) unless "
                                   "--channel picks one.")
    p.add_argument("inputs", nargs="+", metavar="INPUT",
                   help=".npy (1-D), .f32/.f64 (raw little-endian), or audio (.wav of any common format, .flac)")
    p.add_argument("-o", "--output", help="output file (one output) or directory (several)")
    p.add_argument("--method", choices=METHODS, default="cdf97")
    p.add_argument("--scale", type=int, help="6..12 (default 11); coefficients are multiplied by 2**scale")
    p.add_argument("--cutoff", choices=CUTOFFS, default="low")
    p.add_argument("--coder", choices=CODERS, default="auto")
    p.add_argument("--tolerance", type=float,
                   help="absolute max error in the data's units: the encoder meets it instead of using --scale")
    p.add_argument("--rms-tolerance", type=float, help="absolute RMS error in the data's units (with or without --tolerance)")
    p.add_argument("--mode", choices=("small", "fast"), default="small",
                   help="for a tolerance: 'small' (default) makes the smallest stream it finds; 'fast' only picks "
                        "the scale of the standard encoder")
    p.add_argument("--channel", type=int, help="compress only this channel of a multi-channel recording")
    p.set_defaults(run=cmd_compress)

    p = sub.add_parser("decompress", help="decompress .tolv streams to .npy, .f32 or .wav (float32)")
    p.add_argument("inputs", nargs="+", metavar="INPUT")
    p.add_argument("-o", "--output", help="output file (.npy, .f32 or .wav; one input) or directory (several)")
    p.add_argument("--rate", type=int, default=48000, help="sample rate written to a .wav output (default 48000)")
    p.set_defaults(run=cmd_decompress)

    p = sub.add_parser("info", help="show the header of .tolv files")
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--json", action="store_true", help="print JSON instead of a table")
    p.set_defaults(run=cmd_info)

    p = sub.add_parser("demo", help="compress a signal with every setting and show the trade-offs")
    p.add_argument("file", nargs="?", help="a signal file (as for compress); a generated signal without it")
    p.add_argument("--method", choices=METHODS, default="cdf97", help="the wavelet of the scale sweep")
    p.add_argument("--channel", type=int, help="the channel of a multi-channel recording (default 0)")
    p.add_argument("--plot", metavar="PNG", help="draw the signal, the decoded signal and the error to a PNG")
    p.set_defaults(run=cmd_demo)
    return parser


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except UsageError as e:
        print(f"{parser.prog} {args.command}: error: {e} (see --help)", file=sys.stderr)
        return 2
    except (InputError, ValueError, TypeError, OSError) as e:
        if isinstance(e, BrokenPipeError):
            raise
        text = f"{e.filename}: {e.strerror}" if isinstance(e, OSError) and e.filename else str(e)
        print(f"{parser.prog}: error: {text}", file=sys.stderr)
        return 1


def entry() -> int:
    """The console script: main() with a closed pipe and Ctrl-C ending quietly."""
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
        return 130
