"""The nearest neighbours of every cell in the principal components.

Exact up to EXACT_NEIGHBOURS_UP_TO points: candidates from float32 matrix
products, ranked by float64 squared distances summed in one fixed order, ties
by index, so that the table is the same on any number of threads. Above that,
an HNSW index's search (faiss). A point's own index is dropped from its row.

Coinciding points are searched once: the search runs over the distinct
points, each standing for its copies, so a group of copies costs what one
point does. The float32 products take the points less their mean (an offset
shared by every point would otherwise swamp float32's rounding), and each
row's rounding allowance follows its own norm and the norms that could reach
its neighbours, not the farthest point's. A row whose candidates the
rounding leaves uncertain is searched again over the points whose products
fall within its bound and allowance, never by sorting every point.
"""
from typing import NamedTuple

import numpy as np


def one_thread():
    """Library threads (BLAS, OpenMP) limited to one: where a library splits a
    sum by its thread count, the result would follow that count."""
    from threadpoolctl import threadpool_limits
    return threadpool_limits(1)


# Above this many cells the neighbour search is approximate (an HNSW graph):
# an exact search grows with the square of the cells.
EXACT_NEIGHBOURS_UP_TO = 100_000
# Candidates (distinct points) an exact search takes beyond the k + 1 it
# needs: enough that a row's k-th distance almost never lies within the
# search's rounding of its last candidate's, which would send the row to a
# second search.
NEIGHBOUR_MARGIN = 16
# The exact search's unit of work, the same whatever the threads: a block of
# distinct query points against the distinct points a tile at a time
# (512 x 2048 float32 products, 4 MB): few enough numpy calls per product
# that the threads seldom wait for the interpreter lock.
QUERY_BLOCK, POINT_TILE = 512, 2048
# Entries of a second search ranked at a time: bounds its scratch whatever
# the ties (each entry is a group of up to k + 1 coinciding points).
BAND_CHUNK = 1 << 15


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


class Groups(NamedTuple):
    """Points that coincide bit for bit, as groups numbered in the order of
    their first point: `of` each point's group, `first` each group's first
    point, `counts` its size, its points by index at members[starts[g]:]."""
    of: np.ndarray
    first: np.ndarray
    counts: np.ndarray
    members: np.ndarray
    starts: np.ndarray


def coinciding_groups(points):
    """The groups of bitwise equal rows of `points` (float32, C order).
    Copies have the same fixed-order distance to every point, 0 to each
    other; points that differ are at a positive distance."""
    rows = points.view(np.dtype((np.void, points.dtype.itemsize * points.shape[1]))).ravel()
    _, first, inverse, counts = np.unique(rows, return_index=True, return_inverse=True, return_counts=True)
    order = np.argsort(first)
    number = np.empty_like(order)
    number[order] = np.arange(len(order))
    of, counts = number[inverse.ravel()], counts[order]
    return Groups(of, first[order], counts, np.argsort(of, kind="stable"), np.cumsum(counts) - counts)


def smallest_in_rows(x, y, c, tile, first=0):
    """Each row's c smallest entries of x @ y.T and their columns (float32,
    int64; unordered; c at most len(y)), without the whole product: y is
    taken `tile` rows at a time from about `first` on, then from 0 (a
    block's own points first: where points come in order, its neighbours
    are often there), the first tile sets each row's bound (its c-th
    smallest entry there), each further tile keeps only the entries below
    the row's bound, and the kept ones are cut back to the c smallest
    (which lowers the bound) whenever they pile up, in all rows or in one.
    Every entry left out is no smaller than the largest kept."""
    n, rows = len(y), len(x)
    values, columns = np.empty((rows, 0), np.float32), np.empty((rows, 0), np.int64)
    found, held, per_row, bound = [], 0, np.zeros(rows, np.int64), None
    width = min(n, max(tile, c))
    first = min(first, n - width)
    tiles = [(first, first + width)] + [(a, min(a + tile, n)) for a in range(first + width, n, tile)] + \
            [(a, min(a + tile, first)) for a in range(0, first, tile)]
    scratch = np.empty((rows, width), np.float32)
    below = np.empty((rows, width), bool)
    for number, (start, stop) in enumerate(tiles):
        width = stop - start
        product = np.matmul(x, y[start:stop].T, out=scratch[:, :width])
        if bound is None:
            bound = np.partition(product, c - 1, axis=1)[:, c - 1]
            np.less_equal(product, bound[:, None], out=below[:, :width])
        else:
            np.less(product, bound[:, None], out=below[:, :width])
        at = np.flatnonzero(below[:, :width])
        row, column = np.divmod(at, width)
        found.append((row, column + start, product[row, column]))
        held += len(at)
        per_row += np.bincount(row, minlength=rows)
        # A row whose bound the first tile set loosely keeps most entries of
        # every tile: cut its pile at 4c too, or the merge's dense table
        # (rows x the largest pile) would grow with it.
        if held >= 4 * rows * c or per_row.max() >= 4 * c or number == len(tiles) - 1:
            values, columns = keep_smallest(values, columns, found, c)
            bound, found, held = values.max(axis=1), [], 0
            per_row[:] = 0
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


