"""Annotated-matrix HDF5 files: written with h5py, read back with sorvel's
hdf5.read_all_datasets from a plan made with h5py's low-level API.

The layout is the common one for single-cell data: a group `X` holding a CSR
matrix (`data`, `indices`, `indptr`, attributes `encoding-type` and `shape`),
and data frames `obs` (cells) and `var` (genes) whose `_index` holds the names
as variable-length strings and whose columns are arrays or categoricals
(`codes` and `categories`). What the reader refuses in a file, and the
LayoutError it raises, are checked in layout_checks.py; here are the plan of
its reads (in runs, by h5py, or in a child process), the data frames' and
the matrix's plans, and read().
"""
import array
import itertools
import math
import os
import signal
import time

import h5py
import numpy as np

import memory
import signals
from layout_checks import (DAMAGED, INCONSISTENT, INTEGERS, MASKS, NAMES, NUMBERS, RESAVE, UNREAD, LayoutError, as_text,
                           as_written, attribute, check_chunk_index, check_codes, check_encoding,
                           check_heap_collections, check_indices, check_lengths, check_link_targets, check_offsets,
                           check_scale_offset, check_string_lengths, check_written, checked_dataset, checked_vector,
                           element_kind, encoding_of, matrix_shape, numpy_dtype, quoted, record_lengths, what_failed,
                           written_chunks)


def _attrs(node, encoding, version="0.2.0", **more):
    node.attrs["encoding-type"] = encoding
    node.attrs["encoding-version"] = version
    for key, value in more.items():
        node.attrs[key] = value


def _strings(group, name, values):
    d = group.create_dataset(name, data=np.array(values, dtype=object), dtype=h5py.string_dtype())
    _attrs(d, "string-array")


def _frame(f, name, index, columns):
    g = f.create_group(name)
    _attrs(g, "dataframe", _index="_index")
    g.attrs.create("column-order", list(columns), shape=(len(columns),), dtype=h5py.string_dtype())
    _strings(g, "_index", index)
    for column, value in columns.items():
        if isinstance(value, tuple):                 # (codes, categories)
            c = g.create_group(column)
            _attrs(c, "categorical", ordered=False)
            c.create_dataset("codes", data=value[0])
            _strings(c, "categories", value[1])
        else:
            _attrs(g.create_dataset(column, data=value), "array")


# Elements of a matrix array written at a time: a signal is heard between
# pieces.
WRITE_PIECE = 1 << 24


def _array(group, name, values, check):
    d = group.create_dataset(name, shape=values.shape, dtype=values.dtype)
    for lo in range(0, len(values), WRITE_PIECE):
        d[lo:lo + WRITE_PIECE] = values[lo:lo + WRITE_PIECE]
        check()


@signals.held()
def write(path, data, indices, indptr, shape, cell_names, gene_names, obs_columns):
    """Writes an annotated matrix; obs_columns maps a name to an array or to
    (codes, category names). A signal ends it between pieces of the matrix's
    arrays, leaving a partial file: it is held while h5py writes (h5py's
    clean-up callbacks would drop what its handler raises)."""
    with h5py.File(path, "w") as f:
        _attrs(f, "anndata", "0.1.0")
        X = f.create_group("X")
        _attrs(X, "csr_matrix", "0.1.0", shape=np.array(shape, np.int64))
        for name, values in (("data", data), ("indices", indices), ("indptr", indptr)):
            _array(X, name, np.asarray(values), signals.hand_on)
        _frame(f, "obs", cell_names, obs_columns)
        signals.hand_on()
        _frame(f, "var", gene_names, {})


# ---------------------------------------------------------------------------
# Reading. The file is untrusted: every offset, size and shape taken from it
# is checked (layout_checks.py) before a byte lands in memory, and what is
# read is checked against the matrix's shape before anything uses it.

def _file_number(node):
    # The file's own number, not h5o.get_info's: that one sums the object's
    # storage, walking a chunk index that may be damaged.
    return node.file.id.fileno


# What a string read costs beyond its stored bytes, as Python objects: the
# bytes object h5py or numpy makes of it (33 bytes and its length), the str
# decoded from it (49 and its length), and a pointer in each of the three
# arrays and lists holding them on the way. Its length is not known before
# the read and is counted as none: the sum is a floor of what a read takes.
STRING_OBJECTS = 33 + 49 + 3 * 8
# A number as Python holds it, on its way to a name's text.
NUMBER_OBJECT = 32

# Bytes of a dense matrix's values read at a time, into CSR.
DENSE_BLOCK = 1 << 25


def stored_as_read(dset, dtype):
    """Whether the file holds the elements of `dset` byte for byte as numpy
    holds `dtype`: the same class, size, byte order, precision, offset, pads
    and sign (for fixed-length strings, padded with NULs). Anything else is
    converted by HDF5, so it is read with h5py."""
    stored = dset.id.get_type()
    if isinstance(stored, h5py.h5t.TypeStringID):
        return not stored.is_variable_str() and stored.get_strpad() == h5py.h5t.STR_NULLPAD
    try:
        return stored.equal(h5py.h5t.py_create(dtype))
    except TypeError:
        return False


