"""leiden: clustering of the shared-neighbor graph of a Gaussian-mixture kNN
table against igraph's community_leiden and leidenalg, and the
multi-resolution call against single calls. Every modularity is computed by
igraph's Graph.modularity on the same graph; ARI is against the planted
clusters."""
import importlib
import statistics
import time

import numpy as np

import harness
from bench_cellcheck import fresh_mappings, peak_rise
from bench_sharedgraph import graph, knn_table

SEEDS = range(5)
# leidenalg takes minutes per run at 200,000 cells: one seed.
LEIDENALG_SEEDS = range(1)
RESOLUTIONS = np.array([0.2, 0.4, 0.6, 0.8, 1.0, 1.5, 2.0, 3.0], np.float32)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def run(report, args):
    from sklearn.metrics import adjusted_rand_score
    ld = importlib.import_module(f"sorvel.{args.level}.leiden")
    num_cells = 1_000_000 if args.large else 200_000
    data, indices64, indptr64 = graph(num_cells)
    _, planted = knn_table(num_cells)
    indices, indptr = indices64.astype(np.int32), indptr64.astype(np.int32)
    indices64 = indices64.astype(np.int64)
    print(f"  {num_cells:,} cells, {len(data):,} stored entries", flush=True)
    fresh_mappings()

    def ours(seed, resolution=1.0, idx=indices, ptr=indptr, module=ld):
        labels = np.empty(num_cells, np.uint32)
        module.leiden(data, idx, ptr, None, labels, resolution, 1, seed, False)
        return labels

    try:
        import igraph as ig
    except ImportError as e:
        ig = None
        print(f"  igraph not available ({e}); its rows are skipped")
    quality = None
    if ig is not None:
        rows = np.repeat(np.arange(num_cells), np.diff(indptr64))
        upper = indices64 > rows
        g = ig.Graph(n=num_cells, edges=np.column_stack([rows[upper], indices64[upper]]), directed=False)
        g.es["weight"] = data[upper].astype(np.float64)
        del rows, upper

        def quality(labels):
            return g.modularity(labels.tolist(), weights="weight")

    runs = {"sorvel leiden": [], "igraph community_leiden": [], "leidenalg find_partition": []}
    for seed in SEEDS:
        s, labels = timed(lambda: ours(seed))
        runs["sorvel leiden"].append((s, labels))
        print(f"  leiden seed {seed}: {s:.2f} s", flush=True)
    if ig is not None:
        import random
        for seed in SEEDS:
            random.seed(seed)
            s, part = timed(lambda: g.community_leiden(objective_function="modularity", weights="weight",
                                                       resolution=1, n_iterations=2))
            runs["igraph community_leiden"].append((s, np.asarray(part.membership)))
            print(f"  igraph seed {seed}: {s:.2f} s", flush=True)
        try:
            import leidenalg as la
            for seed in LEIDENALG_SEEDS:
                s, part = timed(lambda: la.find_partition(g, la.RBConfigurationVertexPartition, weights="weight",
                                                          n_iterations=-1, seed=seed))
                runs["leidenalg find_partition"].append((s, np.asarray(part.membership)))
                print(f"  leidenalg seed {seed}: {s:.2f} s", flush=True)
        except ImportError as e:
            print(f"  leidenalg not available ({e}); its rows are skipped")

    summary = {}
    for name, results in runs.items():
        if not results:
            continue
        t = statistics.median(s for s, _ in results)
        q = statistics.median(quality(lab) for _, lab in results) if quality else float("nan")
        ari = statistics.median(adjusted_rand_score(planted, lab) for _, lab in results)
        clusters = statistics.median(len(np.unique(lab)) for _, lab in results)
        summary[name] = t, q, ari, clusters
        print(f"  {name}: {t:.2f} s, modularity {q:.4f}, ARI {ari:.3f}, {clusters} clusters", flush=True)
    ours_t, ours_q, ours_ari, _ = summary["sorvel leiden"]
    for peer in ("igraph community_leiden", "leidenalg find_partition"):
        if peer in summary:
            t, q, ari, _ = summary[peer]
            seeds = len(LEIDENALG_SEEDS) if peer.startswith("leidenalg") else len(SEEDS)
            report.row(f"{num_cells:,} cells, 1 thr, median of {len(SEEDS)} (peer {seeds}) seeds", "leiden", ours_t, peer, t,
                       f"modularity {ours_q:.4f} vs {q:.4f} ({ours_q / q:.3f}), ARI {ours_ari:.3f} vs {ari:.3f}")

    # Index width and level.
    s64 = statistics.median(timed(lambda: ours(seed, idx=indices64, ptr=indptr64))[0] for seed in SEEDS[:3])
    report.row(f"{num_cells:,} cells, int32 vs int64", "leiden int32", ours_t, "leiden int64", s64)
    for other in ("x86_64_v2", "x86_64_v4"):
        try:
            mod = importlib.import_module(f"sorvel.{other}.leiden")
        except ImportError:
            continue
        so = statistics.median(timed(lambda: ours(seed, module=mod))[0] for seed in SEEDS[:3])
        report.row(f"{num_cells:,} cells, {other} vs {args.level}", f"leiden {args.level}", ours_t,
                   f"leiden {other}", so)
    rise = peak_rise(lambda: ours(0))
    if rise is not None:
        print(f"  leiden peak memory +{rise / 2**20:.0f} MiB (graph {(data.nbytes * 3) / 2**20:.0f} MiB)")

    # Many resolutions at once against one call per resolution.
    F = np.empty((len(RESOLUTIONS), num_cells), np.uint32)
    counts = np.empty(len(RESOLUTIONS), np.uint32)
    multi = lambda: ld.leiden_multiresolution(data, indices, indptr, None, F, counts, RESOLUTIONS, 1, 0, 8)
    multi_s = harness.best_time(multi, repeat=3, warmup=0)
    singles_s, singles = timed(lambda: [ours(0, float(r)) for r in RESOLUTIONS])
    same = all(np.array_equal(F[i], singles[i]) for i in range(len(RESOLUTIONS)))
    rise = peak_rise(multi)
    memory = "" if rise is None else f", peak +{rise / 2**20:.0f} MiB"
    report.row(f"{num_cells:,} cells, {len(RESOLUTIONS)} resolutions, 8 thr", "leiden_multiresolution", multi_s,
               f"{len(RESOLUTIONS)} leiden calls", singles_s, f"rows identical to single calls: {same}{memory}")
