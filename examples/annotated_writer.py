"""Annotated-matrix HDF5 files written with h5py: a CSR matrix `X` and the
data frames `obs` (cells, with their columns) and `var` (genes), as anndata
lays them out. The example's generated data and the tests' files are written
so; reading them back is annotated.py's."""
import h5py
import numpy as np

import signals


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


# Elements of a matrix array written at a time: a signal is heard between
# pieces.
WRITE_PIECE = 1 << 24


def _array(group, name, values, check):
    d = group.create_dataset(name, shape=values.shape, dtype=values.dtype)
    for lo in range(0, len(values), WRITE_PIECE):
        d[lo:lo + WRITE_PIECE] = values[lo:lo + WRITE_PIECE]
        check()


@signals.held()
def write(path, data, indices, indptr, shape, cell_names, gene_names, obs_columns):
    """Writes an annotated matrix; obs_columns maps a name to an array or to
    (codes, category names). A signal ends it between pieces of the matrix's
    arrays, leaving a partial file: it is held while h5py writes (h5py's
    clean-up callbacks would drop what its handler raises)."""
    with h5py.File(path, "w") as f:
        _attrs(f, "anndata", "0.1.0")
        X = f.create_group("X")
        _attrs(X, "csr_matrix", "0.1.0", shape=np.array(shape, np.int64))
        for name, values in (("data", data), ("indices", indices), ("indptr", indptr)):
            _array(X, name, np.asarray(values), signals.hand_on)
        _frame(f, "obs", cell_names, obs_columns)
        signals.hand_on()
        _frame(f, "var", gene_names, {})
