"""Reading signals from files or standard input and writing them back, for the
command line.

Audio goes through soundfile (the ``audio`` extra) when it is installed; the
standard library's ``wave`` reads integer PCM WAV without it. Outputs are
written to a temporary file beside the target and renamed into place when
complete, so a failure or Ctrl-C never leaves half a file, and an existing
file is replaced only when asked.
"""

from __future__ import annotations

import io
import os
import stat
import sys
import tempfile
import wave
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from ._bound import recorded
from ._formats import INPUT_FORMATS, OUTPUT_FORMATS, STDIO  # noqa: F401  (the command line's names, here too)

AUDIO_SUFFIXES = {".wav", ".flac", ".ogg", ".aiff", ".aif", ".au"}
RAW_DTYPES = {"f32": "<f4", "f64": "<f8"}
# Audio kept as integers where the file holds integers (for version-2
# streams): soundfile reads 8-bit samples into the top byte of int16 and
# 24-bit ones into the top bytes of int32, zeros a stream stores for nothing.
PCM_DTYPES = {"PCM_S8": "int16", "PCM_U8": "int16", "PCM_16": "int16", "PCM_24": "int32", "PCM_32": "int32",
              "DOUBLE": "float64"}


class InputError(Exception):
    """A problem with a file the user named or a write that failed: one line, exit code 1."""


@dataclass
class Signal:
    channels: list[np.ndarray]  # one 1-D array per channel: float32/float64, or integers a stream records
    sample_rate: int | None = None
    notes: list[str] = field(default_factory=list)
    source_bytes: int = 0  # the size of what was read, for ratios


def display_name(path: str) -> str:
    return "standard input" if path == STDIO else path


def _soundfile():
    try:
        import soundfile
    except (ImportError, OSError):
        return None
    return soundfile


def audio_errors() -> tuple[type[BaseException], ...]:
    """The audio library's own error types (empty without it)."""
    sf = _soundfile()
    return (sf.SoundFileError,) if sf is not None and hasattr(sf, "SoundFileError") else ()


def read_bytes(path: str, limit: int = -1) -> bytes:
    """The bytes of a file or of standard input (the first `limit` only, if given)."""
    try:
        if path == STDIO:
            return sys.stdin.buffer.read(limit)
        with open(path, "rb") as f:
            return f.read(limit)
    except OSError as e:
        raise InputError(f"{display_name(path)}: {e.strerror or e}") from None


def _sniff(head: bytes) -> str | None:
    if head.startswith(b"\x93NUMPY"):
        return "npy"
    if head[:4] in (b"RIFF", b"RIFX", b"RF64"):
        return "wav"
    if head.startswith(b"fLaC"):
        return "flac"
    if head.startswith(b"OggS"):
        return "ogg"
    if head.startswith(b"FORM"):
        return "aiff"
    return None


def input_format(path: str, fmt: str | None) -> str:
    """The format of an input: given, from the suffix, or (standard input) from its first bytes."""
    if fmt is not None:
        return fmt
    suffix = Path(path).suffix.lower().lstrip(".")
    if path != STDIO:
        if suffix in ("npy", "f32", "f64"):
            return suffix
        if f".{suffix}" in AUDIO_SUFFIXES:
            return "audio"
        raise InputError(f"{path}: unknown input type {'.' + suffix if suffix else '(none)'}; "
                         "expected .npy, .f32, .f64 or an audio file (.wav, .flac, ...), or give --format")
    return "sniff"


