"""cellcheck: per-cell QC metrics and masks against scanpy and scipy.sparse.

The realistic count matrix of datagen.py (float32 values, int32 indices,
sorted canonical rows, its mitochondrial genes as the gene set): 200,000 x
20,000 by default, 1,000,000 x 20,000 with --large; the metrics are timed on
the uniform matrix too. Peers: scanpy's calculate_qc_metrics with a mitochondrial gene set,
and the scipy.sparse route (X.sum(axis=1), X.getnnz(axis=1), X[:, mt].sum(axis=1))
on the same layout. Effective bandwidth counts the bytes of data and indices a
kernel reads; it is set against the streaming read bandwidth at the same
thread count, measured in the same run. The
CSC kernels' peak memory is the rise of the process's peak resident set.
"""
import importlib
import warnings

import numpy as np
import scipy.sparse as sp

import datagen
import harness

NUM_GENES = 20_000
NUM_MT = 13
MALAT1 = 12_345
BOUND = 0.05


def make_csr(num_cells, rng, uniform=False):
    make = datagen.uniform_counts if uniform else datagen.realistic_counts
    X = make(num_cells, rng, num_genes=NUM_GENES)
    return X.data, X.indices, X.indptr


def scipy_metrics(X, mt):
    total = np.asarray(X.sum(axis=1)).ravel()
    entries = X.getnnz(axis=1)
    mt_total = np.asarray(X[:, mt].sum(axis=1)).ravel()
    with np.errstate(invalid="ignore", divide="ignore"):
        return total, entries, mt_total / total


def scipy_mask(X, mt):
    total = np.asarray(X.sum(axis=1)).ravel()
    mt_total = np.asarray(X[:, mt].sum(axis=1)).ravel()
    with np.errstate(invalid="ignore", divide="ignore"):
        return (total > 0) & ~(mt_total / total > BOUND)


