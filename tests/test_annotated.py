"""The example's reader (examples/annotated.py, its checks in
layout_checks.py) on files whose declared sizes, links, filters and
attributes would cost it memory, a hang or a crash: each is read as h5py
reads it or refused in one line, within seconds. Also: how its child process
ends (and is ended on an interrupt), link targets where HDF5 opens them,
datasets whose values lie outside the file, chunks never written, datasets
of many small chunks, big-endian numbers, strings that are not UTF-8, values
quoted in a refusal and where a refusal advises re-saving with anndata.
docs/reading.md tells each of these to the example's user."""
import contextlib
import itertools
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time
import warnings
import zlib

import pytest

# Skips this module where the example's packages are missing, as its own.
from test_pipeline import (BIDI, CELLS, EXAMPLE, GENES, LEVEL, _both, _log_and_layer, _nullable_batch,  # noqa: F401
                           base_file, base_parts, dense, hdf5, memory, needs_level, patch, pipeline, read, refused,
                           replace, shown, terminal_controls, under_a_process_limit, with_h5py)
from conftest import SANITIZED  # noqa: E402

import anndata  # noqa: E402
import h5py  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

# The tests import the reader's modules where they use them, whichever test
# of a worker comes first.
if str(EXAMPLE.parent) not in sys.path:
    sys.path.insert(0, str(EXAMPLE.parent))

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

def _categories(length, written=(), dtype=h5py.string_dtype(), chunks=(4096,), codes=None, fill_time="ifset"):
    """obs/batch's categories declared `length` long, `written` at its start
    and the rest never written (fill values); `codes` replaces its codes."""
    def change(f):
        g = f["obs/batch"]
        attrs = dict(g["categories"].attrs)
        del g["categories"]
        kw = dict(chunks=chunks, maxshape=(None,), fill_time=fill_time) if chunks else {}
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
    import frames
    assert frames.named_categories(np.array([2, -1, 0], np.int8)) == slice(0, 3)
    assert frames.named_categories(np.array([-1, -1], np.int8)) == slice(0, 0)
    assert frames.named_categories(np.zeros(0, np.int8)) == slice(0, 0)
    # far more categories up to the last named than are named: just those named
    np.testing.assert_array_equal(frames.named_categories(np.array([5, 1 << 30, -1, 5], np.int64)), [5, 1 << 30])
    codes = np.arange(1 << 17, dtype=np.uint32)
    assert frames.named_categories(codes) == slice(0, 1 << 17)


# ---------------------------------------------------------------------------
# Sizes a file declares beyond memory: what the read would allocate (values,
# decoded names, the CSR a CSC or dense matrix becomes) is held against the
# memory available before it is allocated, and refused in one line naming
# the largest dataset; a dense matrix's entries as its first blocks show them.

ROOM = (8 * 10**9, "")


def _declared_as(where, name, shape, dtype, chunks, **kw):
    """Dataset `name` of `where` declared `shape` of `dtype` in `chunks`, none
    written, its attributes kept."""
    def change(f):
        g = f[where]
        attrs = dict(g[name].attrs) if name in g else {}
        if name in g:
            del g[name]
        d = g.create_dataset(name, shape=shape, dtype=dtype, chunks=chunks, maxshape=(None,) * len(shape), **kw)
        d.attrs.update(attrs)
    return change


def _entries(where, count, major):
    """`where` (a CSR or CSC group of `major` rows or columns) declaring
    `count` entries, its last offset at them."""
    def change(f):
        _declared_as(where, "data", (count,), np.float32, (1 << 20,))(f)
        _declared_as(where, "indices", (count,), np.int32, (1 << 20,))(f)
        indptr = np.minimum(f[where]["indptr"][()].astype(np.int64), count)
        indptr[-1] = count
        replace(f[where], "indptr", indptr)
        assert len(indptr) == major + 1
    return change


def _gene_names(count, dtype=h5py.string_dtype()):
    def change(f):
        f["X"].attrs["shape"] = np.array([CELLS, count], np.int64)
        _declared_as("var", "_index", (count,), dtype, (1 << 16,))(f)
        if h5py.check_string_dtype(np.dtype(dtype)) is None:      # numbers, encoded as anndata encodes them
            f["var/_index"].attrs["encoding-type"] = "array"
    return change


def _nullable_strings(itemsize):
    def change(f):
        del f["obs/batch"]
        g = f["obs"].create_group("batch")
        g.attrs["encoding-type"], g.attrs["encoding-version"] = "nullable-string-array", "0.1.0"
        g.create_dataset("values", shape=(CELLS,), dtype=f"S{itemsize}", chunks=(1,))
        g["mask"] = np.zeros(CELLS, bool)
    return change


DECLARED_PAST_MEMORY = [
    ("CSR X of 4.5e9 entries", with_h5py(_entries("X", 4_500_000_000, CELLS)),
     ["X/data declares 4,500,000,000 float32 values (18 GB); reading the file would take about 36 GB of memory; "
      "8 GB is available"]),
    ("CSC X of 4.5e9 entries", with_h5py(_entries("X", 4_500_000_000, GENES), "csc"),
     ["X/data declares 4,500,000,000 float32 values (18 GB)", "about 72 GB of memory"]),     # and its CSR copy
    ("layers/counts of 4.5e9 entries, X not counts", _log_and_layer(_entries("layers/counts", 4_500_000_000, CELLS)),
     ["layers/counts/data declares 4,500,000,000 float32 values (18 GB)"]),
    ("cell names of 10^8 bytes", with_h5py(_declared_as("obs", "_index", (CELLS,), "S100000000", (1,))),
     ["obs/_index declares 300 strings of 100,000,000 bytes (90.1 GB)"]),
    ("10^9 gene names never written", with_h5py(_gene_names(10**9)),
     ["var/_index declares 1,000,000,000 variable-length strings (106 GB)"]),
    ("10^9 gene names as numbers", with_h5py(_gene_names(10**9, np.int64)),            # each taken as its text
     ["var/_index declares 1,000,000,000 int64 values (146 GB)"]),
    ("categories S300000 x 65,536, all named", with_h5py(_categories(65536, BATCHES, dtype="S300000",
                                                                     codes=_one_code(65535))),
     ["obs/batch/categories declares 65,536 strings of 300,000 bytes (59 GB)"]),
    ("nullable string values of 10^8 bytes", with_h5py(_nullable_strings(10**8)),
     ["obs/batch/values declares 300 strings of 100,000,000 bytes (90.1 GB)"]),
]


@needs_level
@pytest.mark.parametrize("make, words", [c[1:] for c in DECLARED_PAST_MEMORY], ids=[c[0] for c in DECLARED_PAST_MEMORY])
def test_sizes_declared_past_memory_refused_before_they_are_allocated(pipeline, hdf5, memory, tmp_path, monkeypatch,
                                                                      make, words):
    path = make(tmp_path / "f.h5ad")
    monkeypatch.setattr(memory, "available", lambda: ROOM)
    refused(pipeline, hdf5, path, words)


@needs_level
def test_categories_declared_past_memory_but_not_named_read(pipeline, hdf5, memory, tmp_path, monkeypatch):
    # Only the categories the codes name are held against the memory.
    path = with_h5py(_categories(65536, BATCHES, dtype="S300000"))(tmp_path / "f.h5ad")
    monkeypatch.setattr(memory, "available", lambda: ROOM)
    assert set(batch_labels(read(pipeline, hdf5, path, batch_key="batch"))) == set(BATCHES)


def _chunked_record_length(path):
    """The gene names in chunks of 16 (not compressed), gene 21's record
    claiming 2**31 bytes."""
    with h5py.File(path, "a") as f:
        replace(f["var"], "_index", f["var/_index"][()], chunks=(16,), maxshape=(None,))
    with h5py.File(path, "r") as f:
        c = f["var/_index"].id.get_chunk_info(1)
        assert c.chunk_offset == (16,) and c.size == 16 * (8 + f.id.get_create_plist().get_sizes()[0])
    patch(path, c.byte_offset + 16 * 5, 2**31, "<u4")
    return path


@needs_level
def test_chunked_string_record_declared_past_the_file_refused_before_hdf5_allocates_it(pipeline, hdf5, tmp_path):
    path = _chunked_record_length(base_file(tmp_path / "f.h5ad"))
    refused(pipeline, hdf5, path, [f"var/_index: string 21 is 2,147,483,648 bytes long in its record, more than the "
                                   f"file's {os.path.getsize(path):,} bytes; the file is damaged"])


def _filled(chunks):
    """X dense, declared in `chunks`, none written: every entry the fill value 1."""
    return with_h5py(_declared_as("/", "X", (CELLS, GENES), np.float32, chunks, fillvalue=1.0), "dense")


@needs_level
@pytest.mark.parametrize("chunks, so_far", [
    ((8, GENES), "its 8 rows read of 300 hold 1,600"),
    ((8, 50), "its 8 rows read of 300 hold 1,600"),
    ((CELLS, 16), "its 4,800 values read of 60,000 hold 4,800"),       # a piece of a band: by the values read
], ids=["chunks of whole rows", "chunks read by h5py", "chunks of all rows x 16 columns"])
def test_dense_entries_past_memory_refused_at_the_first_block(pipeline, hdf5, memory, tmp_path, monkeypatch, chunks,
                                                              so_far):
    import dense_read
    path = _filled(chunks)(tmp_path / "f.h5ad")
    monkeypatch.setattr(dense_read, "DENSE_BLOCK", 8 * GENES * 4)
    monkeypatch.setattr(memory, "available", lambda: (500_000, ""))   # the 60,000 entries take 720 KB
    refused(pipeline, hdf5, path, [f"X: {so_far} non-zero values, about 60,000 in all at that rate",
                                   "0.0005 GB is available"])
    monkeypatch.setattr(memory, "available", lambda: (2_000_000, ""))
    assert (dense(read(pipeline, hdf5, path, batch_key="batch")) == 1).all()


def _dense_as(dtype, **storage):
    """X dense of the base counts as `dtype`, stored with `storage`; one row
    in nine zero, one chunk never written where a fill value is given."""
    def change(f):
        values = f["X"][()].astype(dtype)
        values[::9] = 0
        attrs = dict(f["X"].attrs)
        del f["X"]
        fill = storage.pop("unwritten", None)
        d = f.create_dataset("X", shape=values.shape, dtype=values.dtype, **storage,
                             **({} if fill is None else dict(fillvalue=fill)))
        step = d.chunks[0] if d.chunks else len(values)
        for lo in range(0, len(values), step):
            if fill is None or lo != 2 * step:
                d[lo:lo + step] = values[lo:lo + step]
        d.attrs.update(attrs)
    return with_h5py(change, "dense")


DENSE_LAYOUTS = [
    ("float32 contiguous", _dense_as(np.float32)),
    ("float32 in chunks of 7 whole rows", _dense_as(np.float32, chunks=(7, GENES))),
    ("float32 in 7 x 30 chunks", _dense_as(np.float32, chunks=(7, 30))),
    ("int64 big-endian, gzip", _dense_as(">i8", chunks=(16, GENES), compression="gzip")),
    ("float16", _dense_as(np.float16)),
    ("float16 big-endian", _dense_as(">f2")),
    ("uint16 a chunk never written, fill 4", _dense_as(np.uint16, chunks=(7, GENES), unwritten=4)),
    ("int32 scale-offset, read in a child", _dense_as(np.int32, chunks=(16, GENES), scaleoffset=0)),
    # Chunks taller than a block of a few rows: bands read in pieces across their columns.
    ("float32 in chunks of all rows x 16 columns", _dense_as(np.float32, chunks=(CELLS, 16))),
    ("float32 big-endian in chunks of all rows x 16 columns", _dense_as(">f4", chunks=(CELLS, 16))),
    ("float16 in chunks of all rows x 8 columns", _dense_as(np.float16, chunks=(CELLS, 8))),
    ("float16 big-endian in chunks of all rows x 8 columns", _dense_as(">f2", chunks=(CELLS, 8))),
    ("uint16 in chunks of all rows x 1 column", _dense_as(np.uint16, chunks=(CELLS, 1))),
    ("float32 in 10 x 8 chunks, gzip", _dense_as(np.float32, chunks=(10, 8), compression="gzip")),
    ("int16 big-endian in 30 x 16 chunks, scale-offset, read in a child",
     _dense_as(">i2", chunks=(30, 16), scaleoffset=0)),
]


@needs_level
@pytest.mark.parametrize("make", [c[1] for c in DENSE_LAYOUTS], ids=[c[0] for c in DENSE_LAYOUTS])
@pytest.mark.parametrize("block", [6 * GENES, 3 * CELLS * 16 * 4, 1 << 25],
                         ids=["blocks of a few rows", "pieces of three chunks of all rows", "one block"])
def test_dense_x_read_in_blocks_as_scipy_converts_it(pipeline, hdf5, memory, tmp_path, monkeypatch, make, block):
    import annotated
    import dense_read
    path = make(tmp_path / "f.h5ad")
    monkeypatch.setattr(dense_read, "DENSE_BLOCK", block)
    monkeypatch.setattr(dense_read, "PAGED_FROM", 1)             # every piece in memory of its own
    monkeypatch.setattr(memory, "available", lambda: None)      # none known: nothing refused
    data, indices, indptr, shape, *_ = annotated.read(hdf5, str(path), (), 2)
    with h5py.File(path, "r") as f:
        values = f["X"][()]
    # scipy holds no float16 (of either byte order), nor numbers in other than this machine's order
    half = values.dtype.kind == "f" and values.dtype.itemsize == 2
    m = sp.csr_matrix(values.astype(np.float32 if half else values.dtype.newbyteorder("=")))
    for got, expected in ((data, m.data), (indices, m.indices), (indptr, m.indptr)):
        assert got.dtype == expected.dtype
        np.testing.assert_array_equal(got, expected)
    assert shape == values.shape


def _dense_in_bands(shape, chunks, seed=5):
    """A dense float32 X of counts, a third of its values zero, in `chunks`."""
    rng = np.random.default_rng(seed)
    values = rng.poisson(2.0, shape).astype(np.float32) * (rng.random(shape) < 0.7)
    return values, lambda f: f.create_dataset("X", data=values, chunks=chunks)


@needs_level
@pytest.mark.parametrize("chunks, block", [
    ((2000, 16), 2000 * 16 * 4 * 3),      # one band of every row, pieces of three chunks
    ((250, 24), 250 * 24 * 4 * 5),        # eight bands, pieces of five chunks, the last clipped
    ((2000, 40), 2000 * 16 * 4),          # a chunk larger than a block: a chunk at a time
], ids=["all rows x 16", "250 x 24", "chunk past a block"])
def test_dense_bands_joined_as_their_pages_are_given_back(hdf5, memory, tmp_path, monkeypatch, chunks, block):
    # Pieces of many pages, joined a run of a few rows at a time: a page given
    # back before its values were copied would read as zeros.
    import dense_read
    import read_plan
    values, write = _dense_in_bands((2000, 400), chunks)
    with h5py.File(tmp_path / "f.h5", "w") as f:
        write(f)
    for name, value in (("DENSE_BLOCK", block), ("PAGED_FROM", 1), ("JOIN_STEP", 3000)):
        monkeypatch.setattr(dense_read, name, value)
    monkeypatch.setattr(memory, "available", lambda: None)
    blocks = dense_read.dense_blocks(h5py.File(tmp_path / "f.h5", "r")["X"])
    assert max((r.stop - r.start) * (c.stop - c.start) * 4 for r, c in blocks) == max(block, 2000 * 40 * 4
                                                                                        if chunks[1] == 40 else 0)
    with h5py.File(tmp_path / "f.h5", "r") as f:
        plan = read_plan.Plan(f)
        plan.add("X", f["X"])
        data, indices, indptr = plan.read_dense(hdf5, "X", 2)
    m = sp.csr_matrix(values)
    for got, expected in ((data, m.data), (indices, m.indices), (indptr, m.indptr)):
        assert got.dtype == expected.dtype
        np.testing.assert_array_equal(got, expected)


