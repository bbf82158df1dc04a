"""tolvarine.open: streams written block by block are the streams the
whole-signal call writes; readers read windows, slices and frames as the
whole decode gives them, from paths and file objects; a stream whose writer
died reads back up to its last complete frame, never a changed sample."""

import io
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tolvarine

FRAME = 1024
RNG = np.random.default_rng(29)


def walk(channels, n, dtype="float32"):
    x = np.cumsum(RNG.normal(size=(channels, n)), axis=1)
    return (x * 100).astype(dtype) if np.dtype(dtype).kind in "iu" else x.astype(dtype)


def written(x, pieces, axis=-1, file=None, **options):
    """x (channels, samples) written through a writer in blocks of the given sizes."""
    target = file if file is not None else io.BytesIO()
    lanes = x if axis == -1 else x.T
    with tolvarine.open(target, "w", channels=x.shape[0], dtype=x.dtype, frame_size=FRAME, axis=axis,
                        **options) as w:
        at = 0
        for size in pieces:
            w.write(lanes[:, at:at + size] if axis == -1 else lanes[at:at + size])
            at += size
        assert at == x.shape[1]
    return target.getvalue() if file is None else None


# Blocks that end mid-frame, cover several frames at once, and are empty.
PIECES = [1000, 0, 3000, 1, 5023, 1000]


@pytest.mark.parametrize("dtype, options", [
    ("float32", dict(tolerance=0.05, sample_rate=250.0)),
    ("float64", dict(rms_tolerance=0.01, mode="fast")),
    ("int16", {}),  # integers with no bound: exact
    ("int32", dict(tolerance=[2, 0, 5])),
])
@pytest.mark.parametrize("axis", [-1, 0])
def test_written_stream_is_the_whole_signal_stream(dtype, options, axis):
    x = walk(3, sum(PIECES), dtype)
    stream = written(x, PIECES, axis=axis, **options)
    bounds = {} if options.keys() & {"tolerance", "rms_tolerance"} else dict(tolerance=0)
    whole = tolvarine.compress_within(x if axis == -1 else x.T, axis=axis, frame_size=FRAME, **bounds, **options)
    assert stream == whole
    back = tolvarine.decompress(stream)
    assert back.shape == (x.shape if axis == -1 else x.T.shape)


def test_one_channel_short_stream_and_file_objects(tmp_path):
    x = walk(1, 700)[0]
    path = tmp_path / "one.tolv"
    with tolvarine.open(path, "w", dtype="float32", tolerance=0) as w:
        w.write(x[:300])
        w.write(x[300:])
    with tolvarine.open(str(path)) as r:
        assert r.shape == (700,) and r.frames == 1 and r.dtype == np.float32
        np.testing.assert_array_equal(r.read(), x)
        np.testing.assert_array_equal(r[-5:], x[-5:])
        assert r[3] == x[3]

    # A target that can only be written to (a pipe, a socket).
    class Sink:
        def __init__(self):
            self.parts = []

        def write(self, data):
            self.parts.append(bytes(data))
            return len(data)

        def flush(self):
            pass

    sink = Sink()
    with tolvarine.open(sink, "w", dtype="float32", tolerance=0) as w:
        w.write(x)
    assert b"".join(sink.parts) == path.read_bytes()


