"""Annotated-matrix HDF5 files: written with h5py, read back with sorvel's
hdf5.read_all_datasets from a plan made with h5py's low-level API.

The layout is the common one for single-cell data: a group `X` holding a CSR
matrix (`data`, `indices`, `indptr`, attributes `encoding-type` and `shape`),
and data frames `obs` (cells) and `var` (genes) whose `_index` holds the names
as variable-length strings and whose columns are arrays or categoricals
(`codes` and `categories`).
"""
import os

import h5py
import numpy as np


def _attrs(node, encoding, version="0.2.0", **more):
    node.attrs["encoding-type"] = encoding
    node.attrs["encoding-version"] = version
    for key, value in more.items():
        node.attrs[key] = value


def _strings(group, name, values):
    d = group.create_dataset(name, data=np.array(values, dtype=object), dtype=h5py.string_dtype())
    _attrs(d, "string-array")


def _frame(f, name, index, columns):
    g = f.create_group(name)
    _attrs(g, "dataframe", _index="_index")
    g.attrs.create("column-order", list(columns), shape=(len(columns),), dtype=h5py.string_dtype())
    _strings(g, "_index", index)
    for column, value in columns.items():
        if isinstance(value, tuple):                 # (codes, categories)
            c = g.create_group(column)
            _attrs(c, "categorical", ordered=False)
            c.create_dataset("codes", data=value[0])
            _strings(c, "categories", value[1])
        else:
            _attrs(g.create_dataset(column, data=value), "array")


def write(path, data, indices, indptr, shape, cell_names, gene_names, obs_columns):
    """Writes an annotated matrix; obs_columns maps a name to an array or to
    (codes, category names)."""
    with h5py.File(path, "w") as f:
        _attrs(f, "anndata", "0.1.0")
        X = f.create_group("X")
        _attrs(X, "csr_matrix", "0.1.0", shape=np.array(shape, np.int64))
        X.create_dataset("data", data=data)
        X.create_dataset("indices", data=indices)
        X.create_dataset("indptr", data=indptr)
        _frame(f, "obs", cell_names, obs_columns)
        _frame(f, "var", gene_names, {})


# ---------------------------------------------------------------------------
# Reading. The file is untrusted: every offset, size and shape taken from it
# is checked before a byte lands in memory, and what is read is checked
# against the matrix's shape before anything uses it.

class LayoutError(ValueError):
    """A file whose layout this reader does not read."""


RESAVE = "re-saving it with a current anndata (anndata.read_h5ad(path).write_h5ad(new_path)) writes one it reads"
DAMAGED = "the file is damaged"


def _text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


def encoding_of(node):
    return _text(node.attrs.get("encoding-type", ""))


def _dataset(node, name):
    """`node` if it is a dataset; a LayoutError naming `name` otherwise."""
    if not isinstance(node, h5py.Dataset):
        raise LayoutError(f"{name} is a group where a dataset belongs; {RESAVE}")
    return node


def _file_number(node):
    return h5py.h5o.get_info(node.id).fileno


