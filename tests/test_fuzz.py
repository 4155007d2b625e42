"""The fuzz driver (fuzz/run.py) on a stand-in module: a call that kills its
process, one that never returns and one that runs out of memory are reported
with their mutation; calls that raise are not. The mutations that make one
array argument a view of another (fuzz/mutate.py's view_kinds), and the races:
calls made while another thread writes an argument or makes the same call.
A killed run leaves no child running. The recorder (fuzz/record.py) in one
process and in pytest-xdist's workers."""
import os
import pathlib
import pickle
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "fuzz"))

import mutate  # noqa: E402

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


def fuzz_command(tmp_path, stand_in, calls, *options):
    """The driver's command and environment to run over `calls` ({function: [args]})
    of the stand-in module."""
    (tmp_path / "fuzzcheck.py").write_text(textwrap.dedent(stand_in))
    calls = {("fuzzcheck", f): [{"module": "fuzzcheck", "function": f, "key": None, "import": "fuzzcheck",
                                 "args": args, "kwargs": {}} for args in recorded]
             for f, recorded in calls.items()}
    corpus = tmp_path / "calls.pkl"
    corpus.write_bytes(pickle.dumps({"level": "none", "calls": calls,
                                     "functions": {k: {"seen": 1, "skipped": 0} for k in calls}}))
    env = {k: v for k, v in os.environ.items() if k not in ("FUZZ_PRELOAD", "LD_PRELOAD")}
    return [sys.executable, str(ROOT / "fuzz" / "run.py"), "--corpus", str(corpus), "--package", str(tmp_path),
            "--work", str(tmp_path / "work"), "--timeout", "2", "--jobs", "2", *options], env


def fuzz(tmp_path, stand_in, calls, *options):
    """Runs the driver over `calls` ({function: [args]}) of the stand-in module; its output."""
    command, env = fuzz_command(tmp_path, stand_in, calls, *options)
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)


def test_failing_calls_are_reported_with_their_mutation(tmp_path):
    run = fuzz(tmp_path, STAND_IN, {f: [[np.arange(4.0), 3]] for f in ("crash", "spin", "memory", "refuse")},
               "--per-argument", "15", "--races-per-function", "0")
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


# A call that hangs, as the time limit is there for; it leaves its pid in a
# folder first, so that the test knows the child that runs it.
HANGING_STAND_IN = """
import os, time

def hang(values, n):
    open(os.path.join(FOLDER, str(os.getpid())), "w").close()
    time.sleep(600)
"""


