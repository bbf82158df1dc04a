"""The command line, through files in a temporary directory: round trips of
every input kind, info, the demo's picture, and every mistake ending in one
line on stderr with the right exit code."""

import io
import json
import subprocess
import sys

import numpy as np
import pytest

import tolvarine
from tolvarine import TolvrCompressionOptions, _engine, compress_signal, decompress_signal

sf = pytest.importorskip("soundfile")

RNG = np.random.default_rng(2)
T = np.arange(6000)
SIGNAL = (0.5 * np.sin(T / 40.0) + 0.05 * RNG.standard_normal(T.size)).astype(np.float32)


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "tolvarine", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd)


def write_input(path, kind):
    """Writes SIGNAL in one of the input formats; returns the samples the reader must see."""
    if kind == "npy-f32":
        np.save(path, SIGNAL)
        return SIGNAL
    if kind == "npy-f64":
        np.save(path, SIGNAL.astype(np.float64))
        return SIGNAL.astype(np.float64)
    if kind == "npy-i16":
        q = (SIGNAL * 20000).astype(np.int16)
        np.save(path, q)
        return q.astype(np.float32)
    if kind == "f32":
        SIGNAL.astype("<f4").tofile(path)
        return SIGNAL
    if kind == "f64":
        SIGNAL.astype("<f8").tofile(path)
        return SIGNAL.astype(np.float64)
    subtype = {"wav-16": "PCM_16", "wav-24": "PCM_24", "wav-float": "FLOAT", "flac": "PCM_16"}[kind]
    sf.write(path, SIGNAL, 8000, subtype=subtype)
    return sf.read(path, dtype="float32")[0]


KINDS = {"npy-f32": ".npy", "npy-f64": ".npy", "npy-i16": ".npy", "f32": ".f32", "f64": ".f64",
         "wav-16": ".wav", "wav-24": ".wav", "wav-float": ".wav", "flac": ".flac"}


@pytest.mark.parametrize("kind", KINDS)
def test_round_trip_through_files(tmp_path, kind):
    src = tmp_path / f"in{KINDS[kind]}"
    samples = write_input(src, kind)
    r = run("compress", src, "--method", "db4", "--scale", 10, "--stream-version", 1)
    assert r.returncode == 0, r.stderr
    stream = (tmp_path / "in.tolv").read_bytes()
    assert stream == compress_signal(samples, TolvrCompressionOptions("db4", 10))
    assert ("converted to float32" in r.stderr) == (kind == "npy-i16")
    expected = decompress_signal(stream)
    for out in ("back.npy", "back.f32", "back.wav"):
        r = run("decompress", tmp_path / "in.tolv", "-o", tmp_path / out, "--rate", 8000)
        assert r.returncode == 0, r.stderr
    assert np.array_equal(np.load(tmp_path / "back.npy"), expected)
    assert np.array_equal(np.fromfile(tmp_path / "back.f32", "<f4"), expected)
    wav, rate = sf.read(tmp_path / "back.wav", dtype="float32")
    assert rate == 8000 and np.array_equal(wav, expected)


