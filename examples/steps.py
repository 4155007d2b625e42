"""The analysis, one function per step, in the order pipeline.py's run()
calls them.

Each step takes what it needs (the Job: modules, threads, seed, progress and
findings; and the previous steps' results) and returns what the next ones
use. A step prints its progress line (or lines) through the job, adds its
figures to job.found for the report, and says why when it skips a part.
Input it cannot analyse (too few cells left) is an InputError; everything
else it cannot do on the data at hand (one batch, one cluster, a refusal by a
module) is a note and the run goes on.
"""
import contextlib
import dataclasses
import os
import re
import secrets
import warnings

import numpy as np
import scipy.sparse as sp

import annotated_writer
import memory
import simulated
from conversions import (csr_rows, gather, groups_of, leiden_graph, leiden_graph_bytes, pacmap_arrays,
                         same_index_type, umap_edges)
from figure import figure, literal
from inputs import (MAX_32_BIT_SUM, InputError, cells_past_32_bits, left_out_note, listed, pseudobulk_may_wrap,
                    read_input)
from layout_checks import escaped, quoted
from neighbours import nearest_neighbors, one_thread
from report import Unwritten, counted

# Fewer cells than this after quality control leave too little to cluster.
MIN_CELLS = 30

# Cells whose neighbours before correction are searched for the batch mixing.
MIXING_SAMPLE = 5_000

# A cluster's cells in one batch are a pseudobulk sample from this many on.
PSEUDOBULK_CELLS = 10

# Leiden clusters smaller than this are dissolved into their neighbours.
MIN_CLUSTER_SIZE = 10

# The most clusters the figure labels (the largest): placing labels grows with
# the cube of their number.
MAX_LABELS = 40

# The dense highly variable genes are gathered and their spread taken in
# pieces of about this many values (see column_spread for its bands' width).
PIECE_VALUES = 1 << 24
MIN_BAND = 32

# The obs columns of generated data that its batches and cell types are.
GENERATED_KEYS = {"--batch-key": "batch", "--type-key": "cell_type"}


@dataclasses.dataclass
class Job:
    """What every step uses: the modules (m), their thread count (T), the seed,
    the progress printer (step) and the findings the report prints (found)."""
    m: object
    T: int
    seed: int
    step: object
    found: dict


@dataclasses.dataclass
class Cells:
    """The cells at hand: their rows in the file, CSR counts, batch of each
    (numbered into batch_names), and the file's own facts (file)."""
    rows: np.ndarray
    data: np.ndarray
    indices: np.ndarray
    indptr: np.ndarray
    batch: np.ndarray
    batch_names: list
    file: "File"

    @property
    def n(self):
        return len(self.rows)


@dataclasses.dataclass
class File:
    """What the later steps need of the input: where it came from, its shape
    and gene names, the batch column named (None: none), the cell types and
    planted doublets of every cell (None: no such column), which cells
    the batch column gives no batch (None: no such column), and whose
    planted flag is known (None: no such column)."""
    source: str
    num_cells: int
    genes: list
    batch_key: str
    types: np.ndarray
    planted: np.ndarray
    unbatched: np.ndarray = None
    planted_known: np.ndarray = None


@dataclasses.dataclass
class Neighbours:
    """The k nearest neighbours of each cell (after correction) and their
    squared distances."""
    index: np.ndarray
    squared: np.ndarray


@dataclasses.dataclass
class Clusters:
    """Leiden clusters at resolution 1 (labels, count) and at several
    resolutions ({resolution: (labels, count)})."""
    labels: np.ndarray
    count: int
    by_resolution: dict


@dataclasses.dataclass
class Pseudobulk:
    """Counts summed per sample (a cluster in a batch, of PSEUDOBULK_CELLS
    cells or more): `samples` numbers them as cluster * batches + batch."""
    samples: np.ndarray
    sums: np.ndarray
    largest: int


# ---------------------------------------------------------------------------
# 1. Data

def content_digest(*arrays):
    import hashlib
    h = hashlib.blake2b(digest_size=16)
    for a in arrays:
        h.update(str(a.dtype).encode())
        h.update(memoryview(np.ascontiguousarray(a)).cast("B"))
    return h.hexdigest()


def generate_file(job, path, num_cells, num_genes):
    """Generated counts written to `path`, its folder made first; returns
    their digest, for the read-back check. A write that does not finish
    leaves no file."""
    step = job.step
    with step(f"generate {num_cells:,} cells x {num_genes:,} genes"):
        g = simulated.generate(num_cells, num_genes, seed=job.seed, threads=job.T)
    try:
        with step("write the annotated-matrix file (h5py)"), writing(f"the generated file {path}"):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            annotated_writer.write(path, g["data"], g["indices"], g["indptr"], (num_cells, num_genes),
                            g["cell_names"], g["gene_names"],
                            {"batch": (g["batch"], g["batch_names"]),
                             "cell_type": (g["cell_type"], g["type_names"]),
                             "planted_doublet": g["doublet"].astype(np.uint8)})
            # The read-back check needs only a digest: the generated arrays
            # go before the file is read.
            return content_digest(g["data"], g["indices"], g["indptr"])
    except BaseException:
        removed(path)
        raise


def removed(path):
    """Removes `path`, if there, in one call: a signal's exception, which
    comes between two calls, cannot leave the file, as it could while a held
    block starts (many calls)."""
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def own_name(path):
    """A name beside `path` that no other run takes (this process's id and a
    random part, the extension kept): runs that share a folder write their
    files apart, each put in place as `path` only once written whole."""
    stem, extension = os.path.splitext(path)
    return f"{stem}-{os.getpid()}-{secrets.token_hex(4)}{extension}"


@contextlib.contextmanager
def writing(what):
    """The block writes `what`: an OSError there (a full disk, a folder
    that cannot be made) is Unwritten, one line naming it."""
    try:
        yield
    except OSError as e:
        raise Unwritten(what, e) from None


