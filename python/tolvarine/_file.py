"""Files of version-2 streams written block by block and read a window at a
time: ``tolvarine.open``.

A writer codes whole frames as they fill (on every core) and appends their
blocks to the file, writing the stream's header first and its index and
footer at ``close()``; it holds at most a run of frames of every channel.
A reader takes the stream's layout from its header and index and reads only
the bytes of the frames a window needs. Either works on a path or on any
binary file object (a reader's must be seekable).

The writer's rule: the file grows as frames are coded, and is a complete
stream once ``close()`` returns (or the ``with`` block ends). A writer that
dies before that leaves a stream without its index: ``open(path,
recover=True)`` reads it up to its last complete frame, and ``tolvarine
recover`` writes it out whole.
"""

from __future__ import annotations

import builtins
import io
import operator
import os
import threading
from typing import Any, BinaryIO, Iterator, Literal, Sequence, Union, overload

import numpy as np
import numpy.typing as npt

from . import _engine
from ._bound import SAMPLE_TYPES, bounds_for, check_framing
from ._checks import MAX_SAMPLES, MODES, check_samples
from ._stream import FramedFile, _run_frames

__all__ = ["open", "Reader", "Writer"]

PathOrFile = Union[str, "os.PathLike[str]", BinaryIO]


def _opened(file: PathOrFile, how: str) -> tuple[BinaryIO, bool]:
    """The binary file object, and whether this module opened it (and closes it)."""
    if isinstance(file, (str, bytes, os.PathLike)):
        return builtins.open(file, how), True  # type: ignore[return-value]
    return file, False


