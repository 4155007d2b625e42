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

Principal components come from scikit-learn, exact nearest neighbours from
numpy's matrix products (above 100,000 cells from a faiss HNSW index, when
faiss is installed); everything else is sorvel. A file it cannot analyse ends
the run with one line on stderr and exit status 2; a step that cannot run on
the data at hand is skipped with a line saying why.
"""
import argparse
import importlib
import os
import re
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import annotated  # noqa: E402
import simulated  # noqa: E402
from conversions import csr_rows, gather, graph_of_kept_cells, groups_of, leiden_graph, same_index_type  # noqa: E402
from figure import figure, literal  # noqa: E402
from inputs import MAX_32_BIT_SUM, InputError, cells_past_32_bits, pseudobulk_may_wrap, read_input, what_failed  # noqa: E402,E501
from neighbours import EXACT_NEIGHBOURS_UP_TO, nearest_neighbors, one_thread  # noqa: E402
from report import Steps, report  # noqa: E402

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


# Cells whose neighbours before correction are searched for the batch mixing.
MIXING_SAMPLE = 5_000

# A cluster's cells in one batch are a pseudobulk sample from this many on.
PSEUDOBULK_CELLS = 10

# Fewer cells than this after quality control leave too little to cluster.
MIN_CELLS = 30


def principal_components(L, num_pcs, seed):
    """Randomised PCA of the scaled genes, float32. Its products are BLAS
    calls whose sums a multi-threaded BLAS splits by its thread count: one
    thread, one result wherever it runs."""
    from sklearn.decomposition import PCA
    with one_thread():
        PCs = PCA(num_pcs, svd_solver="randomized", random_state=seed).fit_transform(L)
    return np.ascontiguousarray(PCs, np.float32)


def harmony_centroids(Z, K, seed):
    """Harmony's first centroids: k-means of the normalised components.
    KMeans's threads split its sums, and so its centres, by their number:
    on one thread its result is the same wherever it runs."""
    from sklearn.cluster import KMeans
    with one_thread():
        return KMeans(K, init="random", n_init=1, max_iter=10, random_state=seed).fit(Z).cluster_centers_


def content_digest(*arrays):
    import hashlib
    h = hashlib.blake2b(digest_size=16)
    for a in arrays:
        h.update(str(a.dtype).encode())
        h.update(memoryview(np.ascontiguousarray(a)).cast("B"))
    return h.hexdigest()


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


def first_line(error):
    return str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__


# Leiden clusters smaller than this are dissolved into their neighbours.
MIN_CLUSTER_SIZE = 10


def leiden_refusal(error):
    """Why leiden refused a resolution, in the example's terms: the module's
    advice names its own arguments (min_cluster_size, resolution), which the
    example fixes, and its cell number counts only the cells kept."""
    text = re.sub(r"; consider .*| \(resolution = [^)]*\)$", "", first_line(error))
    small = re.fullmatch(r"cell \d+ and all of its ([\d,]+) nearest neighbors are in clusters smaller than "
                         r"min_cluster_size \(([\d,]+)\), so it cannot be assigned a cluster label", text)
    if small:
        return (f"a cell and all of its {small[1]} nearest neighbours are in clusters of fewer than {small[2]} "
                f"cells, which are dissolved into their neighbours, so that cell has no cluster to join "
                f"(too few cells for this resolution)")
    return text


def multiresolution(leiden, graph, nb, resolutions, seed, T, note):
    """{resolution: (labels, number of clusters)} from leiden_multiresolution.
    It refuses the whole call when one resolution cannot be clustered; then
    each resolution runs on its own and those refused are left out, each with
    a note saying why."""
    n = nb.shape[0]

    def call(rs):
        labels = np.empty((len(rs), n), np.uint32)
        counts = np.empty(len(rs), np.uint32)
        leiden.leiden_multiresolution(*graph, nb, labels, counts, np.array(rs, np.float32), MIN_CLUSTER_SIZE,
                                      seed, T)
        return {r: (labels[i], int(counts[i])) for i, r in enumerate(rs)}

    try:
        return call(resolutions)
    except ValueError:
        pass
    out = {}
    for r in resolutions:
        try:
            out.update(call([r]))
        except ValueError as e:
            note(f"resolution {r:g} skipped: {leiden_refusal(e)}")
    return out


# ---------------------------------------------------------------------------
# Small statistics.

def tmm_reference(pseudobulk, library):
    """The TMM reference: the sample whose upper quartile (of counts over
    its library size) is nearest the samples' mean, the quartiles taken over
    the genes with a count in some sample, so that genes without any leave
    the choice as it is."""
    counted = pseudobulk.any(axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        upper = np.quantile(pseudobulk[:, counted] / library[:, None].astype(np.float64), 0.75, axis=1)
    return int(np.argmin(np.abs(upper - upper.mean())))


def smooth(x, y, bins=40):
    """A running fit of y on x: means of y in quantile bins of x, interpolated."""
    edges = np.quantile(x, np.linspace(0, 1, bins + 1))
    which = np.clip(np.searchsorted(edges, x, side="right") - 1, 0, bins - 1)
    count = np.bincount(which, minlength=bins)
    ok = count > 0
    cx = np.bincount(which, x, bins)[ok] / count[ok]
    cy = np.bincount(which, y, bins)[ok] / count[ok]
    return np.interp(x, cx, cy)


def batch_mixing(neighbors, batch, rows=None):
    """Share of each cell's neighbours from another batch, over the share
    expected if batches were mixed at random (1: fully mixed); `neighbors`
    are those of the cells `rows` (default: every cell)."""
    own = batch if rows is None else batch[rows]
    other = (batch[neighbors] != own[:, None]).mean()
    expected = 1 - np.sum((np.bincount(batch) / len(batch)) ** 2)
    return float(other / expected) if expected > 0 else float("nan")


# ---------------------------------------------------------------------------
# The pipeline.

def fraction(text):
    value = float(text)
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"{text} is not a fraction between 0 and 1")
    return value


def count(text):
    value = int(text)
    if not 0 <= value < 2**32:
        raise argparse.ArgumentTypeError(f"{text} is not a count from 0 to 2**32 - 1")
    return value


def doublet_rate(text):
    """A fraction, or -1, as call_doublets takes them. It would read NaN as
    -1; here that is refused, -1 says it plainly."""
    value = float(text)
    if not (0 <= value <= 1 or value == -1):
        raise argparse.ArgumentTypeError(f"{text} is neither a fraction between 0 and 1 nor -1")
    return value


def threads(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a thread count (at least 1)")
    return value


def levels_run():
    """The levels this CPU runs, lowest first."""
    levels = list(LEVEL_FLAGS)
    return levels[:levels.index(highest_level()) + 1]


def level(text):
    """A level this CPU runs: importing a higher one would end the process
    with an illegal instruction."""
    runs = levels_run()
    if text not in LEVEL_FLAGS:
        raise argparse.ArgumentTypeError(f"{text} is not a level (the levels are {', '.join(LEVEL_FLAGS)}); "
                                         f"this CPU runs {', '.join(runs)}")
    if text not in runs:
        raise argparse.ArgumentTypeError(f"this CPU does not run {text}; it runs {', '.join(runs)}")
    return text


def parse(argv):
    # Its errors start as main's do, however the example is started.
    p = argparse.ArgumentParser(prog="pipeline.py", description=__doc__.split("\n\n")[0])
    p.add_argument("input", nargs="?", help="an annotated-matrix HDF5 file (default: generated data)")
    p.add_argument("--cells", type=int, default=50_000, help="generated cells (default 50,000)")
    p.add_argument("--genes", type=int, default=20_000, help="generated genes (default 20,000)")
    p.add_argument("--batch-key", default=None, help="obs column of the batches (generated: batch)")
    p.add_argument("--type-key", default=None,
                   help="obs column of known cell types, for the ARI (generated: cell_type)")
    qc = p.add_argument_group("quality control", "a cell is kept when it passes every one of these")
    qc.add_argument("--max-mito", type=fraction, default=0.15, metavar="FRACTION",
                    help="largest share of a cell's counts in mitochondrial genes, those named MT-... or mt-... "
                         "(in any case; default 0.15)")
    qc.add_argument("--min-genes", type=count, default=200, metavar="N",
                    help="fewest genes detected in a cell (default 200)")
    qc.add_argument("--min-counts", type=count, default=500, metavar="N",
                    help="fewest counts in a cell (default 500)")
    qc.add_argument("--no-malat1", dest="malat1", action="store_false",
                    help="keep cells without MALAT1 too (by default a cell needs a MALAT1 count, "
                         "when the file has that gene)")
    p.add_argument("--doublet-rate", type=doublet_rate, default=0.05, metavar="FRACTION",
                   help="expected share of doublets: that share of the cells, the highest scoring, is "
                        "called (-1: the cells scoring above the median simulated doublet's; default 0.05)")
    out = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "pipeline")
    p.add_argument("--out", default=out,
                   help=f"folder of the figure and the generated file (default: build/pipeline in the "
                        f"checkout, not in the current folder: {out})")
    p.add_argument("--keep-file", action="store_true", help="keep the generated HDF5 file")
    cpus = len(os.sched_getaffinity(0))
    p.add_argument("--threads", type=threads, default=cpus, metavar="N",
                   help=f"threads of sorvel's modules (default: the CPUs this process may use, {cpus} here)")
    p.add_argument("--level", type=level, default=None, metavar="LEVEL",
                   help=f"level sub-package: {', '.join(LEVEL_FLAGS)} (default: the highest this CPU runs, "
                        f"{highest_level()} here)")
    p.add_argument("--seed", type=int, default=0,
                   help="seed of the generated data and of every random step (default 0)")
    p.add_argument("--quiet", action="store_true", help="print neither the steps nor the report")
    args = p.parse_args(argv)
    args.level = args.level or highest_level()
    try:
        load_modules(args.level)
    except ImportError as e:
        unbuilt = isinstance(e, ModuleNotFoundError) and (e.name or "").startswith("sorvel.")
        why = f"{e.name} is not built here" if unbuilt else what_failed(e)
        p.error(f"sorvel.{args.level} cannot be imported: {why} (./dev build builds every level; "
                f"this CPU runs {', '.join(levels_run())})")
    return args


def run(argv=None):
    args = parse(argv)
    T, level = args.threads, args.level
    m = load_modules(level)
    kk = m.kernelkit
    step = Steps(args.quiet)
    os.makedirs(args.out, exist_ok=True)
    result = {"level": level}
    step.say(f"sorvel pipeline on {level}, {T} thread{'' if T == 1 else 's'}")

    # --- 1. Data ---------------------------------------------------------------
    digest = None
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
            # The read-back check needs only a digest: the generated arrays
            # go before the file is read.
            digest = content_digest(g["data"], g["indices"], g["indptr"])
            del g
        keys = {"--batch-key": "batch", "--type-key": "cell_type"}
        source = f"the generated data ({args.cells:,} cells x {args.genes:,} genes, seed {args.seed})"
    else:
        path = source = args.input
        keys = {"--batch-key": args.batch_key, "--type-key": args.type_key}
    batch_key, type_key = keys["--batch-key"], keys["--type-key"]
    with step("read the file (hdf5.read_all_datasets)"):
        x = read_input(m.hdf5, path, keys, T)
    data, indices, indptr, shape = x["data"], x["indices"], x["indptr"], x["shape"]
    gene_names, obs, by_h5py = x["gene_names"], x["obs"], x["by_h5py"]
    if x["note"]:
        result["counts_from"] = x["note"]
    past, totals = cells_past_32_bits(data, indptr)
    if len(past):
        raise InputError(f"{source}: {len(past):,} cell{'' if len(past) == 1 else 's'} of {shape[0]:,} "
                         f"hold{'s' if len(past) == 1 else ''} more counts than the quality-control kernels "
                         f"sum in 32 bits (at most {MAX_32_BIT_SUM:,} a cell; cell '{x['cell_names'][past[0]]}' "
                         f"{f'{totals[0]:,.0f}' if totals[0] < 1e15 else f'{totals[0]:.3g}'})")
    del x
    if digest is not None:
        assert content_digest(data, indices, indptr) == digest, "the file read back differs from the one written"
        if not args.keep_file:
            os.remove(path)
    n_all, G = shape
    indices, indptr = same_index_type(indices, indptr)
    step.say(f"    {n_all:,} cells x {G:,} genes, {len(data):,} stored entries (a gene's count in a cell, "
             f"zeros not stored) holding {data.sum(dtype=np.float64):,.0f} counts")
    if by_h5py:
        step.say(f"    read by h5py (compressed, compact or converted): {', '.join(by_h5py)}")
    if "counts_from" in result:
        step.say(f"    {result['counts_from']}")

    batch_all, batch_names = obs.get(batch_key, (None, None))
    if batch_all is None:
        batch_all, batch_names = np.zeros(n_all, np.int64), ["all"]
    elif (batch_all < 0).any():                    # missing batches: a batch of their own
        batch_all = np.where(batch_all < 0, len(batch_names), batch_all)
        batch_names = batch_names + ["(missing)"]
    type_all, type_names = obs.get(type_key, (None, None))
    planted_all = None
    if "planted_doublet" in obs:
        codes, names = obs["planted_doublet"]
        planted_all = np.isin(codes, [i for i, v in enumerate(names) if v not in ("0", "False", "false")])
    # --- 2. Quality control, filtering, doublets --------------------------------
    with step("quality control (cellcheck, kernelkit)"):
        mt_genes = np.array([name.upper().startswith("MT-") for name in gene_names], np.uint8)
        num_counts = np.empty(n_all, np.uint32)
        num_genes = np.empty(n_all, np.uint32)
        mito_fraction = np.empty(n_all, np.float32)
        m.cellcheck.cellcheck_metrics_csr(data, indices, indptr, mt_genes, num_counts, num_genes,
                                          mito_fraction, T)
        mito_ok = np.empty(n_all, np.uint8)
        m.cellcheck.mito_mask_csr(data, indices, indptr, mt_genes, args.max_mito, mito_ok, T)
        # The mask fails a cell without counts (0 of 0); it has no mitochondrial
        # counts, a fraction of 0, and leaving it out is the count rules' call.
        mito_ok |= num_counts == 0
        malat1 = [i for i, name in enumerate(gene_names) if name.upper() == "MALAT1"]
        malat1_ok = np.ones(n_all, np.uint8)
        if malat1 and args.malat1:
            m.cellcheck.malat1_mask_csr_check(indices, indptr, malat1[0], malat1_ok, T)
        genes_ok = np.empty(n_all, np.uint8)
        kk.getnnz_at_least_threshold_csr(indptr, args.min_genes, genes_ok, T)
        counts_ok = np.empty(n_all, np.uint8)
        kk.get_count_at_least_threshold_csr(data, indptr, args.min_counts, counts_ok, T)
        passed = (mito_ok & malat1_ok & genes_ok & counts_ok).astype(bool)
        qc_kept = np.flatnonzero(passed)
        result["qc_rules"] = [f"mitochondrial fraction at most {args.max_mito:g}",
                              ("MALAT1 detected" if malat1 else "MALAT1 not required (no such gene)")
                              if args.malat1 else "MALAT1 not required",
                              f"at least {args.min_genes:,} genes", f"at least {args.min_counts:,} counts"]
        result["qc_removed"] = {"high mitochondrial fraction": int((mito_ok == 0).sum()),
                                "no MALAT1": int((malat1_ok == 0).sum()),
                                f"under {args.min_genes:,} genes": int((genes_ok == 0).sum()),
                                f"under {args.min_counts:,} counts": int((counts_ok == 0).sum())}
        if not args.malat1:
            del result["qc_removed"]["no MALAT1"]
    n_q = len(qc_kept)
    if n_q < MIN_CELLS:
        raise InputError(f"{source}: {n_q:,} of {n_all:,} cells pass quality control (" + ", ".join(
            f"{k} {v:,}" for k, v in result["qc_removed"].items()) + f"); the analysis needs {MIN_CELLS}")
    with step("filter the cells (kernelkit gathers)"):
        q_data, q_indices, q_indptr = csr_rows(kk, data, indices, indptr, qc_kept, T)
        q_batch = gather(kk, batch_all, qc_kept, T)
        del data, indices, indptr                   # the file's matrix is not needed again

    with step("doublet scores and calls (doublets)"):
        detected = np.zeros(G, np.uint32)
        kk.bin_count(q_indices, detected, T)
        # The scores weigh pairs of genes found in some cells and not in
        # others (a gene in every cell or in none says nothing about
        # co-detection); a targeted panel may have no pair of them, and
        # scores that are all 0 would call cells at random.
        scores, singlet = None, np.ones(n_q, bool)
        informative = int(np.count_nonzero((detected > 0) & (detected < n_q)))
        if informative < 2:
            step.note(f"doublet detection skipped: {informative or 'none'} of the {G:,} genes is detected in "
                      f"some but not all of the {n_q:,} cells passing quality control; the doublet scores need "
                      f"a pair of such genes")
        else:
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
        # Batches left without cells are dropped from the numbering.
        used, batch = np.unique(batch, return_inverse=True)
        batch = batch.astype(np.int64)
        batch_names = [batch_names[b] for b in used]
        num_batches = len(batch_names)
    if n < MIN_CELLS:                              # a doublet rate near 1 leaves next to nothing
        raise InputError(f"{source}: {n:,} of the {n_q:,} cells passing quality control are left once "
                         f"{n_q - n:,} doublets are called (--doublet-rate {args.doublet_rate:g}); "
                         f"the analysis needs {MIN_CELLS}")
    result.update(cells_read=n_all, cells_after_qc=n_q, doublets_called=int(n_q - n), cells_kept=n,
                  doublets_scored=scores is not None)
    if planted_all is not None and scores is not None:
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
        ranks, in_top = [], np.zeros(G, np.int64)
        # Genes without a count in the kept cells are ranked last and never
        # chosen, so that they leave the choice as it is.
        kept_cells_with = np.zeros(G, np.uint32)
        kk.bin_count(c_indices, kept_cells_with, T)
        present = kept_cells_with > 0
        top = min(2000, int(present.sum()))
        # Genes are ranked in every batch of at least three cells (all cells as
        # one when none has three).
        groups = [np.flatnonzero(batch == b).astype(np.int64) for b in range(num_batches)]
        groups = [g for g in groups if len(g) >= 3] or [np.arange(n, dtype=np.int64)]
        for members in groups:
            N = len(members)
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
            standard[~present] = -np.inf
            rank = np.empty(G)
            rank[np.argsort(-standard, kind="stable")] = np.arange(G)
            ranks.append(rank)
            in_top += rank < top
        median_rank = np.median(np.array(ranks), axis=0)
        hvg = np.lexsort((median_rank, -in_top))[:top]
        hvg.sort()

    with step("principal components (scikit-learn)"):
        L = sp.csr_matrix((normalized, c_indices, c_indptr), shape=(n, G))[:, hvg].toarray()
        L -= L.mean(axis=0)
        sd = L.std(axis=0)
        L /= np.where(sd > 0, sd, 1)
        np.clip(L, -10, 10, out=L)
        num_pcs = min(50, n - 1, len(hvg))
        PCs = principal_components(L, num_pcs, args.seed)
        del L

    batch32 = batch.astype(np.uint32)
    corrected = PCs
    if num_batches > 1:
        with step("batch correction (harmonize)"):
            Z = np.empty_like(PCs)
            m.harmonize.normalize_rows(PCs, Z, T, False)
            K_h = int(min(100, max(2, round(n / 30))))
            centres = harmony_centroids(Z, K_h, args.seed)
            Y_h = np.empty((K_h, num_pcs), np.float32)
            m.harmonize.normalize_rows(np.ascontiguousarray(centres, np.float32), Y_h, T, False)
            R = np.empty((n, K_h), np.float32)
            try:
                m.harmonize.harmony(PCs, Z, Y_h, R, batch32, num_batches, 10, 20, 0.05, 1e-4, True, 1e-5,
                                    2.0, 0.0, 0.2, 0.1, 128, args.seed, False, T)
                corrected = Z
            except ValueError as e:
                step.note(f"batch correction skipped: {e}")
            del R
    else:
        text = f"batch correction skipped: {'no --batch-key given' if batch_key is None else 'one batch'}"
        step.skip(text)
    result["batch_corrected"] = corrected is not PCs

    # --- 4. Neighbours, graph, clusters, layouts ---------------------------------
    k_nb = min(30, n - 1)
    search = "faiss HNSW" if n > EXACT_NEIGHBOURS_UP_TO else "exact"
    with step(f"nearest neighbours ({search})"):
        nb, nb_d2 = nearest_neighbors(corrected, k_nb, T)

    with step("shared-neighbour graph (sharedgraph)"):
        full_indptr = np.empty(n_all + 1, np.int64)
        g_indices, g_data = m.sharedgraph.sharedgraph(np.ascontiguousarray(nb[:, :min(20, k_nb)]), cells,
                                                      full_indptr, 1, "neighbors", T)
        graph = leiden_graph(*graph_of_kept_cells(full_indptr, g_indices, g_data, cells))
        del full_indptr, g_indices, g_data

    with step("Leiden clusters (leiden)"):
        clusters = np.empty(n, np.uint32)
        try:
            num_clusters, _, _ = m.leiden.leiden(*graph, nb, clusters, 1.0, MIN_CLUSTER_SIZE, args.seed,
                                                 False)
        except ValueError as e:
            step.note(f"Leiden clustering skipped, every cell in one cluster: {leiden_refusal(e)}")
            clusters[:], num_clusters = 0, 1

    resolutions = [0.25, 0.5, 1.0, 2.0]
    with step(f"Leiden at {len(resolutions)} resolutions (leiden_multiresolution)"):
        by_resolution = multiresolution(m.leiden, graph, nb, resolutions, args.seed, T, step.note)

    num_epochs = 200 if n > 10_000 else 500
    with step("UMAP layout (embed)"):
        k_umap = min(15, k_nb)
        head, tail, weight = umap_edges(m.embed, np.ascontiguousarray(nb[:, :k_umap]),
                                        np.ascontiguousarray(nb_d2[:, :k_umap]), num_epochs, T)
        umap = np.ascontiguousarray(corrected[:, :2], np.float32).copy()
        m.embed.umap_optimize(umap, head, tail, weight, num_epochs, 1.577, 0.895, 1.0, 1.0, 5, args.seed, T)
        del head, tail, weight

    with step("PaCMAP layout (embed)"):
        pacmap = kw = None
        try:
            kw = pacmap_arrays(corrected, nb, nb_d2, num_neighbors=min(10, k_nb))
            m.embed.pacmap(**kw, num_phase_1_iterations=100, num_phase_2_iterations=100,
                           num_phase_3_iterations=250, learning_rate=1.0, seed=args.seed,
                           match_parallel=False, neighbors_key="neighbors", num_threads=T)
            pacmap = kw["embedding"]
        except ValueError as e:
            step.note(f"PaCMAP layout skipped: {first_line(e)}")
        del kw
    del graph, nb_d2

    # --- 5. Pseudobulk, TMM, markers ---------------------------------------------
    C = int(num_clusters)
    with step("pseudobulk per cluster and batch (groupstats)"):
        sample = clusters.astype(np.int64) * num_batches + batch
        sizes = np.bincount(sample, minlength=C * num_batches)
        present = np.flatnonzero(sizes >= PSEUDOBULK_CELLS)
        renumber = np.full(C * num_batches, -1)
        renumber[present] = np.arange(len(present))
        member = renumber[sample] >= 0
        gi, ge = groups_of(renumber[sample][member], len(present))
        gi = np.flatnonzero(member).astype(np.uint32)[gi]
        pseudobulk = np.empty((len(present), G), np.uint32)
        if len(present):
            m.groupstats.groupby_sum_csr(c_data, c_indices, c_indptr, gi, ge, pseudobulk, T)
    result["pseudobulk_samples"] = len(present)

    effective = library = None
    wraps = len(present) >= 2 and pseudobulk_may_wrap(c_data, c_indices, G, int(sizes.max()))
    if len(present) >= 2 and not wraps:
        with step("TMM factors (libscale)"):
            library = pseudobulk.sum(axis=1, dtype=np.uint64)
            ref = tmm_reference(pseudobulk, library)
            effective = np.empty(len(present), np.float32)
            m.libscale.calc_libscale(pseudobulk, 0.3, 0.05, -1e10, ref, effective, library, T)
    elif wraps:
        step.skip(f"TMM factors and pseudobulk fold changes skipped: a gene's counts over the cells kept sum past "
                  f"{MAX_32_BIT_SUM:,}, more than the pseudobulk sums (groupstats, 32 bits) hold")
    else:
        step.skip(f"TMM factors and pseudobulk fold changes skipped: {len(present)} pseudobulk sample"
                  f"{'' if len(present) == 1 else 's'} of at least {PSEUDOBULK_CELLS} cells (a cluster in a batch); "
                  f"two are needed")

    markers = None
    if C < 2:
        step.skip("marker genes skipped: one cluster, no other cells to compare it with")
    else:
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
            # Pseudobulk log fold change of each front gene, TMM-scaled, where
            # the cluster has a sample and so do the other clusters.
            cpm = (np.log2(1 + pseudobulk / effective[:, None].astype(np.float64) * 1e6)
                   if effective is not None else None)
            sample_cluster = present // num_batches
            markers, result["markers_without_lfc"] = {}, {}
            for c in range(C):
                genes_c = np.flatnonzero(front[c])
                genes_c = genes_c[np.argsort(-fold[c, genes_c], kind="stable")][:4]
                inside, outside = sample_cluster == c, sample_cluster != c
                lfc = [None] * len(genes_c)
                if cpm is not None and inside.any() and outside.any():
                    lfc = cpm[inside][:, genes_c].mean(0) - cpm[outside][:, genes_c].mean(0)
                elif cpm is not None and len(genes_c):
                    result["markers_without_lfc"][c] = (
                        f"no batch holds {PSEUDOBULK_CELLS} of its cells" if not inside.any() else
                        "every pseudobulk sample is of this cluster")
                markers[c] = [(gene_names[g], float(rate[c, g]), float(fold[c, g]),
                               None if x is None else float(x)) for g, x in zip(genes_c, lfc)]
            del detection, rate, fold, front, cpm

    # --- 6. Figure -----------------------------------------------------------------
    png = os.path.join(args.out, "pipeline.png")
    if not result["batch_corrected"] and num_batches > 1:
        middle = "UMAP, batches (not corrected)"
    elif num_batches > 1:
        middle = "UMAP, batches (after correction)"
    elif batch_key is None:
        middle = "UMAP, all cells (no --batch-key: no batches, no correction)"
    else:
        middle = f"UMAP, one batch ({literal(batch_names[0])}): nothing to correct"
    with step("figure (labels)"):
        figure(m.labels, umap, pacmap, clusters, C, batch, batch_names, middle, png, args.seed)

    # --- Report ---------------------------------------------------------------------
    with step("report figures (ARI, batch mixing)"):
        from sklearn.metrics import adjusted_rand_score
        if type_all is not None:
            types = type_all[cells]
            typed = types >= 0                       # cells whose type is known
            if typed.sum() < n:
                result["untyped"] = int(n - typed.sum())
            # Over no cell the ARI is 1 by convention, which would say nothing.
            if typed.any():
                result["ari"] = float(adjusted_rand_score(types[typed], clusters[typed]))
                result["ari_by_resolution"] = {float(r): float(adjusted_rand_score(types[typed], labels[typed]))
                                               for r, (labels, _) in by_resolution.items()}
        if num_batches > 1:
            # Mixing before correction needs neighbours in the uncorrected
            # components: an exact search for a sample of the cells (all of
            # them up to MIXING_SAMPLE), their neighbours after correction
            # taken from the table the graph was built from.
            rows = np.arange(n)
            if n > MIXING_SAMPLE:
                rows = np.sort(np.random.default_rng(args.seed).choice(n, MIXING_SAMPLE, replace=False))
            before, _ = nearest_neighbors(PCs, k_nb, T, queries=rows)
            result["mixing_before"] = batch_mixing(before, batch, rows)
            result["mixing_after"] = batch_mixing(nb[rows], batch, rows)
            result["mixing_cells"] = len(rows)
    result.update(clusters=C, clusters_by_resolution={float(r): c for r, (_, c) in by_resolution.items()},
                  markers=markers, png=os.path.abspath(png), times=step.times, hvg=len(hvg),
                  batches=num_batches, skipped=step.skipped)
    if effective is not None:
        result["tmm_range"] = (float((effective / library).min()), float((effective / library).max()))
    if not args.quiet:
        report(result)
    return result


def main(argv=None):
    try:
        run(argv)
    except InputError as e:
        print(flush=True)
        print(f"pipeline.py: {e}", file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