def test_bounds_write_version_2_which_keeps_float64_and_gaps(tmp_path):
    x = 1e7 + np.cumsum(RNG.standard_normal(5000)) * 1e-3
    x[100:150] = np.nan
    np.save(tmp_path / "wide.npy", x)
    assert run("compress", tmp_path / "wide.npy", "--tolerance", "1e-6").returncode == 0
    stream = (tmp_path / "wide.tolv").read_bytes()
    assert stream[:5] == b"TOLV\x02"
    row = json.loads(run("info", "--json", tmp_path / "wide.tolv").stdout)[0]
    assert (row["version"], row["dtype"], row["samples"], row["scale"]) == (2, "float64", 5000, None)
    assert (row["lossless"], row["bound_counts"], row["grid_step"]) == (False, None, None)
    np.save(tmp_path / "counts.npy", np.cumsum(RNG.integers(-99, 100, 5000)).astype(np.int16))
    for bound, facts in (("0", (True, None)), ("2", (False, 2))):
        assert run("compress", tmp_path / "counts.npy", "--tolerance", bound, "-f").returncode == 0
        counts = json.loads(run("info", "--json", tmp_path / "counts.tolv").stdout)[0]
        assert (counts["lossless"], counts["bound_counts"]) == facts
    # A framed file (several frames, two channels) shows them too.
    pair = np.stack([x, -x])
    (tmp_path / "pair.tolv").write_bytes(tolvarine.compress_within(pair, 1e-6, frame_size=2048))
    framed = json.loads(run("info", "--json", tmp_path / "pair.tolv").stdout)[0]
    assert framed["frames"] == 3 and abs(framed["min"] - np.nanmin(pair)) <= 1e-6
    assert abs(framed["mean"]) <= 1e-6
    # min, max and mean of what the file holds: its decoded finite samples, within the bound of the input's.
    assert abs(row["min"] - np.nanmin(x)) <= 1e-6 and abs(row["max"] - np.nanmax(x)) <= 1e-6
    assert abs(row["mean"] - np.nanmean(x)) <= 1e-6 and row["payload_bytes"] == len(stream) - 56
    assert run("decompress", tmp_path / "wide.tolv", "-o", tmp_path / "back.npy").returncode == 0
    back = np.load(tmp_path / "back.npy")
    assert back.dtype == np.float64 and np.array_equal(np.isnan(back), np.isnan(x))
    assert np.nanmax(np.abs(back - x)) <= 1e-6
    # Version 1 on request; a version-1 choice with version 2 is a usage error.
    assert run("compress", tmp_path / "wide.npy", "--tolerance", "1", "--stream-version", "1", "-o",
               tmp_path / "one.tolv").returncode == 0
    assert (tmp_path / "one.tolv").read_bytes()[4] == 1
    r = run("compress", tmp_path / "wide.npy", "--tolerance", "1", "--coder", "deflate", "--stream-version", "2",
            "-o", tmp_path / "two.tolv")
    assert r.returncode == 2 and "--stream-version 1" in r.stderr
    # A truncated version-2 file is caught by info and decompress -t.
    (tmp_path / "cut.tolv").write_bytes(stream[:-10])
    assert run("info", tmp_path / "cut.tolv").returncode == 1
    assert run("decompress", "-t", tmp_path / "cut.tolv").returncode == 1


def test_a_stereo_recording_comes_back_stereo_at_its_rate_and_in_windows(tmp_path):
    stereo = np.stack([SIGNAL, -0.5 * SIGNAL], axis=1)
    sf.write(tmp_path / "st.wav", stereo, 16000, subtype="FLOAT")
    assert run("compress", tmp_path / "st.wav", "--tolerance", "0.001").returncode == 0
    row = json.loads(run("info", "--json", tmp_path / "st.tolv").stdout)[0]
    assert (row["version"], row["channels"], row["samples"], row["sample_rate"]) == (2, 2, SIGNAL.size, 16000.0)
    assert run("decompress", tmp_path / "st.tolv", "-o", tmp_path / "back.wav").returncode == 0
    back, rate = sf.read(tmp_path / "back.wav", dtype="float32")
    assert rate == 16000 and back.shape == stereo.shape and np.abs(back - stereo).max() <= 0.001
    # Windows in samples and in seconds (the stream knows its rate).
    assert run("decompress", tmp_path / "st.tolv", "--start", "100", "--stop", "1100", "-o",
               tmp_path / "w.npy").returncode == 0
    w = np.load(tmp_path / "w.npy")
    assert w.shape == (2, 1000) and np.abs(w.T - stereo[100:1100]).max() <= 0.001
    assert run("decompress", tmp_path / "st.tolv", "--start", "0.01s", "--stop", "0.02s", "-o",
               tmp_path / "s.npy").returncode == 0
    assert np.load(tmp_path / "s.npy").shape == (2, 160)
    r = run("decompress", tmp_path / "st.tolv", "--stop", str(SIGNAL.size + 1), "-o", tmp_path / "x.npy")
    assert r.returncode == 1 and "not within" in r.stderr


def test_channels_tolerance_and_info(tmp_path):
    stereo = np.stack([SIGNAL, -0.5 * SIGNAL], axis=1)
    sf.write(tmp_path / "st.wav", stereo, 8000, subtype="FLOAT")
    assert run("compress", tmp_path / "st.wav", "--stream-version", 1).returncode == 0
    for c in (0, 1):
        assert (tmp_path / f"st.ch{c}.tolv").read_bytes() == compress_signal(np.ascontiguousarray(stereo[:, c]))
    r = run("compress", tmp_path / "st.wav", "--channel", 1, "-o", tmp_path / "one.tolv", "--tolerance", 0.01)
    assert r.returncode == 0, r.stderr
    one = (tmp_path / "one.tolv").read_bytes()
    assert np.abs(decompress_signal(one) - stereo[:, 1]).max() <= 0.01

    r = run("info", "--json", tmp_path / "st.ch0.tolv", tmp_path / "one.tolv")
    rows = json.loads(r.stdout)
    assert [row["file"] for row in rows] == [str(tmp_path / "st.ch0.tolv"), str(tmp_path / "one.tolv")]
    first = rows[0]
    assert {k: first[k] for k in ("method", "levels", "scale", "coder", "samples")} == {
        "method": "cdf97", "levels": 8, "scale": 11, "coder": "arans", "samples": SIGNAL.size}
    assert first["min"] == float(SIGNAL.min()) and first["max"] == float(SIGNAL.max())
    assert first["payload_bytes"] == (tmp_path / "st.ch0.tolv").stat().st_size - 52
    assert first["ratio"] == pytest.approx(4 * SIGNAL.size / (tmp_path / "st.ch0.tolv").stat().st_size, rel=1e-3)
    table = run("info", tmp_path / "one.tolv").stdout
    assert "payload_bytes" in table and "cdf97" in table


