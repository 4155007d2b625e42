"""Filtered chunks read as the file stores them and unpacked here, checked:
deflate, shuffle and fletcher32, the filters of nearly every annotated-matrix
file, on the run's threads (zlib and numpy's copies let go of the GIL).

HDF5 inflates a chunk's stream to its end whatever the chunk's declared
size, and keeps the chunk's bytes whatever the stream gave. Here a stream is
inflated no further than its chunk (and a byte), and one that reaches past
it, ends short of it or does not end is refused, as is a chunk stored larger
than its filters can make of it, before it is read: each naming the dataset
and the chunk."""
import math
import os
import zlib
from concurrent.futures import ThreadPoolExecutor
from typing import NamedTuple

import h5py
import numpy as np

import signals
from layout_checks import DAMAGED, LayoutError

DEFLATE, SHUFFLE, FLETCHER32 = h5py.h5z.FILTER_DEFLATE, h5py.h5z.FILTER_SHUFFLE, h5py.h5z.FILTER_FLETCHER32
# Bytes a Fletcher-32 checksum adds to a chunk, after its data.
CHECKSUM = 4
# 16-bit words summed at a time: their weighted sum stays within 64 bits.
FLETCHER_STEP = 1 << 16
# Runs of chunks unpacked in turn, for each thread.
RUNS_PER_THREAD = 8


def decoded_filters(dset, element_size=None):
    """The filter codes of chunked `dset` in the order they were applied on
    writing, where the reader unpacks them itself: deflate, shuffle (whose
    element size is the dataset's, `element_size` where given) and
    fletcher32, each at most once (so that the size each one gives is known
    from the chunk's); else None."""
    dcpl = dset.id.get_create_plist()
    filters = [dcpl.get_filter(i) for i in range(dcpl.get_nfilters())]
    codes = [f[0] for f in filters]
    if not codes or any(c not in (DEFLATE, SHUFFLE, FLETCHER32) for c in codes) or len(set(codes)) < len(codes):
        return None
    size = element_size or dset.id.get_type().get_size()
    if any(c == SHUFFLE and tuple(f[2][:1]) != (size,) for c, f in zip(codes, filters)):
        return None
    return tuple(codes)


def deflate_bound(size):
    """The most bytes zlib's deflate makes of `size` bytes (its compressBound)."""
    return size + (size >> 12) + (size >> 14) + (size >> 25) + 13


def _applied(filters, mask):
    """The indices of `filters` a chunk under filter mask `mask` went
    through (a bit set skips its filter)."""
    return [k for k in range(len(filters)) if not mask >> k & 1]


def stored_bounds(filters, chunk_bytes, masks):
    """(least, most) bytes each chunk under filter mask `masks` can be
    stored as, `chunk_bytes` unpacked, through `filters`: the size itself
    through shuffle, and a checksum's more through fletcher32; through
    deflate, at most its compressBound."""
    least, most = np.zeros(len(masks), np.uint64), np.zeros(len(masks), np.uint64)
    for mask in np.unique(masks).tolist():
        low = high = chunk_bytes
        for k in _applied(filters, mask):
            if filters[k] == DEFLATE:
                low, high = 0, deflate_bound(high)
            elif filters[k] == FLETCHER32:
                low, high = low + CHECKSUM, high + CHECKSUM
        least[masks == mask], most[masks == mask] = low, high
    return least, most


def check_stored(name, chunks, filters, chunk_bytes, file_size):
    """A LayoutError where a stored chunk (`chunks`: first rows, file
    offsets, sizes, placed off the first axis, filter masks) of
    `chunk_bytes` bytes unpacked is stored in more or fewer bytes than
    `filters` can make of it (stored_bounds), or reaches past the file's
    `file_size` bytes: before any of it is read."""
    first, offsets, sizes, _, masks = chunks[:5]
    least, most = stored_bounds(filters, chunk_bytes, masks)
    for wrong, what in (((sizes > most), "more"), ((sizes < least), "fewer")):
        if wrong.any():
            k = int(np.flatnonzero(wrong)[0])
            bound = f"at {'most' if what == 'more' else 'least'} {int((most if what == 'more' else least)[k]):,}"
            raise _damaged(name, int(first[k]), f"is stored as {int(sizes[k]):,} bytes, {what} than its filters "
                                                f"make of its {chunk_bytes:,} ({bound})")
    end = np.uint64(file_size)
    past = (offsets > end) | (sizes > end - np.minimum(offsets, end))
    if past.any():
        raise _damaged(name, int(first[np.flatnonzero(past)[0]]), "reaches past the end of the file")


