"""Data frames (obs, var) and their columns: the frame's column names, the
plan of its index and columns, and the columns as read() returns them (a
categorical as codes and the names of the categories read, a nullable one
as a masked array)."""
import h5py
import numpy as np

from layout_checks import (DAMAGED, MASKS, NAMES, INTEGERS, RESAVE, UNREAD, LayoutError, as_text, as_written,
                           attribute, check_codes, check_encoding, check_place, checked_vector, element_kind,
                           encoding_of, numpy_dtype, quoted)


def frame_columns(f, name="obs"):
    """The column names of a data frame group, in the file's order; a
    LayoutError for a frame stored another way (a compound dataset, as older
    writers stored them)."""
    if name not in f:
        # anndata makes a missing var (raw's too) from the matrix's genes, but no obs
        raise LayoutError(f"the file has no {name} data frame; {UNREAD if name == 'obs' else RESAVE}")
    g = f[name]
    if not isinstance(g, h5py.Group):
        # anndata reads the old layout as obs and var, not as raw/var
        raise LayoutError(f"{name} is a compound dataset (an old layout this example does not read); "
                          f"{UNREAD if name == 'raw/var' else RESAVE}")
    check_encoding(g, name)
    check_place(g, name, "data frame")
    index, order = as_text(attribute(g, "_index", "_index")), _column_order(g)
    # h5py gives a member named by bytes that are not UTF-8 as those bytes:
    # sorted by its bytes among the others' UTF-8, as HDF5 orders names.
    rest = sorted((k for k in g if k != index and k not in order and k != "__categories"),
                  key=lambda k: k if isinstance(k, bytes) else k.encode())
    return [c for c in order if c in g] + rest


def _column_order(g):
    """The columns a data frame group lists in its column-order attribute."""
    return [as_text(c) for c in np.atleast_1d(attribute(g, "column-order", []))]


# Column encodings of a current anndata: a plain array, a categorical, and the
# nullable ones (values and a mask of the missing entries).
NULLABLE = ("nullable-integer", "nullable-boolean", "nullable-string-array")


def _objects(dtype):
    """What the elements of an object dtype that are not strings are."""
    ref = h5py.check_ref_dtype(dtype)
    return ("object references" if ref is h5py.Reference else "region references" if ref is not None
            else "variable-length sequences")


def frame_plan(plan, f, name, columns):
    """Plans a data frame's index and the named columns (those present)."""
    frame_columns(f, name)
    g = f[name]
    index = as_text(attribute(g, "_index", "_index"))
    node = g[index] if index in g else None
    if isinstance(node, h5py.Group) and encoding_of(node):
        # anndata reads a column (a categorical, a nullable one) as the index, and writes it back so
        raise LayoutError(f"{name}'s index {quoted(index)} is a group encoded as {quoted(encoding_of(node))}, "
                          f"not a dataset of names")
    if not isinstance(node, h5py.Dataset):
        raise LayoutError(f"{name} has no index dataset {quoted(index)}; {UNREAD}")
    plan.add(f"{name}/_index", checked_vector(node, f"{name}/{index}", NAMES, "index"))
    order, found = _column_order(g), {}
    for column in columns:
        if column is None or column not in g:
            continue
        node = g[column]
        where = f"{name}/{column}"
        encoding = check_encoding(node, where)
        # anndata reads only the columns column-order lists, each by its encoding type
        listed = column in order
        role = lambda part, encodings: part if listed and encoding in encodings else None
        old = g["__categories"] if "__categories" in g else None
        if isinstance(old, h5py.Group) and column in old:
            raise LayoutError(f"{name} column '{column}' keeps its categories in {name}/__categories "
                              f"(an old layout this example does not read); {RESAVE}")
        if isinstance(node, h5py.Group) and "codes" in node and "categories" in node:
            if listed:
                check_place(node, where, "categorical")
            plan.add(f"{where}/codes", checked_vector(node["codes"], f"{where}/codes", INTEGERS,
                                               role("codes", ["categorical"])))
            plan.add(f"{where}/categories", checked_vector(node["categories"], f"{where}/categories", NAMES,
                                                    role("categories", ["categorical"])))
            found[column] = "categorical"
        elif isinstance(node, h5py.Group) and "values" in node and "mask" in node:
            if listed:
                check_place(node, where, "nullable")
            values = role("string values", ["nullable-string-array"]) or role("values", NULLABLE)
            mask = role("string mask", ["nullable-string-array"]) or role("mask", NULLABLE)
            plan.add(f"{where}/values", checked_vector(node["values"], f"{where}/values", NAMES, values))
            plan.add(f"{where}/mask", checked_vector(node["mask"], f"{where}/mask", MASKS, mask))
            found[column] = "nullable"
        elif isinstance(node, h5py.Dataset) and node.ndim == 1 and numpy_dtype(node, where).names is None:
            kind = element_kind(node, where)
            if kind in "RO":
                raise LayoutError(f"{name} column '{column}' holds {_objects(node.dtype)}, which this example does "
                                  f"not read as labels")
            if listed:
                check_place(node, where, "column", kind == "T")
            plan.add(where, node)
            found[column] = "array"
        else:
            # pandas takes no column of two dimensions or more; any other anndata may read (a record
            # array, an encoding it needs a package for), but not as a column read here
            what = f"encoded as {quoted(encoding)}" if encoding else "stored in a way"
            unread = isinstance(node, h5py.Dataset) and node.ndim > 1 and listed
            raise LayoutError(f"{name} column '{column}' is {what} this example does not read"
                              + (f"; {UNREAD}" if unread else ""))
    return found


