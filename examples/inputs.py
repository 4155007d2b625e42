"""The example's input: an annotated-matrix file checked before any work.

read_input opens the file through annotated.py's reader and returns the CSR
counts, the names and the obs columns; anything it cannot analyse (a missing,
damaged or foreign file, values that are not counts, counts past the 32-bit
kernels' sums) is an InputError whose message is the one line the run ends
with.
"""
import contextlib
import os

import numpy as np

import annotated
import frames
import h5py_reads
import layout_checks
import signals
from layout_checks import what_failed  # noqa: F401 (the driver's too: an exception as one line)

# The largest sum of counts the 32-bit kernels hold: quality control
# (cellcheck) sums a cell's counts so, and pseudobulk (groupstats) a gene's in
# a sample. A larger sum would wrap; a cell whose total wraps to 0 would pass
# the mitochondrial rule whatever its counts.
MAX_32_BIT_SUM = 2**32 - 1

# ---------------------------------------------------------------------------
# The input: checked before any work, every refusal one line.

class InputError(Exception):
    """Input the example cannot analyse; the message says what and what to do."""


def check_file(path):
    if not os.path.exists(path):
        # A file where the path has a folder (file.h5ad/x) is named: "no such file" alone hides it.
        parts = path.split(os.sep)
        above = next((p for p in map(os.sep.join, (parts[:k] for k in range(1, len(parts))))
                      if p and os.path.exists(p) and not os.path.isdir(p)), None)
        raise InputError(f"{path}: no such file" + (f" ({above} is a file, not a folder)" if above else ""))
    if os.path.isdir(path):
        raise InputError(f"{path} is a folder; give an annotated-matrix (.h5ad) file")
    if not os.access(path, os.R_OK):
        raise InputError(f"{path}: permission denied; make the file readable")
    try:
        import h5py
        hdf5 = h5py.is_hdf5(path)
    except OSError as e:
        raise InputError(f"{path} cannot be read ({what_failed(e)})")
    if not hdf5:
        raise InputError(f"{path} is not an HDF5 file; give an annotated-matrix (.h5ad) file")


def not_counts(data):
    """Why the stored values `data` are not counts, or None when they are."""
    if data.dtype.kind == "u":
        return None
    step = 1 << 22                                   # a bounded temporary per piece
    for lo in range(0, len(data), step):
        signals.hand_on()
        part = data[lo:lo + step]
        if part.dtype.kind == "f":
            bad = ~np.isfinite(part)
            if bad.any():
                return f"values that are not finite (such as {part[bad][0]})"
        low = part.min()
        if low < 0:                                  # in its own type's digits, as each below
            return f"negative values (as low as {low!s})"
        if part.dtype.kind == "f":
            fraction = part != np.floor(part)
            if fraction.any():
                return f"non-integer values (such as {part[fraction][0]!s})"
    return None


def as_kernel_counts(data):
    """Counts as the kernels take them: float32 while every count is exact in
    it (narrow integer types have no kernel variant), float64 beyond."""
    if data.dtype == np.float32:
        return data
    exact = len(data) == 0 or float(data.max()) < 2**24
    return data.astype(np.float32 if exact else np.float64)


def cells_past_32_bits(data, indptr, piece=1 << 22):
    """(rows, totals) of the cells whose counts sum past MAX_32_BIT_SUM. The
    largest count times the longest row bounds every total, which spares the
    sums on ordinary data; else the rows are summed in float64 (whole counts:
    exact up to 2^53, and past the bound whatever the rounding beyond), a
    run of rows of about `piece` entries at a time."""
    lengths = np.diff(indptr)
    none = np.zeros(0, np.int64), np.zeros(0)
    if not len(data) or float(data.max()) * float(lengths.max()) <= MAX_32_BIT_SUM:
        return none
    totals = np.zeros(len(lengths))
    full = np.flatnonzero(lengths)
    starts = indptr[full].astype(np.int64)
    cuts = np.unique(np.append(np.searchsorted(starts, np.arange(0, len(data), piece)), len(full)))
    for lo, hi in zip(cuts[:-1], cuts[1:]):
        a, b = starts[lo], int(indptr[full[hi - 1] + 1])
        totals[full[lo:hi]] = np.add.reduceat(data[a:b], starts[lo:hi] - a, dtype=np.float64)
    rows = np.flatnonzero(~(totals <= MAX_32_BIT_SUM))
    return rows, totals[rows]


