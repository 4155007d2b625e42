"""Mutations of one argument of a recorded call.

A mutation is a plain tuple (slot, kind, detail): `slot` names the argument
("args", i) or ("kwargs", name), optionally with an element index for lists of
arrays ("args", i, j); `kind` and `detail` say what replaces it. The driver
draws the mutations (with its seeded generator) and the child process applies
them, so the child needs nothing but the tuple to rebuild the same call.

A "view" mutation makes one array argument share memory with another
(view_kinds): the binding must refuse it when either is an output, so the
child checks that a call that returns has not written the shared bytes.
"""
import contextlib
import math
import re
import threading

import numpy as np

from record import Axes, FileDescriptor

INT_EXTREMES = (-1, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1, -2**63, 2**64 - 1, -2**31)
FLOAT_EXTREMES = (math.nan, math.inf, -math.inf, -1.0, 1e308, -1e308, 5e-324, 3.4e38)
OTHER_DTYPES = ("int32", "uint32", "int64", "uint64", "float32", "float64", "int8", "uint8",
                "float16", "bool", ">i8", ">f4")


def slot_value(call, slot):
    value = call[slot[0]][slot[1]]
    return value[slot[2]] if len(slot) > 2 else value


def set_slot(args, kwargs, slot, value):
    """Puts `value` in `slot` of the call's arguments (a list in it is copied)."""
    box = args if slot[0] == "args" else kwargs
    if len(slot) > 2:
        items = list(box[slot[1]])
        items[slot[2]] = value
        box[slot[1]] = type(box[slot[1]])(items)
    else:
        box[slot[1]] = value


def slots(call):
    out = [("args", i) for i in range(len(call["args"]))]
    out += [("kwargs", k) for k in call["kwargs"]]
    return out


def is_int(v):
    return isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_))


def is_float(v):
    return isinstance(v, (float, np.floating))


# Parameters that set how much work a call does (iterations, epochs, draws per
# edge): a huge count there is a long call, not a fault, so they get only the
# values that must be refused.
WORK_SIZE = re.compile(r"iter|epoch|sample_rate")


def _array_kinds(a, arrays):
    """The mutations of one array, each a (kind, detail); `arrays`: the other array
    arguments of the same dimension, as (slot, shape)."""
    out = [("none", None), ("readonly", None), ("strided", None)]
    if a.dtype.kind not in "biuf":
        return out
    # Numpy takes views at any byte offset: odd, and (8-byte elements) 4-byte aligned only.
    if a.itemsize > 1 and a.size:
        out += [("misaligned", k) for k in (1, 4) if k < a.itemsize]
    if a.ndim >= 1:
        if a.shape[0] > 0:
            out += [("short", 0), ("empty", 0)]
        out.append(("long", 0))
        if a.ndim == 2:
            if a.shape[1] > 0:
                out += [("short", 1), ("empty", 1)]
            out.append(("long", 1))
        out.append(("ndim", None))
    out += [("dtype", d) for d in OTHER_DTYPES if np.dtype(d) != a.dtype]
    if a.size and a.dtype.kind in "iu":
        info = np.iinfo(a.dtype)
        values = {int(a.max()) + 1, int(a.max()) * 2 + 7, int(info.max), int(info.min), -1, 2**31 - 1}
        out += [("index", v) for v in sorted(values) if info.min <= v <= info.max]
    if a.size and a.dtype.kind == "f":
        out += [("nonfinite", v) for v in ("nan", "inf", "-inf", "all-nan")]
        out += [("value", v) for v in (-1.0, 0.0, 7.5, 1e30, -1e30)]
    out += [("swap", other) for other, _ in arrays]
    # The same array passed for two parameters.
    out += [("alias", other) for other, shape in arrays if shape == a.shape]
    return out


def _viewable(v):
    return isinstance(v, np.ndarray) and v.dtype.kind in "biuf" and v.nbytes > 0 and v.flags.c_contiguous


def _named_slot(call, name, names):
    """Where parameter `name` sits in `call`: its position, its keyword, or (not
    passed) the keyword it would take."""
    if name in names and names.index(name) < len(call["args"]):
        return ("args", names.index(name))
    return ("kwargs", name)


def _given(call, slot):
    """The argument in `slot`, or None when `call` does not pass it."""
    box = call[slot[0]]
    return box.get(slot[1]) if isinstance(box, dict) else box[slot[1]] if slot[1] < len(box) else None


def _param_name(slot, names):
    return names[slot[1]] if slot[0] == "args" and slot[1] < len(names) else str(slot[1])