def fletcher32(data):
    """HDF5's Fletcher-32 checksum of `data` (bytes): the data as big-endian
    16-bit words, an odd last byte as a word's high byte, each sum kept in
    ones' complement (a sum of words not all zero is never 0, but 0xffff)."""
    raw = np.frombuffer(data, np.uint8)
    if len(raw) % 2:
        raw = np.concatenate([raw, np.zeros(1, np.uint8)])
    words = raw.view(">u2")
    first = second = 0
    nonzero = False
    for lo in range(0, len(words), FLETCHER_STEP):
        part = words[lo:lo + FLETCHER_STEP].astype(np.uint64)
        # Each word is added to the second sum once for each word from it to the end.
        weights = np.arange(len(part), 0, -1, dtype=np.uint64)
        second = (second + len(part) * first + int(np.dot(weights, part))) % 0xffff
        total = int(part.sum())
        nonzero = nonzero or total > 0
        first = (first + total) % 0xffff
    folded = lambda s: 0xffff if s == 0 and nonzero else s
    return folded(second) << 16 | folded(first)


def _damaged(name, row, what):
    return LayoutError(f"{name}: its chunk at row {row:,} {what}; {DAMAGED}")


def unpacked(name, row, raw, filters, mask, chunk_bytes, element_size):
    """The `chunk_bytes` bytes of the chunk at row `row` of dataset `name`,
    stored as `raw` through `filters` under filter mask `mask`: each filter
    undone in turn, last first, as a uint8 array (or a view of one). A
    LayoutError naming the chunk where its checksum does not match, or its
    stream reaches past its bytes, ends short of them, does not end or is
    followed by more."""
    applied = _applied(filters, mask)
    data = memoryview(raw)
    for at, k in reversed(list(enumerate(applied))):
        if filters[k] == FLETCHER32:
            if len(data) < CHECKSUM:
                raise _damaged(name, row, f"is {len(data)} bytes, too few to hold its checksum")
            if fletcher32(data[:-CHECKSUM]) != int.from_bytes(data[-CHECKSUM:], "little"):
                raise _damaged(name, row, "does not match its Fletcher-32 checksum")
            data = data[:-CHECKSUM]
        elif filters[k] == DEFLATE:
            # What deflate was given: the chunk, through the filters before it.
            expected = chunk_bytes + CHECKSUM * sum(filters[j] == FLETCHER32 for j in applied[:at])
            stream = zlib.decompressobj()
            try:
                out = stream.decompress(data, expected + 1)   # a stream reaching further costs a byte more
            except zlib.error as e:
                raise _damaged(name, row, f"holds a deflate stream that cannot be inflated ({e})") from None
            if len(out) > expected:
                raise _damaged(name, row, f"inflates past its {expected:,} bytes")
            if not stream.eof:
                raise _damaged(name, row, f"holds a deflate stream that does not end ({len(out):,} bytes "
                                          f"inflated of {expected:,})")
            if len(out) < expected:
                raise _damaged(name, row, f"inflates to {len(out):,} bytes, short of its {expected:,}")
            if stream.unused_data:
                raise _damaged(name, row, f"holds {len(stream.unused_data):,} bytes past the end of its deflate "
                                          f"stream")
            data = memoryview(out)
        else:
            # Shuffle stores an element's first bytes, then their second bytes, and so on.
            data = np.frombuffer(data, np.uint8).reshape(element_size, -1).T
            if at:
                data = memoryview(np.ascontiguousarray(data)).cast("B")
    if isinstance(data, memoryview):
        data = np.frombuffer(data, np.uint8)
    if data.size != chunk_bytes:
        raise _damaged(name, row, f"is {data.size:,} bytes through its filters, not its {chunk_bytes:,}")
    return data