def by_rows(at, rows, *columns):
    """Flat entries (row at[i], then each of `columns` as (array, fill)) as
    rows x (the most entries of a row) tables, a row's entries in their
    order, the rest of the row the fill; `at` ascending."""
    starts = np.searchsorted(at, np.arange(rows))
    place = np.arange(len(at)) - starts[at]
    width = int(place.max()) + 1 if len(at) else 0
    tables = []
    for values, fill in columns:
        table = np.full((rows, width), fill, values.dtype)
        table[at, place] = values
        tables.append(table)
    return tables


def first_points(group, d2, need, groups, best=None):
    """Each row's first `need` points by (distance, index), as (rows x need)
    indices and distances (index len(groups.of), distance inf where a row has
    fewer), among the groups proposed in its row of `group` (-1: none) at
    the distances d2 (each group its points, all at that distance) and the
    points `best` (indices, distances) found for the rows before."""
    rows = len(group)
    order = np.argsort(d2, axis=1, kind="stable")
    group, d2 = np.take_along_axis(group, order, 1), np.take_along_axis(d2, order, 1)
    proposed = group >= 0
    width = np.where(proposed, np.minimum(groups.counts[group], need), 0)
    if width.max(initial=0) <= 1:
        point = np.where(proposed, groups.first[group], len(groups.of))
        d2 = np.where(proposed, d2, np.inf)
    else:
        # A group can place at most `need` points: its first ones by index.
        # Past the group at which a row's points reach `need`, only groups
        # at that group's distance (a tie, broken by index) can place any.
        total = np.cumsum(width, axis=1)
        reach = total >= need
        limit = np.where(reach.any(axis=1), d2[np.arange(rows), reach.argmax(axis=1)], np.inf)
        at, column = np.nonzero(proposed & ~(d2 > limit[:, None]))
        group, d2, width = group[at, column], d2[at, column], width[at, column]
        entry = np.repeat(np.arange(len(at)), width)
        offset = np.arange(len(entry)) - np.repeat(np.cumsum(width) - width, width)
        point, d2 = by_rows(at[entry], rows, (groups.members[groups.starts[group][entry] + offset], len(groups.of)),
                            (d2[entry], np.inf))
    if best is not None:
        point, d2 = np.hstack([point, best[0]]), np.hstack([d2, best[1]])
    # NaN (from a point that is not finite) ranks with inf, before the padding.
    order = np.lexsort((point, np.where(np.isnan(d2), np.inf, d2)), axis=1)[:, :need]
    ind, dist = np.take_along_axis(point, order, 1), np.take_along_axis(d2, order, 1)
    if ind.shape[1] < need:
        ind = np.hstack([ind, np.full((rows, need - ind.shape[1]), len(groups.of))])
        dist = np.hstack([dist, np.full((rows, need - dist.shape[1]), np.inf)])
    return ind, dist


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


class Products(NamedTuple):
    """The float32 products' operands: the distinct points less their mean
    with their squared norms appended (float32), and those norms (float64)."""
    with_norms: np.ndarray
    norms: np.ndarray

    def queries(self, q):
        """-2x with a 1 appended for the groups q: x.with_norms is
        |y|^2 - 2 x.y, a squared distance less |x|^2."""
        x = self.with_norms[q]
        return np.hstack([-2 * x[:, :-1], np.ones((len(q), 1), np.float32)])

    def allowance(self, q, bound):
        """How far a product plus |x|^2 may lie from the distance it stands
        for, for the groups q and any point within `bound` (squared, float64,
        of the original points) of them.

        A float32 sum of m products, in any order and with or without fused
        multiply-adds, is off by at most m 2^-24 times the sum of their sizes:
        here (dim + 1) 2^-24 (2 |x| |y| + |y|^2), with |y|^2 rounded once to
        float32; the centred coordinates, each rounded once, move a squared
        distance by under 4 2^-24 (|x|^2 + |y|^2). Together under
        (2 dim + 8) 2^-24 (|x|^2 + |y|^2), half of what is allowed. A point
        within the bound has |y| <= |x| + sqrt(bound) (plus rounding), so
        the farthest point matters only to the rows it could be near."""
        dim = self.with_norms.shape[1] - 1
        x2 = self.norms[q]
        y2 = np.minimum(self.norms.max(), np.square((np.sqrt(x2) + np.sqrt(bound)) * 1.001))
        return (4 * dim + 16) * 2.0**-24 * (x2 + y2)


