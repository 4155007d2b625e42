"""groupstats: pseudobulk group kernels against scanpy.get.aggregate, decoupler's
pseudobulk and the scipy.sparse one-hot product; marker statistics against the
numpy formula; Pareto fronts against a numpy sort-based front."""
import importlib
import warnings

import numpy as np
import scipy.sparse as sp

import datagen
import harness

SUBSET = 2_000
NUM_TYPES, NUM_DONORS = 10, 50
# scanpy's aggregate takes seconds a call: it is timed at two group counts;
# decoupler's pseudobulk most of a minute at 200,000 cells: it runs on fewer.
SCANPY_GROUPS = (9, NUM_DONORS * NUM_TYPES)
DECOUPLER_CELLS = 50_000


def one_hot(labels, num_groups):
    n = labels.size
    return sp.csr_matrix((np.ones(n, np.float32), (labels, np.arange(n))), shape=(num_groups, n))


def quality(ours, peer):
    peer = peer.toarray() if sp.issparse(peer) else np.asarray(peer)
    if np.array_equal(ours, peer):
        return "identical"
    diff = np.abs(np.asarray(ours, np.float64) - np.asarray(peer, np.float64)).max()
    return f"max |diff| {diff:.3g}"


def aggregate_peer(adata, func):
    import scanpy as sc
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = sc.get.aggregate(adata, by="group", func=func)
    return out


def decoupler_peer(adata):
    import decoupler as dc
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if hasattr(dc, "pp") and hasattr(dc.pp, "pseudobulk"):
            return dc.pp.pseudobulk(adata, sample_col="donor", groups_col="cell_type", mode="sum")
        return dc.get_pseudobulk(adata, sample_col="donor", groups_col="cell_type", mode="sum",
                                 min_cells=0, min_counts=0)