def test_version_answers_without_numpy_and_the_parsers_constants_are_the_codecs():
    script = ("import sys\nfrom tolvarine import cli\ntry:\n    cli.main(['--version'])\nexcept SystemExit:\n"
              "    pass\nprint('numpy' in sys.modules)")
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert r.stdout.splitlines() == [f"tolvarine {cli_version()}", "False"], r.stderr
    from tolvarine import _io, cli
    from tolvarine._checks import MODES

    assert (cli.INPUT_FORMATS, cli.OUTPUT_FORMATS, cli.STDIO) == (_io.INPUT_FORMATS, _io.OUTPUT_FORMATS, _io.STDIO)
    assert set(cli.MODES) == set(MODES) and cli.DEFAULT_FRAME_SIZE == _engine.DEFAULT_FRAME_SIZE
    assert cli.SCALES == range(_engine.MIN_SCALE, _engine.MAX_SCALE + 1)


def cli_version():
    from importlib.metadata import version

    return version("tolvarine")


def test_version_and_help():
    r = run("--version")
    assert r.stdout.strip() == f"tolvarine {tolvarine.__version__}"
    assert "compress" in run("--help").stdout


def test_demo_sweep_and_plot(tmp_path):
    np.save(tmp_path / "s.npy", SIGNAL)
    r = run("demo", tmp_path / "s.npy", "--method", "sym4", "--plot", tmp_path / "p.png")
    assert r.returncode == 0, r.stderr
    assert "Scale sweep for sym4" in r.stdout
    # The bounded, checksummed streams lead: each within its bound, the exact one with no error.
    rows = [line.split() for line in r.stdout.splitlines() if line.endswith(("small", "fast")) or " small " in line
            or " fast " in line]
    bounded = {f"{row[0]} {row[1]} {row[2]}" if row[0] != "exact" else f"exact {row[1]}": row for row in rows}
    assert len(bounded) == 8 and r.stdout.index("Within a max error") < r.stdout.index("Version 1")
    assert float(bounded["exact small"][5]) == 0 and float(bounded["exact fast"][5]) == 0
    for label, row in bounded.items():
        if label.startswith(("1 %", "0.1 %", "0.01 %")):
            assert float(row[7]) <= float(label.split()[0]) * (1 + 1e-9), label
    assert sum(line.startswith("scale ") for line in r.stdout.splitlines()) == 9
    assert "vs file" in r.stdout and "max %" in r.stdout
    import matplotlib.pyplot as plt

    image = plt.imread(tmp_path / "p.png")
    assert image.ndim == 3 and image.shape[0] > 500 and image.std() > 0


def make(tmp_path, name, content):
    path = tmp_path / name
    if isinstance(content, np.ndarray):
        np.save(path, content)
    elif isinstance(content, dict):
        np.savez(path, **content)
    else:
        path.write_bytes(content)
    return path


def npy_claiming(count):
    """An .npy header declaring `count` float32 values, followed by a few bytes."""
    import io

    buf = io.BytesIO()
    np.lib.format.write_array_header_1_0(buf, {"descr": "<f4", "fortran_order": False, "shape": (count,)})
    return buf.getvalue() + bytes(16)


STREAM = compress_signal(SIGNAL)
# What `compress` writes with no options: the exact version-2 stream.
DEFAULT_STREAM = tolvarine.compress_within(SIGNAL, 0)

