"""The reader's plan and its memory: how each dataset is read (by
hdf5.read_all_datasets from its offsets or chunks, by h5py, in a child
process), what each read costs in memory (`Plan.cost`) and the check of the
sum against the memory available before any of it is allocated
(`Plan.check_memory`), chunk placement and string records. A dense matrix
read in blocks into CSR is dense_read.py's.

The file is untrusted: every offset, size and shape taken from it is checked
(layout_checks.py) before a byte lands in memory."""
import math
import os
from typing import NamedTuple

import h5py
import numpy as np

import h5py_reads
import memory
from decoding import decode_strings, decoded
from dense_read import DenseReads
from filtered_chunks import Unpacking, check_stored, decoded_filters, deflate_bound, stored_bounds, unpack_chunks
from h5py_reads import FILTER_FAILURES, GUARDED_FILTERS, named_failure, read_by_h5py, stored_chunks
from layout_checks import (DAMAGED, LayoutError, check_chunk_corners, check_chunk_index, check_chunk_reach,
                           check_filters_available,
                           check_heap_collections, check_scale_offset, check_string_lengths, check_written,
                           checked_dataset, dims, numpy_dtype, record_lengths, written_chunks)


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

# What HDF5 takes to unpack a filtered chunk, which it does whole whatever
# part of it a read takes, one chunk at a time (h5py_blocks' reads span many,
# each unpacked, copied out and freed in turn): each filter writes its output
# into a new buffer of the chunk, the one before freed once it has; deflate's
# grows by doubling from the stored size until the chunk fits, as much as
# twice the chunk's address space, and where realloc copies it the half
# before beside it. Measured (VmPeak and VmHWM of a read): a 256 MiB chunk
# through gzip 2.0 chunks of address space, shuffle and gzip 3.0, lzf 1.0;
# gzip chunks of 8 MiB up to 4 with shuffle.
DEFLATE_BUFFERS = 3
# Beside it: the chunk cache (1 MiB of chunks smaller than that, kept between
# reads), HDF5's free lists and the allocator's heap, measured at up to 11 MB
# reading gzip chunks of 256 KiB to 2 MiB.
UNPACK_SLACK = 1 << 24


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


class Checked(NamedTuple):
    """What Plan.check_memory last held against the room: the reads ({name:
    rows, None for all of them}) and the bytes besides."""
    reads: dict
    more: int


