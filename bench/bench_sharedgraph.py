"""sharedgraph: the shared-neighbor graph of a kNN table against the
scipy.sparse product that gives the same counts, (A + I)(A + I)^T, with the
diagonal dropped and the Jaccard weights formed."""
import importlib
import pathlib
import tempfile
import time

import numpy as np
import scipy.sparse as sp

import datagen
import harness

K = 15
KNN_FILE_TAG = "skewed30"  # names the cells() the saved tables were made from
_cache = {}


def cells(num_cells, rng):
    """PCs of 30 Gaussian clusters of skewed sizes (datagen.py) and their labels."""
    X, labels, _, _ = datagen.clustered_points(num_cells, rng, num_clusters=30, dims=50, spread=4.0)
    return X, labels


def knn_table(num_cells, k=K):
    """(table, planted labels): the k nearest neighbors of every cell, itself
    left out (exact, scikit-learn brute force); kept for the rest of the run."""
    if (num_cells, k) not in _cache:
        from sklearn.neighbors import NearestNeighbors
        rng = np.random.default_rng(0)
        X, labels = cells(num_cells, rng)
        name = f"sorvel_bench_knn_{KNN_FILE_TAG}_{num_cells}" + ("" if k == K else f"_k{k}")
        saved = pathlib.Path(tempfile.gettempdir()) / f"{name}.npy"
        if saved.exists():
            _cache[num_cells, k] = np.load(saved), labels
            return _cache[num_cells, k]
        start = time.perf_counter()
        _, idx = NearestNeighbors(n_neighbors=k + 1, n_jobs=8).fit(X).kneighbors(X)
        print(f"  kNN table of {num_cells:,} cells in {time.perf_counter() - start:.0f} s", flush=True)
        own = idx == np.arange(num_cells)[:, None]
        # Drop the cell itself (or, for exact duplicates, the last column).
        keep = ~own
        keep[~own.any(1), -1] = False
        table = idx[keep].reshape(num_cells, k).astype(np.uint32)
        _cache[num_cells, k] = table, labels
        np.save(saved, table)
    return _cache[num_cells, k]


def graph(num_cells, level, threads=8):
    """The shared-neighbor graph as (data, indices, indptr) for leiden."""
    sg = importlib.import_module(f"sorvel.{level}.sharedgraph")
    table, _ = knn_table(num_cells)
    indptr = np.empty(num_cells + 1, np.int64)
    indices, data = sg.sharedgraph(table, None, indptr, 1, None, threads)
    return data, indices, indptr


def scipy_reference(table):
    n, k = table.shape
    A = sp.csr_matrix((np.ones(n * k, np.float32), table.ravel(), np.arange(0, n * k + 1, k)), shape=(n, n))
    A = A + sp.identity(n, np.float32, format="csr")
    S = (A @ A.T).tocsr()
    S.setdiag(0)
    S.eliminate_zeros()
    S.sort_indices()
    S.data = S.data / (2 * k + 2 - S.data)
    return S


def run(report, args):
    sg = importlib.import_module(f"sorvel.{args.level}.sharedgraph")
    for num_cells, k in ((1_000_000 if args.large else 200_000, K), (50_000, 30)):
        table, _ = knn_table(num_cells, k)
        indptr = np.empty(num_cells + 1, np.int64)
        harness.fresh_mappings()
        peer_s = harness.best_time(lambda: scipy_reference(table), repeat=3, warmup=0)
        S = scipy_reference(table)
        indices, data = sg.sharedgraph(table, None, indptr, 1, None, 8)
        same = (np.array_equal(S.indptr, indptr) and np.array_equal(S.indices, indices)
                and np.array_equal(S.data, data))
        print(f"  {num_cells:,} cells, K = {k}, {len(indices):,} edges; identical to scipy: {same}",
              flush=True)
        del S
        times = {}
        for threads in (1, 8):
            times[threads] = harness.best_time(lambda: sg.sharedgraph(table, None, indptr, 1, None, threads))
            rise = harness.peak_rise(lambda: sg.sharedgraph(table, None, indptr, 1, None, threads))
            memory = "" if rise is None else f"peak +{rise / 2**20:.0f} MiB (results {(indices.nbytes + data.nbytes) / 2**20:.0f} MiB)"
            report.row(f"{num_cells:,} cells, K {k}, {threads} thr", "sharedgraph", times[threads],
                       "scipy (A+I)(A+I)^T, prune, weights", peer_s, memory)
        baseline = harness.baseline_module(args, "sharedgraph")
        if baseline is not None:
            same = all(np.array_equal(a, b) for a, b in
                       zip(baseline.sharedgraph(table, None, indptr, 1, None, 8), (indices, data)))
            for threads in (1, 8):
                # Interleaved, so that the host's load meets both alike.
                ours, theirs = harness.interleaved(
                    [lambda: sg.sharedgraph(table, None, indptr, 1, None, threads),
                     lambda: baseline.sharedgraph(table, None, indptr, 1, None, threads)])
                report.row(f"{num_cells:,} cells, K {k}, {threads} thr, baseline build", "sharedgraph",
                           ours, "sharedgraph of the baseline build", theirs, "same graph" if same else "DIFFERENT graph")
        for other in harness.other_levels(args.level):
            try:
                mod = importlib.import_module(f"sorvel.{other}.sharedgraph")
                s = harness.best_time(lambda: mod.sharedgraph(table, None, indptr, 1, None, 8))
            except ImportError:
                continue
            report.row(f"{num_cells:,} cells, K {k}, 8 thr, {other} vs {args.level}",
                       f"sharedgraph {args.level}", times[8], f"sharedgraph {other}", s)
