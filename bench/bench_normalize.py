"""normalize: normalize_csr / normalize_csc against scanpy and scipy/numpy.

The realistic count matrix of datagen.py (float32 values, int32 indices):
200,000 x 20,000 by default, 1,000,000 x 20,000 with --large. Peers: scanpy's
normalize_total followed by log1p on the CSR matrix, and the scipy.sparse /
numpy route (row sums, scale, numpy.log1p on data) on either layout.
"""
import importlib
import time
import warnings

import numpy as np
import scipy.sparse as sp

import datagen
import harness

NUM_GENES = 20_000


def make_csr(num_cells, rng):
    X = datagen.realistic_counts(num_cells, rng, num_genes=NUM_GENES)
    return X.data, X.indices, X.indptr


def timed(setup, fn, repeat=3, budget=30.0):
    """Best time of fn(state) over `repeat` runs, each on a fresh setup()."""
    best, spent = float("inf"), 0.0
    for _ in range(repeat + 1):  # the first run warms up
        state = setup()
        start = time.perf_counter()
        fn(state)
        elapsed = time.perf_counter() - start
        if _ > 0:
            best = min(best, elapsed)
        spent += elapsed
        if spent > budget and best < float("inf"):
            break
    return best


def numpy_csr(data, indptr, method):
    """Row sums, scale and numpy.log1p on data: the scipy.sparse/numpy route."""
    row_sums = np.add.reduceat(data, indptr[:-1].astype(np.int64), dtype=np.float64)
    row_sums[np.diff(indptr) == 0] = 0
    target = 1e4 if method == 0 else row_sums.mean()
    scale = (target / row_sums).astype(np.float32)
    out = data * np.repeat(scale, np.diff(indptr))
    return np.log1p(out, out=out)


def numpy_csc(data, indices, num_cells, method):
    row_sums = np.bincount(indices, weights=data, minlength=num_cells)
    target = 1e4 if method == 0 else row_sums.mean()
    scale = (target / row_sums).astype(np.float32)
    out = data * scale[indices]
    return np.log1p(out, out=out)


def run(report, args):
    normalize = importlib.import_module(f"sorvel.{args.level}.normalize")
    rng = np.random.default_rng(7)
    num_cells = 1_000_000 if args.large else 200_000
    data, indices, indptr = make_csr(num_cells, rng)
    nnz = len(data)
    print(f"  {num_cells:,} cells x {NUM_GENES:,} genes, {nnz:,} stored values", flush=True)
    out = np.empty(nnz, np.float32)
    row_sums = np.empty(num_cells, np.uint64)
    data_bytes = data.nbytes

    def ours_csr(method, threads):
        return lambda: normalize.normalize_csr(data, indices, indptr, None, out, row_sums,
                                               num_cells, method, threads)

    # Bytes each method moves: method 0 reads data and writes the values once;
    # method 1 reads data twice; method 2 also reads and rewrites the values.
    passes = {0: 2, 1: 3, 2: 5}

    def note(method, seconds, threads):
        return report.share(passes[method] * data_bytes + indptr.nbytes + row_sums.nbytes, seconds, threads)

    # scanpy's normalize_total (target_sum=1e4 is method 0, the mean-based default
    # target is closest to method 1) then log1p, on a fresh copy each run.
    scanpy_s = {}
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            import anndata
            import scanpy as sc
        matrix = sp.csr_matrix((data, indices, indptr), shape=(num_cells, NUM_GENES))

        def scanpy_pair(target_sum):
            def fn(adata):
                sc.pp.normalize_total(adata, target_sum=target_sum)
                sc.pp.log1p(adata)
            return fn

        setup = lambda: anndata.AnnData(matrix.copy())
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            scanpy_s[0] = timed(setup, scanpy_pair(1e4))
            scanpy_s[1] = timed(setup, scanpy_pair(None))
    except ImportError as e:
        print(f"  scanpy unavailable ({e})", flush=True)

    for method in (0, 1, 2):
        numpy_s = harness.best_time(lambda: numpy_csr(data, indptr, method), repeat=3)
        for threads in (1, 8):
            ours_s = harness.best_time(ours_csr(method, threads), repeat=5)
            case = f"csr method {method}, {threads} thr"
            if method in scanpy_s:
                report.row(case, "normalize_csr", ours_s, "scanpy normalize_total+log1p",
                           scanpy_s[method], note(method, ours_s, threads))
            report.row(case, "normalize_csr", ours_s, "scipy/numpy", numpy_s,
                       "" if method in scanpy_s else note(method, ours_s, threads))

    csc = sp.csr_matrix((data, indices, indptr), shape=(num_cells, NUM_GENES)).tocsc()
    del data, indices
    c_data, c_indices, c_indptr = csc.data, csc.indices, csc.indptr
    for method in (0, 1, 2):
        numpy_s = harness.best_time(lambda: numpy_csc(c_data, c_indices, num_cells, method), repeat=3)
        for threads in (1, 8):
            ours_s = harness.best_time(
                lambda: normalize.normalize_csc(c_data, c_indices, c_indptr, None, out, row_sums,
                                                num_cells, method, threads), repeat=5)
            report.row(f"csc method {method}, {threads} thr", "normalize_csc", ours_s,
                       "scipy/numpy", numpy_s, note(method, ours_s, threads))
