"""The example's reader (examples/annotated.py) on files whose declared sizes,
links, filters and attributes would cost it memory, a hang or a crash: each
is read as h5py reads it or refused in one line, within seconds. Also: how
its child process ends (and is ended on an interrupt), link targets where
HDF5 opens them, big-endian numbers, strings that are not UTF-8 and values
quoted in a refusal."""
import contextlib
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

# Skips this module where the example's packages are missing, as its own.
from test_pipeline import (CELLS, EXAMPLE, GENES, LEVEL, base_file, base_parts, dense, hdf5, needs_level,  # noqa: F401
                           patch, pipeline, read, refused, replace, with_h5py)

import anndata  # noqa: E402
import h5py  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

BATCHES = ["b0", "b1", "b2"]


def as_program(path, tmp_path, seconds=60):
    """(exit status, stderr) of the example run on `path`, ended after `seconds`."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, str(EXAMPLE), str(path), "--batch-key", "batch", "--type-key", "cell_type",
                        "--level", LEVEL, "--out", str(tmp_path), "--threads", "2"],
                       capture_output=True, text=True, env=env, timeout=seconds)
    return r.returncode, r.stderr


def batch_labels(x):
    codes, names = x["obs"]["batch"]
    return [names[c] if c >= 0 else None for c in codes]


# ---------------------------------------------------------------------------
# Categories declared far beyond what the codes name: read as far as the codes
# name them, so the count costs neither memory nor time.

def _categories(length, written=(), dtype=h5py.string_dtype(), chunks=(4096,), codes=None):
    """obs/batch's categories declared `length` long, `written` at its start
    and the rest never written (fill values); `codes` replaces its codes."""
    def change(f):
        g = f["obs/batch"]
        attrs = dict(g["categories"].attrs)
        del g["categories"]
        kw = dict(chunks=chunks, maxshape=(None,)) if chunks else {}
        d = g.create_dataset("categories", shape=(length,), dtype=dtype, **kw)
        if len(written):
            d[:len(written)] = np.array(written, dtype=object if dtype == h5py.string_dtype() else dtype)
        for k, v in attrs.items():
            d.attrs[k] = v
        if codes is not None:
            replace(g, "codes", codes(g["codes"][()]))
    return change


def _one_code(value):
    return lambda codes: np.where(np.arange(len(codes)) == 7, value, codes.astype(np.int64))


HUGE_CATEGORIES = [
    # unwritten categories are fill values, empty names: the three named are one name
    ("2**31 strings, chunked, unwritten", _categories(2**31), "names a category twice"),
    ("2**26 strings, chunked, unwritten", _categories(2**26), "names a category twice"),
    ("2**28 S8, contiguous, unallocated", _categories(2**28, dtype="S8", chunks=None), "names a category twice"),
    ("2**28 S8, chunked, unwritten", _categories(2**28, dtype="S8"), "names a category twice"),
    ("2**31 strings, a code past them", _categories(2**31, BATCHES, codes=_one_code(2**31)),
     "obs/batch/codes holds 2,147,483,648, outside -1 to 2,147,483,647"),
]


@needs_level
@pytest.mark.parametrize("change, words", [c[1:] for c in HUGE_CATEGORIES], ids=[c[0] for c in HUGE_CATEGORIES])
def test_huge_declared_categories_refused_without_reading_them(pipeline, hdf5, tmp_path, change, words):
    path = with_h5py(change)(tmp_path / "f.h5ad")
    refused(pipeline, hdf5, path, [words])


HUGE_NAMED = [
    ("2**31 strings, the first three written", _categories(2**31, BATCHES)),
    ("2**28 S8, the first three written", _categories(2**28, BATCHES, dtype="S8")),
    # the codes name three categories and one far out, a fill value: only those four are read
    ("2**31 strings, one cell's code 2**30", _categories(2**31, BATCHES, codes=_one_code(2**30))),
    ("2**20 strings, one cell's code 2**20 - 1", _categories(2**20, BATCHES, codes=_one_code(2**20 - 1))),
]


@needs_level
@pytest.mark.parametrize("change", [c[1] for c in HUGE_NAMED], ids=[c[0] for c in HUGE_NAMED])
def test_huge_declared_categories_read_as_far_as_named(pipeline, hdf5, tmp_path, change):
    path = with_h5py(change)(tmp_path / "f.h5ad")
    x = read(pipeline, hdf5, path, batch_key="batch")
    with h5py.File(path, "r") as f:
        codes, categories = f["obs/batch/codes"][()], f["obs/batch/categories"]
        expected = [categories.asstr()[c] if h5py.check_string_dtype(categories.dtype).length is None
                    else categories[c].decode() for c in codes.tolist()]
    assert batch_labels(x) == expected


def test_named_categories_up_to_the_last_or_just_those(pipeline):
    import annotated
    assert annotated.named_categories(np.array([2, -1, 0], np.int8)) == slice(0, 3)
    assert annotated.named_categories(np.array([-1, -1], np.int8)) == slice(0, 0)
    assert annotated.named_categories(np.zeros(0, np.int8)) == slice(0, 0)
    # far more categories up to the last named than are named: just those named
    np.testing.assert_array_equal(annotated.named_categories(np.array([5, 1 << 30, -1, 5], np.int64)), [5, 1 << 30])
    codes = np.arange(1 << 17, dtype=np.uint32)
    assert annotated.named_categories(codes) == slice(0, 1 << 17)


# ---------------------------------------------------------------------------
# Attributes: a string declared longer than the file, a damaged dataspace.

def _heap_object(raw, address, index):
    """The bytes of object `index` of the global heap collection at `address`."""
    end, position = address + int.from_bytes(raw[address + 8:address + 16], "little"), address + 16
    while position + 16 <= end:
        number, size = int.from_bytes(raw[position:position + 2], "little"), int.from_bytes(
            raw[position + 8:position + 16], "little")
        if number == 0:
            return None
        if number == index:
            return raw[position + 16:position + 16 + size]
        position += 16 + -(-size // 8) * 8
    return None


def _string_records(raw, value):
    """File positions of the variable-length string records (length u32,
    collection address u64, object index u32) whose heap object is `value`."""
    length = len(value).to_bytes(4, "little")
    found, at = [], raw.find(length)
    while at >= 0:
        address = int.from_bytes(raw[at + 4:at + 12], "little")
        if address + 16 <= len(raw) and raw[address:address + 4] == b"GCOL" and _heap_object(
                raw, address, int.from_bytes(raw[at + 12:at + 16], "little")) == value:
            found.append(at)
        at = raw.find(length, at + 1)
    return found


def _attribute_length(value, length):
    def change(path):
        raw = pathlib.Path(path).read_bytes()
        for at in _string_records(raw, value):
            patch(path, at, length, "<u4")
    return change


def _attribute_rank(node, key, rank):
    """The dataspace of attribute `key` of group `node` given `rank`
    dimensions, in its attribute message (versions 1 and 3) in the object
    header."""
    def change(path):
        with h5py.File(path, "r") as f:
            header = h5py.h5o.get_info(f[node].id).addr
        raw = pathlib.Path(path).read_bytes()
        name = raw.index(key.encode() + b"\0", header)
        while True:
            found = [(start, version) for start, version in ((name - 8, 1), (name - 9, 3)) if raw[start] == version
                     and int.from_bytes(raw[start + 2:start + 4], "little") == len(key) + 1]
            if found:
                start, version = found[0]
                break
            name = raw.index(key.encode() + b"\0", name + 1)
        pad = (lambda n: -(-n // 8) * 8) if version == 1 else (lambda n: n)
        type_size = int.from_bytes(raw[start + 4:start + 6], "little")
        space = name + pad(len(key) + 1) + pad(type_size)
        patch(path, space + 1, rank, "u1")
    return change


def _bytes_changed(change):
    def make(path):
        base_file(path, chunked=False)
        change(path)
        return path
    return make


ATTRIBUTES = [
    ("X encoding-type 0x7FFFFFF0 bytes", _bytes_changed(_attribute_length(b"csr_matrix", 0x7FFFFFF0)),
     ["X attribute 'encoding-type' declares a string of 2,147,483,632 bytes", "the file is damaged"]),
    ("obs _index 0x7FFFFFF0 bytes", _bytes_changed(_attribute_length(b"_index", 0x7FFFFFF0)),
     ["attribute '_index' declares a string of 2,147,483,632 bytes"]),
    ("X encoding-type 2**32 - 1 bytes", _bytes_changed(_attribute_length(b"csr_matrix", 2**32 - 1)),
     ["declares a string of 4,294,967,295 bytes"]),
    ("X encoding-type rank 33", _bytes_changed(_attribute_rank("X", "encoding-type", 33)),
     ["X's attributes cannot be read", "dimensionality is too large", "the file is damaged"]),
    ("obs _index rank 255", _bytes_changed(_attribute_rank("obs", "_index", 255)),
     ["obs's attributes cannot be read", "the file is damaged"]),
    ("X shape rank 33", _bytes_changed(_attribute_rank("X", "shape", 33)),
     ["X's attributes cannot be read", "the file is damaged"]),
]


@needs_level
@pytest.mark.parametrize("make, words", [c[1:] for c in ATTRIBUTES], ids=[c[0] for c in ATTRIBUTES])
def test_damaged_attributes_refused_as_damage(pipeline, hdf5, tmp_path, make, words):
    message = refused(pipeline, hdf5, make(tmp_path / "f.h5ad"), words)
    assert "encoded as" not in message, message


@needs_level
def test_string_attribute_declared_long_refused_without_its_memory(tmp_path):
    """HDF5 allocates the declared 2 GB before it finds the heap object
    shorter; the reader refuses the record first. Measured by the peak
    resident size: the sanitizers' runtime cannot start under an
    address-space limit."""
    path = ATTRIBUTES[0][1](tmp_path / "f.h5ad")
    code = ("import resource, sys; sys.path.insert(0, sys.argv[2]); import annotated, h5py\n"
            "try:\n"
            "    annotated.encoding_of(h5py.File(sys.argv[1], 'r')['X'])\n"
            "except annotated.LayoutError as e:\n"
            "    print(e)\n"
            "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss < 1 << 20)\n")
    r = subprocess.run([sys.executable, "-c", code, str(path), str(EXAMPLE.parent)], capture_output=True, text=True,
                       timeout=60)
    assert "declares a string of 2,147,483,632 bytes" in r.stdout, r.stderr
    assert r.stdout.split()[-1] == "True", r.stdout  # under 1 GB at its peak


# ---------------------------------------------------------------------------
# Columns and matrices anndata reads.

def _references(kind):
    def change(f):
        del f["obs/batch"]
        if kind == "object":
            values = np.array([f["X"].ref] * CELLS, dtype=h5py.ref_dtype)
            f["obs"].create_dataset("batch", data=values, dtype=h5py.ref_dtype)
        else:
            d = f["obs/cell_type/codes"]
            values = np.array([d.regionref[0:2]] * CELLS, dtype=h5py.regionref_dtype)
            f["obs"].create_dataset("batch", data=values, dtype=h5py.regionref_dtype)
    return change



@needs_level
@pytest.mark.parametrize("kind", ["object", "region"])
def test_reference_column_refused_in_one_line(pipeline, hdf5, tmp_path, kind):
    path = with_h5py(_references(kind))(tmp_path / "f.h5ad")
    refused(pipeline, hdf5, path, [f"obs column 'batch' holds {kind} references"])


@needs_level
@pytest.mark.parametrize("value", [1, "x"], ids=["number", "string"])
def test_scalar_old_categories_dataset_is_no_categories(pipeline, hdf5, tmp_path, value):
    path = with_h5py(lambda f: f["obs"].create_dataset("__categories", data=value))(tmp_path / "f.h5ad")
    x = read(pipeline, hdf5, path, batch_key="batch")
    with h5py.File(path, "r") as f:
        expected = f["obs/batch/categories"].asstr()[()][f["obs/batch/codes"][()]].tolist()
    assert batch_labels(x) == expected


@needs_level
@pytest.mark.parametrize("layout", ["dense", "csr"])
def test_float16_counts_read(pipeline, hdf5, tmp_path, layout):
    counts, obs, var = base_parts()
    path = tmp_path / "f.h5ad"
    anndata.AnnData(X=counts.astype(np.float16) if layout == "dense" else sp.csr_matrix(counts), obs=obs,
                    var=var).write_h5ad(path)
    if layout == "csr":                            # scipy holds no float16: stored so by h5py
        with h5py.File(path, "a") as f:
            replace(f["X"], "data", f["X/data"][()].astype(np.float16))
    with h5py.File(path, "r") as f:
        assert (f["X"] if layout == "dense" else f["X/data"]).dtype == np.float16
    x = read(pipeline, hdf5, path, batch_key="batch")
    np.testing.assert_array_equal(dense(x), anndata.read_h5ad(path).X[()].astype(np.float32)
                                  if layout == "dense" else counts)


# ---------------------------------------------------------------------------
# Filters HDF5 does not guard: read in a child process, whose crash is one line.

def _scaleoffset(count=None):
    """X/indices through the scale-offset filter; `count` in place of the
    element count its filter message holds (the third client value)."""
    def change(path):
        with h5py.File(path, "a") as f:
            replace(f["X"], "indices", f["X/indices"][()], chunks=(4096,), scaleoffset=0)
            values = f["X/indices"].id.get_create_plist().get_filter(0)[2]
        if count is not None:
            raw = pathlib.Path(path).read_bytes()
            stored = np.array(values, "<u4").tobytes()
            assert raw.count(stored) == 1
            patch(path, raw.index(stored) + 8, count, "<u4")
    return change


@needs_level
def test_unguarded_filter_read_as_h5py_reads_it(pipeline, hdf5, tmp_path):
    path = with_h5py(lambda f: None)(tmp_path / "f.h5ad")
    _scaleoffset()(path)
    x = read(pipeline, hdf5, path, batch_key="batch")
    assert "X/indices" in x["by_h5py"]
    with h5py.File(path, "r") as f:
        X = f["X"]
        expected = sp.csr_matrix((X["data"][()], X["indices"][()], X["indptr"][()]), shape=(CELLS, GENES))
    np.testing.assert_array_equal(dense(x), expected.toarray())


@needs_level
@pytest.mark.parametrize("count", [0, 4095, 4097, 100_000, 2**31, 0xFFFFFFFF])
def test_filter_parameters_crashing_hdf5_refused(tmp_path, count):
    path = with_h5py(lambda f: None)(tmp_path / "f.h5ad")
    _scaleoffset(count)(path)
    status, stderr = as_program(path, tmp_path)
    assert status == 2 and stderr.strip().count("\n") == 0 and "Traceback" not in stderr, (status, stderr)
    assert f"{path}: X/indices's scale-offset filter declares {count:,} elements of 4 bytes a chunk, not its " \
           f"4,096 of 4; the file is damaged" in stderr, stderr


@needs_level
@pytest.mark.parametrize("compression", [None, "gzip"])
def test_default_and_gzip_files_read_in_this_process(pipeline, hdf5, tmp_path, monkeypatch, compression):
    """Only the chunk index listing (of anndata's resizable datasets) runs in
    a child: no dataset of such a file is read through one."""
    import annotated
    counts, obs, var = base_parts()
    path = tmp_path / "f.h5ad"
    anndata.AnnData(X=sp.csr_matrix(counts), obs=obs, var=var).write_h5ad(path, compression=compression)
    listing = annotated.in_child_process

    def no_read_in_child(datasets, task, seconds, failures):
        assert failures == annotated.CHUNK_FAILURES, [name for name, _ in datasets]
        return listing(datasets, task, seconds, failures)
    monkeypatch.setattr(annotated, "in_child_process", no_read_in_child)
    np.testing.assert_array_equal(dense(read(pipeline, hdf5, path, batch_key="batch")), counts)


def test_child_returns_each_value(pipeline):
    import annotated
    datasets = [("a", None), ("b", None)]
    values = annotated.in_child_process(datasets, lambda name, _: np.arange(5) if name == "a" else [name], 10,
                                        annotated.CHUNK_FAILURES)
    np.testing.assert_array_equal(values["a"], np.arange(5))
    assert values["b"] == ["b"]
    big = annotated.in_child_process([("a", None)], lambda *_: np.ones(3 << 20), 10, annotated.CHUNK_FAILURES)["a"]
    assert big.shape == (3 << 20,) and big.all() and big.flags.writeable


def _fails(how):
    """A task failing `how` at dataset "b": an error, a signal, a hang."""
    def task(name, _):
        if name == "b":
            if how == "error":
                raise OSError("bad\nchunk")
            if how != "hang":
                sent = getattr(signal, how)
                if sent != signal.SIGKILL:   # the default action (a sanitizer may still turn a crash into an abort)
                    signal.signal(sent, signal.SIG_DFL)
                os.kill(os.getpid(), sent)
            time.sleep(30)
        return 1
    return task


FAILURES = ("ERROR", "DEATH", "HANG", "DOING")
CHILD_ENDS = [
    ("error", "LayoutError", ["b: ERROR (OSError: bad chunk); the file is damaged"]),
    ("hang", "LayoutError", ["b: HANG (the file is damaged)"]),
    # its own crash: the damage HDF5 met (a sanitizer's abort for a SIGSEGV or SIGBUS too)
    ("SIGSEGV", "LayoutError", ["b: DEATH (signal SIGSEGV); the file is damaged",
                                "b: DEATH (signal SIGABRT); the file is damaged"]),
    ("SIGBUS", "LayoutError", ["b: DEATH (signal SIGBUS); the file is damaged",
                               "b: DEATH (signal SIGABRT); the file is damaged"]),
    ("SIGABRT", "LayoutError", ["b: DEATH (signal SIGABRT); the file is damaged"]),
    # killed from outside, as the out-of-memory killer does: no damage
    ("SIGKILL", "ChildKilled", ["b: the process DOING was killed (SIGKILL), perhaps for lack of memory, not for "
                                "damage in the file; run again with more memory free"]),
    ("SIGTERM", "ChildKilled", ["b: the process DOING was killed (SIGTERM), from outside, not for damage in the "
                                "file; run again"]),
]


@pytest.mark.parametrize("how, kind, messages", CHILD_ENDS, ids=[c[0] for c in CHILD_ENDS])
def test_child_reports_each_way_it_ends(pipeline, how, kind, messages):
    import annotated
    with pytest.raises((annotated.LayoutError, annotated.ChildKilled)) as e:
        annotated.in_child_process([("a", None), ("b", None)], _fails(how), 1, FAILURES)
    assert type(e.value).__name__ == kind and str(e.value) in messages, (type(e.value), str(e.value))


def test_killed_child_is_one_line_naming_the_file(pipeline, hdf5, tmp_path, monkeypatch):
    import annotated
    path = with_h5py(lambda f: None)(tmp_path / "f.h5ad")
    in_child = annotated.in_child_process

    def killed(datasets, task, seconds, failures):
        return in_child(datasets, lambda *_: os.kill(os.getpid(), signal.SIGKILL), seconds, failures)
    monkeypatch.setattr(annotated, "in_child_process", killed)
    message = refused(pipeline, hdf5, path, ["the process listing its chunks was killed (SIGKILL), perhaps for "
                                             "lack of memory, not for damage in the file"])
    assert "damaged" not in message, message


# ---------------------------------------------------------------------------
# A signal while the child works: the child killed and reaped at once, the
# signal passed on.

@pytest.mark.parametrize("sent", ["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("how", ["sent", "in a callback", "a second while the child is reaped"])
def test_a_signal_ends_the_child_at_once(pipeline, monkeypatch, sent, how):
    """The child sleeps far longer than the test waits; the signal comes once
    it has started (it says so through a pipe): sent by a thread, or raised
    in a weak reference's callback while this process waits for the child
    (its handler runs there, where a raised exception would be dropped). A
    second interrupt may come while this process reaps the child. SIGINT
    meets Python's own handler, SIGTERM the example's."""
    import annotated
    import select
    import signals
    import threading
    from test_pipeline import weakref_callback_raising
    started, told = os.pipe()
    signum = getattr(signal, sent)

    def work(name, _):
        os.write(told, b"%d\n" % os.getpid())
        time.sleep(120)
    children, parent = [], os.getpid()

    def sender():
        children.append(int(os.read(started, 64)))
        if how != "in a callback":
            os.kill(parent, signum)
    if how == "in a callback":
        real_select = select.select

        def select_raising(*args):
            deadline = time.monotonic() + 30
            while not children and time.monotonic() < deadline:
                time.sleep(0.001)
            monkeypatch.setattr(select, "select", real_select)
            weakref_callback_raising(signum)
            return real_select(*args)
        monkeypatch.setattr(select, "select", select_raising)
    waits = []
    second = how == "a second while the child is reaped"
    if second:
        waitpid = os.waitpid

        def interrupted_once(pid, options):
            waits.append(pid)
            monkeypatch.setattr(os, "waitpid", waitpid)
            raise KeyboardInterrupt
        monkeypatch.setattr(os, "waitpid", interrupted_once)
    thread = threading.Thread(target=sender)
    thread.start()
    begun = time.monotonic()
    try:
        handled = signals.handled() if sent != "SIGINT" else contextlib.nullcontext()
        with pytest.raises(KeyboardInterrupt) as e, handled:
            annotated.in_child_process([("a", None)], work, 600, annotated.CHUNK_FAILURES)
    finally:
        os.close(told)                                # the sender's read ends, had no child started
        thread.join()
        os.close(started)
    assert time.monotonic() - begun < 60              # not the child's 120 s
    assert waits == (children if second else [])
    if not second:
        assert signals.signal_of(e.value) == signum
    with pytest.raises(ChildProcessError):
        os.waitpid(children[0], os.WNOHANG)           # reaped: no child of this process
    with pytest.raises(ProcessLookupError):
        os.kill(children[0], 0)                       # and no process
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL


# ---------------------------------------------------------------------------
# External links whose target is not a regular file: refused before anything
# opens them (a FIFO would wait for a writer for ever).

def _link_to(target, where="X", via_soft=False):
    def make(tmp):
        path = base_file(tmp / "f.h5ad", chunked=False)
        to = target(tmp)
        with h5py.File(path, "a") as f:
            del f[where]
            if via_soft:
                f["uns/elsewhere"] = h5py.ExternalLink(str(to), "/X")
                f[where] = h5py.SoftLink("/uns/elsewhere")
            else:
                f[where] = h5py.ExternalLink(str(to), "/" + where)
        return path
    return make


def _fifo(tmp):
    os.mkfifo(tmp / "fifo")
    return tmp / "fifo"


def _folder(tmp):
    (tmp / "folder").mkdir()
    return tmp / "folder"


LINKS = [
    ("X to a FIFO", _link_to(_fifo)),
    ("X/data to a FIFO", _link_to(_fifo, "X/data")),
    ("obs to a FIFO", _link_to(_fifo, "obs")),
    ("X a soft link to a link to a FIFO", _link_to(_fifo, via_soft=True)),
    ("X to a FIFO by a relative name", _link_to(lambda t: _fifo(t).name)),
    ("X to /dev/zero", _link_to(lambda t: "/dev/zero")),
    ("X to a folder", _link_to(_folder)),
]


@needs_level
@pytest.mark.parametrize("make", [c[1] for c in LINKS], ids=[c[0] for c in LINKS])
def test_link_to_what_is_not_a_regular_file_is_one_line(tmp_path, make):
    path = make(tmp_path)
    status, stderr = as_program(path, tmp_path, seconds=30)
    assert status == 2 and stderr.strip().count("\n") == 0, (status, stderr)
    assert f"{path}: " in stderr and "is an external link to" in stderr and "not a regular file" in stderr, stderr


@needs_level
def test_link_to_a_regular_file_through_a_soft_link_read(pipeline, hdf5, tmp_path):
    other = base_file(tmp_path / "other.h5ad", "csc")
    path = _link_to(lambda t: other, via_soft=True)(tmp_path)
    x = read(pipeline, hdf5, path, batch_key="batch")
    np.testing.assert_array_equal(dense(x), anndata.read_h5ad(other).X.toarray())


# Where HDF5 looks for an external link's target, in its order: each folder of
# HDF5_EXT_PREFIX, the linking file's folder, the working folder. It opens the
# first path there is: only that one is judged.
PLACES = ("prefix", "beside", "cwd")


def _targets(tmp, holds, name="target.h5ad"):
    """A file in tmp/beside whose X is an external link to `name`, and in each
    place of `holds` ({place: "file" or "fifo"}) a target.h5ad of that kind;
    {place: folder}. The working folder and HDF5_EXT_PREFIX are the test's."""
    folders = {p: tmp / p for p in PLACES}
    for folder in folders.values():
        folder.mkdir(parents=True)
    path = base_file(folders["beside"] / "f.h5ad", chunked=False)
    with h5py.File(path, "a") as f:
        del f["X"]
        f["X"] = h5py.ExternalLink(name, "/X")
    for place, kind in holds.items():
        if kind == "fifo":
            os.mkfifo(folders[place] / "target.h5ad")
        else:
            base_file(folders[place] / "target.h5ad", "csc")
    return path, folders


def _opened_by_h5py(tmp, holds, name, monkeypatch):
    """The place whose target h5py opens, every target a regular file."""
    path, folders = _targets(tmp, {place: "file" for place in holds}, name)
    monkeypatch.chdir(folders["cwd"])
    monkeypatch.setenv("HDF5_EXT_PREFIX", str(folders["prefix"]))
    with h5py.File(path, "r") as f:
        opened = os.path.realpath(f["X"].file.filename)
    return next(p for p, folder in folders.items() if opened == str(folder / "target.h5ad"))


LINK_PLACES = [
    ("beside, a FIFO in the working folder", {"beside": "file", "cwd": "fifo"}, "target.h5ad"),
    ("a FIFO beside, a file in the working folder", {"beside": "fifo", "cwd": "file"}, "target.h5ad"),
    ("in the prefix, a FIFO beside", {"prefix": "file", "beside": "fifo"}, "target.h5ad"),
    ("a FIFO in the prefix, files beside and here", {"prefix": "fifo", "beside": "file", "cwd": "file"},
     "target.h5ad"),
    ("only a FIFO in the working folder", {"cwd": "fifo"}, "target.h5ad"),
    ("only in the working folder", {"cwd": "file"}, "target.h5ad"),
    ("an absolute name not there: beside, a FIFO here", {"beside": "file", "cwd": "fifo"}, "/nowhere/target.h5ad"),
]


@needs_level
@pytest.mark.parametrize("holds, name", [c[1:] for c in LINK_PLACES], ids=[c[0] for c in LINK_PLACES])
def test_link_target_judged_where_hdf5_opens_it(pipeline, hdf5, tmp_path, monkeypatch, holds, name):
    first = next(p for p in PLACES if p in holds)
    assert _opened_by_h5py(tmp_path / "h5py", holds, name, monkeypatch) == first   # HDF5's own order
    path, folders = _targets(tmp_path / "ours", holds, name)
    monkeypatch.chdir(folders["cwd"])
    monkeypatch.setenv("HDF5_EXT_PREFIX", str(folders["prefix"]))
    if holds[first] == "fifo":
        refused(pipeline, hdf5, path, [f"X is an external link to {folders[first] / 'target.h5ad'}, which is not a "
                                       f"regular file"])
    else:
        x = read(pipeline, hdf5, path, batch_key="batch")
        np.testing.assert_array_equal(dense(x), anndata.read_h5ad(folders[first] / "target.h5ad").X.toarray())


@needs_level
@pytest.mark.parametrize("end", ["fifo", "file"])
def test_chained_link_named_through_its_files(pipeline, hdf5, tmp_path, end):
    """The file's X links to chain.h5, whose X links to a FIFO or a file."""
    path = base_file(tmp_path / "f.h5ad", chunked=False)
    last = _fifo(tmp_path) if end == "fifo" else base_file(tmp_path / "other.h5ad", "csc")
    with h5py.File(tmp_path / "chain.h5", "w") as chain:
        chain["X"] = h5py.ExternalLink(last.name, "/X")
    with h5py.File(path, "a") as f:
        del f["X"]
        f["X"] = h5py.ExternalLink("chain.h5", "/X")
    if end == "fifo":
        message = refused(pipeline, hdf5, path, [])
        assert message == f"{path}: X is an external link to {tmp_path / 'chain.h5'}, whose X is an external link " \
                          f"to {last}, which is not a regular file (opening a FIFO or a device can wait for ever); " \
                          f"give links to files only", message
    else:
        x = read(pipeline, hdf5, path, batch_key="batch")
        np.testing.assert_array_equal(dense(x), anndata.read_h5ad(last).X.toarray())



# ---------------------------------------------------------------------------
# Numbers stored big-endian: read as their little-endian twin is.

def _big_endian(where, parts, **storage):
    """Each of `parts` of the group `where` ("" for the root) rewritten in the
    big-endian twin of its type (a dict maps a part to the type to use)."""
    def change(f):
        group = f[where] if where else f
        for part, kind in parts.items():
            values = group[part][()]
            replace(group, part, values.astype(np.dtype(kind or values.dtype).newbyteorder(">")), **storage)
    return change


BIG_ENDIAN = [
    ("dense >f4, chunked, gzip", "dense", _big_endian("", {"X": None}, chunks=(64, 50), compression="gzip")),
    ("dense >f4, contiguous", "dense", _big_endian("", {"X": None})),
    ("dense >f8, chunked", "dense", _big_endian("", {"X": "f8"}, chunks=(64, 200))),
    ("dense >u2, chunked, gzip", "dense", _big_endian("", {"X": "u2"}, chunks=(64, 50), compression="gzip")),
    ("dense >i4, contiguous", "dense", _big_endian("", {"X": "i4"})),
    ("CSR >f4 data, >i4 indices, >i8 indptr", "csr", _big_endian("X", {"data": None, "indices": "i4", "indptr": "i8"})),
    ("CSR >i2 data, >u2 indices, gzip", "csr", _big_endian("X", {"data": "i2", "indices": "u2", "indptr": "i4"},
                                                           chunks=True, compression="gzip")),
    ("CSC >f8 data, >i8 indices, >u4 indptr", "csc", _big_endian("X", {"data": "f8", "indices": "i8",
                                                                       "indptr": "u4"})),
    ("codes >i2, a plain column >i8", "csr", lambda f: (_big_endian("obs/batch", {"codes": "i2"})(f),
                                                        _big_endian("obs", {"planted": "i8"})(f))),
]


@needs_level
@pytest.mark.parametrize("layout, change", [c[1:] for c in BIG_ENDIAN], ids=[c[0] for c in BIG_ENDIAN])
def test_big_endian_read_as_its_little_endian_twin(pipeline, hdf5, tmp_path, layout, change):
    def with_column(f):
        f["obs"].create_dataset("planted", data=np.arange(CELLS) % 3)
    twin = with_h5py(with_column, layout, chunked=False)(tmp_path / "little.h5ad")
    path = with_h5py(lambda f: (with_column(f), change(f)), layout, chunked=False)(tmp_path / "big.h5ad")
    with h5py.File(path, "r") as f:
        stored = [d.dtype for d in (f["X"], f["obs/batch/codes"]) if isinstance(d, h5py.Dataset)]
        stored += [f["X"][p].dtype for p in ("data", "indices", "indptr") if isinstance(f["X"], h5py.Group)]
    assert any(t.byteorder == ">" for t in stored), stored
    keys = {"--batch-key": "batch", "--type-key": "cell_type"}
    ours, theirs = (pipeline.read_input(hdf5, str(p), keys, 2, more_columns=("planted",)) for p in (path, twin))
    np.testing.assert_array_equal(dense(ours), dense(theirs))
    np.testing.assert_array_equal(dense(ours), base_parts()[0])
    for part in ("data", "indices", "indptr"):
        assert ours[part].dtype.isnative, (part, ours[part].dtype)
    assert ours["obs"].keys() == theirs["obs"].keys() == {"batch", "cell_type", "planted"}
    for column, (codes, names) in ours["obs"].items():
        np.testing.assert_array_equal(codes, theirs["obs"][column][0])
        assert names == theirs["obs"][column][1]


def _report(path, tmp_path):
    """The report of the example on `path`, less its time and figure line."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, str(EXAMPLE), str(path), "--batch-key", "batch", "--type-key", "cell_type",
                        "--level", LEVEL, "--out", str(tmp_path), "--threads", "2", "--min-genes", "1",
                        "--min-counts", "1"], capture_output=True, text=True, env=env, timeout=300)
    assert r.returncode == 0 and "\nReport\n" in r.stdout, (r.returncode, r.stderr)
    return [line for line in r.stdout.split("\nReport\n", 1)[1].splitlines() if "total time" not in line]


@needs_level
def test_big_endian_dense_gzip_gives_the_report_of_its_twin(tmp_path):
    twin = with_h5py(lambda f: None, "dense")(tmp_path / "little.h5ad")
    path = with_h5py(BIG_ENDIAN[0][2], "dense")(tmp_path / "big.h5ad")
    assert _report(path, tmp_path / "big") == _report(twin, tmp_path / "little")



# ---------------------------------------------------------------------------
# Strings that are not UTF-8: one refusal whatever their storage, distinct
# stored labels never merged.

STORAGES = {"vlen, contiguous": {}, "vlen, chunked": dict(chunks=(2,)),
            "vlen, gzip": dict(chunks=(2,), compression="gzip"), "fixed, contiguous": {},
            "fixed, chunked, gzip": dict(chunks=(2,), compression="gzip")}


def _stored_strings(what, labels, storage):
    """obs's `what` ("column": obs/batch as a plain string column, "categories":
    obs/batch's categories, "names": the cells' names) rewritten to hold the
    byte strings `labels` (in turn, for a column), stored as `storage`."""
    def change(f):
        vlen = storage.startswith("vlen")
        values = labels if what == "categories" else [labels[i % len(labels)] for i in range(CELLS)]
        data = np.array(values, dtype=object if vlen else f"S{max(map(len, values))}")
        kw = dict(STORAGES[storage], dtype=h5py.string_dtype() if vlen else None)
        if what == "column":
            del f["obs/batch"]
            d = f["obs"].create_dataset("batch", data=data, **kw)
            d.attrs["encoding-type"], d.attrs["encoding-version"] = "string-array", "0.2.0"
        else:
            group, name = (f["obs/batch"], "categories") if what == "categories" else (f["obs"], "_index")
            replace(group, name, data, **kw)
    return change


NOT_UTF8 = [b"batch\xff", b"batch\xfe", b"batch\xfd"]
WHERE = {"column": "obs/batch", "categories": "obs/batch/categories", "names": "obs/_index"}


@needs_level
@pytest.mark.parametrize("storage", list(STORAGES))
@pytest.mark.parametrize("what", list(WHERE))
def test_strings_not_utf8_refused_whatever_their_storage(pipeline, hdf5, tmp_path, what, storage):
    path = with_h5py(_stored_strings(what, NOT_UTF8, storage), chunked=False)(tmp_path / "f.h5ad")
    with h5py.File(path, "r") as f, pytest.raises(UnicodeDecodeError):
        f[WHERE[what]].asstr()[()]                     # as h5py (and so anndata) reads them
    message = refused(pipeline, hdf5, path, [])
    assert message == f"{path}: {WHERE[what]}: string 0, 'batch\\xff', is not UTF-8 text, as anndata writes and " \
                      f"reads strings; write it as UTF-8", message


@needs_level
@pytest.mark.parametrize("storage", list(STORAGES))
@pytest.mark.parametrize("what", ["column", "categories"])
def test_utf8_labels_read_distinct_whatever_their_storage(pipeline, hdf5, tmp_path, what, storage):
    labels = ["batché", "batchè", "batchê", "b"]
    path = with_h5py(_stored_strings(what, [v.encode() for v in labels], storage), chunked=False)(tmp_path / "f.h5ad")
    x = read(pipeline, hdf5, path, batch_key="batch")
    with h5py.File(path, "r") as f:
        stored = [s.decode() for s in f[WHERE[what]][()].tolist()]
        expected = stored if what == "column" else [stored[c] for c in f["obs/batch/codes"][()]]
    assert batch_labels(x) == expected
    assert sorted(x["obs"]["batch"][1]) == sorted(set(expected))      # a batch per distinct label



# ---------------------------------------------------------------------------
# Values from the file quoted in a refusal: cut to a few dozen characters, on
# one line.

MEGABYTE = "a" * 10**6
CUT = "'" + "a" * 40 + "…' (1,000,000 characters)"


def _attribute(where, key, value):
    def change(f):
        f[where].attrs[key] = value
    return change


def _frame_of_columns(names):
    def change(f):
        for name in names:
            f["obs"].create_dataset(name, data=np.zeros(CELLS))
        f["obs"].attrs["column-order"] = list(f["obs"].attrs["column-order"]) + names
    return change


QUOTED = [
    ("X encoding-type of 1 MB", _attribute("X", "encoding-type", MEGABYTE), "batch",
     f"X is encoded as {CUT}, not a CSR, CSC or dense matrix"),
    ("a column's encoding-type of 1 MB", lambda f: (_attribute("obs/batch", "encoding-type", MEGABYTE)(f),
                                                    f["obs/batch"].move("codes", "other")), "batch",
     f"obs column 'batch' is encoded as {CUT} this example does not read"),
    ("an index named by 1 MB", _attribute("obs", "_index", MEGABYTE), "batch",
     f"obs has no index dataset {CUT}"),
    ("an encoding-type on lines", _attribute("X", "encoding-type", "csr\nmatrix\x07"), "batch",
     "X is encoded as 'csr\\nmatrix\\x07', not"),
    ("3,000 columns of long names, one asked for that is none", _frame_of_columns([f"{i:04d}" + "c" * 200
                                                                                    for i in range(3000)]), "none",
     "--batch-key 'none' is not an obs column; the columns are: batch, cell_type, 0000" + "c" * 36 + "… (204 "
     "characters), 0001"),
]


@needs_level
@pytest.mark.parametrize("change, key, words", [c[1:] for c in QUOTED], ids=[c[0] for c in QUOTED])
def test_quoted_values_cut(pipeline, hdf5, tmp_path, change, key, words):
    path = with_h5py(change, chunked=False)(tmp_path / "f.h5ad")
    message = refused(pipeline, hdf5, path, [words], batch_key=key)
    assert len(message) < len(str(path)) + 2000, len(message)


@needs_level
def test_megabyte_attribute_is_a_short_line(tmp_path):
    path = with_h5py(QUOTED[0][1], chunked=False)(tmp_path / "f.h5ad")
    status, stderr = as_program(path, tmp_path)
    assert status == 2 and stderr.count("\n") == 1 and len(stderr) < len(str(path)) + 400, (status, len(stderr))
    assert CUT in stderr, stderr


def test_library_messages_cut_where_they_quote(pipeline):
    import annotated
    cases = [(KeyError(f"Unable to open object (object '{MEGABYTE}' doesn't exist)"),
              f"KeyError: Unable to open object (object {CUT} doesn't exist)"),
             (OSError(f'no "{MEGABYTE}" here'), f"OSError: no {CUT} here"),
             (ValueError("two\n  lines"), "ValueError: two lines"),
             (KeyError("short 'name'"), "KeyError: short 'name'"),
             (RuntimeError(), "RuntimeError")]
    for error, expected in cases:
        assert annotated.what_failed(error) == expected
    unquoted = annotated.what_failed(ValueError("b" * 10**6))
    assert len(unquoted) < 400 and unquoted.endswith("… (1,000,000 characters)"), unquoted[-60:]