class Writer:
    """A version-2 stream written block by block: see ``tolvarine.open``."""

    def __init__(self, file: PathOrFile, *, channels: int, dtype: npt.DTypeLike, sample_rate: float | None = None,
                 tolerance: float | Sequence[float] | None = None,
                 rms_tolerance: float | Sequence[float] | None = None, mode: str = "small", method: str = "cdf97",
                 frame_size: int | None = None, axis: int = -1, threads: int | None = None):
        if isinstance(channels, bool) or operator.index(channels) < 1:
            raise ValueError(f"channels must be an integer >= 1, not {channels!r}")
        self.channels = operator.index(channels)
        self.dtype = np.dtype(dtype)
        if self.dtype.name not in SAMPLE_TYPES:
            raise ValueError(f"dtype must be one of {', '.join(SAMPLE_TYPES)}, not {self.dtype}")
        if mode not in MODES:
            raise ValueError(f"mode must be 'fast' or 'small', not {mode!r}")
        if axis not in (0, -1, 1, -2):
            raise ValueError(f"axis must be 0 or -1 (the time axis of a block), not {axis!r}")
        check_framing(frame_size, sample_rate)
        self.frame_size = int(_engine.DEFAULT_FRAME_SIZE if frame_size is None else frame_size)
        if tolerance is None and rms_tolerance is None:
            tolerance = 0.0  # with no bound every sample is kept exactly
        tolerance, rms_tolerance = bounds_for(self.channels, tolerance, rms_tolerance)
        self.samples_first = axis in (0, -2) and self.channels > 1
        self._coding = dict(tolerance=tolerance, rms_tolerance=rms_tolerance, mode=mode, method=method,
                            frame_size=self.frame_size, threads=threads)
        # Frames coded at once: a run of them, one per core.
        self._run = self.frame_size * _run_frames(self.frame_size, self.channels, threads)
        self._buffer = np.empty((self.channels, self._run), self.dtype)
        self._filled = 0  # samples per channel in the buffer
        self.samples = 0  # samples per channel written so far
        self._offsets: list[int] = []
        # Writes from several threads take turns: the engine releases the
        # interpreter lock while it codes.
        self._lock = threading.RLock()
        # What broke the writer: a file write that failed part way leaves
        # bytes no index can describe, so the writer takes nothing more.
        self._failed: BaseException | None = None
        self.file, self._owned = _opened(file, "wb")
        self.closed = False
        try:
            head = _engine.framed_header(self.dtype.name, self.channels, self.frame_size, float(sample_rate or 0.0),
                                         self.samples_first)
            self._write(head)
        except BaseException:
            self._release()
            raise
        self._at = len(head)

    def _write(self, data: bytes) -> None:
        view = memoryview(data)
        while view.nbytes:  # a raw file object may take part of it
            done = self.file.write(view)
            view = view[done if done is not None else view.nbytes:]

    def _usable(self, what: str) -> None:
        if self._failed is not None:
            raise ValueError(f"this tolvarine writer failed earlier ({type(self._failed).__name__}: {self._failed}) "
                             f"and takes no more samples: its file holds the frames written before, which "
                             f"tolvarine.open(path, recover=True) or `tolvarine recover` reads")
        if self.closed:
            raise ValueError(f"{what} a closed tolvarine writer")

    def write(self, block: npt.ArrayLike) -> None:
        """Appends samples: a 1-D array for one channel, else 2-D in the
        writer's layout ((channels, samples) by default, (samples, channels)
        with ``axis=0``). Types that convert to the writer's dtype without
        loss are converted (int16 into float32, float32 into float64);
        others are refused."""
        with self._lock:
            self._usable("write to")
            self._write_block(block)

    def _write_block(self, block: npt.ArrayLike) -> None:
        x = np.asarray(block)
        if x.ndim == 1 and self.channels == 1:
            x = x[None, :]
        elif x.ndim == 2 and self.samples_first:
            x = x.T
        shape_ok = x.ndim == 2 and x.shape[0] == self.channels
        if not shape_ok:
            want = "(samples, channels)" if self.samples_first else "(channels, samples)"
            raise ValueError(f"expected a block of {self.channels} channels, {want}, not shape {np.shape(block)}")
        if not np.can_cast(x.dtype, self.dtype, "safe"):
            raise ValueError(f"samples of {x.dtype} do not convert to the writer's {self.dtype} without loss")
        at = 0
        while at < x.shape[1]:
            take = min(self._run - self._filled, x.shape[1] - at)
            self._buffer[:, self._filled:self._filled + take] = x[:, at:at + take]
            self._filled += take
            at += take
            if self._filled == self._run:
                self._code(self._run)

    def _code(self, count: int) -> None:
        """Codes the first `count` samples of every channel in the buffer and
        appends their blocks; the rest moves to the buffer's start."""
        part = self._buffer[:, :count]
        samples = part.reshape(-1) if count == self._run else np.ascontiguousarray(part).reshape(-1)
        try:
            blocks = _engine.encode_blocks(samples, channels=self.channels, **self._coding)
            for b in blocks:
                self._write(b)
                # Offsets count only blocks the file took whole.
                self._offsets.append(self._at)
                self._at += len(b)
        except BaseException as e:
            self._failed = e
            raise
        rest = self._filled - count
        if rest:
            self._buffer[:, :rest] = self._buffer[:, count:self._filled]
        self._filled = rest
        self.samples += count

    def flush(self) -> None:
        """Codes the whole frames buffered so far and flushes the file: every
        sample written before the last whole frame is then in the file
        (``recover`` reads it should the writer die)."""
        with self._lock:
            self._usable("flush of")
            whole = self._filled - self._filled % self.frame_size
            if whole:
                self._code(whole)
            self.file.flush()

    def close(self) -> None:
        """Codes what is left (the last frame may be short), writes the index
        and footer, and closes the file if the writer opened it. A writer that
        failed earlier writes no index (its file is then read with
        ``recover=True``) and raises ValueError saying so."""
        with self._lock:
            if self.closed:
                return
            try:
                self._usable("close")
                if self._filled:
                    self._code(self._filled)
                if self.samples == 0:
                    raise ValueError("no samples were written: a stream holds at least one")
                self._offsets.append(self._at)
                self._write(_engine.framed_trailer(self.samples, self._offsets))
                self.file.flush()
            finally:
                self._release()

    def _release(self) -> None:
        self.closed = True
        self._buffer = np.empty((0, 0), self.dtype)
        if self._owned:
            self.file.close()

    def __enter__(self) -> Writer:
        return self

    def __exit__(self, kind: object, value: object, traceback: object) -> None:
        if kind is None:
            self.close()
            return
        # Raised inside the block: what was written is kept as a complete
        # stream if it can be; the block's exception is the one raised.
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{self.samples + self._filled} samples"
        return f"<tolvarine.Writer {self.channels} x {self.dtype}, {state}>"


def _indices(key: Any, length: int) -> tuple[int, int, int, bool]:
    """start, stop, step of an int or slice over `length`; the bool says an int (the axis drops)."""
    if isinstance(key, slice):
        start, stop, step = key.indices(length)
        if step < 0:
            raise IndexError("tolvarine readers do not read backwards: use a positive step")
        return start, max(start, stop), step, False
    i = operator.index(key)
    if not -length <= i < length:
        raise IndexError(f"index {i} is out of range for {length} samples")
    i %= length
    return i, i + 1, 1, True