def read_data(job, args):
    """Every cell of the input file, or of generated data written to --out
    under a name of this run's own and read back (the file removed after the
    read, however the run ends there, unless --keep-file keeps it, once
    written whole, as generated.h5ad)."""
    digest = None
    if args.input is None:
        kept = os.path.join(args.out, "generated.h5ad")
        path = own_name(kept)
        keys = GENERATED_KEYS
        source = f"the generated data ({args.cells:,} cells x {args.genes:,} genes, seed {args.seed})"
    else:
        path = source = args.input
        keys = {"--batch-key": args.batch_key, "--type-key": args.type_key}
    # Generated data was held against it before any work; a file's run, once
    # its sizes are read, before the analysis, against every limit's room as
    # it was before the read: the estimated peak counts the read's arrays,
    # which a room measured after it has lost already. (Adding back what this
    # process grew by would not undo that: the file's pages the read leaves
    # cached lower MemAvailable and a cgroup's room beyond this process's use.)
    before = memory.rooms() if args.input is not None else None
    try:
        if args.input is None:
            digest = generate_file(job, path, args.cells, args.genes)
        with job.step("read the file (hdf5.read_all_datasets)"):
            x = read_input(job.m.hdf5, path, keys, job.T)
        if digest is not None:
            assert content_digest(x["data"], x["indices"], x["indptr"]) == digest, \
                "the file read back differs from the one written"
    finally:
        if args.input is None:
            try:
                if digest is not None and args.keep_file:
                    with writing(f"the generated file {kept}"):
                        os.replace(path, kept)
            finally:
                removed(path)
    (cells, genes), entries = x["shape"], len(x["data"])
    need = memory.peak(cells, genes, entries)
    # Under an rlimit the run is held with what its libraries map beyond their
    # use, which grows with the cells (faiss's index past a size): the least
    # room may be another limit's than before the cells were known.
    room = memory.available(threads=job.T, cells=cells, measured=before) if before is not None else None
    if room is not None and need > room[0]:
        need, room = memory.need_and_room(need, room, job.T, cells)
        raise InputError(f"{source}: its {cells:,} cells x {genes:,} genes, {entries:,} stored entries, would take "
                         f"about {need} of memory at the run's peak; {room}")
    return described(job, x, source, keys)


def described(job, x, source, keys):
    """The file's cells as Cells, after the check that each cell's counts sum
    in 32 bits, its size and where it was read from said."""
    data, indices, indptr, shape = x["data"], x["indices"], x["indptr"], x["shape"]
    if x["note"]:
        job.found["counts_from"] = x["note"]
    past, totals = cells_past_32_bits(data, indptr)
    if len(past):
        raise InputError(f"{source}: {counted(len(past), 'cell')} of {shape[0]:,} "
                         f"hold{'s' if len(past) == 1 else ''} more counts than the quality-control kernels "
                         f"sum in 32 bits (at most {MAX_32_BIT_SUM:,} a cell; "
                         f"cell {quoted(x['cell_names'][past[0]])} "
                         f"{f'{totals[0]:,.0f}' if totals[0] < 1e15 else f'{totals[0]:.3g}'})")
    n_all = shape[0]
    # With no cells, or no genes, there is nothing for any rule to keep.
    for size, what in ((n_all, "cells"), (shape[1], "genes")):
        if size == 0:
            raise InputError(f"{source}: the file holds no {what}")
    indices, indptr = same_index_type(indices, indptr)
    say = job.step.say
    say(f"    {counted(n_all, 'cell')} x {counted(shape[1], 'gene')}, "
        f"{counted(len(data), 'stored entry', 'stored entries')} (a gene's count in a cell, "
        f"zeros not stored) holding {data.sum(dtype=np.float64):,.0f} counts")
    if x["by_h5py"]:
        say(f"    read by h5py (compressed, compact or converted): {escaped(', '.join(x['by_h5py']))}")
    if "counts_from" in job.found:
        say(f"    {job.found['counts_from']}")

    obs, batch_key, type_key = x["obs"], keys["--batch-key"], keys["--type-key"]
    batch, batch_names = obs.get(batch_key, (None, None))
    unbatched = None if batch is None else batch < 0
    if batch is None:
        batch, batch_names = np.zeros(n_all, np.int64), ["all"]
    elif unbatched.any():                          # missing batches: a batch of their own
        batch = np.where(unbatched, len(batch_names), batch)
        batch_names = batch_names + ["(missing)"]
    for column, why in x["left_out"].items():
        job.step.skip(left_out_note(column, why))
    planted, known = x["planted"] or (None, None)
    file = File(source, n_all, x["gene_names"], batch_key, obs.get(type_key, (None, None))[0], planted, unbatched,
                known)
    return Cells(np.arange(n_all), data, indices, indptr, batch, batch_names, file)


# ---------------------------------------------------------------------------
# 2. Quality control, filtering, doublets

