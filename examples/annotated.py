"""Annotated-matrix HDF5 files read back with sorvel's
hdf5.read_all_datasets, from a plan made with h5py's low-level API.

The layout is the common one for single-cell data: a group `X` holding a CSR
matrix (`data`, `indices`, `indptr`, attributes `encoding-type` and `shape`),
and data frames `obs` (cells) and `var` (genes) whose `_index` holds the names
as variable-length strings and whose columns are arrays or categoricals
(`codes` and `categories`). Here are the matrix's plan and read(); the rest
lies by what it does:
- annotated_writer.py: the files written with h5py;
- read_plan.py: the plan of the reads and the memory they take, checked
  before any of it is allocated;
- dense_read.py: a dense matrix read in blocks;
- filtered_chunks.py: deflate, shuffle and checksum chunks unpacked, checked;
- h5py_reads.py: reads by h5py, here or in a child process;
- frames.py: the data frames and their columns;
- decoding.py: stored strings as text;
- layout_checks.py: what the reader refuses in a file, and its LayoutError.
"""
import h5py

import signals
from dense_read import NotCounts, dense_held
from frames import categories_named, cell_parts, check_column_lengths, columns_of, frame_plan, names_of, row_count
from layout_checks import (INCONSISTENT, NUMBERS, INTEGERS, UNREAD, LayoutError, as_text, attribute, check_encoding,
                           check_indices, check_lengths, check_link_targets, check_offsets, check_place,
                           checked_dataset, checked_vector, matrix_shape, numpy_dtype, quoted, what_failed)
from read_plan import Checked, Plan


MATRIX_ENCODINGS = ("csr_matrix", "csc_matrix")


def _matrix_plan(plan, f, where):
    """Plans the matrix at `where` (X, a layer, raw/X): (encoding, shape)."""
    if "/" in where:                               # layers, raw: read through as anndata reads them
        group = where.rsplit("/", 1)[0]
        check_encoding(f[group], group)
        check_place(f[group], group, group)
    X = f[where]
    check_encoding(X, where)
    if isinstance(X, h5py.Group):
        encoding = as_text(attribute(X, "encoding-type", attribute(X, "h5sparse_format", "")))
        encoding = {"csr": "csr_matrix", "csc": "csc_matrix"}.get(encoding, encoding)
        if encoding not in MATRIX_ENCODINGS or not all(p in X for p in ("data", "indices", "indptr")):
            raise LayoutError(f"{where} is encoded as {quoted(encoding or 'unknown')}, not a CSR, CSC or dense "
                              f"matrix; {UNREAD}")
        shape = attribute(X, "shape")              # older writers' name read only where it is missing, as anndata
        shape = matrix_shape(attribute(X, "h5sparse_shape") if shape is None else shape, where)
        for part, kinds, role in (("data", NUMBERS, "matrix values"), ("indices", INTEGERS, "matrix indices"),
                                  ("indptr", INTEGERS, "matrix indices")):
            plan.add(f"{where}/{part}", checked_vector(X[part], f"{where}/{part}", kinds, role))
        return encoding, shape
    checked_dataset(X, where)
    check_place(X, where, "dense layer" if where.startswith("layers/") else "dense matrix")
    if X.ndim != 2:
        raise LayoutError(f"{where} is a dataset of {quoted(X.dtype, marks='')} with {X.ndim} dimensions, not a "
                          f"matrix; {UNREAD}")
    if numpy_dtype(X, where).kind not in NUMBERS:
        # anndata reads one of any type, and writes it back as it is
        raise LayoutError(f"{where} is a dense matrix stored as {quoted(X.dtype, marks='')}, not as numbers")
    plan.add(where, X)
    return "dense", X.shape


def open_file(path):
    """`path` opened read-only by h5py, once every external link on the way to
    what the reader reads names a target that is a regular file or none, and
    its root's encoding version is one the reader reads."""
    f = h5py.File(path, "r")
    try:
        check_link_targets(f)
        check_encoding(f["/"], "the file")
    except BaseException:
        f.close()
        raise
    return f


def matrices(f):
    """Where the file keeps matrices of cells x genes that may hold counts:
    X, layers/counts and raw/X, those present."""
    return [w for w in ("X", "layers/counts", "raw/X") if w in f]


# What reading a damaged file raises, beyond the reader's own checks: h5py's
# errors (OSError, RuntimeError for link loops and broken indexes, KeyError),
# the end of the file met by a read (EOFError), a kernel refusing the file's
# bytes (ValueError).
READ_ERRORS = (OSError, EOFError, RuntimeError, KeyError, ValueError)


def _optional_column(plan, hdf5, f, column, n, num_threads):
    """Obs column `column` as read() returns a column, or the LayoutError
    that would refuse the file for it (its memory too, held with what the
    file's read took): no option names it, so the file is read without it.
    What it adds to the plan, and what the plan last checked, leave it
    again: the next optional column starts from the file's read."""
    before, checked, planned = set(plan.sources), plan.checked, plan.planned
    held, more = checked.reads, checked.more
    try:
        columns = frame_plan(plan, f, "obs", [column])
        check_column_lengths(plan, columns, n)
        cells = dict.fromkeys(name for c, kind in columns.items() for name in cell_parts(c, kind))
        plan.check_memory({**held, **cells}, more)
        plan.locate()
        r = plan.read(hdf5, list(cells), num_threads)
        named = categories_named(plan, r, columns)
        plan.check_memory({**held, **cells, **{name: row_count(rows) for name, rows in named.items()}}, more)
        r.update(plan.read(hdf5, list(named), num_threads, named))
        return columns_of(r, columns, named)[column]
    except LayoutError as e:
        return e
    except READ_ERRORS as e:
        return LayoutError(f"obs column {quoted(column)} cannot be read ({what_failed(e)})")
    finally:
        for name in set(plan.sources) - before:
            del plan.sources[name]
        plan.checked, plan.planned = checked, planned


