"""pytest plugin: records valid calls of the native modules while the suite runs.

    python -P -m pytest -p record --record-calls=corpus.pkl tests/

(with fuzz/ on the path). Every public function of every module of one level
is wrapped for the session; of the calls that return without an exception a
few per function and per shape of arguments (element types, dimensions,
which arguments are None) are kept, small calls only. The corpus is what
fuzz/run.py mutates.

Under pytest-xdist (`-n N`, load scheduling) each worker keeps calls of the
tests it ran by the same rules, each with its place in the collection, and
hands them to the controller in its workeroutput (xdist sends that as the
worker's session ends, and the controller has it when it sees the worker
down). The controller merges them into the corpus a run in one process
keeps: per function, the first calls of each shape in the tests' order, then
the first of those. (Each worker runs its tests in collection order, so the
first calls of a shape overall are among the first of some worker's; and a
call after a worker's first PER_FUNCTION has at least PER_FUNCTION chosen
calls before it, so a worker keeps no more than one process does.) A worker
whose calls do not reach the controller (crashed, replaced, or down without
them) fails the run, and no corpus is written. Collecting only
(`--collect-only`) records and writes nothing.
"""
import importlib
import os
import pickle
import sys
import types
import zlib

import numpy as np
import pytest

MODULES = ("kernelkit", "cellcheck", "normalize", "varigene", "sharedgraph", "leiden", "embed",
           "harmonize", "groupstats", "libscale", "doublets", "hdf5", "labels")

# Per function: at most this many calls, at most PER_SHAPE of one shape.
PER_FUNCTION = 12
PER_SHAPE = 2
# A call is kept only when its arrays hold at most this many elements in all
# (the mutated copies of a call run many times under the sanitizers).
MAX_ELEMENTS = 100_000
# Files that an fd argument reads are kept up to this size.
MAX_FILE_BYTES = 1 << 20


class Axes:
    """Stands for plot axes, which do not pickle: the replay makes fresh ones."""

    def __init__(self, ax):
        try:
            self.xlim, self.ylim = tuple(ax.get_xlim()), tuple(ax.get_ylim())
        except Exception:
            self.xlim, self.ylim = (0.0, 1.0), (0.0, 1.0)

    scale = "linear"

    def changed(self, how):
        """A copy with log scales ("log") or a zero-width x range ("flat")."""
        other = Axes.__new__(Axes)
        other.xlim, other.ylim, other.scale = self.xlim, self.ylim, self.scale
        if how == "log":
            other.scale = "log"
        else:
            other.xlim = (self.xlim[0], self.xlim[0])
        return other

    def __repr__(self):
        return f"Axes(xlim={self.xlim}, ylim={self.ylim}, scale={self.scale!r})"


class FileDescriptor:
    """Stands for an open file descriptor: the replay opens a copy of the file."""

    def __init__(self, content):
        self.content = content

    def __repr__(self):
        return f"FileDescriptor({len(self.content)} bytes)"


def public_functions(module):
    for name in sorted(vars(module)):
        f = getattr(module, name)
        if not name.startswith("_") and callable(f) and getattr(f, "__module__", None) == module.__name__:
            yield name, f


def _elements(value, depth=0):
    if isinstance(value, np.ndarray):
        return value.size
    if isinstance(value, (list, tuple)) and depth < 2:
        return sum(_elements(v, depth + 1) for v in value) + len(value)
    if isinstance(value, (str, bytes)):
        return len(value)
    return 1


def _shape_key(value, depth=0):
    if isinstance(value, np.ndarray):
        return ("a", value.dtype.str, value.ndim)
    if isinstance(value, (list, tuple)) and depth < 2:
        return (type(value).__name__,) + tuple(sorted({_shape_key(v, depth + 1) for v in value}, key=repr))
    return type(value).__name__


def _is_axes(value):
    return any(c.__name__ in ("Axes", "FakeAxes") for c in type(value).__mro__) or (
        hasattr(value, "transData") and hasattr(value, "figure"))


def _fd_content(fd):
    try:
        size = os.fstat(fd).st_size
        if size > MAX_FILE_BYTES:
            return None
        return FileDescriptor(os.pread(fd, size, 0))
    except (OSError, TypeError, OverflowError):
        return None


def _snapshot(module, name, value, param):
    """A picklable copy of one argument, or raises TypeError."""
    if module == "labels" and _is_axes(value):
        return Axes(value)
    if module == "hdf5" and param in (0, "fd") and isinstance(value, int):
        copy = _fd_content(value)
        if copy is None:
            raise TypeError("fd")
        return copy
    if module == "hdf5" and param in (5, "chunk_destinations") and np.size(value):
        # Addresses in this process's memory: in a replay they would point anywhere.
        raise TypeError("chunk_destinations")
    return pickle.loads(pickle.dumps(value, protocol=5))


