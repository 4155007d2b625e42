"""The nearest neighbours of every cell in the principal components.

Exact up to EXACT_NEIGHBOURS_UP_TO points: candidates from float32 matrix
products, ranked by float64 squared distances summed in one fixed order, ties
by index, so that the table is the same on any number of threads. Above that,
an HNSW index's search (faiss). A point's own index is dropped from its row.
"""
import numpy as np


def one_thread():
    """Library threads (BLAS, OpenMP) limited to one: where a library splits a
    sum by its thread count, the result would follow that count."""
    from threadpoolctl import threadpool_limits
    return threadpool_limits(1)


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
