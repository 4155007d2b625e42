"""Reads by h5py: a few chunks at a time in this process, or, where HDF5
does not guard a filter or a chunk index against damage, in a forked child
whose crash, hang or error is reported as the damage it is."""
import array
import itertools
import os
import signal
import time

import h5py
import numpy as np

import memory
import signals
from decoding import decoded
from layout_checks import DAMAGED, LayoutError, what_failed
from process_limits import lower_address_space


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


def read_by_h5py(name, dset, part=(), columns=None, out=None):
    """Rows `part` of `dset` (all of it for (), a slice or increasing
    indices) as h5py reads them, a few chunks at a time: a list of str for a
    vector of strings, decoded as `decoded` decodes them. Of a matrix, given a
    slice `columns` (from the start of a chunk where `part` is a slice), only
    those columns of each row; given `out` too (numbers, a slice `part`), read
    into it, an array of that shape and of the dataset's dtype."""
    if isinstance(part, (tuple, slice)):
        start = (part.start or 0) if isinstance(part, slice) else 0
        shape = ((part.stop if isinstance(part, slice) else dset.shape[0]) - start,) + dset.shape[1:]
        first = 0 if columns is None else columns.start
        if columns is not None:
            shape = shape[:1] + (columns.stop - first,) + shape[2:]
        value = np.empty(shape, dset.dtype) if out is None else out
        for block in h5py_blocks(shape, dset.chunks or shape):
            source = (slice(block[0].start + start, block[0].stop + start),) + block[1:]
            if columns is not None:
                source = source[:1] + (slice(block[1].start + first, block[1].stop + first),) + source[2:]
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


def named_failure(name, dset, read):
    """read(), a read of `dset` by h5py in this process; HDF5's failure to
    unpack a filtered chunk (a corrupt stream, a checksum that does not
    match) a LayoutError naming dataset `name`, as a child's is."""
    try:
        return read()
    except OSError as e:
        if not dset.chunks or not dset.id.get_create_plist().get_nfilters():
            raise
        raise LayoutError(f"{name}: {FILTER_FAILURES[0]} ({what_failed(e)}); {DAMAGED}") from None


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
    """{name: (first rows, file offsets, sizes, placed off the first axis,
    filter masks, corners: each chunk's first element along every axis)} of
    the stored chunks of each (name, dataset), as numpy arrays. HDF5 walks a
    chunk index without guarding against damage (a B-tree node pointing back
    at its parent crashes it), so the walk runs in a child process."""
    def listing(name, dset):
        # Packed as it comes: an index may list millions of chunks, each a few
        # hundred bytes as Python objects.
        first, offsets, sizes, aside, masks, corners = (array.array(kind) for kind in "qQQbIq")

        def add(c):
            first.append(c.chunk_offset[0])
            offsets.append(c.byte_offset)
            sizes.append(c.size)
            aside.append(any(c.chunk_offset[1:]))
            masks.append(c.filter_mask)
            corners.extend(c.chunk_offset)
        if hasattr(dset.id, "chunk_iter"):
            dset.id.chunk_iter(add)
        else:
            for i in range(dset.id.get_num_chunks()):
                add(dset.id.get_chunk_info(i))
        return (np.frombuffer(first, np.int64), np.frombuffer(offsets, np.uint64),
                np.frombuffer(sizes, np.uint64), np.frombuffer(aside, np.int8).astype(bool),
                np.frombuffer(masks, np.uint32), np.frombuffer(corners, np.int64).reshape(-1, max(1, dset.ndim)))
    # A walk that loops is ended: far more than listing the declared chunks takes.
    declared = sum(int(np.prod([-(-s // c) for s, c in zip(d.shape, d.chunks)], dtype=np.float64))
                   for _, d in datasets)
    return in_child_process(datasets, listing, 60 + 1e-4 * declared, CHUNK_FAILURES)


# How often the wait for a child looks at the signals held meanwhile.
CHILD_POLL = 0.05
# Address space a child held to its task's plan may map beyond it: the
# interpreter's and HDF5's own allocations as it reads.
CHILD_SLACK = 1 << 26


@signals.held()
def in_child_process(datasets, task, seconds, failures, room=None):
    """{name: task(name, dataset)} for each (name, dataset), computed in a
    forked child, where HDF5's crash on damage it does not guard against is
    no crash of this process: the child's error, crash or run past `seconds`
    is a LayoutError naming the dataset and `failures` (what an error, a
    crash, a hang is, what the child does); its death by a signal from
    outside a ChildKilled. The child works on the datasets as this process
    opened them; arrays come back through a pipe into memory of their own, as
    pickle's out-of-band buffers. Signals are held meanwhile, and the wait
    hands them on every CHILD_POLL seconds; on any exception here, a signal
    handed on too, the child is killed, and it is reaped whatever happens.
    Given `room`, the bytes its task is planned to take, the child's address
    space is held to what it maps as it starts and that much more (and
    CHILD_SLACK), so that a chunk unpacking past its declared size fails
    there, and its error says it may have."""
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
            if room is not None:
                lower_address_space(room + CHILD_SLACK)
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
                # Unpacking past the room fails as damage does: either is the file's.
                held = ("" if room is None else f": its chunks are damaged or unpack past the "
                        f"{memory.shown(room + CHILD_SLACK)} of memory their declared size takes")
                raise LayoutError(f"{waiting()}: {failures[0]} ({value}){held}; {DAMAGED}")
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