def test_given_back_pages_leave_memory(monkeypatch):
    # Pages of a private mapping given back are dropped, and read as zeros if
    # touched again; a shared one's stay in memory, only unmapped.
    import dense_read
    monkeypatch.setattr(dense_read, "PAGED_FROM", 1)
    import mmap
    array = dense_read._paged(4 * mmap.PAGESIZE // 8, np.float64)
    array[:] = 1.0
    dense_read._give_back(array, len(array) // 2 + 1)        # two whole pages, and one partly
    half = 2 * mmap.PAGESIZE // 8
    assert (array[:half] == 0).all() and (array[half:] == 1).all()


def test_dense_blocks_of_tall_chunks_about_a_block(monkeypatch):
    # 50,000 x 200,000 float32 in chunks of 4,000 x 250: pieces of 8 chunks,
    # 32 MB, where a block of whole rows of chunks would be 3.2 GB.
    import dense_read

    class Declared:
        shape, chunks, dtype = (50_000, 200_000), (4_000, 250), np.dtype(np.float32)
    blocks = dense_read.dense_blocks(Declared)
    assert blocks[:2] == [(slice(0, 4_000), slice(0, 2_000)), (slice(0, 4_000), slice(2_000, 4_000))]
    assert len(blocks) == 13 * 100 and blocks[-1] == (slice(48_000, 50_000), slice(198_000, 200_000))
    assert dense_read.dense_held(Declared)[0] == 40          # 8,000,000 values, as 40 whole rows
    Declared.chunks = (50_000, 16)                          # 3.2 MB a chunk: ten of them a piece
    assert dense_read.dense_blocks(Declared)[0] == (slice(0, 50_000), slice(0, 160))
    Declared.chunks = (50_000, 400)                         # 80 MB a chunk: one at a time
    assert dense_read.dense_blocks(Declared)[:2] == [(slice(0, 50_000), slice(0, 400)),
                                                    (slice(0, 50_000), slice(400, 800))]


@needs_level
@pytest.mark.parametrize("chunks, block, dtype, value, words", [
    (None, 6 * GENES * 4, np.float32, -3.0, "X holds negative values (as low as -3.0) in rows 294 to 299"),
    ((CELLS, 16), 6 * GENES * 4, np.float32, -3.0,
     "X holds negative values (as low as -3.0) in rows 0 to 299, columns 0 to 15"),
    # Pieces read a chunk at a time: the block's columns named, its values quoted in their own type's digits.
    ((CELLS, 16), 3 * CELLS * 16 * 4, np.float32, -3.0,
     "X holds negative values (as low as -3.0) in rows 0 to 299, columns 0 to 47"),
    ((CELLS, 8), 3 * CELLS * 8 * 2, np.float16, 0.1,
     "X holds non-integer values (such as 0.1) in rows 0 to 299, columns 0 to 23"),
], ids=["blocks of whole rows", "a band in pieces", "a band in pieces of three chunks", "float16 in pieces"])
def test_dense_values_not_counts_named_by_the_block_read(pipeline, hdf5, tmp_path, monkeypatch, chunks, block, dtype,
                                                         value, words):
    import dense_read

    def change(f):
        values = f["X"][()].astype(dtype)
        values[CELLS - 1, 3] = value
        replace(f, "X", values, chunks=chunks)
    path = with_h5py(change, "dense")(tmp_path / "f.h5ad")
    monkeypatch.setattr(dense_read, "DENSE_BLOCK", block)
    refused(pipeline, hdf5, path, [words])


@needs_level
def test_dense_lowest_value_claimed_of_the_block_it_was_read_in(pipeline, hdf5, tmp_path, monkeypatch):
    # X of ones, -5 in its first row and -1 in its last: blocks are read in a
    # spread order, and the refusal names the block it quotes, not the matrix.
    import dense_read

    def change(f):
        values = np.ones((CELLS, GENES), np.float32)
        values[0, 7], values[CELLS - 1, 9] = -5, -1
        replace(f, "X", values)
    path = with_h5py(change, "dense")(tmp_path / "f.h5ad")
    monkeypatch.setattr(dense_read, "DENSE_BLOCK", 100 * GENES * 4)     # three blocks, the last read first
    refused(pipeline, hdf5, path, ["X holds negative values (as low as -1.0) in rows 200 to 299"])


@needs_level
@pytest.mark.parametrize("chunks", [(7, GENES), (7, 30)], ids=["chunks of whole rows", "chunks read by h5py"])
def test_dense_rows_never_written_said_of_the_whole_matrix(pipeline, hdf5, tmp_path, monkeypatch, chunks):
    # Every third row of chunks never written, fill time never: the refusal
    # names the first range and counts every other, whichever block is read first.
    import annotated
    import dense_read
    from layout_checks import LayoutError
    path = with_h5py(_unwritten("X", chunks, None, "never"), "dense")(tmp_path / "f.h5ad")
    monkeypatch.setattr(dense_read, "DENSE_BLOCK", 14 * GENES * 4)
    with pytest.raises(LayoutError) as e:
        annotated.read(hdf5, str(path), (), 2)
    ranges = len(range(1, -(-CELLS // 7), 3))
    assert str(e.value).startswith(f"X: rows 7 to 13 and {ranges - 1} more ranges hold values never written")


def _reference_unwritten(step, rows, written, part):
    """What check_written said, from every declared chunk row: the rows first
    missing and the runs of missing chunk rows."""
    needed = (np.arange(part.start // step, -(-part.stop // step)) if isinstance(part, slice)
              else np.unique(np.asarray(part) // step))
    missing = np.setdiff1d(needed, written)
    if not len(missing):
        return None
    runs = 1 + int(np.count_nonzero(np.diff(missing) > 1))
    end = missing[0]
    while end + 1 in missing:
        end += 1
    return missing[0] * step, min((end + 1) * step, rows) - 1, runs


UNWRITTEN_ROWS = [
    (3, 30, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], slice(0, 30)),
    (3, 30, [0, 2, 3, 7], slice(0, 30)),
    (3, 31, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], slice(0, 31)),
    (3, 30, [0, 2, 3, 7], slice(6, 12)),
    (3, 30, [0, 2, 3, 7], slice(7, 9)),
    (1, 10, [], slice(0, 10)),
    (4, 40, [1, 5], [2, 5, 21, 22]),
    (4, 40, [0, 5], [2, 21, 22]),
]


@pytest.mark.parametrize("step, rows, written, part", UNWRITTEN_ROWS)
def test_rows_never_written_found_as_from_every_chunk(pipeline, step, rows, written, part):
    import types
    from layout_checks import LayoutError, check_written
    dset = types.SimpleNamespace(chunks=(step,), shape=(rows,))
    expected = _reference_unwritten(step, rows, np.array(written, np.int64), part)
    if expected is None:
        check_written("d", dset, part, np.array(written, np.int64))
        return
    with pytest.raises(LayoutError) as e:
        check_written("d", dset, part, np.array(written, np.int64))
    lo, hi, runs = expected
    assert str(e.value).startswith(f"d: row {lo:,} " if lo == hi else f"d: rows {lo:,} to {hi:,} "), str(e.value)
    assert (f" and {runs - 1:,} more range" in str(e.value)) == (runs > 1)


def test_rows_never_written_found_without_a_row_of_each_chunk(pipeline):
    # 2**40 chunk rows declared, three stored: listing every declared one would take 8 TB.
    import types
    from layout_checks import LayoutError, check_written, written_chunks
    dset = types.SimpleNamespace(chunks=(1, 5), shape=(2**40, 10))
    written = written_chunks(dset, np.array([0, 0, 1, 1, 5, 5, 6], np.int64))     # row 6 in one chunk of two
    with pytest.raises(LayoutError, match="^d: rows 2 to 4 and 1 more range hold values never written"):
        check_written("d", dset, slice(0, 2**40), written)


# ---------------------------------------------------------------------------
# Chunks far larger than their data: HDF5 unpacks a filtered chunk whole,
# whatever part of it the dataset's extent holds. The plan holds one read's
# unpacking against the memory (the line naming the dataset and its chunks),
# then refuses chunks reaching far past their values, before anything is
# unpacked; what writers make reads as before.

def _chunked_past(where, name, chunks, **filters):
    """Dataset `name` of `where`, its values and attributes kept, declared in
    `chunks` (past its extent) through `filters`, each chunk stored as a few
    deflated bytes: a tiny file, whose chunks no read may unpack (a read
    that did would fail in the filter, or unpack gigabytes)."""
    def change(f):
        g = f[where]
        old = g[name]
        attrs, values = dict(old.attrs), old[()]
        del g[name]
        d = g.create_dataset(name, shape=values.shape, dtype=old.dtype, chunks=chunks,
                             maxshape=(None,) * values.ndim, **filters)
        for corner in itertools.product(*(range(0, s, c) for s, c in zip(values.shape, chunks))):
            d.id.write_direct_chunk(corner, zlib.compress(bytes(64)))
        d.attrs.update(attrs)
    return change


def _planted(path):
    """The base file with a boolean obs column planted_doublet, read when present."""
    counts, obs, var = base_parts()
    obs["planted_doublet"] = np.arange(CELLS) % 7 == 0
    anndata.AnnData(X=sp.csr_matrix(counts), obs=obs, var=var).write_h5ad(path)
    return path


def _made(change, base=base_file, **kw):
    def make(path):
        base(path, **kw)
        with h5py.File(path, "a") as f:
            change(f)
        return path
    return make


GZIP, SHUFFLED, LZF = dict(compression="gzip"), dict(compression="gzip", shuffle=True), dict(compression="lzf")
SHORT = "inflates to 64 bytes, short of its 1,073,741,824; the file is damaged"
# (what, the file, the dataset, its chunks, what the line holds with memory to spare): each chunk a stream of
# 64 bytes, found short of its chunk as the reader unpacks it, or (lzf) as HDF5 does in a child
CHUNKS_PAST_VALUES = [
    ("X/data, gzip", _made(_chunked_past("X", "data", (1 << 28,), **GZIP)), "X/data", "268,435,456",
     f"X/data: its chunk at row 0 {SHORT}"),
    ("X/indices, shuffle and gzip", _made(_chunked_past("X", "indices", (1 << 28,), **SHUFFLED)), "X/indices",
     "268,435,456", f"X/indices: its chunk at row 0 {SHORT}"),
    ("X/indptr, lzf (a child reads it)", _made(_chunked_past("X", "indptr", (1 << 27,), **LZF)), "X/indptr",
     "134,217,728", "X/indptr: HDF5 cannot read it through its filters (OSError: "),
    ("dense X, one gzip chunk", _made(_chunked_past("/", "X", (1 << 20, GENES), **GZIP), layout="dense"), "X",
     f"1,048,576 x {GENES}", "X: its chunk at row 0 inflates to 64 bytes, short of its 838,860,800"),
    # 200 chunks, 53.7 GB to unpack: refused at once, not after minutes of inflating zeros
    ("dense X, 200 gzip chunks of a column", _made(_chunked_past("/", "X", (1 << 26, 1), **GZIP), layout="dense"),
     "X", "67,108,864 x 1", f"X: its chunks of 67,108,864 x 1 reach far past its {CELLS} x {GENES} values (53.7 GB "
     f"to unpack 200 chunks whole, for 240 KB of values); the file is damaged or was not written by a known writer"),
    # records of 16 bytes, read by HDF5 once each chunk is checked here
    ("cell names, gzip", _made(_chunked_past("obs", "_index", (1 << 26,), **GZIP)), "obs/_index", "67,108,864",
     f"obs/_index: its chunk at row 0 {SHORT}"),
    ("codes, lzf (a child reads them)", _made(_chunked_past("obs/batch", "codes", (1 << 30,), **LZF)),
     "obs/batch/codes", "1,073,741,824", "obs/batch/codes: HDF5 cannot read it through its filters (OSError: "),
    ("categories, gzip", _made(_chunked_past("obs/batch", "categories", (1 << 26,), **GZIP)),
     "obs/batch/categories", "67,108,864", f"obs/batch/categories: its chunk at row 0 {SHORT}"),
    ("nullable values, shuffle and gzip", _made(_both(_nullable_batch(np.arange(CELLS) % 3, np.zeros(CELLS, bool)),
                                                      _chunked_past("obs/batch", "values", (1 << 27,), **SHUFFLED))),
     "obs/batch/values", "134,217,728", f"obs/batch/values: its chunk at row 0 {SHORT}"),
    ("nullable mask, gzip", _made(_both(_nullable_batch(np.arange(CELLS) % 3, np.zeros(CELLS, bool)),
                                        _chunked_past("obs/batch", "mask", (1 << 30,), **GZIP))),
     "obs/batch/mask", "1,073,741,824", f"obs/batch/mask: its chunk at row 0 {SHORT}"),
    ("planted_doublet, gzip (an optional column)", _made(_chunked_past("obs", "planted_doublet", (1 << 30,), **GZIP),
                                                         base=_planted), "obs/planted_doublet", "1,073,741,824",
     f"obs/planted_doublet: its chunk at row 0 {SHORT}"),
]


def _line_or_left_out(pipeline, hdf5, path, name):
    """The line refusing `path`, or, for an optional column, the line it was left out with (the file read)."""
    if name != "obs/planted_doublet":
        return refused(pipeline, hdf5, path, [])
    return read(pipeline, hdf5, path, batch_key="batch")["left_out"]["planted_doublet"]


@needs_level
@pytest.mark.parametrize("make, name, chunks, words", [c[1:] for c in CHUNKS_PAST_VALUES],
                         ids=[c[0] for c in CHUNKS_PAST_VALUES])
def test_chunks_past_their_values_unpacked_as_the_plan_holds_them(pipeline, hdf5, memory, tmp_path, monkeypatch,
                                                                  make, name, chunks, words):
    path = make(tmp_path / "f.h5ad")
    assert os.path.getsize(path) < 1 << 20
    monkeypatch.setattr(memory, "available", lambda: (10**13, ""))
    line = _line_or_left_out(pipeline, hdf5, path, name)
    assert words in line, line
    # Under a limit, the memory the unpacking takes is the line.
    monkeypatch.setattr(memory, "available", lambda: (200_000_000, ""))
    line = _line_or_left_out(pipeline, hdf5, path, name)
    assert f"{name} declares " in line and f" in chunks of {chunks}, each unpacked whole (" in line, line
    assert "reading the file would take about" in line and line.endswith("0.2 GB is available"), line


@needs_level
@under_a_process_limit
def test_chunks_past_their_values_under_ulimit_v_are_the_memory_line(tmp_path):
    # Not HDF5's "filter returned failure" as its buffer cannot be had: 2.53 GB to unpack.
    import resource
    path = _made(_chunked_past("/", "X", (1 << 20, GENES), **GZIP), layout="dense")(tmp_path / "f.h5ad")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, str(EXAMPLE), str(path), "--level", LEVEL, "--threads", "2", "--out",
                        str(tmp_path / "out"), "--batch-key", "batch"], capture_output=True, text=True, env=env,
                       timeout=120, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (
                           2_000_000 * 1024, resource.RLIM_INFINITY)))
    line = r.stderr.strip().splitlines()[-1]
    assert r.returncode == 2 and "Traceback" not in r.stderr, r.stderr
    assert (f"{path}: X declares {CELLS * GENES:,} float32 values in chunks of 1,048,576 x {GENES}, each unpacked "
            f"whole (2.52 GB)") in line and "(within this process's address-space limit, ulimit -v)" in line, line


def _rewritten(chunks, **filters):
    """Every dataset of the base file rewritten in `chunks` (True: h5py's own)
    through `filters`, resizable as anndata's are."""
    def change(f):
        names = []
        f.visititems(lambda n, node: names.append(n) if isinstance(node, h5py.Dataset) and node.size else None)
        for n in names:
            where, _, name = n.rpartition("/")
            step = chunks if chunks is True else (min(chunks[0], f[n].shape[0] * 3),) + f[n].shape[1:]
            replace(f[where or "/"], name, f[n][()], chunks=step, maxshape=(None,) * f[n].ndim, **filters)
    return change


def _write_elem_chunked(chunks):
    """X written again by anndata's write_elem, its datasets in `chunks`."""
    def change(f):
        X = anndata.io.read_elem(f["X"])
        del f["X"]
        anndata.io.write_elem(f, "X", X, dataset_kwargs={"chunks": chunks})
    return change


def _shrunk(where, name):
    """Dataset `name` of `where` written three times over, resizable, then shrunk to its values."""
    def change(f):
        values = f[where][name][()]
        replace(f[where], name, np.concatenate([values] * 3), chunks=(1 << 20,), maxshape=(None,))
        f[where][name].resize((len(values),))
        f[where][name][...] = values
    return change


def _wide_dense_gzip(path):
    """A dense X of 50 x 30,000 counts in gzip chunks of 8,192 x 1,024, resizable along its rows."""
    import pandas as pd
    rng = np.random.default_rng(3)
    counts = rng.poisson(0.2, (50, 30_000)).astype(np.float32)
    obs = pd.DataFrame({"batch": pd.Categorical(rng.choice(BATCHES, 50)),
                        "cell_type": pd.Categorical(rng.choice(["T", "B"], 50))}, index=[f"c{i}" for i in range(50)])
    anndata.AnnData(X=counts, obs=obs, var=pd.DataFrame(index=[f"g{j}" for j in range(30_000)])).write_h5ad(path)
    with h5py.File(path, "a") as f:
        replace(f, "X", f["X"][()], chunks=(8192, 1024), maxshape=(None, 30_000), **GZIP)
    return path


def _anndata(compression, layout="csr"):
    def make(path):
        counts, obs, var = base_parts()
        X = sp.csr_matrix(counts) if layout == "csr" else counts
        anndata.AnnData(X=X, obs=obs, var=var).write_h5ad(path, compression=compression)
        return path
    return make


WRITERS = [
    ("anndata", _anndata(None)), ("anndata, gzip", _anndata("gzip")), ("anndata, lzf", _anndata("lzf")),
    ("anndata, dense gzip", _anndata("gzip", "dense")),
    ("h5py's own chunks", _made(_rewritten(True))), ("h5py's own chunks, gzip", _made(_rewritten(True, **GZIP))),
    # chunks of 4,000 values, the last partly filled
    ("partial last chunks, gzip", _made(lambda f: [replace(f["X"], p, f["X"][p][()], chunks=(4000,), maxshape=(None,),
                                                           **GZIP) for p in ("data", "indices")])),
    # as anndata's resizable datasets, written empty and appended to: up to 3 times their values, and
    # a chunk of 4 MiB for a few values, within the floor
    ("chunks past their values within the floor", _made(_rewritten((1 << 20,), **GZIP))),
    # chunks far past their values, as writers make them: unfiltered ones read only where asked, filtered
    # ones unpacked whole within the plan's memory
    ("write_elem's chunks of 2^23", _made(_write_elem_chunked((1 << 23,)))),
    ("resizable X/data in chunks of 2^23", _made(lambda f: replace(f["X"], "data", f["X/data"][()],
                                                                   chunks=(1 << 23,), maxshape=(None,)))),
    ("X/data written long and shrunk", _made(_shrunk("X", "data"))),
    ("dense X in chunks of 100,000 x 100", _made(lambda f: replace(f, "X", f["X"][()], chunks=(100_000, 100),
                                                                         maxshape=(None, GENES)),
                                                 layout="dense")),
    ("dense X of 50 x 30,000 in gzip chunks of 8,192 x 1,024", _wide_dense_gzip),
]


@needs_level
@pytest.mark.parametrize("make", [c[1] for c in WRITERS], ids=[c[0] for c in WRITERS])
def test_chunks_writers_make_read_as_anndata_reads_them(pipeline, hdf5, tmp_path, make):
    path = make(tmp_path / "f.h5ad")
    x = read(pipeline, hdf5, path, batch_key="batch")
    a = anndata.read_h5ad(path)
    np.testing.assert_array_equal(dense(x), a.X.toarray() if sp.issparse(a.X) else a.X)
    assert x["cell_names"] == list(a.obs_names) and batch_labels(x) == list(a.obs["batch"])


# ---------------------------------------------------------------------------
# Filtered chunks as they are stored: deflate, shuffle and fletcher32 undone
# by the reader, each chunk's stored size and what it unpacks to held to its
# declared size (HDF5 inflates a stream to its end and keeps what it gave).

FLETCHER = dict(fletcher32=True)


@pytest.mark.parametrize("length, fill", [(1, None), (2, None), (7, None), (1000, None), (1001, None),
                                          (300_001, None), (4096, 0xFF), (4096, 0)],
                         ids=lambda v: str(v))
def test_fletcher32_as_hdf5_writes_it(pipeline, tmp_path, length, fill):
    from filtered_chunks import fletcher32
    values = np.random.default_rng(length).integers(0, 256, length).astype(np.uint8) if fill is None else \
        np.full(length, fill, np.uint8)
    with h5py.File(tmp_path / "f.h5", "w") as f:
        f.create_dataset("x", data=values, chunks=(length,), **FLETCHER)
    with h5py.File(tmp_path / "f.h5", "r") as f:
        _, raw = f["x"].id.read_direct_chunk((0,))
    assert raw[:-4] == values.tobytes()
    assert fletcher32(raw[:-4]) == int.from_bytes(raw[-4:], "little")


def _filtered(where, names, chunks, mask_first=False, **filters):
    """Datasets `names` of `where` rewritten in `chunks` through `filters`;
    with `mask_first`, their first chunk stored as its bare bytes, under the
    filter mask that says deflate was skipped for it."""
    def change(f):
        for name in names:
            replace(f[where], name, f[where][name][()], chunks=chunks, maxshape=(None,) * len(chunks), **filters)
            if mask_first:
                d = f[where][name]
                first = d[:chunks[0]]
                raw = np.zeros(chunks, d.dtype)
                raw[:len(first)] = first
                d.id.write_direct_chunk((0,) * len(chunks), raw.tobytes(), filter_mask=1)
    return change


FILTERED = [
    ("gzip", _made(_filtered("X", ("data", "indices", "indptr"), (512,), **GZIP))),
    ("shuffle and gzip", _made(_filtered("X", ("data", "indices"), (4096,), **SHUFFLED))),
    ("fletcher32", _made(_filtered("X", ("data", "indices"), (1000,), **FLETCHER))),
    ("shuffle, gzip and fletcher32", _made(_filtered("X", ("data", "indices"), (777,), **SHUFFLED, **FLETCHER))),
    ("gzip, level 9", _made(_filtered("X", ("data",), (2048,), compression="gzip", compression_opts=9))),
    ("a chunk that skipped gzip", _made(_filtered("X", ("data", "indices"), (4096,), mask_first=True, **GZIP))),
    ("codes, shuffle and gzip", _made(_filtered("obs/batch", ("codes",), (64,), **SHUFFLED))),
    ("dense X in chunks of whole rows, gzip", _made(_filtered("/", ("X",), (7, GENES), **SHUFFLED),
                                                    layout="dense")),
    ("dense X in chunks across its columns, shuffle and gzip", _made(_filtered("/", ("X",), (7, 30), **SHUFFLED),
                                                                     layout="dense")),
    ("dense X in gzip chunks taller than it", _made(_filtered("/", ("X",), (CELLS + 50, 16), **GZIP),
                                                    layout="dense")),
    ("dense X in chunks across its columns, fletcher32", _made(_filtered("/", ("X",), (64, 64), **FLETCHER),
                                                               layout="dense")),
]


@needs_level
@pytest.mark.parametrize("make", [c[1] for c in FILTERED], ids=[c[0] for c in FILTERED])
def test_filtered_chunks_unpacked_here_as_h5py_reads_them(pipeline, hdf5, tmp_path, monkeypatch, make):
    import read_plan
    path = make(tmp_path / "f.h5ad")
    unpacked = read_plan.read_by_h5py
    monkeypatch.setattr(read_plan, "read_by_h5py", lambda name, *a, **k: pytest.fail(f"{name} read by h5py")
                        if name.startswith("X") or name.endswith("codes") else unpacked(name, *a, **k))
    x = read(pipeline, hdf5, path, batch_key="batch")
    a = anndata.read_h5ad(path)
    np.testing.assert_array_equal(dense(x), a.X.toarray() if sp.issparse(a.X) else a.X)
    assert batch_labels(x) == list(a.obs["batch"])


def _chunk_stored(where, name, chunks, stored, index=0, mask=0, **filters):
    """Dataset `name` of `where` rewritten in `chunks` through `filters`, its
    chunk `index` (along the first axis) stored as `stored(raw)` of its bytes
    `raw`, under filter mask `mask`."""
    def change(f):
        replace(f[where], name, f[where][name][()], chunks=chunks, maxshape=(None,) * len(chunks), **filters)
        d = f[where][name]
        corner = (index * chunks[0],) + (0,) * (len(chunks) - 1)
        _, held = d.id.read_direct_chunk(corner)
        raw = zlib.decompress(held) if "compression" in filters and not filters.get("fletcher32") else held
        d.id.write_direct_chunk(corner, stored(raw), filter_mask=mask)
    return change


def _flipped(raw):
    return bytes([raw[0] ^ 1]) + raw[1:]


CHUNK_BYTES = 4096 * 4
DAMAGED_CHUNKS = [
    # 16 MB of zeros in 16 KB: inflated no further than the chunk and a byte
    ("a stream past its chunk", "X", "data", (4096,), lambda raw: zlib.compress(bytes(1 << 24)), 0, GZIP,
     "X/data: its chunk at row 0 inflates past its 16,384 bytes; the file is damaged"),
    ("a stream short of its chunk", "X", "data", (4096,), lambda raw: zlib.compress(raw[:16_000]), 0, GZIP,
     "X/data: its chunk at row 0 inflates to 16,000 bytes, short of its 16,384; the file is damaged"),
    ("the second chunk short", "X", "data", (4096,), lambda raw: zlib.compress(raw[:-4]), 1, GZIP,
     "X/data: its chunk at row 4,096 inflates to 16,380 bytes, short of its 16,384"),
    ("a stream cut short", "X", "indices", (4096,), lambda raw: zlib.compress(raw)[:-9], 0, SHUFFLED,
     "X/indices: its chunk at row 0 holds a deflate stream that does not end ("),
    ("bytes past its stream", "X", "data", (4096,), lambda raw: zlib.compress(raw) + bytes(16), 0, GZIP,
     "X/data: its chunk at row 0 holds 16 bytes past the end of its deflate stream"),
    ("not a stream", "X", "data", (4096,), lambda raw: bytes(100), 0, GZIP,
     "X/data: its chunk at row 0 holds a deflate stream that cannot be inflated (Error -3 "),
    # a megabyte past its stream: more than deflate makes of 16 KB (zlib's compressBound, 16,402)
    ("stored past deflate's bound", "X", "data", (4096,), lambda raw: zlib.compress(raw) + bytes(1 << 20), 0, GZIP,
     "X/data's chunk at row 0 is stored as "),
    ("its checksum wrong", "X", "data", (4096,), _flipped, 0, FLETCHER,
     "X/data: its chunk at row 0 does not match its Fletcher-32 checksum; the file is damaged"),
    ("codes short", "obs/batch", "codes", (64,), lambda raw: zlib.compress(raw[:60]), 0, GZIP,
     "obs/batch/codes: its chunk at row 0 inflates to 60 bytes, short of its 64; the file is damaged"),
    # read by HDF5 once each chunk is checked here: records of variable-length strings, a dense X in blocks
    ("cell names short", "obs", "_index", (64,), lambda raw: zlib.compress(raw[:-16]), 0, GZIP,
     "obs/_index: its chunk at row 0 inflates to 1,008 bytes, short of its 1,024"),
    ("dense X in blocks, a stream past its chunk", "/", "X", (150, 7), lambda raw: zlib.compress(bytes(1 << 22)), 1,
     GZIP, "X: its chunk at row 150 inflates past its 4,200 bytes"),
]


@needs_level
@pytest.mark.parametrize("where, name, chunks, stored, index, filters, words", [c[1:] for c in DAMAGED_CHUNKS],
                         ids=[c[0] for c in DAMAGED_CHUNKS])
def test_damaged_filtered_chunks_refused_naming_the_chunk(pipeline, hdf5, tmp_path, where, name, chunks, stored,
                                                         index, filters, words):
    layout = "dense" if name == "X" else "csr"
    path = _made(_chunk_stored(where, name, chunks, stored, index, **filters), layout=layout)(tmp_path / "f.h5ad")
    with h5py.File(path, "r") as f:
        # HDF5 reads a stream past its chunk or short of it without a word; the others it fails on, naming
        # neither the dataset nor the chunk (records of strings, as whatever the heap held, either way)
        failing = any(w in words for w in ("not end", "cannot be inflated", "checksum"))
        with pytest.raises(OSError, match="filter returned failure") if failing else contextlib.nullcontext():
            if name != "_index":
                f[f"{where}/{name}"][()]
    refused(pipeline, hdf5, path, [words])


def _deflated_twice(stored):
    """X/data through deflate twice (left to HDF5: the reader unpacks each
    filter once), its first chunk stored as `stored`."""
    def change(f):
        values, attrs = f["X/data"][()], dict(f["X/data"].attrs)
        del f["X/data"]
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((4096,))
        dcpl.set_deflate(4)
        dcpl.set_deflate(4)
        space = h5py.h5s.create_simple(values.shape, (h5py.h5s.UNLIMITED,))
        d = h5py.Dataset(h5py.h5d.create(f["X"].id, b"data", h5py.h5t.NATIVE_FLOAT, space, dcpl))
        d[...] = values
        d.attrs.update(attrs)
        d.id.write_direct_chunk((0,), stored)
    return change


@needs_level
@pytest.mark.parametrize("stored, words", [
    (bytes(100), ["X/data: HDF5 cannot read it through its filters (OSError: ", "; the file is damaged"]),
    (zlib.compress(zlib.compress(bytes(16384))), None)], ids=["corrupt", "sound"])
def test_filter_failure_in_this_process_names_the_dataset(pipeline, hdf5, tmp_path, stored, words):
    path = _made(_deflated_twice(stored))(tmp_path / "f.h5ad")
    if words:
        refused(pipeline, hdf5, path, words)
    else:
        x = read(pipeline, hdf5, path, batch_key="batch")
        np.testing.assert_array_equal(dense(x), anndata.read_h5ad(path).X.toarray())


@needs_level
def test_filtered_rows_read_by_index_checked_chunk_by_chunk(pipeline, hdf5, tmp_path):
    # 300,000 numbered categories of which the codes name 4: read by h5py at their indices, after each
    # chunk is checked here (the last one named lies in a chunk whose stream ends short)
    def change(f):
        g = f["obs/batch"]
        replace(g, "categories", np.arange(300_000), chunks=(4096,), maxshape=(None,), **GZIP)
        g["categories"].attrs["encoding-type"] = "array"
        replace(g, "codes", np.where(np.arange(CELLS) == 7, 299_999, g["codes"][()].astype(np.int64)))
        d = g["categories"]
        _, held = d.id.read_direct_chunk((299_008,))
        d.id.write_direct_chunk((299_008,), zlib.compress(zlib.decompress(held)[:900 * 8]))
    path = _made(change)(tmp_path / "f.h5ad")
    with h5py.File(path, "r") as f:
        assert f["obs/batch/categories"][299_999] != 299_999                 # HDF5: what the heap held
    refused(pipeline, hdf5, path, ["obs/batch/categories: its chunk at row 299,008 inflates to 7,200 bytes, short "
                                   "of its 32,768; the file is damaged"])


@pytest.mark.parametrize("corners, words", [
    ([(0, 0), (0, 30), (7, 0), (294, 180)], None),
    ([(0, 0), (0, 31)], "places a chunk at (0, 31), which is not the start of a chunk of its own"),
    ([(0, 0), (300, 0)], "places a chunk at (300, 0)"),                  # past the extent
    ([(0, 0), (7, 30), (7, 30)], "places a chunk at (7, 30)"),            # twice
    ([(-7, 0)], "places a chunk at (-7, 0)")], ids=["placed", "off a chunk's start", "past", "twice", "before"])
def test_chunk_corners_checked_against_the_chunks(pipeline, corners, words):
    import types
    from layout_checks import LayoutError, check_chunk_corners
    dset = types.SimpleNamespace(chunks=(7, 30), shape=(CELLS, GENES))
    with pytest.raises(LayoutError, match=re.escape(words)) if words else contextlib.nullcontext():
        check_chunk_corners("X", dset, np.array(corners, np.int64))


@needs_level
@pytest.mark.parametrize("padding, mask", [(16, 1), (64 << 20, 1), (1 << 30, 0)], ids=["16 bytes, raw",
                                                                                      "64 MB, raw", "1 GiB, gzip"])
def test_chunk_stored_past_its_filters_bound_refused_before_it_is_read(pipeline, hdf5, tmp_path, padding, mask):
    # A sparse file: the padding costs no disk, and reading it would cost its size.
    def stored(raw):
        return (raw if mask else zlib.compress(raw)) + bytes(padding)
    path = _made(_chunk_stored("X", "data", (4096,), stored, 0, mask, **GZIP))(tmp_path / "f.h5ad")
    bound = CHUNK_BYTES if mask else CHUNK_BYTES + (CHUNK_BYTES >> 12) + (CHUNK_BYTES >> 14) + 13
    refused(pipeline, hdf5, path, ["X/data's chunk at row 0 is stored as ", f"bytes, more than its filters make of "
                                   f"the 16,384 of its 4,096 rows (at most {bound:,}); the file is damaged"])


# Read in a fresh interpreter, where no hdf5plugin import has registered its filters.
READ_FRESH = """
import importlib, sys
sys.path.insert(0, sys.argv[1])
import annotated
from layout_checks import LayoutError
try:
    r = annotated.read(importlib.import_module(f"sorvel.{sys.argv[2]}.hdf5"), sys.argv[3], ("batch",), 2)
    print("read", len(r[0]))
except LayoutError as e:
    print(e)
"""


def _through_plugin(where, name, make_filter):
    def change(f):
        import hdf5plugin
        replace(f[where], name, f[where][name][()], chunks=(64,), **getattr(hdf5plugin, make_filter)())
    return change


# (the filter as hdf5plugin makes it, the dataset, the id, the start of the name the file gives it)
PLUGIN_FILTERS = [("Zstd", "X", "data", 32015, "HDF5 zstd filter"), ("Blosc", "X", "indices", 32001, "blosc"),
                  ("LZ4", "X", "data", 32004, "HDF5 lz4 filter"), ("Bitshuffle", "X", "data", 32008, "bitshuffle"),
                  ("BZip2", "X", "data", 307, "bzip2"), ("Zstd", "obs", "_index", 32015, "HDF5 zstd filter"),
                  ("Blosc", "obs/batch", "codes", 32001, "blosc")]


@needs_level
@pytest.mark.parametrize("make_filter, where, name, code, called", PLUGIN_FILTERS,
                         ids=[f"{c[0]}, {c[1]}/{c[2]}" for c in PLUGIN_FILTERS])
def test_filter_not_loaded_named_as_missing_not_damage(pipeline, tmp_path, make_filter, where, name, code, called):
    hdf5plugin = pytest.importorskip("hdf5plugin")
    path = _made(_through_plugin(where, name, make_filter))(tmp_path / "f.h5ad")
    env = {k: v for k, v in os.environ.items() if k != "HDF5_PLUGIN_PATH"}
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    run = lambda: subprocess.run([sys.executable, "-P", "-c", READ_FRESH, str(EXAMPLE.parent), LEVEL, str(path)],
                                 capture_output=True, text=True, env=env, timeout=120, check=True).stdout.strip()
    line = run()
    assert line.startswith(f"{where}/{name} is stored through HDF5 filter {code} ('{called}"), line
    assert "which is not available here" in line and "HDF5_PLUGIN_PATH" in line, line
    assert "damaged;" not in line and "is damaged" not in line, line
    if SANITIZED:
        # The child's address space is held to its read's plan; the
        # sanitizer runtime's quarantine keeps every buffer a filter frees
        # (bzip2's a chunk) mapped past it.
        return
    env["HDF5_PLUGIN_PATH"] = hdf5plugin.PLUGIN_PATH
    assert run().startswith("read "), line


@needs_level
def test_plugin_chunk_unpacking_past_its_size_held_to_the_plan(pipeline, hdf5, tmp_path):
    # A zstd frame of 256 MiB of zeros as a chunk of 64 values: HDF5 (in the child reading a plugin's
    # filter) would allocate and inflate all of it, and keep the chunk's first 256 bytes of it.
    hdf5plugin = pytest.importorskip("hdf5plugin")
    with h5py.File(tmp_path / "bomb.h5", "w") as f:
        f.create_dataset("x", data=np.zeros(1 << 26, np.float32), chunks=(1 << 26,), **hdf5plugin.Zstd())
        _, bomb = f["x"].id.read_direct_chunk((0,))
    os.remove(tmp_path / "bomb.h5")

    def change(f):
        replace(f["X"], "data", f["X/data"][()], chunks=(64,), **hdf5plugin.Zstd())
        f["X/data"].id.write_direct_chunk((0,), bomb)
    path = _made(change)(tmp_path / "f.h5ad")
    refused(pipeline, hdf5, path, ["X/data: HDF5 cannot read it through its filters (OSError: ",
                                   "): its chunks are damaged or unpack past the 0.",
                                   " GB of memory their declared size takes; the file is damaged"])


# (chunks, extent, element bytes, refused): unpacking every chunk past both 4 GiB and 16 times the values
REACH = [((1 << 26, 1), (400, 120), 4, True),        # 120 chunks of a column: 32.2 GB for 192 KB
         ((8192, 1024), (50, 30_000), 4, False),     # 30 chunks of 33.6 MB for 6 MB of values
         ((1 << 30,), (1,), 4, False),               # one chunk of 4 GiB for a value: at the floor
         ((1 << 30,), (1,), 8, True),
         ((1 << 20,), (1 << 30,), 4, False),         # a large dataset in chunks it fills
         ((1 << 31,), (1 << 27,), 4, False),         # 8 GiB for 512 MiB of values: 16 times
         ((1 << 31,), ((1 << 27) - 1,), 4, True),
         ((1 << 12, 1 << 12), (1 << 10, 1 << 14), 4, False),
         ((1 << 14, 1 << 14), (1 << 7, 1 << 17), 4, True)]


@pytest.mark.parametrize("chunks, shape, size, past", REACH)
def test_unpacking_refused_past_the_floor_and_the_factor(pipeline, chunks, shape, size, past):
    import types
    from layout_checks import LayoutError, check_chunk_reach
    dset = types.SimpleNamespace(chunks=chunks, shape=shape)
    with pytest.raises(LayoutError) if past else contextlib.nullcontext():
        check_chunk_reach("d", dset, size)


def test_unpacking_counted_once_the_largest_with_its_filters_buffers(pipeline, tmp_path):
    import read_plan
    path = tmp_path / "f.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("a", data=np.zeros(5000, np.float32), chunks=(1 << 16,), maxshape=(None,), **GZIP)
        f.create_dataset("b", data=np.zeros(5000, np.int64), chunks=(1 << 14,), maxshape=(None,), **SHUFFLED)
        f.create_dataset("c", data=np.zeros(5000, np.int64), chunks=(1 << 14,), maxshape=(None,), **LZF)
        f.create_dataset("d", data=np.zeros(5000, np.int64), chunks=(1 << 14,), maxshape=(None,))
    with h5py.File(path, "r") as f:
        plan = read_plan.Plan(f)
        for name in "abcd":
            plan.add(name, f[name])
        slack = 1 << 24
        # gzip unpacked here: the chunk as stored (at most zlib's compressBound, 262,237 and 131,125 bytes)
        # and a byte past it, inflated and unshuffled; lzf by HDF5, a chunk and the slack; none unfiltered
        assert [plan.unpacking(n) for n in "abcd"] == [262_237 + 8 + 2 * (1 << 18), 131_125 + 8 + 2 * (1 << 17),
                                                       (1 << 17) + slack, 0]
        assert plan.cost("a") == (20_000 + 786_533, "5,000 float32 values in chunks of 65,536, each unpacked whole")
        assert plan.cost("c")[0] == 2 * 40_000 + (1 << 17) + slack     # values twice where a child reads them
        plan.room = None
        plan.check_memory(dict.fromkeys("abcd"))
        # d read as its values alone, whatever its chunk; c's unpacking the largest
        assert plan.planned == 20_000 + 40_000 + 80_000 + 40_000 + (1 << 17) + slack


@needs_level
def test_a_chunk_within_the_floor_over_memory_is_the_memory_line(pipeline, hdf5, memory, tmp_path, monkeypatch):
    # 3.3 MB chunks of a 240 KB dense X: no refusal, but their unpacking is counted (10 MB: the chunk as
    # stored, inflated and a byte, and its values)
    path = _made(lambda f: replace(f, "X", f["X"][()], chunks=(1 << 12, GENES), maxshape=(None, GENES), **GZIP),
                 layout="dense")(tmp_path / "f.h5ad")
    monkeypatch.setattr(memory, "available", lambda: (8_000_000, ""))
    refused(pipeline, hdf5, path, [f"X declares {CELLS * GENES:,} float32 values in chunks of 4,096 x {GENES}, each "
                                   f"unpacked whole (0.0101 GB)"])
    monkeypatch.setattr(memory, "available", lambda: (12_000_000, ""))
    assert dense(read(pipeline, hdf5, path, batch_key="batch")).sum() == anndata.read_h5ad(path).X.sum()


# ---------------------------------------------------------------------------
# Fixed-width strings as decoded: the array, each item's bytes stripped of
# their padding and its text, all held at once, and an item more where HDF5
# or numpy fills one in: the plan's figure covers the peak a read measures.

FIXED_PEAK = """
import json, sys
import read_plan, annotated, importlib
hdf5 = importlib.import_module("sorvel.%s.hdf5")
planned, check = [], read_plan.Plan.check_memory
def counted(self, *a, **k):
    check(self, *a, **k)
    planned.append(self.planned)
read_plan.Plan.check_memory = counted
def hwm():
    return next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmHWM"))
base = hwm()
try:
    annotated.read(hdf5, sys.argv[1], obs_columns=("batch",), num_threads=2)
except annotated.LayoutError:
    pass
print(json.dumps([max(planned), hwm() - base]))
"""


def _fixed_categories(size, written, chunks):
    def change(f):
        g = f["obs/batch"]
        attrs = dict(g["categories"].attrs)
        del g["categories"]
        d = g.create_dataset("categories", shape=(3,), dtype=f"S{size}", chunks=chunks,
                             maxshape=(None,) if chunks else None)
        for k in range(3 if written else 0):
            d[k] = np.bytes_(b"abc"[k:k + 1] * (size - k))
        d.attrs.update(attrs)
    return change


@needs_level
@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime's shadow memory and quarantine add to the peak")
@pytest.mark.parametrize("written", [True, False], ids=["written", "never written"])
@pytest.mark.parametrize("chunks", [None, (1,)], ids=["contiguous", "chunks of one"])
def test_fixed_width_strings_planned_as_their_measured_peak(tmp_path, written, chunks):
    size = 50_000_000                                  # 150 MB of categories, 450 MB as bytes and text
    path = with_h5py(_fixed_categories(size, written, chunks))(tmp_path / "f.h5ad")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(EXAMPLE.parent)] + [p for p in sys.path if p]))
    r = subprocess.run([sys.executable, "-c", FIXED_PEAK % LEVEL, str(path)], capture_output=True, text=True,
                       env=env, timeout=120, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    planned, peak = json.loads(r.stdout)
    assert peak <= planned, (peak, planned)
    # by hand: the array, each item's bytes and text (and their objects), an item more
    assert planned >= 3 * size + 3 * (2 * size + 106) + size


# ---------------------------------------------------------------------------
# Chunks never written: read as HDF5 reads them, the fill value the file
# declares or zeros; refused where the fill time is never, since HDF5 leaves
# them undefined.

def _unwritten(name, chunks, fill, fill_time, **storage):
    """Dataset `name` rewritten in `chunks` with `fill` (None: none declared)
    and `fill_time`, every third row of chunks (the second, the fifth, ...)
    never written."""
    def change(f):
        values, attrs = f[name][()], dict(f[name].attrs)
        if name == "var/_index":
            values = values.astype("S4")
        del f[name]
        d = f.create_dataset(name, shape=values.shape, dtype=values.dtype, chunks=chunks, fill_time=fill_time,
                             maxshape=(None,) * values.ndim, **({} if fill is None else dict(fillvalue=fill)),
                             **storage)
        for k, v in attrs.items():
            d.attrs[k] = v
        step = chunks[0]
        for lo in range(0, len(values), step):
            if lo // step % 3 != 1:
                d[lo:lo + step] = values[lo:lo + step]
    return change


# (dataset, layout, chunks, fill value, storage): those read by h5py too
UNWRITTEN = [
    ("X/data", "csr", (997,), 3.0, {}),
    ("X/indices", "csr", (997,), 5, {}),
    ("X/data", "csr", (997,), 3.0, dict(compression="gzip")),
    ("X", "dense", (7, GENES), 2.0, {}),
    ("X", "dense", (1, 3), 2.0, {}),
    ("obs/batch/codes", "csr", (64,), 1, {}),
    ("var/_index", "csr", (50,), b"Gx", {}),
]
FILLS = [(time, declared) for time in ("alloc", "ifset", "never") for declared in (True, False)]


def _plan_read(hdf5, path, name):
    """Dataset `name` of the file at `path` as the reader's plan reads it."""
    import annotated
    with h5py.File(path, "r") as f:
        plan = annotated.Plan(f)
        plan.add(name, f[name])
        plan.locate()
        return plan.read(hdf5, [name], 2)[name]


@needs_level
@pytest.mark.parametrize("fill_time, declared", FILLS, ids=[f"{t}, {'declared' if d else 'none'}" for t, d in FILLS])
@pytest.mark.parametrize("name, layout, chunks, fill, storage", UNWRITTEN,
                         ids=[f"{c[0]} in {c[2]}{', gzip' if c[4] else ''}" for c in UNWRITTEN])
def test_chunks_never_written_read_as_hdf5_reads_them(pipeline, hdf5, tmp_path, name, layout, chunks, fill, storage,
                                                      fill_time, declared):
    import layout_checks
    with h5py.File(base_file(tmp_path / "twin.h5ad", layout), "r") as f:
        values = f[name][()]
        values = values.astype("S4") if name == "var/_index" else values
    path = with_h5py(_unwritten(name, chunks, fill if declared else None, fill_time, **storage),
                     layout)(tmp_path / "f.h5ad")
    step = chunks[0]
    unwritten = np.arange(len(values)) // step % 3 == 1
    if fill_time == "never":
        with pytest.raises(layout_checks.LayoutError) as e:
            _plan_read(hdf5, path, name)
        ranges = len(range(1, -(-len(values) // step), 3))
        first = f"row {step:,}" if step == 1 else f"rows {step:,} to {2 * step - 1:,}"
        more = {1: "", 2: " and 1 more range"}.get(ranges, f" and {ranges - 1} more ranges")
        assert str(e.value) == f"{name}: {first}{more} hold values never written, and its fill time is 'never': " \
                               f"HDF5 leaves them undefined; write the dataset whole"
        return
    expected = values.copy()
    expected[unwritten] = fill if declared else np.zeros((), values.dtype)
    with h5py.File(path, "r") as f:
        np.testing.assert_array_equal(f[name][()], expected)       # the file holds what the case says
    got = _plan_read(hdf5, path, name)
    if name == "var/_index":
        assert got == [v.decode() for v in expected.tolist()]
    else:
        np.testing.assert_array_equal(got, expected)


@needs_level
@pytest.mark.parametrize("fill_time", ["alloc", "never"])
def test_unwritten_counts_and_codes_as_anndata_reads_them_or_refused(pipeline, hdf5, tmp_path, fill_time):
    path = with_h5py(_both(_unwritten("X/data", (997,), 3.0, fill_time),
                           _unwritten("obs/batch/codes", (64,), -1, fill_time)))(tmp_path / "f.h5ad")
    if fill_time == "never":
        # the codes are read first: rows 64 to 127 and 256 to 299
        refused(pipeline, hdf5, path, ["obs/batch/codes: rows 64 to 127 and 1 more range hold values never written"])
        return
    x = read(pipeline, hdf5, path, batch_key="batch")
    a = anndata.read_h5ad(path)
    np.testing.assert_array_equal(dense(x), a.X.toarray())
    assert batch_labels(x) == [None if v != v else v for v in a.obs["batch"].tolist()]
    assert batch_labels(x).count(None) == 64 + CELLS - 4 * 64        # rows 64 to 127 and 256 to 299


# Categories read as far as the codes name them: only the rows read count.
NEVER_WRITTEN_CATEGORIES = [
    ("2**20, the first three written", _categories(2**20, BATCHES, dtype="S8", fill_time="never"), None),
    ("2**20, a code at the last", _categories(2**20, BATCHES, dtype="S8", codes=_one_code(2**20 - 1),
                                              fill_time="never"),
     "obs/batch/categories: rows 1,044,480 to 1,048,575 hold values never written"),
    # far more categories than named: just those named are read, by h5py
    ("2**31, a code at 2**30", _categories(2**31, BATCHES, dtype="S8", codes=_one_code(2**30), fill_time="never"),
     "obs/batch/categories: rows 1,073,741,824 to 1,073,745,919 hold values never written"),
]


@needs_level
@pytest.mark.parametrize("change, words", [c[1:] for c in NEVER_WRITTEN_CATEGORIES],
                         ids=[c[0] for c in NEVER_WRITTEN_CATEGORIES])
def test_categories_never_written_refused_only_where_read(pipeline, hdf5, tmp_path, change, words):
    path = with_h5py(change)(tmp_path / "f.h5ad")
    if words:
        refused(pipeline, hdf5, path, [words])
    else:
        x = read(pipeline, hdf5, path, batch_key="batch")
        with h5py.File(path, "r") as f:
            expected = f["obs/batch/categories"].asstr()[:3][f["obs/batch/codes"][()]].tolist()
        assert batch_labels(x) == expected


@needs_level
def test_one_chunk_of_a_row_never_written_refused(pipeline, hdf5, tmp_path):
    def change(f):
        values, attrs = f["X"][()], dict(f["X"].attrs)
        del f["X"]
        d = f.create_dataset("X", shape=values.shape, dtype=values.dtype, chunks=(1, 3), fill_time="never")
        for k, v in attrs.items():
            d.attrs[k] = v
        d[:5], d[6:], d[5, :6], d[5, 9:] = values[:5], values[6:], values[5, :6], values[5, 9:]
    refused(pipeline, hdf5, with_h5py(change, "dense")(tmp_path / "f.h5ad"), ["X: row 5 holds values never written"])


# ---------------------------------------------------------------------------
# A dataset h5py reads (a dense X in chunks that are not whole rows, say) is
# read a few chunks at a time: HDF5 keeps a few kilobytes for each chunk a
# read spans.

BLOCKS = [((CELLS, GENES), (1, 1)), ((3, 5000), (1, 1)), ((CELLS, GENES), (1, 3)), ((CELLS, GENES), (64, 50)),
          ((10,), (3,)), ((10**6,), (1,)), ((7, 9), (10, 10))]


@pytest.mark.parametrize("shape, chunks", BLOCKS, ids=[f"{s} in {c}" for s, c in BLOCKS])
def test_h5py_blocks_tile_in_whole_chunks_a_few_at_a_time(pipeline, shape, chunks):
    import h5py_reads
    covered = np.zeros(shape, np.int8)
    for block in h5py_reads.h5py_blocks(shape, chunks):
        covered[block] += 1
        spanned = [(s.stop - 1) // c - s.start // c + 1 for s, c in zip(block, chunks)]
        assert all(s.start % c == 0 for s, c in zip(block, chunks)), block
        assert np.prod(spanned) <= h5py_reads.CHUNKS_PER_READ, block
    assert (covered == 1).all()


@needs_level
@pytest.mark.parametrize("chunks, storage", [((1, 1), {}), ((1, 3), {}), ((1, 1), dict(compression="gzip"))],
                         ids=["1 x 1", "1 x 3", "1 x 1, gzip"])
def test_dense_x_of_tiny_chunks_read_a_few_chunks_at_a_time(pipeline, hdf5, tmp_path, monkeypatch, chunks, storage):
    """Read whole, X in 1 x 1 chunks would take a thousand times its values'
    memory."""
    import h5py_reads
    path = with_h5py(lambda f: replace(f, "X", f["X"][()], chunks=chunks, **storage), "dense")(tmp_path / "f.h5ad")
    spans, read_direct = [], h5py.Dataset.read_direct

    def spied(dset, dest, source_sel=None, dest_sel=None):
        if dset.name == "/X":
            spans.append(np.prod([(s.stop - 1) // c - s.start // c + 1 for s, c in zip(source_sel, chunks)]))
        return read_direct(dset, dest, source_sel, dest_sel)
    monkeypatch.setattr(h5py.Dataset, "read_direct", spied)
    x = read(pipeline, hdf5, path, batch_key="batch")
    np.testing.assert_array_equal(dense(x), anndata.read_h5ad(path).X)
    if storage:                                             # gzip chunks unpacked here, one at a time
        assert x["by_h5py"] == [] and spans == []
        return
    assert x["by_h5py"] == ["X"] and sum(spans) == CELLS * -(-GENES // chunks[1])
    assert max(spans) <= h5py_reads.CHUNKS_PER_READ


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
    address-space limit. The child's own high-water mark (VmHWM): its
    ru_maxrss keeps the peak of the process it was started from."""
    path = ATTRIBUTES[0][1](tmp_path / "f.h5ad")
    code = ("import re, sys; sys.path.insert(0, sys.argv[2]); import layout_checks, h5py\n"
            "try:\n"
            "    layout_checks.encoding_of(h5py.File(sys.argv[1], 'r')['X'])\n"
            "except layout_checks.LayoutError as e:\n"
            "    print(e)\n"
            "peak = int(re.search(r'VmHWM:\\s*(\\d+) kB', open('/proc/self/status').read()).group(1))\n"
            "print(peak < 1 << 20)\n")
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
    import h5py_reads
    counts, obs, var = base_parts()
    path = tmp_path / "f.h5ad"
    anndata.AnnData(X=sp.csr_matrix(counts), obs=obs, var=var).write_h5ad(path, compression=compression)
    listing = h5py_reads.in_child_process

    def no_read_in_child(datasets, task, seconds, failures):
        assert failures == h5py_reads.CHUNK_FAILURES, [name for name, _ in datasets]
        return listing(datasets, task, seconds, failures)
    monkeypatch.setattr(h5py_reads, "in_child_process", no_read_in_child)
    np.testing.assert_array_equal(dense(read(pipeline, hdf5, path, batch_key="batch")), counts)


def test_child_returns_each_value(pipeline):
    import h5py_reads
    datasets = [("a", None), ("b", None)]
    values = h5py_reads.in_child_process(datasets, lambda name, _: np.arange(5) if name == "a" else [name], 10,
                                        h5py_reads.CHUNK_FAILURES)
    np.testing.assert_array_equal(values["a"], np.arange(5))
    assert values["b"] == ["b"]
    big = h5py_reads.in_child_process([("a", None)], lambda *_: np.ones(3 << 20), 10, h5py_reads.CHUNK_FAILURES)["a"]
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
    import h5py_reads
    import layout_checks
    with pytest.raises((layout_checks.LayoutError, h5py_reads.ChildKilled)) as e:
        h5py_reads.in_child_process([("a", None), ("b", None)], _fails(how), 1, FAILURES)
    assert type(e.value).__name__ == kind and str(e.value) in messages, (type(e.value), str(e.value))


def test_killed_child_is_one_line_naming_the_file(pipeline, hdf5, tmp_path, monkeypatch):
    import h5py_reads
    path = with_h5py(lambda f: None)(tmp_path / "f.h5ad")
    in_child = h5py_reads.in_child_process

    def killed(datasets, task, seconds, failures):
        return in_child(datasets, lambda *_: os.kill(os.getpid(), signal.SIGKILL), seconds, failures)
    monkeypatch.setattr(h5py_reads, "in_child_process", killed)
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
    import h5py_reads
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
            h5py_reads.in_child_process([("a", None)], work, 600, h5py_reads.CHUNK_FAILURES)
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
# Names that are not text: numbers and booleans as names (in their own type's
# digits), members and links named by bytes that are not UTF-8 (as h5py gives
# such a name: bytes).

def _names_as(where, values):
    """Dataset `where` (an index, categories) rewritten as the numbers or
    booleans `values`, encoded as anndata encodes them."""
    def change(f):
        replace(f[where].parent, where.rsplit("/", 1)[1], values)
        f[where].attrs["encoding-type"] = "array"
    return change


GENE_TEXTS = [f"{j / 10:.1f}" for j in range(1, GENES + 1)]      # 0.1 to 20.0
BATCH_TEXTS = ["1.1", "2.2", "3.3"]
NAMED = [
    # (dataset, its values, the text written, or None: as anndata names them)
    ("var index float32", "var/_index", np.array(GENE_TEXTS, np.float32), GENE_TEXTS),
    ("var index float16", "var/_index", np.array(GENE_TEXTS, np.float16), GENE_TEXTS),   # anndata refuses float16
    ("var index bool", "var/_index", np.arange(GENES) % 3 == 0, None),
    ("obs index bool", "obs/_index", np.arange(CELLS) % 2 == 0, None),
    ("obs index complex", "obs/_index", np.arange(CELLS) + 0.5j, None),
    ("categories float32", "obs/batch/categories", np.array(BATCH_TEXTS, np.float32), BATCH_TEXTS),
    ("categories float16", "obs/batch/categories", np.array(BATCH_TEXTS, np.float16), BATCH_TEXTS),
    ("categories complex", "obs/batch/categories", np.array([1.5, 2j, 3 + 1j]), None),
]


@needs_level
@pytest.mark.parametrize("where, values, written", [c[1:] for c in NAMED], ids=[c[0] for c in NAMED])
def test_numbers_and_booleans_named_as_anndata_names_them(pipeline, hdf5, tmp_path, where, values, written):
    path = with_h5py(_names_as(where, values), chunked=False)(tmp_path / "f.h5ad")
    x = read(pipeline, hdf5, path, batch_key="batch")
    got = {"obs/_index": x["cell_names"], "var/_index": x["gene_names"], "obs/batch/categories": batch_labels(x)}
    with h5py.File(path, "r") as f:
        codes = f["obs/batch/codes"][()]
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")        # names made text, and not unique
            a = anndata.read_h5ad(path)
        by_anndata = {"obs/_index": list(a.obs_names), "var/_index": list(a.var_names),
                      "obs/batch/categories": list(a.obs["batch"].astype(str))}[where]
    except NotImplementedError:                    # "float16 indexes are not supported"
        assert values.dtype == np.float16
        by_anndata = None
    if written is not None:
        assert got[where] == (written if where.endswith("_index") else [written[c] for c in codes])
    assert by_anndata is None or got[where] == by_anndata


def _unlisted_members(frame):
    """Two members of `frame` that its column-order does not list, one named
    by bytes that are not UTF-8."""
    def change(f):
        g = f[frame]
        length = g["_index"].shape[0]
        h5py.h5d.create(g.id, b"\xffx", h5py.h5t.NATIVE_INT32, h5py.h5s.create_simple((length,)))
        g["zz"] = np.arange(length)
    return change


@needs_level
@pytest.mark.parametrize("frame", ["obs", "var", "raw/var"])
def test_members_named_by_bytes_not_utf8_read_past(pipeline, hdf5, tmp_path, frame):
    make = _log_and_raw if frame == "raw/var" else lambda change: with_h5py(change, chunked=False)
    path = make(_unlisted_members(frame))(tmp_path / "f.h5ad")
    x = read(pipeline, hdf5, path, batch_key="batch")
    a = anndata.read_h5ad(path)
    counts = a.raw if frame == "raw/var" else a
    np.testing.assert_array_equal(dense(x), counts.X.toarray())
    assert (x["cell_names"], x["gene_names"]) == (list(a.obs_names), list(counts.var_names))
    if frame == "obs":                             # listed after the others, by their bytes, escaped
        refused(pipeline, hdf5, path, ["the columns are: batch, cell_type, zz, \\xffx"], batch_key="none")


def _soft_links_named_not_utf8(f):
    """Soft links named by bytes that are not UTF-8 under obs and X, and one
    in a group so named, to a name relative to it."""
    obs, X = f["obs"], f["X"]                      # held: a link proxy does not keep its group open
    obs.id.links.create_soft(b"\xffalias", b"/obs/_index")
    X.id.links.create_soft(b"\xfe", b"/X/data")
    group = h5py.h5g.create(obs.id, b"\xffg")
    h5py.h5d.create(group, b"d", h5py.h5t.NATIVE_INT32, h5py.h5s.create_simple((1,)))
    group.links.create_soft(b"alias", b"d")


@needs_level
def test_links_named_by_bytes_not_utf8_checked_as_any_other(pipeline, hdf5, tmp_path):
    path = with_h5py(_soft_links_named_not_utf8, chunked=False)(tmp_path / "f.h5ad")
    x = read(pipeline, hdf5, path, batch_key="batch")
    a = anndata.read_h5ad(path)
    np.testing.assert_array_equal(dense(x), a.X.toarray())
    assert x["cell_names"] == list(a.obs_names)
    # one to a FIFO is refused all the same, named as its bytes read
    os.mkfifo(tmp_path / "fifo")
    with h5py.File(path, "a") as f:
        obs = f["obs"]
        obs.id.links.create_external(b"\xfffifo", str(tmp_path / "fifo").encode(), b"/")
    refused(pipeline, hdf5, path, ["obs/\\xfffifo is an external link to", "not a regular file"])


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


@pytest.mark.parametrize("codes", [range(0x20), [0x7F], range(0x80, 0xA0), sorted(BIDI)],
                         ids=["C0", "DEL", "C1", "bidirectional"])
def test_quoted_escapes_every_terminal_control(pipeline, codes):
    from layout_checks import quoted
    for code in codes:
        value = f"a{chr(code)}b"
        assert quoted(value) == f"'{shown(value)}'" and not terminal_controls(quoted(value))
        assert quoted(value.encode()) == f"'{shown(value)}'"
    # Printable text beyond ASCII is quoted as it is.
    assert quoted("é 中 😀 ÷") == "'é 中 😀 ÷'"


def test_library_messages_cut_where_they_quote(pipeline):
    from layout_checks import what_failed
    cases = [(KeyError(f"Unable to open object (object '{MEGABYTE}' doesn't exist)"),
              f"KeyError: Unable to open object (object {CUT} doesn't exist)"),
             (OSError(f'no "{MEGABYTE}" here'), f"OSError: no {CUT} here"),
             (ValueError("two\n  lines"), "ValueError: two lines"),
             (KeyError("short 'name'"), "KeyError: short 'name'"),
             (RuntimeError(), "RuntimeError")]
    for error, expected in cases:
        assert what_failed(error) == expected
    unquoted = what_failed(ValueError("b" * 10**6))
    assert len(unquoted) < 400 and unquoted.endswith("… (1,000,000 characters)"), unquoted[-60:]


# ---------------------------------------------------------------------------
# Datasets whose values lie outside the file (HDF5 external storage, virtual
# datasets): refused, naming the dataset and where its values are, before
# anything reads it. Reading one could wait on a FIFO for ever, crash HDF5 (a
# dataset mapped onto itself), take a device's bytes for counts or fill in
# what is not mapped.

# The end of each refusal: the form of storage.
EXTERNAL = "outside the file (HDF5 external storage)"
VIRTUAL = "not in its own storage (it is a virtual dataset)"


def _outside(where, layout="csr"):
    """A file whose dataset `where` is rebuilt, keeping its attributes, by
    `store(group, name, values, tmp)`, which stores `values` somewhere other
    than in the dataset and returns what the refusal says of the dataset,
    past its name."""
    def with_store(store):
        def make(tmp):
            path = base_file(tmp / "f.h5ad", layout, chunked=False)
            with h5py.File(path, "a") as f:
                group, name = (f[where.rsplit("/", 1)[0]], where.rsplit("/", 1)[1]) if "/" in where else (f, where)
                values, attrs = group[name][()], dict(group[name].attrs)
                del group[name]
                words = store(group, name, values, tmp)
                for k, v in attrs.items():
                    group[name].attrs[k] = v
            return path, words
        return make
    return with_store


def _external(target):
    """External storage in the file `target(tmp)` gives: (name stored, path
    HDF5 opens)."""
    def store(group, name, values, tmp):
        name_given, opened = target(tmp)
        group.create_dataset(name, shape=values.shape, dtype=values.dtype,
                             external=[(name_given, 0, values.nbytes)])
        return f"keeps its values in {annotated_quoted(str(opened), marks='')}, {EXTERNAL}"
    return store


def _in_files(count, words):
    """External storage in `count` files of a segment each, and a last
    segment in the first file again; `words` lists them ({k}: file seg{k})."""
    def store(group, name, values, tmp):
        size = values.nbytes // (count + 1)
        segments = [(str(tmp / f"seg{k}"), 0, size) for k in range(count)]
        segments.append((str(tmp / "seg0"), size, values.nbytes - size * count))
        group.create_dataset(name, shape=values.shape, dtype=values.dtype, external=segments)
        files = words.format(*(annotated_quoted(str(tmp / f"seg{k}"), marks="") for k in range(count)))
        return f"keeps its values in {files}, {EXTERNAL}"
    return store


def _fifo_named(name):
    def target(tmp):
        os.mkfifo(tmp / name)
        return str(tmp / name), tmp / name
    return target


def _device(path):
    return lambda tmp: (path, path)


def _virtual(source, part=1.0):
    """A virtual dataset mapping (the first `part` of) its extent onto the
    dataset `source(tmp, values)` names: (file as recorded, dataset)."""
    def store(group, name, values, tmp):
        file, dataset = source(tmp, values)
        layout = h5py.VirtualLayout(shape=values.shape, dtype=values.dtype)
        mapped = int(len(values) * part)
        if mapped:
            layout[:mapped] = h5py.VirtualSource(file, dataset, shape=values.shape)[:mapped]
        group.create_virtual_dataset(name, layout, fillvalue=0)
        if not mapped:
            return "is a virtual dataset mapped onto no dataset, all of it its fill value"
        of = "this file" if file == "." else annotated_quoted(file)
        return f"keeps its values in dataset {annotated_quoted(dataset)} of {of}, {VIRTUAL}"
    return store


def annotated_quoted(value, marks="'"):
    """`value` as a refusal quotes a path or a dataset's name."""
    import layout_checks
    return layout_checks.quoted(value, 4 * layout_checks.QUOTED, marks)


def _virtual_of_files(count):
    """A virtual dataset of `count` files, a part of its extent from each
    (the first three named)."""
    def store(group, name, values, tmp):
        layout = h5py.VirtualLayout(shape=values.shape, dtype=values.dtype)
        step = -(-len(values) // count)
        for k in range(count):
            layout[k * step:(k + 1) * step] = h5py.VirtualSource(str(tmp / f"part{k}.h5"), "/values",
                                                                 shape=values.shape)[k * step:(k + 1) * step]
        group.create_virtual_dataset(name, layout, fillvalue=0)
        sources = ", ".join(f"dataset '/values' of {annotated_quoted(str(tmp / f'part{k}.h5'))}" for k in range(3))
        return f"keeps its values in {sources} and {count - 3} more dataset{'s' if count > 4 else ''}, {VIRTUAL}"
    return store


def _itself(where):
    return lambda tmp, values: (".", "/" + where)


def _in_other_file(tmp, values):
    with h5py.File(tmp / "other.h5", "w") as f:
        f["values"] = values
    return str(tmp / "other.h5"), "/values"


def _mapped_back(where):
    """other.h5's dataset, itself a virtual dataset of this file's `where`."""
    def source(tmp, values):
        with h5py.File(tmp / "other.h5", "w") as f:
            layout = h5py.VirtualLayout(shape=values.shape, dtype=values.dtype)
            layout[:] = h5py.VirtualSource(str(tmp / "f.h5ad"), "/" + where, shape=values.shape)
            f.create_virtual_dataset("values", layout, fillvalue=0)
        return str(tmp / "other.h5"), "/values"
    return source


def _fifo_source(tmp, values):
    os.mkfifo(tmp / "source.h5")
    return str(tmp / "source.h5"), "/values"


OUTSIDE = [
    ("X/data external on a FIFO", "X/data", _outside("X/data")(_external(_fifo_named("fifo")))),
    ("X/indices external on a FIFO", "X/indices", _outside("X/indices")(_external(_fifo_named("fifo")))),
    ("X/indptr external on a FIFO", "X/indptr", _outside("X/indptr")(_external(_fifo_named("fifo")))),
    ("codes external on a FIFO", "obs/batch/codes", _outside("obs/batch/codes")(_external(_fifo_named("fifo")))),
    ("X/data external on /dev/zero", "X/data", _outside("X/data")(_external(_device("/dev/zero")))),
    ("X/indices external on /dev/urandom", "X/indices", _outside("X/indices")(_external(_device("/dev/urandom")))),
    ("codes external on /proc/self/environ", "obs/batch/codes",
     _outside("obs/batch/codes")(_external(_device("/proc/self/environ")))),
    ("X/data external in two files", "X/data", _outside("X/data")(_in_files(2, "{0} and {1}"))),
    ("X/data external in four files", "X/data", _outside("X/data")(_in_files(4, "{0}, {1}, {2} and 1 more file"))),
    ("X/data external in five files", "X/data",
     _outside("X/data")(_in_files(5, "{0}, {1}, {2} and 2 more files"))),
    ("dense X external on a FIFO", "X", _outside("X", "dense")(_external(_fifo_named("fifo")))),
    ("var names external on a FIFO", "var/_index", _outside("var/_index")(
        lambda g, n, values, tmp: _external(_fifo_named("fifo"))(g, n, values.astype("S8"), tmp))),
    ("X/data virtual of itself", "X/data", _outside("X/data")(_virtual(_itself("X/data")))),
    ("X/indices virtual of itself", "X/indices", _outside("X/indices")(_virtual(_itself("X/indices")))),
    ("X/data virtual of another file", "X/data", _outside("X/data")(_virtual(_in_other_file))),
    ("X/indptr virtual of a missing file", "X/indptr",
     _outside("X/indptr")(_virtual(lambda tmp, values: (str(tmp / "missing.h5"), "/values")))),
    ("X/data virtual of half its extent", "X/data", _outside("X/data")(_virtual(_in_other_file, part=0.5))),
    ("X/indices and another file's virtual of it", "X/indices",
     _outside("X/indices")(_virtual(_mapped_back("X/indices")))),
    ("X/data virtual of a FIFO", "X/data", _outside("X/data")(_virtual(_fifo_source))),
    ("codes virtual of another file", "obs/batch/codes", _outside("obs/batch/codes")(_virtual(_in_other_file))),
    ("dense X virtual of itself", "X", _outside("X", "dense")(_virtual(_itself("X")))),
    ("X/data virtual of nothing", "X/data", _outside("X/data")(_virtual(_in_other_file, part=0))),
    ("X/indices virtual of four files", "X/indices", _outside("X/indices")(_virtual_of_files(4))),
]


@pytest.fixture
def forbid_reads(monkeypatch):
    """Called, fails the test on any read (or chunk listing) of a dataset
    after it, and ends the test's process after a minute: a FIFO opened
    would wait for ever."""
    import annotated
    import h5py_reads
    import faulthandler

    def read(*args, **kwargs):
        raise AssertionError("a dataset was read")

    def forbid():
        for owner, name in ((annotated.Plan, "read"), (annotated.Plan, "locate"), (h5py.Dataset, "__getitem__"),
                            (h5py.Dataset, "read_direct"), (h5py_reads, "in_child_process")):
            monkeypatch.setattr(owner, name, read)
        faulthandler.dump_traceback_later(60, exit=True)
    yield forbid
    faulthandler.cancel_dump_traceback_later()


@needs_level
@pytest.mark.parametrize("where, make", [c[1:] for c in OUTSIDE], ids=[c[0] for c in OUTSIDE])
def test_values_outside_the_file_refused_unread(pipeline, hdf5, tmp_path, where, make, forbid_reads):
    path, words = make(tmp_path)
    forbid_reads()
    message = refused(pipeline, hdf5, path, [])
    assert message == f"{path}: {where} {words}; write its values into the file itself, as anndata writes a " \
                      f"dataset", message


# Where HDF5 opens external storage given by a relative name: under
# HDF5_EXTFILE_PREFIX when set, taken whole (not split at colons), a leading
# ${ORIGIN} standing for the folder of the file; else in the working folder.
# Each place holds a file of its own values, so h5py's read says which it
# opened. HDF5 reads the variable as it starts: h5py and the example run in
# processes of their own.
EXTFILE_PLACES = ("cwd", "beside", "prefix", "cwd/p1", "cwd/p2", "cwd/p1:p2")
EXTFILE_PREFIXES = [
    ("no prefix", None, "seg.bin"),
    ("an empty prefix", "", "seg.bin"),
    ("a folder", "{prefix}", "seg.bin"),
    ("a folder, a name of folders", "{prefix}", "../cwd/p1/seg.bin"),
    ("${ORIGIN}", "${{ORIGIN}}", "seg.bin"),
    ("${ORIGIN}/../prefix", "${{ORIGIN}}/../prefix", "seg.bin"),
    ("${ORIGIN} not at the start", "p1${{ORIGIN}}", "seg.bin"),
    ("a relative folder", "p1", "seg.bin"),
    ("two folders and a colon", "p1:p2", "seg.bin"),
    ("two absolute folders and a colon", "{cwd}/p1:{cwd}/p2", "seg.bin"),
    ("an absolute name", "{prefix}", "{cwd}/p2/seg.bin"),
]


@needs_level
@pytest.mark.parametrize("prefix, name", [c[1:] for c in EXTFILE_PREFIXES], ids=[c[0] for c in EXTFILE_PREFIXES])
def test_external_storage_named_where_hdf5_opens_it(tmp_path, monkeypatch, prefix, name):
    places = {p: tmp_path / p for p in EXTFILE_PLACES}
    for folder in places.values():
        folder.mkdir(parents=True)
    named = {"prefix": places["prefix"], "cwd": places["cwd"]}
    path = base_file(places["beside"] / "f.h5ad", chunked=False)
    with h5py.File(path, "a") as f:
        values, attrs = f["X/data"][()], dict(f["X/data"].attrs)
        del f["X/data"]
        f["X"].create_dataset("data", shape=values.shape, dtype=values.dtype,
                              external=[(name.format(**named), 0, values.nbytes)])
        f["X/data"].attrs.update(attrs)
    for k, folder in enumerate(places.values()):
        np.full(values.shape, k, values.dtype).tofile(folder / "seg.bin")
    monkeypatch.chdir(places["cwd"])
    if prefix is None:
        monkeypatch.delenv("HDF5_EXTFILE_PREFIX", raising=False)
    else:
        monkeypatch.setenv("HDF5_EXTFILE_PREFIX", prefix.format(**named))
    h5py_read = subprocess.run([sys.executable, "-c", f"import h5py; print(h5py.File({str(path)!r})['X/data'][0])"],
                               capture_output=True, text=True, timeout=60)
    if h5py_read.returncode == 0:
        opened = list(places.values())[int(float(h5py_read.stdout))] / "seg.bin"
    else:                                      # a path HDF5 finds nothing at: named as it is
        assert "unable to open external raw data file" in h5py_read.stderr, h5py_read.stderr
        opened = places["cwd"] / prefix.format(**named) / "seg.bin"
    status, stderr = as_program(path, tmp_path / "out")
    words = f": X/data keeps its values in {annotated_quoted(str(opened), marks='')}, outside the file"
    assert status == 2 and words in stderr, (status, stderr)


@needs_level
@pytest.mark.parametrize("case", ["X/data external on a FIFO", "X/indices and another file's virtual of it",
                                  "X/data virtual of itself", "X/data virtual of a FIFO"])
def test_values_outside_the_file_end_the_example_in_one_line(tmp_path, case):
    where, make = next(c[1:] for c in OUTSIDE if c[0] == case)
    path, _ = make(tmp_path)
    status, stderr = as_program(path, tmp_path / "out", seconds=60)
    assert status == 2 and stderr.count("\n") == 1 and "Traceback" not in stderr, (status, stderr)
    assert f" {path}: {where} keeps its values in " in stderr, stderr


# ---------------------------------------------------------------------------
# Layouts refused, from matrices whose shapes disagree to frames and arrays
# stored otherwise: re-saving with anndata is advised only where anndata
# reads the file and writes one the reader reads, "anndata does not read it
# either" said only where anndata refuses it, as anndata itself says on the
# same file.

def _csr_of(where, shape):
    """The matrix `where` rebuilt as a CSR matrix of counts of `shape`."""
    def change(f):
        m = sp.random(*shape, density=0.05, format="csr", random_state=0, dtype=np.float32)
        m.data = np.ceil(m.data * 5)
        attrs = dict(f[where].attrs)
        del f[where]
        g = f.create_group(where)
        for part in ("data", "indices", "indptr"):
            g[part] = getattr(m, part)
        g.attrs.update(attrs)
        g.attrs["shape"] = np.array(shape)
    return change


def _log_and_raw(change):
    """X of log values, the counts in raw/X, which `change` alters."""
    def make(path):
        counts, obs, var = base_parts()
        counts = sp.csr_matrix(counts)
        a = anndata.AnnData(X=counts.log1p(), obs=obs, var=var)
        a.raw = anndata.AnnData(X=counts, obs=obs, var=var)
        a.write_h5ad(path)
        with h5py.File(path, "a") as f:
            change(f)
        return path
    return make


def _shape_attribute(value):
    return lambda f: f["X"].attrs.__setitem__("shape", value)


def _dense_of(shape, dtype=np.float32):
    def change(f):
        del f["X"]
        f["X"] = np.ones(shape, dtype)
    return change


def _compound(f, frame="obs"):
    """A frame as older writers stored it: a compound dataset, a row per cell (gene)."""
    names = f[f"{frame}/_index"][()]
    del f[frame]
    f[frame] = np.array([(n,) for n in names], dtype=[("index", h5py.string_dtype())])


def _wide_integers():
    """An HDF5 type numpy has none for: 128-bit integers."""
    kind = h5py.h5t.STD_I64LE.copy()
    kind.set_size(16)
    return kind


def _wide_dataset(where):
    def change(f):
        length = f[where].shape[0]
        del f[where]
        h5py.h5d.create(f.id, where.encode(), _wide_integers(), h5py.h5s.create_simple((length,)))
    return change


def _wide_attribute(where, key):
    def change(f):
        if key in f[where].attrs:
            del f[where].attrs[key]
        h5py.h5a.create(f[where].id, key.encode(), _wide_integers(), h5py.h5s.create(h5py.h5s.SCALAR))
    return change


def _rewritten(where, values, **kw):
    """Dataset `where` rewritten as `values(its values)`."""
    return lambda f: replace(f[where].parent, where.rsplit("/", 1)[1], values(f[where][()]), **kw)


def _group_at(where):
    def change(f):
        del f[where]
        f.create_group(where)
    return change


def _column(values):
    def change(f):
        del f["obs/batch"]
        f["obs/batch"] = values
    return change


def _old_categories(f):
    """A categorical as older writers stored it: codes, categories in obs/__categories."""
    codes, categories = f["obs/batch/codes"][()], f["obs/batch/categories"][()]
    del f["obs/batch"]
    f["obs/batch"] = codes
    f["obs"].create_group("__categories")["batch"] = categories
    f["obs/batch"].attrs["categories"] = f["obs/__categories/batch"].ref


def _records(values):
    return np.array([(v,) for v in values], [("a", values.dtype)])


# Kinds of values no name, label or mask is read from: n of each, as
# create_dataset's arguments.
OTHER_KINDS = {
    "references": lambda f, n: dict(data=[f["X"].ref] * n, dtype=h5py.ref_dtype),
    "sequences": lambda f, n: dict(data=np.array([np.arange(i % 3 + 1, dtype=np.int32) for i in range(n)], object),
                                   dtype=h5py.vlen_dtype(np.int32)),
    "records": lambda f, n: dict(data=np.array([(i, i) for i in range(n)], [("a", "i4"), ("b", "f4")])),
    "opaque bytes": lambda f, n: dict(data=np.array([bytes([65 + i % 26]) * 4 for i in range(n)], "V4")),
    "floats": lambda f, n: dict(data=np.arange(n) + 0.5),
    "integers": lambda f, n: dict(data=(np.arange(n) % 5 == 0).astype(np.int64)),
}


def _of_kind(where, kind, encoding="array"):
    """Dataset `where` rewritten as values of `kind`, as many as it held, its
    attributes kept but for an encoding of `encoding`."""
    def change(f):
        group, name = f[where].parent, where.rsplit("/", 1)[1]
        length, attrs = f[where].shape[0], dict(f[where].attrs)
        del group[name]
        d = group.create_dataset(name, **OTHER_KINDS[kind](f, length))
        d.attrs.update(attrs)
        if "encoding-type" in attrs:
            d.attrs["encoding-type"] = encoding
    return change


GOOD_VALUES = {"nullable-integer": np.arange(CELLS) % 3, "nullable-boolean": np.arange(CELLS) % 2 == 0,
               "nullable-string-array": np.array([f"s{i % 3}" for i in range(CELLS)], object)}


def _nullable_of(encoding, part="values", kind=None):
    """obs/batch a nullable column of `encoding`, its `part` (values, mask) of `kind`."""
    def change(f):
        del f["obs/batch"]
        g = f["obs"].create_group("batch")
        g.attrs["encoding-type"], g.attrs["encoding-version"] = encoding, "0.1.0"
        values = GOOD_VALUES[encoding]
        g.create_dataset("values", data=values, dtype=h5py.string_dtype() if values.dtype == object else None)
        g["mask"] = np.arange(CELLS) % 5 == 0
        if kind is not None:
            _of_kind(f"obs/batch/{part}", kind)(f)
    return change


def _index_named(name, make=None):
    """obs's _index attribute naming `name`, which `make` makes first."""
    def change(f):
        if make is not None:
            make(f)
        f["obs"].attrs["_index"] = name
    return change


INCONSISTENT = "the file is inconsistent (anndata does not read it either)"
UNREAD = "anndata does not read it either"
ADVICE = "re-saving it with a current anndata (anndata.read_h5ad(path).write_h5ad(new_path)) writes one it reads"
SHAPES = [
    ("layers/counts of fewer genes by its shape attribute", _log_and_layer(
        lambda f: f["layers/counts"].attrs.__setitem__("shape", np.array([CELLS, GENES - 50]))),
     f"layers/counts is 300 x 150 but obs has 300 rows and var 200; {INCONSISTENT}"),
    ("layers/counts of more cells", _log_and_layer(_csr_of("layers/counts", (CELLS + 100, GENES))),
     f"layers/counts is 400 x 200 but obs has 300 rows and var 200; {INCONSISTENT}"),
    ("raw/X of a gene more than raw/var", _log_and_raw(_csr_of("raw/X", (CELLS, GENES + 1))),
     f"raw/X is 300 x 201 but obs has 300 rows and raw/var 200; {INCONSISTENT}"),
    ("raw/X of a cell less than obs", _log_and_raw(_csr_of("raw/X", (CELLS - 1, GENES))),
     f"raw/X is 299 x 200 but obs has 300 rows and raw/var 200; {INCONSISTENT}"),
    ("X of a gene more than var", with_h5py(_csr_of("X", (CELLS, GENES + 1)), chunked=False),
     f"X is 300 x 201 but obs has 300 rows and var 200; {INCONSISTENT}"),
    ("dense X of more cells than obs", with_h5py(_dense_of((CELLS + 1, GENES)), chunked=False),
     f"X is 301 x 200 but obs has 300 rows and var 200; {INCONSISTENT}"),
    ("no shape attribute", with_h5py(lambda f: f["X"].attrs.__delitem__("shape"), chunked=False),
     "X has no two-dimensional shape attribute; anndata does not read it either"),
    ("a shape attribute of three numbers", with_h5py(_shape_attribute(np.array([CELLS, GENES, 1])), chunked=False),
     "X has no two-dimensional shape attribute; anndata does not read it either"),
    ("a negative shape", with_h5py(_shape_attribute(np.array([-CELLS, GENES])), chunked=False),
     "X's shape attribute [-300, 200] is not two whole numbers of at least 0; anndata does not read it either"),
    ("a shape of NaN", with_h5py(_shape_attribute(np.array([np.nan, GENES])), chunked=False),
     "X's shape attribute [nan, 200.0] is not two whole numbers of at least 0; anndata does not read it either"),
    # anndata cuts fractions and parses text, so whether it reads these depends on the frames
    ("a shape of text", with_h5py(_shape_attribute(np.array([b"300", b"200"])), chunked=False),
     "X's shape attribute [b'300', b'200'] is not two whole numbers of at least 0; the file is damaged"),
    ("a shape of fractions", with_h5py(_shape_attribute(np.array([CELLS + 0.5, GENES])), chunked=False),
     "X's shape attribute [300.5, 200.0] is not two whole numbers of at least 0; the file is damaged"),
    ("a shape of float32 fractions", with_h5py(_shape_attribute(np.array([2.177, GENES], np.float32)), chunked=False),
     "X's shape attribute [2.177, 200.0] is not two whole numbers of at least 0; the file is damaged"),
    ("a shape of fractions, one cut short", with_h5py(_shape_attribute(np.array([CELLS - 0.5, GENES])),
                                                      chunked=False),
     "X's shape attribute [299.5, 200.0] is not two whole numbers of at least 0; the file is damaged"),
    ("a dense X of three dimensions", with_h5py(_dense_of((CELLS, GENES, 1)), chunked=False),
     "X is a dataset of float32 with 3 dimensions, not a matrix; anndata does not read it either"),
    # anndata reads these but cannot write them back
    ("X/data of two dimensions", with_h5py(lambda f: replace(f["X"], "data", f["X/data"][()][:, None]),
                                           chunked=False),
     "X/data is not a vector (2 dimensions)"),
    ("obs a compound dataset", with_h5py(_compound, chunked=False),
     f"obs is a compound dataset (an old layout this example does not read); {ADVICE}"),
    ("var a compound dataset", with_h5py(lambda f: _compound(f, "var"), chunked=False),
     f"var is a compound dataset (an old layout this example does not read); {ADVICE}"),
    ("raw/var a compound dataset", _log_and_raw(lambda f: _compound(f, "raw/var")),
     f"raw/var is a compound dataset (an old layout this example does not read); {UNREAD}"),
    ("no obs", with_h5py(lambda f: f.__delitem__("obs"), chunked=False), f"the file has no obs data frame; {UNREAD}"),
    ("no var", with_h5py(lambda f: f.__delitem__("var"), chunked=False), f"the file has no var data frame; {ADVICE}"),
    ("no raw/var", _log_and_raw(lambda f: f.__delitem__("raw/var")), f"the file has no raw/var data frame; {ADVICE}"),
    ("no obs index", with_h5py(lambda f: f.__delitem__("obs/_index"), chunked=False),
     f"obs has no index dataset '_index'; {UNREAD}"),
    ("X/indices a group", with_h5py(_group_at("X/indices"), chunked=False),
     f"X/indices is a group where a dataset belongs; {UNREAD}"),
    ("layers/counts/data a group", _log_and_layer(_group_at("layers/counts/data")),
     f"layers/counts/data is a group where a dataset belongs; {UNREAD}"),
    ("X/data of 128-bit integers", with_h5py(_wide_dataset("X/data"), chunked=False),
     f"X/data is stored as an HDF5 type numpy has no equivalent for (TypeIntegerID); {UNREAD}"),
    ("obs _index attribute of 128-bit integers", with_h5py(_wide_attribute("obs", "_index"), chunked=False),
     f"obs attribute '_index' is stored as an HDF5 type numpy has no equivalent for; {UNREAD}"),
    ("X/data of text", with_h5py(_rewritten("X/data", lambda v: v.astype(str).astype(object),
                                            dtype=h5py.string_dtype()), chunked=False),
     f"X/data is stored as object, not as numbers; {UNREAD}"),
    ("obs/_index of no dimensions", with_h5py(_rewritten("obs/_index", lambda v: v[0]), chunked=False),
     f"obs/_index is not a vector (0 dimensions); {UNREAD}"),
    ("codes of floats", with_h5py(_rewritten("obs/batch/codes", lambda v: v.astype(np.float32)), chunked=False),
     f"obs/batch/codes is stored as float32, not as integers; {UNREAD}"),
    ("a column of two dimensions", with_h5py(_column(np.ones((CELLS, 2))), chunked=False),
     f"obs column 'batch' is stored in a way this example does not read; {UNREAD}"),
    ("X encoded as COO", with_h5py(lambda f: f["X"].attrs.__setitem__("encoding-type", "coo_matrix"), chunked=False),
     f"X is encoded as 'coo_matrix', not a CSR, CSC or dense matrix; {UNREAD}"),
    ("old categories", with_h5py(_old_categories, chunked=False),
     f"obs column 'batch' keeps its categories in obs/__categories (an old layout this example does not read); "
     f"{ADVICE}"),
    ("obs _index naming a group of no encoding", with_h5py(_index_named("g", lambda f: f["obs"].create_group("g")),
                                                           chunked=False),
     f"obs has no index dataset 'g'; {UNREAD}"),
    # an index as anndata reads it, naming the rows by its values' text, and writes it back as names
    ("obs/_index of references", with_h5py(_of_kind("obs/_index", "references"), chunked=False),
     f"obs/_index is stored as object, not as strings, numbers or booleans; {ADVICE}"),
    ("var/_index of sequences", with_h5py(_of_kind("var/_index", "sequences"), chunked=False),
     f"var/_index is stored as object, not as strings, numbers or booleans; {ADVICE}"),
    ("var/_index of records", with_h5py(_of_kind("var/_index", "records"), chunked=False),
     f"var/_index is stored as [('a', '<i4'), ('b', '<f4')], not as strings, numbers or booleans; {ADVICE}"),
    ("raw/var/_index of opaque bytes", _log_and_raw(_of_kind("raw/var/_index", "opaque bytes")),
     f"raw/var/_index is stored as |V4, not as strings, numbers or booleans; {ADVICE}"),
    # categories, nullable values and masks of kinds not read here, as anndata reads each in its role
    ("categories of sequences", with_h5py(_of_kind("obs/batch/categories", "sequences"), chunked=False),
     f"obs/batch/categories is stored as object, not as strings, numbers or booleans; {UNREAD}"),
    ("categories of opaque bytes encoded as strings", with_h5py(
        _of_kind("obs/batch/categories", "opaque bytes", "string-array"), chunked=False),
     f"obs/batch/categories is stored as |V4, not as strings, numbers or booleans; {UNREAD}"),
    ("categories of opaque bytes", with_h5py(_of_kind("obs/batch/categories", "opaque bytes"), chunked=False),
     f"obs/batch/categories is stored as |V4, not as strings, numbers or booleans; {ADVICE}"),
    ("nullable integer values of opaque bytes", with_h5py(_nullable_of("nullable-integer", "values", "opaque bytes"),
                                                          chunked=False),
     f"obs/batch/values is stored as |V4, not as strings, numbers or booleans; {UNREAD}"),
    ("nullable string values of references", with_h5py(_nullable_of("nullable-string-array", "values", "references"),
                                                       chunked=False),
     f"obs/batch/values is stored as object, not as strings, numbers or booleans; {ADVICE}"),
    ("nullable string values of records", with_h5py(_nullable_of("nullable-string-array", "values", "records"),
                                                    chunked=False),
     f"obs/batch/values is stored as [('a', '<i4'), ('b', '<f4')], not as strings, numbers or booleans; {UNREAD}"),
    ("nullable boolean mask of floats", with_h5py(_nullable_of("nullable-boolean", "mask", "floats"), chunked=False),
     f"obs/batch/mask is stored as float64, not as booleans; {UNREAD}"),
    ("nullable string mask of sequences", with_h5py(_nullable_of("nullable-string-array", "mask", "sequences"),
                                                    chunked=False),
     f"obs/batch/mask is stored as object, not as booleans; {UNREAD}"),
    *((f"nullable {kind} mask of integers", with_h5py(_nullable_of(f"nullable-{kind}", "mask", "integers"),
                                                       chunked=False),
       f"obs/batch/mask is stored as int64, not as booleans; {UNREAD}") for kind in ("integer", "boolean")),
    # anndata reads these but writes them back as they are
    ("categories of references", with_h5py(_of_kind("obs/batch/categories", "references"), chunked=False),
     "obs/batch/categories is stored as object, not as strings, numbers or booleans"),
    ("categories of records", with_h5py(_of_kind("obs/batch/categories", "records"), chunked=False),
     "obs/batch/categories is stored as [('a', '<i4'), ('b', '<f4')], not as strings, numbers or booleans"),
    ("obs _index naming the categorical batch", with_h5py(_index_named("batch"), chunked=False),
     "obs's index 'batch' is a group encoded as 'categorical', not a dataset of names"),
    ("obs _index naming a nullable column", with_h5py(_index_named("batch", _nullable_of("nullable-integer")),
                                                      chunked=False),
     "obs's index 'batch' is a group encoded as 'nullable-integer', not a dataset of names"),
    ("X/data of booleans", with_h5py(_rewritten("X/data", lambda v: v > 0), chunked=False),
     "X/data is stored as bool, not as numbers"),
    ("raw/X/indices of floats", _log_and_raw(_rewritten("raw/X/indices", lambda v: v.astype(np.float64))),
     "raw/X/indices is stored as float64, not as integers"),
    ("a column of records", with_h5py(_column(_records(np.arange(CELLS))), chunked=False),
     "obs column 'batch' is stored in a way this example does not read"),
    ("a dense X of booleans", with_h5py(_dense_of((CELLS, GENES), bool), chunked=False),
     "X is a dense matrix stored as bool, not as numbers"),
    ("a dense X of complex numbers", with_h5py(_dense_of((CELLS, GENES), np.complex64), chunked=False),
     "X is a dense matrix stored as complex64, not as numbers"),
]


@needs_level
@pytest.mark.parametrize("make, words", [c[1:] for c in SHAPES], ids=[c[0] for c in SHAPES])
def test_resaving_advised_only_where_anndata_reads_the_file(pipeline, hdf5, tmp_path, make, words):
    path = make(tmp_path / "f.h5ad")
    message = refused(pipeline, hdf5, path, [])
    assert message == f"{path}: {words}"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")            # an old layout's
        try:
            read_by_anndata = anndata.read_h5ad(path)
        except Exception:                          # ValueError, KeyError: whatever anndata refuses it with
            read_by_anndata = None
    if message.endswith((UNREAD, INCONSISTENT)):
        assert read_by_anndata is None, message
    elif not message.endswith("the file is damaged"):
        # advised where anndata's copy is read; neither said where anndata reads it but its copy is refused too
        assert read_by_anndata is not None, message
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                read_by_anndata.write_h5ad(tmp_path / "resaved.h5ad")
            read(pipeline, hdf5, tmp_path / "resaved.h5ad", type_key=None,      # the column asked for, if any
                 batch_key="batch" if "batch" in read_by_anndata.obs else None)
            mended = True
        except (ValueError, TypeError, pipeline.InputError):     # write_h5ad's refusal, or the reader's
            mended = False
        assert mended == message.endswith(ADVICE), message


@needs_level
def test_old_shape_attribute_unread_beside_a_shape(pipeline, hdf5, tmp_path):
    """h5sparse_shape, older writers' name for it, is read only where shape is missing, as anndata reads it."""
    path = with_h5py(_wide_attribute("X", "h5sparse_shape"), chunked=False)(tmp_path / "f.h5ad")
    np.testing.assert_array_equal(dense(read(pipeline, hdf5, path, batch_key="batch")),
                                  anndata.read_h5ad(path).X.toarray())


def _unlisted_batch(change):
    def both(f):
        change(f)
        f["obs"].attrs["column-order"] = ["cell_type"]
    return both


UNLISTED = [
    ("a column of two dimensions", _unlisted_batch(_column(np.ones((CELLS, 2)))),
     "obs column 'batch' is stored in a way this example does not read"),
    ("codes of floats", _unlisted_batch(_rewritten("obs/batch/codes", lambda v: v.astype(np.float32))),
     "obs/batch/codes is stored as float32, not as integers"),
]


@needs_level
@pytest.mark.parametrize("change, words", [c[1:] for c in UNLISTED], ids=[c[0] for c in UNLISTED])
def test_column_outside_column_order_refused_without_a_word_on_anndata(pipeline, hdf5, tmp_path, change, words):
    """anndata passes over a member that column-order does not list: it
    reads the file, without the column."""
    path = with_h5py(change, chunked=False)(tmp_path / "f.h5ad")
    assert refused(pipeline, hdf5, path, []) == f"{path}: {words}"
    assert "batch" not in anndata.read_h5ad(path).obs


@needs_level
def test_integer_mask_of_nullable_strings_refused_though_anndata_reads_it(pipeline, hdf5, tmp_path):
    """anndata takes such a mask for the numbers of the rows missing, not for
    a flag per row: re-saving it would write other values, so the refusal
    advises nothing."""
    path = with_h5py(_nullable_of("nullable-string-array", "mask", "integers"), chunked=False)(tmp_path / "f.h5ad")
    assert refused(pipeline, hdf5, path, []) == f"{path}: obs/batch/mask is stored as int64, not as booleans"
    flags = np.arange(CELLS) % 5 == 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")            # the parts this test writes have no encoding
        assert not np.array_equal(anndata.read_h5ad(path).obs["batch"].isna(), flags)


# ---------------------------------------------------------------------------
# Encoding versions: an element encoded as a type the reader knows, at a
# version it does not read, is refused naming both, as anndata refuses it.

def _version(where, version, encoding=None):
    """The encoding-version of `where` ("" for the root) set to `version`, or
    removed for None; its encoding type set to `encoding` when given."""
    def change(f):
        attrs = (f[where] if where else f).attrs
        if encoding is not None:
            attrs["encoding-type"], attrs["encoding-version"] = encoding, "0.2.0"
        if version is None:
            del attrs["encoding-version"]
        else:
            attrs["encoding-version"] = version
    return change


def _nullable_with_version(where, encoding=None):
    """A nullable obs/batch with the encoding-version of `where` changed (its encoding type set first)."""
    return lambda version: lambda f: (_nullable_of("nullable-integer")(f), _version(where, version, encoding)(f))


# (element as the refusal names it, how a file with its version set is made, its encoding, the versions read)
VERSIONED = {
    "the file": (lambda v: with_h5py(_version("", v), chunked=False), "anndata", "version 0.1.0"),
    "X": (lambda v: with_h5py(_version("X", v), chunked=False), "csr_matrix", "version 0.1.0"),
    "X, dense": (lambda v: with_h5py(_version("X", v), "dense"), "array", "version 0.2.0"),
    "obs": (lambda v: with_h5py(_version("obs", v), chunked=False), "dataframe", "versions 0.1.0 and 0.2.0"),
    "var/_index": (lambda v: with_h5py(_version("var/_index", v), chunked=False), "string-array", "version 0.2.0"),
    "obs/batch": (lambda v: with_h5py(_version("obs/batch", v), chunked=False), "categorical", "version 0.2.0"),
    "obs/batch/codes": (lambda v: with_h5py(_version("obs/batch/codes", v), chunked=False), "array",
                        "version 0.2.0"),
    "obs/batch/categories": (lambda v: with_h5py(_version("obs/batch/categories", v), chunked=False),
                             "string-array", "version 0.2.0"),
    "obs/batch, nullable": (lambda v: with_h5py(_nullable_with_version("obs/batch")(v), chunked=False),
                            "nullable-integer", "version 0.1.0"),
    "obs/batch/mask": (lambda v: with_h5py(_nullable_with_version("obs/batch/mask", "array")(v), chunked=False),
                       "array", "version 0.2.0"),
    "layers": (lambda v: _log_and_layer(_version("layers", v)), "dict", "version 0.1.0"),
    "layers/counts": (lambda v: _log_and_layer(_version("layers/counts", v)), "csr_matrix", "version 0.1.0"),
    "raw": (lambda v: _log_and_raw(_version("raw", v)), "raw", "version 0.1.0"),
    "raw/var": (lambda v: _log_and_raw(_version("raw/var", v)), "dataframe", "versions 0.1.0 and 0.2.0"),
}
VERSIONS = [(element, "9.0.0") for element in VERSIONED] + [
    (element, version) for element in ("X", "obs/batch") for version in ("0.9.0", "", "abc", None)]


@needs_level
@pytest.mark.parametrize("element, version", VERSIONS, ids=[f"{e} at {v!r}" for e, v in VERSIONS])
def test_encoding_version_not_read_refused_naming_it(pipeline, hdf5, tmp_path, element, version):
    make, encoding, reads = VERSIONED[element]
    path = make(version)(tmp_path / "f.h5ad")
    which = ("without an encoding-version" if version is None
             else f"at version '{version}', which this example does not read")
    assert refused(pipeline, hdf5, path, []) == (f"{path}: {element.split(',')[0]} is encoded as '{encoding}' "
                                                 f"{which} (it reads {reads} of it); {UNREAD}")
    with pytest.raises(Exception, match="No read method registered"), warnings.catch_warnings():
        warnings.simplefilter("ignore")            # the parts this test writes have no encoding
        anndata.read_h5ad(path)



# ---------------------------------------------------------------------------
# Encoding types in their place: an element encoded as a type anndata does
# not read where it stands is refused, as anndata refuses it; where anndata
# reads it (no type, as older writers wrote; a sparse matrix's parts, whose
# type it never reads; a column column-order does not list) it is read.

# The versions anndata 0.12 writes each type at (and one for a type it has none of).
ANNDATA_VERSIONS = {"array": "0.2.0", "string-array": "0.2.0", "categorical": "0.2.0", "dataframe": "0.2.0",
                    "csr_matrix": "0.1.0", "nullable-integer": "0.1.0", "raw": "0.1.0", "dict": "0.1.0",
                    "null": "0.1.0", "no-such-type": "0.1.0"}


def _encoded(where, encoding):
    """`where` encoded as `encoding` (None: no encoding attributes)."""
    def change(f):
        attrs = f[where].attrs
        for key in ("encoding-type", "encoding-version"):
            attrs.pop(key, None)
        if encoding is not None:
            attrs["encoding-type"], attrs["encoding-version"] = encoding, ANNDATA_VERSIONS[encoding]
    return change


def _then(*changes):
    return lambda f: [change(f) for change in changes]


def _numbered_categories(f):
    replace(f["obs/batch"], "categories", np.arange(len(BATCHES)))
    f["obs/batch/categories"].attrs["encoding-type"] = "array"


def _dense_layer(f):
    counts = f["layers/counts"]
    values = sp.csr_matrix((counts["data"][()], counts["indices"][()], counts["indptr"][()]),
                           shape=tuple(counts.attrs["shape"])).toarray()
    del f["layers/counts"]
    f["layers/counts"] = values
    _encoded("layers/counts", "array")(f)


def _in_place(where, encoding, what, fits="'array'", make=with_h5py, before=None, **base):
    """(a file whose `where` is encoded as `encoding`, its refusal)."""
    change = _encoded(where, encoding) if before is None else _then(before, _encoded(where, encoding))
    return (make(change, **base) if make is with_h5py else make(change),
            f"{where} is encoded as '{encoding}', not as {fits} ({what}); {UNREAD}")


CODES, CATEGORIES = "the codes of a categorical", "the categories of a categorical"
NULLABLE_VALUES, NULLABLE_MASK = "the values of a nullable column", "the mask of a nullable column"
NULLABLE_TYPES = "'nullable-integer', 'nullable-boolean' or 'nullable-string-array'"
OUT_OF_PLACE = {
    "codes as strings": _in_place("obs/batch/codes", "string-array", CODES, chunked=False),
    "codes as a categorical": _in_place("obs/batch/codes", "categorical", CODES, chunked=False),
    "codes of a type anndata has none of": _in_place("obs/batch/codes", "no-such-type", CODES, chunked=False),
    "string categories as a sparse matrix": _in_place("obs/batch/categories", "csr_matrix", CATEGORIES,
                                                      "'string-array'", chunked=False),
    "numbered categories as strings": _in_place("obs/batch/categories", "string-array", CATEGORIES,
                                                before=_numbered_categories, chunked=False),
    "nullable values as strings": _in_place("obs/batch/values", "string-array", NULLABLE_VALUES,
                                            before=_nullable_of("nullable-integer"), chunked=False),
    "nullable mask as strings": _in_place("obs/batch/mask", "string-array", NULLABLE_MASK,
                                          before=_nullable_of("nullable-string-array"), chunked=False),
    "nullable mask as nothing": _in_place("obs/batch/mask", "null", NULLABLE_MASK,
                                          before=_nullable_of("nullable-boolean"), chunked=False),
    "cell names as a categorical": _in_place("obs/_index", "categorical", "a data frame's index", "'string-array'",
                                             chunked=False),
    "gene names as a data frame": _in_place("var/_index", "dataframe", "a data frame's index", "'string-array'",
                                            chunked=False),
    "a column of numbers as strings": _in_place("obs/batch", "string-array", "a data frame column",
                                                before=_column(np.arange(CELLS) % 3), chunked=False),
    "a categorical as a nullable column": _in_place("obs/batch", "nullable-integer",
                                                    "a column of codes and categories", "'categorical'",
                                                    chunked=False),
    "a nullable column as a categorical": _in_place("obs/batch", "categorical", "a column of values and a mask",
                                                    NULLABLE_TYPES, before=_nullable_of("nullable-integer"),
                                                    chunked=False),
    "a nullable column as an array": _in_place("obs/batch", "array", "a column of values and a mask",
                                               NULLABLE_TYPES, before=_nullable_of("nullable-string-array"),
                                               chunked=False),
    "a dense X as strings": _in_place("X", "string-array", "a dense matrix", layout="dense"),
    "a dense X as a sparse matrix": _in_place("X", "csr_matrix", "a dense matrix", layout="dense"),
    "a dense layer as nothing": _in_place("layers/counts", "null", "a dense matrix", make=_log_and_layer,
                                          before=_dense_layer),
    "obs as a raw group": _in_place("obs", "raw", "a data frame", "'dataframe'", chunked=False),
    "layers as a data frame": _in_place("layers", "dataframe", "the group of layers", "'dict'",
                                        make=_log_and_layer),
    "raw as an array": _in_place("raw", "array", "the group of the raw matrix", "'raw'", make=_log_and_raw),
    "raw of a type anndata has none of": _in_place("raw", "no-such-type", "the group of the raw matrix", "'raw'",
                                                   make=_log_and_raw),
}


@needs_level
@pytest.mark.parametrize("make, words", OUT_OF_PLACE.values(), ids=OUT_OF_PLACE.keys())
def test_encoding_type_out_of_its_place_refused_as_anndata_refuses_it(pipeline, hdf5, tmp_path, make, words):
    path = make(tmp_path / "f.h5ad")
    assert refused(pipeline, hdf5, path, []) == f"{path}: {words}"
    with pytest.raises(Exception), warnings.catch_warnings():
        warnings.simplefilter("ignore")            # the parts some tests write have no encoding
        anndata.read_h5ad(path)


def _no_encodings(*where):
    return _then(*(_encoded(w, None) for w in where))


IN_PLACE = {
    "categorical parts of no type": with_h5py(_no_encodings("obs/batch/codes", "obs/batch/categories"),
                                              chunked=False),
    "a column and the names of no type": with_h5py(_then(_column(np.arange(CELLS) % 3),
                                                         _no_encodings("obs/batch", "obs/_index", "var/_index")),
                                                   chunked=False),
    "nullable parts of no type": with_h5py(_nullable_of("nullable-integer"), chunked=False),
    "a dense X of no type": with_h5py(_encoded("X", None), "dense"),
    "a dense X as nothing": with_h5py(_encoded("X", "null"), "dense"),
    "string categories as an array": with_h5py(_encoded("obs/batch/categories", "array"), chunked=False),
    "X's parts of any type": with_h5py(_then(_encoded("X/data", "string-array"), _encoded("X/indices", "dict"),
                                             _encoded("X/indptr", "no-such-type")), chunked=False),
    "codes as strings, the column not listed": with_h5py(_unlisted_batch(_encoded("obs/batch/codes", "string-array")),
                                                         chunked=False),
    "obs as a dict": with_h5py(_encoded("obs", "dict"), chunked=False),
}


@needs_level
@pytest.mark.parametrize("make", IN_PLACE.values(), ids=IN_PLACE.keys())
def test_encoding_types_anndata_reads_in_their_place_read(pipeline, hdf5, tmp_path, make):
    path = make(tmp_path / "f.h5ad")
    x = read(pipeline, hdf5, path, batch_key="batch")
    np.testing.assert_array_equal(dense(x), base_parts()[0])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        anndata.read_h5ad(path)


# ---------------------------------------------------------------------------
# Optional columns: each is planned and held against memory from what the
# file's read held, not from another optional column's plan; one refused
# comes back as its refusal, the others read.

def _optional_columns(f):
    rng = np.random.default_rng(3)
    f["obs"]["planted"] = rng.integers(0, 2, CELLS).astype(np.uint8)
    f["obs"]["short"] = np.zeros(CELLS - 1, np.uint8)
    for name in ("planted", "short"):
        f["obs"][name].attrs["encoding-type"], f["obs"][name].attrs["encoding-version"] = "array", "0.2.0"


SHORT = "obs/short holds 299 values for 300 cells; the file is damaged"


# Of a dense X, the entries the read made of it stay while the optional
# columns are read: a column is held with them (a row's block is all that was
# held while X was read).
@needs_level
def test_an_optional_column_held_with_a_dense_x_entries(pipeline, hdf5, memory, tmp_path, monkeypatch):
    import annotated
    import dense_read
    import layout_checks
    path = with_h5py(_optional_columns, "dense", chunked=False)(tmp_path / "f.h5ad")
    monkeypatch.setattr(dense_read, "DENSE_BLOCK", GENES * 4)
    monkeypatch.setattr(memory, "available", lambda: None)
    data, indices, indptr, *_ = annotated.read(hdf5, str(path), ["batch"], 2)
    entries = data.nbytes + indices.nbytes + indptr.nbytes
    optional_column = annotated._optional_column
    for room, refused in ((entries // 2, True), (entries + CELLS, False)):    # beyond what X's read held
        def held(plan, *args):
            plan.room = (plan.planned + room, "")
            return optional_column(plan, *args)
        monkeypatch.setattr(annotated, "_optional_column", held)
        column = annotated.read(hdf5, str(path), ["batch"], 2, optional_columns=["planted"])[6]["planted"]
        if refused:
            assert isinstance(column, layout_checks.LayoutError), column
            assert "; reading the file would take about " in str(column), column
        else:
            with h5py.File(path, "r") as f:
                np.testing.assert_array_equal(column, f["obs/planted"][()])
OPTIONAL = [(["cell_type", "planted"], {}), (["cell_type", "short"], {"short": SHORT}),
            (["short", "cell_type", "planted"], {"short": SHORT})]


@needs_level
@pytest.mark.parametrize("optional, refusals", OPTIONAL, ids=[", ".join(c[0]) for c in OPTIONAL])
def test_optional_columns_each_read_or_refused_on_its_own(pipeline, hdf5, tmp_path, optional, refusals):
    import annotated
    import layout_checks
    path = with_h5py(_optional_columns, chunked=False)(tmp_path / "f.h5ad")
    obs = annotated.read(hdf5, str(path), ["batch"], 2, optional_columns=optional)[6]
    assert list(obs) == ["batch", *optional]
    with h5py.File(path, "r") as f:
        planted, types = f["obs/planted"][()], f["obs/cell_type/codes"][()]
        type_names = [t.decode() for t in f["obs/cell_type/categories"][()]]
    for column in optional:
        if column in refusals:
            assert isinstance(obs[column], layout_checks.LayoutError) and str(obs[column]) == refusals[column]
        elif column == "planted":
            np.testing.assert_array_equal(obs[column], planted)
        else:
            codes, names = obs[column]
            np.testing.assert_array_equal(np.array(names)[codes], np.array(type_names)[types])