ERRORS = [
    # (files to make, arguments, exit code, text in the message)
    ({}, ["compress", "{d}/missing.npy"], 1, "no such file"),
    ({"e.npy": np.zeros(0, np.float32)}, ["compress", "{d}/e.npy"], 1, "empty"),
    ({"two.npy": np.zeros((3, 3), np.float32)}, ["compress", "{d}/two.npy"], 1, "1-D"),
    ({"a.npz": {"x": np.ones(4)}}, ["compress", "{d}/a.npz"], 1, "unknown input type .npz"),
    ({"fake.npy": b"not an array at all"}, ["compress", "{d}/fake.npy"], 1, "not a readable .npy"),
    ({"huge.npy": npy_claiming(10**12)}, ["compress", "{d}/huge.npy"], 1, "declares 1000000000000 values"),
    ({"fake.wav": b"RIFF nonsense"}, ["compress", "{d}/fake.wav"], 1, "not a readable audio file"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "--channel", "3"], 1, "channel 3"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "--scale", "13"], 2, "--scale: must be an integer from 6 to 12"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "--scale", "300"], 2, "--scale: must be an integer from 6 to 12"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "--scale", "-1"], 2, "--scale: must be an integer from 6 to 12"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "--tolerance", "-1"], 2, "--tolerance: must be a finite number"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "--rms-tolerance", "nan"], 2, "--rms-tolerance: must be a finite"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "--mode", "fast"], 2, "--mode applies to --tolerance"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "--scale", "9", "--tolerance", "0.1"], 2, "not both"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "-c", "-o", "{d}/x.tolv"], 2, "-c or -o, not both"),
    ({"s.npy": SIGNAL, "t.npy": SIGNAL}, ["compress", "{d}/s.npy", "{d}/t.npy", "-o", "{d}/nodir"], 1, "directory"),
    ({"s.npy": SIGNAL, "s.f32": SIGNAL.tobytes()}, ["compress", "{d}/s.npy", "{d}/s.f32"], 2,
     "would both be written to"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "-o", "{d}/s.npy", "-f"], 2, "is an input"),
    ({"s.npy": SIGNAL, "s.tolv": b"old"}, ["compress", "{d}/s.npy"], 1, "already exists; use -f"),
    ({"s.tolv": STREAM, "s.npy": SIGNAL}, ["decompress", "{d}/s.tolv"], 1, "already exists; use -f"),
    ({"bad.tolv": b"TOLX" + bytes(60)}, ["decompress", "{d}/bad.tolv"], 1, "Magic should be 'TOLV'"),
    ({"s.tolv": STREAM}, ["decompress", "{d}/s.tolv", "-o", "{d}/s.wav", "--rate", "0"], 2,
     "--rate: must be an integer from 1"),
    ({"s.tolv": STREAM}, ["decompress", "{d}/s.tolv", "-t", "-o", "{d}/x.npy"], 2, "writes nothing"),
    ({"short.tolv": b"TOLV"}, ["info", "{d}/short.tolv"], 1, "Header is invalid"),
    ({"bare.tolv": STREAM[:52]}, ["info", "{d}/bare.tolv"], 1, "truncated"),
    ({"cut.tolv": STREAM[:-1]}, ["decompress", "-t", "{d}/cut.tolv"], 1, "truncated"),
    # Version 2 reads files a run at a time: the same refusals before anything is coded.
    ({"e.npy": np.zeros(0, np.float32)}, ["compress", "{d}/e.npy", "--tolerance", "1"], 1, "empty"),
    ({"two.npy": np.zeros((3, 3), np.float32)}, ["compress", "{d}/two.npy", "--tolerance", "1"], 1, "1-D"),
    ({"huge.npy": npy_claiming(10**12)}, ["compress", "{d}/huge.npy", "--tolerance", "1"], 1, "declares"),
    ({"fake.wav": b"RIFF nonsense"}, ["compress", "{d}/fake.wav", "--tolerance", "1"], 1, "not a readable audio"),
    ({"e.f32": b"abc"}, ["compress", "{d}/e.f32", "--tolerance", "1"], 1, "holds no samples"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "--tolerance", "1", "--channel", "1"], 1, "channel 1"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "--frame-size", "2000", "--stream-version", "1"], 2,
     "--frame-size applies to version-2"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "--frame-size", "1000"], 2,
     "--frame-size: must be an integer from 1024"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "--tolerance", "1e-4", "--cutoff", "high"], 2,
     "add --stream-version 1 to use them with a tolerance"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "--tolerance", "1", "--frame-size", "0"], 2, "--frame-size: must"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "--method", "haar"], 2, "invalid choice"),
    ({}, ["frobnicate"], 2, "invalid choice"),
    ({}, [], 2, "required"),
    ({"s.tolv": STREAM}, ["decompress", "{d}/s.tolv", "-o", "{d}/s.mp3"], 1, "unknown output type"),
    # WAV and FLAC hold what they can exactly, or are refused.
    ({"s.tolv": STREAM}, ["decompress", "{d}/s.tolv", "-o", "{d}/s.flac"], 1, "FLAC holds integer samples"),
    ({"w.tolv": tolvarine.compress_within(np.arange(9000, dtype=np.int32) * 1001, 0)},
     ["decompress", "{d}/w.tolv", "-o", "{d}/w.flac"], 1, "FLAC holds at most 24-bit samples"),
    ({"l.tolv": tolvarine.compress_within(np.arange(9000, dtype=np.int64), 0)},
     ["decompress", "{d}/l.tolv", "-o", "{d}/l.wav"], 1, "int64 samples have no exact form in WAV"),
]


