"""Reading signals from files and writing them back, for the command line.

Audio goes through soundfile (the ``audio`` extra) when it is installed; the
standard library's ``wave`` reads integer PCM WAV without it.
"""

from __future__ import annotations

import wave
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

AUDIO_SUFFIXES = {".wav", ".flac", ".ogg", ".aiff", ".aif", ".au"}
RAW_SUFFIXES = {".f32": "<f4", ".f64": "<f8"}


class InputError(Exception):
    """A problem with a file the user named: reported as one line, exit code 1."""


@dataclass
class Signal:
    channels: list[np.ndarray]  # one 1-D float32/float64 array per channel
    sample_rate: int | None = None
    notes: list[str] = field(default_factory=list)


def _soundfile():
    try:
        import soundfile
    except (ImportError, OSError):
        return None
    return soundfile


def read_signal(path: str) -> Signal:
    p = Path(path)
    if not p.is_file():
        raise InputError(f"{path}: no such file")
    suffix = p.suffix.lower()
    if suffix == ".npy":
        return _read_npy(path)
    if suffix in RAW_SUFFIXES:
        data = np.fromfile(path, dtype=RAW_SUFFIXES[suffix])
        if data.size == 0:
            raise InputError(f"{path}: the file holds no samples")
        return Signal([data])
    if suffix in AUDIO_SUFFIXES:
        return _read_audio(path)
    raise InputError(f"{path}: unknown input type {suffix or '(none)'}; "
                     "expected .npy, .f32, .f64 or an audio file (.wav, .flac, ...)")


def _read_npy(path: str) -> Signal:
    try:
        x = np.load(path, allow_pickle=False)
    except (ValueError, OSError, EOFError) as e:
        raise InputError(f"{path}: not a readable .npy file ({e})") from None
    if not isinstance(x, np.ndarray):
        raise InputError(f"{path}: not a single array (an .npz archive?)")
    if x.ndim != 1:
        raise InputError(f"{path}: expected a 1-D array, got shape {x.shape}")
    if x.size == 0:
        raise InputError(f"{path}: the array is empty")
    notes = []
    if x.dtype.kind == "f" and x.dtype.itemsize in (4, 8):
        x = x.astype(x.dtype.newbyteorder("="), copy=False)
    elif x.dtype.kind in "biuf":
        notes.append(f"{path}: {x.dtype} samples converted to float32")
        x = x.astype(np.float32)
    else:
        raise InputError(f"{path}: {x.dtype} is not a numeric sample type")
    return Signal([x], notes=notes)


def _read_audio(path: str) -> Signal:
    sf = _soundfile()
    if sf is not None:
        try:
            data, rate = sf.read(path, dtype="float32", always_2d=True)
        except Exception as e:  # soundfile raises its own error types
            raise InputError(f"{path}: not a readable audio file ({e})") from None
        if data.shape[0] == 0:
            raise InputError(f"{path}: the recording holds no samples")
        return Signal([np.ascontiguousarray(data[:, c]) for c in range(data.shape[1])], int(rate))
    if not path.lower().endswith(".wav"):
        raise InputError(f"{path}: reading this audio format needs soundfile: pip install 'tolvarine[audio]'")
    return _read_wav_pcm(path)


def _read_wav_pcm(path: str) -> Signal:
    """Integer PCM WAV with the standard library (float WAV needs soundfile)."""
    try:
        with wave.open(path, "rb") as w:
            channels, width, rate = w.getnchannels(), w.getsampwidth(), w.getframerate()
            frames = w.readframes(w.getnframes())
    except (wave.Error, EOFError) as e:
        raise InputError(f"{path}: this WAV needs soundfile to be read ({e}): pip install 'tolvarine[audio]'") from None
    if width == 1:
        x = (np.frombuffer(frames, np.uint8).astype(np.float32) - 128.0) / 128.0
    elif width == 2:
        x = np.frombuffer(frames, "<i2").astype(np.float32) / 32768.0
    elif width == 3:
        raw = np.frombuffer(frames, np.uint8).reshape(-1, 3).astype(np.int32)
        v = raw[:, 0] | (raw[:, 1] << 8) | (raw[:, 2] << 16)
        x = np.where(v >= 1 << 23, v - (1 << 24), v).astype(np.float32) / float(1 << 23)
    elif width == 4:
        x = np.frombuffer(frames, "<i4").astype(np.float32) / float(1 << 31)
    else:
        raise InputError(f"{path}: unsupported sample width {width}")
    if x.size == 0:
        raise InputError(f"{path}: the recording holds no samples")
    x = x.reshape(-1, channels)
    return Signal([np.ascontiguousarray(x[:, c]) for c in range(channels)], rate)


def write_samples(path: str, samples: np.ndarray, sample_rate: int) -> None:
    suffix = Path(path).suffix.lower()
    if suffix == ".npy":
        np.save(path, samples)
    elif suffix == ".f32":
        samples.astype("<f4").tofile(path)
    elif suffix == ".wav":
        sf = _soundfile()
        if sf is None:
            raise InputError(f"{path}: writing WAV needs soundfile: pip install 'tolvarine[audio]'")
        sf.write(path, samples, sample_rate, subtype="FLOAT")
    else:
        raise InputError(f"{path}: unknown output type {suffix or '(none)'}; expected .npy, .f32 or .wav")
