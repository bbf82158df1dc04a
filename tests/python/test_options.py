import pickle
import copy

import numpy as np
import pytest

from tolvarine import TolvrCompressionOptions, compress_signal

X = np.sin(np.arange(2000, dtype=np.float32) * 0.05) + np.float32(0.01) * np.arange(2000, dtype=np.float32) % 3


def stream(opts=None):
    return compress_signal(X, opts)


def test_defaults_match_no_options():
    assert stream(TolvrCompressionOptions()) == stream()
    assert stream(TolvrCompressionOptions("cdf97", 11, "low", None)) == stream()
    assert stream(TolvrCompressionOptions(coder="auto")) == stream()


def test_positional_and_keyword_forms_agree():
    by_position = TolvrCompressionOptions("db4", 6, "high", "arans")
    by_keyword = TolvrCompressionOptions(coder="arans", cutoff="high", scale=6, method="db4")
    assert stream(by_position) == stream(by_keyword)
    assert stream(TolvrCompressionOptions(method="db4", scale=np.int64(8))) == stream(
        TolvrCompressionOptions(method="db4", scale=8)
    )


def test_each_choice_changes_the_stream():
    base = stream()
    for kwargs in ({"method": "cdf53"}, {"method": "sym4"}, {"scale": 9}, {"cutoff": "high"}, {"coder": "deflate"}):
        assert stream(TolvrCompressionOptions(**kwargs)) != base, kwargs


def test_str_subclass_accepted():
    class S(str):
        pass

    assert stream(TolvrCompressionOptions(method=S("sym4"))) == stream(TolvrCompressionOptions(method="sym4"))


M = "Unknown method {}, expected 'cdf97' or 'cdf53' or 'db4' or 'sym4'"
C = "Unknown cutoff level {}, expected 'low' or 'medium' or 'high'"
K = "Unknown coder {}, expected 'auto', 'deflate', 'arans'"


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"method": "CDF97"}, ValueError, M.format('"CDF97"')),
        ({"method": " cdf97"}, ValueError, M.format('" cdf97"')),
        ({"method": "cdf9"}, ValueError, M.format('"cdf9"')),
        ({"cutoff": "Low"}, ValueError, C.format('"Low"')),
        ({"coder": "none"}, ValueError, K.format('"none"')),
        ({"coder": "None"}, ValueError, K.format('"None"')),
        ({"scale": 5}, ValueError, "Only scaled 6..12 is supported, but it was 5"),
        ({"scale": 13}, ValueError, "Only scaled 6..12 is supported, but it was 13"),
        ({"scale": True}, ValueError, "Only scaled 6..12 is supported, but it was 1"),
        # Validation order: method, cut-off, scale, coder; conversion errors first.
        ({"method": "x", "scale": 99}, ValueError, M.format('"x"')),
        ({"cutoff": "x", "scale": 3}, ValueError, C.format('"x"')),
        ({"scale": 3, "coder": "x"}, ValueError, "Only scaled 6..12 is supported, but it was 3"),
        ({"method": "x", "scale": 300}, OverflowError, None),
        ({"scale": 256}, OverflowError, None),
        ({"scale": -1}, OverflowError, None),
        # Escaping of the caller's text.
        ({"method": 'a"b\nc\t\r\\\0'}, ValueError, M.format('"a\\"b\\nc\\t\\r\\\\\\0"')),
        ({"method": "caf\u00e9 'q'"}, ValueError, M.format("\"caf\u00e9 'q'\"")),
        ({"method": "e\u0301\u200b\u2028\u00a0\x7f"}, ValueError, M.format('"e\\u{301}\\u{200b}\\u{2028}\\u{a0}\\u{7f}"')),
        ({"method": "\ue000\U0001f600"}, ValueError, M.format('"\\u{e000}\U0001f600"')),
    ],
)
def test_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        TolvrCompressionOptions(**kwargs)
    if message is not None:
        assert info.value.args == (message,)


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"method": None}, "method"),
        ({"method": 1}, "method"),
        ({"cutoff": None}, "cutoff"),
        ({"coder": 3}, "coder"),
        ({"scale": 11.0}, "scale"),
        ({"scale": "11"}, "scale"),
        ({"scale": None}, "scale"),
        ({"method": 3, "scale": 300}, "method"),
    ],
)
def test_type_errors_name_the_parameter(kwargs, name):
    with pytest.raises(TypeError, match=name):
        TolvrCompressionOptions(**kwargs)


def test_binding_errors():
    with pytest.raises(TypeError):
        TolvrCompressionOptions("cdf97", 11, "low", None, 1)
    with pytest.raises(TypeError):
        TolvrCompressionOptions(level=3)
    with pytest.raises(TypeError):
        TolvrCompressionOptions("cdf97", method="cdf97")
    with pytest.raises(UnicodeEncodeError):
        TolvrCompressionOptions(method="\ud800")


def test_class_properties():
    cls = TolvrCompressionOptions
    assert cls.__name__ == "TolvrCompressionOptions"
    assert cls.__qualname__ == "TolvrCompressionOptions"
    assert cls.__module__ == "builtins"
    assert cls.__text_signature__ == '(method="cdf97", scale=11, cutoff="low", coder=None)'
    assert not cls.__doc__
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    o = cls()
    with pytest.raises(AttributeError):
        o.scale
    with pytest.raises(AttributeError):
        o.scale = 3
    # No comparison of its own: equality and hashing are object identity.
    assert cls.__eq__ is object.__eq__ and cls.__hash__ is object.__hash__
    assert o != cls() and hash(o) != hash(cls())
    with pytest.raises(TypeError):
        pickle.dumps(o)
    with pytest.raises(TypeError):
        copy.copy(o)