def test_reader_windows_slices_and_frames():
    x = walk(4, 9 * FRAME + 17)
    stream = written(x, [x.shape[1]], tolerance=0.01, sample_rate=100.0)
    whole = tolvarine.decompress(stream)
    with tolvarine.open(io.BytesIO(stream)) as r:
        assert r.shape == x.shape and len(r) == 4 and r.sample_rate == 100.0
        assert r.info["frames"] == 10 and r.info["recovered"] is None
        cases = [
            np.s_[:, :], np.s_[2, 1000:3000], np.s_[[3, 0], 1023:1025], np.s_[1:3, ::7], np.s_[:, -20:],
            np.s_[-1], np.s_[0, 5], np.s_[:, 4096], np.s_[::2, 2000:2000],
        ]
        for key in cases:
            np.testing.assert_array_equal(r[key], whole[key], err_msg=str(key))
        np.testing.assert_array_equal(r.read(5000, 6000, channels=[1, 2]), whole[1:3, 5000:6000])
        np.testing.assert_array_equal(r.read(channels=3), whole[3])
        frames = list(r)
        assert [f.shape[1] for f in frames] == [FRAME] * 9 + [17]
        np.testing.assert_array_equal(np.concatenate(frames, axis=1), whole)
        for key, error in [(np.s_[4, :], IndexError), (np.s_[[0, 5], :], IndexError), (np.s_[:, ::-1], IndexError),
                           (np.s_[0, 0, 0], IndexError)]:
            with pytest.raises(error):
                r[key]
        with pytest.raises(ValueError, match="not within"):
            r.read(10, 9 * FRAME + 18)


def test_indexing_is_channel_first_whatever_the_writers_layout():
    """f[channel, a:b] picks a channel and then samples in every file; only
    read() and decompress give several channels back in the stream's layout."""
    x = walk(4, 3000)
    planar, interleaved = written(x, [3000], tolerance=0), written(x, [3000], axis=0, tolerance=0)
    for stream in (planar, interleaved):
        with tolvarine.open(io.BytesIO(stream)) as r:
            assert r.shape == (4, 3000)
            np.testing.assert_array_equal(r[3, 2000:2005], x[3, 2000:2005])
            np.testing.assert_array_equal(r[3, 0:5], x[3, 0:5])
            np.testing.assert_array_equal(r[1:3, 100:2100:7], x[1:3, 100:2100:7])
            np.testing.assert_array_equal(r[[0, 2], 5], x[[0, 2], 5])
            np.testing.assert_array_equal(r[2], x[2])
            np.testing.assert_array_equal(r.read(10, 20, channels=3), x[3, 10:20])
    with tolvarine.open(io.BytesIO(interleaved)) as r:
        assert r.samples_first
        np.testing.assert_array_equal(r.read(10, 20), x[:, 10:20].T)  # as decompress gives it
        np.testing.assert_array_equal(tolvarine.decompress(interleaved)[10:20], x[:, 10:20].T)


def test_reader_of_single_frame_and_version_1_streams(tmp_path):
    x = walk(1, 2000)[0]
    for stream in (tolvarine.compress_within(x, 0.01), tolvarine.compress_signal(x)):
        path = tmp_path / "s.tolv"
        path.write_bytes(stream)
        with tolvarine.open(path) as r:
            np.testing.assert_array_equal(r[10:1500], tolvarine.decompress(stream)[10:1500])
        with pytest.raises(ValueError, match="nothing to recover|a single-frame stream has no frames"):
            tolvarine.open(path, recover=True)
    empty = tmp_path / "empty.tolv"
    empty.write_bytes(b"")
    with pytest.raises(ValueError, match="Not a framed version-2 stream: nothing to recover"):
        tolvarine.open(empty, recover=True)


@pytest.mark.parametrize("call, message", [
    (lambda f: tolvarine.open(f, "w", channels=2), "give the dtype"),
    (lambda f: tolvarine.open(f, "w", dtype="complex64", tolerance=0), "dtype must be one of"),
    (lambda f: tolvarine.open(f, "w", dtype="float32", tolerance=0, frame_size=100), "frame_size must be"),
    (lambda f: tolvarine.open(f, "a"), "open's mode must be"),
    (lambda f: tolvarine.open(f, "w", dtype="int16", mode="fastest"), "mode must be"),
])
def test_writer_refusals(call, message):
    with pytest.raises(ValueError, match=message):
        call(io.BytesIO())


