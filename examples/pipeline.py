"""One single-cell analysis through every module of sorvel's native core.

    python examples/pipeline.py                  # 50,000 generated cells x 20,000 genes
    python examples/pipeline.py --cells 5000     # a smaller generated dataset
    python examples/pipeline.py data.h5ad --batch-key batch --type-key cell_type

Generated data (cell types with their own gene programmes, three batches,
planted doublets and low-quality cells) is written as an annotated-matrix HDF5
file and read back like any other such file. Then: quality control, doublet
detection, normalization, highly variable genes, principal components, batch
correction, a shared-nearest-neighbour graph, Leiden clusters, UMAP and PaCMAP
layouts, pseudobulk with TMM factors and marker genes, and a figure.

Principal components come from scikit-learn, exact nearest neighbours from
numpy's matrix products (above 100,000 cells from a faiss HNSW index, when
faiss is installed); everything else is sorvel. A file it cannot analyse ends
the run with one line on stderr and exit status 2; a step that cannot run on
the data at hand is skipped with a line saying why.
"""
import argparse
import contextlib
import importlib
import os
import re
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import annotated  # noqa: E402
import simulated  # noqa: E402

# CPU flags each x86-64 level needs beyond the previous one.
LEVEL_FLAGS = {
    "x86_64_v2": {"cx16", "lahf_lm", "popcnt", "sse4_1", "sse4_2", "ssse3"},
    "x86_64_v3": {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"},
    "x86_64_v4": {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"},
}
MODULES = ("kernelkit", "cellcheck", "doublets", "normalize", "varigene", "harmonize",
           "sharedgraph", "leiden", "embed", "groupstats", "libscale", "labels", "hdf5")


def highest_level():
    """The highest level sub-package this CPU runs."""
    try:
        with open("/proc/cpuinfo") as f:
            flags = next((set(line.split(":", 1)[1].split()) for line in f if line.startswith("flags")), set())
    except OSError:
        flags = set()
    best, needed = "x86_64_v2", set()
    for level, extra in LEVEL_FLAGS.items():
        needed |= extra
        if needed <= flags:
            best = level
    return best


def load_modules(level):
    return argparse.Namespace(**{m: importlib.import_module(f"sorvel.{level}.{m}") for m in MODULES})


class Steps:
    """Prints each step's name as it starts and its time as it ends (so a long
    step shows what is running), and keeps the times. Notes made during a step
    (a part skipped, and why) follow its line."""

    def __init__(self, quiet=False):
        self.times, self.quiet, self.notes, self.skipped = {}, quiet, [], []

    def __call__(self, name):
        steps = self

        class _Step:
            def __enter__(self):
                if not steps.quiet:
                    print(f"  {name:<52s}", end="", flush=True)
                self.start = time.perf_counter()

            def __exit__(self, *exc):
                elapsed = time.perf_counter() - self.start
                if exc[0] is None:
                    steps.times[name] = elapsed
                if not steps.quiet:
                    print(f"{elapsed:8.2f} s", flush=True)
                    for text in steps.notes:
                        print(f"    {text}", flush=True)
                steps.notes = []
        return _Step()

    def say(self, text):
        if not self.quiet:
            print(text, flush=True)

    def note(self, text):
        """A line shown after the running step's time, and kept for the report."""
        self.notes.append(text)
        self.skipped.append(text)

    def skip(self, text):
        """A step not run, and why: a line now, and kept for the report."""
        self.skipped.append(text)
        self.say(f"    {text}")


# Cells whose neighbours before correction are searched for the batch mixing.
MIXING_SAMPLE = 5_000

# A cluster's cells in one batch are a pseudobulk sample from this many on.
PSEUDOBULK_CELLS = 10

# Fewer cells than this after quality control leave too little to cluster.
MIN_CELLS = 30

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
        raise InputError(f"{path}: no such file")
    if os.path.isdir(path):
        raise InputError(f"{path} is a folder; give an annotated-matrix (.h5ad) file")
    if not os.access(path, os.R_OK):
        raise InputError(f"{path}: permission denied; make the file readable")
    try:
        import h5py
        hdf5 = h5py.is_hdf5(path)
    except OSError as e:
        raise InputError(f"{path} cannot be read: {e}")
    if not hdf5:
        raise InputError(f"{path} is not an HDF5 file; give an annotated-matrix (.h5ad) file")


def not_counts(data):
    """Why the stored values `data` are not counts, or None when they are."""
    if data.dtype.kind == "u":
        return None
    step = 1 << 22                                   # a bounded temporary per piece
    for lo in range(0, len(data), step):
        part = data[lo:lo + step]
        if part.dtype.kind == "f":
            bad = ~np.isfinite(part)
            if bad.any():
                return f"values that are not finite (such as {part[bad][0]})"
        low = part.min()
        if low < 0:
            return f"negative values (as low as {low:g})"
        if part.dtype.kind == "f":
            fraction = part != np.floor(part)
            if fraction.any():
                return f"non-integer values (such as {float(part[fraction][0])!r})"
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
    for a missing value."""
    if isinstance(value, tuple):                   # codes the reader checked against the categories
        return np.asarray(value[0]).astype(np.int64), [str(v) for v in value[1]]
    missing = np.ma.getmaskarray(value) if isinstance(value, np.ma.MaskedArray) else None
    values = np.asarray(np.ma.getdata(value))
    known = values if missing is None else values[~missing]
    names, inverse = np.unique(known, return_inverse=True)
    codes = np.full(len(values), -1, np.int64)
    if missing is None:
        codes[:] = inverse
    else:
        codes[~missing] = inverse
    return codes, [str(v) for v in names]


# What reading a damaged file raises, beyond the reader's own checks: h5py's
# errors (OSError, RuntimeError for link loops and broken indexes, KeyError),
# the end of the file met by a read (EOFError), a kernel refusing the file's
# bytes (ValueError). Anything else is a fault of the example's and shows its
# traceback. A MemoryError is a size the file declares that this machine
# cannot hold.
READ_ERRORS = (OSError, EOFError, RuntimeError, KeyError, ValueError)


def what_failed(error):
    """An exception as one line: its kind and its message."""
    text = " ".join(str(error).split()).strip("'\"")
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


@contextlib.contextmanager
def reading(path):
    """What reading `path` raises, as the one-line InputError naming it."""
    try:
        yield
    except annotated.LayoutError as e:
        raise InputError(f"{path}: {e}")
    except READ_ERRORS as e:
        raise InputError(f"{path} cannot be read as an annotated matrix ({what_failed(e)})")
    except MemoryError as e:
        raise InputError(f"{path} declares more than this machine's memory holds ({what_failed(e)})")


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


def read_input(hdf5, path, keys, T, more_columns=("planted_doublet",)):
    """Reads an annotated-matrix file after checking it: `keys` maps an option
    (--batch-key) to the obs column it names (None: not given). Returns a dict
    of the CSR counts (float32, stored zeros dropped), names, the obs columns
    as (codes, names) and where the counts came from; InputError for anything
    it cannot analyse."""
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
        columns = annotated.frame_columns(f, "obs")
    for option, key in keys.items():
        if key is not None and key not in columns:
            near = [c for c in columns if c.lower() == key.lower()]
            hint = f" (did you mean '{near[0]}'?)" if near else ""
            raise InputError(f"{path}: {option} '{key}' is not an obs column{hint}; the columns are: "
                             f"{', '.join(columns) or 'none'}")
    wanted = [k for k in keys.values() if k is not None] + [c for c in more_columns if c in columns]
    found = []
    for matrix in where:
        try:
            with reading(path):
                data, indices, indptr, shape, cells, genes, obs, by_h5py = annotated.read(
                    hdf5, path, wanted, T, matrix=matrix, not_counts=not_counts)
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
                    note=note)
    raise InputError(f"{path}: no counts to analyse: {'; '.join(found)}; give a file whose X, "
                     f"layers['counts'] or raw/X holds the raw counts")


def one_thread():
    """Library threads (BLAS, OpenMP) limited to one: where a library splits a
    sum by its thread count, the result would follow that count."""
    from threadpoolctl import threadpool_limits
    return threadpool_limits(1)


def principal_components(L, num_pcs, seed):
    """Randomised PCA of the scaled genes, float32. Its products are BLAS
    calls whose sums a multi-threaded BLAS splits by its thread count: one
    thread, one result wherever it runs."""
    from sklearn.decomposition import PCA
    with one_thread():
        PCs = PCA(num_pcs, svd_solver="randomized", random_state=seed).fit_transform(L)
    return np.ascontiguousarray(PCs, np.float32)


def harmony_centroids(Z, K, seed):
    """Harmony's first centroids: k-means of the normalised components.
    KMeans's threads split its sums, and so its centres, by their number:
    on one thread its result is the same wherever it runs."""
    from sklearn.cluster import KMeans
    with one_thread():
        return KMeans(K, init="random", n_init=1, max_iter=10, random_state=seed).fit(Z).cluster_centers_


def content_digest(*arrays):
    import hashlib
    h = hashlib.blake2b(digest_size=16)
    for a in arrays:
        h.update(str(a.dtype).encode())
        h.update(memoryview(np.ascontiguousarray(a)).cast("B"))
    return h.hexdigest()


# ---------------------------------------------------------------------------
# Conversions between modules, as a caller writes them.

def same_index_type(indices, indptr):
    """The modules take indices and indptr of one type: int32 while the entries
    fit, int64 beyond."""
    t = np.int32 if int(indptr[-1]) < 2**31 and indices.dtype.itemsize <= 4 else np.int64
    return indices.astype(t, copy=False), indptr.astype(t, copy=False)


def csr_rows(kk, data, indices, indptr, rows, T, piece=1 << 24):
    """Rows `rows` of a CSR matrix, gathered with kernelkit: the row offsets by
    a cumulative sum, the entries through a position per entry. The positions
    are made for runs of rows of about `piece` entries at a time, so their
    scratch stays small beside the matrix."""
    rows = np.asarray(rows, np.int64)
    starts = indptr[rows].astype(np.int64)
    lengths = indptr[rows + 1].astype(np.int64) - starts
    new_indptr = np.zeros(len(rows) + 1, np.int64)
    np.cumsum(lengths, out=new_indptr[1:])
    out_data = np.empty(new_indptr[-1], unsigned_type(data))
    out_indices = np.empty(new_indptr[-1], unsigned_type(indices))
    source_data, source_indices = as_unsigned(data), as_unsigned(indices)
    cuts = np.unique(np.concatenate([np.searchsorted(new_indptr, np.arange(0, new_indptr[-1], piece)), [len(rows)]]))
    for lo, hi in zip(cuts[:-1], cuts[1:]):
        a, b = new_indptr[lo], new_indptr[hi]
        positions = np.arange(a, b, dtype=np.int64)
        positions -= np.repeat(new_indptr[lo:hi] - starts[lo:hi], lengths[lo:hi])
        kk.parallel_subset_1d_threadpar(source_data, positions, out_data[a:b], T)
        kk.parallel_subset_1d_threadpar(source_indices, positions, out_indices[a:b], T)
    return (out_data.view(widened(data.dtype)), out_indices.view(widened(indices.dtype)),
            new_indptr.astype(indptr.dtype))


def widened(dtype):
    """The type gathers give for elements of `dtype`: itself at 4 or 8 bytes,
    float64 or int64 for narrower ones."""
    return dtype if dtype.itemsize in (4, 8) else np.dtype(np.float64 if dtype.kind == "f" else np.int64)


def unsigned_type(a):
    return np.uint32 if widened(a.dtype).itemsize == 4 else np.uint64


def as_unsigned(a):
    """The gathers move 4- or 8-byte unsigned elements: other types of those
    widths are viewed as such, narrower ones widened first."""
    if a.dtype.itemsize not in (4, 8):
        a = a.astype(np.float64 if a.dtype.kind == "f" else np.int64)
    return np.ascontiguousarray(a).view(np.uint32 if a.dtype.itemsize == 4 else np.uint64)


def gather(kk, values, rows, T):
    """values[rows] for a vector or the rows of a matrix, by kernelkit."""
    source = as_unsigned(values)
    rows = np.asarray(rows, np.int64)
    out = np.empty((len(rows),) + source.shape[1:], source.dtype)
    if source.ndim == 1:
        kk.parallel_subset_1d_threadpar(source, rows, out, T)
    else:
        kk.parallel_subset_2d_threadpar(source, rows, out, T)
    wide = values.dtype if values.dtype.itemsize in (4, 8) else (np.float64 if values.dtype.kind == "f" else np.int64)
    return out.view(wide)


def groups_of(labels, num_groups):
    """(group_indices, group_ends) for groupstats: the rows of each group in
    turn, and where each group's run ends."""
    order = np.argsort(labels, kind="stable").astype(np.uint32)
    ends = np.cumsum(np.bincount(labels, minlength=num_groups)).astype(np.uint32)
    return order, ends


# Above this many cells the neighbour search is approximate (an HNSW graph):
# an exact search grows with the square of the cells.
EXACT_NEIGHBOURS_UP_TO = 100_000
# Candidates an exact search takes beyond the k + 1 it needs: enough that a
# row's k-th distance almost never lies within the search's rounding of its
# last candidate's, which would send the row to a search of all points.
NEIGHBOUR_MARGIN = 16
# The exact search's unit of work, the same whatever the threads: a block of
# query rows against the points a tile at a time (512 x 2048 float32
# products, 4 MB): few enough numpy calls per product that the threads
# seldom wait for the interpreter lock.
QUERY_BLOCK, POINT_TILE = 512, 2048


def fixed_order_squared_distances(points, rows, columns, budget=1 << 18):
    """Squared distances, float64, from points[rows[i]] to points[columns[i, j]]:
    each a sum over the dimensions of the float32 points' differences, in one
    order whatever the threads (numpy, not BLAS). Worked in blocks of about
    `budget` elements, so the scratch stays small beside the points."""
    out = np.empty(columns.shape)
    d = points.shape[1]
    step_rows, step_columns = max(1, budget // (columns.shape[1] * d)), max(1, budget // d)
    for a in range(0, len(rows), step_rows):
        x = points[rows[a:a + step_rows], None].astype(np.float64)
        for b in range(0, columns.shape[1], step_columns):
            diff = points[columns[a:a + step_rows, b:b + step_columns]] - x
            out[a:a + step_rows, b:b + step_columns] = np.square(diff, out=diff).sum(axis=2)
    return out


def first_by_distance_then_index(rows, columns, d2, k):
    """Each row's first k columns (and distances) by (distance, index), the
    row's own point dropped by its index: coinciding points are other points."""
    order = np.lexsort((columns, d2, columns == rows[:, None]), axis=1)[:, :k]
    return np.take_along_axis(columns, order, 1), np.take_along_axis(d2, order, 1)


def smallest_in_rows(x, y, c, tile):
    """Each row's c smallest entries of x @ y.T and their columns (float32,
    int64; unordered; c at most len(y)), without the whole product: y is
    taken `tile` rows at a time, the first tile sets each row's bound (its
    c-th smallest entry there), each further tile keeps only the entries
    below the row's bound, and the kept ones are cut back to the c smallest
    (which lowers the bound) whenever they pile up. Every entry left out is
    no smaller than the largest kept."""
    n, rows = len(y), len(x)
    values, columns = np.empty((rows, 0), np.float32), np.empty((rows, 0), np.int64)
    found, held, start, bound = [], 0, 0, None
    width = min(n, max(tile, c))
    scratch = np.empty((rows, width), np.float32)
    below = np.empty((rows, width), bool)
    while start < n:
        product = np.matmul(x, y[start:start + width].T, out=scratch[:, :width])
        if bound is None:
            bound = np.partition(product, c - 1, axis=1)[:, c - 1]
            np.less_equal(product, bound[:, None], out=below[:, :width])
        else:
            np.less(product, bound[:, None], out=below[:, :width])
        at = np.flatnonzero(below[:, :width])
        row, column = np.divmod(at, width)
        found.append((row, column + start, product[row, column]))
        held += len(at)
        start += width
        if held >= 4 * rows * c or start >= n:
            values, columns = keep_smallest(values, columns, found, c)
            bound, found, held = values.max(axis=1), [], 0
        width = min(tile, n - start)
    return values, columns


def keep_smallest(values, columns, found, c):
    """The c smallest of each row's values and the (row, column, value)
    pieces `found`, with their columns."""
    row, column, value = (np.concatenate(part) for part in zip(*found))
    counts = np.bincount(row, minlength=len(values))
    # Each piece is ordered by row: a stable sort merges the runs.
    order = np.argsort(row, kind="stable")
    row = row[order]
    place = values.shape[1] + np.arange(len(row)) - (np.cumsum(counts) - counts)[row]
    every = np.full((len(values), values.shape[1] + counts.max()), np.inf, np.float32)
    every_column = np.zeros(every.shape, np.int64)
    every[:, :values.shape[1]], every_column[:, :values.shape[1]] = values, columns
    every[row, place], every_column[row, place] = value[order], column[order]
    keep = np.argpartition(every, c - 1, axis=1)[:, :c]
    return np.take_along_axis(every, keep, 1), np.take_along_axis(every_column, keep, 1)


def in_threads(work, starts, T):
    """work(start) for each start on T threads; an exception (an interrupt
    too) cancels the calls not yet begun and is raised."""
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(T) as pool:
        try:
            list(pool.map(work, starts))
        except BaseException:
            pool.shutdown(cancel_futures=True)
            raise


def nearest_neighbors(points, k, T, queries=None):
    """The k nearest other points of every point (or of the points `queries`)
    and their squared distances: (uint32 table, float32 distances), each row
    ascending. Exact for chosen queries and up to EXACT_NEIGHBOURS_UP_TO
    points, an HNSW graph's search for every point of more. A point's own
    index is dropped from its results (it need not be first when points
    coincide).

    Exact results are the k first by squared distance, computed in float64 in
    one fixed order, and by index among equal distances: the same table and
    distances on any number of threads. Candidates come from float32 matrix
    products (BLAS, one thread each, the query blocks on T threads), whose
    rounding follows the CPU's kernels, so they only propose.

    The HNSW graph is built on one thread: a parallel build inserts points in
    an order that depends on the threads, so its neighbours would too. Each
    search is one query's own walk, the same on any number of threads."""
    points = np.ascontiguousarray(points, np.float32)
    n, dim = points.shape
    rows = np.arange(n) if queries is None else np.asarray(queries, np.int64)
    try:
        import faiss
    except ImportError:
        faiss = None
    if faiss is not None and queries is None and n > EXACT_NEIGHBOURS_UP_TO:
        faiss.omp_set_num_threads(1)
        index = faiss.IndexHNSWFlat(dim, 16)
        index.hnsw.efConstruction = 40
        index.add(points)
        index.hnsw.efSearch = max(64, 2 * (k + 1))
        faiss.omp_set_num_threads(T)
        d2, ind = index.search(points, k + 1)
        keep = np.argsort(ind == rows[:, None], axis=1, kind="stable")[:, :k]
        return (np.ascontiguousarray(np.take_along_axis(ind, keep, 1), np.uint32),
                np.ascontiguousarray(np.maximum(np.take_along_axis(d2, keep, 1), 0), np.float32))
    c = min(n, k + 1 + NEIGHBOUR_MARGIN)
    # |y|^2 - 2 x.y, a squared distance less |x|^2, as one product: each point
    # with its squared norm appended, against -2x (exact) with a 1.
    norms = np.einsum("ij,ij->i", points, points, dtype=np.float64)
    with_norms = np.hstack([points, norms[:, None].astype(np.float32)])
    ind, d2 = np.empty((len(rows), k), np.int64), np.empty((len(rows), k))
    searched = np.empty(len(rows))  # each row's last candidate's searched distance

    def search(a):
        r = rows[a:a + QUERY_BLOCK]
        x = np.hstack([-2 * points[r], np.ones((len(r), 1), np.float32)])
        products, candidates = smallest_in_rows(x, with_norms, c, POINT_TILE)
        searched[a:a + QUERY_BLOCK] = products.max(axis=1) + norms[r]
        ind[a:a + QUERY_BLOCK], d2[a:a + QUERY_BLOCK] = first_by_distance_then_index(
            r, candidates, fixed_order_squared_distances(points, r, candidates), k)

    with one_thread():
        in_threads(search, range(0, len(rows), QUERY_BLOCK), T)
        if c < n and k:
            # A float32 sum of m products, in any order and with or without
            # fused multiply-adds, is off by at most m 2^-24 times the sum of
            # their sizes: here (dim + 1) 2^-24 (2 |x| |y| + |y|^2), with |y|^2
            # itself rounded once to float32, so the searched distance is off
            # by under (2 dim + 3) 2^-24 (|x|^2 + |y|^2), less than half the
            # tolerance below. With |y|^2 at its largest, a point outside the
            # candidates is no nearer than the last candidate's searched
            # distance less this tolerance; a row whose k-th distance is not
            # below that is searched among all points.
            tolerance = (4 * dim + 16) * 2.0**-24 * (norms[rows] + norms.max())
            redo = np.flatnonzero(~(d2[:, k - 1] < searched - tolerance))
            step = max(1, (1 << 20) // n)

            def search_all(a):
                r = redo[a:a + step]
                every = np.broadcast_to(np.arange(n), (len(r), n))
                ind[r], d2[r] = first_by_distance_then_index(
                    rows[r], every, fixed_order_squared_distances(points, rows[r], every), k)

            in_threads(search_all, range(0, len(redo), step), T)
    return np.ascontiguousarray(ind, np.uint32), d2.astype(np.float32)


def graph_of_kept_cells(indptr, indices, data, cells):
    """A graph that sharedgraph numbered by the full dataset's rows (through
    cellchecked_to_full_map) back in the kept cells' numbering: their rows,
    and every column through the inverse map."""
    starts, ends = indptr[cells], indptr[cells + 1]
    lengths = ends - starts
    new_indptr = np.zeros(len(cells) + 1, np.int64)
    np.cumsum(lengths, out=new_indptr[1:])
    positions = np.arange(new_indptr[-1]) - np.repeat(new_indptr[:-1] - starts, lengths)
    inverse = np.full(len(indptr) - 1, -1, np.int64)
    inverse[cells] = np.arange(len(cells))
    return new_indptr, inverse[indices[positions]], data[positions]


def leiden_graph(indptr, indices, data):
    """sharedgraph gives uint32 columns and int64 offsets; leiden takes one
    signed type for both, and writable float32 weights."""
    t = np.int32 if len(indptr) < 2**31 and indptr[-1] < 2**31 else np.int64
    return (np.array(data, np.float32), np.ascontiguousarray(indices, dtype=t),
            np.ascontiguousarray(indptr, dtype=t))


def umap_edges(em, neighbors, squared_distances, num_epochs, T):
    """UMAP's edges from the neighbour table: fuzzy weights per row, their
    fuzzy union with the transpose, edges too weak to be sampled in any epoch
    dropped, and the weights scaled to sampling probabilities (the strongest
    edge sampled every epoch)."""
    n, k = neighbors.shape
    distances = np.sqrt(squared_distances)
    w = np.empty(n * k, np.float32)
    em.umap_fuzzy_weights(distances, w, T)
    W = sp.csr_matrix((w, neighbors.ravel().astype(np.int64), np.arange(0, n * k + 1, k)), shape=(n, n))
    W = (W + W.T - W.multiply(W.T)).tocoo()
    strong = W.data >= W.data.max() / num_epochs
    head, tail, weight = W.row[strong], W.col[strong], W.data[strong]
    return head.astype(np.int32), tail.astype(np.int32), (weight / weight.max()).astype(np.float32)


def pacmap_arrays(PCs, neighbors, squared_distances, num_neighbors=10, num_mid_near=5, num_further=20):
    """Every array pacmap fills or works in: the layout and its optimiser
    state, the three pair tables and their per-cell lists."""
    n = PCs.shape[0]
    e = lambda *shape, dtype=np.float32: np.empty(shape, dtype)
    kw = dict(PCs=np.ascontiguousarray(PCs, np.float32), embedding=e(n, 2), momentum=e(n, 2),
              velocity=e(n, 2), gradients=e(n, 2), total_distances=e(n))
    for kind, width in (("neighbor", num_neighbors), ("mid_near", num_mid_near), ("further", num_further)):
        kw[f"{kind}_pairs"] = e(n, width, dtype=np.uint32)
        kw[f"{kind}_pair_indices"] = e(2 * n * width, dtype=np.uint32)
        kw[f"{kind}_pair_indptr"] = e(n + 1, dtype=np.uint32)
    kw.update(neighbors=neighbors, distances=squared_distances, num_neighbors=num_neighbors,
              num_extra_neighbors=neighbors.shape[1] - num_neighbors, num_mid_near_pairs=num_mid_near,
              num_further_pairs=num_further)
    return kw


def first_line(error):
    return str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__


# Leiden clusters smaller than this are dissolved into their neighbours.
MIN_CLUSTER_SIZE = 10


def leiden_refusal(error):
    """Why leiden refused a resolution, in the example's terms: the module's
    advice names its own arguments (min_cluster_size, resolution), which the
    example fixes, and its cell number counts only the cells kept."""
    text = re.sub(r"; consider .*| \(resolution = [^)]*\)$", "", first_line(error))
    small = re.fullmatch(r"cell \d+ and all of its ([\d,]+) nearest neighbors are in clusters smaller than "
                         r"min_cluster_size \(([\d,]+)\), so it cannot be assigned a cluster label", text)
    if small:
        return (f"a cell and all of its {small[1]} nearest neighbours are in clusters of fewer than {small[2]} "
                f"cells, which are dissolved into their neighbours, so that cell has no cluster to join "
                f"(too few cells for this resolution)")
    return text


def multiresolution(leiden, graph, nb, resolutions, seed, T, note):
    """{resolution: (labels, number of clusters)} from leiden_multiresolution.
    It refuses the whole call when one resolution cannot be clustered; then
    each resolution runs on its own and those refused are left out, each with
    a note saying why."""
    n = nb.shape[0]

    def call(rs):
        labels = np.empty((len(rs), n), np.uint32)
        counts = np.empty(len(rs), np.uint32)
        leiden.leiden_multiresolution(*graph, nb, labels, counts, np.array(rs, np.float32), MIN_CLUSTER_SIZE,
                                      seed, T)
        return {r: (labels[i], int(counts[i])) for i, r in enumerate(rs)}

    try:
        return call(resolutions)
    except ValueError:
        pass
    out = {}
    for r in resolutions:
        try:
            out.update(call([r]))
        except ValueError as e:
            note(f"resolution {r:g} skipped: {leiden_refusal(e)}")
    return out


# ---------------------------------------------------------------------------
# Small statistics.

def tmm_reference(pseudobulk, library):
    """The TMM reference: the sample whose upper quartile (of counts over
    its library size) is nearest the samples' mean, the quartiles taken over
    the genes with a count in some sample, so that genes without any leave
    the choice as it is."""
    counted = pseudobulk.any(axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        upper = np.quantile(pseudobulk[:, counted] / library[:, None].astype(np.float64), 0.75, axis=1)
    return int(np.argmin(np.abs(upper - upper.mean())))


def smooth(x, y, bins=40):
    """A running fit of y on x: means of y in quantile bins of x, interpolated."""
    edges = np.quantile(x, np.linspace(0, 1, bins + 1))
    which = np.clip(np.searchsorted(edges, x, side="right") - 1, 0, bins - 1)
    count = np.bincount(which, minlength=bins)
    ok = count > 0
    cx = np.bincount(which, x, bins)[ok] / count[ok]
    cy = np.bincount(which, y, bins)[ok] / count[ok]
    return np.interp(x, cx, cy)


def batch_mixing(neighbors, batch, rows=None):
    """Share of each cell's neighbours from another batch, over the share
    expected if batches were mixed at random (1: fully mixed); `neighbors`
    are those of the cells `rows` (default: every cell)."""
    own = batch if rows is None else batch[rows]
    other = (batch[neighbors] != own[:, None]).mean()
    expected = 1 - np.sum((np.bincount(batch) / len(batch)) ** 2)
    return float(other / expected) if expected > 0 else float("nan")


# ---------------------------------------------------------------------------
# The pipeline.

def fraction(text):
    value = float(text)
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"{text} is not a fraction between 0 and 1")
    return value


def count(text):
    value = int(text)
    if not 0 <= value < 2**32:
        raise argparse.ArgumentTypeError(f"{text} is not a count from 0 to 2**32 - 1")
    return value


def doublet_rate(text):
    """A fraction, or -1, as call_doublets takes them. It would read NaN as
    -1; here that is refused, -1 says it plainly."""
    value = float(text)
    if not (0 <= value <= 1 or value == -1):
        raise argparse.ArgumentTypeError(f"{text} is neither a fraction between 0 and 1 nor -1")
    return value


def threads(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a thread count (at least 1)")
    return value


def levels_run():
    """The levels this CPU runs, lowest first."""
    levels = list(LEVEL_FLAGS)
    return levels[:levels.index(highest_level()) + 1]


def level(text):
    """A level this CPU runs: importing a higher one would end the process
    with an illegal instruction."""
    runs = levels_run()
    if text not in LEVEL_FLAGS:
        raise argparse.ArgumentTypeError(f"{text} is not a level (the levels are {', '.join(LEVEL_FLAGS)}); "
                                         f"this CPU runs {', '.join(runs)}")
    if text not in runs:
        raise argparse.ArgumentTypeError(f"this CPU does not run {text}; it runs {', '.join(runs)}")
    return text


def parse(argv):
    # Its errors start as main's do, however the example is started.
    p = argparse.ArgumentParser(prog="pipeline.py", description=__doc__.split("\n\n")[0])
    p.add_argument("input", nargs="?", help="an annotated-matrix HDF5 file (default: generated data)")
    p.add_argument("--cells", type=int, default=50_000, help="generated cells (default 50,000)")
    p.add_argument("--genes", type=int, default=20_000, help="generated genes (default 20,000)")
    p.add_argument("--batch-key", default=None, help="obs column of the batches (generated: batch)")
    p.add_argument("--type-key", default=None,
                   help="obs column of known cell types, for the ARI (generated: cell_type)")
    qc = p.add_argument_group("quality control", "a cell is kept when it passes every one of these")
    qc.add_argument("--max-mito", type=fraction, default=0.15, metavar="FRACTION",
                    help="largest share of a cell's counts in mitochondrial genes, those named MT-... or mt-... "
                         "(in any case; default 0.15)")
    qc.add_argument("--min-genes", type=count, default=200, metavar="N",
                    help="fewest genes detected in a cell (default 200)")
    qc.add_argument("--min-counts", type=count, default=500, metavar="N",
                    help="fewest counts in a cell (default 500)")
    qc.add_argument("--no-malat1", dest="malat1", action="store_false",
                    help="keep cells without MALAT1 too (by default a cell needs a MALAT1 count, "
                         "when the file has that gene)")
    p.add_argument("--doublet-rate", type=doublet_rate, default=0.05, metavar="FRACTION",
                   help="expected share of doublets: that share of the cells, the highest scoring, is "
                        "called (-1: the cells scoring above the median simulated doublet's; default 0.05)")
    out = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "pipeline")
    p.add_argument("--out", default=out,
                   help=f"folder of the figure and the generated file (default: build/pipeline in the "
                        f"checkout, not in the current folder: {out})")
    p.add_argument("--keep-file", action="store_true", help="keep the generated HDF5 file")
    cpus = len(os.sched_getaffinity(0))
    p.add_argument("--threads", type=threads, default=cpus, metavar="N",
                   help=f"threads of sorvel's modules (default: the CPUs this process may use, {cpus} here)")
    p.add_argument("--level", type=level, default=None, metavar="LEVEL",
                   help=f"level sub-package: {', '.join(LEVEL_FLAGS)} (default: the highest this CPU runs, "
                        f"{highest_level()} here)")
    p.add_argument("--seed", type=int, default=0,
                   help="seed of the generated data and of every random step (default 0)")
    p.add_argument("--quiet", action="store_true", help="print neither the steps nor the report")
    args = p.parse_args(argv)
    args.level = args.level or highest_level()
    try:
        load_modules(args.level)
    except ImportError as e:
        unbuilt = isinstance(e, ModuleNotFoundError) and (e.name or "").startswith("sorvel.")
        why = f"{e.name} is not built here" if unbuilt else what_failed(e)
        p.error(f"sorvel.{args.level} cannot be imported: {why} (./dev build builds every level; "
                f"this CPU runs {', '.join(levels_run())})")
    return args


def run(argv=None):
    args = parse(argv)
    T, level = args.threads, args.level
    m = load_modules(level)
    kk = m.kernelkit
    step = Steps(args.quiet)
    os.makedirs(args.out, exist_ok=True)
    result = {"level": level}
    step.say(f"sorvel pipeline on {level}, {T} thread{'' if T == 1 else 's'}")

    # --- 1. Data ---------------------------------------------------------------
    digest = None
    if args.input is None:
        path = os.path.join(args.out, "generated.h5ad")
        with step(f"generate {args.cells:,} cells x {args.genes:,} genes"):
            g = simulated.generate(args.cells, args.genes, seed=args.seed, threads=T)
        with step("write the annotated-matrix file (h5py)"):
            annotated.write(path, g["data"], g["indices"], g["indptr"], (args.cells, args.genes),
                            g["cell_names"], g["gene_names"],
                            {"batch": (g["batch"], g["batch_names"]),
                             "cell_type": (g["cell_type"], g["type_names"]),
                             "planted_doublet": g["doublet"].astype(np.uint8)})
            # The read-back check needs only a digest: the generated arrays
            # go before the file is read.
            digest = content_digest(g["data"], g["indices"], g["indptr"])
            del g
        keys = {"--batch-key": "batch", "--type-key": "cell_type"}
        source = f"the generated data ({args.cells:,} cells x {args.genes:,} genes, seed {args.seed})"
    else:
        path = source = args.input
        keys = {"--batch-key": args.batch_key, "--type-key": args.type_key}
    batch_key, type_key = keys["--batch-key"], keys["--type-key"]
    with step("read the file (hdf5.read_all_datasets)"):
        x = read_input(m.hdf5, path, keys, T)
    data, indices, indptr, shape = x["data"], x["indices"], x["indptr"], x["shape"]
    gene_names, obs, by_h5py = x["gene_names"], x["obs"], x["by_h5py"]
    if x["note"]:
        result["counts_from"] = x["note"]
    past, totals = cells_past_32_bits(data, indptr)
    if len(past):
        raise InputError(f"{source}: {len(past):,} cell{'' if len(past) == 1 else 's'} of {shape[0]:,} "
                         f"hold{'s' if len(past) == 1 else ''} more counts than the quality-control kernels "
                         f"sum in 32 bits (at most {MAX_32_BIT_SUM:,} a cell; cell '{x['cell_names'][past[0]]}' "
                         f"{f'{totals[0]:,.0f}' if totals[0] < 1e15 else f'{totals[0]:.3g}'})")
    del x
    if digest is not None:
        assert content_digest(data, indices, indptr) == digest, "the file read back differs from the one written"
        if not args.keep_file:
            os.remove(path)
    n_all, G = shape
    indices, indptr = same_index_type(indices, indptr)
    step.say(f"    {n_all:,} cells x {G:,} genes, {len(data):,} stored entries (a gene's count in a cell, "
             f"zeros not stored) holding {data.sum(dtype=np.float64):,.0f} counts")
    if by_h5py:
        step.say(f"    read by h5py (compressed, compact or converted): {', '.join(by_h5py)}")
    if "counts_from" in result:
        step.say(f"    {result['counts_from']}")

    batch_all, batch_names = obs.get(batch_key, (None, None))
    if batch_all is None:
        batch_all, batch_names = np.zeros(n_all, np.int64), ["all"]
    elif (batch_all < 0).any():                    # missing batches: a batch of their own
        batch_all = np.where(batch_all < 0, len(batch_names), batch_all)
        batch_names = batch_names + ["(missing)"]
    type_all, type_names = obs.get(type_key, (None, None))
    planted_all = None
    if "planted_doublet" in obs:
        codes, names = obs["planted_doublet"]
        planted_all = np.isin(codes, [i for i, v in enumerate(names) if v not in ("0", "False", "false")])
    # --- 2. Quality control, filtering, doublets --------------------------------
    with step("quality control (cellcheck, kernelkit)"):
        mt_genes = np.array([name.upper().startswith("MT-") for name in gene_names], np.uint8)
        num_counts = np.empty(n_all, np.uint32)
        num_genes = np.empty(n_all, np.uint32)
        mito_fraction = np.empty(n_all, np.float32)
        m.cellcheck.cellcheck_metrics_csr(data, indices, indptr, mt_genes, num_counts, num_genes,
                                          mito_fraction, T)
        mito_ok = np.empty(n_all, np.uint8)
        m.cellcheck.mito_mask_csr(data, indices, indptr, mt_genes, args.max_mito, mito_ok, T)
        # The mask fails a cell without counts (0 of 0); it has no mitochondrial
        # counts, a fraction of 0, and leaving it out is the count rules' call.
        mito_ok |= num_counts == 0
        malat1 = [i for i, name in enumerate(gene_names) if name.upper() == "MALAT1"]
        malat1_ok = np.ones(n_all, np.uint8)
        if malat1 and args.malat1:
            m.cellcheck.malat1_mask_csr_check(indices, indptr, malat1[0], malat1_ok, T)
        genes_ok = np.empty(n_all, np.uint8)
        kk.getnnz_at_least_threshold_csr(indptr, args.min_genes, genes_ok, T)
        counts_ok = np.empty(n_all, np.uint8)
        kk.get_count_at_least_threshold_csr(data, indptr, args.min_counts, counts_ok, T)
        passed = (mito_ok & malat1_ok & genes_ok & counts_ok).astype(bool)
        qc_kept = np.flatnonzero(passed)
        result["qc_rules"] = [f"mitochondrial fraction at most {args.max_mito:g}",
                              ("MALAT1 detected" if malat1 else "MALAT1 not required (no such gene)")
                              if args.malat1 else "MALAT1 not required",
                              f"at least {args.min_genes:,} genes", f"at least {args.min_counts:,} counts"]
        result["qc_removed"] = {"high mitochondrial fraction": int((mito_ok == 0).sum()),
                                "no MALAT1": int((malat1_ok == 0).sum()),
                                f"under {args.min_genes:,} genes": int((genes_ok == 0).sum()),
                                f"under {args.min_counts:,} counts": int((counts_ok == 0).sum())}
        if not args.malat1:
            del result["qc_removed"]["no MALAT1"]
    n_q = len(qc_kept)
    if n_q < MIN_CELLS:
        raise InputError(f"{source}: {n_q:,} of {n_all:,} cells pass quality control (" + ", ".join(
            f"{k} {v:,}" for k, v in result["qc_removed"].items()) + f"); the analysis needs {MIN_CELLS}")
    with step("filter the cells (kernelkit gathers)"):
        q_data, q_indices, q_indptr = csr_rows(kk, data, indices, indptr, qc_kept, T)
        q_batch = gather(kk, batch_all, qc_kept, T)
        del data, indices, indptr                   # the file's matrix is not needed again

    with step("doublet scores and calls (doublets)"):
        detected = np.zeros(G, np.uint32)
        kk.bin_count(q_indices, detected, T)
        # The scores weigh pairs of genes found in some cells and not in
        # others (a gene in every cell or in none says nothing about
        # co-detection); a targeted panel may have no pair of them, and
        # scores that are all 0 would call cells at random.
        scores, singlet = None, np.ones(n_q, bool)
        informative = int(np.count_nonzero((detected > 0) & (detected < n_q)))
        if informative < 2:
            step.note(f"doublet detection skipped: {informative or 'none'} of the {G:,} genes is detected in "
                      f"some but not all of the {n_q:,} cells passing quality control; the doublet scores need "
                      f"a pair of such genes")
        else:
            K = min(500, G)
            dc, genes, dist = np.empty(K, np.uint32), np.empty(K, np.uint32), np.empty(K, np.float32)
            k = m.doublets.get_varigenes(detected, dc, genes, dist, n_q, G, K)
            Y = sp.csr_matrix((q_data, q_indices, q_indptr), shape=(n_q, G))[:, genes[:k]]
            Y.sort_indices()
            y_indices, y_indptr = same_index_type(Y.indices, Y.indptr)
            obs_pairs = np.empty((k, k), np.uint32)
            m.doublets.compute_obs(dc[:k], y_indices, y_indptr, obs_pairs, T)
            S = np.empty((k, k), np.float32)
            m.doublets.compute_S(obs_pairs, dc[:k], n_q, S, T)
            scores = np.empty(n_q, np.float32)
            m.doublets.compute_cxds(y_indices, y_indptr, S, scores, T)
            max_nnz = m.doublets.get_simulated_doublets_max_nnz(y_indptr, n_q, args.seed)
            sim_indices, sim_indptr = np.empty(max_nnz, y_indices.dtype), np.empty(n_q + 1, y_indptr.dtype)
            m.doublets.simulate_doublets(Y.data, y_indices, y_indptr, sim_indices, sim_indptr, n_q, args.seed)
            sim_scores = np.empty(n_q, np.float32)
            m.doublets.compute_cxds(sim_indices, sim_indptr, S, sim_scores, T)
            singlet = np.empty(n_q, np.uint8)
            order = np.empty(n_q, np.uint32)
            # The median of the simulated doublets' scores is the threshold; with an
            # expected doublet rate given, the top-scoring cells at that rate are called.
            m.doublets.call_doublets(scores, float(np.median(sim_scores)), None, order, singlet, None,
                                     args.doublet_rate, T)
            singlet = singlet.astype(bool)
            del Y, obs_pairs

    with step("drop the doublets (kernelkit gathers)"):
        keep = np.flatnonzero(singlet)
        cells = qc_kept[keep]                      # final cells as rows of the file
        c_data, c_indices, c_indptr = csr_rows(kk, q_data, q_indices, q_indptr, keep, T)
        batch = gather(kk, q_batch, keep, T)
        n = len(cells)
        del q_data, q_indices
        # Batches left without cells are dropped from the numbering.
        used, batch = np.unique(batch, return_inverse=True)
        batch = batch.astype(np.int64)
        batch_names = [batch_names[b] for b in used]
        num_batches = len(batch_names)
    if n < MIN_CELLS:                              # a doublet rate near 1 leaves next to nothing
        raise InputError(f"{source}: {n:,} of the {n_q:,} cells passing quality control are left once "
                         f"{n_q - n:,} doublets are called (--doublet-rate {args.doublet_rate:g}); "
                         f"the analysis needs {MIN_CELLS}")
    result.update(cells_read=n_all, cells_after_qc=n_q, doublets_called=int(n_q - n), cells_kept=n,
                  doublets_scored=scores is not None)
    if planted_all is not None and scores is not None:
        from sklearn.metrics import roc_auc_score
        planted = planted_all[qc_kept]
        result["doublet_auroc"] = float(roc_auc_score(planted, scores)) if 0 < planted.sum() < n_q else float("nan")
        result["doublets_planted"] = int(planted.sum())
        result["doublets_found"] = int((planted & ~singlet).sum())

    # --- 3. Normalization, genes, components, batches ----------------------------
    with step("normalize (normalize)"):
        normalized = np.empty(len(c_data), np.float32)
        row_sums = np.empty(n, np.uint64)
        m.normalize.normalize_csr(c_data, c_indices, c_indptr, None, normalized, row_sums, n, 1, T)

    with step("highly variable genes (varigene)"):
        ranks, in_top = [], np.zeros(G, np.int64)
        # Genes without a count in the kept cells are ranked last and never
        # chosen, so that they leave the choice as it is.
        kept_cells_with = np.zeros(G, np.uint32)
        kk.bin_count(c_indices, kept_cells_with, T)
        present = kept_cells_with > 0
        top = min(2000, int(present.sum()))
        # Genes are ranked in every batch of at least three cells (all cells as
        # one when none has three).
        groups = [np.flatnonzero(batch == b).astype(np.int64) for b in range(num_batches)]
        groups = [g for g in groups if len(g) >= 3] or [np.arange(n, dtype=np.int64)]
        for members in groups:
            N = len(members)
            mean, var = np.empty(G, np.float32), np.empty(G, np.float32)
            nonzero = np.empty(G, np.uint32)
            m.varigene.gene_mean_and_variance_csr(c_data, c_indices, c_indptr, members, N, G, mean, var,
                                                  nonzero, T)
            ok = var > 0
            fitted = np.zeros(G)
            fitted[ok] = smooth(np.log10(mean[ok]), np.log10(var[ok]))
            std = np.sqrt(10.0 ** fitted)
            clip = np.where(ok, mean + std * np.sqrt(N), 0).astype(np.float32)
            sums, squares = np.empty(G, np.float32), np.empty(G, np.float32)
            m.varigene.clipped_sum_csr(c_data, c_indices, c_indptr, N, G, members, clip, sums, squares, T)
            with np.errstate(divide="ignore", invalid="ignore"):
                standard = (N * mean.astype(np.float64) ** 2 + squares - 2 * mean * sums) / ((N - 1) * std**2)
            standard[~ok] = 0
            standard[~present] = -np.inf
            rank = np.empty(G)
            rank[np.argsort(-standard, kind="stable")] = np.arange(G)
            ranks.append(rank)
            in_top += rank < top
        median_rank = np.median(np.array(ranks), axis=0)
        hvg = np.lexsort((median_rank, -in_top))[:top]
        hvg.sort()

    with step("principal components (scikit-learn)"):
        L = sp.csr_matrix((normalized, c_indices, c_indptr), shape=(n, G))[:, hvg].toarray()
        L -= L.mean(axis=0)
        sd = L.std(axis=0)
        L /= np.where(sd > 0, sd, 1)
        np.clip(L, -10, 10, out=L)
        num_pcs = min(50, n - 1, len(hvg))
        PCs = principal_components(L, num_pcs, args.seed)
        del L

    batch32 = batch.astype(np.uint32)
    corrected = PCs
    if num_batches > 1:
        with step("batch correction (harmonize)"):
            Z = np.empty_like(PCs)
            m.harmonize.normalize_rows(PCs, Z, T, False)
            K_h = int(min(100, max(2, round(n / 30))))
            centres = harmony_centroids(Z, K_h, args.seed)
            Y_h = np.empty((K_h, num_pcs), np.float32)
            m.harmonize.normalize_rows(np.ascontiguousarray(centres, np.float32), Y_h, T, False)
            R = np.empty((n, K_h), np.float32)
            try:
                m.harmonize.harmony(PCs, Z, Y_h, R, batch32, num_batches, 10, 20, 0.05, 1e-4, True, 1e-5,
                                    2.0, 0.0, 0.2, 0.1, 128, args.seed, False, T)
                corrected = Z
            except ValueError as e:
                step.note(f"batch correction skipped: {e}")
            del R
    else:
        text = f"batch correction skipped: {'no --batch-key given' if batch_key is None else 'one batch'}"
        step.skip(text)
    result["batch_corrected"] = corrected is not PCs

    # --- 4. Neighbours, graph, clusters, layouts ---------------------------------
    k_nb = min(30, n - 1)
    search = "faiss HNSW" if n > EXACT_NEIGHBOURS_UP_TO else "exact"
    with step(f"nearest neighbours ({search})"):
        nb, nb_d2 = nearest_neighbors(corrected, k_nb, T)

    with step("shared-neighbour graph (sharedgraph)"):
        full_indptr = np.empty(n_all + 1, np.int64)
        g_indices, g_data = m.sharedgraph.sharedgraph(np.ascontiguousarray(nb[:, :min(20, k_nb)]), cells,
                                                      full_indptr, 1, "neighbors", T)
        graph = leiden_graph(*graph_of_kept_cells(full_indptr, g_indices, g_data, cells))
        del full_indptr, g_indices, g_data

    with step("Leiden clusters (leiden)"):
        clusters = np.empty(n, np.uint32)
        try:
            num_clusters, _, _ = m.leiden.leiden(*graph, nb, clusters, 1.0, MIN_CLUSTER_SIZE, args.seed,
                                                 False)
        except ValueError as e:
            step.note(f"Leiden clustering skipped, every cell in one cluster: {leiden_refusal(e)}")
            clusters[:], num_clusters = 0, 1

    resolutions = [0.25, 0.5, 1.0, 2.0]
    with step(f"Leiden at {len(resolutions)} resolutions (leiden_multiresolution)"):
        by_resolution = multiresolution(m.leiden, graph, nb, resolutions, args.seed, T, step.note)

    num_epochs = 200 if n > 10_000 else 500
    with step("UMAP layout (embed)"):
        k_umap = min(15, k_nb)
        head, tail, weight = umap_edges(m.embed, np.ascontiguousarray(nb[:, :k_umap]),
                                        np.ascontiguousarray(nb_d2[:, :k_umap]), num_epochs, T)
        umap = np.ascontiguousarray(corrected[:, :2], np.float32).copy()
        m.embed.umap_optimize(umap, head, tail, weight, num_epochs, 1.577, 0.895, 1.0, 1.0, 5, args.seed, T)
        del head, tail, weight

    with step("PaCMAP layout (embed)"):
        pacmap = kw = None
        try:
            kw = pacmap_arrays(corrected, nb, nb_d2, num_neighbors=min(10, k_nb))
            m.embed.pacmap(**kw, num_phase_1_iterations=100, num_phase_2_iterations=100,
                           num_phase_3_iterations=250, learning_rate=1.0, seed=args.seed,
                           match_parallel=False, neighbors_key="neighbors", num_threads=T)
            pacmap = kw["embedding"]
        except ValueError as e:
            step.note(f"PaCMAP layout skipped: {first_line(e)}")
        del kw
    del graph, nb_d2

    # --- 5. Pseudobulk, TMM, markers ---------------------------------------------
    C = int(num_clusters)
    with step("pseudobulk per cluster and batch (groupstats)"):
        sample = clusters.astype(np.int64) * num_batches + batch
        sizes = np.bincount(sample, minlength=C * num_batches)
        present = np.flatnonzero(sizes >= PSEUDOBULK_CELLS)
        renumber = np.full(C * num_batches, -1)
        renumber[present] = np.arange(len(present))
        member = renumber[sample] >= 0
        gi, ge = groups_of(renumber[sample][member], len(present))
        gi = np.flatnonzero(member).astype(np.uint32)[gi]
        pseudobulk = np.empty((len(present), G), np.uint32)
        if len(present):
            m.groupstats.groupby_sum_csr(c_data, c_indices, c_indptr, gi, ge, pseudobulk, T)
    result["pseudobulk_samples"] = len(present)

    effective = library = None
    wraps = len(present) >= 2 and pseudobulk_may_wrap(c_data, c_indices, G, int(sizes.max()))
    if len(present) >= 2 and not wraps:
        with step("TMM factors (libscale)"):
            library = pseudobulk.sum(axis=1, dtype=np.uint64)
            ref = tmm_reference(pseudobulk, library)
            effective = np.empty(len(present), np.float32)
            m.libscale.calc_libscale(pseudobulk, 0.3, 0.05, -1e10, ref, effective, library, T)
    elif wraps:
        step.skip(f"TMM factors and pseudobulk fold changes skipped: a gene's counts over the cells kept sum past "
                  f"{MAX_32_BIT_SUM:,}, more than the pseudobulk sums (groupstats, 32 bits) hold")
    else:
        step.skip(f"TMM factors and pseudobulk fold changes skipped: {len(present)} pseudobulk sample"
                  f"{'' if len(present) == 1 else 's'} of at least {PSEUDOBULK_CELLS} cells (a cluster in a batch); "
                  f"two are needed")

    markers = None
    if C < 2:
        step.skip("marker genes skipped: one cluster, no other cells to compare it with")
    else:
        with step("marker genes (groupstats)"):
            gi, ge = groups_of(clusters.astype(np.int64), C)
            detection = np.empty((C, G), np.uint32)
            m.groupstats.groupby_getnnz_csr(c_indices, c_indptr, gi, ge, detection, T)
            total_detection = detection.sum(axis=0, dtype=np.uint32)
            per_cluster = np.bincount(clusters, minlength=C).astype(np.uint32)
            rate, fold = np.empty((C, G), np.float32), np.empty((C, G), np.float32)
            front = np.empty((C, G), np.uint8)
            m.groupstats.get_detection_rate_and_fold_change_and_pareto_candidates(
                detection, total_detection, per_cluster, n, 0.2, 1.5, rate, fold, front, T)
            m.groupstats.pareto_front(rate, fold, front, T)
            # Pseudobulk log fold change of each front gene, TMM-scaled, where
            # the cluster has a sample and so do the other clusters.
            cpm = (np.log2(1 + pseudobulk / effective[:, None].astype(np.float64) * 1e6)
                   if effective is not None else None)
            sample_cluster = present // num_batches
            markers, result["markers_without_lfc"] = {}, {}
            for c in range(C):
                genes_c = np.flatnonzero(front[c])
                genes_c = genes_c[np.argsort(-fold[c, genes_c], kind="stable")][:4]
                inside, outside = sample_cluster == c, sample_cluster != c
                lfc = [None] * len(genes_c)
                if cpm is not None and inside.any() and outside.any():
                    lfc = cpm[inside][:, genes_c].mean(0) - cpm[outside][:, genes_c].mean(0)
                elif cpm is not None and len(genes_c):
                    result["markers_without_lfc"][c] = (
                        f"no batch holds {PSEUDOBULK_CELLS} of its cells" if not inside.any() else
                        "every pseudobulk sample is of this cluster")
                markers[c] = [(gene_names[g], float(rate[c, g]), float(fold[c, g]),
                               None if x is None else float(x)) for g, x in zip(genes_c, lfc)]
            del detection, rate, fold, front, cpm

    # --- 6. Figure -----------------------------------------------------------------
    png = os.path.join(args.out, "pipeline.png")
    if not result["batch_corrected"] and num_batches > 1:
        middle = "UMAP, batches (not corrected)"
    elif num_batches > 1:
        middle = "UMAP, batches (after correction)"
    elif batch_key is None:
        middle = "UMAP, all cells (no --batch-key: no batches, no correction)"
    else:
        middle = f"UMAP, one batch ({literal(batch_names[0])}): nothing to correct"
    with step("figure (labels)"):
        figure(m.labels, umap, pacmap, clusters, C, batch, batch_names, middle, png, args.seed)

    # --- Report ---------------------------------------------------------------------
    with step("report figures (ARI, batch mixing)"):
        from sklearn.metrics import adjusted_rand_score
        if type_all is not None:
            types = type_all[cells]
            typed = types >= 0                       # cells whose type is known
            if typed.sum() < n:
                result["untyped"] = int(n - typed.sum())
            # Over no cell the ARI is 1 by convention, which would say nothing.
            if typed.any():
                result["ari"] = float(adjusted_rand_score(types[typed], clusters[typed]))
                result["ari_by_resolution"] = {float(r): float(adjusted_rand_score(types[typed], labels[typed]))
                                               for r, (labels, _) in by_resolution.items()}
        if num_batches > 1:
            # Mixing before correction needs neighbours in the uncorrected
            # components: an exact search for a sample of the cells (all of
            # them up to MIXING_SAMPLE), their neighbours after correction
            # taken from the table the graph was built from.
            rows = np.arange(n)
            if n > MIXING_SAMPLE:
                rows = np.sort(np.random.default_rng(args.seed).choice(n, MIXING_SAMPLE, replace=False))
            before, _ = nearest_neighbors(PCs, k_nb, T, queries=rows)
            result["mixing_before"] = batch_mixing(before, batch, rows)
            result["mixing_after"] = batch_mixing(nb[rows], batch, rows)
            result["mixing_cells"] = len(rows)
    result.update(clusters=C, clusters_by_resolution={float(r): c for r, (_, c) in by_resolution.items()},
                  markers=markers, png=os.path.abspath(png), times=step.times, hvg=len(hvg),
                  batches=num_batches, skipped=step.skipped)
    if effective is not None:
        result["tmm_range"] = (float((effective / library).min()), float((effective / library).max()))
    if not args.quiet:
        report(result)
    return result


def palette(count, small="tab10"):
    """`count` distinct colours: a qualitative map while it has enough
    (`small`, tab20, then tab20, tab20b and tab20c together), beyond that a
    hue wheel at three lightnesses, no colour used twice."""
    import matplotlib
    import matplotlib.colors as mc
    maps = [[small], ["tab20"], ["tab20", "tab20b", "tab20c"]]
    for names in maps:
        colours = [c for name in names for c in matplotlib.colormaps[name].colors]
        if count <= len(colours):
            return np.array([mc.to_rgba(c) for c in colours[:count]])
    hues = (np.arange(count) * 0.618033988749895) % 1.0
    value = np.array([0.95, 0.75, 0.55])[np.arange(count) % 3]
    return np.column_stack([mc.hsv_to_rgb(np.column_stack([hues, np.full(count, 0.75), value])),
                            np.ones(count)])


def literal(name):
    """A name from the file as matplotlib draws it literally: a pair of dollar
    signs would start mathtext, which a name like '$\\foo{$' makes fail."""
    return str(name).replace("$", r"\$")


def figure(labels, umap, pacmap, clusters, C, batch, batch_names, middle, png, seed):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    rng = np.random.default_rng(seed)
    order = rng.permutation(len(clusters))          # no cluster drawn wholly on top
    colours = palette(C)[clusters[order]]
    fig, axes = plt.subplots(1, 3, figsize=(16.5, 6.0), dpi=100, layout="constrained")
    size = max(0.3, min(6.0, 20000 / len(clusters)))
    panels = ((axes[0], umap, "UMAP, Leiden clusters"), (axes[2], pacmap, "PaCMAP, Leiden clusters"))
    for ax, xy, title in panels:
        if xy is None:
            ax.set_title(title.split(",")[0] + " (skipped on these data)")
            continue
        ax.scatter(xy[order, 0], xy[order, 1], c=colours, s=size, linewidths=0, rasterized=True)
        ax.set_title(title)
        centres = np.array([np.median(xy[clusters == c], axis=0) for c in range(C)])
        sample = order[:4000]
        labels.label(ax, centres[:, 0].astype(float), centres[:, 1].astype(float),
                     [str(c) for c in range(C)], xy[sample, 0].astype(float), xy[sample, 1].astype(float),
                     fontsize=9.0)
    B = len(batch_names)
    bc = palette(B, small="Set2" if B <= 8 else "tab10")
    ax = axes[1]
    ax.scatter(umap[order, 0], umap[order, 1], c=bc[batch[order]], s=size, linewidths=0, rasterized=True)
    ax.set_title(middle)
    if B > 1:
        # The legend below the panel, clear of the points. Its labels are
        # passed, not found on the artists: there a name starting with "_"
        # would be left out.
        shown = B if B <= 40 else 39
        handles = [ax.scatter([], [], color=bc[b], s=20) for b in range(shown)]
        names = [literal(batch_names[b]) for b in range(shown)]
        if shown < B:
            handles.append(ax.scatter([], [], color="none", s=20))
            names.append(f"and {B - shown} more")
        ax.legend(handles, names, loc="upper center", bbox_to_anchor=(0.5, -0.01), frameon=False, fontsize=8,
                  markerscale=1.5, ncol=min(5, B), columnspacing=1.0, handletextpad=0.2)
    for ax in axes:
        ax.set_xticks([])
        ax.set_yticks([])
    fig.savefig(png)
    plt.close(fig)


def report(r):
    print()
    print("Report")
    if "counts_from" in r:
        print(f"  {r['counts_from']}")
    print(f"  cells read {r['cells_read']:,}; after quality control {r['cells_after_qc']:,} "
          f"({', '.join(r['qc_rules'])}; failing: " + ", ".join(f"{k} {v:,}" for k, v in r["qc_removed"].items())
          + ")")
    line = (f"  doublets called {r['doublets_called']:,}" if r["doublets_scored"]
            else "  doublets not called (doublet detection skipped)")
    if "doublet_auroc" in r:
        line += (f"; planted {r['doublets_planted']:,}, of which found {r['doublets_found']:,}; "
                 f"score AUROC against the planted ones {r['doublet_auroc']:.3f}")
    print(line)
    print(f"  cells kept {r['cells_kept']:,} in {r['batches']} batch{'es' if r['batches'] != 1 else ''}; "
          f"{r['hvg']:,} highly variable genes")
    line = f"  Leiden clusters {r['clusters']} (resolution 1.0)"
    if "ari" in r:
        line += f", ARI against the cell types {r['ari']:.3f}"
        if "untyped" in r:
            line += f" (over the cells of known type; {r['untyped']:,} without one)"
    elif r.get("untyped") == r["cells_kept"]:
        line += f"; no ARI against the cell types: none of the {r['untyped']:,} cells kept has a type"
    print(line)
    by = ", ".join(f"{res:g}: {c}" + (f" (ARI {r['ari_by_resolution'][res]:.3f})" if "ari_by_resolution" in r else "")
                   for res, c in r["clusters_by_resolution"].items())
    print(f"  clusters by resolution: {by or 'none (every resolution skipped)'}")
    if "mixing_before" in r:
        sample = "" if r["mixing_cells"] == r["cells_kept"] else f", over {r['mixing_cells']:,} sampled cells"
        print(f"  batch mixing (neighbours from other batches / expected{sample}): before correction "
              f"{r['mixing_before']:.3f}, after {r['mixing_after']:.3f}")
    if "tmm_range" in r:
        print(f"  TMM factors of the {r['pseudobulk_samples']} pseudobulk samples: "
              f"{r['tmm_range'][0]:.3f} to {r['tmm_range'][1]:.3f}")
    if r["markers"] is not None:
        lfc = "tmm_range" in r
        print("  top markers per cluster (detection rate, detection fold change"
              + (", pseudobulk log2 fold change):" if lfc else "):"))
        for c, genes in r["markers"].items():
            text = "; ".join(f"{g} {d:.2f} " + ("not detected outside" if not np.isfinite(f) else f"{f:.1f}x")
                             + ("" if l is None else f" {l:+.1f}") for g, d, f, l in genes)
            why = r.get("markers_without_lfc", {}).get(c)
            print(f"    {c:>3}: {text or 'none on the front'}"
                  + (f" (no pseudobulk log2 fold change: {why})" if why else ""))
    for text in r["skipped"]:
        print(f"  {text}")
    total = sum(r["times"].values())
    print(f"  total time {total:.1f} s; figure: {r['png']}")


def main(argv=None):
    try:
        run(argv)
    except InputError as e:
        print(flush=True)
        print(f"pipeline.py: {e}", file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