@pytest.mark.parametrize("files,args,code,text", ERRORS, ids=[" ".join(e[1][:2]) + f"-{i}" for i, e in enumerate(ERRORS)])
def test_mistakes_end_in_one_line(tmp_path, files, args, code, text):
    for name, content in files.items():
        make(tmp_path, name, content)
    r = run(*[a.format(d=tmp_path) for a in args])
    assert r.returncode == code, r.stderr
    lines = r.stderr.strip().splitlines()
    assert len(lines) == 1 and "Traceback" not in r.stderr, r.stderr
    assert text in lines[0]


def test_closed_pipe_ends_quietly(tmp_path):
    np.save(tmp_path / "s.npy", SIGNAL)
    cmd = f"{sys.executable} -m tolvarine demo {tmp_path / 's.npy'} | head -n 1"
    r = subprocess.run(["bash", "-o", "pipefail", "-c", cmd], capture_output=True, text=True)
    assert r.stdout.startswith("signal:")
    assert r.stderr == ""
    # Decoded samples far larger than a pipe's buffer, to a reader that stops early.
    long = np.resize(SIGNAL, 300_000)
    (tmp_path / "v1.tolv").write_bytes(compress_signal(long))
    (tmp_path / "v2.tolv").write_bytes(tolvarine.compress_within(long, 0.01))
    for name in ("v1.tolv", "v2.tolv"):
        for fmt in ("npy", "f32"):
            cmd = f"{sys.executable} -m tolvarine decompress -c {tmp_path / name} --format {fmt} | head -c 10"
            r = subprocess.run(["bash", "-o", "pipefail", "-c", cmd], capture_output=True)
            assert r.returncode == 0 and len(r.stdout) == 10 and b"error" not in r.stderr, (name, fmt, r.stderr)


def test_overwrites_only_with_force_and_never_an_input(tmp_path):
    np.save(tmp_path / "s.npy", SIGNAL)
    (tmp_path / "s.tolv").write_bytes(b"precious")
    assert run("compress", tmp_path / "s.npy").returncode == 1
    assert (tmp_path / "s.tolv").read_bytes() == b"precious"
    assert run("compress", tmp_path / "s.npy", "-f").returncode == 0
    assert (tmp_path / "s.tolv").read_bytes() == DEFAULT_STREAM
    # Decompressing next to the original never replaces it; -o elsewhere is fine.
    original = (tmp_path / "s.npy").read_bytes()
    assert run("decompress", tmp_path / "s.tolv").returncode == 1
    assert run("decompress", tmp_path / "s.tolv", "-f", "-o", tmp_path / "s.tolv").returncode == 2
    assert (tmp_path / "s.npy").read_bytes() == original and (tmp_path / "s.tolv").read_bytes() == DEFAULT_STREAM
    # A clash is refused before anything is written.
    SIGNAL.astype("<f4").tofile(tmp_path / "t.f32")
    np.save(tmp_path / "t.npy", SIGNAL)
    assert run("compress", tmp_path / "t.npy", tmp_path / "t.f32").returncode == 2
    assert not (tmp_path / "t.tolv").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.npy", "s.tolv", "t.f32", "t.npy"]


def test_a_device_or_fifo_target_is_written_into_never_replaced(tmp_path):
    import os
    import stat
    import threading

    np.save(tmp_path / "s.npy", SIGNAL)
    assert run("compress", tmp_path / "s.npy", "-o", "/dev/null").returncode == 0
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    fifo = tmp_path / "p"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()), daemon=True)
    reader.start()
    for force in ((), ("-f",)):
        r = run("compress", tmp_path / "s.npy", "-o", fifo, *force)
        assert r.returncode == 0, r.stderr
        reader.join(timeout=60)
        assert got.pop() == DEFAULT_STREAM and stat.S_ISFIFO(os.stat(fifo).st_mode)
        reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()), daemon=True)
        reader.start()
    with open(fifo, "wb"):  # let the last reader go
        pass
    reader.join(timeout=60)


def test_an_interrupted_write_leaves_nothing_behind(tmp_path, monkeypatch):
    from tolvarine import _io, cli

    (tmp_path / "s.tolv").write_bytes(STREAM)
    (tmp_path / "old.npy").write_bytes(b"old")

    def half_then_interrupt(f, samples):
        f.write(b"\x93NUMPY half an array")
        raise KeyboardInterrupt

    monkeypatch.setattr(_io.np, "save", half_then_interrupt)
    for target, force in (("new.npy", []), ("old.npy", ["-f"])):
        with pytest.raises(KeyboardInterrupt):
            cli.main(["decompress", str(tmp_path / "s.tolv"), "-o", str(tmp_path / target), *force])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["old.npy", "s.tolv"]
    assert (tmp_path / "old.npy").read_bytes() == b"old"