def quality_control(job, cells, args):
    """The cells passing every quality-control rule, gathered."""
    m, kk, T, file = job.m, job.m.kernelkit, job.T, cells.file
    data, indices, indptr, n_all = cells.data, cells.indices, cells.indptr, cells.n
    with job.step("quality control (cellcheck, kernelkit)"):
        mt_genes = np.array([name.upper().startswith("MT-") for name in file.genes], np.uint8)
        num_counts = np.empty(n_all, np.uint32)
        num_genes = np.empty(n_all, np.uint32)
        mito_fraction = np.empty(n_all, np.float32)
        m.cellcheck.cellcheck_metrics_csr(data, indices, indptr, mt_genes, num_counts, num_genes,
                                          mito_fraction, T)
        mito_ok = np.empty(n_all, np.uint8)
        m.cellcheck.mito_mask_csr(data, indices, indptr, mt_genes, args.max_mito, mito_ok, T)
        # The mask fails a cell without counts (0 of 0); it has no mitochondrial
        # counts, a fraction of 0, and leaving it out is the count rules' call.
        mito_ok |= num_counts == 0
        malat1 = [i for i, name in enumerate(file.genes) if name.upper() == "MALAT1"]
        malat1_ok = np.ones(n_all, np.uint8)
        if malat1 and args.malat1:
            m.cellcheck.malat1_mask_csr_check(indices, indptr, malat1[0], malat1_ok, T)
        genes_ok = np.empty(n_all, np.uint8)
        kk.getnnz_at_least_threshold_csr(indptr, args.min_genes, genes_ok, T)
        counts_ok = np.empty(n_all, np.uint8)
        kk.get_count_at_least_threshold_csr(data, indptr, args.min_counts, counts_ok, T)
        passed = (mito_ok & malat1_ok & genes_ok & counts_ok).astype(bool)
        kept = np.flatnonzero(passed)
        job.found["qc_rules"] = [f"mitochondrial fraction at most {args.max_mito:g}",
                                 ("MALAT1 detected" if malat1 else "MALAT1 not required (no such gene)")
                                 if args.malat1 else "MALAT1 not required",
                                 f"at least {args.min_genes:,} genes", f"at least {args.min_counts:,} counts"]
        removed = {"high mitochondrial fraction": int((mito_ok == 0).sum()),
                   "no MALAT1": int((malat1_ok == 0).sum()),
                   f"under {args.min_genes:,} genes": int((genes_ok == 0).sum()),
                   f"under {args.min_counts:,} counts": int((counts_ok == 0).sum())}
        if not args.malat1:
            del removed["no MALAT1"]
        job.found["qc_removed"] = removed
    if len(kept) < MIN_CELLS:
        failing = ", ".join(f"{k} {v:,}" for k, v in removed.items())
        raise InputError(f"{file.source}: {len(kept):,} of {n_all:,} cells pass{'es' if len(kept) == 1 else ''} "
                         f"quality control ({failing}); the analysis needs {MIN_CELLS}")
    with job.step("filter the cells (kernelkit gathers)"):
        return subset(job, cells, kept)


def subset(job, cells, keep):
    """The cells `keep` (positions among `cells`), gathered by kernelkit."""
    kk, T = job.m.kernelkit, job.T
    data, indices, indptr = csr_rows(kk, cells.data, cells.indices, cells.indptr, keep, T)
    return Cells(cells.rows[keep], data, indices, indptr, gather(kk, cells.batch, keep, T), cells.batch_names,
                 cells.file)


def doublet_scores(job, cells, rate):
    """(scores, singlet): each cell's doublet score and whether it is kept;
    scores None when the data give nothing to score by."""
    m, T, seed, n_q = job.m, job.T, job.seed, cells.n
    G = len(cells.file.genes)
    with job.step("doublet scores and calls (doublets)"):
        detected = np.zeros(G, np.uint32)
        m.kernelkit.bin_count(cells.indices, detected, T)
        # The scores weigh pairs of genes found in some cells and not in
        # others (a gene in every cell or in none says nothing about
        # co-detection); a targeted panel may have no pair of them, and
        # scores that are all 0 would call cells at random.
        informative = int(np.count_nonzero((detected > 0) & (detected < n_q)))
        if informative < 2:
            job.step.note(f"doublet detection skipped: {informative or 'none'} of the {counted(G, 'gene')} is "
                          f"detected in some but not all of the {n_q:,} cells passing quality control; the "
                          f"doublet scores need a pair of such genes")
            return None, np.ones(n_q, bool)
        K = min(500, G)
        dc, genes, dist = np.empty(K, np.uint32), np.empty(K, np.uint32), np.empty(K, np.float32)
        k = m.doublets.get_varigenes(detected, dc, genes, dist, n_q, G, K)
        Y = sp.csr_matrix((cells.data, cells.indices, cells.indptr), shape=(n_q, G))[:, genes[:k]]
        Y.sort_indices()
        y_indices, y_indptr = same_index_type(Y.indices, Y.indptr)
        obs_pairs = np.empty((k, k), np.uint32)
        m.doublets.compute_obs(dc[:k], y_indices, y_indptr, obs_pairs, T)
        S = np.empty((k, k), np.float32)
        m.doublets.compute_S(obs_pairs, dc[:k], n_q, S, T)
        scores = np.empty(n_q, np.float32)
        m.doublets.compute_cxds(y_indices, y_indptr, S, scores, T)
        max_nnz = m.doublets.get_simulated_doublets_max_nnz(y_indptr, n_q, seed)
        sim_indices, sim_indptr = np.empty(max_nnz, y_indices.dtype), np.empty(n_q + 1, y_indptr.dtype)
        m.doublets.simulate_doublets(Y.data, y_indices, y_indptr, sim_indices, sim_indptr, n_q, seed)
        sim_scores = np.empty(n_q, np.float32)
        m.doublets.compute_cxds(sim_indices, sim_indptr, S, sim_scores, T)
        singlet = np.empty(n_q, np.uint8)
        order = np.empty(n_q, np.uint32)
        # The median of the simulated doublets' scores is the threshold; with an
        # expected doublet rate given, the top-scoring cells at that rate are called.
        m.doublets.call_doublets(scores, float(np.median(sim_scores)), None, order, singlet, None, rate, T)
        return scores, singlet.astype(bool)


def drop_doublets(job, cells, rate):
    """The cells not called doublets, batches left without cells dropped from
    the numbering; with planted doublets, how many were found."""
    scores, singlet = doublet_scores(job, cells, rate)
    n_q, file = cells.n, cells.file
    with job.step("drop the doublets (kernelkit gathers)"):
        from sklearn.metrics import roc_auc_score     # in the step: a first import may not fit in memory
        kept = subset(job, cells, np.flatnonzero(singlet))
        used, batch = np.unique(kept.batch, return_inverse=True)
        kept.batch, kept.batch_names = batch.astype(np.int64), [kept.batch_names[b] for b in used]
    n = kept.n
    if n < MIN_CELLS:                              # a doublet rate near 1 leaves next to nothing
        raise InputError(f"{file.source}: {n:,} of the {n_q:,} cells passing quality control "
                         f"{'is' if n == 1 else 'are'} left once {counted(n_q - n, 'doublet')} "
                         f"{'is' if n_q - n == 1 else 'are'} called (--doublet-rate {rate:g}); "
                         f"the analysis needs {MIN_CELLS}")
    job.found.update(cells_read=file.num_cells, cells_after_qc=n_q, doublets_called=int(n_q - n), cells_kept=n,
                     doublets_scored=scores is not None)
    if file.planted is not None and scores is not None:
        known = file.planted_known[cells.rows]
        planted, called = file.planted[cells.rows][known], ~singlet[known]
        job.found.update(doublets_planted=int(planted.sum()), doublets_found=int((planted & called).sum()),
                         doublets_flagged=len(planted))
        why = no_auroc(planted, n_q)
        if why:
            job.found["no_doublet_auroc"] = why
        else:
            job.found["doublet_auroc"] = float(roc_auc_score(planted, scores[known]))
    return kept


