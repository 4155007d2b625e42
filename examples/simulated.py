"""Generated single-cell counts with known structure, for examples/pipeline.py.

Cells belong to cell types whose gene modules are switched up; each cell's
modules have gamma-distributed activities, so a gene's counts within a type
are negative binomial. Library sizes vary by cell and by batch, each batch
scales every gene by its own factor, 5% of the cells are planted doublets
(the counts of two cells of different types in one droplet) and a few cells
are of low quality (mostly mitochondrial, almost empty, or without MALAT1).

Counts are drawn sparsely: each cell's library is split among the modules,
then every count in a module picks its gene from the module's table, so the
cost follows the number of counts, not cells x genes.
"""
from concurrent.futures import ThreadPoolExecutor

import numpy as np

MODULE_SIZE = 50
NUM_MITO = 13
PROGRAMMES_PER_TYPE = 3


def _draw_table(rng, num_genes, num_types, num_batches):
    """Genes, modules and the weights every cell's draws are taken from."""
    genes = np.arange(num_genes)
    special = rng.choice(num_genes, NUM_MITO + 1, replace=False)
    mito, malat1 = special[:NUM_MITO], int(special[NUM_MITO])
    ordinary = np.setdiff1d(genes, special)
    rng.shuffle(ordinary)
    num_modules = max(num_types * PROGRAMMES_PER_TYPE + 1, len(ordinary) // MODULE_SIZE)
    module_of = np.empty(num_genes, np.int64)
    module_of[ordinary] = np.arange(len(ordinary)) % num_modules
    mito_module, malat1_module = num_modules, num_modules + 1
    module_of[mito], module_of[malat1] = mito_module, malat1_module
    M = num_modules + 2

    base = rng.lognormal(0.0, 1.2, num_genes)
    base[mito] = rng.lognormal(0.0, 0.5, NUM_MITO)
    base[malat1] = 1.0
    batch_gene = rng.lognormal(0.0, 0.35, (num_batches, num_genes))
    batch_gene[:, special] = 1.0
    expression = base[None, :] * batch_gene          # per batch, per gene

    # Genes ordered by module: a module is one contiguous run of each batch's
    # cumulative table, and a count picks its gene by a search in that run.
    order = np.argsort(module_of, kind="stable")
    module_start = np.searchsorted(module_of[order], np.arange(M + 1))
    cumulative = np.zeros((num_batches, num_genes + 1))
    cumulative[:, 1:] = np.cumsum(expression[:, order], axis=1)
    module_mass = np.diff(cumulative[:, module_start], axis=1)   # (batches, modules)

    # Share of a typical library: mitochondrial 4%, MALAT1 1.5%, the rest by mass.
    weight = module_mass / module_mass[:, :num_modules].sum(axis=1, keepdims=True)
    weight[:, mito_module], weight[:, malat1_module] = 0.04, 0.015
    fold = np.ones((num_types, M))
    programmes = rng.permutation(num_modules)[:num_types * PROGRAMMES_PER_TYPE]
    fold[:, programmes] = 0.1        # a programme is nearly silent outside its type
    for t in range(num_types):
        own = programmes[t * PROGRAMMES_PER_TYPE:(t + 1) * PROGRAMMES_PER_TYPE]
        fold[t, own] = rng.uniform(6.0, 14.0, PROGRAMMES_PER_TYPE)
    return dict(mito=mito, malat1=malat1, module_of=module_of, order=order,
                module_start=module_start, cumulative=cumulative, module_mass=module_mass,
                weight=weight, fold=fold, programmes=programmes, M=M,
                mito_module=mito_module, malat1_module=malat1_module)


def _draw_block(seed, table, sources, num_genes):
    """CSR rows (indptr, indices, counts) of one block of cells. `sources` holds
    per library: the target row (in the block), its type, batch, depth and
    module weight changes (mitochondrial factor, MALAT1 factor)."""
    rng = np.random.default_rng(seed)
    target, cell_type, batch, depth, mito_factor, malat1_factor = sources
    n_src = len(target)
    M = table["M"]
    # Module activities: gamma with mean 1, shape 4 (the negative-binomial part).
    w = table["weight"][batch] * table["fold"][cell_type] * rng.gamma(4.0, 0.25, (n_src, M))
    w[:, table["mito_module"]] *= mito_factor
    w[:, table["malat1_module"]] *= malat1_factor
    w /= w.sum(axis=1, keepdims=True)
    per_module = rng.multinomial(depth, w)                   # (sources, modules)
    flat = per_module.ravel()
    src_of = np.repeat(np.repeat(np.arange(n_src), M), flat)
    mod_of = np.repeat(np.tile(np.arange(M), n_src), flat)
    b = batch[src_of]
    cum = table["cumulative"]
    lo = cum[b, table["module_start"][mod_of]]
    pos = lo + rng.random(len(src_of)) * table["module_mass"][b, mod_of]
    # One search in the batches' tables laid end to end.
    G = num_genes
    offsets = np.arange(cum.shape[0])[:, None] * (cum[:, -1].max() + 1.0)
    flat_cum = (cum[:, 1:] + offsets).ravel()
    k = np.searchsorted(flat_cum, pos + offsets[b, 0], side="right")
    gene = table["order"][np.minimum(k - b * G, G - 1)]
    del mod_of, lo, pos, k, b
    num_rows = int(target.max()) + 1 if n_src else 0
    # The stored entries: the distinct (row, gene) keys in order and how often
    # each was drawn (a sort, not a count table of rows x genes per block).
    keys = target[src_of] * G + gene
    del src_of, gene
    keys.sort()
    first = np.flatnonzero(np.concatenate([[True], keys[1:] != keys[:-1]])) if len(keys) else np.zeros(0, np.int64)
    counts = np.diff(np.append(first, len(keys)))
    keys = keys[first]
    rows = keys // G
    indptr = np.searchsorted(rows, np.arange(num_rows + 1))
    return indptr, (keys - rows * G).astype(np.int32), counts.astype(np.float32)


def generate(num_cells, num_genes=20_000, num_types=10, num_batches=3, doublet_share=0.05,
             seed=0, threads=8, block=2000):
    """A dict with the CSR counts (data, indices, indptr), gene and cell names,
    per-cell cell type, batch, planted-doublet and low-quality flags."""
    rng = np.random.default_rng(seed)
    table = _draw_table(rng, num_genes, num_types, num_batches)
    proportions = rng.dirichlet(np.full(num_types, 3.0))
    cell_type = rng.choice(num_types, num_cells, p=proportions)
    batch = rng.choice(num_batches, num_cells, p=np.full(num_batches, 1 / num_batches))
    batch_depth = np.exp(np.linspace(-0.35, 0.35, num_batches))
    depth = np.round(rng.lognormal(np.log(3500), 0.45, num_cells) * batch_depth[batch]).astype(np.int64)

    # Low-quality cells: mostly mitochondrial, nearly empty, no MALAT1.
    quality = rng.random(num_cells)
    high_mito = quality < 0.005
    near_empty = (quality >= 0.005) & (quality < 0.01)
    no_malat1 = (quality >= 0.01) & (quality < 0.013)
    low_quality = high_mito | near_empty | no_malat1
    mito_factor = np.where(high_mito, 12.0, 1.0)
    malat1_factor = np.where(no_malat1, 0.0, 1.0)
    depth[near_empty] = rng.integers(60, 300, int(near_empty.sum()))

    # Doublets: a second library of another type, same batch, added to the row.
    candidates = np.flatnonzero(~low_quality)
    doublet = np.zeros(num_cells, bool)
    doublet[rng.choice(candidates, int(round(doublet_share * num_cells)), replace=False)] = True
    partner_type = (cell_type + rng.integers(1, num_types, num_cells)) % num_types
    partner_depth = np.round(rng.lognormal(np.log(3500), 0.45, num_cells) * batch_depth[batch]).astype(np.int64)

    seeds = np.random.SeedSequence(seed).spawn((num_cells + block - 1) // block)
    jobs = []
    for j, lo in enumerate(range(0, num_cells, block)):
        hi = min(num_cells, lo + block)
        rows = np.arange(lo, hi)
        second = rows[doublet[rows]]
        take = np.concatenate([rows, second])
        sources = (take - lo, np.concatenate([cell_type[rows], partner_type[second]]), batch[take],
                   np.concatenate([depth[rows], partner_depth[second]]), mito_factor[take],
                   malat1_factor[take])
        jobs.append((seeds[j], table, sources, num_genes))
    with ThreadPoolExecutor(max(1, threads)) as pool:
        blocks = list(pool.map(lambda a: _draw_block(*a), jobs))
    sizes = [len(b[1]) for b in blocks]
    starts = np.concatenate([[0], np.cumsum(sizes)])
    indptr = np.concatenate([[0]] + [b[0][1:] + s for b, s in zip(blocks, starts[:-1])]).astype(np.int64)
    # The blocks' arrays go as they are copied, so the whole matrix is held
    # about once, not twice.
    blocks = [list(b[1:]) for b in blocks]
    indices = np.empty(starts[-1], np.int32)
    data = np.empty(starts[-1], np.float32)
    for b, lo, hi in zip(blocks, starts[:-1], starts[1:]):
        indices[lo:hi], data[lo:hi] = b
        b.clear()
    del blocks

    gene_names = np.array([f"G{g:05d}" for g in range(num_genes)], dtype=object)
    for t in range(num_types):   # programme genes are named after their type
        for p in table["programmes"][t * PROGRAMMES_PER_TYPE:(t + 1) * PROGRAMMES_PER_TYPE]:
            for g in np.flatnonzero(table["module_of"] == p):
                gene_names[g] = f"T{t}-{gene_names[g]}"
    gene_names[table["mito"]] = [f"MT-{k + 1:02d}" for k in range(NUM_MITO)]
    gene_names[table["malat1"]] = "MALAT1"
    return dict(data=data, indices=indices, indptr=indptr, num_genes=num_genes,
                gene_names=[str(g) for g in gene_names],
                cell_names=[f"cell{i:07d}" for i in range(num_cells)],
                cell_type=cell_type.astype(np.int8), type_names=[f"type{t}" for t in range(num_types)],
                batch=batch.astype(np.int8), batch_names=[f"batch{b}" for b in range(num_batches)],
                doublet=doublet, low_quality=low_quality)
