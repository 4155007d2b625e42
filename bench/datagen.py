"""Count matrices shaped like real single-cell data, shared by the benchmarks.

Cells have lognormal depths; the number of distinct genes a cell expresses is
Poisson around 412 times its relative depth (about 2% density at 20,000
genes); genes are drawn with lognormal(0, 0.8) weights, a few mitochondrial
genes weighted eight times more; stored values are 1 + negative binomial
(n = 1.5, p = 0.5). The result is a canonical CSR matrix (sorted, distinct
columns per row) with float32 values and int32 indices.
"""
import numpy as np
import scipy.sparse as sp

NUM_GENES = 20_000
NUM_MT_GENES = 13
GENES_PER_CELL = 412


def gene_weights(num_genes, rng, num_mt=NUM_MT_GENES):
    """Sampling weights of the genes (summing to 1) and the mitochondrial genes,
    the first `num_mt` columns."""
    w = rng.lognormal(0.0, 0.8, num_genes)
    w[:num_mt] *= 8
    return w / w.sum(), np.arange(num_mt)


def realistic_counts(num_cells, rng, num_genes=NUM_GENES, genes_per_cell=GENES_PER_CELL):
    """A cells x genes canonical CSR count matrix as described above."""
    weights, _ = gene_weights(num_genes, rng)
    depth = rng.lognormal(0.0, 0.45, num_cells)
    wanted = rng.poisson(genes_per_cell * depth / depth.mean())
    wanted = np.minimum(wanted, num_genes)
    # Draws with replacement, then the repeats within a cell removed: a cell
    # keeps slightly fewer distinct genes than it drew, as sampling without
    # replacement from skewed weights would give.
    rows = np.repeat(np.arange(num_cells, dtype=np.int64), wanted)
    cdf = np.cumsum(weights)
    genes = np.minimum(np.searchsorted(cdf, rng.random(rows.size)), num_genes - 1)
    keys = rows * num_genes + genes
    del rows, genes
    keys.sort()
    keys = keys[np.r_[True, keys[1:] != keys[:-1]]]
    indices = (keys % num_genes).astype(np.int32)
    indptr = np.zeros(num_cells + 1, np.int64)
    np.cumsum(np.bincount(keys // num_genes, minlength=num_cells), out=indptr[1:])
    del keys
    data = (1 + rng.negative_binomial(1.5, 0.5, indices.size)).astype(np.float32)
    return sp.csr_matrix((data, indices, indptr.astype(np.int32)), shape=(num_cells, num_genes))


def uniform_counts(num_cells, rng, num_genes=NUM_GENES, density=0.02):
    """Uniformly placed stored values (geometric counts): the old benchmark
    matrix, kept where a figure compares the two."""
    per_row = rng.binomial(num_genes, density, num_cells)
    rows = np.repeat(np.arange(num_cells, dtype=np.int64), per_row)
    keys = rows * num_genes + rng.integers(0, num_genes, rows.size)
    del rows
    keys.sort()
    keys = keys[np.r_[True, keys[1:] != keys[:-1]]]
    indices = (keys % num_genes).astype(np.int32)
    indptr = np.zeros(num_cells + 1, np.int64)
    np.cumsum(np.bincount(keys // num_genes, minlength=num_cells), out=indptr[1:])
    del keys
    data = rng.geometric(0.4, indices.size).astype(np.float32)
    return sp.csr_matrix((data, indices, indptr.astype(np.int32)), shape=(num_cells, num_genes))