class Recorder:
    def __init__(self, level, placed=False):
        self.level = level
        # A worker's recorder keeps each call as (place, shape, call), for merge().
        self.placed = placed
        self.place = (-1, 0)  # (test's index in the collection, calls made before)
        self.calls = {}       # (module, function) -> [call], or [(place, shape, call)] when placed
        self.shapes = {}      # (module, function, shape) -> count
        self.seen = {}        # (module, function) -> valid calls seen
        self.skipped = {}     # (module, function) -> calls not kept (unpicklable)
        self.saved = []       # (module object, name, original)
        self.variants = {}    # id(entry point) -> {id(variant): wrapper}

    def offer(self, module, name, key, args, kwargs, call):
        """Runs the call; keeps a copy of its arguments when it succeeds. The copy is
        taken after the call, so that outputs hold results rather than whatever
        memory the caller allocated them with (the corpus is the same on every run)."""
        result = call(*args, **kwargs)
        fid = (module, name)
        self.seen[fid] = self.seen.get(fid, 0) + 1
        place = self.place = (self.place[0], self.place[1] + 1)
        if len(self.calls.get(fid, ())) >= PER_FUNCTION:
            return result
        shape = (key, tuple(_shape_key(a) for a in args),
                 tuple(sorted((k, _shape_key(v)) for k, v in kwargs.items())))
        if (self.shapes.get((fid, shape), 0) >= PER_SHAPE or
                sum(_elements(a) for a in args) + sum(_elements(v) for v in kwargs.values()) > MAX_ELEMENTS):
            return result
        try:
            kept = {"module": module, "function": name, "key": key,
                    "args": [_snapshot(module, name, a, i) for i, a in enumerate(args)],
                    "kwargs": {k: _snapshot(module, name, v, k) for k, v in kwargs.items()}}
            pickle.dumps(kept, protocol=5)
        except Exception:
            self.skipped[fid] = self.skipped.get(fid, 0) + 1
            return result
        self.shapes[(fid, shape)] = self.shapes.get((fid, shape), 0) + 1
        self.calls.setdefault(fid, []).append((place, shape, kept) if self.placed else kept)
        return result

    def install(self):
        for module_name in MODULES:
            module = importlib.import_module(f"sorvel.{self.level}.{module_name}")
            for name, f in list(public_functions(module)):
                self.saved.append((module, name, f))
                setattr(module, name, Recorded(self, module_name, name, f))

    def uninstall(self):
        for module, name, f in self.saved:
            setattr(module, name, f)
        self.saved.clear()

    def corpus(self):
        """The calls kept, with every public function's counts (a worker's: its part, for merge())."""
        functions = {}
        for module_name in MODULES:
            module = importlib.import_module(f"sorvel.{self.level}.{module_name}")
            for name, _ in public_functions(module):
                fid = (module_name, name)
                functions[fid] = {"seen": self.seen.get(fid, 0), "skipped": self.skipped.get(fid, 0)}
        return {"level": self.level, "functions": functions, "calls": self.calls}


def write(path, corpus):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        pickle.dump(corpus, f, protocol=5)
    os.replace(tmp, path)


def merge(parts):
    """The corpus of a run in one process from the workers' parts: per function
    the first PER_SHAPE calls of each shape in the tests' order, then the first
    PER_FUNCTION of those; the counts summed."""
    functions, entries = {}, {}
    for part in parts:
        for fid, info in part["functions"].items():
            total = functions.setdefault(fid, {"seen": 0, "skipped": 0})
            total["seen"] += info["seen"]
            total["skipped"] += info["skipped"]
        for fid, kept in part["calls"].items():
            entries.setdefault(fid, []).extend(kept)
    calls = {}
    for fid, kept in entries.items():
        shapes, chosen = {}, []
        for _, shape, call in sorted(kept, key=lambda entry: entry[0]):
            if len(chosen) == PER_FUNCTION:
                break
            if shapes.get(shape, 0) < PER_SHAPE:
                shapes[shape] = shapes.get(shape, 0) + 1
                chosen.append(call)
        calls[fid] = chosen
    return {"level": parts[0]["level"], "functions": functions, "calls": calls}


class Recorded:
    """A module function that hands its calls to the recorder; everything else
    (variants by index, __signatures__, names) comes from the function."""

    def __init__(self, recorder, module, name, function, key=None):
        self._recorder, self._module, self._name = recorder, module, name
        self._function, self._key = function, key
        self.__doc__, self.__module__ = function.__doc__, function.__module__

    def __call__(self, *args, **kwargs):
        return self._recorder.offer(self._module, self._name, self._key, args, kwargs, self._function)

    def __getitem__(self, key):
        variant = self._function[key]
        return self._variants().get(id(variant), variant)

    @property
    def __signatures__(self):
        signatures = self._function.__signatures__
        if signatures is None:
            return None
        wrapped = self._variants()
        return types.MappingProxyType({k: wrapped[id(v)] for k, v in signatures.items()})

    def _variants(self):
        """One wrapper per variant, so that indexing and __signatures__ agree on identity."""
        cache = self._recorder.variants.get(id(self._function))
        if cache is None:
            cache = {id(v): Recorded(self._recorder, self._module, self._name, v, k)
                     for k, v in (self._function.__signatures__ or {}).items()}
            self._recorder.variants[id(self._function)] = cache
        return cache

    def __getattr__(self, attr):
        return getattr(self._function, attr)