def no_auroc(planted, n_q):
    """Why the planted flags `planted` (of the cells whose flag is known, of
    the `n_q` scored) give no AUROC, or None: it needs planted cells and
    others."""
    if not len(planted):
        return f"none of the {n_q:,} cells passing quality control has a planted flag"
    if planted.all() or not planted.any():
        flagged = "" if len(planted) == n_q else " with a planted flag"
        return (f"{'every' if planted.any() else 'no'} cell is planted among the {counted(len(planted), 'cell')} "
                f"passing quality control{flagged}; the AUROC needs planted cells and others")
    return None


# ---------------------------------------------------------------------------
# 3. Normalization, genes, components, batches

def normalize(job, cells):
    """Each stored count normalized by its cell's library size."""
    with job.step("normalize (normalize)"):
        normalized = np.empty(len(cells.data), np.float32)
        row_sums = np.empty(cells.n, np.uint64)
        job.m.normalize.normalize_csr(cells.data, cells.indices, cells.indptr, None, normalized, row_sums, cells.n,
                                      1, job.T)
        return normalized


def smooth(x, y, bins=40):
    """A running fit of y on x: means of y in quantile bins of x, interpolated."""
    edges = np.quantile(x, np.linspace(0, 1, bins + 1))
    which = np.clip(np.searchsorted(edges, x, side="right") - 1, 0, bins - 1)
    count = np.bincount(which, minlength=bins)
    ok = count > 0
    cx = np.bincount(which, x, bins)[ok] / count[ok]
    cy = np.bincount(which, y, bins)[ok] / count[ok]
    return np.interp(x, cx, cy)


def variable_genes(job, cells):
    """The highly variable genes (up to 2,000, sorted): those in most batches'
    top ranks, then by median rank. A batch in which no gene varies (copies of
    one cell) gives nothing to rank by and is left out, with a note; where no
    batch has a varying gene the selection is skipped, as doublet detection is
    on such a panel, and the first genes with counts are taken."""
    vg, T, n, G = job.m.varigene, job.T, cells.n, len(cells.file.genes)
    data, indices, indptr = cells.data, cells.indices, cells.indptr
    with job.step("highly variable genes (varigene)"):
        ranks, in_top, unvarying = [], np.zeros(G, np.int64), []
        # Genes without a count in the kept cells are ranked last and never
        # chosen, so that they leave the choice as it is.
        kept_cells_with = np.zeros(G, np.uint32)
        job.m.kernelkit.bin_count(indices, kept_cells_with, T)
        present = kept_cells_with > 0
        top = min(2000, int(present.sum()))
        if top == 0:                               # quality control let through cells without counts
            raise InputError(f"{cells.file.source}: none of the {n:,} cells passing quality control has a count")
        if top == 1:
            # Each cell's counts over its library size are then 1 (or 0): nothing tells two cells apart.
            raise InputError(f"{cells.file.source}: of the {counted(G, 'gene')}, only "
                             f"{quoted(cells.file.genes[int(np.flatnonzero(present)[0])])} has counts in the {n:,} "
                             f"cells kept, so that normalized by its library size every cell is the same; the "
                             f"analysis needs two genes with counts")
        # Genes are ranked in every batch of at least three cells (all cells as
        # one, batch None, when none has three or no batch is named).
        groups = [(b, np.flatnonzero(cells.batch == b).astype(np.int64)) for b in range(len(cells.batch_names))]
        groups = [(b, g) for b, g in groups if len(g) >= 3 and cells.file.batch_key is not None] or [
            (None, np.arange(n, dtype=np.int64))]
        for b, members in groups:
            N = len(members)
            mean, var = np.empty(G, np.float32), np.empty(G, np.float32)
            nonzero = np.empty(G, np.uint32)
            vg.gene_mean_and_variance_csr(data, indices, indptr, members, N, G, mean, var, nonzero, T)
            ok = var > 0
            if not ok.any():                       # no trend to fit, every gene's rank a tie
                unvarying.append((b, N))
                continue
            fitted = np.zeros(G)
            fitted[ok] = smooth(np.log10(mean[ok]), np.log10(var[ok]))
            std = np.sqrt(10.0 ** fitted)
            clip = np.where(ok, mean + std * np.sqrt(N), 0).astype(np.float32)
            sums, squares = np.empty(G, np.float32), np.empty(G, np.float32)
            vg.clipped_sum_csr(data, indices, indptr, N, G, members, clip, sums, squares, T)
            with np.errstate(divide="ignore", invalid="ignore"):
                standard = (N * mean.astype(np.float64) ** 2 + squares - 2 * mean * sums) / ((N - 1) * std**2)
            standard[~ok] = 0
            standard[~present] = -np.inf
            rank = np.empty(G)
            rank[np.argsort(-standard, kind="stable")] = np.arange(G)
            ranks.append(rank)
            in_top += rank < top
        if ranks:
            median_rank = np.median(np.array(ranks), axis=0)
            hvg = np.lexsort((median_rank, -in_top))[:top]
            hvg.sort()
        else:
            hvg = np.flatnonzero(present)[:top]
        if unvarying:
            job.step.note(unvarying_note(unvarying, cells.batch_names, bool(ranks), top))
    job.found.update(hvg=len(hvg), hvg_selected=bool(ranks))
    return hvg


