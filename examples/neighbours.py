"""The nearest neighbours of every cell in the principal components.

Exact up to EXACT_NEIGHBOURS_UP_TO points: candidates from float32 matrix
products, ranked by float64 squared distances summed in one fixed order, ties
by index, so that the table is the same on any number of threads. Above that,
an HNSW index's search (faiss). A point's own index is dropped from its row.

Coinciding points are searched once: the search runs over the distinct
points, each standing for its copies, so a group of copies costs what one
point does. The distinct points are put in a space-filling order (halved
across their widest coordinate, again and again) and searched a block of
nearby points at a time. The float32 products take the points less the
block's median point (an offset shared by the points, or clusters far from
each other, would otherwise swamp float32's rounding), scaled by a power of
two (exact, the ranking unchanged) that brings the block's rows into
float32's comfortable range, so each row's rounding allowance follows its
distance from a nearby point and the distances that could reach its
neighbours. A block's rows far from its median (outliers, a heavy tail's
far end) are searched apart, a block of their own, so that they widen no
other row's allowance, and so are rows too far from it for their own
distances (a tight cluster among looser points). A tile of points whose box lies beyond every row's
bound is left out. A row whose candidates the rounding leaves uncertain is
searched again over the points whose products fall within its bound and
allowance, never by sorting every point.
"""
import copy
import operator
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
# up to 1,024 nearby distinct query points against the distinct points a
# tile at a time (up to 1,024 x 2048 float32 products, 8 MB): few enough
# numpy calls per product that the threads seldom wait for the interpreter
# lock, and the tile's points taken less the block's reference point once
# for many rows. Blocks of at most a 32nd of the points (and at least 256)
# leave work for several threads on few points.
QUERY_BLOCK, POINT_TILE, BLOCKS = 1024, 2048, 32
# Distinct points per box (the least and largest of each coordinate) by which
# a tile of points is found beyond every row's bound and left out.
BOX = 256
# A block's rows whose largest coordinate less its reference passes this
# many times its median row's are searched apart.
APART = 64
# Entries of a second search ranked at a time: bounds its scratch whatever
# the ties (each entry is a group of up to k + 1 coinciding points).
BAND_CHUNK = 1 << 15


