"""The package's public names carry complete hints: mypy --strict accepts
their proper use and catches the mistakes a user makes."""

import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")

GOOD = """
    import numpy as np
    import numpy.typing as npt
    import tolvarine

    x = np.zeros(100, np.float32)
    a: bytes = tolvarine.compress_within(x, 0.01, mode="fast", sample_rate=250.0)
    b: bytes = tolvarine.compress_within(np.zeros((2, 50), np.int16), [1, 2], axis=-1, threads=1)
    c: bytes = tolvarine.compress_signal(x, tolvarine.TolvrCompressionOptions("db4", 10))
    y: npt.NDArray[np.float32] = tolvarine.decompress_signal(c)
    z: npt.NDArray[np.generic] = tolvarine.decompress(a, start=0, stop=10, channels=[0], threads=None)
    facts: dict[str, object] = tolvarine.info(b)
    with tolvarine.open("s.tolv", "w", channels=2, dtype="int16", sample_rate=250.0) as w:
        w.write(np.zeros((2, 50), np.int16))
    with tolvarine.open("s.tolv") as r:
        window: npt.NDArray[np.generic] = r[1, 10:20]
"""

BAD = {
    "tolvarine.compress_within(x, tolerence=0.1)": 'Unexpected keyword argument "tolerence"',
    'tolvarine.compress_within(x, 0.1, mode="fastest")': 'incompatible type "Literal[\'fastest\']"',
    'tolvarine.decompress("not bytes")': 'incompatible type "str"',
    "tolvarine.info(x)": "incompatible type",
    'tolvarine.open("s.tolv").write(x)': '"Reader" has no attribute "write"',
}


def mypy(tmp_path, source):
    (tmp_path / "use.py").write_text(textwrap.dedent(source))
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir",
                           str(tmp_path / ".cache"), "use.py"], capture_output=True, text=True, cwd=tmp_path)


def test_proper_use_passes_mypy_strict_and_mistakes_do_not(tmp_path):
    r = mypy(tmp_path, GOOD)
    assert r.returncode == 0, r.stdout
    header = "import numpy as np\nimport tolvarine\nx = np.zeros(10)\n"
    r = mypy(tmp_path, header + "\n".join(BAD))
    assert r.returncode == 1
    for line, (call, message) in enumerate(BAD.items(), start=4):
        assert f"use.py:{line}: error:" in r.stdout and message in r.stdout, (call, r.stdout)


def test_compress_within_is_listed():
    import tolvarine

    assert {"compress_within", "decompress", "info", "compress_signal", "open"} <= set(dir(tolvarine))
