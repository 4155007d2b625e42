"""kernelkit array utilities against numpy and scipy.sparse: concatenation,
CSR stacking, gathers and the per-row threshold tests, with the copies also
set against the machine's streaming copy bandwidth measured in the same run."""
import importlib
import numpy as np
import scipy.sparse as sp

from datagen import realistic_counts
from harness import best_time, copy_bandwidth

GB = 1e9


def run(report, args):
    kk = importlib.import_module(f"sorvel.{args.level}.kernelkit")
    rng = np.random.default_rng(7)
    large = args.large
    bandwidth = {t: copy_bandwidth(2 * 10**9 if large else 10**9, t) for t in (1, 8)}
    print(f"  streaming copy bandwidth: {bandwidth[1] / GB:.1f} GB/s at 1 thr, {bandwidth[8] / GB:.1f} GB/s "
          f"at 8 thr", flush=True)

    def share(nbytes, seconds, threads, traffic=None):
        """Bytes copied per second; a gather's share counts all it reads and
        writes (`traffic`) against the copy's reads and writes at the same
        thread count."""
        moved = (2 * nbytes if traffic is None else traffic) / seconds
        return (f"{nbytes / seconds / GB:.1f} GB/s, {moved / (2 * bandwidth[threads]):.0%} of copy "
                f"{bandwidth[threads] / GB:.1f} GB/s")

    # Dense concatenation: 10 arrays of float32 principal-component-like rows.
    total = 4 * 10**9 if large else 10**9
    rows = total // (10 * 50 * 4)
    arrays = [rng.standard_normal((rows + 1000 * k, 50), dtype=np.float32) for k in range(10)]
    nbytes = sum(a.nbytes for a in arrays)
    assert np.array_equal(kk.concatenate_dense(arrays, 8), np.concatenate(arrays))
    peer = best_time(lambda: np.concatenate(arrays), repeat=3)
    for threads in (1, 8):
        ours = best_time(lambda: kk.concatenate_dense(arrays, threads), repeat=3)
        report.row(f"concatenate_dense 10 arrays, {nbytes / GB:.1f} GB, {threads} thr", "concatenate_dense",
                   ours, "np.concatenate", peer, share(nbytes, ours, threads) + "; identical")
    del arrays

    # Row pointers of 10 stacked matrices of 10^6 rows.
    indptrs = [np.concatenate([[0], np.cumsum(rng.poisson(400, 10**6))]).astype(np.int64) for _ in range(10)]

    def numpy_indptrs():
        offsets = np.cumsum([0] + [ip[-1] for ip in indptrs[:-1]])
        return np.concatenate([[0]] + [ip[1:] + off for ip, off in zip(indptrs, offsets)])

    assert np.array_equal(kk.concatenate_indptrs_int64(indptrs, 8), numpy_indptrs())
    peer = best_time(numpy_indptrs)
    for threads in (1, 8):
        ours = best_time(lambda: kk.concatenate_indptrs_int64(indptrs, threads))
        report.row(f"concatenate_indptrs_int64 10 x 10^6 rows, {threads} thr", "concatenate_indptrs_int64", ours,
                   "np.concatenate of shifted indptrs", peer, "identical")
    del indptrs

    # CSR stacking of 10 matrices side by side.
    cells = 100_000 if large else 20_000
    base = realistic_counts(cells, rng)
    mats = []
    for k in range(10):
        m = base.copy()
        m.data = m.data + np.float32(k)
        mats.append(m)
    del base
    views = [sp.csr_matrix((m.data.view(np.uint32), m.indices, m.indptr), shape=m.shape) for m in mats]
    offsets = np.arange(10, dtype=np.int32) * 20_000
    nnz = sum(m.nnz for m in mats)
    stack_bytes = 2 * nnz * 8  # data and indices read and written

    def ours_hstack(threads):
        data, indices = np.empty(nnz, np.uint32), np.empty(nnz, np.int32)
        indptr = np.empty(cells + 1, np.int32)
        kk.csr_hstack(views, offsets, data, indices, indptr, cells, threads)
        return data, indices, indptr

    expected = sp.hstack(mats, format="csr")
    got = ours_hstack(8)
    same = (np.array_equal(got[0].view(np.float32), expected.data) and np.array_equal(got[1], expected.indices)
            and np.array_equal(got[2], expected.indptr))
    del expected, got
    peer = best_time(lambda: sp.hstack(mats, format="csr"), repeat=3)
    for threads in (1, 8):
        ours = best_time(lambda: ours_hstack(threads), repeat=3)
        report.row(f"csr_hstack 10 x {cells:,} cells x 20,000 genes at 2%, {threads} thr", "csr_hstack", ours,
                   "scipy.sparse.hstack", peer,
                   f"{share(stack_bytes / 2, ours, threads)} (written); "
                   f"{'identical' if same else 'DIFFERS'}")
    del mats, views

    # Gathers of 10^8 4-byte elements and of 10^6 rows x 50 columns.
    n = 10**8
    values = rng.integers(0, 2**32, n, dtype=np.uint32)
    out, peer_out = np.empty(n, np.uint32), np.empty(n, np.uint32)
    for order in ("sorted", "random"):
        idx = rng.integers(0, n, n, dtype=np.int64)
        if order == "sorted":
            idx.sort()
        kk.parallel_subset_1d_threadpar(values, idx, out, 8)
        np.take(values, idx, out=peer_out)
        same = np.array_equal(out, peer_out)
        peer = best_time(lambda: np.take(values, idx, out=peer_out), repeat=3)
        for threads in (1, 8):
            ours = best_time(lambda: kk.parallel_subset_1d_threadpar(values, idx, out, threads), repeat=3)
            note = share(out.nbytes, ours, threads, idx.nbytes + values.nbytes + out.nbytes) if order == "sorted" else ""
            report.row(f"parallel_subset_1d 10^8 uint32 by {order} int64 positions, {threads} thr",
                       "parallel_subset_1d_threadpar", ours, "np.take(out=)", peer,
                       (note + "; " if note else "") + ("identical" if same else "DIFFERS"))
        del idx
    del values, out, peer_out
    table = rng.integers(0, 2**32, (10**6, 50), dtype=np.uint32)
    idx = rng.integers(0, 10**6, 10**6, dtype=np.int64)
    out, peer_out = np.empty_like(table), np.empty_like(table)
    kk.parallel_subset_2d_threadpar(table, idx, out, 8)
    np.take(table, idx, axis=0, out=peer_out)
    same = np.array_equal(out, peer_out)
    peer = best_time(lambda: np.take(table, idx, axis=0, out=peer_out))
    for threads in (1, 8):
        ours = best_time(lambda: kk.parallel_subset_2d_threadpar(table, idx, out, threads))
        report.row(f"parallel_subset_2d 10^6 random rows x 50 uint32, {threads} thr", "parallel_subset_2d_threadpar",
                   ours, "np.take(axis=0, out=)", peer, "identical" if same else "DIFFERS")
    del table, out, peer_out, idx

    # Threshold tests on 200,000 cells x 20,000 genes at 2%.
    X = realistic_counts(200_000, rng)
    t = 800
    mask = np.empty(X.shape[0], np.uint8)
    nnz_out = np.empty(X.shape[0], np.uint32)
    peer_mask = np.asarray(X.sum(axis=1)).ravel() >= t
    kk.get_count_at_least_threshold_csr(X.data, X.indptr, t, mask, 8)
    same = np.array_equal(mask, peer_mask)
    peer = best_time(lambda: np.asarray(X.sum(axis=1)).ravel() >= t)
    for threads in (1, 8):
        ours = best_time(lambda: kk.get_count_at_least_threshold_csr(X.data, X.indptr, t, mask, threads))
        report.row(f"get_count_at_least_threshold_csr 200,000 x 20,000 at 2%, {threads} thr",
                   "get_count_at_least_threshold_csr", ours, "X.sum(axis=1) >= t", peer,
                   "identical" if same else "DIFFERS")
    peer = best_time(lambda: np.diff(X.indptr))
    for threads in (1, 8):
        ours = best_time(lambda: kk.getnnz_csr(X.indptr, nnz_out, threads))
        report.row(f"getnnz_csr 200,000 rows, {threads} thr", "getnnz_csr", ours, "np.diff(X.indptr)", peer,
                   "identical" if np.array_equal(nnz_out, np.diff(X.indptr)) else "DIFFERS")
    peer = best_time(lambda: np.diff(X.indptr) >= 400)
    for threads in (1, 8):
        ours = best_time(lambda: kk.getnnz_at_least_threshold_csr(X.indptr, 400, mask, threads))
        report.row(f"getnnz_at_least_threshold_csr 200,000 rows, {threads} thr", "getnnz_at_least_threshold_csr",
                   ours, "np.diff(X.indptr) >= t", peer,
                   "identical" if np.array_equal(mask, np.diff(X.indptr) >= 400) else "DIFFERS")
    nnz_counts = np.diff(X.indptr).astype(np.uint32)
    peer = best_time(lambda: nnz_counts >= 400)
    for threads in (1, 8):
        ours = best_time(lambda: kk.greater_than_or_equal(nnz_counts, 400, mask, threads))
        report.row(f"greater_than_or_equal 200,000 uint32, {threads} thr", "greater_than_or_equal", ours,
                   "nnz >= t", peer, "identical" if np.array_equal(mask, nnz_counts >= 400) else "DIFFERS")
    del X
    dense = realistic_counts(20_000, rng, num_genes=2_000, genes_per_cell=600).toarray()
    dense[:, 1999] = 0
    expected = bool((dense == 0).all(axis=0).any())
    assert kk.has_all_zero_columns(dense) is expected
    peer = best_time(lambda: (dense == 0).all(axis=0).any())
    ours = best_time(lambda: kk.has_all_zero_columns(dense))
    report.row("has_all_zero_columns 20,000 x 2,000 float32, last column zero", "has_all_zero_columns", ours,
               "(X == 0).all(axis=0).any()", peer, "identical")