def centred_products(points, groups):
    """The products' operands of the groups' points less their mean (none
    where a point is not finite: one such point would spoil every row)."""
    centre = points.mean(axis=0, dtype=np.float64)
    centred = (points[groups.first] - np.where(np.isfinite(centre), centre, 0)).astype(np.float32)
    norms = np.einsum("ij,ij->i", centred, centred, dtype=np.float64)
    return Products(np.hstack([centred, norms[:, None].astype(np.float32)]), norms)


def candidates_search(points, groups, products, q, need, c):
    """The first `need` points (indices, distances) of the groups q among
    each one's c groups of smallest products, and whether the rounding
    leaves them uncertain: a group outside the candidates is no nearer than
    the last candidate's product plus |x|^2 less the allowance."""
    # The tiles from the block's own groups on (a tile centred on them).
    first = max(0, int(q[0]) - (POINT_TILE - len(q)) // 2)
    values, candidates = smallest_in_rows(products.queries(q), products.with_norms, c, POINT_TILE, first)
    d2 = fixed_order_squared_distances(points, groups.first[q], groups.first[candidates])
    ind, dist = first_points(candidates, d2, need, groups)
    if c == len(groups.first):
        return ind, dist, np.zeros(len(q), bool)
    last = dist[:, -1]
    return ind, dist, ~(last < values.max(axis=1) + products.norms[q] - products.allowance(q, last))


def bound_search(points, groups, products, q, need, bound):
    """The first `need` points of the groups q, each row's need-th distance
    being at most `bound`: every group whose product falls within the bound
    less |x|^2 plus the allowance is ranked (a tile of groups at a time, and
    the bound lowered to the need-th distance found so far)."""
    x, x2 = products.queries(q), products.norms[q]
    best = (np.full((len(q), need), len(groups.of), np.int64), np.full((len(q), need), np.inf))
    for start in range(0, len(groups.first), POINT_TILE):
        product = x @ products.with_norms[start:start + POINT_TILE].T
        # (Not above the bound: a row of NaN products, from a point that is
        # not finite, ranks every point, as a full search would.)
        at, column = np.nonzero(~(product > (bound - x2 + products.allowance(q, bound))[:, None]))
        for a in range(0, len(at), BAND_CHUNK):
            r, g = at[a:a + BAND_CHUNK], column[a:a + BAND_CHUNK] + start
            d2 = fixed_order_squared_distances(points, groups.first[q[r]], groups.first[g][:, None])[:, 0]
            best = first_points(*by_rows(r, len(q), (g, -1), (d2, np.inf)), need, groups, best)
        bound = np.minimum(bound, best[1][:, -1])
    return best


def nearest_neighbors(points, k, T, queries=None):
    """The k nearest other points of every point (or of the points `queries`)
    and their squared distances: (uint32 table, float32 distances), each row
    ascending. Exact for chosen queries and up to EXACT_NEIGHBOURS_UP_TO
    points, an HNSW graph's search for every point of more. A point's own
    index is dropped from its results (it need not be first when points
    coincide). k is at most the points less one.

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
    if k == 0:
        return np.empty((len(rows), 0), np.uint32), np.empty((len(rows), 0), np.float32)
    groups = coinciding_groups(points)
    products = centred_products(points, groups)
    # The copies of a point share its k + 1 first points (its own among
    # them, or not when k + 1 of its copies come first): each row is its
    # group's, itself dropped.
    searched, row_group = np.unique(groups.of[rows], return_inverse=True)
    need, c = k + 1, min(len(groups.first), k + 1 + NEIGHBOUR_MARGIN)
    ind, d2 = np.empty((len(searched), need), np.int64), np.empty((len(searched), need))
    uncertain = np.empty(len(searched), bool)

    def search(a):
        block = slice(a, a + QUERY_BLOCK)
        ind[block], d2[block], uncertain[block] = candidates_search(points, groups, products, searched[block], need, c)

    with one_thread():
        in_threads(search, range(0, len(searched), QUERY_BLOCK), T)
        redo = np.flatnonzero(uncertain)

        def search_again(a):
            r = redo[a:a + QUERY_BLOCK]
            ind[r], d2[r] = bound_search(points, groups, products, searched[r], need, d2[r, -1])

        in_threads(search_again, range(0, len(redo), QUERY_BLOCK), T)
    table, distances = np.empty((len(rows), k), np.uint32), np.empty((len(rows), k), np.float32)
    for a in range(0, len(rows), 1 << 14):  # in pieces: no full-size scratch
        r, group = rows[a:a + (1 << 14)], row_group.ravel()[a:a + (1 << 14)]
        keep = np.argsort(ind[group] == r[:, None], axis=1, kind="stable")[:, :k]
        table[a:a + len(r)] = np.take_along_axis(ind[group], keep, 1)
        distances[a:a + len(r)] = np.take_along_axis(d2[group], keep, 1)
    return table, distances