class Plan:
    """What read_all_datasets is to read, collected dataset by dataset, then
    read in runs: `locate` finds every dataset's bytes, `read` allocates and
    reads the named ones, so that a declared length is checked before an array
    of it exists. Datasets it cannot read as stored (compact, filtered or
    converted ones, and those an external link keeps in another file, whose
    offsets are that file's) are read with h5py; those through a filter HDF5
    does not guard, by h5py in a child process."""

    def __init__(self, f):
        fcpl = f.id.get_create_plist()
        self.offset_size, self.length_size = fcpl.get_sizes()
        self.base_address = fcpl.get_userblock()
        self.file_number = _file_number(f["/"])
        self.path = f.filename
        self.file_size = os.path.getsize(f.filename)
        self.sources = {}       # name: (dataset, dtype, how)
        self.chunk_lists = {}   # name: stored chunks (first row, byte offset, size)
        self.unfilled = set()   # chunked or unallocated, fill time never: what no chunk holds is undefined
        self.by_h5py = {}       # compact, filtered, converted or in another file: read by h5py (a set, in order)
        self.written = {}       # name: chunk rows stored whole (written_chunks), of a dataset whose fill time is never
        self.indexed = set()    # datasets whose chunk index is checked
        self.chunked_records = set()  # variable-length strings in chunks not filtered: their records checked
        self.room = memory.available()
        self.planned = 0        # the bytes check_memory last held against the room
        self.checked = ({}, 0)  # and what it held: {name: rows}, bytes besides

    def _within_file(self, name, offset, size, what="its stored bytes reach"):
        if offset is None or offset + size > self.file_size:
            raise LayoutError(f"{name}: {what} past the end of the file; {DAMAGED}")

    def add(self, name, dset):
        """Decides how `dset` is read; nothing is read or allocated yet."""
        checked_dataset(dset, name)
        dtype = numpy_dtype(dset, name)
        dcpl = dset.id.get_create_plist()
        layout, filtered = dcpl.get_layout(), dcpl.get_nfilters() > 0
        unguarded = any(dcpl.get_filter(i)[0] not in GUARDED_FILTERS for i in range(dcpl.get_nfilters()))
        if unguarded:
            check_scale_offset(name, dset, dcpl)
        strings = h5py.check_string_dtype(dtype)
        offset = dset.id.get_offset() if layout == h5py.h5d.CONTIGUOUS else None
        if dcpl.get_fill_time() == h5py.h5d.FILL_TIME_NEVER and (layout == h5py.h5d.CHUNKED or (
                layout == h5py.h5d.CONTIGUOUS and offset is None)):
            self.unfilled.add(name)
        if dset.size == 0:
            how = "empty"
        elif unguarded:
            how = "child"
        elif _file_number(dset) != self.file_number:
            how = "h5py"
        elif strings is not None and strings.length is None:
            # A record per string: its length, the heap collection's address, the object's index.
            how = "records" if offset is not None and dset.ndim == 1 else "h5py"
            if how == "h5py" and layout == h5py.h5d.CHUNKED and not filtered and dset.ndim == 1:
                self.chunked_records.add(name)
        elif not stored_as_read(dset, dtype):
            how = "h5py"
        elif offset is not None:
            how = "contiguous"
        elif layout == h5py.h5d.CHUNKED and not filtered and dset.chunks[1:] == dset.shape[1:]:
            how = "chunks"
        else:
            how = "h5py"
        self.sources[name] = (dset, dtype, how)

    def length(self, name):
        """The declared length of dataset `name` (its first dimension)."""
        shape = self.sources[name][0].shape
        return shape[0] if shape else 1

    def cost(self, name, rows=None):
        """(bytes, what it declares) of reading `rows` rows of dataset `name`
        (all for None): its values as they land (padded to whole chunks where
        read in chunks, twice where a child reads them), and for strings the
        Python objects decoded."""
        dset, dtype, how = self.sources[name]
        rows = self.length(name) if rows is None else rows
        step = dset.chunks[0] if how == "chunks" else 1
        across = math.prod(dset.shape[1:])
        values, landing = dset.size, 0 if how == "empty" else -(-rows // step) * step * across
        strings = h5py.check_string_dtype(dtype)
        if strings is None:
            # Numbers as names are taken as their text (_names): a number object and a str each.
            names = name.rsplit("/", 1)[-1] in ("_index", "categories")
            size = landing * (dtype.itemsize + (NUMBER_OBJECT + STRING_OBJECTS if names else 0))
            what = f"{values:,} {dtype.newbyteorder('=')} values"
        elif strings.length is None:
            size = landing * (STRING_OBJECTS + (16 + self.offset_size if how == "records" else 0))
            what = f"{values:,} variable-length strings"
        else:
            size, what = landing * (dtype.itemsize + STRING_OBJECTS), f"{values:,} strings of {dtype.itemsize:,} bytes"
        if rows < self.length(name):
            what += f", {rows * across:,} of them read"
        return size * (2 if how == "child" else 1), what

    def check_memory(self, reads, more=0):
        """A LayoutError when reading `reads` ({name: rows, None for all of
        them}) and `more` bytes besides would take more memory than this
        process may take (memory.available, as the plan began; none is
        refused where that is unknown), naming the largest dataset."""
        costs = {name: self.cost(name, rows) for name, rows in reads.items()}
        self.planned = sum(size for size, _ in costs.values()) + more
        self.checked = (dict(reads), more)
        if self.room is not None and self.planned > self.room[0]:
            name = max(costs, key=lambda n: costs[n][0])
            size, what = costs[name]
            raise LayoutError(f"{name} declares {what} ({memory.shown(size)}); reading the file would take about "
                              f"{memory.shown(self.planned)} of memory; {memory.said(self.room)}")

    def locate(self):
        """Lists the stored chunks of every dataset read in chunks, and of
        every chunked one whose fill time is never (to find what no chunk
        holds), that no earlier call listed."""
        names = [n for n, (dset, _, how) in self.sources.items()
                 if (how == "chunks" or (n in self.unfilled and dset.chunks) or n in self.chunked_records)
                 and n not in self.chunk_lists]
        if names:
            self.chunk_lists.update(stored_chunks(self.path, [(n, self.sources[n][0]) for n in names]))

    def _chunks(self, name, dset, dtype, chunks, start, length):
        """The array `length` rows of a chunked dataset from row `start` (the
        start of a chunk) land in, and their chunks as (file offset, size,
        destination address). Chunks along the first axis land at their row
        less `start`; the array is padded to whole chunks,
        since the last one is stored whole; a chunk never written reads as
        HDF5 reads it (`unwritten_value`), or is refused where HDF5 leaves it
        undefined. The chunk index is checked first."""
        first, offsets, sizes, _ = chunks
        step = dset.chunks[0]
        rows = -(-length // step) * step
        row_bytes = dtype.itemsize * int(np.prod(dset.shape[1:], dtype=np.int64))
        if name not in self.indexed:
            check_chunk_index(name, dset, chunks, row_bytes, self.file_size)
            self.indexed.add(name)
        wanted = (first >= start) & (first < start + rows)
        first, offsets, sizes = first[wanted] - start, offsets[wanted], sizes[wanted]
        if len(first) == rows // step:
            out = np.empty((rows,) + dset.shape[1:], dtype)
        else:
            self._check_written(name, dset, slice(start, start + length))
            out = np.full((rows,) + dset.shape[1:], unwritten_value(dset), dtype)
        destinations = np.uint64(out.ctypes.data) + first.astype(np.uint64) * np.uint64(row_bytes)
        return out, (offsets, sizes, destinations)

    def _check_written(self, name, dset, part):
        """Checks rows `part` of a dataset whose fill time is never against
        the chunks written (check_written)."""
        if name in self.unfilled:
            if name not in self.written:
                first = self.chunk_lists[name][0] if name in self.chunk_lists else np.zeros(0, np.int64)
                self.written[name] = written_chunks(dset, first)
            check_written(name, dset, part, self.written[name])

    def _check_records(self, name):
        """A LayoutError where a string record in the stored chunks of
        variable-length strings `name` declares more bytes than the file
        holds: HDF5 allocates a string's declared length before reading it.
        The records are 16 bytes or so a string, read chunk by chunk."""
        first, offsets, sizes, _ = self.chunk_lists[name]
        dset = self.sources[name][0]
        record, step = 8 + self.offset_size, dset.chunks[0]
        fd = os.open(self.path, os.O_RDONLY)
        try:
            for row, at, size in zip(first.tolist(), offsets.tolist(), sizes.tolist()):
                count = max(0, min(step, dset.shape[0] - row))          # the last chunk's rows past the end hold none
                raw = os.pread(fd, min(size, count * record), at)
                lengths = record_lengths(np.frombuffer(raw[:len(raw) // record * record], np.uint8).reshape(-1, record))
                past = np.flatnonzero(lengths > self.file_size)
                if len(past):
                    k = int(past[0])
                    raise LayoutError(f"{name}: string {row + k:,} is {int(lengths[k]):,} bytes long in its record, "
                                      f"more than the file's {self.file_size:,} bytes; {DAMAGED}")
        finally:
            os.close(fd)

    def read(self, hdf5, names, num_threads, rows=None):
        """{name: array, or list of str for strings} of the datasets `names`;
        of a dataset in `rows` ({name: a slice, from the start of a chunk
        where read in chunks, or increasing indices}) only those rows, the
        whole dataset's bytes still checked against the
        file. Datasets through a filter HDF5 does not guard are read by h5py in
        a child process, whose crash is reported as the damage it is."""
        results, fixed, fixed_offsets, chunks, vlen, fixed_strings = {}, [], [], [], [], []
        here, in_child = [], []             # (name, dataset) read by h5py in this process, in a child
        rows = rows or {}
        for name in names:
            dset, dtype, how = self.sources[name]
            strings = h5py.check_string_dtype(dtype)
            part = rows.get(name, slice(0, self.length(name)))
            start = (part.start or 0) if isinstance(part, slice) else 0
            length = part.stop - start if isinstance(part, slice) else len(part)
            shape = (length,) + dset.shape[1:] if name in rows else dset.shape
            if how == "empty" or length == 0:
                results[name] = [] if strings is not None and dset.ndim == 1 else np.zeros(shape, dtype)
                continue
            if how in ("h5py", "child") or not isinstance(part, slice) or (how == "records" and start):
                self._check_written(name, dset, part)
                if name in self.chunked_records:
                    self._check_records(name)
                (in_child if how == "child" else here).append((name, dset))
                self.by_h5py[name] = None
                continue
            offset = dset.id.get_offset()
            if how == "records":
                # The records are read as bytes too, so that each length can be
                # held against the string the heap gave.
                record = 8 + self.offset_size
                self._within_file(name, offset, dset.shape[0] * record, "its string records reach")
                records = np.empty((length, record), np.uint8)
                fixed.append(records)
                fixed_offsets.append(offset)
                vlen.append((name, offset, length, records))
                continue
            if strings is not None:
                # Fixed-length strings are plain bytes in the file: read as such.
                fixed_strings.append(name)
            if how == "contiguous":
                self._within_file(name, offset, dset.size * dtype.itemsize)
                out = np.empty(shape, dtype)
                fixed.append(out)
                fixed_offsets.append(offset + start * dtype.itemsize * math.prod(dset.shape[1:]))
                results[name] = out
            else:
                out, where = self._chunks(name, dset, dtype, self.chunk_lists[name], start, length)
                chunks.append(where)
                results[name] = out[:length]
        by_h5py = lambda name, dset: _read_by_h5py(name, dset, rows.get(name, ()))
        results.update((name, by_h5py(name, dset)) for name, dset in here)
        if in_child:
            # A read that loops is ended: far longer than decoding the declared bytes takes.
            declared = sum(d.size * d.dtype.itemsize for _, d in in_child)
            results.update(in_child_process(in_child, by_h5py, 60 + declared * 1e-8, FILTER_FAILURES))
        chunk_parts = [np.concatenate([c[i] for c in chunks]) if chunks else np.zeros(0, np.uint64)
                       for i in range(3)]
        u64 = lambda values: np.array(values, dtype=np.uint64)
        T = max(1, num_threads)
        boundaries = [len(chunk_parts[0]) * t // T for t in range(T + 1)]
        if fixed or len(chunk_parts[0]) or vlen:
            fd = os.open(self.path, os.O_RDONLY)
            try:
                offsets, data = hdf5.read_all_datasets(
                    fd, fixed or None, u64(fixed_offsets), *(p.astype(np.uint64) for p in chunk_parts),
                    u64(boundaries), u64([v[1] for v in vlen]), u64([v[2] for v in vlen]),
                    self.length_size, self.offset_size, T, base_address=self.base_address)
                for name, _, _, records in vlen:
                    check_heap_collections(fd, name, records, (self.offset_size, self.length_size),
                                           self.base_address)
            finally:
                os.close(fd)
            for (name, _, _, records), o, d in zip(vlen, offsets, data):
                if check_string_lengths(name, records, o):
                    results[name] = decode_strings(name, o, d)
                else:
                    # Some object ends in a NUL the heap read dropped: whether its
                    # record counted it, h5py's read decides (and refuses a mismatch).
                    results[name] = _read_by_h5py(name, self.sources[name][0])
                    self.by_h5py[name] = None
        for name in fixed_strings:
            results[name] = decoded(name, results[name].tolist())
        for name, value in results.items():
            # Numbers as this machine holds them (scipy.sparse and the kernels
            # take no other byte order): swapped where they lie.
            if isinstance(value, np.ndarray) and not value.dtype.isnative:
                results[name] = value.byteswap(inplace=True).view(value.dtype.newbyteorder("="))
        return results

    def read_dense(self, hdf5, name, num_threads, not_counts=None):
        """(data, indices, indptr) of the dense matrix `name` as CSR, its zeros
        dropped (float16 as float32: scipy.sparse holds no float16, and its
        values are exact in float32), as scipy.sparse converts it: read
        a block of rows at a time (dense_blocks), so that its peak is its
        entries' and a block's. The blocks are read in a spread order, so that
        the first show the matrix's density whatever order its rows are in: once
        the entries read project past the memory the plan holds against
        (check_memory), a LayoutError, long before memory runs out. NotCounts
        where `not_counts(values)` says why a block's non-zero values are not
        counts."""
        dset, dtype, _ = self.sources[name]
        rows, genes = dset.shape
        out = np.dtype(np.float32) if dtype == np.float16 else dtype.newbyteorder("=")
        blocks = dense_blocks(dset)
        self._check_written(name, dset, slice(0, rows))   # the whole matrix's rows said, whichever block comes first
        pieces, counts, entries, done = [None] * len(blocks), np.zeros(rows, np.int64), 0, 0
        index = index_dtype(rows, genes)
        # The pieces, then the joined values beside them, then the joined indices.
        each = out.itemsize + np.dtype(index).itemsize + max(out.itemsize, np.dtype(index).itemsize)
        for k in np.random.default_rng(0).permutation(len(blocks)).tolist():
            part = blocks[k]
            block = self.read(hdf5, [name], num_threads, {name: part})[name]
            signals.hand_on()
            flat = np.flatnonzero(block != 0)            # a mask first: three times faster than on the values
            values = block.ravel()[flat]
            del block
            # A zero is a count: only the others (NaN among them) can be what counts are not.
            problem = not_counts(values) if not_counts is not None else None
            if problem is not None:
                raise NotCounts(f"{name} holds {problem}")
            pieces[k] = [values.astype(out, copy=False), (flat % max(genes, 1)).astype(index)]
            counts[part] = np.bincount(flat // max(genes, 1), minlength=part.stop - part.start)
            del values, flat
            entries, done = entries + len(pieces[k][0]), done + part.stop - part.start
            projected = entries * rows // done
            need = self.planned + projected * each
            if self.room is not None and need > self.room[0]:
                raise LayoutError(f"{name}: its {done:,} rows read of {rows:,} hold {entries:,} non-zero values, about "
                                  f"{projected:,} in all at that rate ({memory.shown(projected * each)} to hold as a "
                                  f"sparse matrix); reading the file would take about {memory.shown(need)} of memory; "
                                  f"{memory.said(self.room)}")
        index = index_dtype(rows, genes, entries)
        indptr = np.zeros(rows + 1, index)
        np.cumsum(counts, out=indptr[1:])
        return _joined(pieces, 0, out, entries), _joined(pieces, 1, index, entries), indptr


def dense_blocks(dset):
    """Slices of about DENSE_BLOCK bytes of rows tiling dense matrix `dset`,
    each in whole chunks of rows (the last one clipped)."""
    rows, step = dset.shape[0], dset.chunks[0] if dset.chunks else 1
    take = max(1, DENSE_BLOCK // max(1, dset.dtype.itemsize * dset.shape[1]))
    take = max(step, take // step * step)
    return [slice(lo, min(lo + take, rows)) for lo in range(0, rows, take)]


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


def unwritten_value(dset):
    """What HDF5 reads where chunked `dset` holds no chunk, its fill time
    not never: the fill value where the file declares one, zero (an empty
    string) where it does not."""
    declared = dset.id.get_create_plist().fill_value_defined() == h5py.h5d.FILL_VALUE_USER_DEFINED
    return dset.fillvalue if declared else np.zeros((), dset.dtype)[()]


# Chunks one h5py read spans at most: HDF5 keeps a few kilobytes for each
# chunk a read touches, far more than a small chunk's values.
CHUNKS_PER_READ = 1024


def h5py_blocks(shape, chunks):
    """Selections tiling `shape` in whole chunks of shape `chunks`, each
    spanning at most CHUNKS_PER_READ of them: as many chunks along the last
    axis as that allows, then along the one before, and so on."""
    steps, left = [], CHUNKS_PER_READ
    for extent, chunk in zip(shape[::-1], chunks[::-1]):
        take = max(1, min(-(-extent // chunk), left))
        steps.insert(0, take * chunk)
        left = max(1, left // take)
    return [tuple(slice(lo, min(lo + s, e)) for lo, s, e in zip(corner, steps, shape))
            for corner in itertools.product(*(range(0, e, s) for e, s in zip(shape, steps)))]


def _read_by_h5py(name, dset, part=()):
    """Rows `part` of `dset` (all of it for (), a slice or increasing
    indices) as h5py reads them, a few chunks at a time: a list of str for a
    vector of strings, decoded as `decoded` decodes them."""
    if isinstance(part, (tuple, slice)):
        start = (part.start or 0) if isinstance(part, slice) else 0
        shape = ((part.stop if isinstance(part, slice) else dset.shape[0]) - start,) + dset.shape[1:]
        value = np.empty(shape, dset.dtype)
        for block in h5py_blocks(shape, dset.chunks or shape):
            source = (slice(block[0].start + start, block[0].stop + start),) + block[1:]
            dset.read_direct(value, source, block)
    else:                                          # an index spans one chunk at most
        value = np.concatenate([dset[part[lo:lo + CHUNKS_PER_READ]] for lo in range(0, len(part), CHUNKS_PER_READ)])
    if h5py.check_string_dtype(dset.dtype) is None:
        return value
    return decoded(name, value.tolist(), None if isinstance(part, (tuple, slice)) else part)  # slices from 0


# Filters whose decoding HDF5 guards against parameters that contradict the
# data (deflate, shuffle, checksum): read in this process. Any other (such as
# scale-offset, whose element count it trusts) is read in a child process.
GUARDED_FILTERS = (h5py.h5z.FILTER_DEFLATE, h5py.h5z.FILTER_SHUFFLE, h5py.h5z.FILTER_FLETCHER32)


# What a failure in a child is, by how it failed (an error, a crash, a hang),
# and what the child does, for a child killed from outside.
CHUNK_FAILURES = ("its chunk index cannot be read", "HDF5 failed walking its chunk index",
                  "listing its chunks did not end; the chunk index is damaged", "listing its chunks")
FILTER_FAILURES = ("HDF5 cannot read it through its filters", "HDF5 failed reading it through its filters",
                   "reading it through its filters did not end; its filter parameters are damaged",
                   "reading it through its filters")

# The signals a process's own fault raises (a crash on what the file holds);
# any other that ends the child was sent from outside it.
CRASHES = ("SIGSEGV", "SIGBUS", "SIGABRT", "SIGFPE", "SIGILL", "SIGSYS", "SIGTRAP")


class ChildKilled(Exception):
    """The child reading a dataset was killed from outside (by the kernel's
    out-of-memory killer, say): no sign of damage in the file."""


def _signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def child_failure(name, status, failures):
    """What the wait status `status` of a child that did not finish says of
    dataset `name`: a LayoutError for its own crash or exit (the damage HDF5
    met), a ChildKilled for a signal from outside."""
    if os.WIFSIGNALED(status):
        sent = _signal_name(os.WTERMSIG(status))
        if sent not in CRASHES:
            why, then = (("perhaps for lack of memory", " with more memory free") if sent == "SIGKILL"
                         else ("from outside", ""))
            return ChildKilled(f"{name}: the process {failures[3]} was killed ({sent}), {why}, not for damage in "
                               f"the file; run again{then}")
        how = f"signal {sent}"
    else:
        how = f"exit status {os.waitstatus_to_exitcode(status)}"
    return LayoutError(f"{name}: {failures[1]} ({how}); {DAMAGED}")


def stored_chunks(path, datasets):
    """{name: (first rows, file offsets, sizes, placed off the first axis)} of
    the stored chunks of each (name, dataset), as numpy arrays. HDF5 walks a
    chunk index without guarding against damage (a B-tree node pointing back
    at its parent crashes it), so the walk runs in a child process."""
    def listing(name, dset):
        # Packed as it comes: an index may list millions of chunks, each a few
        # hundred bytes as Python objects.
        first, offsets, sizes, aside = (array.array(kind) for kind in "qQQb")

        def add(c):
            first.append(c.chunk_offset[0])
            offsets.append(c.byte_offset)
            sizes.append(c.size)
            aside.append(any(c.chunk_offset[1:]))
        if hasattr(dset.id, "chunk_iter"):
            dset.id.chunk_iter(add)
        else:
            for i in range(dset.id.get_num_chunks()):
                add(dset.id.get_chunk_info(i))
        return (np.frombuffer(first, np.int64), np.frombuffer(offsets, np.uint64),
                np.frombuffer(sizes, np.uint64), np.frombuffer(aside, np.int8).astype(bool))
    # A walk that loops is ended: far more than listing the declared chunks takes.
    declared = sum(int(np.prod([-(-s // c) for s, c in zip(d.shape, d.chunks)], dtype=np.float64))
                   for _, d in datasets)
    return in_child_process(datasets, listing, 60 + 1e-4 * declared, CHUNK_FAILURES)


# How often the wait for a child looks at the signals held meanwhile.
CHILD_POLL = 0.05


@signals.held()
def in_child_process(datasets, task, seconds, failures):
    """{name: task(name, dataset)} for each (name, dataset), computed in a
    forked child, where HDF5's crash on damage it does not guard against is
    no crash of this process: the child's error, crash or run past `seconds`
    is a LayoutError naming the dataset and `failures` (what an error, a
    crash, a hang is, what the child does); its death by a signal from
    outside a ChildKilled. The child works on the datasets as this process
    opened them; arrays come back through a pipe into memory of their own, as
    pickle's out-of-band buffers. Signals are held meanwhile, and the wait
    hands them on every CHILD_POLL seconds; on any exception here, a signal
    handed on too, the child is killed, and it is reaped whatever happens."""
    import pickle
    import select
    import struct
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:                                       # the child: never returns
        status = 0

        def send(value):
            buffers = []
            head = pickle.dumps(value, protocol=5, buffer_callback=buffers.append)
            raw = [b.raw() for b in buffers]
            parts = [struct.pack("<QQ", len(head), len(raw)), head]
            for r in raw:
                parts += [struct.pack("<Q", r.nbytes), r]
            for part in parts:
                view = memoryview(part).cast("B")
                while view:
                    view = view[os.write(write_end, view):]
        try:
            signals.in_forked_child()
            os.close(read_end)
            # A crash here is the damage reported, not a fault to dump or keep a core of.
            import faulthandler
            import resource
            faulthandler.disable()
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            for name, dset in datasets:
                send((True, name, task(name, dset)))
        except BaseException as e:                     # reported by the parent as the damage it is
            send((False, None, what_failed(e)))
            status = 1
        finally:
            os._exit(status)
    finished = False
    try:
        os.close(write_end)
        deadline = time.monotonic() + seconds
        received = {}
        waiting = lambda: next(n for n, _ in datasets if n not in received)

        def exactly(size):
            """`size` bytes from the child, or None at its end."""
            buffer = bytearray(size)
            view, got = memoryview(buffer), 0
            while got < size:
                signals.hand_on()
                left = deadline - time.monotonic()
                if left <= 0:
                    raise LayoutError(f"{waiting()}: {failures[2]} ({DAMAGED})")
                if not select.select([read_end], [], [], min(left, CHILD_POLL))[0]:
                    continue
                n = os.readv(read_end, [view[got:]])
                if n == 0:
                    return None
                got += n
            return buffer
        while len(received) < len(datasets):
            sizes = exactly(16)
            if sizes is None:
                break
            head_size, count = struct.unpack("<QQ", sizes)
            head, buffers = exactly(head_size), []
            for _ in range(count):
                size = exactly(8)
                buffers.append(None if size is None else exactly(struct.unpack("<Q", size)[0]))
            if head is None or None in buffers:
                break
            done, name, value = pickle.loads(head, buffers=buffers)
            if not done:
                raise LayoutError(f"{waiting()}: {failures[0]} ({value}); {DAMAGED}")
            received[name] = value
        finished = True
    finally:
        os.close(read_end)
        status = _reaped(pid, kill=not finished)
    if len(received) < len(datasets):
        raise child_failure(waiting(), status, failures)
    return received


def _reaped(pid, kill):
    """The wait status of child `pid`, killed first when `kill`, once
    reaped. A child not killed has closed its end of the pipe and is ending;
    a signal handed on while it does (or any exception) kills it, and it is
    still reaped before going on: no child outlives the read, none is left
    running or unreaped."""
    try:
        if kill:
            os.kill(pid, signal.SIGKILL)
        while True:
            reaped, status = os.waitpid(pid, os.WNOHANG)
            if reaped:
                return status
            signals.hand_on()
            time.sleep(0.001)
    except BaseException:
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)                     # at once: nothing outlasts SIGKILL
        except (ProcessLookupError, ChildProcessError):
            pass                                   # reaped already
        raise


def decode_strings(name, offsets, data):
    """Packed strings (int64 offsets into uint8 bytes) of dataset `name` as a
    list of str, each ending at its first NUL, as h5py reads a
    variable-length string."""
    raw = data.tobytes()
    bounds = offsets.tolist()
    return decoded(name, [raw[bounds[k]:bounds[k + 1]].split(b"\0", 1)[0] for k in range(len(bounds) - 1)])


def decoded(name, values, rows=None):
    """The stored strings `values` (bytes; of `rows` of dataset `name`, all
    of them for None) as str, read as UTF-8 (ASCII is UTF-8 too) whatever
    their storage; a LayoutError for one that is not UTF-8, as h5py's and
    anndata's reads refuse it: no reading of other bytes keeps every
    distinct label distinct and prints it as written."""
    try:
        return [v.decode() for v in values]
    except UnicodeDecodeError:
        k, bad = next((k, v) for k, v in enumerate(values) if not _utf8(v))
        row = k if rows is None else int(rows[k])
        raise LayoutError(f"{name}: string {row:,}, {quoted(bad)}, is not UTF-8 text, as anndata writes and reads "
                          f"strings; write it as UTF-8") from None


def _utf8(value):
    try:
        value.decode()
    except UnicodeDecodeError:
        return False
    return True


def frame_columns(f, name="obs"):
    """The column names of a data frame group, in the file's order; a
    LayoutError for a frame stored another way (a compound dataset, as older
    writers stored them)."""
    if name not in f:
        # anndata makes a missing var (raw's too) from the matrix's genes, but no obs
        raise LayoutError(f"the file has no {name} data frame; {UNREAD if name == 'obs' else RESAVE}")
    g = f[name]
    if not isinstance(g, h5py.Group):
        # anndata reads the old layout as obs and var, not as raw/var
        raise LayoutError(f"{name} is a compound dataset (an old layout this example does not read); "
                          f"{UNREAD if name == 'raw/var' else RESAVE}")
    check_encoding(g, name)
    index, order = as_text(attribute(g, "_index", "_index")), _column_order(g)
    # h5py gives a member named by bytes that are not UTF-8 as those bytes:
    # sorted by its bytes among the others' UTF-8, as HDF5 orders names.
    rest = sorted((k for k in g if k != index and k not in order and k != "__categories"),
                  key=lambda k: k if isinstance(k, bytes) else k.encode())
    return [c for c in order if c in g] + rest


def _column_order(g):
    """The columns a data frame group lists in its column-order attribute."""
    return [as_text(c) for c in np.atleast_1d(attribute(g, "column-order", []))]


# Column encodings of a current anndata: a plain array, a categorical, and the
# nullable ones (values and a mask of the missing entries).
NULLABLE = ("nullable-integer", "nullable-boolean", "nullable-string-array")


def _objects(dtype):
    """What the elements of an object dtype that are not strings are."""
    ref = h5py.check_ref_dtype(dtype)
    return ("object references" if ref is h5py.Reference else "region references" if ref is not None
            else "variable-length sequences")


def _frame_plan(plan, f, name, columns):
    """Plans a data frame's index and the named columns (those present)."""
    frame_columns(f, name)
    g = f[name]
    index = as_text(attribute(g, "_index", "_index"))
    node = g[index] if index in g else None
    if isinstance(node, h5py.Group) and encoding_of(node):
        # anndata reads a column (a categorical, a nullable one) as the index, and writes it back so
        raise LayoutError(f"{name}'s index {quoted(index)} is a group encoded as {quoted(encoding_of(node))}, "
                          f"not a dataset of names")
    if not isinstance(node, h5py.Dataset):
        raise LayoutError(f"{name} has no index dataset {quoted(index)}; {UNREAD}")
    plan.add(f"{name}/_index", checked_vector(node, f"{name}/{index}", NAMES, "index"))
    order, found = _column_order(g), {}
    for column in columns:
        if column is None or column not in g:
            continue
        node = g[column]
        where = f"{name}/{column}"
        encoding = check_encoding(node, where)
        role = lambda part, encodings: part if column in order and encoding in encodings else None
        old = g["__categories"] if "__categories" in g else None
        if isinstance(old, h5py.Group) and column in old:
            raise LayoutError(f"{name} column '{column}' keeps its categories in {name}/__categories "
                              f"(an old layout this example does not read); {RESAVE}")
        if isinstance(node, h5py.Group) and "codes" in node and "categories" in node:
            plan.add(f"{where}/codes", checked_vector(node["codes"], f"{where}/codes", INTEGERS,
                                               role("codes", ["categorical"])))
            plan.add(f"{where}/categories", checked_vector(node["categories"], f"{where}/categories", NAMES,
                                                    role("categories", ["categorical"])))
            found[column] = "categorical"
        elif isinstance(node, h5py.Group) and "values" in node and "mask" in node:
            values = role("string values", ["nullable-string-array"]) or role("values", NULLABLE)
            mask = role("string mask", ["nullable-string-array"]) or role("mask", NULLABLE)
            plan.add(f"{where}/values", checked_vector(node["values"], f"{where}/values", NAMES, values))
            plan.add(f"{where}/mask", checked_vector(node["mask"], f"{where}/mask", MASKS, mask))
            found[column] = "nullable"
        elif isinstance(node, h5py.Dataset) and node.ndim == 1 and numpy_dtype(node, where).names is None:
            if element_kind(node, where) in "RO":
                raise LayoutError(f"{name} column '{column}' holds {_objects(node.dtype)}, which this example does "
                                  f"not read as labels")
            plan.add(where, node)
            found[column] = "array"
        else:
            # pandas takes no column of two dimensions or more; any other anndata may read (a record
            # array, an encoding it needs a package for), but not as a column read here
            what = f"encoded as {quoted(encoding)}" if encoding else "stored in a way"
            unread = isinstance(node, h5py.Dataset) and node.ndim > 1 and column in order
            raise LayoutError(f"{name} column '{column}' is {what} this example does not read"
                              + (f"; {UNREAD}" if unread else ""))
    return found


MATRIX_ENCODINGS = ("csr_matrix", "csc_matrix")


def _matrix_plan(plan, f, where):
    """Plans the matrix at `where` (X, a layer, raw/X): (encoding, shape)."""
    if "/" in where:                               # layers, raw: read through as anndata reads them
        check_encoding(f[where.rsplit("/", 1)[0]], where.rsplit("/", 1)[0])
    X = f[where]
    check_encoding(X, where)
    if isinstance(X, h5py.Group):
        encoding = as_text(attribute(X, "encoding-type", attribute(X, "h5sparse_format", "")))
        encoding = {"csr": "csr_matrix", "csc": "csc_matrix"}.get(encoding, encoding)
        if encoding not in MATRIX_ENCODINGS or not all(p in X for p in ("data", "indices", "indptr")):
            raise LayoutError(f"{where} is encoded as {quoted(encoding or 'unknown')}, not a CSR, CSC or dense "
                              f"matrix; {UNREAD}")
        shape = attribute(X, "shape")              # older writers' name read only where it is missing, as anndata
        shape = matrix_shape(attribute(X, "h5sparse_shape") if shape is None else shape, where)
        for part, kinds, role in (("data", NUMBERS, "matrix values"), ("indices", INTEGERS, "matrix indices"),
                                  ("indptr", INTEGERS, "matrix indices")):
            plan.add(f"{where}/{part}", checked_vector(X[part], f"{where}/{part}", kinds, role))
        return encoding, shape
    checked_dataset(X, where)
    if X.ndim != 2:
        raise LayoutError(f"{where} is a dataset of {quoted(X.dtype, marks='')} with {X.ndim} dimensions, not a "
                          f"matrix; {UNREAD}")
    if numpy_dtype(X, where).kind not in NUMBERS:
        # anndata reads one of any type, and writes it back as it is
        raise LayoutError(f"{where} is a dense matrix stored as {quoted(X.dtype, marks='')}, not as numbers")
    plan.add(where, X)
    return "dense", X.shape


def _names(values):
    """Index or category values as a list of str: anndata's names are
    strings, numbers and booleans are taken as their text, in their own
    type's digits (float32 0.1 as '0.1', as anndata names it)."""
    return values if isinstance(values, list) else as_written(values)


def open_file(path):
    """`path` opened read-only by h5py, once every external link on the way to
    what the reader reads names a target that is a regular file or none, and
    its root's encoding version is one the reader reads."""
    f = h5py.File(path, "r")
    try:
        check_link_targets(f)
        check_encoding(f["/"], "the file")
    except BaseException:
        f.close()
        raise
    return f


def matrices(f):
    """Where the file keeps matrices of cells x genes that may hold counts:
    X, layers/counts and raw/X, those present."""
    return [w for w in ("X", "layers/counts", "raw/X") if w in f]


class NotCounts(Exception):
    """The matrix read holds values that are not counts (the message says which)."""


def named_categories(codes, few=1 << 16):
    """Which categories of a column `codes` (checked) name: every one up to
    the last named, or, when that is past `few` and far more than the codes
    name (a count no file of such cells needs), the named ones' increasing
    indices. No category that a cell could name is left unread, so a category
    named twice among them is found; one past the last named names no cell."""
    last = int(codes.max()) + 1 if len(codes) else 0
    if last <= few:
        return slice(0, max(last, 0))
    named = np.unique(codes[codes >= 0] if codes.dtype.kind == "i" else codes)
    return slice(0, last) if last <= 4 * len(named) else named


def _cell_parts(column, kind, categories=False):
    """The datasets of a planned obs column (of `kind`, as _frame_plan found
    it) that hold a value per cell, and its categories when asked."""
    where = f"obs/{column}"
    parts = {"categorical": [f"{where}/codes"], "nullable": [f"{where}/values", f"{where}/mask"]}.get(kind, [where])
    return parts + ([f"{where}/categories"] if categories and kind == "categorical" else [])


def _check_column_lengths(plan, columns, n):
    """A LayoutError unless every planned obs column of `columns` ({column:
    kind}) holds a value for each of the `n` cells."""
    for column, kind in columns.items():
        for name in _cell_parts(column, kind):
            if plan.length(name) != n:
                raise LayoutError(f"{name} holds {plan.length(name):,} values for {n:,} cells; {DAMAGED}")


def _named(plan, r, columns):
    """{categories dataset: the rows read of it} of the categorical columns
    of `columns` ({column: kind}), their codes in `r`: categories are read as
    far as the codes name them, so a declared count is held against the
    cells before a category of it is read."""
    named = {}
    for column, kind in columns.items():
        if kind == "categorical":
            codes, name = r[f"obs/{column}/codes"], f"obs/{column}/categories"
            check_codes(column, codes, plan.length(name))
            named[name] = named_categories(codes)
    return named


def _count(rows):
    """The rows a slice from 0 or an array of indices names."""
    return rows.stop if isinstance(rows, slice) else len(rows)


def _columns(r, columns, named):
    """{column: value} of the obs columns `columns` ({column: kind}) read
    into `r`, as read() returns them; `named` as _named gave it."""
    obs = {}
    for column, kind in columns.items():
        where = f"obs/{column}"
        if kind == "categorical":
            codes, categories = r[f"{where}/codes"], _names(r[f"{where}/categories"])
            if len(set(categories)) != len(categories):
                raise LayoutError(f"obs column '{column}' names a category twice; {DAMAGED}")
            read_rows = named[f"{where}/categories"]
            if not isinstance(read_rows, slice):       # only the categories named were read
                codes = np.where(codes >= 0, np.searchsorted(read_rows, codes), -1)
            obs[column] = (codes, categories)
        elif kind == "nullable":
            obs[column] = np.ma.masked_array(r[f"{where}/values"], np.asarray(r[f"{where}/mask"], bool))
        else:
            obs[column] = r[where]
    return obs


# What reading a damaged file raises, beyond the reader's own checks: h5py's
# errors (OSError, RuntimeError for link loops and broken indexes, KeyError),
# the end of the file met by a read (EOFError), a kernel refusing the file's
# bytes (ValueError).
READ_ERRORS = (OSError, EOFError, RuntimeError, KeyError, ValueError)


def _optional_column(plan, hdf5, f, column, n, num_threads):
    """Obs column `column` as read() returns a column, or the LayoutError
    that would refuse the file for it (its memory too, held with what the
    file's read took): no option names it, so the file is read without it.
    What it adds to the plan leaves it again."""
    before = set(plan.sources)
    held, more = plan.checked
    try:
        columns = _frame_plan(plan, f, "obs", [column])
        _check_column_lengths(plan, columns, n)
        cells = dict.fromkeys(name for c, kind in columns.items() for name in _cell_parts(c, kind))
        plan.check_memory({**held, **cells}, more)
        plan.locate()
        r = plan.read(hdf5, list(cells), num_threads)
        named = _named(plan, r, columns)
        plan.check_memory({**held, **cells, **{name: _count(rows) for name, rows in named.items()}}, more)
        r.update(plan.read(hdf5, list(named), num_threads, named))
        return _columns(r, columns, named)[column]
    except LayoutError as e:
        return e
    except READ_ERRORS as e:
        return LayoutError(f"obs column {quoted(column)} cannot be read ({what_failed(e)})")
    finally:
        for name in set(plan.sources) - before:
            del plan.sources[name]


@signals.held()
def read(hdf5, path, obs_columns=(), num_threads=8, matrix="X", not_counts=None, optional_columns=()):
    """(data, indices, indptr, shape, cell names, gene names, {column: values},
    names of the datasets h5py read) of an annotated-matrix file, the counts
    from `matrix` (X, layers/counts or raw/X, whose genes are raw/var's). A
    categorical column comes back as (codes, category names), with code -1
    for a missing value; a nullable one as a masked array. A CSC or dense
    matrix is converted to CSR, after its check. LayoutError for a layout it
    does not read or a matrix or column that contradicts its shape; NotCounts
    when `not_counts(values)` says why the stored values are not counts,
    before any conversion. Of `optional_columns` (present ones, not among
    `obs_columns`), a column it would refuse comes back as that LayoutError,
    and the file is read.

    Every declared length is checked against the matrix's shape (and the
    values' against indptr) before an array of it is allocated. Signals are
    held while it reads (h5py drops its objects through callbacks, which would
    drop what a handler raises) and handed on between its reads and checks."""
    import scipy.sparse as sp
    with open_file(path) as f:
        if matrix not in f:
            raise LayoutError(f"the file has no {matrix} matrix")
        plan = Plan(f)
        encoding, shape = _matrix_plan(plan, f, matrix)
        columns = _frame_plan(plan, f, "obs", obs_columns)
        var = "raw/var" if matrix.startswith("raw/") else "var"
        _frame_plan(plan, f, var, ())
        n, num_genes = plan.length("obs/_index"), plan.length(f"{var}/_index")
        if (n, num_genes) != tuple(shape):
            raise LayoutError(f"{matrix} is {shape[0]:,} x {shape[1]:,} but obs has {n:,} rows and "
                              f"{var} {num_genes:,}; {INCONSISTENT}")
        _check_column_lengths(plan, columns, n)
        values = matrix if encoding == "dense" else f"{matrix}/data"
        if encoding != "dense":
            check_lengths(matrix, encoding, shape, plan.length(f"{matrix}/indptr"), plan.length(values),
                          plan.length(f"{matrix}/indices"))
        categories = {c: f"obs/{c}/categories" for c, kind in columns.items() if kind == "categorical"}
        later = (values, f"{matrix}/indices", *categories.values())
        first = {name: None for name in plan.sources if name not in later}
        # What the read takes is held against the memory available before
        # any of it is allocated: first the names, columns and offsets, then,
        # once the offsets confirm the matrix's entries and the codes name the
        # categories read, everything.
        plan.check_memory(first)
        plan.locate()
        r = plan.read(hdf5, list(first), num_threads)
        named = _named(plan, r, columns)
        if encoding == "dense":
            # A block of values, its mask and a flat index of each, the rows'
            # counts and offsets; the entries are held against it as read.
            block = dense_blocks(plan.sources[values][0])[:1]
            block_rows = block[0].stop if block else 0
            everything = {**first, values: block_rows}
            more = block_rows * shape[1] * 9 + (shape[0] + 1) * 16
        else:
            offsets = check_offsets(matrix, r[f"{matrix}/indptr"], plan.length(values))
            everything = {**first, values: None, f"{matrix}/indices": None}
            # CSC is converted into a CSR copy of its values and indices.
            more = (sum(plan.cost(n)[0] for n in (values, f"{matrix}/indices")) + (shape[0] + 1) * 8
                    if encoding == "csc_matrix" else 0)
        plan.check_memory({**everything, **{name: _count(rows) for name, rows in named.items()}}, more)
        r.update(plan.read(hdf5, list(named), num_threads, named))
        obs = _columns(r, columns, named)
        signals.hand_on()
        if encoding == "dense":
            data, indices, indptr = plan.read_dense(hdf5, values, num_threads, not_counts)
        else:
            r.update(plan.read(hdf5, [values], num_threads))
            signals.hand_on()
            problem = not_counts(r[values]) if not_counts is not None else None
            if problem is not None:
                raise NotCounts(f"{matrix} holds {problem}")
            signals.hand_on()
            r.update(plan.read(hdf5, [f"{matrix}/indices"], num_threads))
        signals.hand_on()
        for column in optional_columns:
            obs[column] = _optional_column(plan, hdf5, f, column, n, num_threads)
            signals.hand_on()
    cells, genes = _names(r["obs/_index"]), _names(r[f"{var}/_index"])
    if encoding != "dense":
        data, indices, indptr = r[f"{matrix}/data"], r[f"{matrix}/indices"], r[f"{matrix}/indptr"]
        check_indices(matrix, encoding, shape, indices, offsets)
        if encoding == "csc_matrix":
            m = sp.csc_matrix((data, indices, indptr), shape=shape).tocsr()
            data, indices, indptr = m.data, m.indices, m.indptr
    return data, indices, indptr, shape, cells, genes, obs, list(plan.by_h5py)
