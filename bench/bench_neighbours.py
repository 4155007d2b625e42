"""The pipeline example's exact nearest-neighbour step (k = 30 of every cell,
50 principal components, clusters of skewed sizes) at 1, 3 and 8 threads
(at most the CPUs this process may use):
the blocked float32 products of examples/pipeline.py against the faiss flat
search it replaced (kept below as it was), both ranking their candidates by
the same float64 distances. Medians of interleaved runs (the host is
shared); the two tables are checked equal at every thread count."""
import os

import numpy as np

import datagen
import harness

K = 30


def faiss_exact_neighbours(example, points, k, T):
    """The exact search as it was: faiss's flat index proposes k + 1 + margin
    candidates on T threads (its BLAS's threads and its own), then the
    example's float64 ranking, and rows its rounding could misorder searched
    among all points, one block after another."""
    import faiss
    points = np.ascontiguousarray(points, np.float32)
    n, dim = points.shape
    rows = np.arange(n)
    c = min(n, k + 1 + example.NEIGHBOUR_MARGIN)
    index = faiss.IndexFlatL2(dim)
    index.add(points)
    faiss.omp_set_num_threads(T)
    searched, candidates = index.search(points, c)
    ind, d2 = example.first_by_distance_then_index(
        rows, candidates, example.fixed_order_squared_distances(points, rows, candidates), k)
    norms = np.einsum("ij,ij->i", points, points, dtype=np.float64)
    tolerance = (4 * dim + 16) * 2.0**-24 * (norms + norms.max())
    redo = np.flatnonzero(~(d2[:, k - 1] < searched[:, -1] - tolerance))
    step = max(1, (1 << 20) // n)
    for a in range(0, len(redo), step):
        r = redo[a:a + step]
        every = np.broadcast_to(np.arange(n), (len(r), n))
        ind[r], d2[r] = example.first_by_distance_then_index(
            rows[r], every, example.fixed_order_squared_distances(points, rows[r], every), k)
    return np.ascontiguousarray(ind, np.uint32), d2.astype(np.float32)


def run(report, args):
    num_cells = 95_000 if args.large else 50_000
    harness.pipeline_example()
    import neighbours as example
    points = datagen.clustered_points(num_cells, np.random.default_rng(0), dims=50)[0]
    cpus = len(os.sched_getaffinity(0))
    for threads in sorted({min(t, cpus) for t in (1, 3, 8)}):
        new = example.nearest_neighbors(points, K, threads)
        old = faiss_exact_neighbours(example, points, K, threads)
        same = all(np.array_equal(a, b) for a, b in zip(new, old))
        ours_s, old_s = harness.interleaved([lambda: example.nearest_neighbors(points, K, threads),
                                             lambda: faiss_exact_neighbours(example, points, K, threads)],
                                            runs=3, warmup=False)
        report.row(f"exact {K} nearest of {num_cells:,} x 50, {threads} thr", "blocked float32 products",
                   ours_s, "faiss IndexFlatL2 (before)", old_s,
                   f"median of 3 interleaved; {'same table' if same else 'TABLES DIFFER'}")