def test_writer_refuses_blocks_it_cannot_take():
    f = io.BytesIO()
    w = tolvarine.open(f, "w", channels=2, dtype="float32", tolerance=0.1)
    for block, message in [(np.zeros((3, 10), np.float32), "2 channels"), (np.zeros(10, np.float32), "2 channels"),
                           (np.zeros((2, 10), np.float64), "without loss")]:
        with pytest.raises(ValueError, match=message):
            w.write(block)
    w.write(np.zeros((2, 10), np.int16))  # converts without loss
    w.close()
    np.testing.assert_array_equal(tolvarine.decompress(f.getvalue()), np.zeros((2, 10), np.float32))
    with pytest.raises(ValueError, match="closed"):
        w.write(np.zeros((2, 1), np.float32))
    empty = tolvarine.open(io.BytesIO(), "w", dtype="float32", tolerance=0)
    with pytest.raises(ValueError, match="no samples were written"):
        empty.close()


@pytest.mark.parametrize("dtype", ["float32", "float64", "int16"])
def test_with_no_bound_a_writer_keeps_every_sample(dtype):
    x = walk(2, 3000, dtype)
    x[0, 7] = np.nan if x.dtype.kind == "f" else x[0, 7]
    stream = written(x, [1000, 2000])
    assert tolvarine.info(stream)["lossless"]
    np.testing.assert_array_equal(tolvarine.decompress(stream).view(f"u{x.itemsize}"), x.view(f"u{x.itemsize}"))


class FailingFile(io.RawIOBase):
    """A file that takes `room` bytes, then part of the write that would
    pass it, then raises as a full disk does."""

    def __init__(self, room):
        self.data, self.room = bytearray(), room

    def writable(self):
        return True

    def write(self, b):
        if len(self.data) >= self.room:
            raise OSError(28, "No space left on device")
        take = min(len(b), self.room - len(self.data))
        self.data += bytes(b[:take])
        return take


def test_a_writer_whose_file_fails_takes_no_more_and_writes_no_index():
    x = walk(2, 40 * FRAME, "int16")
    target = FailingFile(room=3000)
    w = tolvarine.open(target, "w", channels=2, dtype="int16", frame_size=FRAME, threads=1)
    with pytest.raises(OSError, match="No space"):
        for k in range(0, x.shape[1], FRAME):
            w.write(x[:, k:k + FRAME])
    held = bytes(target.data)
    target.room = 1 << 30  # the disk has room again: nothing more may follow the broken block
    for call in (lambda: w.write(x[:, :10]), w.flush, w.close):
        with pytest.raises(ValueError, match="failed earlier .*No space left.*recover=True"):
            call()
    assert bytes(target.data) == held and w.closed
    # What reached the file is a stream cut inside a block: its complete frames recover.
    with tolvarine.open(io.BytesIO(held), recover=True) as r:
        assert r.samples > 0 and r.samples % FRAME == 0
        np.testing.assert_array_equal(r.read(), x[:, :r.samples])


def test_threads_sharing_a_writer_and_a_reader_take_turns():
    """The engine releases the interpreter lock while it codes: four threads
    writing to one writer must neither lose samples nor break the file."""
    import threading

    piece = walk(2, FRAME + 300, "int16")
    f = io.BytesIO()
    w = tolvarine.open(f, "w", channels=2, dtype="int16", frame_size=FRAME, threads=1)
    errors = []

    def write_eight():
        try:
            for _ in range(8):
                w.write(piece)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=write_eight) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    w.close()
    assert not errors
    stream = f.getvalue()
    np.testing.assert_array_equal(tolvarine.decompress(stream), np.tile(piece, 32))

    with tolvarine.open(io.BytesIO(stream)) as r:
        results = {}
        readers = [threading.Thread(target=lambda k=k: results.__setitem__(k, r[k % 2, 1000 * k:20000]))
                   for k in range(6)]
        for t in readers:
            t.start()
        for t in readers:
            t.join()
        whole = np.tile(piece, 32)
        for k in range(6):
            np.testing.assert_array_equal(results[k], whole[k % 2, 1000 * k:20000])


