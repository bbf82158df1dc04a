"""Running out of memory is an error, never an abort: compress and decompress
run in child processes under a sweep of address-space limits, and no run may
die by a signal."""

import subprocess
import sys

import pytest

resource = pytest.importorskip("resource")
if not sys.platform.startswith("linux"):
    pytest.skip("reads /proc/self/status", allow_module_level=True)

CHILD = r"""
import resource, sys
import numpy as np
import tolvarine
from tolvarine import TolvrCompressionOptions, compress_signal, decompress_signal, _engine
n = 1 << 22
x = (np.sin(np.arange(n, dtype=np.float32) / 300) + np.random.default_rng(0).standard_normal(n).astype(np.float32) * 0.01)
stream = compress_signal(x)
# The limit is what the process already maps plus a margin, so the sweep
# means the same on any machine.
vm = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize:"))
limit = (vm << 10) + (int(sys.argv[1]) << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
outcomes = []
for what, call in [
    ("compress arans", lambda: compress_signal(x, TolvrCompressionOptions(coder="arans"))),
    ("compress deflate", lambda: compress_signal(x, TolvrCompressionOptions(coder="deflate"))),
    ("decompress", lambda: decompress_signal(stream)),
    ("engine encode", lambda: _engine.encode(x, threads=2)),
    ("engine decode", lambda: _engine.decode(stream, threads=2)),
]:
    try:
        call()
        outcomes.append(what + ": ok")
    except (MemoryError, ValueError) as e:
        outcomes.append(what + ": " + type(e).__name__)
print("; ".join(outcomes))
"""


LIMITS_MB = range(0, 100, 6)


@pytest.mark.parametrize("limit_mb", LIMITS_MB)
def test_memory_sweep_never_aborts(limit_mb):
    # One child per limit, each a test of its own: a loaded machine slows each
    # one down, and no run waits on the others.
    run = subprocess.run(
        [sys.executable, "-c", CHILD, str(limit_mb)],
        capture_output=True,
        text=True,
        env={"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "PATH": ""},
        timeout=280,
    )
    # A negative code is death by a signal (abort, segfault).
    assert run.returncode >= 0, (limit_mb, run.returncode, run.stderr[-2000:])
    outcome = run.stdout.strip() or " ".join(run.stderr.strip().splitlines()[-1:])
    # The sweep reaches both ends: failures under the tightest limit, success under the loosest.
    if limit_mb == LIMITS_MB[0]:
        assert "MemoryError" in outcome or "ValueError" in outcome, outcome
    if limit_mb == LIMITS_MB[-1]:
        assert "decompress: ok" in outcome, outcome