def unvarying_note(groups, batch_names, ranked, taken):
    """The note on the `groups` ((batch, or None for all cells; its number of
    cells)) among whose cells no gene varies: left out of the ranking when
    other batches were `ranked`, else the selection skipped and the first
    `taken` genes with counts used."""
    b, N = groups[0]
    if b is None:
        return (f"highly variable genes skipped: no gene varies among the {N:,} cells; the first "
                f"{counted(taken, 'gene')} with counts taken")
    said = listed(groups, shown_as=lambda g: f"{quoted(batch_names[g[0]])} ({g[1]:,} cells)")
    if ranked:
        if len(groups) == 1:
            return f"highly variable genes: batch {said} left out of the ranking: no gene varies among its cells"
        return (f"highly variable genes: {len(groups):,} batches, {said}, left out of the ranking: no gene "
                f"varies among the cells of any of them")
    where = (f"the {N:,} cells of batch {quoted(batch_names[b])}" if len(groups) == 1 else
             f"the cells of any batch ({said})")
    return (f"highly variable genes skipped: no gene varies among {where}; the first {counted(taken, 'gene')} "
            f"with counts taken")


def column_spread(L, piece=PIECE_VALUES):
    """L.std(axis=0), a band of columns at a time: taken whole, its deviations
    from the means would be a second copy of L. numpy sums a band's rows in
    the order it sums the whole's, so the result is the same to the last bit,
    but a lone column's in pairs: bands are at least MIN_BAND columns wide."""
    n, H = L.shape
    width = max(MIN_BAND, piece // max(n, 1))
    edges = np.linspace(0, H, -(-H // width) + 1).astype(np.int64)
    return np.concatenate([L[:, a:b].std(axis=0) for a, b in zip(edges[:-1], edges[1:])])


def principal_components(L, num_pcs, seed):
    """Randomised PCA of the scaled genes, float32; L is overwritten (PCA
    centres and squares it in place: a copy would double the largest array
    of the step). Its products are BLAS calls whose sums a multi-threaded
    BLAS splits by its thread count: one thread, one result wherever it
    runs."""
    from sklearn.decomposition import PCA
    with one_thread():
        PCs = PCA(num_pcs, svd_solver="randomized", random_state=seed, copy=False).fit_transform(L)
    return np.ascontiguousarray(PCs, np.float32)


def components(job, cells, normalized, hvg):
    """Principal components of the highly variable genes, scaled and clipped.
    `normalized` is a list holding the normalized values, emptied once their
    genes are gathered: nothing needs them after, and held by the caller they
    would lie beside the dense genes here and the graph later, at the run's
    peak."""
    n, G, H = cells.n, len(cells.file.genes), len(hvg)
    with job.step("principal components (scikit-learn)"):
        values = normalized.pop()
        X = sp.csr_matrix((values, cells.indices, cells.indptr), shape=(n, G))
        # A band of rows at a time: all of them at once would gather a CSR
        # copy of the genes' entries beside the dense result.
        L = np.empty((n, H), values.dtype)
        rows = max(1, PIECE_VALUES // max(H, 1))
        for lo in range(0, n, rows):
            L[lo:lo + rows] = X[lo:lo + rows][:, hvg].toarray()
        del X, values
        L -= L.mean(axis=0)
        sd = column_spread(L)
        L /= np.where(sd > 0, sd, 1)
        np.clip(L, -10, 10, out=L)
        return principal_components(L, min(50, n - 1, len(hvg)), job.seed)


def harmony_centroids(Z, K, seed):
    """Harmony's first centroids: k-means of the normalised components.
    KMeans's threads split its sums, and so its centres, by their number:
    on one thread its result is the same wherever it runs. Where the cells lie
    at fewer than K distinct points (duplicate cells) k-means leaves some of
    its clusters empty, and warns: only the centres of the clusters it found
    are returned, and the caller says so."""
    from sklearn.cluster import KMeans
    from sklearn.exceptions import ConvergenceWarning
    with one_thread(), warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        fit = KMeans(K, init="random", n_init=1, max_iter=10, random_state=seed).fit(Z)
    return fit.cluster_centers_[np.unique(fit.labels_)]


def _mixed(x, constant):
    """splitmix64's finaliser of x + constant, uint64 (wrapping)."""
    with np.errstate(over="ignore"):
        x = x + np.uint64(constant)
        x = (x ^ (x >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        x = (x ^ (x >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return x ^ (x >> np.uint64(31))


def distinct_rows(data, indices, indptr, enough, piece=4096):
    """How many distinct rows (sets of (gene, count)) the CSR counts hold,
    counted until `enough` are seen: each row a 128-bit sum of its entries'
    hashes, `piece` rows at a time, so that ordinary cells stop the count in
    the first piece."""
    seen = set()
    wide = np.ascontiguousarray(data).view(np.uint32 if data.dtype.itemsize == 4 else np.uint64)
    for lo in range(0, len(indptr) - 1, piece):
        hi = min(len(indptr) - 1, lo + piece)
        a, b = int(indptr[lo]), int(indptr[hi])
        entry = (indices[a:b].astype(np.uint64) << np.uint64(32)) ^ wide[a:b].astype(np.uint64)
        ends = indptr[lo:hi + 1].astype(np.int64) - a
        rows = [np.diff(ends)]
        for constant in (0x9E3779B97F4A7C15, 0xD1B54A32D192ED03):
            sums = np.zeros(b - a + 1, np.uint64)
            with np.errstate(over="ignore"):
                np.cumsum(_mixed(entry, constant), dtype=np.uint64, out=sums[1:])
                rows.append(sums[ends[1:]] - sums[ends[:-1]])
        seen.update(zip(*(r.tolist() for r in rows)))
        if len(seen) >= enough:
            break
    return len(seen)


def batchless(cells):
    """Whether a batch column is named and none of the cells at hand has a
    value in it."""
    return cells.file.unbatched is not None and bool(cells.file.unbatched[cells.rows].all())


def one_batch(cells):
    """Why the cells at hand are in one batch."""
    file = cells.file
    if file.batch_key is None:
        return "no --batch-key given"
    if batchless(cells):
        everywhere = file.unbatched.all()
        return (f"none of the {cells.n:,} cells kept has a batch"
                + (f" (every value of {quoted(file.batch_key)} is missing)" if everywhere else ""))
    return "one batch"


def batch_correction(job, PCs, cells):
    """The components corrected for the batches (harmonize), or as they are
    with one batch or when harmony refuses."""
    m, T, n, B = job.m, job.T, cells.n, len(cells.batch_names)
    corrected = PCs
    if B > 1:
        with job.step("batch correction (harmonize)"):
            Z = np.empty_like(PCs)
            m.harmonize.normalize_rows(PCs, Z, T, False)
            # No more centroids than the cells' distinct points: cells of
            # the same counts share one (their components differ at most by
            # rounding).
            asked = int(min(100, max(2, round(n / 30))))
            distinct = distinct_rows(cells.data, cells.indices, cells.indptr, asked)
            centres = harmony_centroids(Z, min(asked, distinct), job.seed)
            K = len(centres)
            if K < asked:
                why = (f"the {n:,} cells hold {counted(distinct, 'distinct set')} of counts" if distinct < asked
                       else "k-means finds no more clusters among the cells")
                found = f" (k-means finds {counted(K, 'cluster')} among them)" if K < min(asked, distinct) else ""
                job.step.note(f"batch correction with {counted(K, 'centroid')}, not {asked}: {why}{found}")
            Y = np.empty((K, PCs.shape[1]), np.float32)
            m.harmonize.normalize_rows(np.ascontiguousarray(centres, np.float32), Y, T, False)
            R = np.empty((n, K), np.float32)
            try:
                m.harmonize.harmony(PCs, Z, Y, R, cells.batch.astype(np.uint32), B, 10, 20, 0.05, 1e-4, True, 1e-5,
                                    2.0, 0.0, 0.2, 0.1, 128, job.seed, False, T)
                corrected = Z
            except ValueError as e:
                job.step.note(f"batch correction skipped: {e}")
    else:
        job.step.skip(f"batch correction skipped: {one_batch(cells)}")
    job.found.update(batch_corrected=corrected is not PCs, none_batched=batchless(cells))
    return corrected


# ---------------------------------------------------------------------------
# 4. Neighbours, graph, clusters, layouts

def neighbours(job, points):
    """The 30 nearest neighbours of each cell (fewer on fewer cells)."""
    search = "faiss HNSW" if memory.faiss_searches(len(points)) else "exact"
    with job.step(f"nearest neighbours ({search})"):
        return Neighbours(*nearest_neighbors(points, min(30, len(points) - 1), job.T))


def first_line(error):
    return str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__


def leiden_refusal(error):
    """Why leiden refused a resolution, in the example's terms: the module's
    advice names its own arguments (min_cluster_size, resolution), which the
    example fixes, and its cell number counts only the cells kept."""
    text = re.sub(r"; consider .*| \(resolution = [^)]*\)$", "", first_line(error))
    small = re.fullmatch(r"cell \d+ and all of its ([\d,]+) nearest neighbors are in clusters smaller than "
                         r"min_cluster_size \(([\d,]+)\), so it cannot be assigned a cluster label", text)
    if small:
        return (f"a cell and all of its {small[1]} nearest neighbours are in clusters of fewer than {small[2]} "
                f"cells, which are dissolved into their neighbours, so that cell has no cluster to join "
                f"(too few cells for this resolution)")
    return text


def multiresolution(leiden, graph, nb, resolutions, seed, T, note):
    """{resolution: (labels, number of clusters)} from leiden_multiresolution.
    It refuses the whole call when one resolution cannot be clustered; then
    each resolution runs on its own and those refused are left out, each with
    a note saying why."""
    n = nb.shape[0]

    def call(rs):
        labels = np.empty((len(rs), n), np.uint32)
        counts = np.empty(len(rs), np.uint32)
        leiden.leiden_multiresolution(*graph, nb, labels, counts, np.array(rs, np.float32), MIN_CLUSTER_SIZE,
                                      seed, T)
        return {r: (labels[i], int(counts[i])) for i, r in enumerate(rs)}

    try:
        return call(resolutions)
    except ValueError:
        pass
    out = {}
    for r in resolutions:
        try:
            out.update(call([r]))
        except ValueError as e:
            note(f"resolution {r:g} skipped: {leiden_refusal(e)}")
    return out


def leiden_clusters(job, nb, cells):
    """Leiden clusters of the shared-neighbour graph, at resolution 1 and at
    four resolutions."""
    m, T, step, k = job.m, job.T, job.step, nb.index.shape[1]
    name = "shared-neighbour graph (sharedgraph)"
    with step(name):
        # Numbered by the table's rows, the kept cells, as leiden numbers them.
        table = np.ascontiguousarray(nb.index[:, :min(20, k)])
        # Made within what is left: a graph past it fails as a MemoryError
        # once sharedgraph has counted it, before its arrays are filled, where
        # under MemAvailable or a cgroup's limit it would end the process
        # instead of the run. sharedgraph's offsets are complete from its
        # count on (indptr[0] then 0), so the line gives the real size. By now
        # the libraries and the threads have mapped what they map beyond
        # their use, so what is left under ulimit -v or -d is not reduced by
        # it again.
        room = memory.available()
        indptr = np.full(cells.n + 1, -1, np.int64)
        try:
            with memory.held_to(room):
                graph = leiden_graph(indptr, *m.sharedgraph.sharedgraph(table, None, indptr, 1, "neighbors", T))
        except MemoryError:
            if indptr[0] != 0:
                raise                                       # not yet counted: said as any MemoryError is
            entries = int(indptr[-1])
            need = leiden_graph_bytes(cells.n, entries)
            need, said = memory.need_and_room(need, room) if room is not None else (memory.shown(need), None)
            raise InputError(f"out of memory in the step {name}: the graph of {cells.n:,} cells holds {entries:,} "
                             f"entries ({need}), which with the scratch of its making do not fit in what is left"
                             + (f"; {said}" if said else "")) from None
        del table, indptr

    # leiden's storage grows with the graph too: each call is made within
    # what is left, so that storage past it fails as a MemoryError.
    with step("Leiden clusters (leiden)"):
        labels = np.empty(cells.n, np.uint32)
        try:
            with memory.held_to(memory.available()):
                count, _, _ = m.leiden.leiden(*graph, nb.index, labels, 1.0, MIN_CLUSTER_SIZE, job.seed, False)
        except ValueError as e:
            step.note(f"Leiden clustering skipped, every cell in one cluster: {leiden_refusal(e)}")
            labels[:], count = 0, 1

    resolutions = [0.25, 0.5, 1.0, 2.0]
    with step(f"Leiden at {len(resolutions)} resolutions (leiden_multiresolution)"), \
            memory.held_to(memory.available()):
        by_resolution = multiresolution(m.leiden, graph, nb.index, resolutions, job.seed, T, step.note)
    job.found.update(clusters=int(count), clusters_by_resolution={float(r): c for r, (_, c) in by_resolution.items()})
    return Clusters(labels, int(count), by_resolution)


def layouts(job, points, nb):
    """(UMAP, PaCMAP) layouts of the cells, PaCMAP None when it refuses."""
    em, T, seed, n, k = job.m.embed, job.T, job.seed, len(points), nb.index.shape[1]
    num_epochs = 200 if n > 10_000 else 500
    with job.step("UMAP layout (embed)"):
        k_umap = min(15, k)
        head, tail, weight = umap_edges(em, np.ascontiguousarray(nb.index[:, :k_umap]),
                                        np.ascontiguousarray(nb.squared[:, :k_umap]), num_epochs, T)
        umap = np.ascontiguousarray(points[:, :2], np.float32).copy()
        em.umap_optimize(umap, head, tail, weight, num_epochs, 1.577, 0.895, 1.0, 1.0, 5, seed, T)
        del head, tail, weight

    with job.step("PaCMAP layout (embed)"):
        pacmap = None
        try:
            kw = pacmap_arrays(points, nb.index, nb.squared, num_neighbors=min(10, k))
            em.pacmap(**kw, num_phase_1_iterations=100, num_phase_2_iterations=100, num_phase_3_iterations=250,
                      learning_rate=1.0, seed=seed, match_parallel=False, neighbors_key="neighbors", num_threads=T)
            pacmap = kw["embedding"]
        except ValueError as e:
            job.step.note(f"PaCMAP layout skipped: {first_line(e)}")
    return umap, pacmap


# ---------------------------------------------------------------------------
# 5. Pseudobulk, TMM, markers

def pseudobulk(job, cells, clusters):
    """Counts summed over each cluster's cells in each batch, where they are
    at least PSEUDOBULK_CELLS."""
    B, C = len(cells.batch_names), clusters.count
    with job.step("pseudobulk per cluster and batch (groupstats)"):
        sample = clusters.labels.astype(np.int64) * B + cells.batch
        sizes = np.bincount(sample, minlength=C * B)
        present = np.flatnonzero(sizes >= PSEUDOBULK_CELLS)
        renumber = np.full(C * B, -1)
        renumber[present] = np.arange(len(present))
        member = renumber[sample] >= 0
        gi, ge = groups_of(renumber[sample][member], len(present))
        gi = np.flatnonzero(member).astype(np.uint32)[gi]
        sums = np.empty((len(present), len(cells.file.genes)), np.uint32)
        if len(present):
            job.m.groupstats.groupby_sum_csr(cells.data, cells.indices, cells.indptr, gi, ge, sums, job.T)
    job.found["pseudobulk_samples"] = len(present)
    return Pseudobulk(present, sums, int(sizes.max()))


def tmm_reference(pseudobulk, library):
    """The TMM reference: the sample whose upper quartile (of counts over
    its library size) is nearest the samples' mean, the quartiles taken over
    the genes with a count in some sample, so that genes without any leave
    the choice as it is."""
    counted = pseudobulk.any(axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        upper = np.quantile(pseudobulk[:, counted] / library[:, None].astype(np.float64), 0.75, axis=1)
    return int(np.argmin(np.abs(upper - upper.mean())))


def tmm_factors(job, cells, bulk):
    """Each pseudobulk sample's effective library size (TMM), or None when
    there are fewer than two samples or their sums might wrap."""
    S = len(bulk.samples)
    if S >= 2 and pseudobulk_may_wrap(cells.data, cells.indices, len(cells.file.genes), bulk.largest):
        job.step.skip(f"TMM factors and pseudobulk fold changes skipped: a gene's counts over the cells kept sum "
                      f"past {MAX_32_BIT_SUM:,}, more than the pseudobulk sums (groupstats, 32 bits) hold")
        return None
    if S < 2:
        job.step.skip(f"TMM factors and pseudobulk fold changes skipped: {counted(S, 'pseudobulk sample')} "
                      f"of at least {PSEUDOBULK_CELLS} cells (a cluster in a batch); "
                      f"two are needed")
        return None
    with job.step("TMM factors (libscale)"):
        library = bulk.sums.sum(axis=1, dtype=np.uint64)
        ref = tmm_reference(bulk.sums, library)
        effective = np.empty(S, np.float32)
        job.m.libscale.calc_libscale(bulk.sums, 0.3, 0.05, -1e10, ref, effective, library, job.T)
    job.found["tmm_range"] = (float((effective / library).min()), float((effective / library).max()))
    return effective


def marker_genes(job, cells, clusters, bulk, effective):
    """Up to four marker genes per cluster, on the Pareto front of detection
    rate and fold change, with their TMM-scaled pseudobulk log fold change."""
    C, n, B, genes = clusters.count, cells.n, len(cells.batch_names), cells.file.genes
    G, gs, T = len(genes), job.m.groupstats, job.T
    if C < 2:
        job.step.skip("marker genes skipped: one cluster, no other cells to compare it with")
        job.found["markers"] = None
        return
    with job.step("marker genes (groupstats)"):
        gi, ge = groups_of(clusters.labels.astype(np.int64), C)
        detection = np.empty((C, G), np.uint32)
        gs.groupby_getnnz_csr(cells.indices, cells.indptr, gi, ge, detection, T)
        total_detection = detection.sum(axis=0, dtype=np.uint32)
        per_cluster = np.bincount(clusters.labels, minlength=C).astype(np.uint32)
        rate, fold = np.empty((C, G), np.float32), np.empty((C, G), np.float32)
        front = np.empty((C, G), np.uint8)
        gs.get_detection_rate_and_fold_change_and_pareto_candidates(
            detection, total_detection, per_cluster, n, 0.2, 1.5, rate, fold, front, T)
        gs.pareto_front(rate, fold, front, T)
        # Pseudobulk log fold change of each front gene, TMM-scaled, where
        # the cluster has a sample and so do the other clusters.
        cpm = (np.log2(1 + bulk.sums / effective[:, None].astype(np.float64) * 1e6)
               if effective is not None else None)
        sample_cluster = bulk.samples // B
        markers, without = {}, {}
        for c in range(C):
            genes_c = np.flatnonzero(front[c])
            genes_c = genes_c[np.argsort(-fold[c, genes_c], kind="stable")][:4]
            inside, outside = sample_cluster == c, sample_cluster != c
            lfc = [None] * len(genes_c)
            if cpm is not None and inside.any() and outside.any():
                lfc = cpm[inside][:, genes_c].mean(0) - cpm[outside][:, genes_c].mean(0)
            elif cpm is not None and len(genes_c):
                without[c] = (f"no batch holds {PSEUDOBULK_CELLS} of its cells" if not inside.any() else
                              "every pseudobulk sample is of this cluster")
            markers[c] = [(genes[g], float(rate[c, g]), float(fold[c, g]), None if x is None else float(x))
                          for g, x in zip(genes_c, lfc)]
    job.found.update(markers=markers, markers_without_lfc=without)


# ---------------------------------------------------------------------------
# 6. Figure and the report's figures

def labelled(clusters, most=None):
    """The clusters the figure labels: all up to `most` (MAX_LABELS), else the
    `most` largest (ties by number), in their order."""
    most = MAX_LABELS if most is None else most
    sizes = np.bincount(clusters.labels, minlength=clusters.count)
    return np.sort(np.argsort(-sizes, kind="stable")[:most])


def draw_figure(job, umap, pacmap, clusters, cells, out):
    """The figure (UMAP and PaCMAP by cluster, UMAP by batch) as out/pipeline.png."""
    png = os.path.join(out, "pipeline.png")
    B, names = len(cells.batch_names), cells.batch_names
    if not job.found["batch_corrected"] and B > 1:
        middle = "UMAP, batches (not corrected)"
    elif B > 1:
        middle = "UMAP, batches (after correction)"
    elif cells.file.batch_key is None:
        middle = "UMAP, all cells (no --batch-key: no batches, no correction)"
    elif batchless(cells):
        middle = "UMAP, all cells (no cell has a batch: no correction)"
    else:
        middle = f"UMAP, one batch ({literal(names[0])}): nothing to correct"
    shown = labelled(clusters)
    # Drawn under a name of this run's own, then put in place in one call: a
    # run beside it, a signal or a full disk leaves the figure whole or as it
    # was.
    drawn = own_name(png)
    with job.step("figure (labels)"):
        if len(shown) < clusters.count:
            job.step.note(f"figure: the {len(shown)} largest of the {clusters.count} clusters labelled")
        try:
            with writing(f"the figure {png}"):
                os.makedirs(out, exist_ok=True)
                figure(job.m.labels, umap, pacmap, clusters.labels, clusters.count, cells.batch, names, middle,
                       drawn, job.seed, shown)
                os.replace(drawn, png)
        finally:
            removed(drawn)
    job.found["png"] = os.path.abspath(png)


def batch_mixing(neighbors, batch, rows=None):
    """Share of each cell's neighbours from another batch, over the share
    expected if batches were mixed at random (1: fully mixed); `neighbors`
    are those of the cells `rows` (default: every cell)."""
    own = batch if rows is None else batch[rows]
    other = (batch[neighbors] != own[:, None]).mean()
    expected = 1 - np.sum((np.bincount(batch) / len(batch)) ** 2)
    return float(other / expected) if expected > 0 else float("nan")


def no_ari(types):
    """Why the cell types `types` (-1: unknown) give no ARI, or None."""
    typed = types[types >= 0]
    if len(typed) == 0:
        return f"none of the {len(types):,} cells kept has a type"
    if len(typed) == 1:
        return f"1 of the {len(types):,} cells kept has a type; an ARI needs two"
    if (typed == typed[0]).all():
        return (f"the {len(typed):,} cells of known type are all of one type, which any clustering "
                f"agrees with")
    return None


def agreement(job, cells, clusters, PCs, nb):
    """The ARI of the clusters against the file's cell types, and the batch
    mixing before and after correction."""
    n = cells.n
    with job.step("report figures (ARI, batch mixing)"):
        from sklearn.metrics import adjusted_rand_score
        if cells.file.types is not None:
            types = cells.file.types[cells.rows]
            typed = types >= 0                       # cells whose type is known
            if typed.sum() < n:
                job.found["untyped"] = int(n - typed.sum())
            # Over one type or fewer than two cells the ARI is 1 or 0 by
            # convention, which would say nothing.
            why = no_ari(types)
            if why:
                job.found["no_ari"] = why
            else:
                job.found["ari"] = float(adjusted_rand_score(types[typed], clusters.labels[typed]))
                job.found["ari_by_resolution"] = {
                    float(r): float(adjusted_rand_score(types[typed], labels[typed]))
                    for r, (labels, _) in clusters.by_resolution.items()}
        if len(cells.batch_names) > 1:
            # Mixing before correction needs neighbours in the uncorrected
            # components: an exact search for a sample of the cells (all of
            # them up to MIXING_SAMPLE), their neighbours after correction
            # taken from the table the graph was built from.
            rows = np.arange(n)
            if n > MIXING_SAMPLE:
                rows = np.sort(np.random.default_rng(job.seed).choice(n, MIXING_SAMPLE, replace=False))
            before, _ = nearest_neighbors(PCs, nb.index.shape[1], job.T, queries=rows)
            job.found["mixing_before"] = batch_mixing(before, cells.batch, rows)
            job.found["mixing_after"] = batch_mixing(nb.index[rows], cells.batch, rows)
            job.found["mixing_cells"] = len(rows)