def run(report, args):
    harness.fresh_mappings()
    cc = importlib.import_module(f"sorvel.{args.level}.cellcheck")
    rng = np.random.default_rng(11)
    num_cells = 1_000_000 if args.large else 200_000
    data, indices, indptr = make_csr(num_cells, rng)
    nnz = len(data)
    read = data.nbytes + indices.nbytes
    print(f"  {num_cells:,} cells x {NUM_GENES:,} genes, {nnz:,} stored values", flush=True)
    mt = np.arange(datagen.NUM_MT_GENES)  # the generator's dominant genes
    mt_genes = np.zeros(NUM_GENES, np.uint8)
    mt_genes[mt] = 1
    num_counts = np.empty(num_cells, np.uint32)
    num_genes_per_cell = np.empty(num_cells, np.uint32)
    mito_fraction = np.empty(num_cells, np.float32)
    mask = np.empty(num_cells, np.uint8)

    def note(seconds, threads, nbytes=read, extra=""):
        return report.share(nbytes, seconds, threads) + extra

    X = sp.csr_matrix((data, indices, indptr), shape=(num_cells, NUM_GENES))

    # The scipy route must give our figures (float32 sums of small integers are exact).
    cc.cellcheck_metrics_csr(data, indices, indptr, mt_genes, num_counts, num_genes_per_cell, mito_fraction, 8)
    total, entries, _ = scipy_metrics(X, mt)
    assert np.array_equal(num_counts, total) and np.array_equal(num_genes_per_cell, entries)

    scanpy_s = None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            import anndata
            import scanpy as sc
            adata = anndata.AnnData(X)
            adata.var["mt"] = mt_genes.astype(bool)
            scanpy_s = harness.best_time(
                lambda: sc.pp.calculate_qc_metrics(adata, qc_vars=["mt"], percent_top=None,
                                                   log1p=False, inplace=True), repeat=2)
            del adata
    except ImportError as e:
        print(f"  scanpy unavailable ({e})", flush=True)

    # --- CSR
    peer_s = harness.best_time(lambda: scipy_metrics(X, mt), repeat=3)
    for threads in (1, 8):
        ours_s = harness.best_time(lambda: cc.cellcheck_metrics_csr(
            data, indices, indptr, mt_genes, num_counts, num_genes_per_cell, mito_fraction, threads), repeat=10)
        case = f"metrics csr, {threads} thr"
        report.row(case, "cellcheck_metrics_csr", ours_s, "scipy sum+getnnz+X[:,mt].sum", peer_s, note(ours_s, threads))
        if scanpy_s is not None:
            report.row(case, "cellcheck_metrics_csr", ours_s, "scanpy calculate_qc_metrics", scanpy_s)
    peer_s = harness.best_time(lambda: scipy_mask(X, mt), repeat=3)
    for threads in (1, 8):
        ours_s = harness.best_time(lambda: cc.mito_mask_csr(data, indices, indptr, mt_genes, BOUND, mask, threads),
                                   repeat=10)
        report.row(f"mito mask csr, {threads} thr", "mito_mask_csr", ours_s, "scipy sum+X[:,mt].sum", peer_s, note(ours_s, threads))

    # MALAT1: the scans read all of indices, the search only a few entries a row.
    peer_s = harness.best_time(lambda: X[:, [MALAT1]].getnnz(axis=1) > 0, repeat=3)

    def fresh_check():
        m = sp.csr_matrix((data, indices, indptr), shape=X.shape)
        return m.has_canonical_format, m.has_sorted_indices, m[:, [MALAT1]].getnnz(axis=1) > 0
    check_peer_s = harness.best_time(fresh_check, repeat=3)
    assert cc.malat1_mask_csr_check(indices, indptr, MALAT1, mask, 8) == (True, True)
    for name in ("malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check"):
        fn = getattr(cc, name)
        for threads in (1, 8):
            ours_s = harness.best_time(lambda: fn(indices, indptr, MALAT1, mask, threads), repeat=10)
            if name.endswith("check"):
                report.row(f"malat1 check, {threads} thr", name, ours_s, "scipy canonical flags+X[:,[i]]",
                           check_peer_s, note(ours_s, threads, indices.nbytes))
            else:
                report.row(f"malat1 {'scan' if name.endswith('scan') else 'search'}, {threads} thr", name,
                           ours_s, "scipy X[:,[i]].getnnz",
                           peer_s, note(ours_s, threads, indices.nbytes) if name.endswith("scan") else "")

    # --- CSC
    C = X.tocsc()
    del X
    c_data, c_indices, c_indptr = C.data, C.indices, C.indptr
    peer_metrics_s = harness.best_time(lambda: scipy_metrics(C, mt), repeat=3)
    peer_mask_s = harness.best_time(lambda: scipy_mask(C, mt), repeat=3)
    for threads in (1, 8):
        run_metrics = lambda: cc.cellcheck_metrics_csc(c_data, c_indices, c_indptr, mt_genes, num_counts,
                                                       num_genes_per_cell, mito_fraction, threads)
        run_mask = lambda: cc.mito_mask_csc(c_data, c_indices, c_indptr, mt_genes, BOUND, mask, threads)
        for case, name, fn, peer_s in (("metrics csc", "cellcheck_metrics_csc", run_metrics, peer_metrics_s),
                                       ("mito mask csc", "mito_mask_csc", run_mask, peer_mask_s)):
            ours_s = harness.best_time(fn, repeat=10)
            rise = harness.peak_rise(fn)
            memory = "" if rise is None else f", peak +{rise / 2**20:.1f} MiB"
            report.row(f"{case}, {threads} thr", name, ours_s, "scipy sum+getnnz+X[:,mt].sum"
                       if name.startswith("cellcheck") else "scipy sum+X[:,mt].sum", peer_s, note(ours_s, threads, extra=memory))
    assert np.array_equal(num_counts, total)
    del C, c_data, c_indices, c_indptr

    # The same metrics on the uniform matrix, CSR beside CSC.
    data, indices, indptr = make_csr(num_cells, np.random.default_rng(11), uniform=True)
    X = sp.csr_matrix((data, indices, indptr), shape=(num_cells, NUM_GENES))
    C = X.tocsc()
    for threads in (1, 8):
        for layout, M in (("csr", X), ("csc", C)):
            fn = getattr(cc, f"cellcheck_metrics_{layout}")
            ours_s = harness.best_time(lambda: fn(M.data, M.indices, M.indptr, mt_genes, num_counts,
                                                  num_genes_per_cell, mito_fraction, threads), repeat=10)
            peer_s = harness.best_time(lambda: scipy_metrics(M, mt), repeat=3)
            report.row(f"metrics {layout}, uniform, {threads} thr", f"cellcheck_metrics_{layout}", ours_s,
                       "scipy sum+getnnz+X[:,mt].sum", peer_s, note(ours_s, threads, M.data.nbytes + M.indices.nbytes))