def pseudobulk_may_wrap(data, indices, num_genes, largest_sample, piece=1 << 22):
    """Whether a gene's counts in one pseudobulk sample could sum past
    MAX_32_BIT_SUM, where groupstats' 32-bit sums wrap: bounded by the largest
    count times the largest sample, else by each gene's total over every cell
    (float64 sums, a piece of the entries at a time)."""
    if not len(data) or float(data.max()) * largest_sample <= MAX_32_BIT_SUM:
        return False
    totals = np.zeros(num_genes)
    for a in range(0, len(data), piece):
        totals += np.bincount(indices[a:a + piece], data[a:a + piece], minlength=num_genes)
    return bool((totals > MAX_32_BIT_SUM).any())


def obs_codes(value):
    """(codes, names) of an obs column as annotated.read returns it, code -1
    for a missing value: a masked one, or NaN, which pandas and anndata take
    for a missing value too."""
    if isinstance(value, tuple):                   # codes the reader checked against the categories
        return np.asarray(value[0]).astype(np.int64), [str(v) for v in value[1]]
    missing = np.ma.getmaskarray(value)
    values = np.asarray(np.ma.getdata(value))
    if values.dtype.kind in "fc":
        missing = missing | np.isnan(values)
    names, inverse = np.unique(values[~missing], return_inverse=True)
    codes = np.full(len(values), -1, np.int64)
    codes[~missing] = inverse
    return codes, [str(v) for v in names]


# What reading a damaged file raises (annotated.READ_ERRORS) is a refusal.
# Anything else is a fault of the example's and shows its traceback. A
# MemoryError is a size the file declares that this machine cannot hold.
READ_ERRORS = annotated.READ_ERRORS


@contextlib.contextmanager
def reading(path):
    """What reading `path` raises, as the one-line InputError naming it."""
    try:
        yield
    except (layout_checks.LayoutError, h5py_reads.ChildKilled) as e:
        raise InputError(f"{path}: {e}")
    except READ_ERRORS as e:
        raise InputError(f"{path} cannot be read as an annotated matrix ({what_failed(e)})")
    except MemoryError as e:
        raise InputError(f"{path} declares more than this machine's memory holds ({what_failed(e)})")


def listed(names, most=20, shown_as=None):
    """Names from a file as a message lists them: each cut as a quoted value
    is (or as `shown_as` shows it), the first `most` of them and how many
    more."""
    shown_as = shown_as or (lambda n: layout_checks.quoted(n, marks=""))
    shown = ", ".join(map(shown_as, names[:most])) or "none"
    return shown + (f" and {len(names) - most:,} more" if len(names) > most else "")


def tenx_matrix(f):
    """The group of a 10x Genomics feature-barcode matrix file (matrix, or a
    genome's name in the older layout), or None."""
    import h5py
    return next((k for k in f if isinstance(f[k], h5py.Group)
                 and all(p in f[k] for p in ("barcodes", "data", "indices", "indptr", "shape"))), None)


def without_stored_zeros(data, indices, indptr):
    """A CSR matrix less its stored zeros: a zero stored is no count, and the
    gene it names is not detected in that cell."""
    zeros = np.flatnonzero(data == 0)
    if not len(zeros):
        return data, indices, indptr
    keep = np.ones(len(data), bool)
    keep[zeros] = False
    removed = np.bincount(np.searchsorted(indptr, zeros, side="right") - 1, minlength=len(indptr) - 1)
    before = np.zeros(len(indptr), np.int64)
    np.cumsum(removed, out=before[1:])
    return data[keep], indices[keep], (indptr - before).astype(indptr.dtype)


# The obs column of planted doublets, read where a file has one.
PLANTED = "planted_doublet"

# What the run leaves undone without an optional obs column it reads where
# a file has one, by the column.
UNDONE = {PLANTED: "the doublet calls not compared with planted ones"}


def left_out_note(column, why):
    """The note saying that optional obs column `column` is left out, `why`
    as read_input gives it (of its left_out)."""
    if column in UNDONE:
        return f"{UNDONE[column]}: {why} (the column is left out)"
    return f"obs column {layout_checks.quoted(column)} left out: {why}"


# What a planted-doublet flag written as text says, in any letter case: the
# plain words, and the text of the numbers and booleans a categorical of them
# is named by.
PLANTED_TEXTS = {**dict.fromkeys(("0", "0.0", "false", "no", "singlet"), False),
                 **dict.fromkeys(("1", "1.0", "true", "yes", "doublet"), True)}


