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
# Reading.

class Plan:
    """What read_all_datasets is to read, collected dataset by dataset. Datasets
    it cannot read as stored (compact or filtered ones) are read with h5py."""

    def __init__(self, f):
        fcpl = f.id.get_create_plist()
        self.offset_size, self.length_size = fcpl.get_sizes()
        self.base_address = fcpl.get_userblock()
        self.fixed, self.fixed_offsets = [], []
        self.chunks = []                     # (file offset, byte size, destination address)
        self.vlen, self.vlen_names = [], []  # (file offset, count)
        self.results = {}
        self.by_h5py = []                    # compact or filtered: read by h5py

    def add(self, name, dset):
        dcpl = dset.id.get_create_plist()
        layout, filtered = dcpl.get_layout(), dcpl.get_nfilters() > 0
        if h5py.check_string_dtype(dset.dtype) is not None:
            offset = dset.id.get_offset()
            if layout == h5py.h5d.CONTIGUOUS and offset is not None and dset.ndim == 1:
                self.vlen.append((offset, dset.shape[0]))
                self.vlen_names.append(name)
            elif dset.size == 0:
                self.results[name] = []
            else:
                self.results[name] = [s for s in dset.asstr()[()]]
                self.by_h5py.append(name)
            return
        if dset.size == 0:
            self.results[name] = np.zeros(dset.shape, dset.dtype)
        elif layout == h5py.h5d.CONTIGUOUS and dset.id.get_offset() is not None:
            out = np.empty(dset.shape, dset.dtype)
            self.fixed.append(out)
            self.fixed_offsets.append(dset.id.get_offset())
            self.results[name] = out
        elif layout == h5py.h5d.CHUNKED and not filtered and dset.chunks[1:] == dset.shape[1:]:
            # Chunks along the first axis land at their row; the array is
            # padded to whole chunks, since the last one is stored whole.
            rows = -(-dset.shape[0] // dset.chunks[0]) * dset.chunks[0]
            out = np.empty((rows,) + dset.shape[1:], dset.dtype)
            row_bytes = out.itemsize * int(np.prod(dset.shape[1:], dtype=np.int64))
            for i in range(dset.id.get_num_chunks()):
                c = dset.id.get_chunk_info(i)
                self.chunks.append((c.byte_offset, c.size, out.ctypes.data + c.chunk_offset[0] * row_bytes))
            self.results[name] = out[:dset.shape[0]]
        else:
            self.results[name] = dset[()]
            self.by_h5py.append(name)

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
            self.results[name] = decode_strings(o, d)
        return self.results


def decode_strings(offsets, data):
    """Packed strings (int64 offsets into uint8 bytes) as a list of str."""
    raw = data.tobytes()
    bounds = offsets.tolist()
    return [raw[bounds[k]:bounds[k + 1]].decode("utf-8", "replace") for k in range(len(bounds) - 1)]


class LayoutError(ValueError):
    """A file whose layout this reader does not read."""


RESAVE = "re-saving it with a current anndata (anndata.read_h5ad(path).write_h5ad(new_path)) writes one it reads"


def _text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


def encoding_of(node):
    return _text(node.attrs.get("encoding-type", ""))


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


def _frame_plan(plan, f, name, columns):
    """Plans a data frame's index and the named columns (those present)."""
    frame_columns(f, name)
    g = f[name]
    index = _text(g.attrs.get("_index", "_index"))
    if index not in g or not isinstance(g[index], h5py.Dataset):
        raise LayoutError(f"{name} has no index dataset '{index}'; {RESAVE}")
    plan.add(f"{name}/_index", g[index])
    found = {}
    for column in columns:
        if column is None or column not in g:
            continue
        node = g[column]
        encoding = encoding_of(node)
        if "__categories" in g and column in g["__categories"]:
            raise LayoutError(f"{name} column '{column}' keeps its categories in {name}/__categories "
                              f"(an old layout this example does not read); {RESAVE}")
        if isinstance(node, h5py.Group) and "codes" in node and "categories" in node:
            plan.add(f"{name}/{column}/codes", node["codes"])
            plan.add(f"{name}/{column}/categories", node["categories"])
            found[column] = "categorical"
        elif isinstance(node, h5py.Group) and "values" in node and "mask" in node:
            plan.add(f"{name}/{column}/values", node["values"])
            plan.add(f"{name}/{column}/mask", node["mask"])
            found[column] = "nullable"
        elif isinstance(node, h5py.Dataset) and node.ndim == 1 and node.dtype.names is None:
            plan.add(f"{name}/{column}", node)
            found[column] = "array"
        else:
            what = f"encoded as '{encoding}'" if encoding else "stored in a way"
            raise LayoutError(f"{name} column '{column}' is {what} this example does not read; {RESAVE}")
    return found


MATRIX_ENCODINGS = ("csr_matrix", "csc_matrix")


def _matrix_plan(plan, f, where):
    """Plans the matrix at `where` (X, a layer, raw/X): (encoding, shape)."""
    X = f[where]
    if isinstance(X, h5py.Group):
        encoding = _text(X.attrs.get("encoding-type", X.attrs.get("h5sparse_format", "")))
        encoding = {"csr": "csr_matrix", "csc": "csc_matrix"}.get(encoding, encoding)
        if encoding not in MATRIX_ENCODINGS or not all(p in X for p in ("data", "indices", "indptr")):
            raise LayoutError(f"{where} is encoded as '{encoding or 'unknown'}', not a CSR, CSC or dense "
                              f"matrix; {RESAVE}")
        shape = X.attrs.get("shape", X.attrs.get("h5sparse_shape"))
        if shape is None or len(shape) != 2:
            raise LayoutError(f"{where} has no two-dimensional shape attribute; {RESAVE}")
        for part in ("data", "indices", "indptr"):
            if X[part].dtype.kind not in "iuf" or X[part].ndim != 1:
                raise LayoutError(f"{where}/{part} is not a numeric vector; {RESAVE}")
            plan.add(f"{where}/{part}", X[part])
        return encoding, tuple(int(s) for s in shape)
    if X.ndim != 2 or X.dtype.kind not in "iuf":
        raise LayoutError(f"{where} is a dataset of {X.dtype} with {X.ndim} dimensions, not a matrix; {RESAVE}")
    plan.add(where, X)
    return "dense", X.shape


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
    matrix is converted to CSR. LayoutError for a layout it does not read."""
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
    cells, genes = r["obs/_index"], r[f"{var}/_index"]
    if (len(cells), len(genes)) != tuple(shape):
        raise LayoutError(f"{matrix} is {shape[0]:,} x {shape[1]:,} but obs has {len(cells):,} rows and "
                          f"{var} {len(genes):,}; {RESAVE}")
    if encoding == "dense":
        m = sp.csr_matrix(r[matrix])
        data, indices, indptr = m.data, m.indices, m.indptr
    elif encoding == "csc_matrix":
        m = sp.csc_matrix((r[f"{matrix}/data"], r[f"{matrix}/indices"], r[f"{matrix}/indptr"]),
                          shape=shape).tocsr()
        data, indices, indptr = m.data, m.indices, m.indptr
    else:
        data, indices, indptr = r[f"{matrix}/data"], r[f"{matrix}/indices"], r[f"{matrix}/indptr"]
    if len(indptr) != shape[0] + 1 or int(indptr[-1]) > min(len(data), len(indices)):
        raise LayoutError(f"{matrix}'s indptr does not match its shape and stored entries; {RESAVE}")
    obs = {}
    for column, kind in columns.items():
        if kind == "categorical":
            obs[column] = (r[f"obs/{column}/codes"], list(r[f"obs/{column}/categories"]))
        elif kind == "nullable":
            obs[column] = np.ma.masked_array(r[f"obs/{column}/values"], np.asarray(r[f"obs/{column}/mask"], bool))
        else:
            obs[column] = r[f"obs/{column}"]
    return data, indices, indptr, shape, cells, genes, obs, plan.by_h5py
