"""Conversions between modules, as a caller writes them: index types, row
gathers by kernelkit, group lists for groupstats, graphs between numberings,
the neighbour table as the layouts take it. Each takes arrays the steps made
and refuses nothing."""
import numpy as np
import scipy.sparse as sp


def same_index_type(indices, indptr):
    """The modules take indices and indptr of one type: int32 while the entries
    fit, int64 beyond."""
    t = np.int32 if int(indptr[-1]) < 2**31 and indices.dtype.itemsize <= 4 else np.int64
    return indices.astype(t, copy=False), indptr.astype(t, copy=False)


def csr_rows(kk, data, indices, indptr, rows, T, piece=1 << 24):
    """Rows `rows` of a CSR matrix, gathered with kernelkit: the row offsets by
    a cumulative sum, the entries through a position per entry. The positions
    are made for runs of rows of about `piece` entries at a time, so their
    scratch stays small beside the matrix."""
    rows = np.asarray(rows, np.int64)
    starts = indptr[rows].astype(np.int64)
    lengths = indptr[rows + 1].astype(np.int64) - starts
    new_indptr = np.zeros(len(rows) + 1, np.int64)
    np.cumsum(lengths, out=new_indptr[1:])
    out_data = np.empty(new_indptr[-1], unsigned_type(data))
    out_indices = np.empty(new_indptr[-1], unsigned_type(indices))
    source_data, source_indices = as_unsigned(data), as_unsigned(indices)
    cuts = np.unique(np.concatenate([np.searchsorted(new_indptr, np.arange(0, new_indptr[-1], piece)), [len(rows)]]))
    for lo, hi in zip(cuts[:-1], cuts[1:]):
        a, b = new_indptr[lo], new_indptr[hi]
        positions = np.arange(a, b, dtype=np.int64)
        positions -= np.repeat(new_indptr[lo:hi] - starts[lo:hi], lengths[lo:hi])
        kk.parallel_subset_1d_threadpar(source_data, positions, out_data[a:b], T)
        kk.parallel_subset_1d_threadpar(source_indices, positions, out_indices[a:b], T)
    return (out_data.view(widened(data.dtype)), out_indices.view(widened(indices.dtype)),
            new_indptr.astype(indptr.dtype))


def widened(dtype):
    """The type gathers give for elements of `dtype`: itself at 4 or 8 bytes,
    float64 or int64 for narrower ones."""
    return dtype if dtype.itemsize in (4, 8) else np.dtype(np.float64 if dtype.kind == "f" else np.int64)


def unsigned_type(a):
    return np.uint32 if widened(a.dtype).itemsize == 4 else np.uint64


def as_unsigned(a):
    """The gathers move 4- or 8-byte unsigned elements: other types of those
    widths are viewed as such, narrower ones widened first."""
    if a.dtype.itemsize not in (4, 8):
        a = a.astype(np.float64 if a.dtype.kind == "f" else np.int64)
    return np.ascontiguousarray(a).view(np.uint32 if a.dtype.itemsize == 4 else np.uint64)


def gather(kk, values, rows, T):
    """values[rows] for a vector or the rows of a matrix, by kernelkit."""
    source = as_unsigned(values)
    rows = np.asarray(rows, np.int64)
    out = np.empty((len(rows),) + source.shape[1:], source.dtype)
    if source.ndim == 1:
        kk.parallel_subset_1d_threadpar(source, rows, out, T)
    else:
        kk.parallel_subset_2d_threadpar(source, rows, out, T)
    wide = values.dtype if values.dtype.itemsize in (4, 8) else (np.float64 if values.dtype.kind == "f" else np.int64)
    return out.view(wide)


def groups_of(labels, num_groups):
    """(group_indices, group_ends) for groupstats: the rows of each group in
    turn, and where each group's run ends."""
    order = np.argsort(labels, kind="stable").astype(np.uint32)
    ends = np.cumsum(np.bincount(labels, minlength=num_groups)).astype(np.uint32)
    return order, ends


# leiden's columns and offsets in 32 bits while both stay below this.
INT32_BOUND = 2**31


def leiden_graph(indptr, indices, data):
    """sharedgraph's graph (numbered by the neighbour table's rows) as leiden
    takes it, its entries not copied: leiden takes one signed type for
    columns and offsets, and writable float32 weights, which sharedgraph's
    are. Its uint32 columns are viewed as int32 while the cells and the
    offsets fit in 31 bits, and only the offsets are cast; past that the
    columns become int64."""
    if len(indptr) - 1 < INT32_BOUND and indptr[-1] < INT32_BOUND:
        return data, indices.view(np.int32), indptr.astype(np.int32)
    return data, indices.astype(np.int64), indptr


def leiden_graph_bytes(cells, entries):
    """The bytes leiden_graph's graph of `cells` cells and `entries` entries
    takes at its most: sharedgraph's columns, weights and offsets, and
    leiden's own offsets, or past 32 bits its int64 columns, made beside the
    uint32 ones."""
    if cells < INT32_BOUND and entries < INT32_BOUND:
        return entries * 8 + (cells + 1) * (8 + 4)
    return entries * 16 + (cells + 1) * 8


def umap_edges(em, neighbors, squared_distances, num_epochs, T):
    """UMAP's edges from the neighbour table: fuzzy weights per row, their
    fuzzy union with the transpose, edges too weak to be sampled in any epoch
    dropped, and the weights scaled to sampling probabilities (the strongest
    edge sampled every epoch)."""
    n, k = neighbors.shape
    distances = np.sqrt(squared_distances)
    w = np.empty(n * k, np.float32)
    em.umap_fuzzy_weights(distances, w, T)
    W = sp.csr_matrix((w, neighbors.ravel().astype(np.int64), np.arange(0, n * k + 1, k)), shape=(n, n))
    W = (W + W.T - W.multiply(W.T)).tocoo()
    strong = W.data >= W.data.max() / num_epochs
    head, tail, weight = W.row[strong], W.col[strong], W.data[strong]
    return head.astype(np.int32), tail.astype(np.int32), (weight / weight.max()).astype(np.float32)


def pacmap_arrays(PCs, neighbors, squared_distances, num_neighbors=10, num_mid_near=5, num_further=20):
    """Every array pacmap fills or works in: the layout and its optimiser
    state, the three pair tables and their per-cell lists."""
    n = PCs.shape[0]
    e = lambda *shape, dtype=np.float32: np.empty(shape, dtype)
    kw = dict(PCs=np.ascontiguousarray(PCs, np.float32), embedding=e(n, 2), momentum=e(n, 2),
              velocity=e(n, 2), gradients=e(n, 2), total_distances=e(n))
    for kind, width in (("neighbor", num_neighbors), ("mid_near", num_mid_near), ("further", num_further)):
        kw[f"{kind}_pairs"] = e(n, width, dtype=np.uint32)
        kw[f"{kind}_pair_indices"] = e(2 * n * width, dtype=np.uint32)
        kw[f"{kind}_pair_indptr"] = e(n + 1, dtype=np.uint32)
    kw.update(neighbors=neighbors, distances=squared_distances, num_neighbors=num_neighbors,
              num_extra_neighbors=neighbors.shape[1] - num_neighbors, num_mid_near_pairs=num_mid_near,
              num_further_pairs=num_further)
    return kw
