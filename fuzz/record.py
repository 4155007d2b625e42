"""pytest plugin: records valid calls of the native modules while the suite runs.

    python -P -m pytest -p record --record-calls=corpus.pkl tests/

(with fuzz/ on the path). Every public function of every module of one level
is wrapped for the session; of the calls that return without an exception a
few per function and per shape of arguments (element types, dimensions,
which arguments are None) are kept, small calls only. The corpus is what
fuzz/run.py mutates.
"""
import importlib
import os
import pickle
import sys
import types

import numpy as np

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
    return pickle.loads(pickle.dumps(value, protocol=5))


class Recorder:
    def __init__(self, level, path):
        self.level, self.path = level, path
        self.calls = {}       # (module, function) -> [call]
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
        self.calls.setdefault(fid, []).append(kept)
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

    def save(self):
        functions = {}
        for module_name in MODULES:
            module = importlib.import_module(f"sorvel.{self.level}.{module_name}")
            for name, _ in public_functions(module):
                fid = (module_name, name)
                functions[fid] = {"seen": self.seen.get(fid, 0), "skipped": self.skipped.get(fid, 0)}
        tmp = self.path + ".tmp"
        with open(tmp, "wb") as f:
            pickle.dump({"level": self.level, "functions": functions, "calls": self.calls}, f, protocol=5)
        os.replace(tmp, self.path)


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


def pytest_configure(config):
    path = config.getoption("record_calls")
    if not path:
        return
    from sorvel import LEVELS
    levels = os.environ.get("SORVEL_TEST_LEVELS", " ".join(LEVELS)).split()
    recorder = Recorder(levels[-1], os.path.abspath(path))
    recorder.install()
    config._sorvel_recorder = recorder


def pytest_unconfigure(config):
    recorder = getattr(config, "_sorvel_recorder", None)
    if recorder is not None:
        recorder.uninstall()
        recorder.save()
        kept = sum(len(v) for v in recorder.calls.values())
        print(f"\nrecorded {kept} calls of {len(recorder.calls)} functions into {recorder.path}",
              file=sys.stderr)
