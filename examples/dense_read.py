"""A dense matrix read in blocks into CSR, its zeros dropped, for Plan: the
blocks tiling it in whole chunks, each block's non-zero values found a slab
at a time, a band read in pieces across its columns joined row by row, and
the memory each holds given back as it goes."""
import mmap

import h5py
import numpy as np

import h5py_reads
import memory
import signals
from h5py_reads import FILTER_FAILURES, named_failure, read_by_h5py
from layout_checks import LayoutError


class NotCounts(Exception):
    """The matrix read holds values that are not counts (the message says which)."""


# Bytes of a dense matrix's values read at a time, into CSR; values of a
# block whose non-zero ones are found at a time.
DENSE_BLOCK = 1 << 25
DENSE_SLAB = 1 << 20


class DenseReads:
    """Plan's reads of a dense matrix in pieces (read_dense), on the plan's
    sources, reads and memory held."""

    def read_dense(self, hdf5, name, num_threads, not_counts=None):
        """(data, indices, indptr) of the dense matrix `name` as CSR, its zeros
        dropped (float16 as float32: scipy.sparse holds no float16, and its
        values are exact in float32), as scipy.sparse converts it: read a
        block of about DENSE_BLOCK bytes at a time (dense_blocks), a band of
        rows whole or in pieces across its columns (a chunk at a time where
        h5py reads them here: _piece_by_chunks), each block's non-zero values
        and columns kept in memory given back once they are joined, so that
        its peak is its entries' and at most a block's. The bands, and the pieces
        of each, are read in a spread order, so that the first show the
        matrix's density whatever order its rows and columns are in: once the
        entries read, taken at their rate over every value of the matrix,
        project past the memory the plan holds against (check_memory), a
        LayoutError, long before memory runs out. NotCounts where
        `not_counts(values)` says why the non-zero values of a slab of a
        block are not counts, naming the slab's rows (and the block's
        columns): the first read that holds such values, not the matrix's
        first."""
        dset, dtype, how = self.sources[name]
        rows, genes = dset.shape
        out = dtype.newbyteorder("=")
        out = np.dtype(np.float32) if out == np.float16 else out      # of either byte order
        bands = {}
        for part in dense_blocks(dset):
            bands.setdefault(part[0].start, []).append(part)
        bands = list(bands.values())
        if how != "decoded" or any(len(band) > 1 for band in bands):
            # Blocks of whole rows of chunks unpacked here are checked as they are; pieces are read by h5py.
            self.check_streams(name, num_threads)
        wide = dset.chunks[1] if dset.chunks else genes
        buffer = None                                     # a band's chunk of columns, read into again and again
        if how in ("h5py", "decoded") and any(len(band) > 1 and band[0][1].stop - band[0][1].start > wide
                                              for band in bands):
            del dset
            self._uncached(name)
            dset = self.sources[name][0]
        whole_rows = all(len(band) == 1 for band in bands)
        self._check_written(name, dset, slice(0, rows))   # the whole matrix's rows said, whichever block comes first
        joined, counts, entries, done, rows_done = [None] * len(bands), np.zeros(rows, np.int64), 0, 0, 0
        index = index_dtype(rows, genes)
        # The pieces, then the joined values beside them, then the joined indices.
        each = out.itemsize + np.dtype(index).itemsize + max(out.itemsize, np.dtype(index).itemsize)
        order = np.random.default_rng(0)
        for b in order.permutation(len(bands)).tolist():
            band = bands[b]
            part_rows = band[0][0]
            height = part_rows.stop - part_rows.start
            pieces = [None] * len(band)
            for k in (order.permutation(len(band)).tolist() if len(band) > 1 else [0]):
                columns = band[k][1]
                width = columns.stop - columns.start
                if len(band) > 1 and how in ("h5py", "decoded") and width > wide:
                    if buffer is None:
                        first = bands[0][0][0]                # the tallest band
                        buffer = _paged((first.stop - first.start) * wide, dset.dtype)
                    kept, row_counts = self._piece_by_chunks(name, part_rows, columns, genes, index, not_counts,
                                                             buffer)
                else:
                    block = self._dense_block(hdf5, name, part_rows, columns, num_threads)
                    signals.hand_on()
                    kept, row_counts = self._dense_entries(name, block, part_rows, columns, genes, out, index,
                                                           not_counts)
                    del block
                counts[part_rows] += row_counts
                if len(band) > 1:                            # each row's count, to join the band's rows
                    kept.append(row_counts.astype(np.min_scalar_type(width)))
                del row_counts
                pieces[k] = kept
                entries, done = entries + len(kept[0]), done + height * width
                projected = entries * (rows * genes) // done if done else entries
                need = self.planned + projected * each
                if self.room is not None and need > self.room[0]:
                    what = (f"{rows_done + height:,} rows read of {rows:,}" if whole_rows
                            else f"{done:,} values read of {rows * genes:,}")
                    need, room = memory.need_and_room(need, self.room)
                    raise LayoutError(f"{name}: its {what} hold {entries:,} non-zero values, about {projected:,} in "
                                      f"all at that rate ({memory.shown(projected * each)} to hold as a sparse "
                                      f"matrix); reading the file would take about {need} of memory; {room}")
            rows_done += height
            joined[b] = pieces[0] if len(pieces) == 1 else _band_joined(pieces, counts[part_rows], out, index)
        index = index_dtype(rows, genes, entries)
        indptr = np.zeros(rows + 1, index)
        np.cumsum(counts, out=indptr[1:])
        if len(joined) == 1 and joined[0][1].dtype == index:
            return joined[0][0], joined[0][1], indptr
        return _joined(joined, 0, out, entries), _joined(joined, 1, index, entries), indptr

    @staticmethod
    def _dense_entries(name, block, rows, columns, genes, out, index, not_counts):
        """([values, columns], each row's count) of the non-zero values of
        `block`, rows `rows` x columns `columns` of dense matrix `name` (of
        `genes` columns), as `out` and `index`: a slab of about DENSE_SLAB
        values at a time, so that what it takes besides the block is a slab's.
        NotCounts where `not_counts(values)` says why a slab's values are not
        counts, naming its rows."""
        height, width = block.shape[0], max(1, columns.stop - columns.start)
        total = int(np.count_nonzero(block))
        kept, row_counts, at = [_paged(total, out), _paged(total, index)], np.zeros(height, np.int64), 0
        step = max(1, DENSE_SLAB // width)
        for lo in range(0, height if total else 0, step):
            slab = block[lo:lo + step]
            flat = np.flatnonzero(slab != 0)             # a mask first: three times faster than on the values
            values = slab.ravel()[flat]
            # A zero is a count: only the others (NaN among them) can be what counts are not.
            _check_counts(name, not_counts, values, slice(rows.start + lo, rows.start + lo + len(slab)), columns,
                          genes)
            kept[0][at:at + len(flat)] = values
            del values
            row_counts[lo:lo + len(slab)] = np.bincount(flat // width, minlength=len(slab))
            np.remainder(flat, width, out=flat)
            if columns.start:
                flat += columns.start
            kept[1][at:at + len(flat)] = flat
            at += len(flat)
        return kept, row_counts

    def _uncached(self, name):
        """Dataset `name` opened again without a chunk cache, where no other
        handle holds it open (HDF5 keeps one cache a dataset, set as it is
        first opened): read a chunk at a time into memory of its shape, each
        chunk is read once, straight from the file, where a cache would hold
        a few chunks more (8 MiB by HDF5 2's default) and copy each again."""
        dset, dtype, how = self.sources[name]
        parent, path = dset.file, dset.name.encode()
        del self.sources[name], dset
        access = h5py.h5p.create(h5py.h5p.DATASET_ACCESS)
        access.set_chunk_cache(0, 0, 1.0)
        self.sources[name] = (h5py.Dataset(h5py.h5d.open(parent.id, path, access)), dtype, how)

    def _piece_by_chunks(self, name, rows, columns, genes, index, not_counts, buffer):
        """As _dense_entries of the block `rows` x `columns` of dense matrix
        `name` (read by h5py in this process, in chunks narrower than the
        block), its values as stored in this machine's order: read a chunk's
        columns at a time into `buffer`, the entries of all of them put in
        the block's rows' order once read. What it takes besides the block's
        entries is a chunk and, for a moment, about twice the block's entries
        again, not a block of values: chunks as tall as the matrix hold a few
        columns of it each, and a block of them, beside the entries of every
        block before it, would be the most a read in pieces holds. NotCounts
        as _dense_entries says it, of the same slabs' values."""
        dset = self.sources[name][0]
        self.by_h5py[name] = None
        height, width, wide = rows.stop - rows.start, columns.stop - columns.start, dset.chunks[1]
        key = np.uint16 if height <= 1 << 16 else np.int64    # rows as sort keys: radix-sorted in 16 bits
        values, places, keys = [], [], []
        for at in range(columns.start, columns.stop, wide):
            part = slice(at, min(at + wide, columns.stop))
            across = part.stop - at
            block = buffer[:height * across].reshape(height, across)
            named_failure(name, dset, lambda: read_by_h5py(name, dset, rows, part, out=block))
            if not block.dtype.isnative:
                block = block.byteswap(inplace=True).view(block.dtype.newbyteorder("="))
            signals.hand_on()
            flat = np.flatnonzero(block != 0)             # a mask first: three times faster than on the values
            values.append(block.ravel()[flat])
            row = flat // across
            flat -= row * across
            flat += at
            places.append(flat.astype(index))
            keys.append(row.astype(key))
            del flat, row
        keys = np.concatenate(keys)
        order = np.argsort(keys, kind="stable")           # each row's entries, in column order
        counts = np.bincount(keys, minlength=height)
        del keys
        kept = []
        for parts in (values, places):
            whole = np.concatenate(parts)
            parts.clear()
            kept.append(np.take(whole, order, out=_paged(len(order), whole.dtype)))
            del whole
        del order
        if not_counts is not None and len(kept[0]):
            ends = np.zeros(height + 1, np.int64)
            np.cumsum(counts, out=ends[1:])
            step = max(1, DENSE_SLAB // width)
            for lo in range(0, height, step):
                hi = min(lo + step, height)
                _check_counts(name, not_counts, kept[0][ends[lo]:ends[hi]], slice(rows.start + lo, rows.start + hi),
                              columns, genes)
        return kept, counts

    def _dense_block(self, hdf5, name, rows, columns, num_threads):
        """Block `rows` x `columns` of dense matrix `name`, its numbers in this
        machine's order. Whole rows are read as any rows are; part of each row
        only where h5py reads the matrix (chunks of whole rows are read whole),
        in a child where its filters say so."""
        dset, _, how = self.sources[name]
        if columns.stop - columns.start == dset.shape[1]:
            return self.read(hdf5, [name], num_threads, {name: rows})[name]
        self.by_h5py[name] = None
        part = lambda n, d: read_by_h5py(n, d, rows, columns)
        if how == "child":
            # A read that loops is ended: far longer than decoding the declared bytes takes.
            seconds = 60 + dset.size * dset.dtype.itemsize * 1e-8
            room = self.cost(name, rows.stop - rows.start)[0]
            block = h5py_reads.in_child_process([(name, dset)], part, seconds, FILTER_FAILURES, room)[name]
        else:
            block = named_failure(name, dset, lambda: part(name, dset))
        return block if block.dtype.isnative else block.byteswap(inplace=True).view(block.dtype.newbyteorder("="))



def dense_blocks(dset):
    """(rows, columns) slices tiling dense matrix `dset` in blocks of whole
    chunks, of about DENSE_BLOCK bytes: whole rows where a row of chunks fits
    in one (as many rows of chunks as do), else bands a chunk tall, each read
    across in pieces of as many chunks as fit, or of one where a chunk is
    larger (HDF5 unpacks a chunk whole: no block is smaller). A band's
    pieces come one after another, in column order; the last block along
    each axis is clipped to the matrix."""
    rows, genes = dset.shape
    tall, wide = dset.chunks or (1, genes)
    itemsize, whole = dset.dtype.itemsize, slice(0, genes)
    if wide >= genes or tall * genes * itemsize <= DENSE_BLOCK:
        take = max(tall, DENSE_BLOCK // max(1, itemsize * genes) // tall * tall)
        return [(slice(lo, min(lo + take, rows)), whole) for lo in range(0, rows, take)]
    across = max(1, DENSE_BLOCK // (itemsize * tall * wide)) * wide
    return [(slice(lo, min(lo + tall, rows)), slice(at, min(at + across, genes)))
            for lo in range(0, rows, tall) for at in range(0, genes, across)]


def dense_held(dset):
    """(rows, bytes besides) that a dense matrix's read is held against
    before its entries are known: its largest block, as rows of the matrix's
    width holding as many values (as Plan.cost counts them); besides, the
    mask and flat index of each value of a slab of it (9 bytes a value), the
    rows' counts and offsets, and where bands are read in pieces, each
    piece's counts of the band's rows."""
    rows, genes = dset.shape
    blocks = dense_blocks(dset)
    if not blocks:
        return 0, (rows + 1) * 16
    part_rows, columns = blocks[0]
    height, width = part_rows.stop - part_rows.start, columns.stop - columns.start
    pieces = sum(1 for r, _ in blocks if r.start == 0)
    each_row = 0 if pieces == 1 else pieces * np.min_scalar_type(width).itemsize
    slab = min(height, max(1, DENSE_SLAB // max(1, width))) * width
    return -(-height * width // max(1, genes)), slab * 9 + (rows + 1) * 16 + height * each_row


def _block_named(rows, columns, genes):
    """Where in the matrix a block lies, as a refusal says it."""
    where = (f"in row {rows.start:,}" if rows.stop - rows.start == 1
             else f"in rows {rows.start:,} to {rows.stop - 1:,}")
    if columns.stop - columns.start < genes:
        where += f", columns {columns.start:,} to {columns.stop - 1:,}"
    return where


# Arrays of at least this many bytes are kept in memory of their own (_paged).
PAGED_FROM = 1 << 20
# Entries joined at a time in a band read in pieces: a 64th of the band's, or this many.
JOIN_STEP = 1 << 20


def _check_counts(name, not_counts, values, rows, columns, genes):
    """NotCounts naming rows `rows` x `columns` of dense matrix `name` where
    `not_counts(values)`, their non-zero values, says why they are not counts."""
    problem = not_counts(values) if not_counts is not None else None
    if problem is not None:
        raise NotCounts(f"{name} holds {problem} {_block_named(rows, columns, genes)}")


def _paged(length, dtype):
    """An empty array of `length` values of `dtype`, in a mapping of its own
    where large: its memory goes back to the system when the array goes, and
    its pages as `_give_back` says. What malloc frees it keeps for its heap,
    so that the pieces of a matrix let go one by one would stay resident."""
    dtype = np.dtype(dtype)
    if not length or length * dtype.itemsize < PAGED_FROM:
        return np.empty(length, dtype)
    # Private: a shared mapping's pages given back stay in memory, unmapped.
    return np.frombuffer(mmap.mmap(-1, length * dtype.itemsize, flags=mmap.MAP_PRIVATE), dtype)


def _give_back(array, upto):
    """Gives the whole pages of a `_paged` array before value `upto` back to
    the system; what they held is not read again."""
    mapping = array.base.obj if isinstance(array.base, memoryview) else None
    size = upto * array.itemsize // mmap.PAGESIZE * mmap.PAGESIZE
    if isinstance(mapping, mmap.mmap) and size and hasattr(mapping, "madvise"):
        mapping.madvise(mmap.MADV_DONTNEED, 0, size)


def _band_joined(pieces, counts, out, index):
    """[values, columns] of a band of rows read in pieces across its columns,
    as CSR rows: each row the pieces' entries of it, in column order.
    `pieces` are [values, columns, each row's count] in column order,
    `counts` the band's rows' counts. The values are joined first, then the
    columns, each a run of rows at a time: the pages of the pieces copied
    are given back as it goes, and the pieces' values let go before the
    columns are joined, so that the band's entries are held about once (and
    mapped one and a half times)."""
    offsets = np.zeros(len(counts) + 1, np.int64)
    np.cumsum(counts, out=offsets[1:])
    total = int(offsets[-1])
    step = max(JOIN_STEP, total // 64)
    runs = np.unique(np.concatenate([[0], np.searchsorted(offsets, np.arange(step, total, step)), [len(counts)]]))
    joined = []
    for k, dtype in ((0, out), (1, index)):
        whole, taken = _paged(total, dtype), [0] * len(pieces)
        for lo, hi in zip(runs[:-1].tolist(), runs[1:].tolist()):
            signals.hand_on()
            filled = offsets[lo:hi].copy()               # where each row's next entry goes
            for p, piece in enumerate(pieces):
                row_counts = piece[2][lo:hi]
                n = int(row_counts.sum())
                if n:
                    # an entry's place: its row's next, and its rank among the row's entries of this piece
                    before = np.cumsum(row_counts, dtype=np.int64) - row_counts
                    places = np.arange(n, dtype=np.int64) + np.repeat(filled - before, row_counts)
                    whole[places] = piece[k][taken[p]:taken[p] + n]
                    taken[p] += n
                    filled += row_counts
            for p, piece in enumerate(pieces):
                _give_back(piece[k], taken[p])
        for piece in pieces:
            piece[k] = None
        joined.append(whole)
    return joined


def index_dtype(*sizes):
    """The index type scipy.sparse gives a matrix of these sizes (shape,
    stored entries): int32 while each fits in it."""
    return np.int32 if max(sizes, default=0) <= np.iinfo(np.int32).max else np.int64


def _joined(pieces, k, dtype, total):
    """Part `k` of each piece, in order, in one array of `total`: each piece
    let go once copied, so the peak is one copy and a piece more."""
    out, at = np.empty(total, dtype), 0
    for piece in pieces:
        out[at:at + len(piece[k])] = piece[k]
        at += len(piece[k])
        piece[k] = None
    return out

