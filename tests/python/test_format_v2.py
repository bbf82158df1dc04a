"""FORMAT.md is enough to read version 2: a reader written from it alone (in
plain Python, for one-level CDF 5/3 streams) decodes the package's streams to
the same bits, with either coder, corrections and exceptions included."""

import struct

import numpy as np
import pytest

import tolvarine
from tolvarine import _engine


def leb128(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


RATES = (1, 2, 2, 3, 3, 3, 4, 4, 4, 4, 5)


def context(s):
    return s if s <= 2 else 3 if s <= 4 else 4 if s <= 6 else 5 if s <= 9 else 6 if s <= 13 else 7


class RangeDecoder:
    def __init__(self, data):
        self.data, self.at, self.range = data, 4, 0xFFFFFFFF
        self.code = int.from_bytes(data[:4].ljust(4, b"\0"), "big")

    def next(self):
        byte = self.data[self.at] if self.at < len(self.data) else 0
        self.at += 1
        return byte

    def normalise(self):
        while self.range < 1 << 24:
            self.range = (self.range << 8) & 0xFFFFFFFF
            self.code = ((self.code << 8) | self.next()) & 0xFFFFFFFF

    def decide(self, probs, i):
        p, seen = probs[i]
        bound = (self.range >> 15) * p
        rate = RATES[min(seen, len(RATES) - 1)]
        if self.code < bound:
            self.range, bit = bound, 0
            p = p + ((32768 - p) >> rate)
        else:
            self.code -= bound
            self.range -= bound
            bit = 1
            p = p - (p >> rate)
        probs[i] = (min(max(p, 32), 32736), seen + 1)
        self.normalise()
        return bit

    def raw(self, count):
        value = 0
        for _ in range(count):
            self.range >>= 1
            bit = int(self.code >= self.range)
            if bit:
                self.code -= self.range
            value = (value << 1) | bit
            self.normalise()
        return value


def values(data, bands):
    """bands: (count, model) pairs."""
    rc, out = RangeDecoder(data), []
    models = [([[(16384, 0)] * 20 for _ in range(8)], [(16384, 0)] * 33) for _ in range(2)]
    for count, model in bands:
        unary, second = models[model]
        k1 = k2 = 0
        for _ in range(count):
            row = unary[context(k1 + k2)]
            k = 0
            while k < 32 and rc.decide(row, min(k, 19)):
                k += 1
            v = 0
            if k:
                m = 1
                if k >= 2:
                    m = (m << 1) | rc.decide(second, k)
                    m = (m << (k - 2)) | rc.raw(k - 2)
                v = -m if rc.raw(1) else m
            out.append(v)
            k1, k2 = k, k1
    return out


def token_value(t, raw):
    """A token and its raw-bits reader to the value it stands for."""
    if t < 16:
        u = t
    else:
        w = (t - 16) // 2 + 5
        u = ((2 + (t & 1)) << (w - 2)) + raw(w - 2)
    return (u >> 1) ^ -(u & 1)


def table_part(data, bands, lanes):
    """A table part on `lanes` rANS states: flags, the value-coder stream of the other bands, tables,
    rANS, raw bits."""
    flag_bytes = (len(bands) + 7) // 8
    table = [bool(data[j // 8] >> (j % 8) & 1) for j in range(len(bands))]
    length, at = leb128(data, flag_bytes)
    rest = iter(values(data[at:at + length], [b for b, t in zip(bands, table) if not t]))
    at += length
    tables = []
    for _ in range(sum(table)):
        count, at = leb128(data, at)
        freqs = []
        for _ in range(count):
            f, at = leb128(data, at)
            freqs.append(f)
        assert sum(freqs) == 4096 and max(freqs) < 4096
        starts = [sum(freqs[:t]) for t in range(count)]
        tables.append((freqs, starts, [t for t in range(count) for _ in range(freqs[t])]))
    length, at = leb128(data, at)
    r = data[at:at + length]
    states = list(struct.unpack_from(f"<{lanes}I", r)) if length else []
    words = iter(struct.unpack_from(f"<{(length - 4 * lanes) // 2}H", r, 4 * lanes)) if length else iter(())
    bits = int.from_bytes(data[at + length:], "little")
    used = 0

    def raw(k):
        nonlocal used
        v = (bits >> used) & ((1 << k) - 1)
        used += k
        return v

    out, i, tables = [], 0, iter(tables)
    for (count, _), is_table in zip(bands, table):
        if not is_table:
            out.extend(next(rest) for _ in range(count))
            continue
        freqs, starts, owner = next(tables)
        for _ in range(count):
            x = states[i % lanes]
            slot = x & 4095
            t = owner[slot]
            x = freqs[t] * (x >> 12) + slot - starts[t]
            if x < 1 << 16:
                x = (x << 16) | next(words)
            states[i % lanes] = x
            out.append(token_value(t, raw))
            i += 1
    assert all(s == 1 << 16 for s in states) and next(words, None) is None
    assert (used + 7) // 8 == len(data) - at - length
    return out


def sections_of(stream):
    """The three sections after the 56-byte header: (coder, bytes) each."""
    sections, at = [], 56
    for _ in range(3):
        coder = stream[at]
        length, at = leb128(stream, at + 1)
        sections.append((coder, stream[at:at + length]))
        at += length
    return sections


def replace_exceptions(out, data):
    """Runs of stored samples: a count, then gap, length less one and the source's bits of each."""
    count, at = leb128(data, 0)
    position = 0
    for _ in range(count):
        gap, at = leb128(data, at)
        extra, at = leb128(data, at)
        out[position + gap:position + gap + extra + 1] = np.frombuffer(data[at:at + out.itemsize],
                                                                      out.dtype.newbyteorder("<"))[0]
        at += out.itemsize
        position += gap + extra + 1


def coded(coder, data, bands):
    """A part of coder 1 (values), 3 (table, four states) or 5 (table, sixteen states)."""
    return values(data, bands) if coder == 1 else table_part(data, bands, {3: 4, 5: 16}[coder])


def read(stream):
    """A version-2 reader for one-level cf53 streams, from FORMAT.md alone."""
    assert stream[:5] == b"TOLV\x02"
    source, flags, method, levels = stream[5:9]
    assert flags == 0 and method == 0 and levels == 1
    (n,) = struct.unpack_from("<Q", stream, 16)
    offset, rng = struct.unpack_from("<dd", stream, 24)
    mean, step = struct.unpack_from("<ff", stream, 40)
    (correction_step,) = struct.unpack_from("<d", stream, 48)
    sections = sections_of(stream)
    m = max(n, 6)
    na, nd = max((m + 1) // 2, 2), max(m // 2, 1)
    coder, base = sections[0]
    first, at = leb128(base, 0)
    q = coded(coder, base[at:at + first], [(na, 0), (nd, 1)])
    f32 = np.float32
    c = np.array(q, np.float64).astype(f32) * f32(step)
    a, d = c[:na], c[na:]
    # cf53, one level: a' = a + (-0.25) * (d[i-1] + d[i]), d' = d + 0.5 * (a'[i] + a'[i+1]).
    dl = np.concatenate([d[:1], d])[:na]
    dr = np.concatenate([d, d[-1:]])[:na]
    a2 = a + f32(-0.25) * (dl + dr)
    ar = np.concatenate([a2[1:], a2[-1:]])[:nd]
    d2 = d + f32(0.5) * (a2[:nd] + ar)
    x = np.empty(na + nd, f32)
    x[0:2 * nd:2], x[1:2 * nd:2] = a2[:nd], d2
    if (na + nd) % 2:
        x[-1] = a2[na - 1]
    y = (x[:n].astype(np.float64) + np.float64(mean)) * rng + offset
    if sections[1][0] in (1, 3, 5):
        coder, corrections = sections[1]
        first, at = leb128(corrections, 0)
        c = (coded(coder, corrections[at:at + first], [(n // 2, 0)])
             + coded(coder, corrections[at + first:], [(n - n // 2, 0)]))
        y = y + np.array(c, np.float64) * correction_step
    out = y.astype(np.float32) if source == 1 else y
    if sections[2][0] == 2:
        replace_exceptions(out, sections[2][1])
    return out


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("bounds", [{"tolerance": 1e-3}, {"tolerance": 0.2}, {"rms_tolerance": 0.01}])
# The table coder on four states below 2^17 values a section, on sixteen from there.
@pytest.mark.parametrize("coder,n,byte", [("values", 1000, 1), ("table", 9000, 3), ("table", 140000, 5)])
def test_a_reader_from_the_format_alone_gives_the_same_bits(dtype, bounds, coder, n, byte):
    rng = np.random.default_rng(3)
    x = (np.cumsum(rng.standard_normal(n)) * 0.1 + 50).astype(dtype)
    x[[10, 11, 12, 500]] = [np.nan, np.nan, np.inf, np.frombuffer(b"\x01\x00\xc0\x7f", "<f4")[0]]
    stream = _engine.encode_within(x, method="cdf53", levels=1, coder=coder, **bounds)[0]
    assert stream[56] == byte
    expected = tolvarine.decompress(stream)
    ours = read(stream)
    bits = np.uint32 if dtype == np.float32 else np.uint64
    assert ours.dtype == expected.dtype and np.array_equal(ours.view(bits), expected.view(bits))
    if "tolerance" in bounds and bounds["tolerance"] < 0.01:
        assert _engine.header(stream)["correction_step"] > 0  # the corrections were read too


SOURCES = {1: "<f4", 2: "<f8", 3: "<i1", 4: "<u1", 5: "<i2", 6: "<u2", 7: "<i4", 8: "<u4", 9: "<i8"}


def signed64(v):
    v &= (1 << 64) - 1
    return v - (1 << 64) if v >> 63 else v


def read_predicted(stream):
    """A version-2 reader for predicted streams (method 4), grids included, from FORMAT.md alone."""
    assert stream[:5] == b"TOLV\x02" and stream[6:9] == b"\x00\x04\x01"
    source = stream[5]
    (n,) = struct.unpack_from("<Q", stream, 16)
    (divisor,) = struct.unpack_from("<d", stream, 32)
    (step,) = struct.unpack_from("<d", stream, 48)
    sections = sections_of(stream)
    grid = divisor > 0 or step > 0
    width = 64 if grid else 8 * np.dtype(SOURCES[source]).itemsize
    unsigned = not grid and source in (4, 6, 8)
    is_float = not grid and source in (1, 2)
    assert sections[0][0] == 4
    p = sections[0][1]
    S, at = leb128(p, 0)
    Q, at = leb128(p, at)
    z, coder = p[at], p[at + 1]
    at += 2
    V = width - z
    lo, hi = (0, (1 << V) - 1) if unsigned else (-(1 << (V - 1)), (1 << (V - 1)) - 1)
    segments = []
    for _ in range(-(-n // S)):
        order = p[at]
        at += 1
        if order == 255:
            c, q = segments[-1][0], segments[-1][1]
        else:
            q = p[at]
            at += 1
            c = []
            for _ in range(order):
                u, at = leb128(p, at)
                c.append(u >> 1 if u % 2 == 0 else -((u + 1) >> 1))
        segments.append((c, q, p[at]))
        at += 1
    length, at = leb128(p, at)
    high = coded(coder, p[at:at + length], [(n, 0)])
    at += length
    low_bits = sum(min(S, n - k * S) * r for k, (_, _, r) in enumerate(segments))
    low = int.from_bytes(p[at:at + (low_bits + 7) // 8], "little")
    escapes = p[at + (low_bits + 7) // 8:]

    def reduce(v):
        v %= 1 << V
        return v if unsigned or v < 1 << (V - 1) else v - (1 << V)

    y, bit, escaped = [], 0, 0
    for i in range(n):
        c, q, r = segments[i // S]
        if not c:
            pred = 0
        elif i < len(c):
            pred = y[i - 1] if i else 0
        else:
            pred = signed64(sum(cj * y[i - 1 - j] for j, cj in enumerate(c))) >> q
        if high[i] == -(1 << 31):
            (e,) = struct.unpack_from("<q", escapes, 8 * escaped)
            escaped += 1
        else:
            e = high[i] * (1 << r) + (low >> bit & ((1 << r) - 1))
        bit += r
        if Q == 1:
            y.append(reduce(signed64(pred + e)))
        else:
            y.append(min(max(min(max(pred, lo), hi) + e * Q, lo), hi))
    patterns = []
    for v in y:
        if is_float and v < 0:
            v ^= (1 << (V - 1)) - 1
        patterns.append((v % (1 << V)) << z)
    if grid:
        k = [signed64(v) for v in patterns]
        values = [float(kk) / divisor if divisor > 0 else float(kk) * step for kk in k]
        out = np.array(values, np.float64).astype(SOURCES[source])
    else:
        size = width // 8
        out = np.frombuffer(b"".join(v.to_bytes(size, "little") for v in patterns), SOURCES[source]).copy()
    if sections[2][0] == 2:
        replace_exceptions(out, sections[2][1])
    return out.astype(out.dtype.newbyteorder("="))


def predicted_cases():
    rng = np.random.default_rng(8)
    walk = np.cumsum(rng.integers(-60, 61, 9000))
    spiky = (walk + 2000).astype(np.int16)
    spiky[[0, 4500]] = [32767, -32768]
    grid32 = ((walk - 1024) / 200).astype(np.float32)
    grid32[300:340] = np.nan
    grid32[[7000, 7001]] = [0.1234567, -0.0]
    yield "int16 exact", spiky, {"tolerance": 0}
    yield "int16 within 3", spiky, {"tolerance": 3}
    yield "uint8", (walk % 256).astype(np.uint8), {"tolerance": 0}
    yield "int64", walk.astype(np.int64) << 20, {"tolerance": 0}
    yield "float32 bits", np.sin(np.arange(6000) / 30).astype(np.float32), {"tolerance": 0}
    yield "float32 grid", grid32, {"tolerance": 0}
    yield "float64 decimals", np.round(walk / 100 + 0.0, 2), {"tolerance": 0.001}
    yield "float64 product", walk * 0.005, {"tolerance": 0}


@pytest.mark.parametrize("mode", ["fast", "small"])
def test_a_reader_from_the_format_alone_reads_predicted_streams(mode):
    for name, x, bounds in predicted_cases():
        stream = tolvarine.compress_within(x, mode=mode, **bounds)
        assert stream[7] == 4, name
        expected, ours = tolvarine.decompress(stream), read_predicted(stream)
        assert ours.dtype == expected.dtype and ours.tobytes() == expected.tobytes(), name
        if name.startswith("float") and name != "float32 bits":
            assert tolvarine.info(stream)["grid_step"] is not None, name
