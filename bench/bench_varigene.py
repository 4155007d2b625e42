"""varigene: gene means, variances and clipped sums against scipy.sparse/numpy
and scanpy's highly-variable-gene selection, on the realistic count matrix of
datagen.py; the four kernels are timed on the uniform matrix too, side by side.
Every figure carries the streaming read bandwidth of the same run at its
thread count."""
import importlib
import warnings

import numpy as np
import scipy.sparse as sp

import datagen
import harness

def scipy_mean_var(X):
    n = X.shape[0]
    mean = np.asarray(X.mean(axis=0)).ravel()
    mean_sq = np.asarray(X.multiply(X).mean(axis=0)).ravel()
    var = (mean_sq - mean * mean) * (n / (n - 1))
    return mean, var, X.getnnz(axis=0)


def scipy_clipped(X, clip):
    """The per-column clipped sums: each stored value limited to its gene's ceiling."""
    Y = X.copy()
    genes = Y.indices if sp.isspmatrix_csr(Y) else np.repeat(np.arange(X.shape[1]), np.diff(Y.indptr))
    np.minimum(Y.data, clip[genes], out=Y.data)
    return np.asarray(Y.sum(axis=0)).ravel(), np.asarray(Y.multiply(Y).sum(axis=0)).ravel()


def kernel_rows(report, vg, X, label):
    """The four kernels at 1 and 8 threads on X; their 8-thread times by name."""
    C = X.tocsc()
    n, G = X.shape
    nbytes = X.data.nbytes + X.indices.nbytes + X.indptr.nbytes
    print(f"  {label}: {n:,} x {G:,}, {X.nnz:,} stored, {nbytes / 1e9:.2f} GB read per call", flush=True)
    # Ceilings as seurat_v3 sets them (mean + sqrt(n) * std), with the plain
    # standard deviation in place of its fitted trend, scaled down so that a
    # fair share of stored counts is clipped.
    gene_mean = np.asarray(X.mean(axis=0)).ravel()
    gene_std = np.sqrt(np.asarray(X.multiply(X).mean(axis=0)).ravel() - gene_mean**2)
    clip = (gene_mean + 0.02 * np.sqrt(n) * gene_std).astype(np.float32)
    clipped = np.mean(X.data > clip[X.indices])
    mean, var = np.empty(G, np.float32), np.empty(G, np.float32)
    nonzero = np.empty(G, np.uint32)
    b, q = np.empty(G, np.float32), np.empty(G, np.float32)
    ours = {
        "gene_mean_and_variance_csr": lambda t: vg.gene_mean_and_variance_csr(
            X.data, X.indices, X.indptr, None, n, G, mean, var, nonzero, t),
        "gene_mean_and_variance_csc": lambda t: vg.gene_mean_and_variance_csc(
            C.data, C.indices, C.indptr, None, n, G, mean, var, nonzero, t),
        "clipped_sum_csr": lambda t: vg.clipped_sum_csr(
            X.data, X.indices, X.indptr, n, G, None, clip, b, q, t),
        "clipped_sum_csc": lambda t: vg.clipped_sum_csc(
            C.data, C.indices, C.indptr, None, clip, b, q, t),
    }
    peers = {
        "gene_mean_and_variance_csr": ("scipy mean/var (csr)", lambda: scipy_mean_var(X)),
        "gene_mean_and_variance_csc": ("scipy mean/var (csc)", lambda: scipy_mean_var(C)),
        "clipped_sum_csr": ("scipy clipped sums (csr)", lambda: scipy_clipped(X, clip)),
        "clipped_sum_csc": ("scipy clipped sums (csc)", lambda: scipy_clipped(C, clip)),
    }
    times = {}
    for name, call in ours.items():
        peer, peer_call = peers[name]
        peer_s = harness.best_time(peer_call, repeat=3)
        # The CSC walks without a mask read data and indptr only.
        read = nbytes - (X.indices.nbytes if name.endswith("csc") else 0)
        for threads in (1, 8):
            s = times[name, threads] = harness.best_time(lambda: call(threads))
            note = report.share(read, s, threads)
            if name.startswith("clipped"):
                note += f", {clipped:.0%} clipped"
            report.row(f"{name}, {label}, {threads} thr", name, s, peer, peer_s, note)
    return times


def run(report, args):
    vg = importlib.import_module(f"sorvel.{args.level}.varigene")
    num_cells = 1_000_000 if args.large else 200_000
    X = datagen.realistic_counts(num_cells, np.random.default_rng(0))
    times = kernel_rows(report, vg, X, "realistic")
    kernel_rows(report, vg, datagen.uniform_counts(num_cells, np.random.default_rng(0)), "uniform")

    try:
        import anndata
        import scanpy as sc
    except ImportError as e:
        print(f"  scanpy not available ({e}); its rows are skipped")
        return
    adata = anndata.AnnData(X)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        seurat = harness.best_time(
            lambda: sc.pp.highly_variable_genes(adata, flavor="seurat", inplace=False), repeat=2)
        report.row("means and variances, realistic, 8 thr", "gene_mean_and_variance_csr",
                   times["gene_mean_and_variance_csr", 8], 'scanpy hvg "seurat"', seurat)
        try:
            seurat_v3 = harness.best_time(
                lambda: sc.pp.highly_variable_genes(adata, flavor="seurat_v3", n_top_genes=2000,
                                                    inplace=False), repeat=2)
        except ImportError as e:  # seurat_v3 needs scikit-misc
            print(f"  scanpy seurat_v3 not available ({e})")
            return
        ours_v3 = times["gene_mean_and_variance_csr", 8] + times["clipped_sum_csr", 8]
        report.row("means, variances and clipped sums, realistic, 8 thr", "both csr functions", ours_v3,
                   'scanpy hvg "seurat_v3"', seurat_v3)
