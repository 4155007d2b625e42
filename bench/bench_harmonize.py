"""harmonize: Harmony against harmonypy, label transfer against scikit-learn's
KNeighborsClassifier on the same neighbour table, and row normalization against
sklearn.preprocessing.normalize."""
import importlib
import time

import numpy as np

import datagen
import harness

NUM_PCS = 50
NUM_BATCHES = 5
NUM_CLUSTERS = 100
NUM_TYPES = 30


def simulated_pcs(num_cells, rng, batch_strength=3.0):
    """PCs of a cell-type mixture in batches: (pcs, batch, cell type)."""
    pcs, cell_type, batch, _ = datagen.clustered_points(
        num_cells, rng, num_clusters=NUM_TYPES, dims=NUM_PCS, spread=6.0, num_batches=NUM_BATCHES,
        batch_strength=batch_strength)
    return pcs, batch, cell_type


def unit_rows(x):
    x = np.asarray(x, np.float32)
    n = np.linalg.norm(x, axis=1, keepdims=True)
    return np.divide(x, n, out=np.zeros_like(x), where=n > 0)


def scores(embedding, batch, cell_type, rng, sample=20_000, k=30):
    """(batch mixing, cell-type conservation) of an embedding, on unit rows, from
    the k nearest neighbours of a sample of cells: mixing is the share of
    neighbours from other batches over its expectation under perfect mixing;
    conservation the share of neighbours of the cell's own type."""
    from sklearn.neighbors import NearestNeighbors
    pick = rng.choice(len(embedding), min(sample, len(embedding)), replace=False)
    x = unit_rows(embedding[pick])
    idx = NearestNeighbors(n_neighbors=k + 1).fit(x).kneighbors(x, return_distance=False)[:, 1:]
    b, t = batch[pick], cell_type[pick]
    expected = 1 - np.sum((np.bincount(b) / len(b)) ** 2)
    return (b[idx] != b[:, None]).mean() / expected, (t[idx] == t[:, None]).mean()


