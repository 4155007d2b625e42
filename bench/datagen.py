"""Data shaped like real single-cell data, shared by the benchmarks.

Count matrices: cells have lognormal(0, 0.45) depths; the number of distinct
genes a cell expresses is Poisson around 412 times its relative depth (about
2% density at 20,000 genes); genes are drawn with lognormal(0, 0.8) weights,
the first 13 (mitochondrial) genes weighted eight times more; stored values
are 1 + negative binomial (n = 1.5, p = 0.5). Matrices are canonical CSR
(sorted, distinct columns per row) with float32 values and int32 indices.

Structure where a figure needs it: cell types that raise their own programme
of genes (`cell_type_counts`), planted doublets (`plant_doublets`), pseudobulk
sums of samples (`pseudobulk`), and principal components or 2-D layouts of
clusters of skewed sizes with optional batch offsets (`clustered_points`).
"""
import numpy as np
import scipy.sparse as sp

NUM_GENES = 20_000
NUM_MT_GENES = 13
GENES_PER_CELL = 412
DEPTH_SIGMA = 0.45


def gene_weights(num_genes, rng, num_mt=NUM_MT_GENES):
    """Sampling weights of the genes (summing to 1) and the mitochondrial genes,
    the first `num_mt` columns."""
    w = rng.lognormal(0.0, 0.8, num_genes)
    w[:num_mt] *= 8
    return w / w.sum(), np.arange(num_mt)


def skewed_labels(num_cells, num_groups, rng, sigma=1.0):
    """Group of each cell, group sizes from lognormal(0, sigma) weights (int32)."""
    weight = rng.lognormal(0, sigma, num_groups)
    return rng.choice(num_groups, num_cells, p=weight / weight.sum()).astype(np.int32)


def _genes_wanted(num_cells, rng, num_genes, genes_per_cell):
    depth = rng.lognormal(0.0, DEPTH_SIGMA, num_cells)
    return np.minimum(rng.poisson(genes_per_cell * depth / depth.mean()), num_genes)


def _draw_keys(cells, wanted, weights, rng):
    """Keys cell * num_genes + gene of `wanted[i]` draws (with replacement) for
    each of `cells`, genes by `weights`."""
    num_genes = weights.size
    rows = np.repeat(cells.astype(np.int64), wanted)
    genes = np.minimum(np.searchsorted(np.cumsum(weights), rng.random(rows.size)), num_genes - 1)
    return rows * num_genes + genes