@signals.held()
def read(hdf5, path, obs_columns=(), num_threads=8, matrix="X", not_counts=None, optional_columns=()):
    """(data, indices, indptr, shape, cell names, gene names, {column: values},
    names of the datasets h5py read) of an annotated-matrix file, the counts
    from `matrix` (X, layers/counts or raw/X, whose genes are raw/var's). A
    categorical column comes back as (codes, category names), with code -1
    for a missing value; a nullable one as a masked array. A CSC or dense
    matrix is converted to CSR, after its check. LayoutError for a layout it
    does not read or a matrix or column that contradicts its shape; NotCounts
    when `not_counts(values)` says why the stored values are not counts,
    before any conversion. Of `optional_columns` (present ones, not among
    `obs_columns`), a column it would refuse comes back as that LayoutError,
    and the file is read.

    Every declared length is checked against the matrix's shape (and the
    values' against indptr) before an array of it is allocated. Signals are
    held while it reads (h5py drops its objects through callbacks, which would
    drop what a handler raises) and handed on between its reads and checks."""
    import scipy.sparse as sp
    with open_file(path) as f:
        if matrix not in f:
            raise LayoutError(f"the file has no {matrix} matrix")
        plan = Plan(f, num_threads)
        encoding, shape = _matrix_plan(plan, f, matrix)
        columns = frame_plan(plan, f, "obs", obs_columns)
        var = "raw/var" if matrix.startswith("raw/") else "var"
        frame_plan(plan, f, var, ())
        n, num_genes = plan.length("obs/_index"), plan.length(f"{var}/_index")
        if (n, num_genes) != tuple(shape):
            raise LayoutError(f"{matrix} is {shape[0]:,} x {shape[1]:,} but obs has {n:,} rows and "
                              f"{var} {num_genes:,}; {INCONSISTENT}")
        check_column_lengths(plan, columns, n)
        values = matrix if encoding == "dense" else f"{matrix}/data"
        if encoding != "dense":
            check_lengths(matrix, encoding, shape, plan.length(f"{matrix}/indptr"), plan.length(values),
                          plan.length(f"{matrix}/indices"))
        categories = {c: f"obs/{c}/categories" for c, kind in columns.items() if kind == "categorical"}
        later = (values, f"{matrix}/indices", *categories.values())
        first = {name: None for name in plan.sources if name not in later}
        # What the read takes is held against the memory available before
        # any of it is allocated: first the names, columns and offsets, then,
        # once the offsets confirm the matrix's entries and the codes name the
        # categories read, everything.
        plan.check_memory(first)
        plan.locate()
        r = plan.read(hdf5, list(first), num_threads)
        named = categories_named(plan, r, columns)
        if encoding == "dense":
            # A block of values and what reading it takes (dense_held); the
            # entries are held against it as read.
            block_rows, more = dense_held(plan.sources[values][0])
            everything = {**first, values: block_rows}
        else:
            offsets = check_offsets(matrix, r[f"{matrix}/indptr"], plan.length(values))
            everything = {**first, values: None, f"{matrix}/indices": None}
            # CSC is converted into a CSR copy of its values and indices.
            more = (sum(plan.cost(n, unpacked=False)[0] for n in (values, f"{matrix}/indices")) + (shape[0] + 1) * 8
                    if encoding == "csc_matrix" else 0)
        plan.check_memory({**everything, **{name: row_count(rows) for name, rows in named.items()}}, more)
        r.update(plan.read(hdf5, list(named), num_threads, named))
        obs = columns_of(r, columns, named)
        signals.hand_on()
        if encoding == "dense":
            data, indices, indptr = plan.read_dense(hdf5, values, num_threads, not_counts)
            # The optional columns are held with its entries, which stay, not the block they were read through.
            plan.checked = Checked({k: v for k, v in plan.checked.reads.items() if k != values},
                                   data.nbytes + indices.nbytes + indptr.nbytes)
        else:
            r.update(plan.read(hdf5, [values], num_threads))
            signals.hand_on()
            problem = not_counts(r[values]) if not_counts is not None else None
            if problem is not None:
                raise NotCounts(f"{matrix} holds {problem}")
            signals.hand_on()
            r.update(plan.read(hdf5, [f"{matrix}/indices"], num_threads))
        signals.hand_on()
        for column in optional_columns:
            obs[column] = _optional_column(plan, hdf5, f, column, n, num_threads)
            signals.hand_on()
    cells, genes = names_of(r["obs/_index"]), names_of(r[f"{var}/_index"])
    if encoding != "dense":
        data, indices, indptr = r[f"{matrix}/data"], r[f"{matrix}/indices"], r[f"{matrix}/indptr"]
        check_indices(matrix, encoding, shape, indices, offsets)
        if encoding == "csc_matrix":
            m = sp.csc_matrix((data, indices, indptr), shape=shape).tocsr()
            data, indices, indptr = m.data, m.indices, m.indptr
    return data, indices, indptr, shape, cells, genes, obs, list(plan.by_h5py)
