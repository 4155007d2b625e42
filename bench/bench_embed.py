"""embed: PaCMAP, LocalMAP and UMAP layouts against the pacmap package and
umap-learn, on the same neighbour table (pynndescent), the same pairs and the
same graph, with trustworthiness (k = 15) of each layout on a sample of cells.
The cells are datagen.py's principal components of 30 clusters of skewed sizes.
"""
import importlib
import time
import warnings

import numpy as np
import scipy.sparse as sp

import datagen
import harness

NUM_PCS = 50
N_NB, N_EXTRA, N_MN, N_FP = 10, 50, 5, 20
ITERATIONS = (100, 100, 250)
UMAP_K, UMAP_EPOCHS = 15, 200
A, B = 1.577, 0.895          # umap-learn's fit of min_dist 0.1, spread 1
UMAP_RUNS = 5                # interleaved runs per thread count
SAMPLE = 5_000               # trustworthiness is quadratic in time and memory


def trust(X, e, sample):
    from sklearn.manifold import trustworthiness
    return trustworthiness(X[sample], e[sample], n_neighbors=15)


def garbage(shape, dtype):
    a = np.empty(shape, dtype)
    a.view(np.uint8)[...] = 0xA5
    return a


def pacmap_args(X, nb, d2, num_threads, match_parallel=False, local=False):
    n = len(X)
    kw = dict(PCs=X, embedding=garbage((n, 2), np.float32), momentum=garbage((n, 2), np.float32),
              velocity=garbage((n, 2), np.float32), gradients=garbage((n, 2), np.float32),
              total_distances=garbage(n, np.float32),
              neighbor_pairs=garbage((n, N_NB), np.uint32),
              mid_near_pairs=garbage((n, N_MN), np.uint32),
              further_pairs=garbage((n, N_FP), np.uint32))
    for kind, w in (("neighbor", N_NB), ("mid_near", N_MN), ("further", N_FP)):
        kw[f"{kind}_pair_indices"] = garbage(2 * n * w, np.uint32)
        kw[f"{kind}_pair_indptr"] = garbage(n + 1, np.uint32)
    kw.update(neighbors=nb, distances=d2, num_neighbors=N_NB, num_extra_neighbors=N_EXTRA,
              num_mid_near_pairs=N_MN, num_further_pairs=N_FP,
              num_phase_1_iterations=ITERATIONS[0], num_phase_2_iterations=ITERATIONS[1],
              num_phase_3_iterations=ITERATIONS[2], learning_rate=1.0)
    if local:
        kw["max_distance"] = 10.0
    kw.update(seed=0, match_parallel=match_parallel, neighbors_key="neighbors",
              num_threads=num_threads)
    return kw


def as_pair_list(pairs):
    n, w = pairs.shape
    return np.column_stack([np.repeat(np.arange(n), w), pairs.ravel()]).astype(np.int32)


def neighbour_table(X, k):
    """k nearest other cells by pynndescent, Euclidean distances."""
    import pynndescent
    n = len(X)
    start = time.perf_counter()
    ind, dist = pynndescent.NNDescent(X, n_neighbors=k + 1, random_state=0,
                                      n_jobs=8).neighbor_graph
    print(f"  {n:,} cells x {X.shape[1]} PCs; kNN (k = {k}) by pynndescent in "
          f"{time.perf_counter() - start:.0f} s", flush=True)
    # Drop each cell itself (listed first, or elsewhere where distances tie).
    keep = ind != np.arange(n)[:, None]
    first = np.argsort(~keep, axis=1, kind="stable")[:, :k]
    return (np.take_along_axis(ind, first, 1).astype(np.uint32),
            np.take_along_axis(dist, first, 1).astype(np.float32))


def run(report, args):
    em = importlib.import_module(f"sorvel.{args.level}.embed")
    for threads in (2, 4):  # PaCMAP's other thread counts, for the section's header
        report.stream(threads)
    # The pacmap package needs minutes per 10^4 cells on a shared host, so its
    # comparison runs on fewer cells than UMAP's.
    n_pacmap = 100_000 if args.large else 20_000
    n_umap = 1_000_000 if args.large else 100_000
    rng = np.random.default_rng(0)
    X = datagen.clustered_points(max(n_pacmap, n_umap), rng, num_clusters=30, dims=NUM_PCS)[0]
    harness.fresh_mappings()

    Xp = X[:n_pacmap]
    nb, dist = neighbour_table(Xp, N_NB + N_EXTRA)
    sample = np.sort(rng.choice(n_pacmap, min(SAMPLE, n_pacmap), replace=False))
    bench_pacmap(report, em, Xp, nb, dist * dist, sample, n_pacmap)

    Xu = X[:n_umap]
    nb, dist = neighbour_table(Xu, UMAP_K)
    sample = np.sort(rng.choice(n_umap, min(SAMPLE, n_umap), replace=False))
    bench_umap(report, em, Xu, nb, dist, sample, n_umap)