def test_standard_input_and_output(tmp_path):
    np.save(tmp_path / "s.npy", SIGNAL)
    compressed = subprocess.run([sys.executable, "-m", "tolvarine", "compress", "-", "-c"],
                                input=(tmp_path / "s.npy").read_bytes(), capture_output=True)
    assert compressed.returncode == 0 and compressed.stdout == DEFAULT_STREAM
    expected = decompress_signal(STREAM)
    for fmt, read in (("npy", lambda b: np.load(io.BytesIO(b))), ("wav", lambda b: sf.read(io.BytesIO(b))[0]),
                      ("f32", lambda b: np.frombuffer(b, "<f4")), ("f64", lambda b: np.frombuffer(b, "<f8"))):
        r = subprocess.run([sys.executable, "-m", "tolvarine", "decompress", "-", "--format", fmt],
                           input=STREAM, capture_output=True)
        assert r.returncode == 0 and r.stderr.decode().count("\n") == 1, r.stderr  # the one summary line
        assert np.array_equal(read(r.stdout), expected), fmt
    # Raw samples on standard input need their format; an .f64 output keeps float64.
    raw = subprocess.run([sys.executable, "-m", "tolvarine", "compress", "-", "--format", "f32", "-o",
                          tmp_path / "raw.tolv"], input=SIGNAL.astype("<f4").tobytes(), capture_output=True)
    assert raw.returncode == 0 and (tmp_path / "raw.tolv").read_bytes() == DEFAULT_STREAM
    assert run("decompress", tmp_path / "raw.tolv", "-o", tmp_path / "raw.f64").returncode == 0
    assert np.array_equal(np.fromfile(tmp_path / "raw.f64", "<f8"), tolvarine.decompress(DEFAULT_STREAM))
    unknown = subprocess.run([sys.executable, "-m", "tolvarine", "compress", "-", "-c"],
                             input=SIGNAL.tobytes(), capture_output=True, text=False)
    assert unknown.returncode == 1 and b"give --format" in unknown.stderr
    # A full disk is named as such, in one line.
    with open("/dev/full", "wb") as full:
        r = subprocess.run([sys.executable, "-m", "tolvarine", "compress", tmp_path / "s.npy", "-c"],
                           stdout=full, stderr=subprocess.PIPE, text=True)
    assert r.returncode == 1 and r.stderr.strip().splitlines() == [
        "tolvarine: error: standard output: No space left on device"]


def test_refuses_binary_on_a_terminal(tmp_path):
    pty = pytest.importorskip("pty")
    np.save(tmp_path / "s.npy", SIGNAL)
    script = ("import pty, sys; sys.exit(pty.spawn([sys.executable, '-m', 'tolvarine', 'compress', "
              f"{str(tmp_path / 's.npy')!r}, '-c']) >> 8)")
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert r.returncode == 2 and "refusing to write binary data to a terminal" in r.stdout