class Trickle(io.RawIOBase):
    """A raw file that gives at most 3 bytes a read."""

    def __init__(self, data):
        self.inner = io.BytesIO(data)

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, at, whence=0):
        return self.inner.seek(at, whence)

    def tell(self):
        return self.inner.tell()

    def readinto(self, b):
        part = self.inner.read(min(3, len(b)))
        b[:len(part)] = part
        return len(part)


def test_a_raw_file_that_gives_a_few_bytes_a_read_is_read_as_framed():
    x = walk(2, 3 * FRAME)
    stream = written(x, [x.shape[1]], tolerance=0)
    with tolvarine.open(Trickle(stream)) as r:
        assert r._frames is not None and r.frames == 3
        np.testing.assert_array_equal(r[1, 100:2000], x[1, 100:2000])


def test_a_small_stream_declaring_many_samples_is_refused_before_decoding():
    x = np.zeros(3 * FRAME, np.int8)
    stream = written(x[None, :], [x.size])
    for call in (lambda: tolvarine.decompress(stream, max_samples=1000),
                 lambda: tolvarine.open(io.BytesIO(stream), max_samples=1000).read(),
                 lambda: tolvarine.open(io.BytesIO(stream), max_samples=100)[:10]):
        with pytest.raises(ValueError, match="more than max_samples="):
            call()
    assert tolvarine.open(io.BytesIO(stream), max_samples=FRAME)[:FRAME].size == FRAME
    np.testing.assert_array_equal(tolvarine.decompress(stream, max_samples=None), x)


def test_exception_in_the_block_keeps_what_was_written(tmp_path):
    x = walk(1, 2500)[0]
    path = tmp_path / "kept.tolv"
    with pytest.raises(RuntimeError):
        with tolvarine.open(path, "w", dtype="float32", tolerance=0) as w:
            w.write(x)
            raise RuntimeError("the acquisition failed")
    np.testing.assert_array_equal(tolvarine.decompress(path.read_bytes()), x)