class Reader:
    """A stream in a file, read a window at a time: see ``tolvarine.open``.

    Behaves as a read-only array of ``shape``: ``(samples,)`` for one
    channel, ``(channels, samples)`` for several, whatever layout the writer
    was given: ``f[channel, start:stop]`` always picks a channel first.
    ``read`` gives several channels in the stream's layout, as
    ``tolvarine.decompress`` does. Indexing reads only the frames the window
    covers; iterating gives each frame in turn. A reader may be shared by
    threads: its reads take turns."""

    def __init__(self, file: PathOrFile, *, recover: bool = False, threads: int | None = None,
                 max_samples: int | None = MAX_SAMPLES):
        self.file, self._owned = _opened(file, "rb")
        self.threads = threads
        self.max_samples = max_samples
        self._lock = threading.RLock()
        self.closed = False
        try:
            self._open(recover)
        except BaseException:
            self.close()
            raise

    def _open(self, recover: bool) -> None:
        f = self.file
        f.seek(0, io.SEEK_END)
        size = f.tell()
        self._stream: bytes | None = None
        self._frames: FramedFile | None = None
        self.recovered: dict[str, Any] | None = None
        # A raw file object may give fewer bytes than asked: FramedFile reads until it has them.
        if recover or _engine.is_framed(FramedFile.read_at(f, 0, 7)):
            # Recovery's walk says what a stream that is not framed (or empty) is.
            self._frames = FramedFile(f, size, recover=recover)
            facts = dict(self._frames.layout)
            self.recovered = self._frames.recovered
        else:
            # A single-frame or version-1 stream: one block, read whole.
            self._stream = FramedFile.read_at(f, 0, size)
            from . import info

            facts = info(self._stream)
        self.channels = int(facts["channels"])
        self.samples = int(facts["samples"])
        self.frame_size = int(facts["frame_size"])
        self.frames = int(facts["frames"])
        self.dtype = np.dtype(facts["dtype"])
        self.sample_rate = facts["sample_rate"]
        self.samples_first = bool(facts.get("samples_first", False)) and self.channels > 1
        self.info = {"version": facts["version"], "channels": self.channels, "samples": self.samples,
                     "frames": self.frames, "frame_size": self.frame_size, "sample_rate": self.sample_rate,
                     "dtype": self.dtype.name, "samples_first": self.samples_first, "bytes": size,
                     "recovered": self.recovered}

    @property
    def shape(self) -> tuple[int, ...]:
        return (self.samples,) if self.channels == 1 else (self.channels, self.samples)

    def __len__(self) -> int:
        return self.shape[0]

    def read(self, start: int | None = None, stop: int | None = None,
             channels: int | Sequence[int] | None = None) -> npt.NDArray[Any]:
        """Samples [start, stop) of the channels (all by default), in the
        stream's layout as ``tolvarine.decompress`` gives them: 1-D for one
        channel or an int ``channels``, else 2-D. Only the frames that cover
        the window are read and decoded. A window of more than
        ``max_samples`` samples (given to ``open``) is refused."""
        with self._lock:
            return self._read(start, stop, channels)

    def _read(self, start: int | None, stop: int | None,
              channels: int | Sequence[int] | None) -> npt.NDArray[Any]:
        if self.closed:
            raise ValueError("read from a closed tolvarine reader")
        lo = 0 if start is None else operator.index(start)
        hi = self.samples if stop is None else operator.index(stop)
        if not 0 <= lo <= hi <= self.samples:
            raise ValueError(f"the window {lo}..{hi} is not within the stream's {self.samples} samples")
        single = channels is not None and not isinstance(channels, (list, tuple, np.ndarray, range))
        picked = (list(range(self.channels)) if channels is None else [operator.index(channels)] if single
                  else [operator.index(c) for c in channels])
        for c in picked:
            if not 0 <= c < self.channels:
                raise ValueError(f"channel {c} is not in the stream's {self.channels}")
        if self._stream is not None:
            from . import decompress

            return decompress(self._stream, start=lo, stop=hi, channels=channels, threads=self.threads,
                              max_samples=self.max_samples)
        check_samples(len(picked) * (hi - lo), min(self.samples, self.frame_size), self.max_samples)
        assert self._frames is not None
        out = np.empty((len(picked), hi - lo), self.dtype)
        # Contiguous runs of channels are read in one piece each.
        at = 0
        while at < len(picked):
            end = at + 1
            while end < len(picked) and picked[end] == picked[end - 1] + 1:
                end += 1
            out[at:end] = self._frames.window(lo, hi, picked[at:end], self.dtype, self.threads)
            at = end
        if single or (channels is None and self.channels == 1):
            return out[0]
        return out.T if self.samples_first else out

    def __getitem__(self, key: Any) -> npt.NDArray[Any]:
        keys = key if isinstance(key, tuple) else (key,)
        if len(keys) > len(self.shape):
            raise IndexError(f"too many indices for a reader of shape {self.shape}")
        keys = keys + (slice(None),) * (len(self.shape) - len(keys))
        t_key = keys[-1]  # channels first, then time, whatever the writer's layout
        lo, hi, step, t_drop = _indices(t_key, self.samples)
        if self.channels == 1:
            return self.read(lo, hi)[::step][0] if t_drop else self.read(lo, hi)[::step]
        c_key = keys[0]
        if isinstance(c_key, slice):
            channels: int | list[int] = list(range(self.channels))[c_key]
        elif isinstance(c_key, (list, tuple, np.ndarray)):
            channels = [int(c) for c in np.asarray(c_key).ravel()]
            for c in channels:
                if not -self.channels <= c < self.channels:
                    raise IndexError(f"channel {c} is out of range for {self.channels} channels")
            channels = [c % self.channels for c in channels]
        else:
            channels = operator.index(c_key)
            if not -self.channels <= channels < self.channels:
                raise IndexError(f"channel {channels} is out of range for {self.channels} channels")
            channels %= self.channels
        window = self.read(lo, hi, channels)
        if isinstance(channels, int):  # 1-D over time
            return window[::step][0] if t_drop else window[::step]
        if self.samples_first:
            window = window.T  # read gives the stream's layout; indexing is (channels, samples)
        window = window[:, ::step]
        return window[:, 0] if t_drop else window

    def __iter__(self) -> Iterator[npt.NDArray[Any]]:
        """Each frame in turn, all channels, in the stream's layout."""
        for k in range(self.frames):
            yield self.read(k * self.frame_size, min(self.samples, (k + 1) * self.frame_size))

    def close(self) -> None:
        if not self.closed:
            self.closed = True
            self._stream = None
            if self._owned:
                self.file.close()

    def __enter__(self) -> Reader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"shape {self.shape}"
        return f"<tolvarine.Reader {self.dtype}, {state}>"