def _csr_from_keys(keys, num_cells, num_genes, values):
    """Canonical CSR of the distinct keys (sorted in place); `values(n)` gives
    the n stored values. Repeats within a cell are dropped: a cell keeps
    slightly fewer distinct genes than it drew, as sampling without replacement
    from skewed weights would give."""
    keys.sort()
    keys = keys[np.r_[True, keys[1:] != keys[:-1]]]
    indices = (keys % num_genes).astype(np.int32)
    indptr = np.zeros(num_cells + 1, np.int64)
    np.cumsum(np.bincount(keys // num_genes, minlength=num_cells), out=indptr[1:])
    del keys
    data = values(indices.size)
    return sp.csr_matrix((data, indices, indptr.astype(np.int32)), shape=(num_cells, num_genes))


def _nb_values(rng):
    return lambda n: (1 + rng.negative_binomial(1.5, 0.5, n)).astype(np.float32)


def realistic_counts(num_cells, rng, num_genes=NUM_GENES, genes_per_cell=GENES_PER_CELL):
    """A cells x genes canonical CSR count matrix as described above."""
    weights, _ = gene_weights(num_genes, rng)
    wanted = _genes_wanted(num_cells, rng, num_genes, genes_per_cell)
    keys = _draw_keys(np.arange(num_cells), wanted, weights, rng)
    return _csr_from_keys(keys, num_cells, num_genes, _nb_values(rng))


def cell_type_counts(num_cells, rng, num_types=10, num_genes=NUM_GENES, genes_per_cell=GENES_PER_CELL,
                     raise_by=6.0, lower_by=0.5):
    """(counts, cell type of each cell): the count matrix above, where each gene
    belongs to the programme of one cell type and is drawn `raise_by` times more
    often in cells of that type, `lower_by` times as often in the others.
    Type sizes are skewed (lognormal(0, 0.8) weights)."""
    base, _ = gene_weights(num_genes, rng)
    programme = rng.choice(num_types, num_genes)
    cell_type = skewed_labels(num_cells, num_types, rng, sigma=0.8)
    wanted = _genes_wanted(num_cells, rng, num_genes, genes_per_cell)
    pieces = []
    for t in range(num_types):
        cells = np.flatnonzero(cell_type == t)
        weights = base * np.where(programme == t, raise_by, lower_by)
        pieces.append(_draw_keys(cells, wanted[cells], weights / weights.sum(), rng))
    keys = np.concatenate(pieces)
    del pieces
    return _csr_from_keys(keys, num_cells, num_genes, _nb_values(rng)), cell_type


def plant_doublets(X, cell_type, share, rng):
    """(counts, doublet mask): `share` of the cells of X replaced by the sum of
    two cells of different types, rows shuffled; canonical CSR, int32 indices."""
    n = X.shape[0]
    num_doublets = int(share * n)
    planted = rng.choice(n, num_doublets, replace=False)
    a = rng.choice(n, num_doublets)
    b = rng.choice(n, num_doublets)
    same = cell_type[a] == cell_type[b]
    while same.any():
        b[same] = rng.choice(n, same.sum())
        same = cell_type[a] == cell_type[b]
    keep = np.ones(n, bool)
    keep[planted] = False
    singles = X[np.flatnonzero(keep)]
    Y = sp.vstack([singles, X[a] + X[b]], format="csr")
    truth = np.r_[np.zeros(singles.shape[0], bool), np.ones(num_doublets, bool)]
    order = rng.permutation(n)
    Y = Y[order]
    Y.sort_indices()
    Y.indices = Y.indices.astype(np.int32)
    Y.indptr = Y.indptr.astype(np.int32)
    return Y, truth[order]


def pseudobulk(num_samples, rng, num_genes=30_000, absent=1 / 3, cells_per_sample=400):
    """Samples x genes uint32 sums over `cells_per_sample` cells each: the gene
    weights above (a share `absent` of the genes expressed nowhere), lognormal
    sample depths, negative binomial sums (n = 5) around
    cells_per_sample x depth x the mean count per cell of each gene."""
    weights, _ = gene_weights(num_genes, rng)
    mean_count = 1 + 1.5  # of 1 + NB(1.5, 0.5)
    mu = weights * (GENES_PER_CELL * mean_count * cells_per_sample)
    mu[rng.random(num_genes) < absent] = 0
    depth = rng.lognormal(0, DEPTH_SIGMA, num_samples)
    X = np.empty((num_samples, num_genes), np.uint32)
    for lo in range(0, num_samples, 500):
        m = np.outer(depth[lo:lo + 500], mu)
        X[lo:lo + 500] = rng.negative_binomial(5, 5 / (5 + m))
    return X


def clustered_points(num_cells, rng, num_clusters=30, dims=50, spread=8.0, num_batches=0,
                     batch_strength=3.0):
    """(points float32, cluster of each point, batch of each point or None,
    cluster centres): principal components of cells from clusters of skewed
    sizes (lognormal(0, 0.8) weights). The variance of component j falls as
    1/j, as it does for real PCs; centres spread `spread` times a cluster's
    width, each cluster with its own lognormal width; batches (skewed sizes)
    shift their cells by offsets `batch_strength` times the width."""
    scale = 1 / np.sqrt(np.arange(1, dims + 1))
    labels = skewed_labels(num_cells, num_clusters, rng, sigma=0.8)
    centres = rng.normal(0, 1, (num_clusters, dims)) * spread * scale
    widths = rng.lognormal(0, 0.3, num_clusters)
    X = centres[labels] + rng.normal(0, 1, (num_cells, dims)) * widths[labels, None] * scale
    batch = None
    if num_batches:
        batch = skewed_labels(num_cells, num_batches, rng, sigma=0.5).astype(np.uint32)
        X += (rng.normal(0, 1, (num_batches, dims)) * batch_strength * scale)[batch]
    return X.astype(np.float32), labels, batch, centres


def uniform_counts(num_cells, rng, num_genes=NUM_GENES, density=0.02):
    """Uniformly placed stored values (geometric counts): the old benchmark
    matrix, kept where a figure compares the two."""
    per_row = rng.binomial(num_genes, density, num_cells)
    keys = np.repeat(np.arange(num_cells, dtype=np.int64), per_row) * num_genes
    keys += rng.integers(0, num_genes, keys.size)
    return _csr_from_keys(keys, num_cells, num_genes,
                          lambda n: rng.geometric(0.4, n).astype(np.float32))