def read_signal(path: str, fmt: str | None = None, integers: bool = False) -> Signal:
    """The signal in a file, or on standard input for ``-``: as float32 or
    float64, or with `integers` the integers a file holds kept as they are."""
    kind = input_format(path, fmt)
    name = display_name(path)
    if path == STDIO:
        data = read_bytes(path)
        if kind == "sniff":
            kind = _sniff(data[:12])
            if kind is None:
                raise InputError("standard input: not .npy or audio; give --format f32 or f64 for raw samples")
        source, size = io.BytesIO(data), len(data)
    else:
        if not Path(path).is_file():
            raise InputError(f"{path}: no such file")
        source, size = path, os.path.getsize(path)
    if kind == "npy":
        signal = _read_npy(source, name, size, integers)
    elif kind in RAW_DTYPES:
        data = source.getvalue() if isinstance(source, io.BytesIO) else read_bytes(path)
        x = np.frombuffer(data, dtype=RAW_DTYPES[kind], count=len(data) // np.dtype(RAW_DTYPES[kind]).itemsize)
        if x.size == 0:
            raise InputError(f"{name}: holds no samples")
        signal = Signal([x])
    else:
        signal = _read_audio(source, name, kind, integers)
    signal.source_bytes = size
    return signal


def _npy_header(f, name: str, size: int):
    """(shape, dtype) from an .npy header, refused unless the file holds that much data."""
    fmt = np.lib.format
    try:
        version = fmt.read_magic(f)
        reader = fmt.read_array_header_1_0 if version == (1, 0) else fmt.read_array_header_2_0
        shape, _, dtype = reader(f)
    except (ValueError, OSError, EOFError, SyntaxError) as e:
        raise InputError(f"{name}: not a readable .npy file ({e})") from None
    count = int(np.prod(shape, dtype=object))
    needed = count * dtype.itemsize
    if needed > size - f.tell():
        raise InputError(f"{name}: the header declares {count} values ({needed} bytes) but only "
                         f"{size - f.tell()} bytes follow it")
    return shape, dtype


def _npy_samples(shape, dtype: np.dtype, name: str, integers: bool = False) -> list[str]:
    """Refuses what is not a non-empty 1-D numeric array; the notes on its samples."""
    if len(shape) != 1:
        raise InputError(f"{name}: expected a 1-D array, got shape {tuple(shape)}")
    if shape[0] == 0:
        raise InputError(f"{name}: the array is empty")
    if dtype.kind == "f" and dtype.itemsize in (4, 8):
        return []
    if integers and dtype.kind in "iu" and recorded(dtype):
        return []
    if dtype.kind not in "biuf":
        raise InputError(f"{name}: {dtype} is not a numeric sample type")
    return [f"{name}: {dtype} samples converted to float32"]


def _read_npy(source, name: str, size: int, integers: bool = False) -> Signal:
    try:
        if isinstance(source, io.BytesIO):
            _npy_header(source, name, size)
            source.seek(0)
            x = np.load(source, allow_pickle=False)
        else:
            with open(source, "rb") as f:
                _npy_header(f, name, size)
            x = np.load(source, allow_pickle=False)
    except (ValueError, OSError, EOFError) as e:
        raise InputError(f"{name}: not a readable .npy file ({e})") from None
    if not isinstance(x, np.ndarray):
        raise InputError(f"{name}: not a single array (an .npz archive?)")
    notes = _npy_samples(x.shape, x.dtype, name, integers)
    x = x.astype(x.dtype.newbyteorder("=") if not notes else np.float32, copy=False)
    return Signal([x], notes=notes)


def audio_dtype(subtype: str, integers: bool) -> np.dtype:
    """The dtype soundfile reads a file of this subtype into: float32, or
    with `integers` the integers (or float64) it holds."""
    return np.dtype(PCM_DTYPES.get(subtype, "float32") if integers else "float32")


def _read_audio(source, name: str, kind: str, integers: bool = False) -> Signal:
    sf = _soundfile()
    if sf is not None:
        try:
            with sf.SoundFile(source) as f:
                data = f.read(dtype=audio_dtype(f.subtype, integers).name, always_2d=True)
                rate = f.samplerate
        except Exception as e:  # soundfile raises its own error types
            raise InputError(f"{name}: not a readable audio file ({e})") from None
        if data.shape[0] == 0:
            raise InputError(f"{name}: the recording holds no samples")
        return Signal([np.ascontiguousarray(data[:, c]) for c in range(data.shape[1])], int(rate))
    wav = kind == "wav" or (kind == "audio" and str(source).lower().endswith(".wav"))
    if not wav:
        raise InputError(f"{name}: reading this audio format needs soundfile: pip install 'tolvarine[audio]'")
    return read_wav_pcm(source, name, integers)


def read_wav_pcm(source, name: str, integers: bool = False) -> Signal:
    """Integer PCM WAV with the standard library (float WAV needs soundfile),
    scaled to -1..1 as soundfile scales it, or with `integers` as soundfile
    reads it into integers."""
    try:
        with wave.open(source, "rb") as w:
            channels, width, rate = w.getnchannels(), w.getsampwidth(), w.getframerate()
            frames = w.readframes(w.getnframes())
    except (wave.Error, EOFError) as e:
        raise InputError(f"{name}: this WAV needs soundfile to be read ({e}): pip install 'tolvarine[audio]'") from None
    # The integers soundfile reads: 8- and 16-bit samples in int16, 24- and
    # 32-bit ones in int32, each in the top bits; as floats, scaled to -1..1.
    if width == 1:
        x = ((np.frombuffer(frames, np.uint8).astype(np.int16) - 128) << 8).astype(np.int16)
    elif width == 2:
        x = np.frombuffer(frames, "<i2").astype(np.int16)
    elif width == 3:
        raw = np.frombuffer(frames, np.uint8).reshape(-1, 3).astype(np.int32)
        x = (raw[:, 0] << 8) | (raw[:, 1] << 16) | (raw[:, 2] << 24)
    elif width == 4:
        x = np.frombuffer(frames, "<i4").astype(np.int32)
    else:
        raise InputError(f"{name}: unsupported sample width {width}")
    if not integers:
        x = x.astype(np.float32) / np.float32(32768.0 if x.dtype == np.int16 else 2.0**31)
    if x.size == 0:
        raise InputError(f"{name}: the recording holds no samples")
    x = x.reshape(-1, channels)
    return Signal([np.ascontiguousarray(x[:, c]) for c in range(channels)], rate)


class Source:
    """A signal read a run of samples at a time: `channels` channels of
    `samples` samples each, native float32 or float64 (`dtype`), so that a
    file larger than memory can be compressed frame by frame."""

    channels: int = 1
    samples: int = 0
    dtype: np.dtype = np.dtype(np.float32)
    sample_rate: int | None = None
    source_bytes: int = 0
    notes: list[str]

    def read(self, count: int) -> np.ndarray:
        """The next `count` samples of every channel: (channels, count), C-contiguous."""
        raise NotImplementedError

    def close(self) -> None:
        pass


class ArraySource(Source):
    """A signal already in memory."""

    def __init__(self, signal: Signal, channels: list[np.ndarray]):
        widest = max(c.dtype.itemsize for c in channels)
        kept = channels[0].dtype
        if kept.kind in "iu" and all(c.dtype == kept for c in channels):
            self.dtype = kept.newbyteorder("=")
        else:
            self.dtype = np.dtype(np.float64 if widest == 8 else np.float32)
        self.lanes = channels
        self.channels, self.samples = len(channels), channels[0].size
        self.sample_rate, self.source_bytes, self.notes = signal.sample_rate, signal.source_bytes, signal.notes
        self.at = 0

    def read(self, count: int) -> np.ndarray:
        out = np.empty((self.channels, count), self.dtype)
        for c, lane in enumerate(self.lanes):
            out[c] = lane[self.at:self.at + count]
        self.at += count
        return out


class FileSource(Source):
    """Samples of one dtype stored one after the other from an offset of a
    file (raw samples, or the data of a 1-D .npy)."""

    def __init__(self, path: str, offset: int, count: int, stored: np.dtype, notes: list[str], size: int):
        self.file = open(path, "rb")
        self.file.seek(offset)
        self.stored = stored
        wide = stored.kind == "f" and stored.itemsize == 8
        kept = stored.kind in "iu" and not notes  # integers a stream records
        self.dtype = stored.newbyteorder("=") if kept else np.dtype(np.float64 if wide else np.float32)
        self.samples, self.notes, self.source_bytes, self.name = count, notes, size, path

    def read(self, count: int) -> np.ndarray:
        raw = np.empty(count, self.stored)
        view = memoryview(raw).cast("B")
        got = self.file.readinto(view)
        if got != view.nbytes:
            raise InputError(f"{self.name}: the file ended early (was it changed while being read?)")
        return raw.astype(self.dtype, copy=False).reshape(1, count)

    def close(self) -> None:
        self.file.close()


class AudioSource(Source):
    """An audio file read through soundfile, block by block: integer PCM as
    integers (see PCM_DTYPES), the rest as float32."""

    def __init__(self, path: str, name: str):
        sf = _soundfile()
        try:
            self.file = sf.SoundFile(path)
        except Exception as e:  # soundfile raises its own error types
            raise InputError(f"{name}: not a readable audio file ({e})") from None
        self.channels, self.samples = self.file.channels, self.file.frames
        self.dtype = audio_dtype(self.file.subtype, True)
        self.sample_rate, self.notes, self.name = int(self.file.samplerate), [], name
        self.source_bytes = os.path.getsize(path)
        if self.samples <= 0:
            self.file.close()
            raise InputError(f"{name}: the recording holds no samples")

    def read(self, count: int) -> np.ndarray:
        try:
            block = self.file.read(count, dtype=self.dtype.name, always_2d=True)
        except Exception as e:
            raise InputError(f"{self.name}: not a readable audio file ({e})") from None
        if block.shape[0] != count:
            raise InputError(f"{self.name}: the recording ended early (was it changed while being read?)")
        return np.ascontiguousarray(block.T)

    def close(self) -> None:
        self.file.close()


def open_source(path: str, fmt: str | None = None) -> Source:
    """A signal to be read a run at a time, integers kept as integers: from
    the file itself for raw samples, .npy and (with soundfile) audio; read
    whole otherwise (standard input, and WAV through the standard library)."""
    kind = input_format(path, fmt)
    if path == STDIO or (kind not in ("npy", *RAW_DTYPES) and _soundfile() is None):
        signal = read_signal(path, fmt, integers=True)
        return ArraySource(signal, signal.channels)
    if not Path(path).is_file():
        raise InputError(f"{path}: no such file")
    size = os.path.getsize(path)
    if kind in RAW_DTYPES:
        stored = np.dtype(RAW_DTYPES[kind])
        count = size // stored.itemsize
        if count == 0:
            raise InputError(f"{path}: holds no samples")
        return FileSource(path, 0, count, stored, [], size)
    if kind == "npy":
        with open(path, "rb") as f:
            shape, dtype = _npy_header(f, path, size)
            offset = f.tell()
        if dtype.hasobject:
            raise InputError(f"{path}: {dtype} is not a numeric sample type")
        return FileSource(path, offset, shape[0], dtype, _npy_samples(shape, dtype, path, True), size)
    return AudioSource(path, path)


def output_format(path: str, fmt: str | None) -> str:
    """The format of a decompressed output: given, or from the suffix (.npy for standard output)."""
    if fmt is not None:
        return fmt
    if path == STDIO:
        return "npy"
    suffix = Path(path).suffix.lower().lstrip(".")
    if suffix not in OUTPUT_FORMATS:
        raise InputError(f"{path}: unknown output type {'.' + suffix if suffix else '(none)'}; "
                         "expected .npy, .f32, .f64, .wav or .flac, or give --format")
    return suffix


def pcm_subtype(dtype: np.dtype, fmt: str, name: str, low_byte_zero) -> str:
    """The subtype that holds samples of `dtype` exactly in a WAV or FLAC
    file: floats as float WAV, 16-bit integers as 16-bit PCM, 32-bit ones as
    24-bit PCM when every sample's low byte is zero (as soundfile reads
    24-bit files) or else 32-bit, and 16-bit integers whose low byte is
    always zero as 8-bit PCM. low_byte_zero() says whether it is (asked
    only when it matters)."""
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        if fmt == "flac":
            raise InputError(f"{name}: FLAC holds integer samples, and these are {dtype.name}: "
                             "write .wav, .npy or raw samples")
        return "DOUBLE" if dtype.itemsize == 8 else "FLOAT"
    if dtype.name == "int16":
        return ("PCM_S8" if fmt == "flac" else "PCM_U8") if low_byte_zero() else "PCM_16"
    if dtype.name == "int32":
        if low_byte_zero():
            return "PCM_24"
        if fmt == "flac":
            raise InputError(f"{name}: FLAC holds at most 24-bit samples, and these use all 32 bits: "
                             "write .wav, .npy or raw samples")
        return "PCM_32"
    raise InputError(f"{name}: {dtype.name} samples have no exact form in {fmt.upper()}: "
                     "write .npy or raw samples")


def sample_writer(samples: np.ndarray, fmt: str, sample_rate: int, name: str):
    """A function writing the samples in `fmt` to a binary file object."""
    if fmt == "npy":
        return lambda f: np.save(f, samples)
    if fmt in RAW_DTYPES:
        data = samples.astype(RAW_DTYPES[fmt], copy=False)
        return lambda f: f.write(memoryview(data).cast("B"))
    if _soundfile() is None:
        raise InputError(f"{name}: writing {fmt.upper()} needs soundfile: pip install 'tolvarine[audio]'")
    lanes = samples.T if samples.ndim == 2 else samples[None]  # (channels, count), as write_wav_runs takes them
    subtype = pcm_subtype(samples.dtype, fmt, name, lambda: not (samples & 0xFF).any())
    return lambda f: write_wav_runs(f, [lanes], sample_rate, lanes.shape[0], name, fmt, subtype)


def write_wav_runs(f, runs, sample_rate: int, channels: int, name: str, fmt: str = "wav",
                   subtype: str = "FLOAT") -> None:
    """A WAV (or FLAC) file of runs of (channels, count) samples, written as
    they come to a file that can seek back (the sizes in its header are
    patched at the end); gathered in memory first for a pipe."""
    sf = _soundfile()
    if sf is None:
        raise InputError(f"{name}: writing {fmt.upper()} needs soundfile: pip install 'tolvarine[audio]'")
    target = f if f.seekable() else io.BytesIO()
    with sf.SoundFile(target, "w", sample_rate, channels, subtype=subtype, format=fmt.upper()) as w:
        for run in runs:
            w.write(np.ascontiguousarray(run.T))
    if target is not f:
        f.write(target.getbuffer())


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def same_file(a: str, b: str) -> bool:
    """Whether two paths name one file (or would, once the second is written)."""
    if a == STDIO or b == STDIO:
        return False
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


def is_special(path: str) -> bool:
    """Whether `path` exists (through links) as something other than a regular file or a folder."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return not (stat.S_ISREG(mode) or stat.S_ISDIR(mode))


def _reader_gone(fd: int) -> bool:
    """Whether `fd` is a pipe whose reading end is closed."""
    import select

    try:
        if not stat.S_ISFIFO(os.fstat(fd).st_mode):
            return False
        poller = select.poll()
        poller.register(fd, select.POLLOUT)
        return any(events & select.POLLERR for _, events in poller.poll(0))
    except (OSError, AttributeError):  # no poll() on this platform
        return False


def write_output(path: str, write, force: bool) -> None:
    """Writes an output through write(binary file): to standard output for
    ``-``, else to a temporary file beside `path` renamed into place when
    complete. An existing `path` is replaced only with `force`; on any error or
    interruption nothing is left behind. An existing device, FIFO or socket
    is written into directly (with or without `force`), never replaced."""
    if path == STDIO:
        out = sys.stdout.buffer
        try:
            write(out)
            out.flush()
        except BrokenPipeError:
            raise
        except OSError as e:
            if _reader_gone(sys.stdout.fileno()):
                # NumPy's own writer reports a closed pipe as a short write:
                # it ends quietly, as any closed pipe does.
                raise BrokenPipeError(str(e)) from None
            # Keep Python from failing again on the same buffer at exit.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            raise InputError(f"standard output: {e.strerror or e}") from None
        return
    if is_special(path):
        # A device, FIFO or socket is written into, as -c writes standard
        # output: renaming a file over it would replace the device itself.
        try:
            with open(path, "wb") as out:
                write(out)
        except OSError as e:
            raise InputError(f"{path}: {e.strerror or e}") from None
        return
    target = Path(path)
    try:
        fd, tmp = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".part", dir=target.parent)
    except OSError as e:
        raise InputError(f"{path}: {e.strerror or e}") from None
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
        os.chmod(tmp, 0o666 & ~_umask())
        if force:
            os.replace(tmp, path)
        else:
            # A hard link never replaces a file that appeared meanwhile.
            try:
                os.link(tmp, path)
            except FileExistsError:
                raise InputError(f"{path}: already exists; use -f to overwrite") from None
            except OSError:
                if os.path.lexists(path):
                    raise InputError(f"{path}: already exists; use -f to overwrite") from None
                os.replace(tmp, path)
            else:
                os.unlink(tmp)
    except OSError as e:
        raise InputError(f"{path}: {e.strerror or e}") from None
    finally:
        if os.path.lexists(tmp):
            os.unlink(tmp)