def pytest_addoption(parser):
    parser.addoption("--record-calls", metavar="PATH",
                     help="record valid calls of the native modules into PATH")


# A worker's calls go to the controller pickled and compressed in its
# workeroutput, one execnet message, whose length execnet packs in 4 signed
# bytes; a worker with more refuses to send them (the run then fails).
OUTPUT_KEY = "sorvel_recorded_calls"
MAX_OUTPUT_BYTES = 1 << 30


def _controller(config):
    """Whether this process hands the tests to pytest-xdist's workers: xdist's
    own test, a distribution mode and workers to start (`--dist load` alone
    starts none)."""
    return (not hasattr(config, "workerinput") and config.pluginmanager.hasplugin("xdist")
            and config.getoption("dist", "no") != "no" and bool(config.getoption("tx", None)))


def pytest_configure(config):
    path = config.getoption("record_calls")
    # Collecting only runs no call (and under xdist starts no worker): nothing to write.
    if not path or config.getoption("collectonly"):
        return
    path = os.path.abspath(path)
    if _controller(config):
        # The controller runs no test: it merges the workers' calls at the end.
        config.pluginmanager.register(Merger(path), "sorvel-record-merger")
        return
    from sorvel import LEVELS
    levels = os.environ.get("SORVEL_TEST_LEVELS", " ".join(LEVELS)).split()
    recorder = Recorder(levels[-1], placed=hasattr(config, "workerinput"))
    recorder.install()
    config._sorvel_recorder, config._sorvel_record_path = recorder, path


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    recorder = getattr(item.config, "_sorvel_recorder", None)
    if recorder is not None:
        if not hasattr(recorder, "index"):
            recorder.index = {it.nodeid: i for i, it in enumerate(item.session.items)}
        recorder.place = (recorder.index[item.nodeid], 0)


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session):
    """Last of the session's end (after its fixtures' teardown, before a worker
    reports its end): the corpus written, or a worker's calls handed over."""
    config = session.config
    recorder = getattr(config, "_sorvel_recorder", None)
    if recorder is None:
        return
    recorder.uninstall()
    config._sorvel_recorder = None
    if not hasattr(config, "workeroutput"):
        write(config._sorvel_record_path, recorder.corpus())
        report(config._sorvel_record_path, recorder.calls)
        return
    output = zlib.compress(pickle.dumps(recorder.corpus(), protocol=5), 1)
    if len(output) > MAX_OUTPUT_BYTES:
        # A message, so that the controller says why.
        output = f"its calls take {len(output) / 2**20:,.0f} MB compressed, more than xdist can send"
    config.workeroutput[OUTPUT_KEY] = output


class Merger:
    """The controller's side under pytest-xdist: each worker's calls as it goes
    down, merged into the corpus once every worker is down."""

    def __init__(self, path):
        self.path = path
        self.parts = {}   # worker id -> its corpus
        self.lost = {}    # worker id -> why its calls did not arrive

    @pytest.hookimpl(optionalhook=True)
    def pytest_testnodeready(self, node):
        self.lost.setdefault(node.gateway.id, "it did not finish its session")

    @pytest.hookimpl(optionalhook=True)
    def pytest_testnodedown(self, node, error):
        worker = node.gateway.id
        if worker in self.parts:
            return   # a worker interrupted after it finished goes down twice
        output = getattr(node, "workeroutput", {}).get(OUTPUT_KEY)
        if isinstance(output, bytes):
            self.parts[worker] = pickle.loads(zlib.decompress(output))
            self.lost.pop(worker, None)
        elif isinstance(output, str):
            self.lost[worker] = output
        elif error is not None:
            self.lost[worker] = f"it went down: {error}"
        else:
            self.lost[worker] = "it ended without them"

    @pytest.hookimpl(trylast=True)
    def pytest_sessionfinish(self, session):
        if self.lost or not self.parts:
            for worker, why in sorted(self.lost.items()):
                print(f"\nrecord: the calls of worker {worker} did not reach the controller ({why}); "
                      f"{self.path} is not written", file=sys.stderr)
            if not self.lost:
                print(f"\nrecord: no worker handed over calls; {self.path} is not written", file=sys.stderr)
            if session.exitstatus in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED):
                session.exitstatus = pytest.ExitCode.INTERNAL_ERROR
            return
        corpus = merge([self.parts[worker] for worker in sorted(self.parts)])
        write(self.path, corpus)
        report(self.path, corpus["calls"])


def report(path, calls):
    kept = sum(len(v) for v in calls.values())
    print(f"\nrecorded {kept} calls of {len(calls)} functions into {path}", file=sys.stderr)
