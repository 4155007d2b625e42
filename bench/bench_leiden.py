"""leiden: clustering of the shared-neighbor graph of a kNN table of
datagen.py's clustered PCs against igraph's community_leiden (200,000 cells)
and leidenalg (20,000 cells: it takes minutes at 200,000), and the
multi-resolution call against single calls. Every modularity is computed by
igraph's Graph.modularity on the same graph; ARI is against the planted
clusters."""
import importlib
import statistics
import time

import numpy as np

import harness
from bench_sharedgraph import graph, knn_table

SEEDS = range(5)
# igraph takes most of a minute per run at 200,000 cells, leidenalg minutes:
# fewer seeds, and leidenalg on a smaller graph (ours timed on it too).
IGRAPH_SEEDS = range(1)
LEIDENALG_CELLS = 20_000
RESOLUTIONS = np.array([0.2, 0.4, 0.6, 0.8, 1.0, 1.5, 2.0, 3.0], np.float32)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


class Graph:
    """The shared-neighbor graph of `num_cells` cells in both index widths, the
    planted clusters, and igraph's form of it (None without igraph)."""

    def __init__(self, num_cells, level):
        self.n = num_cells
        self.data, indices64, indptr64 = graph(num_cells, level)
        _, self.planted = knn_table(num_cells)
        self.indices, self.indptr = indices64.astype(np.int32), indptr64.astype(np.int32)
        self.indices64, self.indptr64 = indices64.astype(np.int64), indptr64.astype(np.int64)
        print(f"  {num_cells:,} cells, {len(self.data):,} stored entries", flush=True)
        try:
            import igraph as ig
        except ImportError as e:
            print(f"  igraph not available ({e}); its rows are skipped")
            self.ig = None
            return
        rows = np.repeat(np.arange(num_cells), np.diff(self.indptr64))
        upper = self.indices64 > rows
        self.ig = ig.Graph(n=num_cells, edges=np.column_stack([rows[upper], self.indices64[upper]]),
                           directed=False)
        self.ig.es["weight"] = self.data[upper].astype(np.float64)

    def ours(self, module, seed, resolution=1.0, wide=False):
        labels = np.empty(self.n, np.uint32)
        idx, ptr = (self.indices64, self.indptr64) if wide else (self.indices, self.indptr)
        module.leiden(self.data, idx, ptr, None, labels, resolution, 1, seed, False)
        return labels

    def igraph(self, seed):
        import random
        random.seed(seed)
        return np.asarray(self.ig.community_leiden(objective_function="modularity", weights="weight",
                                                   resolution=1, n_iterations=2).membership)

    def leidenalg(self, seed):
        import leidenalg as la
        return np.asarray(la.find_partition(self.ig, la.RBConfigurationVertexPartition, weights="weight",
                                            n_iterations=-1, seed=seed).membership)

    def summary(self, name, fn, seeds):
        """Median time, modularity (igraph's), ARI against the planted clusters
        and number of clusters over `seeds`."""
        from sklearn.metrics import adjusted_rand_score
        results = []
        for seed in seeds:
            s, labels = timed(lambda: fn(seed))
            results.append((s, labels))
            print(f"  {name}, {self.n:,} cells, seed {seed}: {s:.2f} s", flush=True)
        t = statistics.median(s for s, _ in results)
        q = (statistics.median(self.ig.modularity(lab.tolist(), weights="weight") for _, lab in results)
             if self.ig is not None else float("nan"))
        ari = statistics.median(adjusted_rand_score(self.planted, lab) for _, lab in results)
        clusters = statistics.median(len(np.unique(lab)) for _, lab in results)
        print(f"  {name}: {t:.2f} s, modularity {q:.4f}, ARI {ari:.3f}, {clusters} clusters", flush=True)
        return t, q, ari


def compare(report, ld, G, peer, fn, seeds):
    ours_t, ours_q, ours_ari = G.summary("sorvel leiden", lambda seed: G.ours(ld, seed), SEEDS)
    t, q, ari = G.summary(peer, fn, seeds)
    report.row(f"{G.n:,} cells, 1 thr, median of {len(SEEDS)} (peer {len(seeds)}) seeds", "leiden", ours_t,
               peer, t, f"modularity {ours_q:.4f} vs {q:.4f} ({ours_q / q:.3f}), ARI {ours_ari:.3f} vs {ari:.3f}")
    return ours_t


def run(report, args):
    ld = importlib.import_module(f"sorvel.{args.level}.leiden")
    num_cells = 1_000_000 if args.large else 200_000
    harness.fresh_mappings()
    G = Graph(num_cells, args.level)
    if G.ig is not None:
        ours_t = compare(report, ld, G, "igraph community_leiden", G.igraph, IGRAPH_SEEDS)
        try:
            import leidenalg  # noqa: F401
            small = Graph(LEIDENALG_CELLS, args.level)
            compare(report, ld, small, "leidenalg find_partition", small.leidenalg, range(1))
            del small
        except ImportError as e:
            print(f"  leidenalg not available ({e}); its rows are skipped")
    else:
        ours_t = G.summary("sorvel leiden", lambda seed: G.ours(ld, seed), SEEDS)[0]
    ours = G.ours
    data = G.data

    # Index width and level.
    s64 = statistics.median(timed(lambda: ours(ld, seed, wide=True))[0] for seed in SEEDS[:2])
    report.row(f"{num_cells:,} cells, int32 vs int64", "leiden int32", ours_t, "leiden int64", s64)
    for other in harness.other_levels(args.level):
        try:
            mod = importlib.import_module(f"sorvel.{other}.leiden")
        except ImportError:
            continue
        so = statistics.median(timed(lambda: ours(mod, seed))[0] for seed in SEEDS[:2])
        report.row(f"{num_cells:,} cells, {other} vs {args.level}", f"leiden {args.level}", ours_t,
                   f"leiden {other}", so)
    rise = harness.peak_rise(lambda: ours(ld, 0))
    if rise is not None:
        print(f"  leiden peak memory +{rise / 2**20:.0f} MiB (graph {(data.nbytes * 3) / 2**20:.0f} MiB)")

    # Many resolutions at once against one call per resolution.
    F = np.empty((len(RESOLUTIONS), num_cells), np.uint32)
    counts = np.empty(len(RESOLUTIONS), np.uint32)
    multi = lambda: ld.leiden_multiresolution(data, G.indices, G.indptr, None, F, counts, RESOLUTIONS, 1, 0, 8)
    (multi_s, _), rise = harness.with_peak_rise(lambda: timed(multi))
    singles_s, singles = timed(lambda: [ours(ld, 0, float(r)) for r in RESOLUTIONS])
    same = all(np.array_equal(F[i], singles[i]) for i in range(len(RESOLUTIONS)))
    memory = "" if rise is None else f", peak +{rise / 2**20:.0f} MiB"
    report.row(f"{num_cells:,} cells, {len(RESOLUTIONS)} resolutions, 8 thr", "leiden_multiresolution", multi_s,
               f"{len(RESOLUTIONS)} leiden calls", singles_s, f"rows identical to single calls: {same}{memory}")
