"""The command line codes version 2 a run of frames at a time: the same bytes
as the whole-signal calls, windows across frame and run edges, memory that
does not grow with the file, and no partial output when interrupted."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import tolvarine

sf = pytest.importorskip("soundfile")

N = 12_345  # with frames of 1024: 13 frames, the last short, several runs
RNG = np.random.default_rng(5)
WAVE = np.sin(np.arange(N) / 50.0) + 0.01 * RNG.standard_normal(N)


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "tolvarine", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd)


def write_input(path):
    """The input for a suffix; returns (channels x samples as the reader sees them, sample rate)."""
    if path.suffix == ".f32":
        WAVE.astype("<f4").tofile(path)
        return WAVE.astype(np.float32)[None], None
    if path.suffix == ".npy" and "i16" in path.name:
        np.save(path, (WAVE * 10000).astype(">i2"))  # big-endian integers, kept as integers run by run
        return (WAVE * 10000).astype(np.int16)[None], None
    if path.suffix == ".npy":
        np.save(path, WAVE)
        return WAVE[None], None
    stereo = np.stack([WAVE, 0.3 * WAVE[::-1]], axis=1)
    pcm = path.suffix != ".wav"  # 16-bit FLAC, read as integers
    sf.write(path, stereo, 16000, subtype="PCM_16" if pcm else "FLOAT")
    return np.ascontiguousarray(sf.read(path, dtype="int16" if pcm else "float32")[0].T), 16000.0


@pytest.mark.parametrize("name", ["in.f32", "in.npy", "i16.npy", "in.wav", "in.flac"])
@pytest.mark.parametrize("bound", [["--tolerance", "0.002"], ["--rms-tolerance", "0.001"], ["--scale", "9"]])
def test_streamed_bytes_are_the_whole_signal_bytes(tmp_path, name, bound):
    src = tmp_path / name
    x, rate = write_input(src)
    version = ["--stream-version", "2"] if bound[0] == "--scale" else []
    r = run("compress", src, "-o", tmp_path / "s.tolv", "--frame-size", "1024", *bound, *version)
    assert r.returncode == 0, r.stderr
    stream = (tmp_path / "s.tolv").read_bytes()
    lanes = x if x.shape[0] > 1 else x[0]
    if x.dtype.kind == "i":
        # Integers: the bound is in counts (below 1: exact), and with a scale they are kept exactly.
        which = "tolerance" if bound[0] == "--scale" else bound[0][2:].replace("-", "_")
        expected = tolvarine.compress_within(lanes, **{which: 0.0 if bound[0] == "--scale" else float(bound[1])},
                                             frame_size=1024, sample_rate=rate)
    elif bound[0] == "--scale":
        from tolvarine import _engine

        expected = _engine.encode_frames(x.reshape(-1), channels=x.shape[0], scale=9, frame_size=1024,
                                         sample_rate=rate or 0.0)
    else:
        expected = tolvarine.compress_within(lanes, **{bound[0][2:].replace("-", "_"): float(bound[1])},
                                             frame_size=1024, sample_rate=rate)
    assert stream == expected
    facts = tolvarine.info(stream)
    assert (facts["channels"], facts["samples"], facts["frames"]) == (x.shape[0], N, 13)


def test_streamed_decompress_of_windows_in_every_output(tmp_path):
    x, _ = write_input(tmp_path / "in.wav")
    assert run("compress", tmp_path / "in.wav", "--tolerance", "0.001", "--frame-size", "1024").returncode == 0
    stream = (tmp_path / "in.tolv").read_bytes()
    whole = tolvarine.decompress(stream)
    assert np.abs(whole - x).max() <= 0.001
    # Windows on frame edges, inside one frame, across many, to the short last frame.
    for start, stop in [(None, None), (1024, 3072), (1023, 1025), (4321, 4322), (2500, N), (N, N)]:
        lo, hi = start or 0, N if stop is None else stop
        window = [] if start is None else ["--start", start, "--stop", stop]
        for out in ("w.npy", "w.f32", "w.f64", "w.wav"):
            r = run("decompress", tmp_path / "in.tolv", "-o", tmp_path / out, "-f", *window)
            assert r.returncode == 0, (out, start, r.stderr)
            if out.endswith(".npy"):
                got = np.load(tmp_path / out)
            elif out.endswith(".wav"):
                got = sf.read(tmp_path / out, dtype="float32", always_2d=True)[0].T if hi > lo else np.empty((2, 0))
            else:
                got = np.fromfile(tmp_path / out, "<f4" if out.endswith("f32") else "<f8").reshape(-1, 2).T
            assert got.shape == (2, hi - lo), out
            assert np.array_equal(got, whole[:, lo:hi].astype(got.dtype)), (out, start)
    # The window in seconds, with the recorded rate written back.
    assert run("decompress", tmp_path / "in.tolv", "--start", "0.1s", "--stop", "0.5s", "-o",
               tmp_path / "s.wav").returncode == 0
    back, rate = sf.read(tmp_path / "s.wav", dtype="float32")
    assert rate == 16000 and np.array_equal(back.T, whole[:, 1600:8000])


def test_damage_in_a_streamed_file_names_the_frame(tmp_path):
    write_input(tmp_path / "in.npy")
    assert run("compress", tmp_path / "in.npy", "--tolerance", "0.01", "--frame-size", "1024").returncode == 0
    stream = bytearray((tmp_path / "in.tolv").read_bytes())
    facts = tolvarine.info(bytes(stream))
    stream[len(stream) // 2] ^= 0x40
    (tmp_path / "bad.tolv").write_bytes(stream)
    r = run("decompress", tmp_path / "bad.tolv", "-o", tmp_path / "out.npy")
    assert r.returncode == 1 and "Frame " in r.stderr and "bad.tolv" in r.stderr, r.stderr
    assert not (tmp_path / "out.npy").exists()
    # The footer gone: refused from the layout, before any frame.
    (tmp_path / "cut.tolv").write_bytes(bytes(stream[:-3]))
    r = run("decompress", tmp_path / "cut.tolv", "-o", tmp_path / "out.npy")
    assert r.returncode == 1 and "truncated" in r.stderr.lower(), r.stderr
    assert facts["frames"] == 13


BIG = 1 << 25  # 128 MiB of float32 samples


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("big") / "big.f32"
    t = np.arange(1 << 20, dtype=np.float32)
    piece = (np.sin(t / 700) + 0.001 * np.random.default_rng(0).standard_normal(t.size)).astype("<f4")
    with open(path, "wb") as f:
        for _ in range(BIG >> 20):
            piece.tofile(f)
    return path


PEAK = r"""
import resource, sys
from tolvarine.cli import main
code = main(sys.argv[1:])
print(code, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def peak_kib(*args):
    r = subprocess.run([sys.executable, "-c", PEAK, *map(str, args)], capture_output=True, text=True)
    code, peak = r.stdout.split()[-2:]
    assert code == "0", r.stderr
    return int(peak)


def test_memory_does_not_grow_with_the_file(tmp_path, big_file):
    small = tmp_path / "small.f32"
    small.write_bytes(big_file.read_bytes()[: 4 << 20])
    base = peak_kib("compress", small, "--tolerance", "0.01", "--mode", "fast", "-o", tmp_path / "small.tolv")
    out = tmp_path / "big.tolv"
    grown = peak_kib("compress", big_file, "--tolerance", "0.01", "--mode", "fast", "-o", out) - base
    # The whole file is 128 MiB; a run of frames is a few MiB.
    assert grown < 48 << 10, grown
    grown = peak_kib("decompress", out, "-o", tmp_path / "back.f32") - base
    assert grown < 48 << 10, grown
    x = np.memmap(big_file, "<f4", "r")
    y = np.memmap(tmp_path / "back.f32", "<f4", "r")
    assert x.size == y.size and np.abs(x[::997].astype(np.float64) - y[::997]).max() <= 0.01


@pytest.mark.parametrize("how", [signal.SIGINT, signal.SIGTERM])
def test_an_interrupted_run_leaves_no_output(tmp_path, big_file, how):
    stream = tmp_path / "big.tolv"
    for command in (["compress", big_file, "--tolerance", "0.01", "-o", stream],
                    ["decompress", stream, "-o", tmp_path / "back.npy"]):
        if command[0] == "decompress":
            assert run("compress", big_file, "--tolerance", "0.01", "--mode", "fast", "-o", stream).returncode == 0
        before = sorted(os.listdir(tmp_path))
        child = subprocess.Popen([sys.executable, "-m", "tolvarine", *map(str, command)], stderr=subprocess.PIPE)
        # Into the frames: its partial output has bytes. The child is then
        # stopped, so that it is seen mid-run (its .part not yet renamed)
        # before the signal reaches it, however busy the machine.
        deadline = time.monotonic() + 120
        while True:
            assert child.poll() is None and time.monotonic() < deadline, "the run ended before it was caught"
            parts = [tmp_path / p for p in os.listdir(tmp_path) if p.endswith(".part")]
            if parts and any(p.exists() and p.stat().st_size > 0 for p in parts):
                child.send_signal(signal.SIGSTOP)
                if all(p.exists() for p in parts):
                    break
                child.send_signal(signal.SIGCONT)
            time.sleep(0.005)
        child.send_signal(how)
        child.send_signal(signal.SIGCONT)
        assert child.wait(timeout=60) == 128 + how, child.stderr.read()
        assert sorted(os.listdir(tmp_path)) == before