def bench_pacmap(report, em, X, nb, d2, sample, n):
    import pacmap
    iters = sum(ITERATIONS)
    # The peer compiles on first use: warm it up on a small input, with pairs.
    m = 3000
    small_nb = np.ascontiguousarray(nb[:m, :N_NB])
    small_nb = np.where(small_nb < m, small_nb, (np.arange(m)[:, None] + 1) % m).astype(np.uint32)
    for cls in (pacmap.PaCMAP, pacmap.LocalMAP):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pair_fp = as_pair_list((np.arange(m)[:, None] + np.arange(2, 2 + N_FP)) % m)
            cls(n_components=2, n_neighbors=N_NB, pair_neighbors=as_pair_list(small_nb),
                pair_MN=as_pair_list((np.arange(m)[:, None] + 500 + np.arange(N_MN)) % m),
                pair_FP=pair_fp, num_iters=(2, 2, 12), apply_pca=False,
                random_state=0).fit_transform(X[:m], init="pca")
    for function, cls in (("pacmap", pacmap.PaCMAP), ("localmap", pacmap.LocalMAP)):
        local = function == "localmap"
        times, layouts = {}, {}
        for threads, match in ((8, False), (4, False), (2, False), (1, True), (1, False)):
            kw = pacmap_args(X, nb, d2, threads, match, local)
            call = lambda: getattr(em, function)(**kw)
            times[threads, match] = harness.best_time(call, repeat=3 if threads >= 4 else 1,
                                                      warmup=0, budget=60)
            layouts[threads, match] = kw["embedding"].copy()
            if threads == 8:
                rise = harness.peak_rise(call)
                pairs = {k: kw[f"{k}_pairs"].copy() for k in ("neighbor", "mid_near", "further")}
        peer = cls(n_components=2, n_neighbors=N_NB, MN_ratio=N_MN / N_NB, FP_ratio=N_FP / N_NB,
                   pair_neighbors=as_pair_list(pairs["neighbor"]),
                   pair_MN=as_pair_list(pairs["mid_near"]), pair_FP=as_pair_list(pairs["further"]),
                   num_iters=ITERATIONS, apply_pca=False, random_state=0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            start = time.perf_counter()
            peer_layout = peer.fit_transform(X, init="pca")
            peer_s = time.perf_counter() - start
        peer_trust = trust(X, peer_layout, sample)
        name = f"{cls.__name__} (same pairs)"
        for (threads, match), s in times.items():
            form = "serial" if threads == 1 and not match else "parallel"
            t = trust(X, layouts[threads, match], sample)
            note = (f"{form}; {s / iters * 1e3:.1f} ms/iteration; trust {t:.4f} vs {peer_trust:.4f}")
            if threads == 8 and rise is not None:
                note += f"; peak +{rise / 2**20:.0f} MiB"
            report.row(f"{function}, {threads} thr {form}", function, s, name, peer_s, note)


def umap_graph(em, nb, dist, n):
    """Fuzzy weights of the first UMAP_K neighbours, symmetrised by fuzzy union."""
    d = np.ascontiguousarray(dist[:, :UMAP_K])
    w = np.empty(d.size, np.float32)
    em.umap_fuzzy_weights(d, w, 8)
    W = sp.csr_matrix((w, nb[:, :UMAP_K].ravel().astype(np.int64),
                       np.arange(0, n * UMAP_K + 1, UMAP_K)), shape=(n, n))
    W = W + W.T - W.multiply(W.T)
    W = W.tocoo()
    W.data[W.data < W.data.max() / UMAP_EPOCHS] = 0
    W.eliminate_zeros()
    return W, d


def start_layout(X):
    """umap-learn's shape of start: two leading components fitted into [0, 10]."""
    e = X[:, :2].astype(np.float32).copy()
    e -= e.min(axis=0)
    e *= 10 / e.max(axis=0)
    return e


def bench_umap(report, em, X, nb, dist, sample, n):
    import numba
    import umap
    import umap.umap_ as uu
    from umap.layouts import optimize_layout_euclidean

    W, d = umap_graph(em, nb, dist, n)
    head, tail = W.row.astype(np.int32), W.col.astype(np.int32)
    weights = W.data.astype(np.float32)
    print(f"  UMAP graph: {len(weights):,} edges", flush=True)

    # Fuzzy weights against umap-learn's smoothing and membership strengths.
    out = np.empty(d.size, np.float32)
    uu.smooth_knn_dist(d[:1000], float(UMAP_K))   # compile
    # The peer is a parallel numba kernel: it runs on a team of the same size.
    for threads in (1, 8):
        numba.set_num_threads(threads)
        s = harness.best_time(lambda: em.umap_fuzzy_weights(d, out, threads), repeat=5)
        peer_s = harness.best_time(lambda: uu.smooth_knn_dist(d, float(UMAP_K)), repeat=3)
        report.row(f"umap_fuzzy_weights, {threads} thr", "umap_fuzzy_weights", s,
                   f"umap-learn smooth_knn_dist, {threads} numba thr", peer_s,
                   "bandwidths of the same distances")
    numba.set_num_threads(8)

    start = start_layout(X)
    eps = uu.make_epochs_per_sample(weights.astype(np.float64), UMAP_EPOCHS)
    # Compile the peer on a small graph first.
    small = head < 2000
    sm = small & (tail < 2000)
    optimize_layout_euclidean(start[:2000].copy(), start[:2000].copy(), head[sm], tail[sm], 2, 2000,
                              eps[sm], A, B, np.random.RandomState(0).randint(-2**31, 2**31 - 1, 3)
                              .astype(np.int64), parallel=True, optimizer="compatibility")

    def peer_layout():
        e = start.copy()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            optimize_layout_euclidean(e, e, head, tail, UMAP_EPOCHS, n, eps, A, B,
                                      np.random.RandomState(0).randint(-2**31, 2**31 - 1, 3)
                                      .astype(np.int64), parallel=True, optimizer="compatibility")
        return e

    def our_layout(threads):
        e = start.copy()
        em.umap_optimize(e, head, tail, weights, UMAP_EPOCHS, A, B, 1.0, 1.0, 5, 0, threads)
        return e

    # Both sides run with the stated thread count (numba's team is set, not
    # left at its default of every core); medians of interleaved runs, since
    # the host is shared.
    for threads in (8, 1):
        numba.set_num_threads(threads)
        ours_s, peer_s = [], []
        for _ in range(UMAP_RUNS):
            t0 = time.perf_counter()
            e = our_layout(threads)
            ours_s.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            peer_e = peer_layout()
            peer_s.append(time.perf_counter() - t0)
        s, ps = float(np.median(ours_s)), float(np.median(peer_s))
        t, peer_trust = trust(X, e, sample), trust(X, peer_e, sample)
        note = (f"{'serial' if threads == 1 else 'parallel'}; median of {UMAP_RUNS} interleaved; "
                f"{s / UMAP_EPOCHS * 1e3:.1f} ms/epoch; trust {t:.4f} vs {peer_trust:.4f}")
        if threads == 8:
            rise = harness.peak_rise(lambda: our_layout(threads))
            if rise is not None:
                note += f"; peak +{rise / 2**20:.0f} MiB"
        report.row(f"umap_optimize, {threads} thr", "umap_optimize", s,
                   f"umap-learn optimize_layout_euclidean, {threads} numba thr", ps, note)
    numba.set_num_threads(8)

    # End to end from the same kNN: UMAP's own graph, start and layout against
    # our weights, graph build (scipy) and layout from the same start.
    knn_i = np.ascontiguousarray(nb[:, :UMAP_K - 1]).astype(np.int64)
    knn_i = np.column_stack([np.arange(n), knn_i])
    knn_d = np.column_stack([np.zeros(n, np.float32), dist[:, :UMAP_K - 1]])
    model = umap.UMAP(n_neighbors=UMAP_K, precomputed_knn=(knn_i, knn_d, None), random_state=None,
                      n_epochs=UMAP_EPOCHS, init="pca")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t0 = time.perf_counter()
        fit = model.fit_transform(X)
        fit_s = time.perf_counter() - t0
    fit_trust = trust(X, fit, sample)

    def ours_end_to_end():
        W2, _ = umap_graph(em, nb, dist, n)
        e = start_layout(X)
        em.umap_optimize(e, W2.row.astype(np.int32), W2.col.astype(np.int32),
                         W2.data.astype(np.float32), UMAP_EPOCHS, A, B, 1.0, 1.0, 5, 0, 8)
        return e
    t0 = time.perf_counter()
    e = ours_end_to_end()
    s = time.perf_counter() - t0
    report.row("UMAP from kNN, 8 thr", "umap_fuzzy_weights + scipy + umap_optimize", s,
               "umap-learn UMAP.fit_transform (precomputed kNN)", fit_s,
               f"trust {trust(X, e, sample):.4f} vs {fit_trust:.4f}")
