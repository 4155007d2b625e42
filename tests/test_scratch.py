"""Scratch storage of the parallel kernels: sized in 64 bits before anything is
allocated, kept per running thread where the sums allow it, and failures inside
a region raised on the calling thread with a message."""
import os

import numpy as np
import pytest

from conftest import garbage, load, needs_throwing_new, run_python
from test_cellcheck import matrix_pair, reference as cellcheck_reference, reference_mask
from test_normalize import cells_of_csr, reference as normalize_reference, to_csc
from test_varigene import ceilings, csr_of, matrix, ref_clipped, ref_stats

HUGE = 2**32 - 1


@needs_throwing_new
def test_share_failure_under_memory_pressure_raises(level):
    """Per-thread totals that cannot be had under an address-space limit: the
    shares record the failure without the interpreter; the call raises
    MemoryError saying what it could not allocate, and writes nothing."""
    result = run_python(f"""
        import resource
        import numpy as np
        from sorvel.{level} import varigene
        rng = np.random.default_rng(3)
        n, genes = 763_455, 20_000_000
        data = np.ones(n, np.float32)
        indices = rng.integers(0, genes, n).astype(np.int32)
        small = [np.zeros(385, np.float32), np.zeros(385, np.float32), np.zeros(385, np.uint32)]
        varigene.gene_mean_and_variance_csr(data, indices % 385, None, None, 1, 385, *small, 4)
        out = [np.full(genes, 7, np.float32), np.full(genes, 7, np.float32), np.full(genes, 7, np.uint32)]
        vm = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        # Room for two of the four threads' 480 MB totals at most.
        resource.setrlimit(resource.RLIMIT_AS, (vm + 2**30, resource.RLIM_INFINITY))
        try:
            varigene.gene_mean_and_variance_csr(data, indices, None, None, 1, genes, *out, 4)
        except MemoryError as e:
            print("MemoryError", e)
        print(all((o == 7).all() for o in out))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "MemoryError cannot allocate a share's accumulators of 480000000 bytes", "True"], result.stderr


# ---------------------------------------------------------------------------
# Scratch per running thread: every num_threads gives the results of its T
# shares, with scratch for the threads that can run at once.

THREAD_COUNTS = (1, 2, 7, 1024, HUGE)


def _fold_reference(arr, weights, num_bins, T):
    """weighted_bin_count's sums for T shares, from numpy: each share's partial
    sums from zero in element order, then p(T-1) + p(0) + ... + p(T-2)."""
    n = len(arr)
    T = min(T, n)
    if T <= 1:
        T = 1
    size = -(-n // T)
    parts = []
    for t in range(T):
        p = np.zeros(num_bins, weights.dtype)
        lo, hi = min(n, t * size), min(n, (t + 1) * size)
        np.add.at(p, arr[lo:hi], weights[lo:hi])
        parts.append(p)
    total = parts[-1].copy()
    for p in parts[:-1]:
        total = total + p
    return total


def _bins(num_bins=97, n=4096, seed=11):
    rng = np.random.default_rng(seed)
    arr = rng.integers(0, num_bins, n)
    # A few crowded bins, in many shares and in the last one.
    arr[: n // 3] = rng.integers(0, 5, n // 3)
    arr[-(n // 3):] = rng.integers(0, 5, n // 3)
    return arr.astype(np.int32)


def _weights(dtype, n=4096, seed=12):
    rng = np.random.default_rng(seed)
    w = rng.standard_normal(n) * 10.0 ** rng.integers(-4, 5, n)
    w[::17] = 0.0
    w[5::19] = -0.0  # a share's partial starts from +0 and never becomes -0
    return w.astype(dtype)


def _bin_count_case(level, T):
    arr, counts = _bins(), garbage(97, np.uint32)
    load(level, "kernelkit").bin_count(arr, counts, T)
    return [counts], [np.bincount(arr, minlength=97).astype(np.uint32)]


def _weighted_case(dtype, num_bins=97):
    """Past the team, float sums of many bins take per-element partials, those
    of a few bins a histogram per share: both must give the fold's bits."""
    def case(level, T):
        arr, weights, counts = _bins() % num_bins, _weights(dtype), garbage(num_bins, dtype)
        load(level, "kernelkit").weighted_bin_count(arr, weights, counts, T)
        return [counts], [_fold_reference(arr, weights, num_bins, T)]
    case.__name__ = f"_weighted_{np.dtype(dtype).name}_{num_bins}_bins"
    case.float_sums = np.dtype(dtype).kind == "f"
    return case


def _normalize_csc_case(method):
    def case(level, T):
        rng = np.random.default_rng(13)
        num_cells, num_genes = 1500, 40
        m = rng.integers(1, 9, (num_cells, num_genes)) * (rng.random((num_cells, num_genes)) < 0.06)
        import scipy.sparse as sp
        c = sp.csr_matrix(m)
        data, indices, indptr = c.data.astype(np.float32), c.indices.astype(np.int32), c.indptr.astype(np.int32)
        column = (rng.random(num_cells) < 0.7).astype(np.bool_)
        row_sums, want = normalize_reference(data, cells_of_csr(indptr), num_cells, column, method)
        cdata, cindices, cindptr, where = to_csc(data, indices, indptr, num_genes)
        out, sums = garbage(len(cdata), np.float32), garbage(num_cells, np.uint64)
        load(level, "normalize").normalize_csc(cdata, cindices, cindptr, column, out, sums, num_cells,
                                               method, T)
        return [sums, out.view(np.uint32)], [row_sums, want[where].view(np.uint32)]
    case.__name__ = f"_normalize_csc_method{method}"
    return case


def _clipped_sum_case(selection):
    def case(level, T):
        m = matrix(seed=17, num_cells=400, num_genes=13)
        G, rows = m.shape[1], m.shape[0]
        clip = ceilings(G)
        data, indices, indptr = csr_of(m, np.float32, np.int32)
        cells = np.random.default_rng(19).integers(0, rows, 700) if selection == "cells" else None
        num_cells = len(cells) if cells is not None else rows
        b, q = garbage(G, np.float32), garbage(G, np.float32)
        load(level, "varigene").clipped_sum_csr(data, indices, indptr, num_cells, G, cells, clip,
                                                b, q, T)
        return [b, q], list(ref_clipped(m, cells, clip))
    case.__name__ = f"_clipped_sum_{selection}"
    return case


def _cellcheck_csc_case(kind):
    """Per-cell sums of a CSC matrix over as many shares as genes: the shares
    past the team add into their thread's sums."""
    def case(level, T):
        rng = np.random.default_rng(29)
        num_cells, num_genes = 300, 200
        (rdata, rindices, rindptr), csc = matrix_pair(rng, num_cells, num_genes, 0.05, np.float32,
                                                      np.int32)
        mt_genes = (rng.random(num_genes) < 0.1).astype(np.uint8)
        total, genes, frac = cellcheck_reference(rdata, rindices, rindptr, mt_genes)
        cc = load(level, "cellcheck")
        if kind == "metrics":
            out = [garbage(num_cells, np.uint32), garbage(num_cells, np.uint32),
                   garbage(num_cells, np.float32)]
            cc.cellcheck_metrics_csc(*csc, mt_genes, *out, T)
            return out, [total, genes, frac]
        mask = garbage(num_cells, np.uint8)
        cc.mito_mask_csc(*csc, mt_genes, 0.2, mask, T)
        return [mask], [reference_mask(total, frac, 0.2)]
    case.__name__ = f"_cellcheck_{kind}_csc"
    return case


def _mean_and_variance_case(level, T):
    m = matrix(seed=23, num_cells=400, num_genes=13)
    G = m.shape[1]
    data, indices, indptr = csr_of(m, np.int32, np.int64)
    mean, var, nz = garbage(G, np.float32), garbage(G, np.float32), garbage(G, np.uint32)
    load(level, "varigene").gene_mean_and_variance_csr(data, indices, indptr, None, m.shape[0], G,
                                                       mean, var, nz, T)
    return [mean, var, nz], list(ref_stats(m, None, m.shape[0]))


SCRATCH_CASES = [_bin_count_case, _weighted_case(np.int64), _weighted_case(np.float32),
                 _weighted_case(np.float64), _weighted_case(np.float32, num_bins=3),
                 _normalize_csc_case(0), _normalize_csc_case(1),
                 _normalize_csc_case(2), _clipped_sum_case("rows"), _clipped_sum_case("cells"),
                 _mean_and_variance_case, _cellcheck_csc_case("metrics"),
                 _cellcheck_csc_case("mito_mask")]


@pytest.mark.parametrize("case", SCRATCH_CASES, ids=lambda c: c.__name__.strip("_"))
def test_results_for_every_thread_count(level, case):
    """Thread counts far past the team, up to 2^32 - 1, give the results of
    their T shares: exact sums the same for every count, float histograms the
    fold of T partial sums (p(T-1) first), each against numpy."""
    results = {}
    for T in THREAD_COUNTS:
        got, want = case(level, T)
        for g, w in zip(got, want):
            assert g.dtype == w.dtype
            np.testing.assert_array_equal(g.view(np.uint8), w.view(np.uint8), err_msg=f"T={T}")
        results[T] = got
    if not getattr(case, "float_sums", False):
        for T in THREAD_COUNTS[1:]:
            for a, b in zip(results[1], results[T]):
                np.testing.assert_array_equal(a.view(np.uint8), b.view(np.uint8))


def test_float_histogram_order_is_that_of_its_shares(level):
    """The fixture of the table above tells share orders apart: the partials
    folded in plain share order, or each running thread's shares summed into
    one histogram, give other bits, so matching the reference past the team
    is not luck."""
    arr, weights = _bins(), _weights(np.float32)
    T, team = 1024, 4 * len(os.sched_getaffinity(0))
    size = len(arr) // T
    want = _fold_reference(arr, weights, 97, T)
    plain = np.zeros(97, np.float32)
    threads = [np.zeros(97, np.float32) for _ in range(team)]
    for t in range(T):
        part = np.zeros(97, np.float32)
        np.add.at(part, arr[t * size:(t + 1) * size], weights[t * size:(t + 1) * size])
        plain = plain + part
        np.add.at(threads[t % team], arr[t * size:(t + 1) * size], weights[t * size:(t + 1) * size])
    grouped = threads[-1].copy()
    for part in threads[:-1]:
        grouped = grouped + part
    for wrong in (plain, grouped):
        assert not np.array_equal(wrong.view(np.uint32), want.view(np.uint32))
    counts = garbage(97, np.float32)
    load(level, "kernelkit").weighted_bin_count(arr, weights, counts, T)
    np.testing.assert_array_equal(counts.view(np.uint32), want.view(np.uint32))


@pytest.mark.parametrize("kernel", ["bin_count", "weighted_bin_count", "normalize_csc",
                                    "clipped_sum_csr", "cellcheck_metrics_csc"])
def test_scratch_follows_the_team(level, kernel):
    """At 1024 and 2^32 - 1 threads, a kernel's peak memory stays at that of a
    call with as many threads as can run (four per processor): its scratch
    follows the team, where one table per requested share would take a
    gigabyte or more here. One process per kernel: the peak is the process's."""
    team = 4 * len(os.sched_getaffinity(0))
    result = run_python(f"""
        import resource
        import numpy as np
        from sorvel.{level} import cellcheck, kernelkit, normalize, varigene
        rng = np.random.default_rng(5)
        n = 4096
        bins = 250_000  # 1 MB tables
        arr = rng.integers(0, bins, n).astype(np.int32)
        weights = rng.standard_normal(n)
        counts, sums = np.zeros(bins, np.uint32), np.zeros(bins)
        cells = 125_000
        indices = rng.integers(0, cells, n).astype(np.int32)
        cindptr = np.linspace(0, n, 41).astype(np.int32)
        values, out, row_sums = np.ones(n, np.float32), np.zeros(n, np.float32), np.zeros(cells, np.uint64)
        genes = 43_690
        rindptr = np.arange(n + 1, dtype=np.int32)
        genes_of = rng.integers(0, genes, n).astype(np.int32)
        clip, b, q = np.ones(genes, np.float32), np.zeros(genes, np.float32), np.zeros(genes, np.float32)
        mt = np.zeros(n, np.uint8)
        qc = [np.zeros(cells, np.uint32), np.zeros(cells, np.uint32), np.zeros(cells, np.float32)]
        call = {{
            "bin_count": lambda T: kernelkit.bin_count(arr, counts, T),
            "weighted_bin_count": lambda T: kernelkit.weighted_bin_count(arr, weights, sums, T),
            "normalize_csc": lambda T: normalize.normalize_csc(values, indices, cindptr, None, out,
                                                               row_sums, cells, 0, T),
            "clipped_sum_csr": lambda T: varigene.clipped_sum_csr(values, genes_of, rindptr, n, genes,
                                                                  None, clip, b, q, T),
            "cellcheck_metrics_csc": lambda T: cellcheck.cellcheck_metrics_csc(values, indices, rindptr,
                                                                               mt, *qc, T),
        }}["{kernel}"]
        peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        call({team})
        before = peak()
        call(1024)
        call({HUGE})
        print((peak() - before) // 2**20)
    """)
    assert result.returncode == 0, result.stderr
    # A table per share would add 1024 of 1 MB or more; scratch per thread or per
    # element adds nothing past the first call (under the address sanitizer, at
    # most what its quarantine of freed blocks holds).
    assert int(result.stdout) < 512, result.stdout