def names_of(values):
    """Index or category values as a list of str: anndata's names are
    strings, numbers and booleans are taken as their text, in their own
    type's digits (float32 0.1 as '0.1', as anndata names it)."""
    return values if isinstance(values, list) else as_written(values)


def named_categories(codes, few=1 << 16):
    """Which categories of a column `codes` (checked) name: every one up to
    the last named, or, when that is past `few` and far more than the codes
    name (a count no file of such cells needs), the named ones' increasing
    indices. No category that a cell could name is left unread, so a category
    named twice among them is found; one past the last named names no cell."""
    last = int(codes.max()) + 1 if len(codes) else 0
    if last <= few:
        return slice(0, max(last, 0))
    named = np.unique(codes[codes >= 0] if codes.dtype.kind == "i" else codes)
    return slice(0, last) if last <= 4 * len(named) else named


def cell_parts(column, kind, categories=False):
    """The datasets of a planned obs column (of `kind`, as frame_plan found
    it) that hold a value per cell, and its categories when asked."""
    where = f"obs/{column}"
    parts = {"categorical": [f"{where}/codes"], "nullable": [f"{where}/values", f"{where}/mask"]}.get(kind, [where])
    return parts + ([f"{where}/categories"] if categories and kind == "categorical" else [])


def check_column_lengths(plan, columns, n):
    """A LayoutError unless every planned obs column of `columns` ({column:
    kind}) holds a value for each of the `n` cells."""
    for column, kind in columns.items():
        for name in cell_parts(column, kind):
            if plan.length(name) != n:
                raise LayoutError(f"{name} holds {plan.length(name):,} values for {n:,} cells; {DAMAGED}")


def categories_named(plan, r, columns):
    """{categories dataset: the rows read of it} of the categorical columns
    of `columns` ({column: kind}), their codes in `r`: categories are read as
    far as the codes name them, so a declared count is held against the
    cells before a category of it is read."""
    named = {}
    for column, kind in columns.items():
        if kind == "categorical":
            codes, name = r[f"obs/{column}/codes"], f"obs/{column}/categories"
            check_codes(column, codes, plan.length(name))
            named[name] = named_categories(codes)
    return named


def row_count(rows):
    """The rows a slice from 0 or an array of indices names."""
    return rows.stop if isinstance(rows, slice) else len(rows)


def columns_of(r, columns, named):
    """{column: value} of the obs columns `columns` ({column: kind}) read
    into `r`, as read() returns them; `named` as categories_named gave it."""
    obs = {}
    for column, kind in columns.items():
        where = f"obs/{column}"
        if kind == "categorical":
            codes, categories = r[f"{where}/codes"], names_of(r[f"{where}/categories"])
            if len(set(categories)) != len(categories):
                raise LayoutError(f"obs column '{column}' names a category twice; {DAMAGED}")
            read_rows = named[f"{where}/categories"]
            if not isinstance(read_rows, slice):       # only the categories named were read
                codes = np.where(codes >= 0, np.searchsorted(read_rows, codes), -1)
            obs[column] = (codes, categories)
        elif kind == "nullable":
            obs[column] = np.ma.masked_array(r[f"{where}/values"], np.asarray(r[f"{where}/mask"], bool))
        else:
            obs[column] = r[where]
    return obs
