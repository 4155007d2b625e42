"""The example's nearest-neighbour search (examples/neighbours.py) against
scipy's exact distances: the k nearest by (distance, index), the same on
any number of threads."""
import importlib.util
import pathlib

import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture(scope="module")
def neighbours():
    spec = importlib.util.spec_from_file_location("neighbours_example", EXAMPLES / "neighbours.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# Exact nearest neighbours: the search's candidates ranked again by distances
# summed in one fixed order, ties by index, and a row whose k-th neighbour the
# search's rounding could have missed searched among all points.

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


def _duplicates(rng):
    # 40 places, 60 points at each: more coinciding points than candidates.
    return np.repeat(rng.normal(size=(40, 8)), 60, axis=0)[rng.permutation(2400)]


def _far_from_origin(rng):
    # |x|^2 near 10^6 and neighbours about 1 apart: float32's
    # |x|^2 + |y|^2 - 2 x.y is off by as much as the gaps between neighbours
    # (ranked by faiss's distances, half the rows here had other neighbours).
    return rng.normal(size=(2000, 10)) + 300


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
    np.testing.assert_allclose(d2, ref_d2, rtol=1e-6)


@pytest.mark.parametrize("backend", ["faiss", "scikit-learn"])
@pytest.mark.parametrize("margin", [None, 0, 2])
@pytest.mark.parametrize("queries", [False, True])
@pytest.mark.parametrize("make", [_grid, _duplicates, _far_from_origin, _few])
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


@pytest.mark.parametrize("backend", ["faiss", "scikit-learn"])
@pytest.mark.parametrize("make, margin", [(_duplicates, None), (_far_from_origin, 2)])
def test_rows_the_search_could_misorder_searched_among_all_points(neighbours, monkeypatch, make, margin, backend):
    with_backend(monkeypatch, backend)
    if margin is not None:
        monkeypatch.setattr(neighbours, "NEIGHBOUR_MARGIN", margin)
    widths, fixed_order = [], neighbours.fixed_order_squared_distances
    monkeypatch.setattr(neighbours, "fixed_order_squared_distances",
                        lambda p, rows, columns: widths.append(columns.shape) or fixed_order(p, rows, columns))
    points = make(np.random.default_rng(2)).astype(np.float32)
    found = neighbours.nearest_neighbors(points, 10, 2)
    assert any(width == len(points) for _, width in widths), widths
    assert_brute_neighbours(found, points, 10, np.arange(len(points)))


@pytest.mark.parametrize("c", [1, 7, 40])
@pytest.mark.parametrize("tile", [3, 16, 64])
def test_smallest_in_rows_as_in_the_whole_product(neighbours, c, tile):
    # Small integers: every product is exact in float32 whatever the tiles,
    # and ties are many (c = 40 is every column).
    rng = np.random.default_rng(3)
    x = rng.integers(-3, 4, size=(37, 5)).astype(np.float32)
    y = rng.integers(-3, 4, size=(40, 5)).astype(np.float32)
    values, columns = neighbours.smallest_in_rows(x, y, c, tile)
    whole = x.astype(np.int64) @ y.astype(np.int64).T
    assert values.shape == columns.shape == (37, c)
    np.testing.assert_array_equal(np.sort(values, axis=1), np.sort(whole, axis=1)[:, :c])
    np.testing.assert_array_equal(np.take_along_axis(whole, columns, 1), values)
    assert all(len(set(row)) == c for row in columns.tolist())


@pytest.mark.parametrize("backend", ["faiss", "scikit-learn"])
@pytest.mark.parametrize("queries", [False, True])
@pytest.mark.parametrize("block, tile", [(None, None), (48, 100)])
def test_exact_neighbours_whatever_the_threads(neighbours, monkeypatch, block, tile, queries, backend):
    # 15 clusters in 50 dimensions, off the origin. Ranked by faiss alone, 0.1%
    # to 0.3% of the indices differed here between two thread counts, and the
    # distances by up to 0.02. Small blocks and tiles: many of each per search.
    from threadpoolctl import threadpool_limits
    with_backend(monkeypatch, backend)
    if block is not None:
        monkeypatch.setattr(neighbours, "QUERY_BLOCK", block)
        monkeypatch.setattr(neighbours, "POINT_TILE", tile)
    rng = np.random.default_rng(0)
    centres = rng.normal(size=(15, 50)) * 3
    points = (centres[rng.integers(0, 15, 3000)] + rng.normal(size=(3000, 50)) + 20).astype(np.float32)
    rows = np.sort(rng.choice(3000, 500, replace=False)) if queries else None
    widths, fixed_order = [], neighbours.fixed_order_squared_distances
    monkeypatch.setattr(neighbours, "fixed_order_squared_distances",
                        lambda p, r, columns: widths.append(columns.shape) or fixed_order(p, r, columns))
    with threadpool_limits(1):
        one = neighbours.nearest_neighbors(points, 30, 1, rows)
    first_run = len(widths)
    for threads in (3, 8):
        for a, b in zip(one, neighbours.nearest_neighbors(points, 30, threads, rows)):
            np.testing.assert_array_equal(a, b)
    assert_brute_neighbours(one, points, 30, np.arange(3000) if rows is None else rows)
    # Clusters this well apart leave (almost) no row to search among all points.
    searched_all = sum(r for r, width in widths[:first_run] if width == 3000)
    assert searched_all <= 0.01 * (3000 if rows is None else 500), searched_all
