"""Tolvarine as a numcodecs codec, for zarr (format 2) and anything that picks
a compressor by codec id. Registered as ``"tolvarine"`` through the
``numcodecs.codecs`` entry point."""

from __future__ import annotations

import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray, ensure_ndarray_like, ndarray_copy

from . import _engine
from ._bound import MODES, SCALES, check_version, encode_within, native, recorded
from ._checks import MAX_SAMPLES, check_bound as _check_bound, check_samples
from .tolvarine import TolvrCompressionOptions

__all__ = ["Tolvarine"]


def _declared(stream):
    """What a stream of either version declares, from its header and index:
    its samples in all, the samples a decode holds at a time, its channels
    and the dtype it decodes to."""
    if _engine.is_version2(stream):
        facts = _engine.stream_info(stream)
        return (facts["channels"] * facts["samples"], min(facts["samples"], facts["frame_size"]), facts["channels"],
                np.dtype(facts["dtype"]))
    n = _engine.header(stream)["samples"]
    return n, n, 1, np.dtype(np.float32)

_FLOATS = ("<f4", "<f8")  # what version-1 streams decode to
# Version 2 also codes integer chunks, exactly or within a bound in counts.
_INTEGERS = ("|i1", "|u1", "<i2", "<u2", "<i4", "<u4", "<i8")


