"""The example's nearest-neighbour search (examples/neighbours.py) against
scipy's exact distances: the k nearest by (distance, index), the same on
any number of threads."""
import importlib.util
import pathlib

import numpy as np
import pytest

from conftest import SANITIZED

# The search is numpy's and scipy's (it calls no module of ours): nothing here
# for the sanitizers to watch.
pytestmark = pytest.mark.skipif(SANITIZED, reason="calls no native module")

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture(scope="module")
def neighbours():
    spec = importlib.util.spec_from_file_location("neighbours_example", EXAMPLES / "neighbours.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# Exact nearest neighbours: the search's candidates ranked again by distances
# summed in one fixed order, ties by index, coinciding points searched once,
# and a row whose k-th neighbour the search's rounding could have missed
# searched again among the points within its bound.

def brute_neighbours(points, k, rows):
    """Each row's k nearest other points by (distance, index): scipy's float64
    distances, the row's own point put last, a stable sort."""
    from scipy.spatial.distance import cdist
    d2 = cdist(points[rows].astype(np.float64), points.astype(np.float64), "sqeuclidean")
    d2[np.arange(len(rows)), rows] = np.inf
    order = np.argsort(d2, axis=1, kind="stable")[:, :k]
    return order, np.take_along_axis(d2, order, 1)


def _grid(rng):
    # 81 places on a 3^4 grid, about 7 points at each: integer distances,
    # dozens of points at each point's k-th distance.
    return rng.integers(0, 3, size=(600, 4))


def _signed_zeros(rng):
    # 0 and -0 differ in their bits but not in their distance: copies by
    # value that are not copies bit for bit, tied at 0 and broken by index.
    return rng.integers(0, 2, size=(400, 3)) * rng.choice([-1.0, 1.0], size=(400, 3))


def _duplicates(rng):
    # 40 places, 60 points at each: more coinciding points than candidates.
    return np.repeat(rng.normal(size=(40, 8)), 60, axis=0)[rng.permutation(2400)]


def _groups_about_k(rng):
    # Groups of 1 to 13 coinciding points around k = 10 (smaller, k, k + 1,
    # larger), ties between groups at equal distances (integer places).
    sizes = rng.integers(1, 14, 300)
    return np.repeat(rng.integers(0, 6, size=(300, 5)), sizes, axis=0)[rng.permutation(sizes.sum())]


def _far_from_origin(rng):
    # |x|^2 near 10^6 and neighbours about 1 apart: float32's
    # |x|^2 + |y|^2 - 2 x.y is off by as much as the gaps between neighbours
    # (ranked by faiss's distances, half the rows here had other neighbours).
    return rng.normal(size=(2000, 10)) + 300


def _offset(rng):
    # Clusters 10^4 from the origin in every coordinate.
    return rng.normal(size=(20, 10))[rng.integers(0, 20, 2000)] + rng.normal(size=(2000, 10)) * 0.1 + 1e4


def _far_point(rng):
    # Clusters in 50 dimensions and one point at 2,000 times their mean
    # squared norm: an allowance from the largest norm would send 90% of
    # the rows to a second search here.
    points = rng.normal(size=(20, 50))[rng.integers(0, 20, 2000)] * 3 + rng.normal(size=(2000, 50))
    away = rng.normal(size=50)
    points[7] = away / np.linalg.norm(away) * np.sqrt(2000 * np.mean(np.sum(points**2, axis=1)))
    return points


def _near_copies(rng):
    # Groups of 30 points a float32 rounding apart: distinct points closer
    # than the products' rounding, so every row is searched again.
    return np.repeat(rng.normal(size=(50, 8)), 30, axis=0) * (1 + 2.0**-22 * rng.integers(-2, 3, size=(1500, 8)))


def _mixture(rng):
    # Groups of copies among single points, a far point, all offset.
    single = rng.normal(size=(1200, 6))
    copies = np.repeat(rng.normal(size=(12, 6)), rng.integers(5, 80, 12), axis=0)
    points = np.vstack([single, copies, rng.normal(size=(1, 6)) * 60])
    return points[rng.permutation(len(points))] + 500


def _large(rng):
    # Squared norms past float32's range (every row was wrong unscaled).
    return rng.normal(size=(300, 2)) * 1e20


def _small(rng):
    # float32 products in the subnormals (a quarter of the rows were wrong).
    return (rng.normal(size=(20, 6))[rng.integers(0, 20, 800)] + rng.normal(size=(800, 6)) * 0.3) * 1e-22


def _subnormal(rng):
    # Coordinates themselves subnormal in float32 (a few bits each): many
    # ties and coinciding points.
    return rng.normal(size=(600, 3)) * 1e-40


def _both_scales(rng):
    # Clusters at 1 and at 1e-30 in one set: the small ones' products
    # underflow whatever the scale.
    points = rng.normal(size=(800, 4))
    points[::2] *= 1e-30
    return points


def _huge_constant_column(rng):
    # A coordinate of 1e38 shared by every point beside ones of 1e-10: the
    # scale that makes the spread about 1 would overflow it.
    points = rng.normal(size=(500, 3)) * 1e-10
    points[:, 1] = 1e38
    return points


def _far_clusters(rng, apart=1e4):
    # Two tight clusters (sigma 1) at -apart and +apart on one axis: far from
    # their common mean, near each of their points.
    points = rng.normal(size=(2000, 10))
    points[:, 0] += np.where(rng.random(2000) < 0.3, -apart, apart)
    return points


def _far_clusters_1000(rng):
    return _far_clusters(rng, 1000)


def _far_outlier(rng):
    # One point 1e12 times farther out than the rest (20 dimensions): a
    # block's mean and scale followed it, and every row of its block was
    # ranked again against most points. (At 1e15 its own distances lie
    # within float64's rounding of each other: the order of the sum decides.)
    points = rng.normal(size=(1500, 20))
    points[700] *= 1e12
    return points


def _far_outliers(rng):
    # Three points at 1e30 times: at one scale for every block, the other
    # points' squared distances underflow float32.
    points = rng.normal(size=(1500, 20))
    points[[3, 700, 1400]] *= 1e30
    return points


def _cauchy_cubed(rng):
    # A heavy tail in one dimension: the blocks at its ends span many scales.
    return rng.standard_cauchy(size=(2000, 1))**3


def _nested_scales(rng, centred=False):
    # 13 clusters at scales 1e-6 to 1e6 (3 dimensions), their centres 10
    # times their scale from the origin or all at it: tight clusters among
    # looser points in a block.
    exponent = rng.integers(-6, 7, 2000)
    centres = 0 if centred else rng.normal(size=(13, 3))[exponent + 6] * 10
    return (centres + rng.normal(size=(2000, 3))) * 10.0**exponent[:, None]


def _nested_scales_centred(rng):
    return _nested_scales(rng, centred=True)


def _pair_far_from_the_rest(rng):
    # Two points 1 apart and the rest 1e30 away: the pair's neighbours
    # beyond each other are cut points in its products.
    points = rng.normal(size=(500, 4)) * 1e26 + 1e30
    points[:2] = [[0, 0, 0, 0], [1, 0, 0, 0]]
    return points


def _opposite_ends(rng):
    # Two clusters at either end of float32's range: a point less the other
    # cluster's reference overflows float32, and their medians' middle
    # values summed would too.
    points = rng.normal(size=(600, 2)) * 1e36
    points[:, 0] += np.where(rng.random(600) < 0.5, -3e38, 3e38)
    return points


OUTLIERS_AND_TAILS = [_far_outlier, _far_outliers, _cauchy_cubed, _nested_scales, _nested_scales_centred,
                      _pair_far_from_the_rest, _opposite_ends]


def _one_place(rng):
    # Every point a copy of one: a single group, fewer groups than candidates.
    return np.repeat(rng.normal(size=(1, 5)), 40, axis=0)


def _few(rng):
    # Fewer points than the search takes candidates: all are candidates.
    return rng.integers(0, 2, size=(25, 3))


def with_backend(monkeypatch, backend):
    """faiss, or scikit-learn as when faiss is not installed."""
    import sys
    if backend == "faiss":
        faiss = pytest.importorskip("faiss")
        # Its BLAS path, which rounds the most, whatever search size this
        # release takes it from.
        monkeypatch.setattr(faiss.cvar, "distance_compute_blas_threshold", 20)
    else:
        monkeypatch.setitem(sys.modules, "faiss", None)


def assert_brute_neighbours(found, points, k, rows):
    ind, d2 = found
    assert ind.dtype == np.uint32 and d2.dtype == np.float32 and ind.shape == d2.shape == (len(rows), k)
    ref_ind, ref_d2 = brute_neighbours(points, k, rows)
    np.testing.assert_array_equal(ind, ref_ind)
    with np.errstate(over="ignore"):  # float32 distances: inf past its range, 0 below
        np.testing.assert_allclose(d2, ref_d2.astype(np.float32), rtol=1e-6)


@pytest.mark.parametrize("backend", ["faiss", "scikit-learn"])
@pytest.mark.parametrize("margin", [None, 0, 2])
@pytest.mark.parametrize("queries", [False, True])
@pytest.mark.parametrize("make", [_grid, _signed_zeros, _duplicates, _groups_about_k, _far_from_origin, _offset,
                                  _far_point, _near_copies, _mixture, _one_place, _few, _large, _small, _subnormal,
                                  _both_scales, _huge_constant_column, _far_clusters, _far_clusters_1000,
                                  *OUTLIERS_AND_TAILS])
def test_exact_neighbours_by_distance_then_index(neighbours, monkeypatch, make, queries, margin, backend):
    with_backend(monkeypatch, backend)
    if margin is not None:
        monkeypatch.setattr(neighbours, "NEIGHBOUR_MARGIN", margin)
    rng = np.random.default_rng(1)
    points = make(rng).astype(np.float32)
    k = min(10, len(points) - 1)
    rows = rng.choice(len(points), min(len(points), 100), replace=False) if queries else np.arange(len(points))
    found = neighbours.nearest_neighbors(points, k, 2, rows if queries else None)
    assert_brute_neighbours(found, points, k, rows)


def counting_second_searches(neighbours, monkeypatch):
    """The rows each call of the second search takes, as they happen."""
    rows, second = [], neighbours.bound_search
    monkeypatch.setattr(neighbours, "bound_search",
                        lambda points, groups, products, q, *rest: rows.append(len(q)) or
                        second(points, groups, products, q, *rest))
    return rows


@pytest.mark.parametrize("backend", ["faiss", "scikit-learn"])
@pytest.mark.parametrize("make, margin", [(_near_copies, None), (_far_from_origin, 0), (_mixture, 0)])
def test_rows_the_search_leaves_uncertain_searched_again(neighbours, monkeypatch, make, margin, backend):
    # Small chunks and tiles: a row's entries merged over many pieces.
    with_backend(monkeypatch, backend)
    monkeypatch.setattr(neighbours, "NEIGHBOUR_MARGIN", margin if margin is not None else neighbours.NEIGHBOUR_MARGIN)
    monkeypatch.setattr(neighbours, "BAND_CHUNK", 97)
    monkeypatch.setattr(neighbours, "POINT_TILE", 300)
    again = counting_second_searches(neighbours, monkeypatch)
    points = make(np.random.default_rng(2)).astype(np.float32)
    found = neighbours.nearest_neighbors(points, 10, 2)
    assert sum(again) > 0.5 * len(points), again
    assert_brute_neighbours(found, points, 10, np.arange(len(points)))


@pytest.mark.parametrize("make", [_duplicates, _offset, _far_point, _mixture, _far_clusters, _large, _small])
def test_degenerate_points_mostly_certified_at_once(neighbours, monkeypatch, make):
    # Copies, an offset, a far point, clusters far apart and points scaled
    # far from 1 leave (almost) no row to search again.
    again = counting_second_searches(neighbours, monkeypatch)
    points = make(np.random.default_rng(4)).astype(np.float32)
    found = neighbours.nearest_neighbors(points, 10, 2)
    assert sum(again) <= 0.01 * len(points), again
    assert_brute_neighbours(found, points, 10, np.arange(len(points)))


def counting_ranked(neighbours, monkeypatch):
    """The (row, point) distances each call of the fixed-order ranking takes."""
    counts, ranked = [], neighbours.fixed_order_squared_distances
    monkeypatch.setattr(neighbours, "fixed_order_squared_distances",
                        lambda points, rows, columns, *rest: counts.append(columns.size) or
                        ranked(points, rows, columns, *rest))
    return counts


@pytest.mark.parametrize("make", OUTLIERS_AND_TAILS)
def test_outliers_and_heavy_tails_ranked_against_few_points(neighbours, monkeypatch, make):
    # A block's far rows and its tight clusters searched apart, each at its
    # own reference and scale: the distances ranked stay near each row's
    # candidates, where a block's rows were ranked against most points
    # (8 to 56 times as many distances here).
    ranked = counting_ranked(neighbours, monkeypatch)
    points = make(np.random.default_rng(4)).astype(np.float32)
    found = neighbours.nearest_neighbors(points, 10, 2)
    assert sum(ranked) <= 2 * len(points) * (10 + 1 + neighbours.NEIGHBOUR_MARGIN), sum(ranked)
    assert_brute_neighbours(found, points, 10, np.arange(len(points)))


@pytest.mark.parametrize("c", [1, 7, 40])
@pytest.mark.parametrize("tile", [3, 16, 64])
@pytest.mark.parametrize("first", [0, 13, 39])
def test_smallest_in_rows_as_in_the_whole_product(neighbours, c, tile, first):
    # Small integers: every product is exact in float32 whatever the tiles,
    # and ties are many (c = 40 is every column).
    rng = np.random.default_rng(3)
    x = rng.integers(-3, 4, size=(37, 5)).astype(np.float32)
    y = rng.integers(-3, 4, size=(40, 5)).astype(np.float32)
    values, columns = neighbours.smallest_in_rows(x, y, c, tile, first)
    whole = x.astype(np.int64) @ y.astype(np.int64).T
    assert values.shape == columns.shape == (37, c)
    np.testing.assert_array_equal(np.sort(values, axis=1), np.sort(whole, axis=1)[:, :c])
    np.testing.assert_array_equal(np.take_along_axis(whole, columns, 1), values)
    assert all(len(set(row)) == c for row in columns.tolist())


def _clusters_50(rng, copies=False):
    # 15 clusters in 50 dimensions, off the origin; with copies, 1,000 of the
    # points are 20 groups of copies and one point is far from the rest.
    centres = rng.normal(size=(15, 50)) * 3
    points = centres[rng.integers(0, 15, 3000)] + rng.normal(size=(3000, 50)) + 20
    if copies:
        points[:1000] = np.repeat(points[:20], 50, axis=0)
        points[1000] *= 40
        points = points[rng.permutation(3000)]
    return points


def test_smallest_in_rows_piles_bounded_per_row(neighbours, monkeypatch):
    # One row's products fall tile after tile (every entry below its bound)
    # while 63 rows keep nothing past the first tile: the one row's pile is
    # still cut at 4c, so the merge's table stays rows x (c + 4c + tile).
    piles, keep = [], neighbours.keep_smallest
    monkeypatch.setattr(neighbours, "keep_smallest", lambda values, columns, found, c: piles.append(
        np.bincount(np.concatenate([row for row, _, _ in found])).max()) or keep(values, columns, found, c))
    y = np.arange(5000, dtype=np.float32)[:, None]
    x = np.ones((64, 1), np.float32)
    x[5] = -1
    values, columns = neighbours.smallest_in_rows(x, y, 7, 64)
    whole = x @ y.T
    np.testing.assert_array_equal(np.sort(values, axis=1), np.sort(whole, axis=1)[:, :7])
    np.testing.assert_array_equal(np.take_along_axis(whole, columns, 1), values)
    assert max(piles) <= 4 * 7 + 64, max(piles)


@pytest.mark.parametrize("backend", ["faiss", "scikit-learn"])
@pytest.mark.parametrize("queries", [False, True])
@pytest.mark.parametrize("block, tile, chunk", [(None, None, None), (48, 100, 50)])
@pytest.mark.parametrize("make", [_clusters_50, lambda rng: _clusters_50(rng, copies=True), _near_copies,
                                  lambda rng: _clusters_50(rng) * 1e20, _far_clusters, _far_outliers,
                                  _nested_scales_centred],
                         ids=["clusters", "copies and a far point", "near copies", "clusters at 1e20",
                              "far clusters", "far outliers", "nested scales"])
def test_exact_neighbours_whatever_the_threads(neighbours, monkeypatch, make, block, tile, chunk, queries, backend):
    # Ranked by faiss alone, 0.1% to 0.3% of the clusters' indices differed
    # here between two thread counts, and the distances by up to 0.02. Small
    # blocks, tiles and chunks: many of each per search (the near copies are
    # all searched twice).
    from threadpoolctl import threadpool_limits
    with_backend(monkeypatch, backend)
    if block is not None:
        monkeypatch.setattr(neighbours, "QUERY_BLOCK", block)
        monkeypatch.setattr(neighbours, "POINT_TILE", tile)
        monkeypatch.setattr(neighbours, "BAND_CHUNK", chunk)
    rng = np.random.default_rng(0)
    points = make(rng).astype(np.float32)
    n = len(points)
    rows = np.sort(rng.choice(n, 500, replace=False)) if queries else None
    with threadpool_limits(1):
        one = neighbours.nearest_neighbors(points, 30, 1, rows)
    for threads in (3, 8):
        for a, b in zip(one, neighbours.nearest_neighbors(points, 30, threads, rows)):
            np.testing.assert_array_equal(a, b)
    assert_brute_neighbours(one, points, 30, np.arange(n) if rows is None else rows)


def _with(value, row, column=0, shape=(20, 3), dtype=np.float32):
    points = np.random.default_rng(5).normal(size=shape).astype(dtype)
    points[row:, column] = value
    return points


POINTS = np.random.default_rng(5).normal(size=(20, 3)).astype(np.float32)


@pytest.mark.parametrize("points, k, queries, error, message", [
    (_with(np.nan, 7), 5, None, ValueError, r"points row 7 is not finite \(column 0: nan\)"),
    (_with(np.inf, 3, 2), 5, None, ValueError, r"points row 3 is not finite \(column 2: inf\)"),
    (_with(-np.inf, 19), 5, np.arange(3), ValueError, "points row 19 is not finite"),
    (_with(1e200, 4, 1, dtype=np.float64), 5, None, ValueError, r"points row 4 lies beyond float32's range"),
    (_with(np.nan, 0, 1), 5, None, ValueError, "points row 0 is not finite"),  # a whole column
    (POINTS, 0, None, ValueError, "k must be at least 1, not 0"),
    (POINTS, -3, None, ValueError, "k must be at least 1, not -3"),
    (POINTS, 20, None, ValueError, r"k = 20 neighbours asked of 20 points: at most 19"),
    (POINTS, 20, np.arange(2), ValueError, r"k = 20 neighbours asked of 20 points: at most 19"),
    (POINTS[:1], 1, None, ValueError, r"asked of 1 points: at most 0"),
    (POINTS, 2.5, None, TypeError, "k must be an integer"),
    (POINTS[0], 2, None, ValueError, r"2-D array .* not of shape \(3,\)"),
    (POINTS[None], 2, None, ValueError, r"2-D array .* not of shape \(1, 20, 3\)"),
    (np.empty((20, 0), np.float32), 2, None, ValueError, r"no coordinates \(shape \(20, 0\)\)"),
    (POINTS.astype(complex), 2, None, TypeError, "real numbers, not complex128"),
    (POINTS, 2, np.array([0, 20]), ValueError, r"queries\[1\] = 20 is not the index of a point \(0 to 19\)"),
    (POINTS, 2, np.array([-1]), ValueError, r"queries\[0\] = -1 is not the index"),
    (POINTS, 2, np.array([0.0, 1.0]), ValueError, "1-D array of point indices, not float64"),
    (POINTS, 2, np.zeros((2, 2), np.int64), ValueError, r"1-D array of point indices, not int64 of shape \(2, 2\)"),
])
def test_refusals(neighbours, points, k, queries, error, message):
    with pytest.raises(error, match=message):
        neighbours.nearest_neighbors(points, k, 2, queries)


@pytest.mark.parametrize("T, error, message", [
    (0, ValueError, r"T \(threads\) must be at least 1, not 0"),
    (-1, ValueError, r"T \(threads\) must be at least 1, not -1"),
    ("2", TypeError, r"T \(threads\) must be an integer, not '2'"),
    (None, TypeError, r"T \(threads\) must be an integer, not None"),
    (1.5, TypeError, r"T \(threads\) must be an integer, not 1.5"),
])
@pytest.mark.parametrize("exact", [True, False])
def test_thread_count_refused_before_any_work(neighbours, monkeypatch, exact, T, error, message):
    # On the HNSW search's side of the size too; no point grouped first.
    if not exact:
        monkeypatch.setattr(neighbours, "EXACT_NEIGHBOURS_UP_TO", 10)
    monkeypatch.setattr(neighbours, "coinciding_groups", lambda points: pytest.fail("grouped before T was checked"))
    with pytest.raises(error, match=message):
        neighbours.nearest_neighbors(POINTS, 3, T)


def test_no_queries_no_rows(neighbours):
    ind, d2 = neighbours.nearest_neighbors(POINTS, 3, 2, np.array([], np.int64))
    assert ind.shape == d2.shape == (0, 3) and ind.dtype == np.uint32 and d2.dtype == np.float32


# Points of both signs near float32's largest: a point less a reference on
# the other side of the origin passes float32's range. Under 8 dimensions,
# where float64 sums in any order agree (numpy's pairwise sum is a plain
# loop there), so scipy's distances rank as the search's do.
LARGEST = float(np.finfo(np.float32).max)


def _lone_point_across(rng):
    # 300 points in [0.9, 1] x the largest and one at -1 x it: the lone
    # point's products made the others 2^58 away (scaled), not 2^6, and its
    # neighbour was another (0.5% farther).
    return np.vstack([rng.uniform(0.9, 1, (300, 2)), [[-1, -1]]]) * LARGEST


def _both_signs_6d(rng):
    # Every coordinate +-U(0.9, 1) x the largest (with the differences
    # overflowing, 5% of the rows were wrong at k = 15, all at k = 60).
    return rng.uniform(0.9, 1, (1500, 6)) * rng.choice([-1, 1], (1500, 6)) * LARGEST


def _grid_across(rng):
    # Multiples of 2^126 from -3 to 3 (4 dimensions): differences up to 1.5
    # times the largest, squared distances exact in float64, ties many.
    return rng.integers(-3, 4, (800, 4)) * 2.0**126


def _every_magnitude(rng):
    # Every magnitude at once: clusters at -0.99 and 0.99 times the largest
    # (spread 1e36) and at the origin (spread 1), copies at +-the largest,
    # and 6 points at 1e-30 among the cluster at the origin.
    centres = np.array([-0.99 * LARGEST, 0.99 * LARGEST, 0])[:, None]
    scales = np.array([1e36, 1e36, 1])[:, None]
    which = rng.integers(0, 3, 1200)
    points = centres[which] + rng.normal(size=(1200, 5)) * scales[which]
    points[:40] = np.repeat([[LARGEST] * 5, [-LARGEST] * 5], 20, axis=0)
    points[40:46] = rng.normal(size=(6, 5)) * 1e-30
    return np.clip(points, -LARGEST, LARGEST)[rng.permutation(1200)]


@pytest.mark.parametrize("margin", [None, 0])
@pytest.mark.parametrize("make, k, queries", [
    (_lone_point_across, 1, False), (_lone_point_across, 1, True), (_lone_point_across, 10, False),
    (_both_signs_6d, 15, False), (_both_signs_6d, 60, False), (_both_signs_6d, 15, True),
    (_grid_across, 10, False), (_grid_across, 30, True),
    (_every_magnitude, 10, False), (_every_magnitude, 30, True),
])
def test_exact_neighbours_at_float32s_largest_of_both_signs(neighbours, monkeypatch, make, k, queries, margin):
    if margin is not None:
        monkeypatch.setattr(neighbours, "NEIGHBOUR_MARGIN", margin)
    rng = np.random.default_rng(7)
    points = make(rng).astype(np.float32)
    # Chosen queries: the last point (a lone one) among them.
    rows = np.append(rng.choice(len(points) - 1, 59, replace=False), len(points) - 1) if queries else \
        np.arange(len(points))
    found = neighbours.nearest_neighbors(points, k, 2, rows if queries else None)
    assert_brute_neighbours(found, points, k, rows)


def _block_across(rng):
    # A block in [0.9, 1] x the largest, the other points at -1 x it.
    points = np.vstack([rng.uniform(0.9, 1, (50, 3)), -rng.uniform(0.9, 1, (50, 3))]) * LARGEST
    return points, np.arange(50)


def _block_in_an_orthant(rng):
    # Both signs in 6-D, the block the points of one sign pattern.
    points = _both_signs_6d(rng)
    return points, np.flatnonzero((np.sign(points) == np.sign(points[0])).all(axis=1))


def _tiny_block_among_the_largest(rng):
    # A block sharing its first coordinate, 2^100, its others at 1e-30, and
    # points whose first is -1 x the largest: a difference passes float32's
    # range, and at the block's scale lies far past the products' limit.
    block = rng.normal(size=(20, 5)) * 1e-30
    block[:, 0] = 2.0**100
    rest = rng.normal(size=(200, 5)) * 1e36
    rest[:, 0] = -LARGEST
    return np.vstack([block, rest]), np.arange(20)


def _block_beside_far_points(rng):
    # Normal points and three at 1e30: cut, their differences within range.
    points = rng.normal(size=(300, 4))
    points[[3, 100, 200]] *= 1e30
    return points, np.flatnonzero(np.abs(points).max(axis=1) < 10)[:64]


@pytest.mark.parametrize("make", [_block_across, _block_in_an_orthant, _tiny_block_among_the_largest,
                                  _block_beside_far_points])
def test_products_never_place_a_point_farther_than_it_lies(neighbours, make):
    # A block's product plus |x|^2 (in the products' units) stands for a
    # squared distance: off by at most the allowance, and where a point's
    # coordinates are cut, only nearer. The candidate cut and the second
    # search's band trust it.
    points, q = make(np.random.default_rng(8))
    points = points.astype(np.float32)
    assert np.isfinite(points).all()
    distinct = neighbours.distinct_points(points)
    at = points[q].astype(np.float64)
    reference = np.median(at, axis=0).astype(np.float32)
    products = neighbours.Products(distinct, q, reference, np.abs(at - reference).max())
    exact = ((at[:, None] - points.astype(np.float64)[None]) ** 2).sum(axis=2) * products.square
    found = np.hstack([products.queries @ products[slice(a, min(a + neighbours.POINT_TILE, len(points)))].T
                       for a in range(0, len(points), neighbours.POINT_TILE)]) + products.norms[:, None]
    room = products.allowance(exact.max(axis=1))[:, None]
    assert np.all(found - room <= exact), np.max((found - room) / exact)


@pytest.mark.parametrize("n, exact_up_to, queries, imported", [
    (300, None, False, False),  # the exact search
    (300, 100, True, False),  # chosen queries: exact whatever the points
    (300, 100, False, True),  # past the exact search's size: faiss's index
])
def test_faiss_imported_only_where_its_index_is_used(n, exact_up_to, queries, imported):
    # Its import maps more address space than a small run under `ulimit -v`
    # has (it ended in a segfault): a fresh process, the example's modules
    # imported and the search run.
    import subprocess
    import sys
    if imported:
        pytest.importorskip("faiss")
    code = f"""
import sys
sys.path.insert(0, {str(EXAMPLES)!r})
import numpy as np
import neighbours, pipeline, steps
if {exact_up_to!r} is not None:
    neighbours.EXACT_NEIGHBOURS_UP_TO = {exact_up_to!r}
points = np.random.default_rng(9).normal(size=({n}, 5)).astype(np.float32)
ind, d2 = neighbours.nearest_neighbors(points, 5, 2, np.arange(0, {n}, 7) if {queries!r} else None)
assert ind.shape == ({n} if not {queries!r} else len(range(0, {n}, 7)), 5), ind.shape
print("faiss" in sys.modules)
"""
    r = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(imported), r.stdout


def test_float64_points_within_float32_ranked_as_float32(neighbours):
    # float64 input is the float32 points it rounds to, up to float32's range.
    points = np.random.default_rng(6).normal(size=(400, 4)) * 1e37
    assert_brute_neighbours(neighbours.nearest_neighbors(points, 8, 2), points.astype(np.float32), 8, np.arange(400))
