"""The command line, through files in a temporary directory: round trips of
every input kind, info, the demo's picture, and every mistake ending in one
line on stderr with the right exit code."""

import json
import subprocess
import sys

import numpy as np
import pytest

import tolvarine
from tolvarine import TolvrCompressionOptions, compress_signal, decompress_signal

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
    r = run("compress", src, "--method", "db4", "--scale", 10)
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


def test_channels_tolerance_and_info(tmp_path):
    stereo = np.stack([SIGNAL, -0.5 * SIGNAL], axis=1)
    sf.write(tmp_path / "st.wav", stereo, 8000, subtype="FLOAT")
    assert run("compress", tmp_path / "st.wav").returncode == 0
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


def test_version_and_help():
    r = run("--version")
    assert r.stdout.strip() == f"tolvarine {tolvarine.__version__}"
    assert "compress" in run("--help").stdout


def test_demo_sweep_and_plot(tmp_path):
    np.save(tmp_path / "s.npy", SIGNAL)
    r = run("demo", tmp_path / "s.npy", "--method", "sym4", "--plot", tmp_path / "p.png")
    assert r.returncode == 0, r.stderr
    assert "Scale sweep for sym4" in r.stdout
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


ERRORS = [
    # (files to make, arguments, exit code, text in the message)
    ({}, ["compress", "{d}/missing.npy"], 1, "no such file"),
    ({"e.npy": np.zeros(0, np.float32)}, ["compress", "{d}/e.npy"], 1, "empty"),
    ({"two.npy": np.zeros((3, 3), np.float32)}, ["compress", "{d}/two.npy"], 1, "1-D"),
    ({"a.npz": {"x": np.ones(4)}}, ["compress", "{d}/a.npz"], 1, "unknown input type .npz"),
    ({"fake.npy": b"not an array at all"}, ["compress", "{d}/fake.npy"], 1, "not a readable .npy"),
    ({"fake.wav": b"RIFF nonsense"}, ["compress", "{d}/fake.wav"], 1, "not a readable audio file"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "--channel", "3"], 1, "channel 3"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "--scale", "13"], 2, "scale"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "--scale", "9", "--tolerance", "0.1"], 2, "not both"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "--tolerance", "1e-12"], 1, "Can't meet the error bound"),
    ({"s.npy": SIGNAL, "t.npy": SIGNAL}, ["compress", "{d}/s.npy", "{d}/t.npy", "-o", "{d}/nodir"], 1, "directory"),
    ({"bad.tolv": b"TOLX" + bytes(60)}, ["decompress", "{d}/bad.tolv"], 1, "Magic should be 'TOLV'"),
    ({"short.tolv": b"TOLV"}, ["info", "{d}/short.tolv"], 1, "Header is invalid"),
    ({"s.npy": SIGNAL}, ["compress", "{d}/s.npy", "--method", "haar"], 2, "invalid choice"),
    ({}, ["frobnicate"], 2, "invalid choice"),
    ({}, [], 2, "required"),
    ({"s.tolv": compress_signal(SIGNAL)}, ["decompress", "{d}/s.tolv", "-o", "{d}/s.mp3"], 1, "unknown output type"),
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
