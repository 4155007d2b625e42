"""kernelkit histograms against numpy.bincount, and the cost of one
type-generic call against a numpy ufunc call on tiny arrays. The histograms run
on uniform bins and on the gene numbers of datagen.py's realistic count matrix
(skewed bin frequencies), with the streaming read bandwidth of the same run."""
import importlib

import numpy as np

import datagen
from harness import best_time, call_cost


def run(report, args):
    kk = importlib.import_module(f"sorvel.{args.level}.kernelkit")
    n = 10**9 if args.large else 10**8
    rng = np.random.default_rng(1)
    for num_bins in (100, 30_000):
        arr = rng.integers(0, num_bins, n, dtype=np.int32)
        weights = rng.random(n)
        counts = np.empty(num_bins, np.uint32)
        totals = np.empty(num_bins, np.float64)
        peer = best_time(lambda: np.bincount(arr, minlength=num_bins), repeat=3)
        peer_w = best_time(lambda: np.bincount(arr, weights, minlength=num_bins), repeat=3)
        for threads in (1, 8):
            ours = best_time(lambda: kk.bin_count(arr, counts, threads))
            report.row(f"bin_count {n:.0e} int32, {num_bins} bins, {threads} thr", "bin_count", ours,
                       "np.bincount", peer, report.share(arr.nbytes, ours, threads))
            ours = best_time(lambda: kk.weighted_bin_count(arr, weights, totals, threads))
            report.row(f"weighted_bin_count {n:.0e} int32/float64, {num_bins} bins, {threads} thr",
                       "weighted_bin_count", ours, "np.bincount(weights)", peer_w,
                       report.share(arr.nbytes + weights.nbytes, ours, threads))
        del arr, weights

    # Per-gene stored-value counts of a realistic matrix: few bins hold most entries.
    X = datagen.realistic_counts(1_000_000 if args.large else 200_000, np.random.default_rng(0))
    genes, num_bins = X.indices, X.shape[1]
    del X
    counts = np.empty(num_bins, np.uint32)
    peer = best_time(lambda: np.bincount(genes, minlength=num_bins), repeat=3)
    for threads in (1, 8):
        ours = best_time(lambda: kk.bin_count(genes, counts, threads))
        report.row(f"bin_count of {genes.size:.1e} realistic gene numbers, {num_bins} bins, {threads} thr",
                   "bin_count", ours, "np.bincount", peer,
                   report.share(genes.nbytes, ours, threads))
    assert np.array_equal(counts, np.bincount(genes, minlength=num_bins))
    del genes

    a = np.arange(10, dtype=np.int32)
    counts = np.empty(10, np.uint32)
    b, c = a.copy(), np.empty_like(a)
    ours = call_cost(lambda: kk.bin_count(a, counts, 1))
    peer = call_cost(lambda: np.add(a, b, out=c))
    report.row("one call on 10-element arrays", "bin_count", ours, "np.add(a, b, out=c)", peer,
               f"ours/peer {ours / peer:.2f} (goal <= 2)")
    ours = call_cost(lambda: kk.weighted_bin_count(a, b, c, 1))
    report.row("one call on 10-element arrays", "weighted_bin_count", ours, "np.add(a, b, out=c)", peer,
               f"ours/peer {ours / peer:.2f} (goal <= 2)")