def run_group_kernels(report, gs, X, cell_type, rng):
    n, G = X.shape
    C = X.tocsc()
    patt = X.copy()
    patt.data = np.ones(patt.nnz, np.float32)
    genes = np.sort(rng.choice(G, SUBSET, replace=False))
    csr_gene_map = np.full(G, -1, np.int32)
    csr_gene_map[genes] = np.arange(SUBSET, dtype=np.int32)
    csc_gene_map = genes.astype(np.uint32)
    X_sub = X[:, genes]
    counts_bytes = X.indices.nbytes + X.indptr.nbytes
    sums_bytes = counts_bytes + X.data.nbytes
    print(f"  {n:,} x {G:,}, {X.nnz:,} stored", flush=True)
    try:
        import anndata
        import scanpy  # noqa: F401
        have_scanpy = True
    except ImportError as e:
        print(f"  scanpy not available ({e}); its rows are skipped")
        have_scanpy = False

    values = {np.float32: (X.data, C.data),
              np.int32: (X.data.astype(np.int32), C.data.astype(np.int32))}
    for num_groups in (1, 7, 9, NUM_DONORS * NUM_TYPES, 5000):
        if num_groups == NUM_DONORS * NUM_TYPES:
            # Pseudobulk samples: donor x cell type, the types those of the counts.
            donor = datagen.skewed_labels(n, NUM_DONORS, rng, sigma=0.5)
            labels = (donor * NUM_TYPES + cell_type).astype(np.int32)
        else:
            labels = datagen.skewed_labels(n, num_groups, rng)
        order = np.argsort(labels, kind="stable").astype(np.uint32)
        ends = np.cumsum(np.bincount(labels, minlength=num_groups)).astype(np.uint32)
        M = one_hot(labels, num_groups)
        nnz = np.empty((num_groups, G), np.uint32)
        sub_nnz = np.empty((num_groups, SUBSET), np.uint32)
        total = np.empty((num_groups, SUBSET))
        result = np.empty((num_groups, G), np.uint32)

        # Peers, each timed once per group count.
        onehot_counts = harness.best_time(lambda: M @ patt, repeat=3)
        onehot_sums = harness.best_time(lambda: M @ X, repeat=3)
        onehot_sub = harness.best_time(lambda: M @ X[:, genes], repeat=3)
        ref_counts = (M @ patt).toarray()
        ref_sums = (M @ X).toarray()
        ref_sub = (M @ X_sub).toarray()
        ref_sub_counts = (M @ (X_sub != 0)).toarray()
        peers = {}
        if have_scanpy and num_groups in SCANPY_GROUPS:
            import anndata
            adata = anndata.AnnData(X)
            adata.obs["group"] = labels.astype(str)
            adata_sub = anndata.AnnData(X_sub)
            adata_sub.obs["group"] = adata.obs["group"].values
            peers["count"] = harness.best_time(lambda: aggregate_peer(adata, "count_nonzero"), repeat=2)
            peers["sum"] = harness.best_time(lambda: aggregate_peer(adata, "sum"), repeat=2)
            peers["subset"] = harness.best_time(
                lambda: aggregate_peer(adata[:, genes], ["sum", "count_nonzero"]), repeat=2)
            scanpy_out = {}
            for kind, data, func, width in [("sum", adata, "sum", G),
                                            ("count", adata, "count_nonzero", G),
                                            ("subset total", adata[:, genes], "sum", SUBSET),
                                            ("subset count", adata[:, genes], "count_nonzero", SUBSET)]:
                agg = aggregate_peer(data, func)
                aligned = np.zeros((num_groups, width), np.float32)
                aligned[[int(k) for k in agg.obs_names]] = np.asarray(agg.layers[func])
                scanpy_out[kind] = aligned
                del agg

        cases = [
            ("groupby_getnnz_csr", counts_bytes, "count", onehot_counts, ref_counts, nnz,
             lambda t: gs.groupby_getnnz_csr(X.indices, X.indptr, order, ends, nnz, t)),
            ("groupby_getnnz_csc", counts_bytes, "count", onehot_counts, ref_counts, nnz,
             lambda t: gs.groupby_getnnz_csc(C.indices, C.indptr, labels, False, nnz, t)),
            ("groupby_getnnz_csr_for_gene_subset", None, "subset", onehot_sub, ref_sub_counts, sub_nnz,
             lambda t: gs.groupby_getnnz_csr_for_gene_subset(X.indices, X.indptr, order, ends,
                                                             csr_gene_map, sub_nnz, t)),
            ("groupby_getnnz_csc_for_gene_subset", None, "subset", onehot_sub, ref_sub_counts, sub_nnz,
             lambda t: gs.groupby_getnnz_csc_for_gene_subset(C.indices, C.indptr, labels,
                                                             csc_gene_map, False, sub_nnz, t)),
        ]
        for dtype, (xd, cd) in values.items():
            cases += [
                (f"groupby_sum_csr {dtype.__name__}", sums_bytes, "sum", onehot_sums,
                 ref_sums, result,
                 lambda t, xd=xd: gs.groupby_sum_csr(xd, X.indices, X.indptr, order, ends, result, t)),
                (f"groupby_sum_csc {dtype.__name__}", sums_bytes, "sum", onehot_sums,
                 ref_sums, result,
                 lambda t, cd=cd: gs.groupby_sum_csc(cd, C.indices, C.indptr, labels, False, result, t)),
                (f"groupby_getnnz_and_total_csr_for_gene_subset {dtype.__name__}", None, "subset",
                 onehot_sub, ref_sub, total,
                 lambda t, xd=xd: gs.groupby_getnnz_and_total_csr_for_gene_subset(
                     xd, X.indices, X.indptr, order, ends, csr_gene_map, sub_nnz, total, t)),
                (f"groupby_getnnz_and_total_csc_for_gene_subset {dtype.__name__}", None, "subset",
                 onehot_sub, ref_sub, total,
                 lambda t, cd=cd: gs.groupby_getnnz_and_total_csc_for_gene_subset(
                     cd, C.indices, C.indptr, labels, csc_gene_map, False, sub_nnz, total, t)),
            ]
        for name, nbytes, kind, onehot_s, ref, out, call in cases:
            for threads in (1, 8):
                s = harness.best_time(lambda: call(threads), repeat=3)
                note = quality(out, ref)
                if nbytes:
                    note += ", " + report.share(nbytes, s, threads)
                report.row(f"{name}, {num_groups} groups, {threads} thr", name.split()[0], s,
                           "one-hot product", onehot_s, note)
                if threads == 8 and kind in peers:
                    ref_kind = kind if kind != "subset" else (
                        "subset total" if out is total else "subset count")
                    sc_note = quality(out, scanpy_out[ref_kind])
                    report.row(f"{name}, {num_groups} groups, {threads} thr", name.split()[0], s,
                               f"scanpy aggregate ({kind})", peers[kind], sc_note)
        if num_groups == NUM_DONORS * NUM_TYPES and have_scanpy:
            try:
                m = min(n, DECOUPLER_CELLS)
                sub = anndata.AnnData(X[:m])
                sub.obs["donor"] = (labels[:m] // NUM_TYPES).astype(str)
                sub.obs["cell_type"] = (labels[:m] % NUM_TYPES).astype(str)
                dc_s = harness.best_time(lambda: decoupler_peer(sub), repeat=1, warmup=0)
                Xm = sub.X
                sub_order = np.argsort(labels[:m], kind="stable").astype(np.uint32)
                sub_ends = np.cumsum(np.bincount(labels[:m], minlength=num_groups)).astype(np.uint32)
                ours = harness.best_time(lambda: gs.groupby_sum_csr(Xm.data, Xm.indices, Xm.indptr,
                                                                    sub_order, sub_ends, result, 8))
                report.row(f"pseudobulk sums, {m:,} cells, {NUM_DONORS} donors x {NUM_TYPES} cell types, 8 thr",
                           "groupby_sum_csr", ours, "decoupler pseudobulk", dc_s)
            except Exception as e:  # noqa: BLE001
                print(f"  decoupler not available ({type(e).__name__}: {e})")


def numpy_markers(count, total_count, cells, total_cells, min_rate, min_fold):
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        rate = count.astype(np.float32) / cells.astype(np.float32)[:, None]
        bg_cells = (np.uint32(total_cells) - cells).astype(np.float32)[:, None]
        fold = (rate * bg_cells) / (total_count[None, :] - count).astype(np.float32)
        flags = (fold >= min_fold) & (rate >= min_rate)
    return rate, fold, flags


def numpy_pareto(rate, fold, flags):
    """Front of each row by sorting: genes by rate descending (fold descending
    within ties, last index first), kept when their fold exceeds every earlier
    one's."""
    out = np.zeros_like(flags)
    for t in range(rate.shape[0]):
        g = np.flatnonzero(flags[t])
        if g.size == 0:
            continue
        order = np.lexsort((-g, -fold[t, g], -rate[t, g]))
        f = fold[t, g[order]]
        best = np.maximum.accumulate(np.r_[-np.inf, f[:-1]])
        out[t, g[order[f > best]]] = 1
    return out


def run_markers(report, gs, rng):
    T, G = 500, 30_000
    cells = rng.integers(50, 2000, T).astype(np.uint32)
    p = rng.beta(0.3, 3, (T, G)).astype(np.float32)
    count = rng.binomial(cells[:, None], p).astype(np.uint32)
    total_count = count.sum(0).astype(np.uint32)
    total_cells = int(cells.sum())
    rate, fold = np.empty((T, G), np.float32), np.empty((T, G), np.float32)
    flags = np.empty((T, G), np.uint8)
    peer_s = harness.best_time(lambda: numpy_markers(count, total_count, cells, total_cells, 0.1, 2.0))
    ref = numpy_markers(count, total_count, cells, total_cells, 0.1, 2.0)
    for threads in (1, 8):
        s = harness.best_time(lambda: gs.get_detection_rate_and_fold_change_and_pareto_candidates(
            count, total_count, cells, total_cells, 0.1, 2.0, rate, fold, flags, threads))
        same = (np.array_equal(rate, ref[0], equal_nan=True) and
                np.array_equal(fold, ref[1], equal_nan=True) and np.array_equal(flags, ref[2]))
        report.row(f"markers 500 x 30,000, {threads} thr",
                   "get_detection_rate_and_fold_change_and_pareto_candidates", s, "numpy formula",
                   peer_s, "identical" if same else "differs")
    # Pareto fronts: flags set on a fraction of genes, among the best rates so
    # that candidates compete as after a minimum rate.
    for fraction in (0.01, 0.1, 1.0):
        k = int(G * fraction)
        flagged = np.zeros((T, G), np.uint8)
        top = np.argsort(-rate, axis=1)[:, :k]
        np.put_along_axis(flagged, top, 1, axis=1)
        peer_s = harness.best_time(lambda: numpy_pareto(rate, fold, flagged), repeat=2)
        ref = numpy_pareto(rate, fold, flagged)
        for threads in (1, 8):
            out = flagged.copy()
            s = harness.best_time(lambda: (np.copyto(out, flagged),
                                           gs.pareto_front(rate, fold, out, threads)), repeat=3)
            report.row(f"pareto_front {fraction:.0%} flagged, {threads} thr", "pareto_front", s,
                       "numpy sort-based front", peer_s,
                       "same front" if np.array_equal(out, ref) else
                       f"{int((out != ref).sum())} flags differ")


def run(report, args):
    gs = importlib.import_module(f"sorvel.{args.level}.groupstats")
    rng = np.random.default_rng(0)
    X, cell_type = datagen.cell_type_counts(1_000_000 if args.large else 200_000, rng, NUM_TYPES)
    run_group_kernels(report, gs, X, cell_type, rng)
    del X
    run_markers(report, gs, rng)