def block_ends(stream):
    """Where each frame's last block ends, from the whole stream's index."""
    with tolvarine.open(io.BytesIO(stream)) as r:
        offsets, channels = r._frames.offsets, r.channels
    return [offsets[(k + 1) * channels] for k in range(len(offsets) // channels)]


def test_cut_anywhere_recovers_exactly_the_complete_frames():
    x = walk(3, 20 * FRAME + 300)
    stream = written(x, [x.shape[1]], tolerance=0.02)
    whole = tolvarine.decompress(stream)
    ends = block_ends(stream)
    cuts = np.random.default_rng(1).integers(32, len(stream) + 1, size=1000)
    for cut in cuts:
        complete = sum(end <= cut for end in ends)
        if complete == 0:
            with pytest.raises(ValueError, match="No complete frame"):
                tolvarine.open(io.BytesIO(stream[:cut]), recover=True)
            continue
        with tolvarine.open(io.BytesIO(stream[:cut]), recover=True) as r:
            kept = min(complete * FRAME, x.shape[1])
            assert r.recovered["samples"] == r.samples == kept, cut
            np.testing.assert_array_equal(r.read(), whole[:, :kept])


@pytest.mark.parametrize("after", [bytes(56), bytes(5000), b"\xa5" * 56, "magic", "header"])
def test_recovery_keeps_the_frames_before_bytes_that_are_not_a_block(tmp_path, after):
    """A file system that allocates before it writes leaves zeros after a
    crash; junk, or a block whose header fails its checks, ends the walk the
    same way: the complete frames before it are kept."""
    x = walk(2, 3 * FRAME, "int16")
    stream = written(x, [x.shape[1]])
    ends = block_ends(stream)
    if after == "magic":
        after = b"TOLX" + stream[ends[1] + 4:ends[2]]
    elif after == "header":
        after = bytearray(stream[ends[1]:ends[2]])
        after[5] = 77  # an unknown source type
        after = bytes(after)
    path = tmp_path / "cut.tolv"
    path.write_bytes(stream[:ends[1]] + after)
    with tolvarine.open(path, recover=True) as r:
        assert r.samples == 2 * FRAME and r.recovered["stopped"] == "a damaged block"
        np.testing.assert_array_equal(r.read(), x[:, :2 * FRAME])


def test_recovery_costs_the_bytes_present_not_a_declared_size(tmp_path):
    """Frames of 10**8 samples and a block declaring a 10**9-byte section, in
    a file of about a hundred bytes: refused at once, having set little aside."""
    import resource
    import struct

    from tolvarine import _engine

    head = _engine.framed_header("int16", 1, 10**8, 0.0, False)
    block = written(walk(1, 10, "int16"), [10])[32:32 + 56]
    path = tmp_path / "declared.tolv"
    path.write_bytes(head + block + bytes([4]) + bytes([0x80, 0x94, 0xEB, 0xDC, 0x03]) + bytes(4))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(ValueError, match="No complete frame to recover: a block cut short"):
        tolvarine.open(path, recover=True)
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 50_000  # kB
    assert struct.unpack("<Q", head[16:24])[0] == 10**8


def test_recovery_stops_at_a_damaged_block():
    x = walk(2, 6 * FRAME)
    stream = bytearray(written(x, [x.shape[1]], tolerance=0.02))
    ends = block_ends(bytes(stream))
    stream[ends[2] + 100] ^= 0x10  # inside frame 3
    with tolvarine.open(io.BytesIO(bytes(stream[:-40])), recover=True) as r:
        assert r.samples == 3 * FRAME and r.recovered["stopped"] == "a damaged block"
        np.testing.assert_array_equal(r.read(), tolvarine.decompress(bytes(written(x, [x.shape[1]],
                                                                                   tolerance=0.02)))[:, :3 * FRAME])


KILLED_WRITER = textwrap.dedent("""
    import os, signal, sys
    import numpy as np
    import tolvarine
    x = np.load(sys.argv[2])
    w = tolvarine.open(sys.argv[1], "w", channels=2, dtype="float32", tolerance=0.01, frame_size=1024)
    w.write(x[:, :5000])
    w.flush()  # frames 0..3 reach the file; 904 samples stay buffered
    w.write(x[:, 5000:5100])
    os.kill(os.getpid(), signal.SIGKILL)
""")


def test_a_killed_writer_leaves_its_flushed_frames(tmp_path):
    x = walk(2, 6000)
    np.save(tmp_path / "x.npy", x)
    path = tmp_path / "live.tolv"
    r = subprocess.run([sys.executable, "-c", KILLED_WRITER, str(path), str(tmp_path / "x.npy")])
    assert r.returncode == -signal.SIGKILL
    with pytest.raises(ValueError):
        tolvarine.open(path)  # no index
    expected = tolvarine.decompress(tolvarine.compress_within(x[:, :4096], 0.01, frame_size=1024))
    with tolvarine.open(path, recover=True) as f:
        assert f.recovered["samples"] == 4096 and f.recovered["stopped"] == "the end of the bytes"
        np.testing.assert_array_equal(f.read(), expected)

    # The command line writes it out whole, and says what it kept.
    cli = [sys.executable, "-m", "tolvarine"]
    done = subprocess.run([*cli, "recover", str(path), "-o", str(tmp_path / "whole.tolv")], capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    assert "kept 4 frames, 4,096 samples of each of 2 channels" in done.stdout
    whole = (tmp_path / "whole.tolv").read_bytes()
    assert whole == tolvarine.compress_within(x[:, :4096], 0.01, frame_size=1024)
    again = subprocess.run([*cli, "recover", str(path), "-o", str(tmp_path / "whole.tolv")], capture_output=True,
                           text=True)
    assert again.returncode == 1 and "already exists" in again.stderr
    short = tmp_path / "short.tolv"
    short.write_bytes(path.read_bytes()[:100])
    none = subprocess.run([*cli, "recover", str(short), "-o", str(tmp_path / "none.tolv")], capture_output=True,
                          text=True)
    assert none.returncode == 1 and "No complete frame" in none.stderr
    assert not (tmp_path / "none.tolv").exists()
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".part")]
