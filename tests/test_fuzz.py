"""The fuzz driver (fuzz/run.py) on a stand-in module: a call that kills its
process, one that never returns and one that runs out of memory are reported
with their mutation; calls that raise are not."""
import os
import pathlib
import pickle
import subprocess
import sys
import textwrap

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent

STAND_IN = """
import os, signal, time

def crash(values, n):
    if n == 0:
        os.kill(os.getpid(), signal.SIGSEGV)

def spin(values, n):
    while n == -1:
        time.sleep(0.05)

def memory(values, n):
    if n == 2**31 - 1:
        raise MemoryError

def refuse(values, n):
    if n != 3:
        raise ValueError("n")
"""


def test_failing_calls_are_reported_with_their_mutation(tmp_path):
    (tmp_path / "fuzzcheck.py").write_text(textwrap.dedent(STAND_IN))
    names = ("crash", "spin", "memory", "refuse")
    calls = {("fuzzcheck", f): [{"module": "fuzzcheck", "function": f, "key": None, "import": "fuzzcheck",
                                 "args": [np.arange(4.0), 3], "kwargs": {}}] for f in names}
    corpus = tmp_path / "calls.pkl"
    corpus.write_bytes(pickle.dumps({"level": "none", "calls": calls,
                                     "functions": {k: {"seen": 1, "skipped": 0} for k in calls}}))
    env = {k: v for k, v in os.environ.items() if k not in ("FUZZ_PRELOAD", "LD_PRELOAD")}
    run = subprocess.run([sys.executable, str(ROOT / "fuzz" / "run.py"), "--corpus", str(corpus),
                          "--package", str(tmp_path), "--work", str(tmp_path / "work"), "--timeout", "2",
                          "--per-argument", "15", "--jobs", "2"],
                         env=env, capture_output=True, text=True, timeout=300)
    out = run.stdout
    assert run.returncode == 1, out + run.stderr
    failures = [line for line in out.splitlines() if line.startswith("  fuzzcheck.")]
    kinds = {line.split(":")[0].strip(): line.split(",")[0].split(": ")[1] for line in failures}
    assert kinds == {"fuzzcheck.crash": "signal", "fuzzcheck.spin": "timeout",
                     "fuzzcheck.memory": "memory"}, out
    assert "fuzzcheck.crash: signal, args[1]: scalar 0" in out
    assert "fuzzcheck.spin: timeout, args[1]: scalar -1" in out
    assert "fuzzcheck.memory: memory, args[1]: scalar 2147483647" in out
    assert "SIGSEGV" in out and "ran past 2 s" in out
    # Per function, 15 mutations of the array and the twelve of n; every other
    # mutated call ran to its end, and `refuse` raising for each value of n is
    # no failure.
    row = next(line.split() for line in out.splitlines() if line.startswith("fuzzcheck "))
    made, ran, raised, failed = map(int, row[2:6])
    assert (made, ran, raised, failed) == (4 * 27, 4 * 27 - 3, 12, 3), out