class Unpacking(NamedTuple):
    """The chunks of a dataset to unpack (unpack_chunks), as arrays, not a
    Python object a chunk: `out` the array its rows from `start` land in
    (None to check the chunks only, for HDF5 to unpack them again), and
    each chunk's first row, file offset, stored size, filter mask and first
    element along each axis."""
    name: str
    filters: tuple
    chunks: tuple
    element_size: int
    out: object
    start: int
    rows: np.ndarray
    offsets: np.ndarray
    sizes: np.ndarray
    masks: np.ndarray
    corners: np.ndarray


def _place(job, k):
    """Where chunk `k` of `job` lands: a run of the bytes of `out` (a chunk
    of whole rows; of the last, the rows `out` holds), or the part of `out`
    a chunk across the other axes too covers (of the last along an axis,
    what `out` holds); None where it is only checked."""
    out = job.out
    if out is None:
        return None
    at = int(job.rows[k]) - job.start
    if job.chunks[1:] == out.shape[1:] or out.ndim == 1:
        flat = out.reshape(-1).view(np.uint8)
        row_bytes = flat.size // max(1, out.shape[0])
        return flat[at * row_bytes:(at + job.chunks[0]) * row_bytes]
    corner = job.corners[k].tolist()
    return out[(slice(at, at + job.chunks[0]),) + tuple(slice(c, c + n) for c, n in zip(corner[1:], job.chunks[1:]))]


def unpack_chunks(path, jobs, num_threads):
    """Reads and unpacks the chunks of each of `jobs` (Unpacking) into
    place (_place), on `num_threads` threads, in runs of chunks
    (RUNS_PER_THREAD a thread), each one's stored size checked already
    (stored_bounds). The first chunk that is damaged, in the order given,
    is the one refused, whatever the threads' order."""
    jobs = [job for job in jobs if len(job.rows)]
    if not jobs:
        return
    total = sum(len(job.rows) for job in jobs)
    threads = max(1, min(num_threads, total))
    runs = min(total, RUNS_PER_THREAD * threads)
    # Runs of about total / runs chunks, none spanning two datasets; the
    # first chunk of each in the order given.
    spans, before = [], 0
    for j, job in enumerate(jobs):
        count = len(job.rows)
        parts = max(1, count * runs // total)
        spans += [(j, before, count * r // parts, count * (r + 1) // parts) for r in range(parts)]
        before += count
    fd = os.open(path, os.O_RDONLY)
    first_damaged = [total]                # the first chunk found damaged, in the order given

    def run(j, before, lo, hi):
        """Chunks lo to hi of job j in turn, up to the first damaged one, or
        to one past a damaged one found before it: (its place in the order
        given, its LayoutError)."""
        job = jobs[j]
        chunk_bytes = math.prod(job.chunks) * job.element_size
        for k in range(lo, hi):
            if before + k > first_damaged[0]:
                return None
            row, size = int(job.rows[k]), int(job.sizes[k])
            try:
                raw = os.pread(fd, size, int(job.offsets[k]))
                if len(raw) < size:
                    raise _damaged(job.name, row, "reaches past the end of the file")
                data = unpacked(job.name, row, raw, job.filters, int(job.masks[k]), chunk_bytes, job.element_size)
            except LayoutError as e:
                first_damaged[0] = min(first_damaged[0], before + k)
                return before + k, e
            del raw
            place = _place(job, k)
            if place is None:
                continue
            if place.ndim > 1:                              # a part of an array: the chunk's part of it
                values = np.ascontiguousarray(data).reshape(-1).view(place.dtype).reshape(job.chunks)
                place[...] = values[tuple(slice(0, n) for n in place.shape)]
            elif data.ndim == 2:                            # unshuffled, as elements of its bytes
                place.reshape(-1, job.element_size)[...] = data[:len(place) // job.element_size]
            else:
                place[...] = data[:len(place)]
        return None

    try:
        with ThreadPoolExecutor(threads) as pool:
            futures = [pool.submit(run, *span) for span in spans]
            try:
                found = []
                for f in futures:
                    while True:
                        signals.hand_on()
                        try:
                            found.append(f.result(timeout=0.05))
                            break
                        except TimeoutError:
                            continue
            finally:
                first_damaged[0] = -1                       # on an interrupt, each run ends at its next chunk
                for f in futures:
                    f.cancel()
    finally:
        os.close(fd)
    damaged = [f for f in found if f is not None]
    if damaged:
        raise min(damaged, key=lambda f: f[0])[1]