def block_size(n):
    """The most distinct query points of a block, of n searched."""
    return min(QUERY_BLOCK, max(256, -(-n // BLOCKS)))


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


def smallest_in_rows(x, y, c, tile, first=0, beyond=None):
    """Each row's c smallest entries of x @ y.T and their columns (float32,
    int64; unordered; c at most len(y)), without the whole product: y is
    taken `tile` rows at a time from about `first` on, then from 0 (a
    block's own points first: where points come in order, its neighbours
    are often there), the first tile sets each row's bound (its c-th
    smallest entry there), each further tile keeps only the entries below
    the row's bound, and the kept ones are cut back to the c smallest
    (which lowers the bound) whenever they pile up, in all rows or in one.
    A tile for which beyond(tile, bound) holds is left out. Every other
    entry left out is no smaller than the largest kept."""
    n, rows = len(y), len(x)
    values, columns = np.empty((rows, 0), np.float32), np.empty((rows, 0), np.int64)
    found, held, per_row, bound = [], 0, np.zeros(rows, np.int64), None
    width = min(n, max(tile, c))
    first = min(first, n - width)
    tiles = [(first, first + width)] + [(a, min(a + tile, n)) for a in range(first + width, n, tile)] + \
            [(a, min(a + tile, first)) for a in range(0, first, tile)]
    scratch = np.empty((rows, width), np.float32)
    below = np.empty((rows, width), bool)
    for start, stop in tiles:
        if bound is not None and beyond is not None and beyond(slice(start, stop), bound):
            continue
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
        if held >= 4 * rows * c or per_row.max() >= 4 * c:
            values, columns = keep_smallest(values, columns, found, c)
            bound, found, held = values.max(axis=1), [], 0
            per_row[:] = 0
    if found:
        values, columns = keep_smallest(values, columns, found, c)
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
    order = np.lexsort((point, d2), axis=1)[:, :need]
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


class Distinct(NamedTuple):
    """The distinct points (float32, one row per group, in the groups'
    order); `low` and `high` bound the coordinates of each BOX of them."""
    points: np.ndarray
    low: np.ndarray
    high: np.ndarray


def distinct_points(points):
    """The points (one per group) and their boxes, see Distinct."""
    starts = np.arange(0, len(points), BOX)
    return Distinct(points, np.minimum.reduceat(points, starts), np.maximum.reduceat(points, starts))


class Products:
    """The float32 products of a block of query points with every point, each
    taken less the block's reference point and scaled by a power of two
    that brings the block's rows within 1 of it: the rounding then follows
    the distances from a nearby point, not from a mean that may lie far from
    every point (clusters far apart), and the products and squared norms
    keep clear of float32's overflow and subnormals whatever the scale of
    the block (points at 1e-30 beside points at 1e30). A point's scaled
    coordinates are cut at +-`limit` (far beyond every row), so that no
    product overflows: a cut point is no farther from any row (each within
    1) than the point itself, so that its product bounds the point's
    distance from below as any point's does."""

    def __init__(self, distinct, q, reference, spread):
        """Products for the groups q, whose coordinates less `reference`
        (float32) are at most `spread` (float64, positive): `queries` -2x
        with a 1 appended, so that a row's product with a tile's [y, |y|^2]
        is |y|^2 - 2 x.y, a squared distance less |x|^2; `norms` |x|^2
        (float64), x and y less the reference and scaled; `square` the
        square of the scale (the products' unit as a squared distance of the
        caller's points); `at` the points (float64, exact)."""
        at = distinct.points[q]
        dim = at.shape[1]
        self.distinct, self.at, self.reference = distinct, at.astype(np.float64), reference
        self.exponent = -int(np.frexp(spread)[1])
        self.square = 2.0**(2 * self.exponent)
        # dim limit^2 at most 2^120: a squared norm and a product stay
        # within float32's range. Cut only where some point passes it.
        self.limit = np.float32(2.0**((120 - dim.bit_length()) // 2))
        low, high = distinct.low.min(axis=0).astype(np.float64), distinct.high.max(axis=0).astype(np.float64)
        extent = np.maximum(high - reference, reference - low).max()
        self.cut = extent * 2.0**self.exponent >= self.limit
        # Points of both signs near float32's largest: a point less the
        # reference would overflow float32 before it is scaled, and its inf
        # cut to the limit could lie farther than the point does.
        self.wide = extent > np.finfo(np.float32).max
        half = self.exponent // 2
        self.factors = [np.float32(2.0**part) for part in
                        ([self.exponent] if -126 <= self.exponent <= 127 else [half, self.exponent - half])]
        x = self.relative(at, np.empty(at.shape, np.float32))
        self.norms = np.einsum("ij,ij->i", x, x, dtype=np.float64)
        self.queries = np.hstack([-2 * x, np.ones((len(q), 1), np.float32)])
        self.tile = np.empty((POINT_TILE, dim + 1), np.float32)

    def relative(self, y, out):
        """The points y less the reference (float32, rounded once), scaled
        (exact but where it falls into the subnormals) and cut, in `out`.
        The scale is one or two float32 factors, each a power of two in its
        normal range (np.ldexp takes 20 times as long). Where a difference
        may pass float32's range, it is taken, scaled and cut in float64
        (a difference of float32 values off by 2^-53 of it at most), then
        rounded to float32 once."""
        if self.wide:
            wide = np.subtract(y, self.reference, dtype=np.float64)
            wide *= 2.0**self.exponent
            np.clip(wide, -self.limit, self.limit, out=wide)
            with np.errstate(under="ignore"):
                out[...] = wide
            return out
        with np.errstate(over="ignore", under="ignore"):
            np.subtract(y, self.reference, out=out)
            for factor in self.factors:
                np.multiply(out, factor, out=out)
        return np.clip(out, -self.limit, self.limit, out=out) if self.cut else out

    def __len__(self):
        return len(self.distinct.points)

    def __getitem__(self, tile):
        """The points of a tile (a slice, at most POINT_TILE) less the
        reference and scaled, their squared norms (float32) appended; in the
        block's scratch, which the next tile overwrites."""
        y = self.distinct.points[tile]
        out = self.tile[:len(y)]
        self.relative(y, out[:, :-1])
        out[:, -1] = np.einsum("ij,ij->i", out[:, :-1], out[:, :-1])
        return out

    def beyond(self, tile, bound):
        """Whether every point of the tile (a slice) lies farther than `bound`
        (squared, per row, in the products' units) from each row: by its
        distance to the boxes around the tile's points, computed from the
        exact float32 coordinates with room for float64's rounding."""
        boxes = slice(tile.start // BOX, (tile.stop - 1) // BOX + 1)
        low, high = self.distinct.low[boxes].min(axis=0), self.distinct.high[boxes].max(axis=0)
        gap = np.maximum(np.maximum(low - self.at, self.at - high), 0)
        return bool(np.all(np.einsum("ij,ij->i", gap, gap) * (self.square * (1 - 2.0**-30)) > bound))

    def beyond_products(self, tile, bound):
        """beyond() for a bound on the products, a squared distance less
        |x|^2: where every point of the tile lies farther than it plus |x|^2,
        no product of the tile is below it."""
        return self.beyond(tile, bound + self.norms)

    def of_rows(self, rows):
        """The same for some of the block's rows (the same reference)."""
        part = copy.copy(self)
        part.at, part.queries, part.norms = self.at[rows], self.queries[rows], self.norms[rows]
        return part

    def allowance(self, bound):
        """How far a product plus |x|^2 may lie from the distance it stands
        for, for the rows and any point within `bound` (squared, float64, in
        the products' units) of them.

        A float32 sum of m products, in any order and with or without fused
        multiply-adds, is off by at most m 2^-24 times the sum of their sizes:
        here (dim + 1) 2^-24 (2 |x| |y| + |y|^2), |y|^2 itself a float32 sum
        (off by dim 2^-24 |y|^2); the coordinates less the reference, each
        rounded once, move a squared distance by under 4 2^-24 (|x|^2 +
        |y|^2). Together under (3 dim + 8) 2^-24 (|x|^2 + |y|^2), within what
        is allowed. Where coordinates fall into float32's subnormals (2^126
        times smaller than the block's rows' spread), each step is off by
        2^-149 at most, far below the (4 dim + 16) 2^-126 added. A point
        within the bound has |y| <= |x| + sqrt(bound) (plus rounding)."""
        dim = self.queries.shape[1] - 1
        x2 = self.norms
        y2 = np.square((np.sqrt(x2) + np.sqrt(bound)) * 1.001)
        return (4 * dim + 16) * (2.0**-24 * (x2 + y2) + 2.0**-126)


def candidates_search(points, groups, products, q, need, c):
    """The first `need` points (indices, distances) of the groups q (the
    block `products` was made for) among each one's c groups of smallest
    products, and whether the rounding leaves them uncertain: a group outside
    the candidates is no nearer than the last candidate's product plus |x|^2
    less the allowance."""
    # The tiles from the block's own groups on (a tile centred on them: the
    # groups are in space-filling order).
    first = max(0, int(q[len(q) // 2]) - POINT_TILE // 2)
    values, candidates = smallest_in_rows(products.queries, products, c, POINT_TILE, first, products.beyond_products)
    d2 = fixed_order_squared_distances(points, groups.first[q], groups.first[candidates])
    ind, dist = first_points(candidates, d2, need, groups)
    if c == len(groups.first):
        return ind, dist, np.zeros(len(q), bool)
    last = dist[:, -1] * products.square
    return ind, dist, ~(last < values.max(axis=1) + products.norms - products.allowance(last))


def bound_search(points, groups, products, q, need, bound):
    """The first `need` points of the groups q (the rows of `products`), each
    row's need-th distance being at most `bound`: every group whose product
    falls within the bound less |x|^2 plus the allowance is ranked (a tile of
    groups at a time, and the bound lowered to the need-th distance found so
    far), but for tiles beyond every row's bound."""
    x, x2, square = products.queries, products.norms, products.square
    best = (np.full((len(q), need), len(groups.of), np.int64), np.full((len(q), need), np.inf))
    for start in range(0, len(groups.first), POINT_TILE):
        tile = slice(start, min(start + POINT_TILE, len(groups.first)))
        if products.beyond(tile, bound * square):
            continue
        product = x @ products[tile].T
        at, column = np.nonzero(product <= (bound * square - x2 + products.allowance(bound * square))[:, None])
        for a in range(0, len(at), BAND_CHUNK):
            # Tables of the chunk's rows alone: a row whose band holds most
            # points fills many chunks, each of a few rows.
            rows, r = np.unique(at[a:a + BAND_CHUNK], return_inverse=True)
            g = column[a:a + BAND_CHUNK] + start
            d2 = fixed_order_squared_distances(points, groups.first[q[rows[r]]], groups.first[g][:, None])[:, 0]
            best[0][rows], best[1][rows] = first_points(*by_rows(r, len(rows), (g, -1), (d2, np.inf)), need, groups,
                                                        (best[0][rows], best[1][rows]))
        bound = np.minimum(bound, best[1][:, -1])
    return best


def block_search(points, groups, distinct, q, need, c):
    """The first `need` points (indices, distances) of the groups q, a block
    of nearby groups. Its reference is the median of each coordinate, which
    a few far rows move little. Rows farther from it than APART times the
    median row are searched apart, as blocks of their own: they have too
    few near neighbours to share the block's, and would set a scale at
    which the block's rows' distances drown in float32's rounding. So are
    uncertain rows whose allowance passes their bound (a tight cluster
    among looser points: the reference lies too far from them for their
    distances), unless they are nearly all the rows: the rows apart are at
    most 15/16 of the block's, so that the blocks apart shrink."""
    ind, dist = np.empty((len(q), need), np.int64), np.empty((len(q), need))
    at = distinct.points[q]
    # In float64: numpy takes the mean of the two middle values in the
    # points' type, which overflows for points near float32's largest.
    reference = np.median(at.astype(np.float64), axis=0).astype(np.float32)
    away = np.abs(at - reference.astype(np.float64)).max(axis=1)
    far = away > APART * np.median(away)
    kept = np.flatnonzero(~far)
    spread = away[kept].max()
    if spread == 0 and len(distinct.points) > 1:
        # One row: its scale is that of its distance to the point beside it
        # in the space-filling order.
        beside = distinct.points[q[kept[0]] - 1 if q[kept[0]] else 1]
        spread = np.abs(beside - at[kept[0]].astype(np.float64)).max()
    products = Products(distinct, q[kept], reference, spread or 1.0)
    ind[kept], dist[kept], uncertain = candidates_search(points, groups, products, q[kept], need, c)
    last = dist[kept, -1] * products.square
    wide = uncertain & (products.allowance(last) > last)
    if 8 * np.count_nonzero(wide) > 7 * len(kept):
        wide[:] = False
    again = np.flatnonzero(uncertain & ~wide)
    if len(again):
        ind[kept[again]], dist[kept[again]] = bound_search(points, groups, products.of_rows(again), q[kept[again]],
                                                           need, dist[kept[again], -1])
    apart = np.concatenate([np.flatnonzero(far), kept[wide]])
    if len(apart):
        order, starts = space_filling_order(at[apart], block_size(len(apart)))
        for part in np.split(order, starts[1:]):
            rows = apart[np.sort(part)]
            ind[rows], dist[rows] = block_search(points, groups, distinct, q[rows], need, c)
    return ind, dist


def space_filling_order(points, leaf):
    """An order of the points (float32, rows) in which nearby points tend to
    sit near each other: the points halved across their widest coordinate,
    each half again, down to parts of at most `leaf`, as the parts' starts.
    A part is halved at the middle of its extent (clusters apart fall into
    parts of their own), or at the median where that leaves under an eighth
    on one side (a part's size then falls by at least an eighth: parts
    stay large and few)."""
    order, parts, pending = np.arange(len(points)), [], [(0, len(points))]
    while pending:
        a, b = pending.pop()
        if b - a <= leaf:
            parts.append(a)
            continue
        part = points[order[a:b]]
        low, high = part.min(axis=0), part.max(axis=0)
        axis = int(np.argmax(high.astype(np.float64) - low))
        along = part[:, axis]
        half = int(np.count_nonzero(along < np.float32((np.float64(low[axis]) + high[axis]) / 2)))
        if not (b - a) // 8 <= half <= b - a - (b - a) // 8:
            half = (b - a) // 2
        split = np.argpartition(along, half)
        order[a:b] = order[a:b][split]
        pending += [(a + half, b), (a, a + half)]
    return order, np.sort(parts)


def in_space_filling_order(groups, points):
    """The groups renumbered in a space-filling order of their points (one
    per group), their Distinct points in that order and the starts of its
    parts."""
    order, parts = space_filling_order(points, block_size(len(points)))
    number = np.empty_like(order)
    number[order] = np.arange(len(order))
    of = number[groups.of]
    counts = groups.counts[order]
    return (Groups(of, groups.first[order], counts, np.argsort(of, kind="stable"), np.cumsum(counts) - counts),
            distinct_points(points[order]), parts)


def _at_least_one(value, name):
    """`value` as an int of at least 1: a count the caller gives (k, T)."""
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {value!r}") from None
    if value < 1:
        raise ValueError(f"{name} must be at least 1, not {value}")
    return value


def checked(points, k, T, queries):
    """The points as float32 (C order), k and the rows searched (indices),
    or a ValueError (TypeError for a wrong kind) that says what is wrong;
    T (threads) checked as k is, before any work."""
    given = np.asarray(points)
    if given.dtype.kind not in "biuf":
        raise TypeError(f"points must be real numbers, not {given.dtype}")
    if given.ndim != 2:
        raise ValueError(f"points must be a 2-D array (points x coordinates), not of shape {given.shape}")
    n, dim = given.shape
    if dim == 0:
        raise ValueError(f"points have no coordinates (shape {given.shape})")
    with np.errstate(over="ignore"):
        points = np.ascontiguousarray(given, np.float32)
    finite = np.isfinite(points).all(axis=1)
    if not finite.all():
        row = int(np.argmin(finite))
        column = int(np.argmin(np.isfinite(points[row])))
        value = given[row, column]
        why = "is not finite" if not np.isfinite(value) else "lies beyond float32's range, in which the search works"
        raise ValueError(f"points row {row} {why} (column {column}: {value})")
    k = _at_least_one(k, "k")
    if k > n - 1:
        raise ValueError(f"k = {k} neighbours asked of {n} points: at most {n - 1} (a point is not its own neighbour)")
    T = _at_least_one(T, "T (threads)")
    if queries is None:
        return points, k, T, np.arange(n)
    rows = np.asarray(queries)
    if rows.ndim != 1 or (rows.dtype.kind not in "iu" and rows.size):
        raise ValueError(f"queries must be a 1-D array of point indices, not {rows.dtype} of shape {rows.shape}")
    outside = (rows < 0) | (rows >= n)
    if outside.any():
        at = int(np.argmax(outside))
        raise ValueError(f"queries[{at}] = {rows[at]} is not the index of a point (0 to {n - 1})")
    return points, k, T, rows.astype(np.int64)


def nearest_neighbors(points, k, T, queries=None):
    """The k nearest other points of every point (or of the points `queries`,
    indices) and their squared distances: (uint32 table, float32 distances),
    each row ascending (inf where a squared distance passes float32's
    range). Exact for chosen queries and up to EXACT_NEIGHBOURS_UP_TO points,
    an HNSW graph's search for every point of more. A point's own index is
    dropped from its results (it need not be first when points coincide).
    k is an integer from 1 to the points less one, T (threads) one of at
    least 1, the points finite and within float32's range: else a
    ValueError (a TypeError for a wrong kind), before any work.

    Exact results are the k first by squared distance, computed in float64 in
    one fixed order, and by index among equal distances: the same table and
    distances on any number of threads. Candidates come from float32 matrix
    products (BLAS, one thread each, the query blocks on T threads), whose
    rounding follows the CPU's kernels, so they only propose.

    The HNSW graph is built on one thread: a parallel build inserts points in
    an order that depends on the threads, so its neighbours would too. Each
    search is one query's own walk, the same on any number of threads."""
    points, k, T, rows = checked(points, k, T, queries)
    n, dim = points.shape
    faiss = None
    if queries is None and n > EXACT_NEIGHBOURS_UP_TO:
        # Imported only here: its import maps more address space than a
        # small run under `ulimit -v` may have (it ended in a segfault).
        try:
            import faiss
        except ImportError:
            pass
    if faiss is not None:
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
    if not len(rows):
        return np.empty((0, k), np.uint32), np.empty((0, k), np.float32)
    groups = coinciding_groups(points)
    groups, distinct, parts = in_space_filling_order(groups, points[groups.first])
    # The copies of a point share its k + 1 first points (its own among
    # them, or not when k + 1 of its copies come first): each row is its
    # group's, itself dropped.
    searched, row_group = np.unique(groups.of[rows], return_inverse=True)
    if len(searched) == len(groups.first):
        blocks = np.split(np.arange(len(searched)), parts[1:])
    else:
        order, starts = space_filling_order(distinct.points[searched], block_size(len(searched)))
        blocks = [np.sort(block) for block in np.split(order, starts[1:])]
    need, c = k + 1, min(len(groups.first), k + 1 + NEIGHBOUR_MARGIN)
    ind, d2 = np.empty((len(searched), need), np.int64), np.empty((len(searched), need))

    def search(block):
        ind[block], d2[block] = block_search(points, groups, distinct, searched[block], need, c)

    with one_thread():
        in_threads(search, blocks, T)
    table, distances = np.empty((len(rows), k), np.uint32), np.empty((len(rows), k), np.float32)
    for a in range(0, len(rows), 1 << 14):  # in pieces: no full-size scratch
        r, group = rows[a:a + (1 << 14)], row_group.ravel()[a:a + (1 << 14)]
        keep = np.argsort(ind[group] == r[:, None], axis=1, kind="stable")[:, :k]
        table[a:a + len(r)] = np.take_along_axis(ind[group], keep, 1)
        with np.errstate(over="ignore"):  # a squared distance past float32's range is inf
            distances[a:a + len(r)] = np.take_along_axis(d2[group], keep, 1)
    return table, distances