def running_child(pid):
    """Whether `pid` is a fuzz child still running (an ended one may stay a zombie
    where nothing reaps the orphans)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            command = f.read()
    except FileNotFoundError:
        return False
    return state != "Z" and b"child.py" in command


@pytest.mark.parametrize("sent, whom", [("SIGKILL", "group"), ("SIGKILL", "driver"), ("SIGTERM", "driver"),
                                        ("SIGINT", "driver")])
def test_a_killed_run_leaves_no_child_running(tmp_path, sent, whom):
    """The children are in sessions of their own: a signal to the driver's group
    (CI's time limit) does not reach them, nor one to the driver alone."""
    started = tmp_path / "started"
    started.mkdir()
    command, env = fuzz_command(tmp_path, f"FOLDER = {str(started)!r}\n" + HANGING_STAND_IN,
                                {"hang": [[np.arange(4.0), 3]]}, "--per-argument", "1", "--views-per-argument",
                                "0", "--races-per-function", "0", "--timeout", "600", "--jobs", "1")
    # SIGINT as a terminal leaves it, should this run have started with it ignored.
    run = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           start_new_session=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    children = []
    try:
        deadline = time.monotonic() + 120
        while not children:
            assert run.poll() is None and time.monotonic() < deadline, run.communicate()
            time.sleep(0.05)
            children = [int(p.name) for p in started.iterdir()]
        (os.killpg if whom == "group" else os.kill)(run.pid, getattr(signal, sent))
        out, err = run.communicate(timeout=60)
        deadline = time.monotonic() + 30
        while running_child(children[0]) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not running_child(children[0]), (out, err)
        if sent == "SIGINT":
            assert (run.returncode, err) == (130, "fuzz: interrupted\n"), (out, err)
            assert "FAIL" not in out, out
        else:
            assert run.returncode == -getattr(signal, sent), (out, err)
    finally:
        for pid in children:
            if running_child(pid):
                os.kill(pid, signal.SIGKILL)
        if run.poll() is None:
            run.kill()
            run.wait()


def test_a_child_whose_driver_ended_does_not_start(tmp_path):
    """The driver may end between starting a child and the child's request to
    end with it: the child, no longer the driver's (here: never), exits at once."""
    child = subprocess.run([sys.executable, "-P", str(ROOT / "fuzz" / "child.py"), str(tmp_path / "batch.pkl"),
                            "1", str(os.getppid())], capture_output=True, text=True, timeout=60)
    assert child.returncode == 1 and "ended before this child started" in child.stderr, child.stderr


def _view_call(cells, optional):
    """A call shaped like a kernel's: a 2-d uint32 table, uint32 codes, float64
    values, a float32 output and an optional float32 output."""
    return {"module": "m", "function": "f", "key": None,
            "args": [np.arange(cells * 3, dtype=np.uint32).reshape(cells, 3), np.arange(10, dtype=np.uint32),
                     np.linspace(1, 2, cells)],
            "kwargs": {"out": np.zeros(cells, np.float32), "optional": optional}}


VIEW_NAMES = ("table", "codes", "values", "out", "optional")


def test_view_mutations_share_memory_in_the_targets_type():
    call = _view_call(6, None)
    # Another recorded call passes the optional output, for four cells.
    other = _view_call(4, np.zeros(4, np.float32))
    found = mutate.view_kinds(call, [call, other], VIEW_NAMES)
    relations = set()
    for mutation in found:
        slot, kind, (source, dtype, shape, offset) = mutation
        assert kind == "view"
        args, kwargs = mutate.apply(call, mutation)
        view, base = mutate.slot_value({"args": args, "kwargs": kwargs}, slot), mutate.slot_value(call, source)
        target = mutate.slot_value(call, slot) if slot != ("kwargs", "optional") else other["kwargs"]["optional"]
        assert np.shares_memory(view, base), mutate.describe_mutation(mutation, VIEW_NAMES)
        assert view.dtype == target.dtype and view.ndim == target.ndim
        # Within the source, from its start or its second element, as much as it holds.
        assert view.ctypes.data - base.ctypes.data == offset in (0, max(view.itemsize, base.itemsize))
        assert offset + view.nbytes <= base.nbytes
        assert view.shape[1:] == target.shape[1:] and view.shape[0] <= max(target.shape[0], 6)
        # The very same array only for the argument that is None: for the others it is "alias".
        assert slot == ("kwargs", "optional") or not (
            offset == 0 and view.dtype == base.dtype and view.shape == base.shape)
        relations.add((mutate.slot_name(slot, VIEW_NAMES), mutate.slot_name(source, VIEW_NAMES),
                       "same" if view.dtype == base.dtype else
                       "same size" if view.itemsize == base.itemsize else "other size", offset > 0))
    # Every ordered pair of arrays, from the start and from the second element;
    # the optional output (None here) sized from this call's six cells.
    targets = ("table", "codes", "values", "out", "optional")
    assert {(t, s) for t, s, _, _ in relations} == {
        (t, s) for t in targets for s in targets[:4] if s != t}
    assert {(t, s, offset) for t, s, _, offset in relations} == {
        (t, s, offset) for t, s, _, _ in relations for offset in (False, True)}
    assert ("codes", "table", "same", False) in relations           # the table's start as codes
    assert ("table", "codes", "same", True) in relations            # codes[1:] as a table
    assert ("optional", "codes", "same size", True) in relations    # codes[1:].view(float32)
    assert ("optional", "out", "same", False) in relations          # out itself
    assert ("out", "values", "other size", False) in relations      # values.view(float32)
    assert ("values", "out", "other size", True) in relations
    optional = [m for m in found if m[0] == ("kwargs", "optional") and m[2][0] == ("args", 0)]
    assert {m[2][2] for m in optional} == {(6,)}
    # out as a view of values: the first half of values' bytes, as float32.
    args, kwargs = mutate.apply(call, (("kwargs", "out"), "view", (("args", 2), "<f4", (6,), 0)))
    np.testing.assert_array_equal(kwargs["out"], call["args"][2].view(np.float32)[:6])


VIEW_STAND_IN = """
import numpy as np
import pytest

def unchecked(values, out):
    out[:] = 7

def checked(values, out):
    if np.shares_memory(values, out):
        raise ValueError("values and out overlap in memory")
    out[:min(len(out), len(values))] = 7

def late(values, out):
    out[:] = 7
    if np.shares_memory(values, out):
        raise ValueError("values and out overlap in memory")

def other_error(values, out):
    if np.shares_memory(values, out):
        raise RuntimeError("overlap")
"""


def test_calls_writing_memory_their_arguments_share_fail(tmp_path):
    recorded = [[np.linspace(1, 2, 4), np.zeros(4, np.float32)]]
    run = fuzz(tmp_path, VIEW_STAND_IN, {f: recorded for f in ("unchecked", "checked", "late", "other_error")},
               "--per-argument", "1", "--views-per-argument", "8", "--races-per-function", "0")
    out = run.stdout
    assert run.returncode == 1, out + run.stderr
    failures = [line.split(": ", 1) for line in out.splitlines() if line.startswith("  fuzzcheck.")]
    # out over values (from byte 0 and 8), values over out (the same): each
    # call of `unchecked` writes what the other argument holds, even after the
    # call that passes out for values too has written 7 into out.
    assert sorted(f[1].split(" (")[0] for f in failures if f[0] == "  fuzzcheck.unchecked") == [
        "overlap, args[0]: a view of args[1] as <f8[1] from byte 8",
        "overlap, args[0]: a view of args[1] as <f8[2] from byte 0",
        "overlap, args[1]: a view of args[0] as <f4[4] from byte 0",
        "overlap, args[1]: a view of args[0] as <f4[4] from byte 8"], out
    assert "wrote the memory args[1] shares with args[0] (returned)" in out
    assert not any(f[0] == "  fuzzcheck.checked" for f in failures), out
    # A refusal after the write is too late.
    assert len([f for f in failures if f[0] == "  fuzzcheck.late"]) == 4, out
    assert "wrote the memory args[0] shares with args[1] (raised ValueError)" in out
    assert len([f for f in failures if f[0] == "  fuzzcheck.other_error"]) == 4, out
    assert "raised RuntimeError for args[0] sharing memory with args[1], not ValueError, TypeError, IndexError" in out


RACE_STAND_IN = """
import os, signal, threading, time
import numpy as np
import pytest

def trusting(values, out):
    # Checks its input, lets other threads run, then relies on the check.
    if (values >= 0).all():
        checked = values.copy()
        time.sleep(0.003)
        if not np.array_equal(checked, values):
            os.kill(os.getpid(), signal.SIGSEGV)

def copying(values, out):
    own = values.copy()
    time.sleep(0.003)
    out[:] = own

def reading_back(values, out):
    # Keeps its own state in the caller's output and reads it back.
    mine = threading.get_ident() % 1000
    out[:] = mine
    time.sleep(0.003)
    if (out != mine).any():
        os.kill(os.getpid(), signal.SIGSEGV)
"""


def test_races_find_inputs_trusted_twice_and_outputs_read_back(tmp_path):
    recorded = [[np.arange(40.0), np.zeros(40, np.float32)]]
    run = fuzz(tmp_path, RACE_STAND_IN, {f: recorded for f in ("trusting", "copying", "reading_back")},
               "--per-argument", "0", "--views-per-argument", "0", "--races-per-function", "8",
               "--race-seconds", "2", "--timeout", "20")
    out = run.stdout
    assert run.returncode == 1, out + run.stderr
    failures = sorted(line.strip().split(" (")[0] for line in out.splitlines() if line.startswith("  fuzzcheck."))
    assert failures == [
        "fuzzcheck.reading_back: signal, args[1]: rewritten by another thread during the call",
        "fuzzcheck.reading_back: signal, made by 2 threads at once",
        "fuzzcheck.trusting: signal, args[0]: rewritten by another thread during the call"], out
    # Each function: the shared call and both arguments rewritten.
    row = next(line.split() for line in out.splitlines() if line.startswith("fuzzcheck "))
    assert row[2:6] == ["9", "6", "0", "3"], out


def test_rewrite_variants_keep_shape_and_type_and_change_contents():
    for a in (np.arange(20, dtype=np.int32), np.arange(12, dtype=np.uint64).reshape(3, 4),
              np.linspace(0, 1, 9, dtype=np.float32), np.array([0, 1, 1, 0, 1], np.uint8)):
        variants = mutate.rewrite_variants(a)
        assert variants
        for v in variants:
            assert v.shape == a.shape and v.dtype == a.dtype
            assert not np.array_equal(v, a, equal_nan=True)
        if a.dtype.kind in "iu" and a.itemsize > 1:
            info = np.iinfo(a.dtype)
            assert {info.max, info.min, int(a.max()) + 1} <= {int(x) for v in variants for x in v.flat}


# --- the recorder: one process, or pytest-xdist's workers merged ------------

def _shaped_calls(n):
    """n calls of one function in shapes that repeat unevenly (element types and
    dimensions), a few of them too large to keep."""
    types = [np.int32, np.uint32, np.int64, np.float32, np.float64]
    calls = []
    for i in range(n):
        size = 200_000 if i % 11 == 5 else i + 1
        a = np.arange(size, dtype=types[(i * i + i // 5) % len(types)])
        calls.append([a.reshape(-1, 1) if i % 7 == 3 or i % 13 == 4 else a, i])
    return calls


@pytest.mark.parametrize("workers, seed", [(2, 5), (2, 3), (3, 4), (3, 1), (5, 2)])
def test_workers_parts_merge_into_what_one_process_keeps(workers, seed):
    import record
    calls = _shaped_calls(90)
    tests = [calls[i:i + 3] for i in range(0, len(calls), 3)]   # three calls per test
    one = record.Recorder("none")
    for test in tests:
        for args in test:
            one.offer("m", "f", None, args, {}, lambda *a: None)
    # The workers, each running its share of the tests in collection order,
    # handed out in runs of consecutive tests as xdist's load scheduling does
    # (so that one worker may hold all of a function's first calls, and its
    # PER_FUNCTION-th call is in the corpus).
    rng = np.random.default_rng(seed)
    recorders = [record.Recorder("none", placed=True) for _ in range(workers)]
    owners = np.repeat(rng.integers(0, workers, len(tests)), rng.integers(1, 7, len(tests)))
    for index, test in enumerate(tests):
        worker = recorders[owners[index]]
        worker.place = (index, 0)
        for args in test:
            worker.offer("m", "f", None, args, {}, lambda *a: None)
    parts = [{"level": "none", "functions": {("m", "f"): {"seen": w.seen.get(("m", "f"), 0), "skipped": 0}},
              "calls": w.calls} for w in recorders]
    merged = record.merge(parts)
    kept = one.calls[("m", "f")]
    assert len(kept) == record.PER_FUNCTION
    assert [c["args"][1] for c in merged["calls"][("m", "f")]] == [c["args"][1] for c in kept]
    assert merged["functions"][("m", "f")]["seen"] == len(calls)


@pytest.mark.parametrize("by_name", [False, True], ids=["positional", "by name"])
def test_reads_into_addresses_of_the_recording_process_are_not_kept(by_name):
    # A chunk's destination is an address in the recorder's memory: replayed
    # in a fuzz child it would point anywhere.
    import record
    recorder = record.Recorder("none")
    u64 = lambda *v: np.array(v, np.uint64)
    for destinations in (u64(), u64(4096)):
        args = [None, None, u64(), u64(), u64(), destinations, u64(0, 0), u64(), u64(), 8, 8, 1]
        kwargs = {}
        if by_name:
            args, kwargs = args[:5], {"chunk_destinations": destinations}
        recorder.offer("hdf5", "read_all_datasets", None, args, kwargs, lambda *a, **k: None)
    kept = recorder.calls[("hdf5", "read_all_datasets")]
    assert len(kept) == 1 and recorder.skipped[("hdf5", "read_all_datasets")] == 1
    assert np.size(kept[0]["kwargs"]["chunk_destinations"] if by_name else kept[0]["args"][5]) == 0


RECORDED_SUITE = """
import numpy as np
import pytest
import pytest
from sorvel.{level} import kernelkit

@pytest.fixture(scope="module")
def bins():
    counts = np.zeros(6, np.uint32)
    kernelkit.bin_count(np.arange(6, dtype=np.int32), counts, 1)
    return counts

@pytest.mark.parametrize("case", range(30))
def test_counts(bins, case):
    arr = (np.arange(case + 4) % 6).astype([np.int32, np.uint32, np.int64, np.uint64][case % 4 if case > 9 else 0])
    counts = np.zeros(6, np.uint32)
    kernelkit.bin_count(arr, counts, 1 + case % 3)
    kernelkit.weighted_bin_count(arr, np.ones(len(arr)), np.zeros(6), 1)
"""


# Workers slow to end after their session, as on a loaded machine: past the
# 5 s that execnet waits, once the controller ends them, before it interrupts
# a worker. The controller must have their calls by then.
SLOW_WORKER_END = """
import time

def pytest_unconfigure(config):
    if hasattr(config, "workerinput"):
        time.sleep(6)
"""


def record_suite(tmp_path, workers, files, *options):
    """Runs the suite of `files` ({name: text}) in tmp_path with the recorder,
    on `workers` workers ("0": in one process, None: no -n) and pytest's
    `options`; the run and the corpus's path."""
    pytest.importorskip("xdist")
    from conftest import PACKAGE_ROOT, runnable_levels
    levels = runnable_levels()
    if not levels:
        pytest.skip("no level built here runs on this CPU")
    for name, text in files.items():
        (tmp_path / name).write_text(text.replace("{level}", levels[-1]))
    env = dict(os.environ, SORVEL_TEST_LEVELS=levels[-1],
               PYTHONPATH=os.pathsep.join([PACKAGE_ROOT, str(ROOT / "fuzz")]))
    corpus = tmp_path / f"calls-{workers}.pkl"
    run = subprocess.run([sys.executable, "-P", "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "record",
                          f"--record-calls={corpus}", *(["-n", workers] if workers else []), *options,
                          "--rootdir", str(tmp_path), str(tmp_path)],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    return run, corpus


def test_recorded_corpus_is_the_same_with_xdist_workers(tmp_path):
    """The plugin itself, in a suite run in one process and by two workers."""
    files = {"test_recorded.py": RECORDED_SUITE, "conftest.py": SLOW_WORKER_END}
    corpora = []
    for workers in ("0", "2"):
        run, corpus = record_suite(tmp_path, workers, files)
        assert run.returncode == 0, run.stdout + run.stderr
        corpora.append(pickle.loads(corpus.read_bytes()))
    one, two = corpora
    for fid in ("bin_count", "weighted_bin_count"):
        calls = [[(a.dtype.str, a.tolist()) if isinstance(a, np.ndarray) else a for a in c["args"]]
                 for c in one["calls"][("kernelkit", fid)]]
        assert calls == [[(a.dtype.str, a.tolist()) if isinstance(a, np.ndarray) else a for a in c["args"]]
                         for c in two["calls"][("kernelkit", fid)]]
    assert len(one["calls"][("kernelkit", "bin_count")]) == 8   # 2 of each of the 4 types, the fixture's first
    assert one["functions"][("kernelkit", "bin_count")]["seen"] == 31
    # The module fixture runs once in each worker that runs a test.
    assert two["functions"][("kernelkit", "bin_count")]["seen"] in (31, 32)


# A test that kills its worker (xdist replaces it), and a worker whose output
# loses the calls on their way.
CRASHING_TEST = """
import os, signal

def test_crash():
    os.kill(os.getpid(), signal.SIGKILL)
"""
OUTPUT_DROPPED = """
import pytest

@pytest.hookimpl(hookwrapper=True)
def pytest_sessionfinish(session):
    yield
    if getattr(session.config, "workerinput", {}).get("workerid") == "gw1":
        del session.config.workeroutput["sorvel_recorded_calls"]
"""


@pytest.mark.parametrize("files, down", [({"test_crash.py": CRASHING_TEST}, "it went down"),
                                         ({"conftest.py": OUTPUT_DROPPED}, "worker gw1 did not reach")],
                         ids=["crashed worker", "output without the calls"])
def test_calls_lost_on_the_way_fail_the_run(tmp_path, files, down):
    run, corpus = record_suite(tmp_path, "2", {"test_recorded.py": RECORDED_SUITE, **files})
    assert run.returncode != 0
    assert "did not reach the controller" in run.stderr and down in run.stderr, run.stdout + run.stderr
    assert not corpus.exists()


@pytest.mark.parametrize("workers, options", [("0", ["--collect-only"]), ("2", ["--collect-only"]),
                                              (None, ["--dist", "load"])],
                         ids=["collecting only", "collecting only, 2 workers", "a distribution mode, no worker"])
def test_runs_that_start_no_worker_end_as_pytest_does(tmp_path, workers, options):
    """Collecting only writes nothing; a distribution mode without workers runs
    the tests in this process, which records them."""
    run, corpus = record_suite(tmp_path, workers, {"test_recorded.py": RECORDED_SUITE}, *options)
    assert run.returncode == 0, run.stdout + run.stderr
    if "--collect-only" in options:
        assert "30 tests collected" in run.stdout and not corpus.exists(), run.stdout + run.stderr
    else:
        calls = pickle.loads(corpus.read_bytes())["calls"]
        assert len(calls[("kernelkit", "bin_count")]) == 8, calls