def test_test_and_info_report_streams(tmp_path):
    (tmp_path / "s.tolv").write_bytes(STREAM)
    (tmp_path / "cut.tolv").write_bytes(STREAM[:-10])
    r = run("decompress", "-t", tmp_path / "s.tolv", tmp_path / "cut.tolv")
    assert r.returncode == 1
    # A version-1 stream has no checksum, and -t says so rather than "OK".
    assert r.stdout.strip() == (f"{tmp_path / 's.tolv'}: decodes ({SIGNAL.size} samples); a version-1 stream "
                                "carries no checksum, so damage can go unseen")
    assert "cut.tolv: truncated" in r.stderr and len(r.stderr.strip().splitlines()) == 1
    assert run("decompress", "-t", tmp_path / "s.tolv").returncode == 0
    # The default stream is checksummed: one flipped bit is caught.
    (tmp_path / "d.tolv").write_bytes(DEFAULT_STREAM)
    r = run("decompress", "-t", tmp_path / "d.tolv")
    assert r.returncode == 0 and r.stdout.strip().endswith(f"OK ({SIGNAL.size} samples, checksums match)")
    flipped = bytearray(DEFAULT_STREAM)
    flipped[len(flipped) // 2] ^= 4
    (tmp_path / "d.tolv").write_bytes(bytes(flipped))
    r = run("decompress", "-t", tmp_path / "d.tolv")
    assert r.returncode == 1 and "Checksum mismatch" in r.stderr
    # info's mean is in the data's units, as min and max are.
    offset = SIGNAL.astype(np.float64) + 1000.0
    (tmp_path / "o.tolv").write_bytes(compress_signal(offset))
    row = json.loads(run("info", "--json", tmp_path / "o.tolv").stdout)[0]
    assert row["mean"] == pytest.approx(offset.mean(), abs=1e-3 * np.ptp(offset))


@pytest.mark.parametrize("subtype", ["PCM_U8", "PCM_16", "PCM_24", "PCM_32"])
def test_wav_reader_without_the_audio_library_matches_it(tmp_path, subtype):
    from tolvarine._io import read_wav_pcm

    # Full scale both ways, zero, and noise: every sign and the extremes of each width.
    rng = np.random.default_rng(3)
    x = np.concatenate([[-1.0, 1.0 - 2.0**-31, 0.0, -0.5, 0.5], rng.uniform(-1, 1, 4000)])
    stereo = np.stack([x, -x[::-1]], axis=1)
    sf.write(tmp_path / "s.wav", stereo, 22050, subtype=subtype)
    expected, rate = sf.read(tmp_path / "s.wav", dtype="float32", always_2d=True)
    signal = read_wav_pcm(str(tmp_path / "s.wav"), "s.wav")
    assert signal.sample_rate == rate == 22050 and len(signal.channels) == 2
    for c in range(2):
        assert np.array_equal(signal.channels[c], expected[:, c]), (subtype, c)
    assert expected.min() < -0.9 and expected.max() > 0.9  # both signs reached
    # Kept as integers, as soundfile reads them into int16 / int32.
    from tolvarine._io import audio_dtype

    ints = read_wav_pcm(str(tmp_path / "s.wav"), "s.wav", integers=True)
    expected = sf.read(tmp_path / "s.wav", dtype=audio_dtype(subtype, True).name, always_2d=True)[0]
    for c in range(2):
        assert ints.channels[c].dtype == expected.dtype and np.array_equal(ints.channels[c], expected[:, c])


@pytest.mark.parametrize("source,subtype,target", [
    ("s.wav", "PCM_16", "back.wav"), ("s.flac", "PCM_24", "back.flac"), ("s.wav", "PCM_U8", "back.wav"),
    ("s.wav", "PCM_32", "back.wav"), ("s.wav", "PCM_16", "back.flac"), ("s.flac", "PCM_24", "back.wav"),
])
def test_integer_recordings_come_back_as_the_same_pcm(tmp_path, source, subtype, target):
    # Version 2 keeps PCM as integers, exactly with no bound, and writes the
    # same width back (framed and read a run at a time, or whole).
    rng = np.random.default_rng(5)
    stereo = np.clip(np.cumsum(rng.normal(0, 0.01, (30_000, 2)), axis=0), -1, 1)
    sf.write(tmp_path / source, stereo, 22050, subtype=subtype)
    original = sf.read(tmp_path / source, dtype="int32")[0]
    for frame in ("4096", "65536"):
        assert run("compress", tmp_path / source, "--stream-version", "2", "--frame-size", frame, "-f", "-o",
                   tmp_path / "s.tolv").returncode == 0
        row = json.loads(run("info", "--json", tmp_path / "s.tolv").stdout)[0]
        assert row["dtype"] == ("int16" if subtype in ("PCM_16", "PCM_U8") else "int32")
        r = run("decompress", tmp_path / "s.tolv", "-f", "-o", tmp_path / target)
        assert r.returncode == 0, r.stderr
        assert sf.info(tmp_path / target).subtype == subtype
        assert np.array_equal(sf.read(tmp_path / target, dtype="int32")[0], original)
    np.save(tmp_path / "c.npy", original[:, 0])
    assert run("compress", tmp_path / "c.npy", "--stream-version", "2").returncode == 0
    assert run("decompress", tmp_path / "c.tolv", "-o", tmp_path / "c2.npy").returncode == 0
    back = np.load(tmp_path / "c2.npy")
    assert back.dtype == np.int32 and np.array_equal(back, original[:, 0])


@pytest.mark.parametrize("version", ["1", "2"])
def test_several_inputs_go_on_past_a_bad_one(tmp_path, version):
    # As gzip: each bad file is reported in one line, the others are written, and the exit code is 1.
    np.save(tmp_path / "a.npy", SIGNAL)
    np.save(tmp_path / "c.npy", SIGNAL[::-1].copy())
    (tmp_path / "bad.npy").write_bytes(b"not an array")
    np.save(tmp_path / "d.npy", SIGNAL)
    (tmp_path / "d.tolv").write_bytes(b"precious")
    r = run("compress", *(tmp_path / n for n in ("a.npy", "missing.npy", "bad.npy", "c.npy", "d.npy")),
            "--stream-version", version)
    assert r.returncode == 1
    errors = r.stderr.strip().splitlines()
    assert len(errors) == 3 and "missing.npy: no such file" in errors[0] and "bad.npy" in errors[1]
    assert "d.tolv: already exists" in errors[2] and (tmp_path / "d.tolv").read_bytes() == b"precious"
    assert (tmp_path / "a.tolv").exists() and (tmp_path / "c.tolv").exists()
    (tmp_path / "a.npy").unlink()
    (tmp_path / "c.npy").unlink()
    r = run("decompress", tmp_path / "a.tolv", tmp_path / "d.tolv", tmp_path / "c.tolv")
    assert r.returncode == 1 and len(r.stderr.strip().splitlines()) == 1 and "d.npy: already exists" in r.stderr
    assert np.load(tmp_path / "a.npy").shape == SIGNAL.shape and (tmp_path / "c.npy").exists()


def test_quiet_and_verbose(tmp_path):
    np.save(tmp_path / "s.npy", SIGNAL.astype(np.float16))  # converted, with a note
    quiet = run("compress", tmp_path / "s.npy", "-q", "--tolerance", "0.01")
    assert quiet.returncode == 0 and quiet.stdout == "" and quiet.stderr == ""
    loud = run("compress", tmp_path / "s.npy", "-v", "--tolerance", "0.01", "-f")
    assert loud.returncode == 0 and "note:" in loud.stderr
    assert "(mode small, lossy: max 0.01, " in loud.stdout and loud.stdout.strip().endswith(" s)")
    assert run("decompress", "-t", "-q", tmp_path / "s.tolv").stdout == ""
    missing = run("decompress", "-q", tmp_path / "nothing.tolv")
    assert missing.returncode == 1 and "no such file" in missing.stderr.lower()
    r = run("compress", tmp_path / "s.npy", "-q", "-v")
    assert r.returncode == 2 and "not allowed with" in r.stderr


@pytest.mark.parametrize("options, says, lossless", [
    ([], "mode small, exact", True),
    (["--tolerance", "0"], "mode small, exact", True),
    (["--tolerance", "1e-3"], "lossy: max 0.001", False),
    (["--rms-tolerance", "1e-3", "--mode", "fast"], "mode fast, lossy: RMS 0.001", False),
    (["--scale", "11"], "lossy: scale 11, cdf97", False),
    (["--stream-version", "1"], "lossy: max error", False),
])
def test_floats_are_kept_exactly_unless_a_bound_or_scale_asks_for_loss(tmp_path, options, says, lossless):
    x = np.cumsum(np.random.default_rng(5).standard_normal(5000)) * 1e-6
    for dtype in (np.float32, np.float64):
        np.save(tmp_path / "s.npy", x.astype(dtype))
        r = run("compress", tmp_path / "s.npy", "-v", "-f", *options)
        assert r.returncode == 0 and says in r.stdout, r.stdout + r.stderr
        [out] = [p for p in tmp_path.iterdir() if p.suffix == ".tolv"]
        stream = out.read_bytes()
        out.unlink()
        assert tolvarine.info(stream)["lossless"] == lossless
        if lossless:
            assert np.array_equal(tolvarine.decompress(stream), x.astype(dtype))


def test_decompress_refuses_a_stream_declaring_more_than_its_cap(tmp_path):
    path = tmp_path / "z.tolv"
    path.write_bytes(tolvarine.compress_within(np.zeros(5000, np.int8), 0, frame_size=1024))
    for args in (["-t"], ["-o", tmp_path / "z.npy"]):
        r = run("decompress", path, "--max-samples", "4096", *args)
        assert r.returncode == 1 and "more than max_samples=4,096" in r.stderr, r.stderr
        assert run("decompress", path, "--max-samples", "0", "-f", *args).returncode == 0


def test_recover_keeps_the_frames_before_zeros(tmp_path):
    x = np.arange(2 * 4096, dtype=np.int16).reshape(2, 4096)
    stream = tolvarine.compress_within(x, 0, frame_size=1024)
    with tolvarine.open(io.BytesIO(stream)) as r:
        end_of_two = r._frames.offsets[2 * 2]
    (tmp_path / "cut.tolv").write_bytes(stream[:end_of_two] + bytes(56))
    r = run("recover", tmp_path / "cut.tolv", "-o", tmp_path / "kept.tolv")
    assert r.returncode == 0 and "2,048 samples" in r.stdout, r.stdout + r.stderr
    assert np.array_equal(tolvarine.decompress((tmp_path / "kept.tolv").read_bytes()), x[:, :2048])
