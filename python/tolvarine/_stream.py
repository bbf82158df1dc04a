"""Version-2 streams written and read a run of frames at a time, for the
command line: a signal larger than memory is compressed from its file and
decompressed to a file while holding a few frames of every channel at once.

Writing gives the bytes ``compress_within`` (or the plain encoder at a scale)
gives for the whole signal: the framed stream's header, then its blocks as
each run of frames is coded (the core checks each against the caller's
values when a bound is given), then the index and footer. Reading takes the layout from the
header and the index at the end, then only the bytes of the frames a run
needs.
"""

from __future__ import annotations

import os
from typing import BinaryIO, Callable, Iterator

import numpy as np

from . import _engine
from ._bound import bounds_for, compress_within

# Frames coded at once: one per core, at most this many samples in all.
RUN_SAMPLES = 1 << 23


def _run_frames(frame: int, channels: int, threads: int | None) -> int:
    cores = threads or os.cpu_count() or 1
    return max(1, min(cores, RUN_SAMPLES // max(1, frame * channels)))


def compress_source(source, write: Callable[[bytes], object], *, tolerance=None, rms_tolerance=None, mode="small",
                    method="cdf97", scale=11, frame_size=None, threads=None,
                    advance: Callable[[int], object] = lambda n: None) -> int:
    """Codes `source` (see ``_io.Source``) as one version-2 stream through
    write(bytes), a run of frames at a time; returns the stream's size."""
    channels, n = source.channels, source.samples
    frame = int(frame_size or _engine.DEFAULT_FRAME_SIZE)
    rate = float(source.sample_rate or 0.0)
    bounded = tolerance is not None or rms_tolerance is not None
    if not bounded and source.dtype.kind in "iu":
        tolerance, bounded = 0.0, True  # integers with no bound are kept exactly
    if bounded:
        tolerance, rms_tolerance = bounds_for(channels, tolerance, rms_tolerance)
    run = frame * _run_frames(frame, channels, threads)
    if n <= run:
        # It fits one run: the whole-signal calls, which write the same bytes.
        x = source.read(n)
        if bounded:
            stream = compress_within(x if channels > 1 else x[0], tolerance, method, rms_tolerance=rms_tolerance,
                                     mode=mode, frame_size=frame, sample_rate=rate or None, threads=threads)
        else:
            stream = _engine.encode_frames(x.reshape(-1), channels=channels, scale=scale, method=method,
                                           frame_size=frame, sample_rate=rate, threads=threads)
        write(stream)
        advance(n)
        return len(stream)
    coding = dict(tolerance=tolerance, rms_tolerance=rms_tolerance, mode=mode) if bounded else dict(scale=scale)
    head = _engine.framed_header(source.dtype.name, channels, frame, rate)
    write(head)
    offsets, at, done = [], len(head), 0
    while done < n:
        count = min(run, n - done)
        x = source.read(count)
        # Each block is checked against the caller's values by the core.
        blocks = _engine.encode_blocks(x.reshape(-1), channels=channels, method=method, frame_size=frame,
                                           threads=threads, **coding)
        for block in blocks:
            offsets.append(at)
            write(block)
            at += len(block)
        done += count
        advance(count)
    offsets.append(at)
    tail = _engine.framed_trailer(n, offsets)
    write(tail)
    return at + len(tail)


class FramedFile:
    """A framed version-2 stream in a file, read a run of frames at a time.

    With ``recover`` the stream may be cut anywhere after its header (its
    writer died): its complete frames are found by walking its blocks, each
    checked by its checksum, and read as a stream of those frames;
    ``recovered`` then says what was kept (else it is None)."""

    def __init__(self, f: BinaryIO, size: int, recover: bool = False):
        self.file, self.size = f, size
        self.recovered = None
        if recover:
            # The walk checks the header itself, and says what a file that is
            # empty, cut inside its header or not framed holds.
            facts = _engine.recover_frames(self._read_some)
            self.head = self._read(0, _engine.FRAMED_HEADER_SIZE)
            # The index and footer the stream would have ended with had its
            # writer closed it after the last complete frame.
            self.tail = _engine.framed_trailer(facts["samples"], facts["offsets"])
            self.size = facts["end"] + len(self.tail)
            self.recovered = {"samples": facts["samples"], "frames": facts["frames"], "end": facts["end"],
                              "stopped": facts["stopped"], "bytes": size}
        else:
            self.head = self._read(0, _engine.FRAMED_HEADER_SIZE)
            footer = self._read(size - _engine.FOOTER_SIZE, _engine.FOOTER_SIZE)
            index = _engine.index_offset(footer, size)
            self.tail = self._read(index, size - index)
        self.layout = _engine.frame_layout(self.head, self.tail, self.size)
        self.offsets = self.layout.pop("offsets")

    @staticmethod
    def read_at(f: BinaryIO, at: int, count: int) -> bytes:
        """Up to `count` bytes of `f` from `at`: fewer only where the file
        ends (a raw file object may give fewer at a time)."""
        f.seek(at)
        parts, got = [], 0
        while got < count:
            part = f.read(count - got)
            if not part:
                break
            parts.append(part)
            got += len(part)
        return b"".join(parts)

    def _read_some(self, at: int, count: int) -> bytes:
        return self.read_at(self.file, at, count)

    def _read(self, at: int, count: int) -> bytes:
        data = self._read_some(at, count)
        if len(data) != count:
            raise ValueError("Stream truncated")
        return data

    def window(self, start: int, stop: int, channels: list[int], dtype, threads=None) -> np.ndarray:
        """Samples [start, stop) of the channels: (len(channels), stop - start)."""
        out = np.empty((len(channels), stop - start), dtype)
        if stop == start:
            return out
        lo, hi = _engine.window_range(self.head, self.tail, self.size, start, stop, channels)
        part = self._read(lo, hi - lo)
        _engine.decode_window_part(part, out.reshape(-1), start, stop, channels, self.head, self.tail, self.size, lo,
                                   threads=threads)
        return out

    def runs(self, start: int, stop: int, channels: list[int], dtype, threads=None) -> Iterator[np.ndarray]:
        """The window [start, stop) a run of whole frames at a time."""
        frame = self.layout["frame_size"]
        run = frame * _run_frames(frame, len(channels), threads)
        at = start
        while at < stop:
            end = min(stop, (at // run + 1) * run)
            yield self.window(at, end, channels, dtype, threads)
            at = end

    def write_recovered(self, write: Callable[[bytes], object], chunk: int = 1 << 22) -> int:
        """Writes the recovered stream (``recover=True``): the header, the
        blocks of the complete frames as they are in the file, then a new
        index and footer; returns its size."""
        assert self.recovered is not None
        write(self.head)
        at, end = len(self.head), self.recovered["end"]
        while at < end:
            part = self._read(at, min(chunk, end - at))
            write(part)
            at += len(part)
        write(self.tail)
        return end + len(self.tail)
