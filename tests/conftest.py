"""Shared fixtures: the level sub-packages this CPU can run, and test data."""
import importlib
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from sorvel import LEVELS

# CPU flags each x86-64 level needs beyond the previous one.
_LEVEL_FLAGS = {
    "x86_64_v2": {"cx16", "lahf_lm", "popcnt", "sse4_1", "sse4_2", "ssse3"},
    "x86_64_v3": {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"},
    "x86_64_v4": {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"},
}


def _cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


# Builds of some levels only (the sanitizer build) name them here.
_BUILT_LEVELS = os.environ.get("SORVEL_TEST_LEVELS", " ".join(LEVELS)).split()

# Under the sanitizer runtime (preloaded into the interpreter), allocations
# beyond an address-space limit do not reach operator new's bad_alloc.
SANITIZED = os.environ.get("SORVEL_SANITIZE") == "1"
needs_throwing_new = pytest.mark.skipif(
    SANITIZED, reason="the sanitizer runtime reserves address space; no bad_alloc under a limit")


def supported_levels():
    flags, needed, out = _cpu_flags(), set(), []
    for level in LEVELS:
        needed |= _LEVEL_FLAGS[level]
        out.append((level, needed <= flags))
    return out


def runnable_levels():
    """The levels this CPU runs that are built here."""
    return [level for level, ok in supported_levels() if ok and level in _BUILT_LEVELS]


def _level_params():
    params = []
    for level, ok in supported_levels():
        reason = (f"this CPU lacks {level}" if not ok else
                  None if level in _BUILT_LEVELS else f"{level} is not built here")
        params.append(pytest.param(level, marks=pytest.mark.skip(reason=reason) if reason else ()))
    return params


@pytest.fixture(params=_level_params())
def level(request):
    """Each level sub-package the CPU supports (the others are skipped)."""
    return request.param


def load(level, module):
    return importlib.import_module(f"sorvel.{level}.{module}")


@pytest.fixture
def kernelkit(level):
    return load(level, "kernelkit")


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)


@pytest.fixture
def quick_switches():
    """Threads hand the interpreter lock over every 0.1 ms instead of every
    5 ms: a call taking the lock back from a rewriting thread waits less, and
    the thread's writes fall into more of the call's reads."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    yield
    sys.setswitchinterval(interval)


THREADS = (0, 1, 2, 3, 8, 64)
INT_TYPES = (np.int32, np.uint32, np.int64, np.uint64)
VALUE_TYPES = INT_TYPES + (np.float32, np.float64)
INDEX_TYPES = (np.int32, np.int64)


def garbage(shape, dtype):
    """An output array pre-filled with garbage, so kernels that rely on zeroed
    output are caught."""
    out = np.empty(shape, dtype)
    out.view(np.uint8)[...] = 0xA5
    return out


def random_csr(rng, num_rows, num_cols, density, dtype, index_dtype, max_value=20, empty_rows=True):
    """A random CSR matrix as (data, indices, indptr) with sorted column indices.
    Integer-valued entries in [1, max_value] (float types too), some rows empty."""
    import scipy.sparse as sp
    m = sp.random(num_rows, num_cols, density=density, format="csr", random_state=rng,
                  data_rvs=lambda k: rng.integers(1, max_value + 1, k))
    if empty_rows and num_rows > 2:
        for r in rng.choice(num_rows, max(1, num_rows // 10), replace=False):
            m.data[m.indptr[r]:m.indptr[r + 1]] = 0
        m.eliminate_zeros()
    m.sort_indices()
    return (m.data.astype(dtype), m.indices.astype(index_dtype), m.indptr.astype(index_dtype))


PACKAGE_ROOT = str(pathlib.Path(importlib.import_module("sorvel").__file__).parent.parent)


def run_python(code, path=PACKAGE_ROOT, env=None):
    """Runs `code` in a fresh interpreter that imports the package from `path`
    (with -P, so the working folder's sources do not shadow it), with the
    variables of `env` added to the environment."""
    env = dict(os.environ, **(env or {}),
               PYTHONPATH=os.pathsep.join([path, str(pathlib.Path(__file__).parent)]))
    return subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=120)