def bench_harmony(report, args, hz):
    """The measured case: 100,000 cells x 50 PCs, 5 batches, K = 100, tolerances 1e-4
    (outer) and 1e-5 (clustering) with early stopping, at most 10 x 20 iterations.
    Median of interleaved runs; the clustering iterations each side ran are
    printed, so time per unit of work can be compared too."""
    import io
    import contextlib
    import pandas as pd
    import harmonypy
    from threadpoolctl import threadpool_limits
    num_cells = 1_000_000 if args.large else 100_000
    rng = np.random.default_rng(0)
    pcs, batch, cell_type = simulated_pcs(num_cells, rng)
    Z0 = unit_rows(pcs)
    Y0 = Z0[rng.choice(num_cells, NUM_CLUSTERS, replace=False)].copy()
    iterations, clustering, tolerance, clustering_tolerance = 10, 20, 1e-4, 1e-5
    meta = pd.DataFrame({"batch": batch.astype(str)})
    print(f"  {num_cells:,} cells x {NUM_PCS} PCs, {NUM_BATCHES} batches, K = {NUM_CLUSTERS}, "
          f"at most {iterations} x {clustering} iterations, tolerances {tolerance:g} / "
          f"{clustering_tolerance:g} with early stopping", flush=True)

    def ours(threads, max_iterations=iterations, max_clustering=clustering, tol=tolerance,
             clustering_tol=clustering_tolerance, verbose=False):
        Z, Y = Z0.copy(), Y0.copy()
        R = np.empty((num_cells, NUM_CLUSTERS), np.float32)
        start = time.perf_counter()
        # No BLAS thread limit: harmony sets its shares to one BLAS thread itself.
        hz.harmony(pcs, Z, Y, R, batch, NUM_BATCHES, max_iterations, max_clustering, 0.05, tol,
                   True, clustering_tol, 2.0, 0.0, 0.2, 0.1, 256, 0, verbose, threads)
        return time.perf_counter() - start, Z

    def peer(threads):
        with threadpool_limits(threads):
            start = time.perf_counter()
            ho = harmonypy.run_harmony(pcs, meta, "batch", theta=2.0, sigma=0.1, nclust=NUM_CLUSTERS,
                                       tau=0, block_size=0.05, max_iter_harmony=iterations,
                                       max_iter_kmeans=clustering, epsilon_cluster=clustering_tolerance,
                                       epsilon_harmony=tolerance, alpha=0.2, verbose=False,
                                       random_state=0, ncores=threads)
            elapsed = time.perf_counter() - start
        return elapsed, np.asarray(ho.Z_corr), list(ho.kmeans_rounds)

    # Iteration counts (the same for every thread count): ours from its progress lines.
    lines = io.StringIO()
    with contextlib.redirect_stdout(lines):
        ours(8, verbose=True)
    text = lines.getvalue().splitlines()
    our_rounds, count = [], 0
    for line in text:
        if line.startswith("Clustering iteration"):
            count += 1
        elif line.startswith("Completed"):
            our_rounds.append(count)
            count = 0
    peer_rounds = peer(8)[2]
    print(f"  clustering iterations per outer iteration: ours {our_rounds} = {sum(our_rounds)}, "
          f"harmonypy {peer_rounds} = {sum(peer_rounds)}", flush=True)

    base = scores(pcs, batch, cell_type, np.random.default_rng(1))
    print(f"  uncorrected: mixing {base[0]:.3f}, conservation {base[1]:.3f}", flush=True)
    runs = 5
    for threads in (1, 8):
        t_ours, t_peer = [], []
        for _ in range(runs):  # interleaved, so both see the same load
            t, Z_ours = ours(threads)
            t_ours.append(t)
            t, Z_peer, _ = peer(threads)
            t_peer.append(t)
        s_ours = scores(Z_ours, batch, cell_type, np.random.default_rng(1))
        s_peer = scores(Z_peer, batch, cell_type, np.random.default_rng(1))
        med, med_peer = float(np.median(t_ours)), float(np.median(t_peer))
        report.row(f"harmony, {num_cells:,} cells, {threads} thr (median of {runs})", "harmony", med,
                   f"harmonypy (ncores={threads})", med_peer,
                   f"mixing {s_ours[0]:.3f} vs {s_peer[0]:.3f}, conservation {s_ours[1]:.3f} vs "
                   f"{s_peer[1]:.3f}; {sum(our_rounds)} vs {sum(peer_rounds)} clustering iterations")
        report.row(f"harmony per clustering iteration run (total / count), {threads} thr", "harmony",
                   med / sum(our_rounds), "harmonypy", med_peer / sum(peer_rounds))
    _, rise = harness.with_peak_rise(lambda: ours(8))
    _, rise_peer = harness.with_peak_rise(lambda: peer(8))
    if rise is not None and rise_peer is not None:
        print(f"  peak memory above inputs: ours {rise / 1e6:.0f} MB, harmonypy {rise_peer / 1e6:.0f} MB",
              flush=True)
        report.row("harmony peak memory (MB, as time column = MB/1000 s)", "harmony", rise / 1e9,
                   "harmonypy", rise_peer / 1e9, "lower is better; ratio = peer/ours")
    # Ours per stage, from runs forced to fixed counts (no early stop), medians.
    never = -np.inf
    for threads in (1, 8):
        base_t, clus_t, corr_t = [], [], []
        for _ in range(3):
            base_t.append(ours(threads, 1, 1, never, never)[0])
            clus_t.append(ours(threads, 1, 11, never, never)[0])
            corr_t.append(ours(threads, 4, 1, never, never)[0])
        b, c, r = (float(np.median(x)) for x in (base_t, clus_t, corr_t))
        per_clustering = (c - b) / 10
        print(f"  ours, {threads} thr: {harness.fmt_time(per_clustering)} per clustering iteration, "
              f"{harness.fmt_time((r - b) / 3 - per_clustering)} per correction (with reassignment "
              "and the copies into and out of cell order)", flush=True)
    penalty_effect(report, hz, num_cells // 4)


def penalty_effect(report, hz, num_cells):
    """Batch effects stronger than the cell-type differences: clusters form by
    batch unless the diversity penalty (theta) breaks them up."""
    import pandas as pd
    import harmonypy
    from threadpoolctl import threadpool_limits
    rng = np.random.default_rng(4)
    pcs, batch, cell_type = simulated_pcs(num_cells, rng, batch_strength=12.0)
    Z0 = unit_rows(pcs)
    Y0 = Z0[rng.choice(num_cells, NUM_CLUSTERS, replace=False)].copy()
    base = scores(pcs, batch, cell_type, np.random.default_rng(1))
    print(f"  strong batch effects, {num_cells:,} cells: uncorrected mixing {base[0]:.3f}, "
          f"conservation {base[1]:.3f}", flush=True)
    for theta in (0.0, 2.0, 4.0):
        Z, Y = Z0.copy(), Y0.copy()
        R = np.empty((num_cells, NUM_CLUSTERS), np.float32)
        start = time.perf_counter()
        hz.harmony(pcs, Z, Y, R, batch, NUM_BATCHES, 10, 20, 0.05, 1e-4, True, 1e-5, theta, 0.0, 0.2,
                   0.1, 256, 0, False, 8)
        t = time.perf_counter() - start
        with threadpool_limits(8):
            start = time.perf_counter()
            # The same tolerances as ours (the peer's defaults are 1e-2 and 1e-3).
            ho = harmonypy.run_harmony(pcs, pd.DataFrame({"batch": batch.astype(str)}), "batch",
                                       theta=theta, sigma=0.1, nclust=NUM_CLUSTERS,
                                       max_iter_harmony=10, max_iter_kmeans=20,
                                       epsilon_harmony=1e-4, epsilon_cluster=1e-5, verbose=False,
                                       random_state=0, ncores=8)
            t_peer = time.perf_counter() - start
        s_ours = scores(Z, batch, cell_type, np.random.default_rng(1))
        s_peer = scores(np.asarray(ho.Z_corr), batch, cell_type, np.random.default_rng(1))
        report.row(f"strong batch effects, theta {theta:g}, tolerances 1e-4 / 1e-5, 8 thr",
                   "harmony", t, "harmonypy", t_peer,
                   f"mixing {s_ours[0]:.3f} vs {s_peer[0]:.3f}, conservation {s_ours[1]:.3f} vs "
                   f"{s_peer[1]:.3f}")


def bench_label_transfer(report, args, hz):
    import scipy.sparse as sp
    from sklearn.neighbors import KNeighborsClassifier
    num_query, num_reference, k = 1_000_000, 200_000, 30
    rng = np.random.default_rng(2)
    types = datagen.skewed_labels(num_reference, 50, rng, sigma=0.8).astype(np.uint32)
    # Neighbours cluster in one part of the reference, as real neighbours do.
    centre = rng.integers(0, num_reference, num_query)
    neighbors = ((centre[:, None] + rng.integers(-300, 300, (num_query, k))) % num_reference).astype(np.uint32)
    out = [np.empty(num_query, np.uint32), np.empty(num_query, np.float32),
           np.empty(num_query, np.uint32), np.empty(num_query, np.float32)]
    # The same table for scikit-learn, as a precomputed distance graph.
    distances = np.tile(np.arange(1, k + 1, dtype=np.float64), num_query)
    graph = sp.csr_matrix((distances, neighbors.ravel().astype(np.int64),
                           np.arange(0, num_query * k + 1, k)), shape=(num_query, num_reference))
    clf = KNeighborsClassifier(n_neighbors=k, weights="uniform", metric="precomputed")
    # Fitting a precomputed metric only stores the labels; any graph of the right shape serves.
    clf.fit(sp.csr_matrix((np.ones(num_reference), np.arange(num_reference), np.arange(num_reference + 1)),
                          shape=(num_reference, num_reference)), types)

    def peer():
        labels = clf.predict(graph)
        proba = clf.predict_proba(graph)
        return labels, proba

    peer_s = harness.best_time(peer, repeat=2, warmup=0)
    labels, proba = peer()
    for threads in (1, 8):
        s = harness.best_time(lambda: hz.label_transfer(neighbors, types, 50, *out, threads))
        agree = (out[0] == labels).mean()
        conf = np.abs(out[1] - proba.max(axis=1)).max()
        report.row(f"label_transfer, 1,000,000 x {k}, 50 types, {threads} thr", "label_transfer", s,
                   "KNeighborsClassifier predict + predict_proba", peer_s,
                   f"labels agree {agree:.4%}, max confidence difference {conf:.1e}")


def bench_normalize_rows(report, args, hz):
    from sklearn.preprocessing import normalize
    rng = np.random.default_rng(3)
    x = rng.lognormal(0, 0.8, (1_000_000, 50)).astype(np.float32)
    out = np.empty_like(x)
    peer_s = harness.best_time(lambda: normalize(x, norm="l2", copy=True))
    for threads in (1, 8):
        s = harness.best_time(lambda: hz.normalize_rows(x, out, threads, False))
        report.row(f"normalize_rows, 1,000,000 x 50, {threads} thr", "normalize_rows", s,
                   "sklearn normalize", peer_s,
                   report.share(2 * x.nbytes, s, threads) + " (read + write)")
    np.testing.assert_allclose(out, normalize(x), rtol=1e-5)


def run(report, args):
    hz = importlib.import_module(f"sorvel.{args.level}.harmonize")
    harness.fresh_mappings()
    bench_normalize_rows(report, args, hz)
    bench_label_transfer(report, args, hz)
    bench_harmony(report, args, hz)