class Tolvarine(Codec):
    """Compression of float and integer chunks, from coarse bounds down to exact.

    Chunks are the unit of parallelism here (Dask's and zarr's threads run
    them side by side, with the interpreter lock released), so each chunk is
    coded on one thread.

    Each chunk is flattened in its memory order (C, or Fortran for a
    Fortran-ordered chunk, as zarr expects of a codec) and becomes one
    Tolvarine stream: a version-2 stream by default (float64 chunks stay
    float64, NaN fill values cost nothing and come back as NaN), or with
    ``version=1`` exactly the bytes ``compress_signal`` gives for the samples
    as float32.

    Parameters
    ----------
    method, scale, cutoff, coder
        As for ``TolvrCompressionOptions``. A ``scale`` asks for lossy coding
        with no bound: the max error is then about ``range * 2**-scale``
        times a small factor, relative to each chunk's own range (max - min).
        With neither a scale nor a bound (the default) version 2 keeps every
        chunk exactly, bit for bit; version 1, always lossy, takes scale 11.
        ``cutoff`` and ``coder`` are version-1 choices.
    tolerance, rms_tolerance
        An absolute max error and/or RMS error in the data's units. When
        either is given, ``scale`` is ignored and each chunk is encoded to
        meet the bounds on its finite samples, verified by decoding; a chunk
        that cannot meet them raises ValueError. NaN and infinities are
        replaced (see the README) and do not count towards the bounds.
        ``tolerance=0`` keeps every chunk exactly, bit for bit. Integer
        chunks (version 2) are held within bounds in counts, exactly below 1
        and with no bound.
    mode
        How bounds are met: ``"small"`` (default) lets the encoder round, zero
        and correct coefficients freely for a smaller stream; ``"fast"`` only
        picks the scale of the standard quantiser (``cutoff`` applies there),
        at a fraction of the encoding time.
    dtype
        "<f4" (default) or "<f8", or with version 2 an integer dtype ("|i1",
        "|u1", "<i2", "<u2", "<i4", "<u4", "<i8"). Untyped buffers given to ``encode`` (bytes,
        bytearray, byte arrays) are read as samples of this dtype, as
        numcodecs codecs do. Version-2 streams record their dtype and decode
        to it. Version-1 streams do not, and zarr format 2 does not tell a
        codec the array's dtype, so with ``version=1`` ``decode`` returns this
        dtype and ``encode`` refuses chunks of the other width (ValueError)
        rather than write what would not read back.
    axis
        Version 2: a C-ordered chunk of two or more dimensions is coded lane
        by lane along this axis (the time axis; default the last), each lane
        a channel with its own range and bound, so that channels sharing a
        chunk (an ECG in mV beside a PPG in counts) do not share one range.
        An axis other than the last needs 2-D chunks. Fortran-ordered chunks
        and version 1 code the chunk as one signal in memory order.
    version
        The stream version written: 2, or 1; by default 2 unless ``cutoff``
        or ``coder`` makes a version-1 choice (so configurations stored
        before version 2 existed keep their streams). Both are read.
    """

    codec_id = "tolvarine"

    def __init__(self, method="cdf97", scale=None, cutoff="low", coder="auto", tolerance=None, dtype="<f4",
                 rms_tolerance=None, mode="small", version=None, axis=-1):
        try:
            # The module's checks and messages.
            TolvrCompressionOptions(method, 11 if scale is None else scale, cutoff, coder)
        except OverflowError:
            raise ValueError(f"scale must be {SCALES.start}..{SCALES.stop - 1}, not {scale!r}") from None
        tolerance = _check_bound("tolerance", tolerance)
        rms_tolerance = _check_bound("rms_tolerance", rms_tolerance)
        if mode not in MODES:
            raise ValueError(f"mode must be 'fast' or 'small', not {mode!r}")
        version = check_version(version, cutoff, coder)
        if scale is None and (version == 1 or tolerance is not None or rms_tolerance is not None):
            scale = 11  # where a scale is always taken or never used: configurations as they always were
        dtype = np.dtype(dtype).newbyteorder("<").str
        if dtype not in _FLOATS + (_INTEGERS if version == 2 else ()):
            allowed = "'<f4' or '<f8'" + (", or an integer dtype a stream records" if version == 2 else "")
            raise ValueError(f"dtype must be {allowed}, not {dtype!r}")
        self.method = method
        self.scale = None if scale is None else int(scale)
        self.cutoff = cutoff
        self.coder = coder
        self.tolerance = tolerance
        self.rms_tolerance = rms_tolerance
        self.mode = mode
        self.dtype = dtype
        self.version = version
        if isinstance(axis, bool) or int(axis) != axis:
            raise ValueError(f"axis must be an integer, not {axis!r}")
        self.axis = int(axis)

    def encode(self, buf):
        array = ensure_ndarray_like(buf)
        one_byte_samples = self.dtype in ("|i1", "|u1") and array.dtype == np.dtype(self.dtype)
        if array.dtype.itemsize == 1 and array.dtype.kind in "uiSV" and not one_byte_samples:
            # Untyped memory (bytes, bytearray, a byte buffer): samples of `dtype`.
            array = np.frombuffer(ensure_contiguous_ndarray(buf), dtype=self.dtype)
        integer = array.dtype.kind in "iu"
        if not recorded(array.dtype) or (integer and self.version == 1):
            kinds = "float32 or float64" if self.version == 1 else "float or integer"
            raise TypeError(f"Tolvarine encodes {kinds} arrays a stream records, not {array.dtype}")
        if self.version == 1 and array.dtype.itemsize != np.dtype(self.dtype).itemsize:
            # The stream does not record the dtype and decode returns `dtype`:
            # a chunk of the other width would be written and never read back.
            other = "<f8" if array.dtype.itemsize == 8 else "<f4"
            raise ValueError(f"Tolvarine(dtype={self.dtype!r}) decodes to {np.dtype(self.dtype).name}, but this "
                             f"chunk is {array.dtype.name}: set dtype={other!r} for {array.dtype.name} arrays")
        if self.version == 2 and array.ndim >= 2 and array.flags.c_contiguous and array.size:
            return self._encode_lanes(array)
        flat = array.reshape(-1, order="A")  # memory order; copies only when it must
        if self._within(integer):
            return self._encode_within(flat)
        if self.version == 2:
            return _engine.encode2(native(flat), scale=self.scale, method=self.method)
        return _engine.encode(flat, self.method, 11 if self.scale is None else self.scale, self.cutoff, self.coder,
                              threads=1)

    def _within(self, integer):
        """Whether a chunk goes to the bounded encoder: a bound is set, it
        holds integers, or (version 2) no scale asks for loss."""
        return (self.tolerance is not None or self.rms_tolerance is not None or integer
                or (self.scale is None and self.version == 2))

    def _encode_within(self, samples):
        # With no bound every sample is kept exactly.
        bounded = self.tolerance is not None or self.rms_tolerance is not None
        return encode_within(samples, self.tolerance if bounded else 0, self.method, self.cutoff,
                             self.coder, threads=1, rms_tolerance=self.rms_tolerance, mode=self.mode,
                             version=self.version)

    def _lanes(self, shape):
        """(lanes, samples) of a chunk's shape, along the codec's axis."""
        axis = self.axis if self.axis >= 0 else len(shape) + self.axis
        if not 0 <= axis < len(shape):
            raise ValueError(f"axis {self.axis} is not an axis of a {len(shape)}-D chunk")
        if axis != len(shape) - 1 and len(shape) != 2:
            raise ValueError("an axis other than the last needs 2-D chunks")
        return axis

    def _encode_lanes(self, array):
        axis = self._lanes(array.shape)
        lanes = np.moveaxis(array, axis, -1).reshape(-1, array.shape[axis])
        integer = array.dtype.kind in "iu"
        if self._within(integer):
            return self._encode_within(lanes)
        return _engine.encode_frames(native(lanes).reshape(-1), channels=lanes.shape[0], scale=self.scale,
                                     method=self.method, threads=1)

    def decode(self, buf, out=None):
        stream = ensure_contiguous_ndarray(buf)
        # What the stream declares, checked before anything is decoded: the
        # size of `out` when given, else the package's cap.
        count, frame, channels, dtype = _declared(stream)
        target = None if out is None else np.asarray(out)
        if target is not None:
            # Samples, or bytes of the samples as decoded (an untyped buffer).
            widths = {np.dtype(self.dtype).itemsize, dtype.itemsize}
            if count != target.size and target.nbytes not in {count * w for w in widths}:
                raise ValueError(f"the stream holds {count} samples, but out has room for {target.size}")
        else:
            check_samples(count, frame, MAX_SAMPLES)
        if self.axis != -1 and _engine.is_version2(stream):
            # Lanes along another axis of a 2-D chunk: the stream holds them
            # as (lanes, samples); the chunk's memory wants them transposed.
            if channels > 1:
                decoded = _engine.decode(stream, threads=1).reshape(channels, -1).T.copy()
                return decoded if out is None else ndarray_copy(decoded.reshape(-1), out)
        if target is not None:
            decodes_into = (target.dtype.isnative and target.flags.writeable
                            and (target.flags.c_contiguous or target.flags.f_contiguous)
                            and (target.dtype.kind == "f" and target.dtype.itemsize in (4, 8)
                                 or (target.dtype.kind in "iu" and target.dtype == dtype)))
            if decodes_into:
                _engine.decode(stream, target.reshape(-1, order="A"), threads=1)  # a view of out's memory
                return out
            decoded = _engine.decode(stream, threads=1)
            same_kind = target.dtype.kind == "f" or target.dtype == decoded.dtype
            if same_kind and target.size == decoded.size and target.flags.writeable:
                np.copyto(target, decoded.reshape(target.shape))
                return out
            return ndarray_copy(decoded.astype(self.dtype, copy=False), out)
        decoded = _engine.decode(stream, threads=1)
        if _engine.is_version2(stream):
            return decoded  # in the dtype the stream records
        return decoded if self.dtype == "<f4" else decoded.astype(np.float64)

    def get_config(self):
        config = {"id": self.codec_id, "method": self.method, "scale": self.scale, "cutoff": self.cutoff,
                  "coder": self.coder, "tolerance": self.tolerance, "rms_tolerance": self.rms_tolerance,
                  "mode": self.mode, "dtype": self.dtype}
        if self.version != 1:
            # A version-1 codec keeps the configuration it had before version 2 existed.
            config["version"] = self.version
        if self.axis != -1:
            config["axis"] = self.axis
        return config

    @classmethod
    def from_config(cls, config):
        config = dict(config)
        config.pop("id", None)
        # Stored before version 2 existed: the array keeps getting the streams it has.
        config.setdefault("version", 1)
        return cls(**config)

    def __eq__(self, other):
        return isinstance(other, Tolvarine) and self.get_config() == other.get_config()

    def __hash__(self):
        return hash(tuple(sorted(self.get_config().items())))

    def __repr__(self):
        settings = ", ".join(f"{k}={v!r}" for k, v in self.get_config().items() if k != "id")
        return f"Tolvarine({settings})"