def _optional_shape(name, template, call, names):
    """The shape of parameter `name`, None or not passed in `call`, taken from a
    call (`template`) where it was an array: its first dimension is that of an
    array of the same first dimension there, as `call` passes it."""
    shape = slot_value(template, _named_slot(template, name, names)).shape
    for s in slots(template):
        other = _param_name(s, names)
        there = slot_value(template, s)
        if other == name or not isinstance(there, np.ndarray) or not there.ndim or there.shape[0] != shape[0]:
            continue
        here = _given(call, _named_slot(call, other, names))
        if isinstance(here, np.ndarray) and here.ndim:
            return (here.shape[0],) + shape[1:]
    return shape


def view_kinds(call, calls=(), names=()):
    """Every mutation that replaces one array argument of `call` by a view of
    another's bytes, as (slot, "view", (source slot, dtype, shape, byte offset)):
    in the target's element type and shape (as much of it as the source holds),
    from the source's start and from its second element, whatever the source's
    own element type. Targets include optional arrays that are None (or not
    passed) in `call`, typed and shaped as in another of `calls` of the same
    function that passed them; the very same array as another argument is
    one of them, while for a target that is given it is the "alias" mutation."""
    names = list(names)
    targets = [(s, v.dtype, v.shape) for s in slots(call)
               for v in [slot_value(call, s)] if isinstance(v, np.ndarray) and v.dtype.kind in "iuf" and v.ndim]
    for template in calls:
        for s in slots(template):
            v, name = slot_value(template, s), _param_name(s, names)
            if not (isinstance(v, np.ndarray) and v.dtype.kind in "iuf" and v.ndim) or name not in names:
                continue
            slot = _named_slot(call, name, names)
            if _given(call, slot) is None and all(t[0] != slot for t in targets):
                targets.append((slot, v.dtype, _optional_shape(name, template, call, names)))
    out = []
    for slot, dtype, shape in targets:
        for source in slots(call):
            src = slot_value(call, source)
            if source == slot or not _viewable(src):
                continue
            row = dtype.itemsize * math.prod(shape[1:])
            given = _given(call, slot) is not None
            # Offsets that keep both element types aligned.
            for offset in (0, max(dtype.itemsize, src.dtype.itemsize)):
                rows = min(shape[0], (src.nbytes - offset) // row) if row else 0
                view = (slot, "view", (source, dtype.str, (rows,) + tuple(shape[1:]), offset))
                if rows > 0 and not (given and same_array(call, view)):
                    out.append(view)
    return out


def rewrite_kinds(call):
    """The mutations that have other threads write arguments while the call
    runs: (slot, "rewrite", None) for every array argument (and array in a list)
    with elements, which a thread then writes in a loop (rewrite_variants); and
    (None, "share", 2), the very same call made by two threads at once, which so
    write each other's outputs (not with plot axes, which are not for threads)."""
    out = []
    for s in slots(call):
        v = slot_value(call, s)
        if isinstance(v, np.ndarray) and v.dtype.kind in "biuf" and v.size:
            out.append((s, "rewrite", None))
        elif isinstance(v, (list, tuple)):
            out += [(s + (j,), "rewrite", None) for j, e in enumerate(v[:3])
                    if isinstance(e, np.ndarray) and e.dtype.kind in "biuf" and e.size]
    values = list(call["args"]) + list(call["kwargs"].values())
    if not any(isinstance(v, Axes) for v in values):
        out.append((None, "share", 2))
    return out


def rewrite_variants(a):
    """Contents of `a`'s shape and dtype that its checks must refuse, or that
    move every position: the type's extremes and the first value past the
    largest present in every 7th entry, the entries reversed; for floats
    non-finite and huge values; for flags and bytes all set and all clear."""
    out = []
    flat = a.reshape(-1)
    if a.dtype.kind in "iu" and a.itemsize > 1:
        info = np.iinfo(a.dtype)
        past = int(flat.max()) + 1
        values = [info.max, info.min, -1] + ([past] if past <= info.max else [])
    elif a.dtype.kind == "f":
        values = [np.nan, np.inf, -np.inf, 1e30]
    else:
        values = []
        out += [np.ones_like(a), np.zeros_like(a)]
    for value in values:
        b = a.copy()
        with np.errstate(all="ignore"):
            b.reshape(-1)[::7] = np.array(value).astype(a.dtype)
        out.append(b)
    out.append(flat[::-1].reshape(a.shape).copy())
    return out


@contextlib.contextmanager
def rewritten(target, variants):
    """While the block runs, a thread writes `target` in a loop with each of
    `variants` in turn, its first contents between them; they are back after."""
    good, stop = target.copy(), threading.Event()

    def writer():
        while not stop.is_set():
            for v in variants:
                np.copyto(target, v)
                np.copyto(target, good)

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()
        np.copyto(target, good)


def same_array(call, mutation):
    """Whether a "view" mutation passes the very same array as its source (which
    an in-place pair may be)."""
    source, dtype, shape, offset = mutation[2]
    src = slot_value(call, source)
    return offset == 0 and np.dtype(dtype) == src.dtype and tuple(shape) == src.shape


def view_of(a, dtype, shape, offset):
    """The bytes of `a` from `offset`, seen as an array of `dtype` and `shape`."""
    dtype = np.dtype(dtype)
    raw = a.reshape(-1).view(np.uint8)
    return raw[offset:offset + dtype.itemsize * math.prod(shape)].view(dtype).reshape(shape)


def misaligned(a, offset):
    """A copy of `a` whose data start `offset` bytes past a 64-byte aligned address."""
    raw = np.zeros(a.nbytes + 128, np.uint8)
    start = (-raw.ctypes.data) % 64 + offset
    out = raw[start:start + a.nbytes].view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


def _scalar_kinds(v, name):
    if isinstance(v, (bool, np.bool_)):
        return [("none", None), ("scalar", not v), ("scalar", 2)]
    if is_int(v):
        if WORK_SIZE.search(name or ""):
            return [("none", None), ("scalar", 0), ("scalar", -1), ("scalar", 2**64), ("scalar", 1.5)]
        return [("none", None), ("scalar", 0), ("scalar", 1.5)] + [
            ("scalar", x) for x in INT_EXTREMES if x != v]
    if is_float(v):
        return [("none", None), ("scalar", 0.0), ("scalar", -0.0), ("scalar", 2.0**63)] + [
            ("scalar", x) for x in FLOAT_EXTREMES]
    if isinstance(v, str):
        return [("none", None), ("scalar", ""), ("scalar", "x" * 10_000), ("scalar", "\u00e9\u4e2d\0"),
                ("scalar", 3)]
    if v is None:
        return [("scalar", 0), ("scalar", -1)]
    return [("none", None)]


def kinds(call, slot, name=None):
    """Every mutation of the argument in `slot` (its parameter `name` when known),
    as (slot, kind, detail) tuples."""
    v = slot_value(call, slot)
    arrays = [(s, slot_value(call, s).shape) for s in slots(call)
              if s != slot[:2] and isinstance(slot_value(call, s), np.ndarray)
              and isinstance(v, np.ndarray) and slot_value(call, s).ndim == v.ndim]
    if isinstance(v, np.ndarray):
        found = _array_kinds(v, arrays if len(slot) == 2 else [])
    elif isinstance(v, (list, tuple)):
        found = [("none", None), ("list-empty", None)]
        if len(v) > 1:
            found += [("list-drop", None), ("list-long", None)]
        if any(isinstance(e, np.ndarray) for e in v) and len(slot) == 2:
            # One element of the list, mutated like an array argument.
            for j, e in enumerate(v[:3]):
                if isinstance(e, np.ndarray):
                    found += [((slot + (j,)), k, d) for k, d in _array_kinds(e, [])]
        # One element of a list of numbers or strings.
        j = len(v) // 2
        if v and not isinstance(v[j], (np.ndarray, list, tuple)):
            found += [(slot + (j,), "item", d) for k, d in _scalar_kinds(v[j], name) if k == "scalar"]
            found.append((slot + (j,), "item", None))
    elif isinstance(v, FileDescriptor):
        found = [("none", None), ("file-short", None), ("file-empty", None), ("fd", -1), ("fd", 2**31 - 1)]
    elif isinstance(v, Axes):
        # Log axes put points at or below zero at non-finite pixels.
        found = [("none", None), ("axes", "log"), ("axes", "flat")]
    else:
        found = _scalar_kinds(v, name)
    return [k if len(k) == 3 else (slot, k[0], k[1]) for k in found]


def _array(a, kind, detail, where):
    """`where`: an element position drawn by the driver, reduced modulo the size."""
    if kind == "readonly":
        b = a.copy()
        b.flags.writeable = False
        return b
    if kind == "strided":
        b = np.repeat(a, 2, axis=0) if a.ndim else a
        return b[::2] if a.ndim else b
    if kind == "short":
        n = a.shape[detail] // 2
        return a[:n].copy() if detail == 0 else a[:, :n].copy()
    if kind == "empty":
        return a[:0].copy() if detail == 0 else a[:, :0].copy()
    if kind == "long":
        extra = max(a.shape[detail], 1)
        pad = np.take(a, np.arange(extra) % a.shape[detail], axis=detail) if a.shape[detail] else \
            np.zeros(tuple(extra if k == detail else s for k, s in enumerate(a.shape)), a.dtype)
        return np.concatenate([a, pad], axis=detail)
    if kind == "ndim":
        return a.reshape(a.shape + (1,)) if a.ndim < 2 else a.reshape(-1)
    if kind == "dtype":
        with np.errstate(all="ignore"):
            return a.astype(np.dtype(detail))
    if kind == "misaligned":
        return misaligned(a, detail)
    b = a.copy()
    flat = b.reshape(-1)
    k = where % flat.size
    if kind == "index":
        flat[k] = detail
    elif kind == "nonfinite":
        if detail == "all-nan":
            flat[:] = np.nan
        else:
            flat[k] = float(detail)
    elif kind == "value":
        flat[k] = detail
    return b


def apply(call, mutation, where=0):
    """The arguments (args list, kwargs dict) of `call` with `mutation` applied.
    Placeholders (Axes, FileDescriptor) are left for the caller to resolve."""
    args, kwargs = list(call["args"]), dict(call["kwargs"])
    if mutation is None:
        return args, kwargs
    slot, kind, detail = mutation
    if kind in ("rewrite", "share"):
        return args, kwargs  # the call as recorded: other threads do the rest
    box = args if slot[0] == "args" else kwargs
    if kind == "view":
        source, dtype, shape, offset = detail
        box[slot[1]] = view_of(slot_value(call, source), dtype, shape, offset)
        return args, kwargs
    v = box[slot[1]]
    if len(slot) > 2:
        v = list(v)
        v[slot[2]] = detail if kind == "item" else _array(v[slot[2]], kind, detail, where)
        box[slot[1]] = v
    elif kind == "none":
        box[slot[1]] = None
    elif kind == "scalar":
        box[slot[1]] = detail
    elif kind == "swap":
        other = args if detail[0] == "args" else kwargs
        box[slot[1]], other[detail[1]] = other[detail[1]], box[slot[1]]
    elif kind == "alias":
        box[slot[1]] = (args if detail[0] == "args" else kwargs)[detail[1]]
    elif kind == "list-empty":
        box[slot[1]] = type(v)()
    elif kind == "list-drop":
        box[slot[1]] = type(v)(list(v)[:-1])
    elif kind == "list-long":
        box[slot[1]] = type(v)(list(v) + list(v))
    elif kind == "file-short":
        box[slot[1]] = FileDescriptor(v.content[:len(v.content) // 2])
    elif kind == "file-empty":
        box[slot[1]] = FileDescriptor(b"")
    elif kind == "fd":
        box[slot[1]] = detail
    elif kind == "axes":
        box[slot[1]] = v.changed(detail)
    else:
        box[slot[1]] = _array(v, kind, detail, where)
    return args, kwargs


def describe_value(v):
    if isinstance(v, np.ndarray):
        flags = "" if v.flags.writeable else ",readonly"
        flags += "" if v.flags.c_contiguous else ",strided"
        return f"array({v.dtype.str}{list(v.shape)}{flags})"
    if isinstance(v, (list, tuple)):
        inner = ", ".join(describe_value(e) for e in list(v)[:4])
        more = ", ..." if len(v) > 4 else ""
        return f"{'[' if isinstance(v, list) else '('}{inner}{more}{']' if isinstance(v, list) else ')'}"
    if isinstance(v, str) and len(v) > 20:
        return repr(v[:8] + "...") + f"*{len(v)}"
    return repr(v)


def describe_call(call, args, kwargs, names=()):
    name = f"{call['module']}.{call['function']}" + (f"[{call['key']!r}]" if call["key"] else "")
    parts = [(f"{names[i]}=" if i < len(names) else "") + describe_value(a) for i, a in enumerate(args)]
    parts += [f"{k}={describe_value(v)}" for k, v in kwargs.items()]
    return f"{name}({', '.join(parts)})"


def slot_name(slot, names=()):
    if slot[0] == "args" and slot[1] < len(names):
        base = names[slot[1]]
    else:
        base = f"args[{slot[1]}]" if slot[0] == "args" else slot[1]
    return base + (f"[{slot[2]}]" if len(slot) > 2 else "")


def describe_mutation(mutation, names=()):
    if mutation is None:
        return "as recorded"
    slot, kind, detail = mutation
    if kind == "share":
        return f"made by {detail} threads at once"
    where = slot_name(slot, names)
    if kind == "rewrite":
        return f"{where}: rewritten by another thread during the call"
    if kind == "swap":
        return f"{where}: swapped with {slot_name(detail, names)}"
    if kind == "alias":
        return f"{where}: the same array as {slot_name(detail, names)}"
    if kind == "view":
        source, dtype, shape, offset = detail
        return f"{where}: a view of {slot_name(source, names)} as {dtype}{list(shape)} from byte {offset}"
    if isinstance(detail, str) and len(detail) > 20:
        return f"{where}: {kind} {detail[:4]!r}*{len(detail)}"
    return f"{where}: {kind}" + ("" if detail is None else f" {detail!r}")
