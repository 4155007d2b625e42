"""Counts and weighs cluster labels of a million generated cells with
kernelkit's histograms, and checks them against numpy."""
import time

import numpy as np

from sorvel.x86_64_v2 import kernelkit  # every x86-64 CPU runs this level

rng = np.random.default_rng(0)
labels = rng.integers(0, 12, 1_000_000).astype(np.int32)
library_sizes = rng.gamma(2.0, 5000.0, labels.size)

counts = np.empty(12, np.uint32)
start = time.perf_counter()
kernelkit.bin_count(labels, counts, 4)
elapsed = time.perf_counter() - start

totals = np.empty(12, np.float64)
kernelkit.weighted_bin_count(labels, library_sizes, totals, 4)

print(f"cells per cluster ({elapsed * 1e3:.1f} ms): {counts.tolist()}")
print("mean library size per cluster:", np.round(totals / counts).astype(int).tolist())
assert (counts == np.bincount(labels, minlength=12)).all()
assert np.allclose(totals, np.bincount(labels, library_sizes, minlength=12))
print("matches numpy")