class Plan(DenseReads):
    """What read_all_datasets is to read, collected dataset by dataset, then
    read in runs: `locate` finds every dataset's bytes, `read` allocates and
    reads the named ones, so that a declared length is checked before an array
    of it exists. Datasets it cannot read as stored (compact, filtered or
    converted ones, and those an external link keeps in another file, whose
    offsets are that file's) are read with h5py; those through a filter HDF5
    does not guard, by h5py in a child process. Chunks of whole rows through
    deflate, shuffle and fletcher32 are read as stored and unpacked here
    (filtered_chunks.py), on `num_threads` threads."""

    def __init__(self, f, num_threads=1):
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
        self.streamed = set()   # filtered through what the reader unpacks: checked first where h5py reads them
        self.chunked_records = set()  # variable-length strings in chunks not filtered: their records checked
        self.room = memory.available()
        self.planned = 0        # the bytes check_memory last held against the room
        self.checked = Checked({}, 0)  # and what it held
        self.num_threads = max(1, num_threads)

    def _within_file(self, name, offset, size, what="its stored bytes reach"):
        if offset is None or offset + size > self.file_size:
            raise LayoutError(f"{name}: {what} past the end of the file; {DAMAGED}")

    def add(self, name, dset):
        """Decides how `dset` is read; nothing is read or allocated yet."""
        checked_dataset(dset, name)
        dtype = numpy_dtype(dset, name)
        dcpl = dset.id.get_create_plist()
        layout, filtered = dcpl.get_layout(), dcpl.get_nfilters() > 0
        check_filters_available(name, dcpl)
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
        elif layout == h5py.h5d.CHUNKED and filtered and decoded_filters(dset) is not None:
            how = "decoded"
        elif layout == h5py.h5d.CHUNKED and not filtered and dset.chunks[1:] == dset.shape[1:]:
            how = "chunks"
        else:
            how = "h5py"
        self.sources[name] = (dset, dtype, how)
        if how in ("h5py", "decoded") and filtered and layout == h5py.h5d.CHUNKED and (
                _file_number(dset) == self.file_number and decoded_filters(dset, self.element_size(name))):
            self.streamed.add(name)

    def length(self, name):
        """The declared length of dataset `name` (its first dimension)."""
        shape = self.sources[name][0].shape
        return shape[0] if shape else 1

    def element_size(self, name):
        """Bytes an element of dataset `name` takes as stored (in a chunk, as
        HDF5 unpacks it): a variable-length string's record, else its file
        type's size."""
        dset, dtype, _ = self.sources[name]
        strings = h5py.check_string_dtype(dtype)
        return 8 + self.offset_size if strings is not None and strings.length is None else dset.id.get_type().get_size()

    def unpacking(self, name):
        """Bytes a read of dataset `name` takes at once to unpack its chunks
        (for one read by h5py through filters; none for any other): its
        largest chunk whole at its declared size, with each filter's buffers
        (DEFLATE_BUFFERS), and UNPACK_SLACK. Chunks are unpacked one at a
        time, so that this is all one read holds at once, however many chunks
        it touches."""
        dset, _, how = self.sources[name]
        if how not in ("h5py", "child", "decoded") or not dset.chunks:
            return 0
        # Unpacked here: a chunk on each thread, its stored bytes, as inflated, as unshuffled.
        chunk = math.prod(dset.chunks) * self.element_size(name)
        chunks = math.prod(-(-s // c) for s, c in zip(dset.shape, dset.chunks))
        here = min(self.num_threads, chunks) * (deflate_bound(chunk) + 8 + 2 * chunk)
        if how == "decoded" and dset.chunks[1:] == dset.shape[1:]:
            return here                 # else pieces of a dense matrix's rows are read by HDF5 too
        dcpl = dset.id.get_create_plist()
        codes = [dcpl.get_filter(i)[0] for i in range(dcpl.get_nfilters())]
        if not codes:
            return 0
        buffers = sum(DEFLATE_BUFFERS if code == h5py.h5z.FILTER_DEFLATE else 1 for code in codes)
        # A chunk checked here first is unpacked by HDF5 once that is done.
        return max(here if name in self.streamed else 0, chunk * buffers + UNPACK_SLACK)

    def cost(self, name, rows=None, unpacked=True):
        """(bytes, what it declares) of reading `rows` rows of dataset `name`
        (all for None): its values as they land (twice where a child reads
        them), for strings the
        Python objects decoded (for fixed-length ones, the bytes stripped of
        their padding and their text too, each up to the item's length, and
        an item more as HDF5 or numpy fills in one never written), and, when
        `unpacked`, what unpacking its chunks takes (`unpacking`)."""
        dset, dtype, how = self.sources[name]
        rows = self.length(name) if rows is None else rows
        across = math.prod(dset.shape[1:])
        values, landing = dset.size, 0 if how == "empty" else rows * across
        strings = h5py.check_string_dtype(dtype)
        if strings is None:
            # Numbers as names are taken as their text (names_of): a number object and a str each.
            names = name.rsplit("/", 1)[-1] in ("_index", "categories")
            size = landing * (dtype.itemsize + (NUMBER_OBJECT + STRING_OBJECTS if names else 0))
            what = f"{values:,} {dtype.newbyteorder('=')} values"
        elif strings.length is None:
            size = landing * (STRING_OBJECTS + (16 + self.offset_size if how == "records" else 0))
            what = f"{values:,} variable-length strings"
        else:
            # The array, then each item as bytes (tolist) and as text (decoded), all held at once.
            decoding = min(landing, rows * across) * (2 * dtype.itemsize + STRING_OBJECTS)
            size = landing * dtype.itemsize + decoding + (dtype.itemsize if landing else 0)
            what = f"{values:,} strings of {dtype.itemsize:,} bytes"
        if rows < self.length(name):
            what += f", {rows * across:,} of them read"
        unpack = self.unpacking(name) if unpacked and landing else 0
        if unpack > size:
            what += f" in chunks of {dims(dset.chunks)}, each unpacked whole"
        return size * (2 if how == "child" else 1) + unpack, what

    def check_memory(self, reads, more=0):
        """A LayoutError when reading `reads` ({name: rows, None for all of
        them}) and `more` bytes besides would take more memory than this
        process may take (memory.available, as the plan began; none is
        refused where that is unknown), naming the largest dataset; then,
        those that fit or none known, one where a dataset's chunks reach
        far past its values (check_chunk_reach). The datasets' values are
        held together, their unpacking one read at a time: the largest
        counts. Both before anything is read or unpacked; unfiltered chunks
        are read only where asked, whatever their size, and not held to it."""
        costs = {name: self.cost(name, rows) for name, rows in reads.items()}
        held = {name: self.cost(name, rows, unpacked=False)[0] for name, rows in reads.items()}
        self.planned = sum(held.values()) + max((costs[n][0] - held[n] for n in reads), default=0) + more
        self.checked = Checked(dict(reads), more)
        if self.room is not None and self.planned > self.room[0]:
            name = max(costs, key=lambda n: costs[n][0])
            size, what = costs[name]
            planned, room = memory.need_and_room(self.planned, self.room)
            raise LayoutError(f"{name} declares {what} ({memory.shown(size)}); reading the file would take about "
                              f"{planned} of memory; {room}")
        for name in reads:
            dset = self.sources[name][0]
            if dset.chunks and dset.size and dset.id.get_create_plist().get_nfilters():
                check_chunk_reach(name, dset, self.element_size(name))

    def locate(self):
        """Lists the stored chunks of every dataset read in chunks, and of
        every chunked one whose fill time is never (to find what no chunk
        holds), that no earlier call listed."""
        names = [n for n, (dset, _, how) in self.sources.items()
                 if (how in ("chunks", "decoded") or n in self.streamed or (n in self.unfilled and dset.chunks)
                     or n in self.chunked_records) and n not in self.chunk_lists]
        if names:
            self.chunk_lists.update(stored_chunks(self.path, [(n, self.sources[n][0]) for n in names]))

    def _chunks(self, name, dset, dtype, chunks, start, length, filters=None):
        """The array `length` rows of a chunked dataset from row `start` (the
        start of a chunk) land in, and their chunks as (file offset, size,
        destination address); through `filters` (decoded_filters), as the
        Unpacking of them, chunks across the other axes too. Chunks land at their row less
        `start`; of the last along each axis, only the rows
        the array holds are read (or kept, unpacked), so that a chunk reaching
        past the rows asked costs nothing; a chunk never written reads as
        HDF5 reads it (`unwritten_value`), or is refused where HDF5 leaves it
        undefined. The chunk index is checked first."""
        first, offsets, sizes, _, masks, corners = chunks
        step = dset.chunks[0]
        row_bytes = dtype.itemsize * int(np.prod(dset.shape[1:], dtype=np.int64))
        rows_whole = dset.chunks[1:] == dset.shape[1:]
        if name not in self.indexed:
            chunk_bytes = math.prod(dset.chunks) * dtype.itemsize
            if rows_whole:
                bounds = None if filters is None else stored_bounds(filters, chunk_bytes, masks)
                check_chunk_index(name, dset, chunks, row_bytes, self.file_size, bounds)
            else:
                check_chunk_corners(name, dset, corners)
                check_stored(name, chunks, filters, chunk_bytes, self.file_size)
            self.indexed.add(name)
        wanted = (first >= start) & (first < start + length)
        first, offsets, sizes, masks = first[wanted] - start, offsets[wanted], sizes[wanted], masks[wanted]
        across = math.prod(-(-s // c) for s, c in zip(dset.shape[1:], dset.chunks[1:]))
        if len(first) == -(-length // step) * across:
            out = np.empty((length,) + dset.shape[1:], dtype)
        else:
            self._check_written(name, dset, slice(start, start + length))
            out = np.full((length,) + dset.shape[1:], unwritten_value(dset), dtype)
        if filters is not None:
            return out, Unpacking(name, filters, dset.chunks, dtype.itemsize, out, start, first + start, offsets,
                                  sizes, masks, corners[wanted])
        sizes = np.minimum(sizes, (length - first).astype(np.uint64) * np.uint64(row_bytes))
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

    @staticmethod
    def _rows(part):
        """The rows a read's part (a slice, indices, None for all) takes."""
        if part is None:
            return None
        return part.stop - (part.start or 0) if isinstance(part, slice) else len(part)

    def check_streams(self, name, num_threads):
        """Where HDF5 unpacks filtered dataset `name` through filters the
        reader unpacks too (deflate, shuffle, fletcher32: `streamed`), each
        stored chunk checked as filtered_chunks unpacks it, once, before
        HDF5 is given any: HDF5 inflates a stream past its chunk, and keeps
        a chunk whose stream ended short of it. Where the reader unpacks
        the rows read itself ("decoded"), each chunk is checked as it is."""
        if name not in self.streamed:
            return
        dset = self.sources[name][0]
        size = self.element_size(name)
        filters, chunk_bytes = decoded_filters(dset, size), math.prod(dset.chunks) * size
        chunks = self.chunk_lists[name]
        check_stored(name, chunks, filters, chunk_bytes, self.file_size)
        first, offsets, sizes, _, masks, corners = chunks
        unpack_chunks(self.path, [Unpacking(name, filters, dset.chunks, size, None, 0, first, offsets, sizes, masks,
                                            corners)], num_threads)
        self.streamed.discard(name)

    def _check_records(self, name):
        """A LayoutError where a string record in the stored chunks of
        variable-length strings `name` declares more bytes than the file
        holds: HDF5 allocates a string's declared length before reading it.
        The records are 16 bytes or so a string, read chunk by chunk."""
        first, offsets, sizes = self.chunk_lists[name][:3]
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
        results, fixed, fixed_offsets, chunks, vlen, fixed_strings, unpacking = {}, [], [], [], [], [], []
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
                self.check_streams(name, num_threads)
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
            elif how == "decoded":
                out, where = self._chunks(name, dset, dtype, self.chunk_lists[name], start, length,
                                          decoded_filters(dset))
                unpacking.append(where)
                results[name] = out
            else:
                out, where = self._chunks(name, dset, dtype, self.chunk_lists[name], start, length)
                chunks.append(where)
                results[name] = out
        by_h5py = lambda name, dset: read_by_h5py(name, dset, rows.get(name, ()))
        results.update((name, named_failure(name, dset, lambda: by_h5py(name, dset))) for name, dset in here)
        if in_child:
            # A read that loops is ended: far longer than decoding the declared bytes takes.
            declared = sum(d.size * d.dtype.itemsize for _, d in in_child)
            room = sum(self.cost(name, self._rows(rows.get(name)))[0] for name, _ in in_child)
            results.update(h5py_reads.in_child_process(in_child, by_h5py, 60 + declared * 1e-8, FILTER_FAILURES,
                                                       room))
        unpack_chunks(self.path, unpacking, num_threads)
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
                    results[name] = read_by_h5py(name, self.sources[name][0])
                    self.by_h5py[name] = None
        for name in fixed_strings:
            results[name] = decoded(name, results[name].tolist())
        for name, value in results.items():
            # Numbers as this machine holds them (scipy.sparse and the kernels
            # take no other byte order): swapped where they lie.
            if isinstance(value, np.ndarray) and not value.dtype.isnative:
                results[name] = value.byteswap(inplace=True).view(value.dtype.newbyteorder("="))
        return results


def unwritten_value(dset):
    """What HDF5 reads where chunked `dset` holds no chunk, its fill time
    not never: the fill value where the file declares one, zero (an empty
    string) where it does not."""
    declared = dset.id.get_create_plist().fill_value_defined() == h5py.h5d.FILL_VALUE_USER_DEFINED
    return dset.fillvalue if declared else np.zeros((), dset.dtype)[()]