def planted_flags(value):
    """(planted, known) for each cell of a planted-doublet column as
    annotated.read returns it: numbers and booleans by value (non-zero is
    planted; NaN, a masked value, unknown), text (strings, the names of
    categories) by PLANTED_TEXTS, a missing value unknown. Text of any other
    value leaves the column unread: a str says why."""
    if isinstance(value, tuple):
        codes, names = value
        known = codes >= 0
        texts, which = list(names), codes[known]
    else:
        known = ~np.ma.getmaskarray(value)
        values = np.asarray(np.ma.getdata(value))
        if values.dtype.kind in "biufc":
            if values.dtype.kind in "fc":
                known &= ~np.isnan(values)
            return known & (values != 0), known
        texts, which = np.unique(values[known], return_inverse=True)
    said = [PLANTED_TEXTS.get(str(t).lower()) for t in texts]
    used = np.unique(which)
    unclear = [texts[k] for k in used if said[k] is None]
    if unclear:
        return (f"obs column {layout_checks.quoted(PLANTED)} holds {layout_checks.quoted(unclear[0])}, which says "
                f"neither planted nor not: a text flag is read as 0, 0.0, false, no or singlet (not planted) and 1, "
                f"1.0, true, yes or doublet (planted), in any letter case")
    planted = np.zeros(len(known), bool)
    planted[known] = np.array([bool(v) for v in said], bool)[which]
    return planted, known


@signals.held()
def read_input(hdf5, path, keys, T, more_columns=(PLANTED,)):
    """Reads an annotated-matrix file after checking it: `keys` maps an option
    (--batch-key) to the obs column it names (None: not given). Returns a dict
    of the CSR counts (float32, stored zeros dropped), names, the obs columns
    as (codes, names), where the counts came from, the planted doublets
    (planted_flags' (planted, known), or None) and {column: why} of the
    `more_columns` left out, which no option names: the file is read without
    such a column, where one an option names would refuse it; InputError for
    anything it cannot analyse. Signals are held while h5py objects come and
    go, as annotated.read holds them."""
    check_file(path)
    with reading(path), annotated.open_file(path) as f:
        where = annotated.matrices(f)
        if not where:
            tenx = tenx_matrix(f)
            if tenx is not None:
                raise InputError(f"{path} is a 10x Genomics feature-barcode matrix ({tenx}/data, {tenx}/indices, "
                                 f"...), not an annotated matrix; convert it to one first (scanpy's read_10x_h5 "
                                 f"reads it, and its write_h5ad writes a file this example reads)")
            raise InputError(f"{path} holds no matrix to analyse: no X, layers/counts or raw/X")
        columns = frames.frame_columns(f, "obs")
    for option, key in keys.items():
        if key is not None and key not in columns:
            near = [c for c in columns if c.lower() == key.lower()]
            hint = f" (did you mean {layout_checks.quoted(near[0])}?)" if near else ""
            raise InputError(f"{path}: {option} {layout_checks.quoted(key)} is not an obs column{hint}; the columns "
                             f"are: {listed(columns)}")
    wanted = [k for k in keys.values() if k is not None]
    optional = [c for c in more_columns if c in columns and c not in wanted]
    found = []
    for matrix in where:
        try:
            with reading(path):
                data, indices, indptr, shape, cells, genes, obs, by_h5py = annotated.read(
                    hdf5, path, wanted, T, matrix=matrix, not_counts=not_counts, optional_columns=optional)
                left_out = {c: str(v) for c, v in obs.items() if isinstance(v, layout_checks.LayoutError)}
                obs = {c: v for c, v in obs.items() if c not in left_out}
                planted = planted_flags(obs[PLANTED]) if PLANTED in obs and PLANTED in more_columns else None
                if isinstance(planted, str):
                    left_out[PLANTED], planted = planted, None
                    if PLANTED not in wanted:
                        del obs[PLANTED]
                obs = {column: obs_codes(value) for column, value in obs.items()}
        except annotated.NotCounts as e:
            found.append(str(e))
            continue
        data, indices, indptr = without_stored_zeros(data, indices, indptr)
        note = None
        if matrix != "X":
            why = "; ".join(found) if found else "the file has no X"
            note = f"counts from {matrix} ({why})"
        return dict(data=as_kernel_counts(data), indices=indices, indptr=indptr, shape=shape,
                    cell_names=cells, gene_names=genes, obs=obs, by_h5py=by_h5py, counts_from=matrix,
                    note=note, planted=planted, left_out=left_out)
    raise InputError(f"{path}: no counts to analyse: {'; '.join(found)}; give a file whose X, "
                     f"layers['counts'] or raw/X holds the raw counts")