class Plan:
    """What read_all_datasets is to read, collected dataset by dataset. Datasets
    it cannot read as stored (compact or filtered ones, and those an external
    link keeps in another file, whose offsets are that file's) are read with
    h5py."""

    def __init__(self, f):
        fcpl = f.id.get_create_plist()
        self.offset_size, self.length_size = fcpl.get_sizes()
        self.base_address = fcpl.get_userblock()
        self.file_number = _file_number(f["/"])
        self.file_size = os.path.getsize(f.filename)
        self.fixed, self.fixed_offsets = [], []
        self.chunks = []                     # (file offset, byte size, destination address)
        self.vlen, self.vlen_names = [], []  # (file offset, count)
        self.fixed_strings = []              # read as bytes, decoded after the read
        self.records = {}                    # a string dataset's records, as bytes
        self.results = {}
        self.by_h5py = []                    # compact, filtered or in another file: read by h5py

    def _within_file(self, name, offset, size, what="its stored bytes reach"):
        if offset is None or offset + size > self.file_size:
            raise LayoutError(f"{name}: {what} past the end of the file; {DAMAGED}")

    def add(self, name, dset):
        _dataset(dset, name)
        dcpl = dset.id.get_create_plist()
        layout, filtered = dcpl.get_layout(), dcpl.get_nfilters() > 0
        strings = h5py.check_string_dtype(dset.dtype)
        if _file_number(dset) != self.file_number:
            self.results[name] = dset.asstr()[()] if strings is not None else dset[()]
            if strings is not None and dset.ndim == 1:
                self.results[name] = list(self.results[name])
            self.by_h5py.append(name)
            return
        if strings is not None and strings.length is None:
            offset = dset.id.get_offset()
            if layout == h5py.h5d.CONTIGUOUS and offset is not None and dset.ndim == 1:
                # A record per string: its length, the heap collection's address, the object's index.
                # The records are read as bytes too, so that each length can be held against the
                # string the heap gave.
                records = np.empty((dset.shape[0], 8 + self.offset_size), np.uint8)
                self._within_file(name, offset, records.nbytes, "its string records reach")
                self.vlen.append((offset, dset.shape[0]))
                self.vlen_names.append(name)
                if records.size:
                    self.fixed.append(records)
                    self.fixed_offsets.append(offset)
                    self.records[name] = records
            elif dset.size == 0:
                self.results[name] = []
            else:
                self.results[name] = [s for s in dset.asstr()[()]]
                self.by_h5py.append(name)
            return
        if strings is not None:
            # Fixed-length strings are plain bytes in the file: read as such.
            self.fixed_strings.append(name)
        if dset.size == 0:
            self.results[name] = np.zeros(dset.shape, dset.dtype)
        elif layout == h5py.h5d.CONTIGUOUS and dset.id.get_offset() is not None:
            out = np.empty(dset.shape, dset.dtype)
            self._within_file(name, dset.id.get_offset(), out.nbytes)
            self.fixed.append(out)
            self.fixed_offsets.append(dset.id.get_offset())
            self.results[name] = out
        elif layout == h5py.h5d.CHUNKED and not filtered and dset.chunks[1:] == dset.shape[1:]:
            self._add_chunks(name, dset)
        else:
            self.results[name] = dset[()]
            self.by_h5py.append(name)

    def _add_chunks(self, name, dset):
        """Chunks along the first axis land at their row. The array is padded
        to whole chunks, since the last one is stored whole; a chunk never
        written reads as the dataset's fill value, as HDF5 reads it. Each
        chunk's place and stored size are checked against the chunk it should
        be, since read_all_datasets writes what the index says."""
        step, length = dset.chunks[0], dset.shape[0]
        rows = -(-length // step) * step
        row_bytes = dset.dtype.itemsize * int(np.prod(dset.shape[1:], dtype=np.int64))
        chunks = [dset.id.get_chunk_info(i) for i in range(dset.id.get_num_chunks())]
        seen = set()
        for c in chunks:
            first = c.chunk_offset[0]
            if first % step or first >= length or any(c.chunk_offset[1:]) or first in seen:
                raise LayoutError(f"{name}'s chunk index places a chunk at {tuple(c.chunk_offset)}, which is "
                                  f"not the start of a chunk of its own; {DAMAGED}")
            seen.add(first)
            whole, clipped = step * row_bytes, min(step, length - first) * row_bytes
            if c.size not in (whole, clipped):
                raise LayoutError(f"{name}'s chunk at row {first:,} is stored as {c.size:,} bytes, not the "
                                  f"{whole:,} of its {step:,} rows; {DAMAGED}")
            self._within_file(name, c.byte_offset, c.size, f"its chunk at row {first:,} reaches")
        if len(seen) == rows // step:
            out = np.empty((rows,) + dset.shape[1:], dset.dtype)
        else:
            out = np.full((rows,) + dset.shape[1:], dset.fillvalue, dset.dtype)
        for c in chunks:
            self.chunks.append((c.byte_offset, c.size, out.ctypes.data + c.chunk_offset[0] * row_bytes))
        self.results[name] = out[:length]

    def read(self, hdf5, path, num_threads):
        u64 = lambda values: np.array(values, dtype=np.uint64)
        T = max(1, num_threads)
        boundaries = [len(self.chunks) * t // T for t in range(T + 1)]
        fd = os.open(path, os.O_RDONLY)
        try:
            offsets, data = hdf5.read_all_datasets(
                fd, self.fixed or None, u64(self.fixed_offsets),
                u64([c[0] for c in self.chunks]), u64([c[1] for c in self.chunks]),
                u64([c[2] for c in self.chunks]), u64(boundaries),
                u64([v[0] for v in self.vlen]), u64([v[1] for v in self.vlen]),
                self.length_size, self.offset_size, T, base_address=self.base_address)
        finally:
            os.close(fd)
        for name, o, d in zip(self.vlen_names, offsets, data):
            if name in self.records:
                check_string_lengths(name, self.records[name], o)
            self.results[name] = decode_strings(o, d)
        for name in self.fixed_strings:
            value = self.results[name]
            if value.ndim == 1:
                self.results[name] = [s.decode("utf-8", "replace") for s in value.tolist()]
        return self.results


def check_string_lengths(name, records, offsets):
    """A LayoutError unless every string's length in its record is that of
    the string read from the heap (or one more: a last NUL is dropped), as a
    damaged record or heap object gives another string or none."""
    stored = np.ascontiguousarray(records[:, :4]).view("<u4").ravel().astype(np.int64)
    got = np.diff(offsets)
    bad = np.flatnonzero((stored != got) & (stored != got + 1))
    if len(bad):
        k = bad[0]
        raise LayoutError(f"{name}: string {k:,} is {stored[k]:,} bytes long in its record but {got[k]:,} in the "
                          f"file's heap; {DAMAGED}")


def decode_strings(offsets, data):
    """Packed strings (int64 offsets into uint8 bytes) as a list of str."""
    raw = data.tobytes()
    bounds = offsets.tolist()
    return [raw[bounds[k]:bounds[k + 1]].decode("utf-8", "replace") for k in range(len(bounds) - 1)]


def frame_columns(f, name="obs"):
    """The column names of a data frame group, in the file's order; a
    LayoutError for a frame stored another way (a compound dataset, as older
    writers stored them)."""
    if name not in f:
        raise LayoutError(f"the file has no {name} data frame; {RESAVE}")
    g = f[name]
    if not isinstance(g, h5py.Group):
        raise LayoutError(f"{name} is a compound dataset (an old layout this example does not read); {RESAVE}")
    index = _text(g.attrs.get("_index", "_index"))
    order = [_text(c) for c in np.atleast_1d(g.attrs.get("column-order", []))]
    rest = sorted(k for k in g if k != index and k not in order and k != "__categories")
    return [c for c in order if c in g] + rest


# Column encodings of a current anndata: a plain array, a categorical, and the
# nullable ones (values and a mask of the missing entries).
NULLABLE = ("nullable-integer", "nullable-boolean", "nullable-string-array")

# Element kinds by role: numbers or strings for names and values, integers for
# codes, offsets and indices (a float one would be truncated), numbers for
# stored values.
NAMES, INTEGERS, NUMBERS, MASKS = "iufT", "iu", "iuf", "biu"


def _kind(dset):
    return "T" if h5py.check_string_dtype(dset.dtype) is not None else dset.dtype.kind


def _vector(node, name, kinds):
    """The dataset `node` if it is one-dimensional with elements of `kinds`;
    a LayoutError saying which it is not."""
    _dataset(node, name)
    if node.shape is None or len(node.shape) != 1:
        dims = "no dataspace" if node.shape is None else f"{len(node.shape)} dimensions"
        raise LayoutError(f"{name} is not a vector ({dims}); {RESAVE}")
    if _kind(node) not in kinds:
        want = {INTEGERS: "integers", NUMBERS: "numbers", MASKS: "booleans"}.get(kinds, "strings or numbers")
        raise LayoutError(f"{name} is stored as {node.dtype}, not as {want}; {RESAVE}")
    return node


def _frame_plan(plan, f, name, columns):
    """Plans a data frame's index and the named columns (those present)."""
    frame_columns(f, name)
    g = f[name]
    index = _text(g.attrs.get("_index", "_index"))
    if index not in g or not isinstance(g[index], h5py.Dataset):
        raise LayoutError(f"{name} has no index dataset '{index}'; {RESAVE}")
    plan.add(f"{name}/_index", _vector(g[index], f"{name}/{index}", NAMES))
    found = {}
    for column in columns:
        if column is None or column not in g:
            continue
        node = g[column]
        encoding = encoding_of(node)
        where = f"{name}/{column}"
        if "__categories" in g and column in g["__categories"]:
            raise LayoutError(f"{name} column '{column}' keeps its categories in {name}/__categories "
                              f"(an old layout this example does not read); {RESAVE}")
        if isinstance(node, h5py.Group) and "codes" in node and "categories" in node:
            plan.add(f"{where}/codes", _vector(node["codes"], f"{where}/codes", INTEGERS))
            plan.add(f"{where}/categories", _vector(node["categories"], f"{where}/categories", NAMES))
            found[column] = "categorical"
        elif isinstance(node, h5py.Group) and "values" in node and "mask" in node:
            plan.add(f"{where}/values", _vector(node["values"], f"{where}/values", NAMES + "b"))
            plan.add(f"{where}/mask", _vector(node["mask"], f"{where}/mask", MASKS))
            found[column] = "nullable"
        elif isinstance(node, h5py.Dataset) and node.ndim == 1 and node.dtype.names is None:
            plan.add(where, node)
            found[column] = "array"
        else:
            what = f"encoded as '{encoding}'" if encoding else "stored in a way"
            raise LayoutError(f"{name} column '{column}' is {what} this example does not read; {RESAVE}")
    return found


MATRIX_ENCODINGS = ("csr_matrix", "csc_matrix")


def _shape(value, where):
    """The two non-negative whole numbers of a sparse matrix's shape attribute."""
    shape = None if value is None else np.asarray(value)
    if shape is None or shape.shape != (2,):
        raise LayoutError(f"{where} has no two-dimensional shape attribute; {RESAVE}")
    if shape.dtype.kind not in "iuf" or not np.all(np.isfinite(shape) & (shape >= 0) & (shape == np.floor(shape))):
        raise LayoutError(f"{where}'s shape attribute {shape.tolist()} is not two whole numbers of at least 0; "
                          f"{RESAVE}")
    return tuple(int(s) for s in shape)


def _matrix_plan(plan, f, where):
    """Plans the matrix at `where` (X, a layer, raw/X): (encoding, shape)."""
    X = f[where]
    if isinstance(X, h5py.Group):
        encoding = _text(X.attrs.get("encoding-type", X.attrs.get("h5sparse_format", "")))
        encoding = {"csr": "csr_matrix", "csc": "csc_matrix"}.get(encoding, encoding)
        if encoding not in MATRIX_ENCODINGS or not all(p in X for p in ("data", "indices", "indptr")):
            raise LayoutError(f"{where} is encoded as '{encoding or 'unknown'}', not a CSR, CSC or dense "
                              f"matrix; {RESAVE}")
        shape = _shape(X.attrs.get("shape", X.attrs.get("h5sparse_shape")), where)
        for part, kinds in (("data", NUMBERS), ("indices", INTEGERS), ("indptr", INTEGERS)):
            plan.add(f"{where}/{part}", _vector(X[part], f"{where}/{part}", kinds))
        return encoding, shape
    if X.ndim != 2 or X.dtype.kind not in "iuf":
        raise LayoutError(f"{where} is a dataset of {X.dtype} with {X.ndim} dimensions, not a matrix; {RESAVE}")
    plan.add(where, X)
    return "dense", X.shape


def check_compressed(where, encoding, shape, data, indices, indptr):
    """A LayoutError unless the compressed matrix is whole: one offset per row
    (per column for CSC) and one more, from 0 to the number of stored values
    without decreasing, as many indices as values, each within the columns
    (rows for CSC)."""
    major, minor = shape if encoding == "csr_matrix" else shape[::-1]
    rows, columns = ("rows", "genes") if encoding == "csr_matrix" else ("columns", "cells")
    if len(indptr) != major + 1:
        raise LayoutError(f"{where}/indptr holds {len(indptr):,} offsets for {major:,} {rows}; {DAMAGED}")
    if len(data) != len(indices):
        raise LayoutError(f"{where} stores {len(data):,} values but {len(indices):,} indices; {DAMAGED}")
    if indptr[0] != 0:
        raise LayoutError(f"{where}/indptr starts at {indptr[0]}, not 0; {DAMAGED}")
    if indptr.max() > len(data):
        raise LayoutError(f"{where}/indptr holds {indptr.max():,}, past its {len(data):,} stored values; {DAMAGED}")
    offsets = indptr.astype(np.int64, copy=False)
    fall = np.flatnonzero(offsets[1:] < offsets[:-1])
    if len(fall):
        raise LayoutError(f"{where}/indptr decreases from {offsets[fall[0]]:,} to {offsets[fall[0] + 1]:,} "
                          f"(at offset {fall[0] + 1:,}); {DAMAGED}")
    if offsets[-1] != len(data):
        raise LayoutError(f"{where}/indptr ends at {offsets[-1]:,}, not at its {len(data):,} stored values; "
                          f"{DAMAGED}")
    if len(indices):
        low, high = indices.min(), indices.max()
        if low < 0 or high >= minor:
            bad = low if low < 0 else high
            raise LayoutError(f"{where}/indices holds {bad:,}, outside the {minor:,} {columns}; {DAMAGED}")
    twice = stored_twice(indices, offsets, minor)
    if twice is not None:
        raise LayoutError(f"{where} stores {columns[:-1]} {twice[1]:,} twice in {rows[:-1]} {twice[0]:,}; {DAMAGED}")


def stored_twice(indices, indptr, minor, piece=1 << 22):
    """(row, index) of the first index that a row holds twice (a column, for
    CSC), or None. Indices are taken a piece at a time; only rows whose
    indices do not rise throughout are sorted to be searched."""
    n = len(indices)
    for lo in range(0, n, piece):
        part = indices[lo:min(n, lo + piece + 1)]
        fall = np.flatnonzero(part[1:] <= part[:-1]) + (lo + 1)
        if not len(fall):
            continue
        rows = np.searchsorted(indptr, fall, side="right") - 1
        rows = np.unique(rows[indptr[rows] != fall])     # a fall at a row's start is no fault
        if not len(rows):
            continue
        starts, lengths = indptr[rows], indptr[rows + 1] - indptr[rows]
        within = np.arange(lengths.sum()) - np.repeat(np.cumsum(lengths) - lengths, lengths)
        keys = np.repeat(np.arange(len(rows), dtype=np.int64), lengths) * minor
        keys += indices[np.repeat(starts, lengths) + within].astype(np.int64)
        keys.sort()
        same = np.flatnonzero(keys[1:] == keys[:-1])
        if len(same):
            key = int(keys[same[0]])
            return int(rows[key // minor]), key % minor
    return None


def _names(values):
    """Index or category values as a list of str: anndata's names are
    strings, numeric ones are taken as their text."""
    return values if isinstance(values, list) else [str(v) for v in values.tolist()]


def matrices(f):
    """Where the file keeps matrices of cells x genes that may hold counts:
    X, layers/counts and raw/X, those present."""
    return [w for w in ("X", "layers/counts", "raw/X") if w in f]


def read(hdf5, path, obs_columns=(), num_threads=8, matrix="X"):
    """(data, indices, indptr, shape, cell names, gene names, {column: values},
    names of the datasets h5py read) of an annotated-matrix file, the counts
    from `matrix` (X, layers/counts or raw/X, whose genes are raw/var's). A
    categorical column comes back as (codes, category names), with code -1
    for a missing value; a nullable one as a masked array. A CSC or dense
    matrix is converted to CSR, after its check. LayoutError for a layout it
    does not read or a matrix or column that contradicts its shape."""
    import scipy.sparse as sp
    with h5py.File(path, "r") as f:
        if matrix not in f:
            raise LayoutError(f"the file has no {matrix} matrix; {RESAVE}")
        plan = Plan(f)
        encoding, shape = _matrix_plan(plan, f, matrix)
        columns = _frame_plan(plan, f, "obs", obs_columns)
        var = "raw/var" if matrix.startswith("raw/") else "var"
        _frame_plan(plan, f, var, ())
        r = plan.read(hdf5, path, num_threads)
    cells, genes = _names(r["obs/_index"]), _names(r[f"{var}/_index"])
    if (len(cells), len(genes)) != tuple(shape):
        raise LayoutError(f"{matrix} is {shape[0]:,} x {shape[1]:,} but obs has {len(cells):,} rows and "
                          f"{var} {len(genes):,}; {RESAVE}")
    if encoding == "dense":
        m = sp.csr_matrix(r[matrix])
        data, indices, indptr = m.data, m.indices, m.indptr
    else:
        data, indices, indptr = r[f"{matrix}/data"], r[f"{matrix}/indices"], r[f"{matrix}/indptr"]
        check_compressed(matrix, encoding, shape, data, indices, indptr)
        if encoding == "csc_matrix":
            m = sp.csc_matrix((data, indices, indptr), shape=shape).tocsr()
            data, indices, indptr = m.data, m.indices, m.indptr
    n = len(cells)
    obs = {}
    for column, kind in columns.items():
        where = f"obs/{column}"
        if kind == "categorical":
            codes, categories = r[f"{where}/codes"], r[f"{where}/categories"]
            parts = {f"{where}/codes": codes}
            categories = _names(categories)
            if len(set(categories)) != len(categories):
                raise LayoutError(f"obs column '{column}' names a category twice; {DAMAGED}")
            obs[column] = (codes, categories)
        elif kind == "nullable":
            values, mask = r[f"{where}/values"], r[f"{where}/mask"]
            parts = {f"{where}/values": values, f"{where}/mask": mask}
        else:
            parts = {where: r[where]}
        for name, value in parts.items():
            if len(value) != n:
                raise LayoutError(f"{name} holds {len(value):,} values for {n:,} cells; {DAMAGED}")
        if kind == "nullable":
            obs[column] = np.ma.masked_array(values, np.asarray(mask, bool))
        elif kind == "array":
            obs[column] = parts[where]
    return data, indices, indptr, shape, cells, genes, obs, plan.by_h5py