@overload
def open(file: PathOrFile, openmode: Literal["r"] = "r", /, *, recover: bool = False,
         threads: int | None = None, max_samples: int | None = MAX_SAMPLES) -> Reader: ...


@overload
def open(file: PathOrFile, openmode: Literal["w"], /, *, channels: int = 1, dtype: npt.DTypeLike,
         sample_rate: float | None = None, tolerance: float | Sequence[float] | None = None,
         rms_tolerance: float | Sequence[float] | None = None, mode: Literal["small", "fast"] = "small",
         method: Literal["cdf53", "cdf97", "db4", "sym4"] = "cdf97", frame_size: int | None = None, axis: int = -1,
         threads: int | None = None) -> Writer: ...


def open(file: PathOrFile, openmode: Literal["r", "w"] = "r", /, *, channels: int = 1,
         dtype: npt.DTypeLike | None = None, sample_rate: float | None = None,
         tolerance: float | Sequence[float] | None = None, rms_tolerance: float | Sequence[float] | None = None,
         mode: Literal["small", "fast"] = "small", method: Literal["cdf53", "cdf97", "db4", "sym4"] = "cdf97",
         frame_size: int | None = None, axis: int = -1, recover: bool = False,
         threads: int | None = None, max_samples: int | None = MAX_SAMPLES) -> Union[Reader, Writer]:
    """Opens a version-2 stream in a file (a path or a binary file object)
    for writing block by block (``"w"``) or reading a window at a time
    (``"r"``, the default).

    ``"w"`` returns a ``Writer`` (a context manager): ``write(block)``
    appends samples of ``channels`` channels (``(channels, samples)``, or
    ``(samples, channels)`` with ``axis=0``; 1-D for one channel), each
    channel held within ``tolerance`` / ``rms_tolerance`` as
    ``compress_within`` holds it; with no bound every sample is kept
    exactly, bit for bit. Whole frames of
    ``frame_size`` samples (default 2**19) are coded as they fill, on
    ``threads`` threads (None: every core), and written at once; the index
    and footer at ``close()``. Memory stays at a run of frames whatever the
    stream's length. The file is a complete stream once ``close()`` returns;
    a writer that dies before that leaves its complete frames readable with
    ``recover=True``.

    ``"r"`` returns a ``Reader``: ``info``, ``shape``, ``dtype``,
    ``sample_rate``, ``read(start, stop, channels)``, slicing as an array of
    ``shape`` (``f[channels, start:stop]`` for several channels, whatever
    layout the writer was given) and iteration by frames; only the frames a
    window covers are read. ``max_samples`` caps what one read decodes, as
    for ``tolvarine.decompress``.
    ``recover=True`` reads a framed stream cut anywhere after its header (no
    index, a frame half-written) up to its last complete frame, every block
    checked by its checksum; ``reader.recovered`` says how many samples were
    kept and what ended them."""
    if openmode == "w":
        if dtype is None:
            raise ValueError("give the dtype of the samples to write")
        if recover:
            raise ValueError("recover applies to reading")
        return Writer(file, channels=channels, dtype=dtype, sample_rate=sample_rate, tolerance=tolerance,
                      rms_tolerance=rms_tolerance, mode=mode, method=method, frame_size=frame_size, axis=axis,
                      threads=threads)
    if openmode != "r":
        raise ValueError(f"open's mode must be 'r' or 'w', not {openmode!r}")
    return Reader(file, recover=recover, threads=threads, max_samples=max_samples)
