"""Tolvarine as a zarr format 3 array-to-bytes codec (use it as ``serializer=``),
registered as ``"tolvarine"`` through zarr's ``zarr.codecs`` entry point so a
reopened array finds it. Same parameters and streams as
``tolvarine.codec.Tolvarine``; the array's own dtype (float32 or float64)
comes back on decode."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass
from functools import cached_property

import numpy as np
from zarr.abc.codec import ArrayBytesCodec
from zarr.core.common import parse_named_configuration

from . import codec as _codec
from ._bound import recorded
from . import _engine

__all__ = ["Tolvarine"]


@dataclass(frozen=True)
class Tolvarine(ArrayBytesCodec):
    """Compression of float and integer chunks, from coarse bounds down to
    exact; see ``tolvarine.codec.Tolvarine`` for the parameters and the
    error bound."""

    is_fixed_size = False

    method: str = "cdf97"
    scale: int | None = None
    cutoff: str = "low"
    coder: str = "auto"
    tolerance: float | None = None
    rms_tolerance: float | None = None
    mode: str = "small"
    axis: int = -1

    def __init__(self, *, method="cdf97", scale=None, cutoff="low", coder="auto", tolerance=None,
                 rms_tolerance=None, mode="small", axis=-1):
        checked = _codec.Tolvarine(method, scale, cutoff, coder, tolerance, rms_tolerance=rms_tolerance, mode=mode,
                                   axis=axis)
        object.__setattr__(self, "method", checked.method)
        object.__setattr__(self, "scale", checked.scale)
        object.__setattr__(self, "cutoff", checked.cutoff)
        object.__setattr__(self, "coder", checked.coder)
        object.__setattr__(self, "tolerance", checked.tolerance)
        object.__setattr__(self, "rms_tolerance", checked.rms_tolerance)
        object.__setattr__(self, "mode", checked.mode)
        object.__setattr__(self, "axis", checked.axis)

    @classmethod
    def from_dict(cls, data):
        _, configuration = parse_named_configuration(data, "tolvarine", require_configuration=False)
        return cls(**(configuration or {}))

    def to_dict(self):
        return {"name": "tolvarine", "configuration": {
            "method": self.method, "scale": self.scale, "cutoff": self.cutoff, "coder": self.coder,
            "tolerance": self.tolerance, "rms_tolerance": self.rms_tolerance, "mode": self.mode,
            **({"axis": self.axis} if self.axis != -1 else {})}}

    def evolve_from_array_spec(self, array_spec):
        dtype = array_spec.dtype.to_native_dtype()
        if not recorded(dtype) or (dtype.kind in "iu" and self._codec("<f4").version == 1):
            raise TypeError(f"Tolvarine encodes float or integer arrays a stream records, not {dtype}")
        return self

    @cached_property
    def _numcodecs(self):
        return {}

    def _codec(self, dtype):
        """The numcodecs codec for chunks of a dtype: made once per codec object
        and dtype, with the same settings, already checked."""
        key = np.dtype(dtype).newbyteorder("<").str
        if key not in self._numcodecs:
            self._numcodecs[key] = _codec.Tolvarine(self.method, self.scale, self.cutoff, self.coder, self.tolerance,
                                                    rms_tolerance=self.rms_tolerance, mode=self.mode, dtype=key,
                                                    axis=self.axis)
        return self._numcodecs[key]

    def _decode_sync(self, chunk_bytes, chunk_spec):
        dtype = chunk_spec.dtype.to_native_dtype()
        out = np.empty(chunk_spec.shape, dtype=dtype.newbyteorder("="))
        codec = self._codec(dtype)
        codec.decode(chunk_bytes.as_array_like(), out=out)  # chunks run in parallel, one thread each
        if out.dtype != dtype:
            out = out.astype(dtype)
        return chunk_spec.prototype.nd_buffer.from_ndarray_like(out)

    def _encode_sync(self, chunk_array, chunk_spec):
        array = chunk_array.as_ndarray_like()
        stream = self._codec(array.dtype).encode(array)
        return chunk_spec.prototype.buffer.from_bytes(stream)

    async def _decode_single(self, chunk_bytes, chunk_spec):
        # The engine releases the interpreter lock: chunks decode in parallel.
        return await asyncio.to_thread(self._decode_sync, chunk_bytes, chunk_spec)

    async def _encode_single(self, chunk_array, chunk_spec):
        return await asyncio.to_thread(self._encode_sync, chunk_array, chunk_spec)

    def compute_encoded_size(self, input_byte_length, chunk_spec):
        raise NotImplementedError  # the size depends on the data
