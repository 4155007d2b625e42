"""One single-cell analysis through every module of sorvel's native core.

    python examples/pipeline.py                  # 50,000 generated cells x 20,000 genes
    python examples/pipeline.py --cells 5000     # a smaller generated dataset
    python examples/pipeline.py data.h5ad --batch-key batch --type-key cell_type

Generated data (cell types with their own gene programmes, three batches,
planted doublets and low-quality cells) is written as an annotated-matrix HDF5
file and read back like any other such file. Then: quality control, doublet
detection, normalization, highly variable genes, principal components, batch
correction, a shared-nearest-neighbour graph, Leiden clusters, UMAP and PaCMAP
layouts, pseudobulk with TMM factors and marker genes, and a figure.

Principal components come from scikit-learn and nearest neighbours from faiss
(scikit-learn when faiss is not installed); everything else is sorvel.
"""
import argparse
import importlib
import os
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import annotated  # noqa: E402
import simulated  # noqa: E402

# CPU flags each x86-64 level needs beyond the previous one.
LEVEL_FLAGS = {
    "x86_64_v2": {"cx16", "lahf_lm", "popcnt", "sse4_1", "sse4_2", "ssse3"},
    "x86_64_v3": {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"},
    "x86_64_v4": {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"},
}
MODULES = ("kernelkit", "cellcheck", "doublets", "normalize", "varigene", "harmonize",
           "sharedgraph", "leiden", "embed", "groupstats", "libscale", "labels", "hdf5")


def highest_level():
    """The highest level sub-package this CPU runs."""
    try:
        with open("/proc/cpuinfo") as f:
            flags = next((set(line.split(":", 1)[1].split()) for line in f if line.startswith("flags")), set())
    except OSError:
        flags = set()
    best, needed = "x86_64_v2", set()
    for level, extra in LEVEL_FLAGS.items():
        needed |= extra
        if needed <= flags:
            best = level
    return best


def load_modules(level):
    return argparse.Namespace(**{m: importlib.import_module(f"sorvel.{level}.{m}") for m in MODULES})


class Steps:
    """Prints each step with its time as it ends, and keeps the times."""

    def __init__(self, quiet=False):
        self.times, self.quiet = {}, quiet

    def __call__(self, name):
        steps = self

        class _Step:
            def __enter__(self):
                self.start = time.perf_counter()

            def __exit__(self, *exc):
                if exc[0] is None:
                    elapsed = time.perf_counter() - self.start
                    steps.times[name] = elapsed
                    if not steps.quiet:
                        print(f"  {name:<44s}{elapsed:8.2f} s", flush=True)
        return _Step()

    def say(self, text):
        if not self.quiet:
            print(text, flush=True)


# ---------------------------------------------------------------------------
# Conversions between modules, as a caller writes them.

def same_index_type(indices, indptr):
    """The modules take indices and indptr of one type: int32 while the entries
    fit, int64 beyond."""
    t = np.int32 if int(indptr[-1]) < 2**31 and indices.dtype.itemsize <= 4 else np.int64
    return indices.astype(t, copy=False), indptr.astype(t, copy=False)


def csr_rows(kk, data, indices, indptr, rows, T):
    """Rows `rows` of a CSR matrix, gathered with kernelkit: the row offsets by
    a cumulative sum, the entries through a position per entry."""
    rows = np.asarray(rows, np.int64)
    starts = indptr[rows].astype(np.int64)
    lengths = indptr[rows + 1].astype(np.int64) - starts
    new_indptr = np.zeros(len(rows) + 1, np.int64)
    np.cumsum(lengths, out=new_indptr[1:])
    positions = np.arange(new_indptr[-1], dtype=np.int64)
    positions -= np.repeat(new_indptr[:-1] - starts, lengths)
    return gather(kk, data, positions, T), gather(kk, indices, positions, T), new_indptr.astype(indptr.dtype)


def as_unsigned(a):
    """The gathers move 4- or 8-byte unsigned elements: other types of those
    widths are viewed as such, narrower ones widened first."""
    if a.dtype.itemsize not in (4, 8):
        a = a.astype(np.float64 if a.dtype.kind == "f" else np.int64)
    return np.ascontiguousarray(a).view(np.uint32 if a.dtype.itemsize == 4 else np.uint64)


def gather(kk, values, rows, T):
    """values[rows] for a vector or the rows of a matrix, by kernelkit."""
    source = as_unsigned(values)
    rows = np.asarray(rows, np.int64)
    out = np.empty((len(rows),) + source.shape[1:], source.dtype)
    if source.ndim == 1:
        kk.parallel_subset_1d_threadpar(source, rows, out, T)
    else:
        kk.parallel_subset_2d_threadpar(source, rows, out, T)
    wide = values.dtype if values.dtype.itemsize in (4, 8) else (np.float64 if values.dtype.kind == "f" else np.int64)
    return out.view(wide)


def groups_of(labels, num_groups):
    """(group_indices, group_ends) for groupstats: the rows of each group in
    turn, and where each group's run ends."""
    order = np.argsort(labels, kind="stable").astype(np.uint32)
    ends = np.cumsum(np.bincount(labels, minlength=num_groups)).astype(np.uint32)
    return order, ends


def nearest_neighbors(points, k, T):
    """The k nearest other points of every point and their squared distances:
    (uint32 table, float32 distances). A point listed among its own results
    (it need not be first when points coincide) is dropped."""
    points = np.ascontiguousarray(points, np.float32)
    try:
        import faiss
        faiss.omp_set_num_threads(T)
        index = faiss.IndexFlatL2(points.shape[1])
        index.add(points)
        d2, ind = index.search(points, k + 1)
    except ImportError:
        from sklearn.neighbors import NearestNeighbors
        d, ind = NearestNeighbors(n_neighbors=k + 1, n_jobs=T).fit(points).kneighbors(points)
        d2 = (d * d).astype(np.float32)
    is_self = ind == np.arange(len(points))[:, None]
    keep = np.argsort(is_self, axis=1, kind="stable")[:, :k]
    ind = np.take_along_axis(ind, keep, axis=1)
    d2 = np.maximum(np.take_along_axis(d2, keep, axis=1), 0)
    return np.ascontiguousarray(ind, np.uint32), np.ascontiguousarray(d2, np.float32)


def graph_of_kept_cells(indptr, indices, data, cells):
    """A graph that sharedgraph numbered by the full dataset's rows (through
    cellchecked_to_full_map) back in the kept cells' numbering: their rows,
    and every column through the inverse map."""
    starts, ends = indptr[cells], indptr[cells + 1]
    lengths = ends - starts
    new_indptr = np.zeros(len(cells) + 1, np.int64)
    np.cumsum(lengths, out=new_indptr[1:])
    positions = np.arange(new_indptr[-1]) - np.repeat(new_indptr[:-1] - starts, lengths)
    inverse = np.full(len(indptr) - 1, -1, np.int64)
    inverse[cells] = np.arange(len(cells))
    return new_indptr, inverse[indices[positions]], data[positions]


def leiden_graph(indptr, indices, data):
    """sharedgraph gives uint32 columns and int64 offsets; leiden takes one
    signed type for both, and writable float32 weights."""
    t = np.int32 if len(indptr) < 2**31 and indptr[-1] < 2**31 else np.int64
    return (np.array(data, np.float32), np.ascontiguousarray(indices, dtype=t),
            np.ascontiguousarray(indptr, dtype=t))


def umap_edges(em, neighbors, squared_distances, num_epochs, T):
    """UMAP's edges from the neighbour table: fuzzy weights per row, their
    fuzzy union with the transpose, edges too weak to be sampled in any epoch
    dropped, and the weights scaled to sampling probabilities (the strongest
    edge sampled every epoch)."""
    n, k = neighbors.shape
    distances = np.sqrt(squared_distances)
    w = np.empty(n * k, np.float32)
    em.umap_fuzzy_weights(distances, w, T)
    W = sp.csr_matrix((w, neighbors.ravel().astype(np.int64), np.arange(0, n * k + 1, k)), shape=(n, n))
    W = (W + W.T - W.multiply(W.T)).tocoo()
    strong = W.data >= W.data.max() / num_epochs
    head, tail, weight = W.row[strong], W.col[strong], W.data[strong]
    return head.astype(np.int32), tail.astype(np.int32), (weight / weight.max()).astype(np.float32)


def pacmap_arrays(PCs, neighbors, squared_distances, num_neighbors=10, num_mid_near=5, num_further=20):
    """Every array pacmap fills or works in: the layout and its optimiser
    state, the three pair tables and their per-cell lists."""
    n = PCs.shape[0]
    e = lambda *shape, dtype=np.float32: np.empty(shape, dtype)
    kw = dict(PCs=np.ascontiguousarray(PCs, np.float32), embedding=e(n, 2), momentum=e(n, 2),
              velocity=e(n, 2), gradients=e(n, 2), total_distances=e(n))
    for kind, width in (("neighbor", num_neighbors), ("mid_near", num_mid_near), ("further", num_further)):
        kw[f"{kind}_pairs"] = e(n, width, dtype=np.uint32)
        kw[f"{kind}_pair_indices"] = e(2 * n * width, dtype=np.uint32)
        kw[f"{kind}_pair_indptr"] = e(n + 1, dtype=np.uint32)
    kw.update(neighbors=neighbors, distances=squared_distances, num_neighbors=num_neighbors,
              num_extra_neighbors=neighbors.shape[1] - num_neighbors, num_mid_near_pairs=num_mid_near,
              num_further_pairs=num_further)
    return kw


# ---------------------------------------------------------------------------
# Small statistics.

def smooth(x, y, bins=40):
    """A running fit of y on x: means of y in quantile bins of x, interpolated."""
    edges = np.quantile(x, np.linspace(0, 1, bins + 1))
    which = np.clip(np.searchsorted(edges, x, side="right") - 1, 0, bins - 1)
    count = np.bincount(which, minlength=bins)
    ok = count > 0
    cx = np.bincount(which, x, bins)[ok] / count[ok]
    cy = np.bincount(which, y, bins)[ok] / count[ok]
    return np.interp(x, cx, cy)


def batch_mixing(neighbors, batch):
    """Share of each cell's neighbours from another batch, over the share
    expected if batches were mixed at random (1: fully mixed)."""
    other = (batch[neighbors] != batch[:, None]).mean()
    expected = 1 - np.sum((np.bincount(batch) / len(batch)) ** 2)
    return float(other / expected) if expected > 0 else float("nan")


# ---------------------------------------------------------------------------
# The pipeline.

def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("input", nargs="?", help="an annotated-matrix HDF5 file (default: generated data)")
    p.add_argument("--cells", type=int, default=50_000, help="generated cells (default 50,000)")
    p.add_argument("--genes", type=int, default=20_000, help="generated genes (default 20,000)")
    p.add_argument("--batch-key", default=None, help="obs column of the batches (generated: batch)")
    p.add_argument("--type-key", default=None, help="obs column of known cell types, for the ARI")
    p.add_argument("--doublet-rate", type=float, default=0.05,
                   help="expected share of doublets, called by score (-1: score above the median "
                        "simulated doublet's)")
    p.add_argument("--out", default=os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                                 "build", "pipeline"),
                   help="folder of the figure and the generated file (default: build/pipeline)")
    p.add_argument("--keep-file", action="store_true", help="keep the generated HDF5 file")
    p.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    p.add_argument("--level", default=None, help="level sub-package (default: the highest the CPU runs)")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--quiet", action="store_true")
    return p.parse_args(argv)


def run(argv=None):
    args = parse(argv)
    T = max(1, args.threads)
    level = args.level or highest_level()
    m = load_modules(level)
    kk = m.kernelkit
    step = Steps(args.quiet)
    os.makedirs(args.out, exist_ok=True)
    result = {"level": level}
    step.say(f"sorvel pipeline on {level}, {T} threads")

    # --- 1. Data ---------------------------------------------------------------
    truth = None
    if args.input is None:
        path = os.path.join(args.out, "generated.h5ad")
        with step(f"generate {args.cells:,} cells x {args.genes:,} genes"):
            g = simulated.generate(args.cells, args.genes, seed=args.seed, threads=T)
        with step("write the annotated-matrix file (h5py)"):
            annotated.write(path, g["data"], g["indices"], g["indptr"], (args.cells, args.genes),
                            g["cell_names"], g["gene_names"],
                            {"batch": (g["batch"], g["batch_names"]),
                             "cell_type": (g["cell_type"], g["type_names"]),
                             "planted_doublet": g["doublet"].astype(np.uint8)})
            truth = g
            del g
        batch_key, type_key = "batch", "cell_type"
    else:
        path, batch_key, type_key = args.input, args.batch_key, args.type_key
    with step("read the file (hdf5.read_all_datasets)"):
        data, indices, indptr, shape, cell_names, gene_names, obs, by_h5py = annotated.read(
            m.hdf5, path, [batch_key, type_key, "planted_doublet"], T)
    if truth is not None:
        assert np.array_equal(indptr, truth["indptr"]) and np.array_equal(data, truth["data"])
        if not args.keep_file:
            os.remove(path)
    n_all, G = shape
    indices, indptr = same_index_type(indices, indptr)
    step.say(f"    {n_all:,} cells x {G:,} genes, {len(data):,} stored counts")
    if by_h5py:
        step.say(f"    read by h5py (compressed or compact): {', '.join(by_h5py)}")

    def codes(column):
        if column not in obs:
            return None, None
        value = obs[column]
        if isinstance(value, tuple):
            return np.asarray(value[0]).astype(np.int64), value[1]
        names, inverse = np.unique(np.asarray(value), return_inverse=True)
        return inverse.astype(np.int64), [str(v) for v in names]

    batch_all, batch_names = codes(batch_key)
    if batch_all is None:
        batch_all, batch_names = np.zeros(n_all, np.int64), ["all"]
    type_all, type_names = codes(type_key)
    planted_all = obs["planted_doublet"].astype(bool) if "planted_doublet" in obs else None

    # --- 2. Quality control, filtering, doublets --------------------------------
    with step("quality control (cellcheck, kernelkit)"):
        mt_genes = np.array([name.upper().startswith("MT-") for name in gene_names], np.uint8)
        num_counts = np.empty(n_all, np.uint32)
        num_genes = np.empty(n_all, np.uint32)
        mito_fraction = np.empty(n_all, np.float32)
        m.cellcheck.cellcheck_metrics_csr(data, indices, indptr, mt_genes, num_counts, num_genes,
                                          mito_fraction, T)
        mito_ok = np.empty(n_all, np.uint8)
        m.cellcheck.mito_mask_csr(data, indices, indptr, mt_genes, 0.15, mito_ok, T)
        malat1 = [i for i, name in enumerate(gene_names) if name.upper() == "MALAT1"]
        malat1_ok = np.ones(n_all, np.uint8)
        if malat1:
            m.cellcheck.malat1_mask_csr_check(indices, indptr, malat1[0], malat1_ok, T)
        genes_ok = np.empty(n_all, np.uint8)
        kk.getnnz_at_least_threshold_csr(indptr, 200, genes_ok, T)
        counts_ok = np.empty(n_all, np.uint8)
        kk.get_count_at_least_threshold_csr(data, indptr, 500, counts_ok, T)
        passed = (mito_ok & malat1_ok & genes_ok & counts_ok).astype(bool)
        qc_kept = np.flatnonzero(passed)
        result["qc_removed"] = {"high mitochondrial fraction": int((mito_ok == 0).sum()),
                                "no MALAT1": int((malat1_ok == 0).sum()),
                                "under 200 genes": int((genes_ok == 0).sum()),
                                "under 500 counts": int((counts_ok == 0).sum())}
    with step("filter the cells (kernelkit gathers)"):
        q_data, q_indices, q_indptr = csr_rows(kk, data, indices, indptr, qc_kept, T)
        q_batch = gather(kk, batch_all, qc_kept, T)
        n_q = len(qc_kept)

    with step("doublet scores and calls (doublets)"):
        detected = np.zeros(G, np.uint32)
        kk.bin_count(q_indices, detected, T)
        K = min(500, G)
        dc, genes, dist = np.empty(K, np.uint32), np.empty(K, np.uint32), np.empty(K, np.float32)
        k = m.doublets.get_varigenes(detected, dc, genes, dist, n_q, G, K)
        Y = sp.csr_matrix((q_data, q_indices, q_indptr), shape=(n_q, G))[:, genes[:k]]
        Y.sort_indices()
        y_indices, y_indptr = same_index_type(Y.indices, Y.indptr)
        obs_pairs = np.empty((k, k), np.uint32)
        m.doublets.compute_obs(dc[:k], y_indices, y_indptr, obs_pairs, T)
        S = np.empty((k, k), np.float32)
        m.doublets.compute_S(obs_pairs, dc[:k], n_q, S, T)
        scores = np.empty(n_q, np.float32)
        m.doublets.compute_cxds(y_indices, y_indptr, S, scores, T)
        max_nnz = m.doublets.get_simulated_doublets_max_nnz(y_indptr, n_q, args.seed)
        sim_indices, sim_indptr = np.empty(max_nnz, y_indices.dtype), np.empty(n_q + 1, y_indptr.dtype)
        m.doublets.simulate_doublets(Y.data, y_indices, y_indptr, sim_indices, sim_indptr, n_q, args.seed)
        sim_scores = np.empty(n_q, np.float32)
        m.doublets.compute_cxds(sim_indices, sim_indptr, S, sim_scores, T)
        singlet = np.empty(n_q, np.uint8)
        order = np.empty(n_q, np.uint32)
        # The median of the simulated doublets' scores is the threshold; with an
        # expected doublet rate given, the top-scoring cells at that rate are called.
        m.doublets.call_doublets(scores, float(np.median(sim_scores)), None, order, singlet, None,
                                 args.doublet_rate, T)
        singlet = singlet.astype(bool)
        del Y, obs_pairs

    with step("drop the doublets (kernelkit gathers)"):
        keep = np.flatnonzero(singlet)
        cells = qc_kept[keep]                      # final cells as rows of the file
        c_data, c_indices, c_indptr = csr_rows(kk, q_data, q_indices, q_indptr, keep, T)
        batch = gather(kk, q_batch, keep, T)
        n = len(cells)
        del q_data, q_indices
    result.update(cells_read=n_all, cells_after_qc=n_q, doublets_called=int(n_q - n), cells_kept=n)
    if planted_all is not None:
        from sklearn.metrics import roc_auc_score
        planted = planted_all[qc_kept]
        result["doublet_auroc"] = float(roc_auc_score(planted, scores)) if 0 < planted.sum() < n_q else float("nan")
        result["doublets_planted"] = int(planted.sum())
        result["doublets_found"] = int((planted & ~singlet).sum())

    # --- 3. Normalization, genes, components, batches ----------------------------
    with step("normalize (normalize)"):
        normalized = np.empty(len(c_data), np.float32)
        row_sums = np.empty(n, np.uint64)
        m.normalize.normalize_csr(c_data, c_indices, c_indptr, None, normalized, row_sums, n, 1, T)

    with step("highly variable genes (varigene)"):
        num_batches = len(batch_names)
        ranks, in_top = [], np.zeros(G, np.int64)
        top = min(2000, G)
        for b in range(num_batches):
            members = np.flatnonzero(batch == b).astype(np.int64)
            N = len(members)
            if N < 3:
                continue
            mean, var = np.empty(G, np.float32), np.empty(G, np.float32)
            nonzero = np.empty(G, np.uint32)
            m.varigene.gene_mean_and_variance_csr(c_data, c_indices, c_indptr, members, N, G, mean, var,
                                                  nonzero, T)
            ok = var > 0
            fitted = np.zeros(G)
            fitted[ok] = smooth(np.log10(mean[ok]), np.log10(var[ok]))
            std = np.sqrt(10.0 ** fitted)
            clip = np.where(ok, mean + std * np.sqrt(N), 0).astype(np.float32)
            sums, squares = np.empty(G, np.float32), np.empty(G, np.float32)
            m.varigene.clipped_sum_csr(c_data, c_indices, c_indptr, N, G, members, clip, sums, squares, T)
            with np.errstate(divide="ignore", invalid="ignore"):
                standard = (N * mean.astype(np.float64) ** 2 + squares - 2 * mean * sums) / ((N - 1) * std**2)
            standard[~ok] = 0
            rank = np.empty(G)
            rank[np.argsort(-standard, kind="stable")] = np.arange(G)
            ranks.append(rank)
            in_top += rank < top
        median_rank = np.median(np.array(ranks), axis=0)
        hvg = np.lexsort((median_rank, -in_top))[:top]
        hvg.sort()

    with step("principal components (scikit-learn)"):
        from sklearn.decomposition import PCA
        L = sp.csr_matrix((normalized, c_indices, c_indptr), shape=(n, G))[:, hvg].toarray()
        L -= L.mean(axis=0)
        sd = L.std(axis=0)
        L /= np.where(sd > 0, sd, 1)
        np.clip(L, -10, 10, out=L)
        num_pcs = min(50, n - 1, len(hvg))
        PCs = PCA(num_pcs, svd_solver="randomized", random_state=args.seed).fit_transform(L)
        PCs = np.ascontiguousarray(PCs, np.float32)
        del L

    batch32 = batch.astype(np.uint32)
    if num_batches > 1:
        with step("batch correction (harmonize)"):
            from sklearn.cluster import KMeans
            Z = np.empty_like(PCs)
            m.harmonize.normalize_rows(PCs, Z, T, False)
            K_h = int(min(100, max(2, round(n / 30))))
            centres = KMeans(K_h, init="random", n_init=1, max_iter=10, random_state=args.seed).fit(Z).cluster_centers_
            Y_h = np.empty((K_h, num_pcs), np.float32)
            m.harmonize.normalize_rows(np.ascontiguousarray(centres, np.float32), Y_h, T, False)
            R = np.empty((n, K_h), np.float32)
            m.harmonize.harmony(PCs, Z, Y_h, R, batch32, num_batches, 10, 20, 0.05, 1e-4, True, 1e-5,
                                2.0, 0.0, 0.2, 0.1, 128, args.seed, False, T)
            corrected = Z
    else:
        corrected = PCs

    # --- 4. Neighbours, graph, clusters, layouts ---------------------------------
    with step("nearest neighbours (faiss)"):
        nb, nb_d2 = nearest_neighbors(corrected, 30, T)

    with step("shared-neighbour graph (sharedgraph)"):
        full_indptr = np.empty(n_all + 1, np.int64)
        g_indices, g_data = m.sharedgraph.sharedgraph(np.ascontiguousarray(nb[:, :20]), cells,
                                                      full_indptr, 1, "neighbors", T)
        graph = leiden_graph(*graph_of_kept_cells(full_indptr, g_indices, g_data, cells))

    with step("Leiden clusters (leiden)"):
        clusters = np.empty(n, np.uint32)
        num_clusters, _, _ = m.leiden.leiden(*graph, nb, clusters, 1.0, 10, args.seed, False)

    resolutions = np.array([0.25, 0.5, 1.0, 2.0], np.float32)
    with step(f"Leiden at {len(resolutions)} resolutions (leiden_multiresolution)"):
        multi = np.empty((len(resolutions), n), np.uint32)
        multi_counts = np.empty(len(resolutions), np.uint32)
        m.leiden.leiden_multiresolution(*graph, nb, multi, multi_counts, resolutions, 10, args.seed, T)

    num_epochs = 200 if n > 10_000 else 500
    with step("UMAP layout (embed)"):
        head, tail, weight = umap_edges(m.embed, np.ascontiguousarray(nb[:, :15]),
                                        np.ascontiguousarray(nb_d2[:, :15]), num_epochs, T)
        umap = np.ascontiguousarray(corrected[:, :2], np.float32).copy()
        m.embed.umap_optimize(umap, head, tail, weight, num_epochs, 1.577, 0.895, 1.0, 1.0, 5, args.seed, T)

    with step("PaCMAP layout (embed)"):
        kw = pacmap_arrays(corrected, nb, nb_d2)
        m.embed.pacmap(**kw, num_phase_1_iterations=100, num_phase_2_iterations=100,
                       num_phase_3_iterations=250, learning_rate=1.0, seed=args.seed,
                       match_parallel=False, neighbors_key="neighbors", num_threads=T)
        pacmap = kw["embedding"]

    # --- 5. Pseudobulk, TMM, markers ---------------------------------------------
    C = int(num_clusters)
    with step("pseudobulk per cluster and batch (groupstats)"):
        sample = clusters.astype(np.int64) * num_batches + batch
        sizes = np.bincount(sample, minlength=C * num_batches)
        present = np.flatnonzero(sizes >= 10)
        renumber = np.full(C * num_batches, -1)
        renumber[present] = np.arange(len(present))
        member = renumber[sample] >= 0
        gi, ge = groups_of(renumber[sample][member], len(present))
        gi = np.flatnonzero(member).astype(np.uint32)[gi]
        pseudobulk = np.empty((len(present), G), np.uint32)
        m.groupstats.groupby_sum_csr(c_data, c_indices, c_indptr, gi, ge, pseudobulk, T)

    with step("TMM factors (libscale)"):
        library = pseudobulk.sum(axis=1, dtype=np.uint64)
        with np.errstate(divide="ignore", invalid="ignore"):
            upper = np.quantile(pseudobulk / library[:, None].astype(np.float64), 0.75, axis=1)
        ref = int(np.argmin(np.abs(upper - upper.mean())))
        effective = np.empty(len(present), np.float32)
        m.libscale.calc_libscale(pseudobulk, 0.3, 0.05, -1e10, ref, effective, library, T)

    with step("marker genes (groupstats)"):
        gi, ge = groups_of(clusters.astype(np.int64), C)
        detection = np.empty((C, G), np.uint32)
        m.groupstats.groupby_getnnz_csr(c_indices, c_indptr, gi, ge, detection, T)
        total_detection = detection.sum(axis=0, dtype=np.uint32)
        per_cluster = np.bincount(clusters, minlength=C).astype(np.uint32)
        rate, fold = np.empty((C, G), np.float32), np.empty((C, G), np.float32)
        front = np.empty((C, G), np.uint8)
        m.groupstats.get_detection_rate_and_fold_change_and_pareto_candidates(
            detection, total_detection, per_cluster, n, 0.2, 1.5, rate, fold, front, T)
        m.groupstats.pareto_front(rate, fold, front, T)
        # Pseudobulk log fold change of each front gene, TMM-scaled.
        cpm = np.log2(1 + pseudobulk / effective[:, None].astype(np.float64) * 1e6)
        sample_cluster = present // num_batches
        markers = {}
        for c in range(C):
            genes_c = np.flatnonzero(front[c])
            genes_c = genes_c[np.argsort(-fold[c, genes_c], kind="stable")][:4]
            inside, outside = sample_cluster == c, sample_cluster != c
            lfc = (cpm[inside][:, genes_c].mean(0) - cpm[outside][:, genes_c].mean(0)
                   if inside.any() and outside.any() else np.zeros(len(genes_c)))
            markers[c] = [(gene_names[g], float(rate[c, g]), float(fold[c, g]), float(x))
                          for g, x in zip(genes_c, lfc)]

    # --- 6. Figure -----------------------------------------------------------------
    png = os.path.join(args.out, "pipeline.png")
    with step("figure (labels)"):
        figure(m.labels, umap, pacmap, clusters, C, batch, batch_names, png, args.seed)

    # --- Report ---------------------------------------------------------------------
    with step("report figures (ARI, batch mixing)"):
        from sklearn.metrics import adjusted_rand_score
        if type_all is not None:
            types = type_all[cells]
            result["ari"] = float(adjusted_rand_score(types, clusters))
            result["ari_by_resolution"] = {float(r): float(adjusted_rand_score(types, multi[i]))
                                           for i, r in enumerate(resolutions)}
        if num_batches > 1:
            before, _ = nearest_neighbors(PCs, 30, T)
            result["mixing_before"] = batch_mixing(before, batch)
            result["mixing_after"] = batch_mixing(nb, batch)
    result.update(clusters=C, clusters_by_resolution={float(r): int(c) for r, c in zip(resolutions, multi_counts)},
                  markers=markers, png=os.path.abspath(png), times=step.times,
                  tmm_range=(float((effective / library).min()), float((effective / library).max())),
                  hvg=len(hvg))
    if not args.quiet:
        report(result)
    return result


def figure(labels, umap, pacmap, clusters, C, batch, batch_names, png, seed):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    rng = np.random.default_rng(seed)
    order = rng.permutation(len(clusters))          # no cluster drawn wholly on top
    cmap = plt.get_cmap("tab20" if C > 10 else "tab10")
    colours = cmap(clusters[order] % cmap.N)
    fig, axes = plt.subplots(1, 3, figsize=(16.5, 5.6), dpi=100)
    size = max(0.3, min(6.0, 20000 / len(clusters)))
    panels = ((axes[0], umap, "UMAP, Leiden clusters"), (axes[2], pacmap, "PaCMAP, Leiden clusters"))
    for ax, xy, title in panels:
        ax.scatter(xy[order, 0], xy[order, 1], c=colours, s=size, linewidths=0, rasterized=True)
        ax.set_title(title)
        centres = np.array([np.median(xy[clusters == c], axis=0) for c in range(C)])
        sample = order[:4000]
        labels.label(ax, centres[:, 0].astype(float), centres[:, 1].astype(float),
                     [str(c) for c in range(C)], xy[sample, 0].astype(float), xy[sample, 1].astype(float),
                     fontsize=9.0)
    bc = plt.get_cmap("Set2")
    ax = axes[1]
    ax.scatter(umap[order, 0], umap[order, 1], c=bc(batch[order] % bc.N), s=size, linewidths=0, rasterized=True)
    ax.set_title("UMAP, batches (after correction)")
    for b, name in enumerate(batch_names):
        ax.scatter([], [], color=bc(b % bc.N), label=name, s=20)
    ax.legend(loc="best", frameon=False, fontsize=8, markerscale=1.5)
    for ax in axes:
        ax.set_xticks([])
        ax.set_yticks([])
    fig.tight_layout()
    fig.savefig(png)
    plt.close(fig)


def report(r):
    print()
    print("Report")
    print(f"  cells read {r['cells_read']:,}; after quality control {r['cells_after_qc']:,} "
          f"(failing: " + ", ".join(f"{k} {v:,}" for k, v in r["qc_removed"].items()) + ")")
    line = f"  doublets called {r['doublets_called']:,}"
    if "doublet_auroc" in r:
        line += (f"; planted {r['doublets_planted']:,}, of which found {r['doublets_found']:,}; "
                 f"score AUROC against the planted ones {r['doublet_auroc']:.3f}")
    print(line)
    print(f"  cells kept {r['cells_kept']:,}; {r['hvg']:,} highly variable genes")
    line = f"  Leiden clusters {r['clusters']} (resolution 1.0)"
    if "ari" in r:
        line += f", ARI against the cell types {r['ari']:.3f}"
    print(line)
    by = ", ".join(f"{res:g}: {c}" + (f" (ARI {r['ari_by_resolution'][res]:.3f})" if "ari_by_resolution" in r else "")
                   for res, c in r["clusters_by_resolution"].items())
    print(f"  clusters by resolution: {by}")
    if "mixing_before" in r:
        print(f"  batch mixing (neighbours from other batches / expected): before correction "
              f"{r['mixing_before']:.3f}, after {r['mixing_after']:.3f}")
    print(f"  TMM factors of the pseudobulk samples: {r['tmm_range'][0]:.3f} to {r['tmm_range'][1]:.3f}")
    print("  top markers per cluster (detection rate, detection fold change, pseudobulk log2 fold change):")
    for c, genes in r["markers"].items():
        text = "; ".join(f"{g} {d:.2f} {f:.1f}x {l:+.1f}" for g, d, f, l in genes) or "none on the front"
        print(f"    {c:>3}: {text}")
    total = sum(r["times"].values())
    print(f"  total time {total:.1f} s; figure: {r['png']}")


if __name__ == "__main__":
    run()
