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
# Counts the generator's threads draw at a time, among them all.
DRAWS_IN_FLIGHT = 1 << 21
NUM_MITO = 13
PROGRAMMES_PER_TYPE = 3
# The fewest genes generate() makes: the mitochondrial ones, MALAT1 and one
# for the modules (fewer ordinary genes than modules leave some empty).
MIN_GENES = NUM_MITO + 2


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


def _block_libraries(seed, table, sources):
    """Each library's counts per module in one block of cells, and the state
    of the block's random stream after them: every count's gene is drawn from
    it next, one uniform number per count, library after library. `sources`
    holds per library: the target row (in the block), its type, batch, depth
    and module weight changes (mitochondrial factor, MALAT1 factor)."""
    rng = np.random.default_rng(seed)
    target, cell_type, batch, depth, mito_factor, malat1_factor = sources
    # Module activities: gamma with mean 1, shape 4 (the negative-binomial part).
    w = table["weight"][batch] * table["fold"][cell_type] * rng.gamma(4.0, 0.25, (len(target), table["M"]))
    w[:, table["mito_module"]] *= mito_factor
    w[:, table["malat1_module"]] *= malat1_factor
    w /= w.sum(axis=1, keepdims=True)
    return rng.multinomial(depth, w), rng.bit_generator.state


def _uniforms(state, skip, count):
    """The uniform numbers `skip` to `skip + count` of the stream at `state`:
    a double takes one 64-bit step, so the stream is advanced to its place."""
    bits = getattr(np.random, state["bit_generator"])()
    bits.state = state
    bits.advance(int(skip))
    return np.random.Generator(bits).random(count)


def _genes_of_counts(table, batch, per_module, uniforms, num_genes):
    """(library, gene) of every count of the libraries `per_module` holds (in
    their order), each gene picked by its uniform number in its module's
    run of the batch's cumulative table."""
    M = table["M"]
    flat = per_module.ravel()
    src_of = np.repeat(np.repeat(np.arange(len(per_module)), M), flat)
    mod_of = np.repeat(np.tile(np.arange(M), len(per_module)), flat)
    b = batch[src_of]
    cum = table["cumulative"]
    pos = cum[b, table["module_start"][mod_of]] + uniforms * table["module_mass"][b, mod_of]
    del mod_of
    # One search in the batches' tables laid end to end.
    G = num_genes
    offsets = np.arange(cum.shape[0])[:, None] * (cum[:, -1].max() + 1.0)
    flat_cum = (cum[:, 1:] + offsets).ravel()
    k = np.searchsorted(flat_cum, pos + offsets[b, 0], side="right")
    return src_of, table["order"][np.minimum(k - b * G, G - 1)]


def _draw_rows(table, sources, per_module, state, num_rows, first, last, num_genes):
    """CSR rows (indptr, indices, counts) of the block's rows [first, last).
    The block's first `num_rows` libraries are its rows' own, in order, the
    rest their doublet partners', by row: the rows' libraries are two runs,
    whose counts' numbers are taken at their places in the stream, so that
    any split of the rows draws the same counts."""
    target, batch = sources[0], sources[2]
    draws = np.zeros(len(target) + 1, np.int64)
    np.cumsum(per_module.sum(axis=1), out=draws[1:])
    partners = num_rows + np.searchsorted(target[num_rows:], [first, last])
    G = num_genes
    keys = []
    for lo, hi in ((first, last), partners):
        src, gene = _genes_of_counts(table, batch[lo:hi], per_module[lo:hi],
                                     _uniforms(state, draws[lo], draws[hi] - draws[lo]), G)
        keys.append((target[lo:hi][src] - first) * G + gene)
        del src, gene
    # The stored entries: the distinct (row, gene) keys in order and how often
    # each was drawn (a sort, not a count table of rows x genes).
    keys = np.concatenate(keys)
    keys.sort()
    starts = np.flatnonzero(np.concatenate([[True], keys[1:] != keys[:-1]])) if len(keys) else np.zeros(0, np.int64)
    counts = np.diff(np.append(starts, len(keys)))
    keys = keys[starts]
    rows = keys // G
    indptr = np.searchsorted(rows, np.arange(last - first + 1))
    return indptr, (keys - rows * G).astype(np.int32), counts.astype(np.float32)


def _joined_indptr(parts):
    """The indptr of CSR parts (indptr, indices, ...) laid one after another,
    and where each part's entries start (and the last ends)."""
    starts = np.concatenate([[0], np.cumsum([len(p[1]) for p in parts])]).astype(np.int64)
    return np.concatenate([[0]] + [p[0][1:] + s for p, s in zip(parts, starts[:-1])]).astype(np.int64), starts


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

    # Each block of cells has its own random stream, so the counts do not
    # follow the threads. The threads draw pieces of a block's rows, about
    # DRAWS_IN_FLIGHT counts among them all, so the memory they hold does not
    # follow the threads either; the next block's libraries are drawn meanwhile.
    seeds = np.random.SeedSequence(seed).spawn((num_cells + block - 1) // block)
    threads = max(1, threads)
    share = max(1, DRAWS_IN_FLIGHT // threads)

    def libraries(j):
        lo, hi = j * block, min(num_cells, (j + 1) * block)
        rows = np.arange(lo, hi)
        second = rows[doublet[rows]]
        take = np.concatenate([rows, second])
        sources = (take - lo, np.concatenate([cell_type[rows], partner_type[second]]), batch[take],
                   np.concatenate([depth[rows], partner_depth[second]]), mito_factor[take],
                   malat1_factor[take])
        return (sources, hi - lo) + _block_libraries(seeds[j], table, sources)

    blocks = []
    # An exception (an interrupt too) cancels the draws not started: only
    # those running are waited for, a fraction of a second.
    pool = ThreadPoolExecutor(threads)
    try:
        upcoming = pool.submit(libraries, 0) if num_cells else None
        for j in range(len(seeds)):
            sources, num_rows, per_module, state = upcoming.result()
            if j + 1 < len(seeds):
                upcoming = pool.submit(libraries, j + 1)
            drawn = per_module.sum(axis=1)
            partners = np.bincount(sources[0][num_rows:], drawn[num_rows:], num_rows).astype(np.int64)
            cumulative = np.cumsum(drawn[:num_rows] + partners)
            cuts = np.searchsorted(cumulative, np.arange(share, cumulative[-1], share))
            cuts = np.unique(np.concatenate([[0], cuts, [num_rows]]))
            pieces = list(pool.map(lambda a: _draw_rows(table, sources, per_module, state, num_rows, a[0], a[1],
                                                        num_genes), zip(cuts[:-1], cuts[1:])))
            # Joined at once: the pieces' small arrays are reused by the next
            # block's, where, kept, they would be scattered over the heap.
            blocks.append((_joined_indptr(pieces)[0], np.concatenate([p[1] for p in pieces]),
                           np.concatenate([p[2] for p in pieces])))
            del sources, per_module, pieces
    finally:
        pool.shutdown(cancel_futures=True)
    indptr, starts = _joined_indptr(blocks)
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
