"""hdf5: read_all_datasets against h5py on files h5py writes, hand-built heap
fixtures for corrupt files, and the interrupt watch."""
import errno
import os
import signal
import struct
import threading

import numpy as np
import pytest

from conftest import garbage, load, run_python
from rewrites import bad_contents, in_threads, scaled, while_rewritten

h5py = pytest.importorskip("h5py")

U64 = np.uint64
THREAD_COUNTS = (1, 2, 3, 8, 64)
BIG = 10_000_000  # float32 entries: 40 MB, more than one 32 MiB read piece
STRING_COUNTS = (0, 1, 9_999, 10_000, 10_001, 100_000)


@pytest.fixture
def hdf5(level):
    return load(level, "hdf5")


def u64(values):
    return np.array(values, dtype=U64)


def call(mod, fd, num_threads, fixed=(), chunks=(), boundaries=None, vlen=(), sizes=(8, 8), **kw):
    """read_all_datasets with its plan given as lists: fixed = [(array, offset)],
    chunks = [(file offset, byte size, address)], vlen = [(offset, count)];
    sizes = (offset_size, length_size)."""
    fixed, chunks, vlen = list(fixed), list(chunks), list(vlen)
    if boundaries is None:
        boundaries = [len(chunks) * t // num_threads for t in range(num_threads + 1)]
    return mod.read_all_datasets(
        fd, [a for a, _ in fixed] if fixed else None, u64([o for _, o in fixed]),
        u64([c[0] for c in chunks]), u64([c[1] for c in chunks]), u64([c[2] for c in chunks]),
        u64(boundaries), u64([v[0] for v in vlen]), u64([v[1] for v in vlen]),
        sizes[1], sizes[0], num_threads, **kw)


def strings_of(offsets, data):
    assert offsets.dtype == np.int64 and data.dtype == np.uint8
    assert offsets[0] == 0 and offsets[-1] == data.size
    raw = data.tobytes()
    return [raw[offsets[k]:offsets[k + 1]] for k in range(offsets.size - 1)]


# --- files h5py writes ----------------------------------------------------

LIBVER = {"earliest": (h5py.h5f.LIBVER_EARLIEST, h5py.h5f.LIBVER_LATEST),
          "latest": (h5py.h5f.LIBVER_LATEST, h5py.h5f.LIBVER_LATEST)}

# name: (offset and length sizes, user block, libver, full contents)
VARIANTS = {
    "default": ((8, 8), 0, None, True),
    "sizes_4_4": ((4, 4), 0, None, False),
    "offsets_4": ((4, 8), 0, None, False),
    "lengths_4": ((8, 4), 0, None, False),
    "earliest": ((8, 8), 0, "earliest", False),
    "latest": ((8, 8), 0, "latest", False),
    "user_block": ((8, 8), 512, None, False),
}


def create_file(path, sizes, userblock, libver):
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    fcpl.set_sizes(*sizes)
    if userblock:
        fcpl.set_userblock(userblock)
    fapl = h5py.h5p.create(h5py.h5p.FILE_ACCESS)
    if libver:
        fapl.set_libver_bounds(*LIBVER[libver])
    return h5py.File(h5py.h5f.create(str(path).encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl, fapl=fapl))


def random_strings(rng, n, ascii=False):
    """n strings of lengths 0 to 1,000 (most short, as names are), non-ASCII text unless ascii."""
    alphabet = list("abcdefghijklmnopqrstuvwxyz0123456789_-") + ([] if ascii else list("éüß中文😀ñ"))
    text = "".join(rng.choice(alphabet, 200_000))
    lengths = np.minimum(rng.lognormal(2.5, 1.2, n).astype(int), 1000)
    lengths[rng.random(n) < 0.01] = 1000
    lengths[rng.random(n) < 0.02] = 0
    starts = rng.integers(0, len(text) - 1000, n)
    return [text[s:s + k] for s, k in zip(starts, lengths)]


def write_contents(f, rng, full):
    """Contiguous datasets of several dtypes, chunked ones and string datasets."""
    for dtype in (np.int8, np.uint16, np.int32, np.int64, np.float32, np.float64):
        f.create_dataset(f"fixed_{np.dtype(dtype).name}", data=rng.integers(-100, 100, 12_345).astype(dtype))
    f.create_dataset("fixed_tiny", data=np.arange(5, dtype=np.int8))  # fewer bytes than threads
    f.create_dataset("fixed_2d", data=rng.random((301, 17)).astype(np.float32))
    if full:
        f.create_dataset("fixed_big", data=rng.random(BIG).astype(np.float32))
    f.create_dataset("chunked_1d", data=rng.integers(0, 10**9, 100_003).astype(np.int32), chunks=(7_919,))
    f.create_dataset("chunked_rows", data=rng.random((1_001, 13)), chunks=(64, 13))
    counts = STRING_COUNTS if full else (0, 1, 9_999, 10_001)
    for n in counts:
        f.create_dataset(f"utf8_{n}", data=np.array(random_strings(rng, n), dtype=object),
                         dtype=h5py.string_dtype("utf-8"), shape=(n,))
    for n in (1, 10_000):
        f.create_dataset(f"ascii_{n}", shape=(n,), dtype=h5py.string_dtype("ascii"),
                         data=np.array([s.encode() for s in random_strings(rng, n, ascii=True)], dtype=object))
    for k in range(20):  # several small string datasets
        f.create_dataset(f"small/{k}", data=np.array(random_strings(rng, 1 + 3 * k), dtype=object),
                         dtype=h5py.string_dtype())


@pytest.fixture(scope="module", params=list(VARIANTS))
def h5file(request, tmp_path_factory):
    sizes, userblock, libver, full = VARIANTS[request.param]
    path = tmp_path_factory.mktemp("h5") / f"{request.param}.h5"
    with create_file(path, sizes, userblock, libver) as f:
        write_contents(f, np.random.default_rng(len(request.param)), full)
    with h5py.File(path, "r") as f:
        offset_size, length_size = f.id.get_create_plist().get_sizes()
        assert (offset_size, length_size) == sizes
        base = f.id.get_create_plist().get_userblock()
        info = {}
        f.visititems(lambda name, obj: info.__setitem__(name, obj[()]) if isinstance(obj, h5py.Dataset) else None)
    return path, sizes, base, info


def chunk_plan(dset, dest):
    """(file offset, byte size, address) of every chunk of a dataset chunked
    along its first axis, read into `dest` (rows padded to whole chunks)."""
    row_bytes = dest.itemsize * int(np.prod(dest.shape[1:]))
    out = []
    for i in range(dset.id.get_num_chunks()):
        c = dset.id.get_chunk_info(i)
        out.append((c.byte_offset, c.size, dest.ctypes.data + c.chunk_offset[0] * row_bytes))
    return out


@pytest.mark.parametrize("num_threads", THREAD_COUNTS)
def test_datasets_match_h5py(hdf5, h5file, num_threads):
    path, sizes, base, expected = h5file
    fixed, chunks, chunk_dests, vlen = [], [], [], []
    with h5py.File(path, "r") as f:
        for name in sorted(expected):
            dset = f[name]
            if name.startswith("fixed_"):
                fixed.append((garbage(dset.shape, dset.dtype), dset.id.get_offset(), name))
            elif name.startswith("chunked_"):
                rows = -(-dset.shape[0] // dset.chunks[0]) * dset.chunks[0]
                dest = garbage((rows,) + dset.shape[1:], dset.dtype)
                chunks += chunk_plan(dset, dest)
                chunk_dests.append((name, dest))
            else:
                vlen.append((dset.id.get_offset() or 0, dset.shape[0], name))
    # Chunks of both chunked datasets, interleaved, split among the threads by count.
    order = np.random.default_rng(num_threads).permutation(len(chunks))
    fd = os.open(path, os.O_RDONLY)
    try:
        offsets, data = call(hdf5, fd, num_threads, [f[:2] for f in fixed], [chunks[i] for i in order],
                             vlen=[v[:2] for v in vlen], sizes=sizes, base_address=base)
    finally:
        os.close(fd)
    for array, _, name in fixed:
        assert array.tobytes() == expected[name].tobytes(), name
    for name, dest in chunk_dests:
        np.testing.assert_array_equal(dest[:expected[name].shape[0]], expected[name], err_msg=name)
    assert len(offsets) == len(data) == len(vlen)
    for (_, n, name), o, d in zip(vlen, offsets, data):
        assert o.size == n + 1
        assert strings_of(o, d) == list(expected[name]), name


def test_chunk_thread_ranges_may_be_empty(hdf5, h5file):
    """All chunks with one thread, the others idle; a chunk of size 0 reads nothing."""
    path, sizes, base, expected = h5file
    with h5py.File(path, "r") as f:
        dset = f["chunked_1d"]
        dest = garbage((-(-dset.shape[0] // dset.chunks[0]) * dset.chunks[0],), dset.dtype)
        chunks = chunk_plan(dset, dest)
    chunks.append((0, 0, 0))
    fd = os.open(path, os.O_RDONLY)
    try:
        assert call(hdf5, fd, 4, chunks=chunks, boundaries=[0, 0, len(chunks), len(chunks), len(chunks)],
                    sizes=sizes) == ([], [])
    finally:
        os.close(fd)
    np.testing.assert_array_equal(dest[:dset.shape[0]], expected["chunked_1d"])


MIB2 = 2 << 20
# (bytes before the array within a 2 MiB block of memory, array bytes): the
# reads of large arrays are cut at those blocks, so starts and ends on, just
# before and just after a block edge, and arrays within one block.
PLACEMENTS = [(0, 1), (0, MIB2), (0, MIB2 + 1), (1, MIB2 - 1), (1, MIB2), (MIB2 - 1, 2),
              (MIB2 - 1, 2 * MIB2 + 2), (12_345, 3 * MIB2 + 77), (100, 0), (5, 9)]


def test_fixed_arrays_at_every_placement_in_memory(hdf5, tmp_path):
    """Arrays placed at chosen offsets from 2 MiB boundaries of memory, each at
    its own file offset, receive exactly their bytes of the file (checked
    against the file read in Python) for every thread count; the bytes around
    each array stay as they were."""
    rng = np.random.default_rng(11)
    contents = rng.integers(0, 256, 4 * MIB2 + 4096 * len(PLACEMENTS), dtype=np.uint8).tobytes()
    path = tmp_path / "bytes.bin"
    path.write_bytes(contents)
    fd = os.open(path, os.O_RDONLY)
    try:
        for T in (1, 3, 8):
            fixed, views = [], []
            for k, (lead, size) in enumerate(PLACEMENTS):
                buffer = garbage(size + 3 * MIB2 + 1, np.uint8)
                start = -buffer.ctypes.data % MIB2 + MIB2 + lead  # guard bytes on both sides
                view = buffer[start:start + size]
                assert size == 0 or view.ctypes.data % MIB2 == lead
                offset = (4096 * k + 7 * T) % (len(contents) - size)
                fixed.append((view, offset))
                views.append((buffer, start, size, offset))
            assert call(hdf5, fd, T, fixed) == ([], [])
            for buffer, start, size, offset in views:
                assert buffer[start:start + size].tobytes() == contents[offset:offset + size]
                assert (buffer[:start] == 0xA5).all() and (buffer[start + size:] == 0xA5).all()
    finally:
        os.close(fd)


@pytest.mark.parametrize("dtype", [np.uint16, np.int32, np.float32, np.float64, np.complex128])
@pytest.mark.parametrize("lead", ["1", "3", "half"])
def test_typed_fixed_arrays_at_any_address_are_filled(hdf5, tmp_path, dtype, lead):
    """The reader only fills the large fixed arrays with bytes, so an array
    that does not start on a multiple of its element's alignment is taken as
    well."""
    alignment, itemsize = np.dtype(dtype).alignment, np.dtype(dtype).itemsize
    lead = alignment // 2 if lead == "half" else int(lead)
    payload = np.random.default_rng(lead).integers(0, 256, 4096, dtype=np.uint8)
    path = tmp_path / "bytes.bin"
    path.write_bytes(payload.tobytes())
    buffer = garbage(lead + 100 * itemsize + 16, np.uint8)
    view = buffer[lead:lead + 100 * itemsize].view(dtype)
    assert view.ctypes.data % alignment != 0
    fd = os.open(path, os.O_RDONLY)
    try:
        assert call(hdf5, fd, 2, fixed=[(view, 8)]) == ([], [])
    finally:
        os.close(fd)
    assert view.tobytes() == payload[8:8 + view.nbytes].tobytes()
    assert (buffer[:lead] == 0xA5).all() and (buffer[lead + view.nbytes:] == 0xA5).all()


def test_one_collection_shared_by_two_datasets(hdf5, tmp_path):
    """Strings written in one go share collections; each dataset reads them itself,
    and a dataset listed twice gives two equal pairs."""
    path = tmp_path / "shared.h5"
    rng = np.random.default_rng(3)
    a, b = random_strings(rng, 50), random_strings(rng, 12_000)
    with h5py.File(path, "w") as f:
        f.create_dataset("a", data=np.array(a, dtype=object), dtype=h5py.string_dtype())
        f.create_dataset("b", data=np.array(b, dtype=object), dtype=h5py.string_dtype())
        plan = [(f[k].id.get_offset(), f[k].shape[0]) for k in ("a", "b", "a")]
    fd = os.open(path, os.O_RDONLY)
    try:
        for T in (1, 5):
            offsets, data = call(hdf5, fd, T, vlen=plan)
            got = [strings_of(o, d) for o, d in zip(offsets, data)]
            assert got == [[s.encode() for s in x] for x in (a, b, a)]
    finally:
        os.close(fd)


@pytest.mark.parametrize("large_fixed_arrays", [None, []])
def test_nothing_to_read(hdf5, large_fixed_arrays):
    """With nothing planned the descriptor is never read, even when it is not open."""
    for T in (1, 3):
        assert hdf5.read_all_datasets(-1, large_fixed_arrays, u64([]), u64([]), u64([]), u64([]),
                                      np.zeros(T + 1, U64), u64([]), u64([]), 8, 8, T) == ([], [])


def test_string_dataset_without_strings(hdf5, tmp_path):
    path = tmp_path / "empty.bin"
    path.write_bytes(b"\0" * 64)
    fd = os.open(path, os.O_RDONLY)
    try:
        (o,), (d,) = call(hdf5, fd, 2, vlen=[(12345, 0)])
    finally:
        os.close(fd)
    assert o.tolist() == [0] and d.size == 0


# --- read failures ----------------------------------------------------------

def wakeup_fd():
    current = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(current)
    return current


@pytest.mark.parametrize("what", ["fixed", "strings"])
def test_truncated_file_is_end_of_file(hdf5, h5file, tmp_path, what):
    path, sizes, base, expected = h5file
    with h5py.File(path, "r") as f:
        if what == "fixed":
            dset = f["fixed_2d"]
            plan = dict(fixed=[(garbage(dset.shape, dset.dtype), dset.id.get_offset())])
            cut = dset.id.get_offset() + dset.id.get_storage_size() // 2
        else:
            dset = f["utf8_10001"]
            plan = dict(vlen=[(dset.id.get_offset(), dset.shape[0])])
            # Keep the references, lose the heap collections written after them.
            cut = dset.id.get_offset() + dset.id.get_storage_size()
    copy = tmp_path / "truncated.h5"
    copy.write_bytes(path.read_bytes()[:cut])
    before = wakeup_fd()
    fd = os.open(copy, os.O_RDONLY)
    try:
        for T in (1, 4):
            with pytest.raises(EOFError, match=r"^pread\(\) reached unexpected EOF$"):
                call(hdf5, fd, T, sizes=sizes, base_address=base, **plan)
    finally:
        os.close(fd)
    assert wakeup_fd() == before


def test_reference_counts_beyond_the_file_are_refused_before_sizing(hdf5, h5file):
    # 2**31 - 1 references would size gigabytes of scratch for a small file.
    path, sizes, base, _ = h5file
    with h5py.File(path, "r") as f:
        offset = f["utf8_10001"].id.get_offset()
    fd = os.open(path, os.O_RDONLY)
    try:
        for T in (1, 4):
            with pytest.raises(EOFError, match=r"^pread\(\) reached unexpected EOF$"):
                call(hdf5, fd, T, sizes=sizes, base_address=base, vlen=[(offset, 2**31 - 1)])
    finally:
        os.close(fd)


def test_pipe_and_closed_descriptors(hdf5):
    target = np.zeros(16, np.uint8)
    r, w = os.pipe()
    try:
        with pytest.raises(OSError) as e:
            call(hdf5, r, 2, fixed=[(target, 0)])
        assert e.value.args == ("pread() failed: " + os.strerror(errno.ESPIPE),) and e.value.errno is None
    finally:
        os.close(r)
        os.close(w)
    with pytest.raises(OSError) as e:
        call(hdf5, r, 2, fixed=[(target, 0)])
    assert e.value.args == ("pread() failed: " + os.strerror(errno.EBADF),)


@pytest.fixture(scope="module")
def mixed_file(tmp_path_factory):
    """A file h5py writes with a contiguous, a chunked and a string dataset."""
    path = tmp_path_factory.mktemp("mixed") / "mixed.h5"
    rng = np.random.default_rng(21)
    with h5py.File(path, "w") as f:
        f.create_dataset("fixed", data=rng.random(1_000))
        f.create_dataset("chunked", data=rng.integers(0, 10**6, 1_000).astype(np.int32), chunks=(100,))
        f.create_dataset("names", data=np.array(random_strings(rng, 3_000), dtype=object),
                         dtype=h5py.string_dtype())
        info = dict(fixed=(f["fixed"].id.get_offset(), f["fixed"][()]), chunked=f["chunked"][()],
                    chunks=[(c.byte_offset, c.size, c.chunk_offset[0])
                            for c in map(f["chunked"].id.get_chunk_info, range(f["chunked"].id.get_num_chunks()))],
                    names=(f["names"].id.get_offset(), f["names"].shape[0]))
    blob = path.read_bytes()
    info["collections"] = heap_addresses(blob, *info["names"])
    assert len(info["collections"]) >= 2
    return blob, info


def patched(change):
    def patch(blob, info):
        change(blob, info["collections"])
        return {}
    return patch


# name: (file change and plan change, error, message)
REFUSED_CALLS = {
    "wrong signature": (patched(lambda b, c: b.__setitem__(slice(c[0], c[0] + 4), b"GCOX")), ValueError,
                        "wrong signature"),
    "version 2": (patched(lambda b, c: b.__setitem__(c[1] + 4, 2)), ValueError, "has version 2"),
    "overlapping collections": (patched(lambda b, c: set_collection_size(b, c[0], c[1] - c[0] + 8)),
                                ValueError, "overlap"),
    "collection past the end": (patched(lambda b, c: set_collection_size(b, c[-1], len(b) - c[-1] + 1)),
                                EOFError, "unexpected EOF"),
    "references past the end": (lambda b, info: dict(vlen=[(len(b) - 40, 3)]), EOFError, "unexpected EOF"),
    "base address past 2**64": (lambda b, info: dict(base_address=2**64 - 8), ValueError, "base_address moves"),
    "fixed array past the end": (lambda b, info: dict(fixed_offset=len(b) - 100), EOFError, "unexpected EOF"),
    "chunk past the end": (lambda b, info: dict(chunk_offset=len(b) - 10), EOFError, "unexpected EOF"),
    "socketpair fails": (lambda b, info: dict(socketpair=True), OSError, "no sockets today"),
}


@pytest.mark.parametrize("case", list(REFUSED_CALLS))
def test_refused_calls_leave_the_callers_arrays(hdf5, mixed_file, tmp_path, monkeypatch, case):
    blob, info = mixed_file
    change, error, message = REFUSED_CALLS[case]
    mutated = bytearray(blob)
    plan = change(mutated, info)
    path = tmp_path / "refused.h5"
    path.write_bytes(bytes(mutated))
    fixed_offset, fixed_values = info["fixed"]
    fixed = garbage(fixed_values.shape, fixed_values.dtype)
    chunked = garbage(1_000, np.int32)
    chunks = [(o, n, chunked.ctypes.data + row * 4) for o, n, row in info["chunks"]]
    if "chunk_offset" in plan:
        chunks[-1] = (plan["chunk_offset"],) + chunks[-1][1:]
    if plan.get("socketpair"):
        def refuse():
            raise OSError("no sockets today")
        monkeypatch.setattr(hdf5, "socketpair", refuse)
    fd = os.open(path, os.O_RDONLY)
    try:
        for T in (1, 4):
            with pytest.raises(error, match=message):
                call(hdf5, fd, T, fixed=[(fixed, plan.get("fixed_offset", fixed_offset))], chunks=chunks,
                     vlen=plan.get("vlen", [info["names"]]), base_address=plan.get("base_address", 0))
            assert (fixed.view(np.uint8) == 0xA5).all() and (chunked.view(np.uint8) == 0xA5).all()
    finally:
        os.close(fd)
    # The same plan on the file as written fills both arrays.
    monkeypatch.undo()
    path.write_bytes(blob)
    fd = os.open(path, os.O_RDONLY)
    try:
        call(hdf5, fd, 4, fixed=[(fixed, fixed_offset)],
             chunks=[(o, n, chunked.ctypes.data + row * 4) for o, n, row in info["chunks"]], vlen=[info["names"]])
    finally:
        os.close(fd)
    np.testing.assert_array_equal(fixed, fixed_values)
    np.testing.assert_array_equal(chunked, info["chunked"])


OBJECTS = [object(), "x", 3]
STRUCTURED_OBJECTS = np.dtype([("n", np.int64), ("s", object)])

# name: (a second large fixed array, which must come back holding the objects
# it held, or None; the first chunk aimed at the thread boundaries; error,
# message). The reader writes raw file bytes, so neither object references
# nor the plan arrays its threads still read may lie under a destination.
REFUSED_DESTINATIONS = {
    "object array": (lambda: np.array(OBJECTS, dtype=object), False, TypeError,
                     r"^large_fixed_arrays\[1\] has dtype dtype\('O'\), which holds object references; "
                     r"read_all_datasets writes raw bytes$"),
    "structured with an object field": (lambda: np.array([(k, o) for k, o in enumerate(OBJECTS)], STRUCTURED_OBJECTS),
                                        False, TypeError,
                                        r"^large_fixed_arrays\[1\] has dtype .*which holds object references"),
    "chunk over the thread boundaries": (lambda: None, True, ValueError,
                                         r"^chunk_destinations\[0\] and chunk_thread_boundaries overlap in memory$"),
}


@pytest.mark.parametrize("num_threads", (1, 2, 3))
@pytest.mark.parametrize("case", list(REFUSED_DESTINATIONS))
def test_refused_destinations_are_left_as_they_were(hdf5, mixed_file, tmp_path, case, num_threads):
    blob, info = mixed_file
    make_objects, onto_boundaries, error, message = REFUSED_DESTINATIONS[case]
    path = tmp_path / "mixed.h5"
    path.write_bytes(blob)
    fixed_offset, _ = info["fixed"]
    fixed = garbage(info["fixed"][1].shape, np.float64)
    chunked = garbage(1_000, np.int32)
    objects = make_objects()
    arrays = [fixed] + ([objects] if objects is not None else [])
    chunks = [(o, n, chunked.ctypes.data + row * 4) for o, n, row in info["chunks"]]
    boundaries = u64([len(chunks) * t // num_threads for t in range(num_threads + 1)])
    if onto_boundaries:
        chunks[0] = (chunks[0][0], 16, boundaries.ctypes.data)
    expected_boundaries = boundaries.copy()
    fd = os.open(path, os.O_RDONLY)
    try:
        with pytest.raises(error, match=message):
            hdf5.read_all_datasets(
                fd, arrays, u64([fixed_offset] * len(arrays)), u64([c[0] for c in chunks]),
                u64([c[1] for c in chunks]), u64([c[2] for c in chunks]), boundaries,
                u64([info["names"][0]]), u64([info["names"][1]]), 8, 8, num_threads)
    finally:
        os.close(fd)
    assert (fixed.view(np.uint8) == 0xA5).all() and (chunked.view(np.uint8) == 0xA5).all()
    np.testing.assert_array_equal(boundaries, expected_boundaries)
    if objects is not None:
        held = objects if objects.dtype.names is None else objects["s"]
        assert all(a is b for a, b in zip(held, OBJECTS))


# --- arguments --------------------------------------------------------------

class ListOfArrays(list):
    pass


def args_with(**changes):
    args = dict(fd=0, large_fixed_arrays=None, large_fixed_file_offsets=u64([]), chunk_file_offsets=u64([]),
                chunk_byte_sizes=u64([]), chunk_destinations=u64([]), chunk_thread_boundaries=u64([0, 0]),
                vlen_file_offsets=u64([]), vlen_num_strings=u64([]), length_size=8, offset_size=8,
                num_threads=1)
    args.update(changes)
    return args


READ_ONLY = u64([0, 0])
READ_ONLY.flags.writeable = False
BUFFER = np.zeros(64, np.uint8)
SHARED_PLAN = u64([0, 0, 0])

ARGUMENT_ERRORS = [
    (dict(large_fixed_arrays=ListOfArrays([BUFFER]), large_fixed_file_offsets=u64([0])), TypeError,
     r"^Argument 'large_fixed_arrays' has incorrect type \(expected list, got ListOfArrays\)$"),
    (dict(large_fixed_arrays=(BUFFER,)), TypeError, "incorrect type"),
    (dict(large_fixed_file_offsets=u64([0])), TypeError, r"^'NoneType' object is not subscriptable$"),
    (dict(large_fixed_arrays=[3], large_fixed_file_offsets=u64([0])), TypeError,
     r"^Cannot convert int to numpy.ndarray$"),
    (dict(large_fixed_arrays=[None], large_fixed_file_offsets=u64([0])), AttributeError, "nbytes"),
    (dict(large_fixed_arrays=[np.zeros(4)[::2]], large_fixed_file_offsets=u64([0])), ValueError, None),
    (dict(large_fixed_arrays=[READ_ONLY], large_fixed_file_offsets=u64([0])), ValueError, None),
    (dict(large_fixed_arrays=[BUFFER], large_fixed_file_offsets=u64([0, 0])), ValueError,
     "^large_fixed_arrays is shorter than large_fixed_file_offsets$"),
    (dict(large_fixed_arrays=[BUFFER], large_fixed_file_offsets=u64([2**63 - 10])), ValueError,
     "large_fixed_file_offsets holds a range past the largest file offset"),
    (dict(chunk_thread_boundaries=READ_ONLY), ValueError, "read-only"),
    (dict(vlen_file_offsets=np.zeros(2, np.int64)), ValueError, "Buffer dtype mismatch"),
    (dict(num_threads=0, chunk_thread_boundaries=u64([0])), ValueError, "^num_threads must be at least 1$"),
    (dict(num_threads=-1), OverflowError, "^can't convert negative value to unsigned int$"),
    (dict(num_threads=2**32), OverflowError, "^value too large to convert to unsigned int$"),
    (dict(fd=2**31), OverflowError, "^value too large to convert to int$"),
    (dict(offset_size=0), ValueError, r"^offset_size must lie in \[1, 8\]$"),
    (dict(offset_size=9), ValueError, r"^offset_size must lie in \[1, 8\]$"),
    (dict(length_size=9), ValueError, r"^length_size must lie in \[1, 8\]$"),
    (dict(chunk_thread_boundaries=u64([0, 0, 0])), ValueError, r"must hold num_threads \+ 1 entries"),
    (dict(num_threads=2, chunk_thread_boundaries=u64([0, 1, 0]), chunk_file_offsets=u64([0]),
          chunk_byte_sizes=u64([0]), chunk_destinations=u64([0])), ValueError, "must not decrease"),
    (dict(chunk_thread_boundaries=u64([0, 2]), chunk_file_offsets=u64([0]), chunk_byte_sizes=u64([0]),
          chunk_destinations=u64([0])), ValueError, "lies outside the chunk arrays"),
    (dict(chunk_thread_boundaries=u64([0, 1]), chunk_file_offsets=u64([0, 0]), chunk_byte_sizes=u64([0]),
          chunk_destinations=u64([0])), ValueError, "must have the length of chunk_file_offsets"),
    (dict(chunk_thread_boundaries=u64([0, 1]), chunk_file_offsets=u64([0]), chunk_byte_sizes=u64([8]),
          chunk_destinations=u64([0])), ValueError, "null or wrapping address range"),
    (dict(chunk_thread_boundaries=u64([0, 1]), chunk_file_offsets=u64([2**63]), chunk_byte_sizes=u64([8]),
          chunk_destinations=u64([BUFFER.ctypes.data])), ValueError, "past the largest file offset"),
    (dict(vlen_file_offsets=u64([0, 0]), vlen_num_strings=u64([1])), ValueError,
     "^vlen_num_strings is shorter than vlen_file_offsets$"),
    (dict(vlen_file_offsets=u64([0]), vlen_num_strings=u64([2**32])), ValueError, r"more than 2\*\*32 - 1"),
    (dict(vlen_file_offsets=u64([2**63 - 20]), vlen_num_strings=u64([2])), ValueError,
     "vlen_file_offsets holds a range past the largest file offset"),
    # Outputs of the list that share memory with each other or with the plan.
    (dict(large_fixed_arrays=[BUFFER, BUFFER[40:48], BUFFER[60:]], large_fixed_file_offsets=u64([0, 0, 0])),
     ValueError, r"^large_fixed_arrays\[0\] and large_fixed_arrays\[1\] overlap in memory$"),
    (dict(large_fixed_arrays=[BUFFER[:8], BUFFER[8:16], BUFFER[4:6]], large_fixed_file_offsets=u64([0, 0, 0])),
     ValueError, r"^large_fixed_arrays\[0\] and large_fixed_arrays\[2\] overlap in memory$"),
    (dict(large_fixed_arrays=[SHARED_PLAN.view(np.uint8)[4:]], large_fixed_file_offsets=SHARED_PLAN[:1]),
     ValueError, r"^large_fixed_arrays\[0\] and large_fixed_file_offsets overlap in memory$"),
]


@pytest.mark.parametrize("changes, error, message", ARGUMENT_ERRORS)
def test_argument_errors(hdf5, changes, error, message):
    before = wakeup_fd()
    with pytest.raises(error, match=message):
        hdf5.read_all_datasets(**args_with(**changes))
    assert wakeup_fd() == before


def test_argument_binding(hdf5):
    args = list(args_with().values())
    assert hdf5.read_all_datasets(*args) == ([], [])
    assert hdf5.read_all_datasets(*args, 0) == ([], [])
    assert hdf5.read_all_datasets(*args[:-1], num_threads=1, base_address=7) == ([], [])
    with pytest.raises(TypeError, match="unexpected keyword argument 'threads'"):
        hdf5.read_all_datasets(*args[:-1], threads=1)
    with pytest.raises(OverflowError, match="can't convert negative value"):
        hdf5.read_all_datasets(*args, -1)


# (positional arguments, keywords) -> message; base_address, the last
# parameter, may be left out.
ARGUMENT_COUNTS = [
    (0, {}, r"at least 12 positional arguments \(0 given\)"),
    (2, {}, r"at least 12 positional arguments \(2 given\)"),
    (11, {}, r"at least 12 positional arguments \(11 given\)"),
    (11, dict(base_address=0), r"at least 12 positional arguments \(11 given\)"),
    (10, dict(num_threads=1), r"at least 12 positional arguments \(10 given\)"),
    (14, {}, r"at most 13 positional arguments \(14 given\)"),
    (20, {}, r"at most 13 positional arguments \(20 given\)"),
]


@pytest.mark.parametrize("count, keywords, message", ARGUMENT_COUNTS)
def test_argument_count_messages(hdf5, count, keywords, message):
    args = (list(args_with().values()) + [0] * 8)[:count]
    with pytest.raises(TypeError, match=rf"^read_all_datasets\(\) takes {message}$"):
        hdf5.read_all_datasets(*args, **keywords)


# --- the global heap, from hand-built bytes ----------------------------------

def le(value, width):
    return value.to_bytes(width, "little")


def collection(objects, length_size, size=None, signature=b"GCOL", version=1, free_space=True):
    """A global heap collection holding (index, data) objects, or (index, data,
    declared size) to lie about a size; headers padded to 8 bytes."""
    h = (length_size + 8 + 7) // 8 * 8
    body = b""
    for obj in objects:
        index, data = obj[0], obj[1]
        declared = obj[2] if len(obj) > 2 else len(data)
        head = struct.pack("<HHI", index, 1, 0) + le(declared, length_size)
        body += head.ljust(h, b"\0") + data + b"\0" * (-len(data) % 8)
    if free_space:
        body += b"\0" * h  # the free-space object (index 0)
    total = h + len(body) if size is None else size
    return (signature + bytes([version]) + b"\0\0\0" + le(total, length_size)).ljust(h, b"\0") + body


class HeapFile:
    """Bytes of a file: collections placed one after another, then the reference array."""

    def __init__(self, offset_size=8, length_size=8, lead=64):
        self.offset_size, self.length_size = offset_size, length_size
        self.blob = bytearray(b"\xee" * lead)

    def add(self, coll):
        address = len(self.blob)
        self.blob += coll
        return address

    def references(self, refs):
        """refs: (address, index) pairs; returns (file offset, count)."""
        offset = len(self.blob)
        for address, index in refs:
            self.blob += le(7, 4) + le(address, self.offset_size) + le(index, 4)
        return offset, len(refs)

    def read(self, mod, tmp_path, plan, num_threads=1, base_address=0, truncate=0):
        path = tmp_path / "heap.bin"
        path.write_bytes(bytes(self.blob[:len(self.blob) - truncate]))
        fd = os.open(path, os.O_RDONLY)
        try:
            offsets, data = call(mod, fd, num_threads, vlen=plan, sizes=(self.offset_size, self.length_size),
                                 base_address=base_address)
        finally:
            os.close(fd)
        return [strings_of(o, d) for o, d in zip(offsets, data)]


HEAP_SIZES = [(8, 8), (4, 4), (8, 4), (2, 2)]


@pytest.mark.parametrize("offset_size, length_size", HEAP_SIZES)
@pytest.mark.parametrize("num_threads", (1, 3))
def test_heap_objects(hdf5, tmp_path, offset_size, length_size, num_threads):
    f = HeapFile(offset_size, length_size)
    a = f.add(collection([(1, b"alpha"), (2, b""), (3, b"x\0\0"), (4, b"12345678"), (9, "é中".encode())],
                         length_size))
    b = f.add(collection([(1, b"bee")], length_size))
    refs = [(a, 1), (a, 2), (a, 3), (b, 1), (a, 3), (0, 1), (a, 0), (a, 5), (a, 70_000), (a, 4), (a, 9),
            (b, 3), (b, 9)]
    plan = f.references(refs)
    expected = [b"alpha", b"", b"x\0", b"bee", b"x\0", b"", b"", b"", b"", b"12345678", "é中".encode(), b"", b""]
    assert f.read(hdf5, tmp_path, [plan], num_threads) == [expected]


def test_heap_addresses_move_by_the_base_address(hdf5, tmp_path):
    f = HeapFile(lead=512 + 64)
    a = f.add(collection([(1, b"moved")], 8))
    plan = f.references([(a - 512, 1), (0, 1)])
    assert f.read(hdf5, tmp_path, [plan], base_address=512) == [[b"moved", b""]]
    with pytest.raises(ValueError, match="base_address moves a global heap address past 2"):
        f.read(hdf5, tmp_path, [plan], base_address=2**64 - 10)


def test_every_address_but_zero_is_a_collection(hdf5, tmp_path):
    """All references at address 0 read no heap; any other address must hold a collection."""
    f = HeapFile()
    plan = f.references([(0, 1)] * 12_000)
    assert f.read(hdf5, tmp_path, [plan], 4) == [[b""] * 12_000]
    plan = f.references([(8, 1)])
    with pytest.raises(ValueError, match="wrong signature"):
        f.read(hdf5, tmp_path, [plan])


def lone_collection(**kw):
    f = HeapFile(length_size=kw.pop("length_size", 8))
    objects = kw.pop("objects", [(1, b"alpha"), (2, b"beta")])
    a = f.add(collection(objects, f.length_size, **kw))
    return f, a


CORRUPT = {
    # name: (build(), references as (collection number or address, index), expected strings or error)
    "collection size 2**64-1": (lambda: lone_collection(size=2**64 - 1), [(1, 1)], EOFError),
    "collection past the end": (lambda: lone_collection(size=10**6), [(1, 1)], EOFError),
    "collection size 0": (lambda: lone_collection(size=0), [(1, 1)], ValueError),
    "collection smaller than its header": (lambda: lone_collection(size=15), [(1, 1)], ValueError),
    "lengths of 4, collection of 12 bytes": (lambda: lone_collection(length_size=4, size=12), [(1, 1)], ValueError),
    "wrong signature": (lambda: lone_collection(signature=b"GCOX"), [(1, 1)], ValueError),
    "version 2": (lambda: lone_collection(version=2), [(1, 1)], ValueError),
    "object size 2**64-1": (lambda: lone_collection(objects=[(1, b"alpha"), (2, b"beta", 2**64 - 1), (3, b"c")]),
                            [(1, 1), (1, 2), (1, 3)], [b"alpha", b"", b""]),
    "object past the collection": (lambda: lone_collection(objects=[(1, b"alpha"), (2, b"beta", 4000)]),
                                   [(1, 2), (1, 1)], [b"", b"alpha"]),
    "no free-space object": (lambda: lone_collection(free_space=False), [(1, 2), (1, 1)], [b"beta", b"alpha"]),
    "missing object index": (lambda: lone_collection(), [(1, 3), (1, 2)], [b"", b"beta"]),
    "shared object": (lambda: lone_collection(), [(1, 2)] * 5, [b"beta"] * 5),
    "index 70,000": (lambda: lone_collection(), [(1, 70_000), (1, 70_000 % 65_536)], [b"", b""]),
    "index 65,537 aliases nothing": (lambda: lone_collection(objects=[(1, b"one")]), [(1, 65_537)], [b""]),
    "index 2**32-1": (lambda: lone_collection(), [(1, 2**32 - 1), (1, 1)], [b"", b"alpha"]),
    "header past the end": (lambda: lone_collection(), [(10**6, 1)], EOFError),
    "address 2**64-1": (lambda: lone_collection(), [(2**64 - 1, 1)], EOFError),
}


@pytest.mark.parametrize("case", list(CORRUPT))
def test_corrupt_heaps(hdf5, tmp_path, case):
    build, refs, expected = CORRUPT[case]
    f, a = build()
    plan = f.references([(a if r == 1 else r, index) for r, index in refs])
    for T in (1, 2):
        if isinstance(expected, list):
            assert f.read(hdf5, tmp_path, [plan], T) == [expected]
        else:
            with pytest.raises(expected):
                f.read(hdf5, tmp_path, [plan], T)


def heap_addresses(blob, offset, n, offset_size=8):
    """The distinct nonzero collection addresses of n references at `offset`, ascending."""
    refs = np.frombuffer(blob, np.uint8, n * (offset_size + 8), offset).reshape(n, -1)
    return sorted({int.from_bytes(r[4:4 + offset_size].tobytes(), "little") for r in refs} - {0})


def set_collection_size(blob, address, size):
    blob[address + 8:address + 16] = le(size, 8)


def h5py_overlap(tmp_path):
    """A file h5py writes, whose first collection is made to reach 8 bytes into the second."""
    path = tmp_path / "overlap.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("s", data=np.array(random_strings(np.random.default_rng(8), 3_000), dtype=object),
                         dtype=h5py.string_dtype())
        plan = (f["s"].id.get_offset(), f["s"].shape[0])
    blob = bytearray(path.read_bytes())
    first, second = heap_addresses(blob, *plan)[:2]
    set_collection_size(blob, first, second - first + 8)
    return blob, [plan], (first, second)


def headers_to_the_end(tmp_path, k=400):
    """k collection headers back to back, each declaring a size that reaches the end
    of the file, and one reference to each: read as given, k times the file."""
    f = HeapFile()
    addresses = [f.add(collection([], 8, free_space=False)) for _ in range(k)]
    f.blob += b"\0" * 4096
    plan = f.references([(a, 1) for a in addresses])
    for a in addresses:
        set_collection_size(f.blob, a, len(f.blob) - a)
    return f.blob, [plan], tuple(addresses[:2])


@pytest.mark.parametrize("make", [h5py_overlap, headers_to_the_end])
def test_overlapping_collections_are_refused(hdf5, tmp_path, make):
    blob, plan, (first, second) = make(tmp_path)
    path = tmp_path / "crafted.bin"
    path.write_bytes(bytes(blob))
    fd = os.open(path, os.O_RDONLY)
    try:
        for T in (1, 3):
            with pytest.raises(ValueError, match=f"^global heap collections at file offsets {first} and "
                                                 f"{second} overlap$"):
                call(hdf5, fd, T, vlen=plan)
    finally:
        os.close(fd)


def test_references_past_the_end(hdf5, tmp_path):
    f, a = lone_collection()
    plan = f.references([(a, 1)] * 3)
    with pytest.raises(EOFError, match="unexpected EOF"):
        f.read(hdf5, tmp_path, [plan], truncate=5)


def test_entries_of_another_collection_are_not_used(hdf5, tmp_path):
    """One thread parses both collections: a reference to an index only the first
    holds must not pick up the first one's object."""
    f = HeapFile()
    a = f.add(collection([(1, b"one"), (2, b"two"), (3, b"three")], 8))
    b = f.add(collection([(1, b"uno")], 8))
    plans = [f.references([(a, 3), (b, 3), (b, 1)]), f.references([(b, 2), (a, 2)])]
    assert f.read(hdf5, tmp_path, plans) == [[b"three", b"", b"uno"], [b"", b"two"]]


def test_mutated_heaps_raise_or_return(hdf5, tmp_path):
    """Bytes of real h5py files' heaps and references flipped at random: every
    call ends in an exception or a result."""
    path = tmp_path / "real.h5"
    rng = np.random.default_rng(11)
    with h5py.File(path, "w") as f:
        f.create_dataset("s", data=np.array(random_strings(rng, 3_000), dtype=object), dtype=h5py.string_dtype())
        f.create_dataset("t", data=np.array(random_strings(rng, 12_000), dtype=object), dtype=h5py.string_dtype())
        plan = [(f[k].id.get_offset(), f[k].shape[0]) for k in ("s", "t")]
        refs = [(o, n * 16) for o, n in plan]
    blob = path.read_bytes()
    addresses = set()
    for o, nbytes in refs:
        addresses |= set(np.frombuffer(blob[o:o + nbytes], np.uint8).reshape(-1, 16)[:, 4:12].copy().view(np.uint64).ravel().tolist())
    regions = refs + [(a, int.from_bytes(blob[a + 8:a + 16], "little")) for a in sorted(addresses) if a]
    target = tmp_path / "mutated.h5"
    outcomes = {"result": 0, "error": 0}
    for trial in range(150):
        mutated = bytearray(blob)
        for _ in range(int(rng.integers(1, 6))):
            start, length = regions[rng.integers(len(regions))]
            pos = start + int(rng.integers(length))
            if rng.random() < 0.3:  # a whole field to an extreme
                mutated[pos:pos + 8] = b"\xff" * 8 if rng.random() < 0.5 else b"\0" * 8
            else:
                mutated[pos] ^= 1 << int(rng.integers(8))
        target.write_bytes(mutated)
        fd = os.open(target, os.O_RDONLY)
        try:
            call(hdf5, fd, int(rng.integers(1, 5)), vlen=plan)
            outcomes["result"] += 1
        except (ValueError, EOFError, OSError, MemoryError):
            outcomes["error"] += 1
        finally:
            os.close(fd)
    assert outcomes["result"] > 0 and outcomes["error"] > 0


# --- the plan rewritten during the call ---------------------------------------

RACE_THREADS = 7
RACE_CHUNK = 512
RACE_NUM_CHUNKS = 6000


def race_plan(tmp_path):
    """A file with string datasets (one split among the threads), fixed arrays
    and 6,000 chunks, and the plan of all of them read with 7 threads. The
    chunks read 64 ranges of the file into 64 places (one range to one place,
    so the result does not depend on which thread comes last), and the file
    runs on for megabytes past them: a chunk read with a size other than the
    planned one writes past its destination."""
    f = HeapFile()
    a = f.add(collection([(k, b"s%d" % k * (k % 5)) for k in range(1, 40)], 8))
    b = f.add(collection([(1, b"other")], 8))
    rng = np.random.default_rng(34)
    vlen = [f.references([(a, int(k)) for k in rng.integers(1, 45, n)] + [(b, 1)]) for n in (49, 12_000, 2, 6)]
    payload = len(f.blob)
    f.blob += rng.integers(0, 256, 4 << 20, dtype=np.uint8).tobytes()
    path = tmp_path / "race.bin"
    path.write_bytes(bytes(f.blob))
    fixed = [garbage(4096, np.uint8) for _ in range(8)]
    n = RACE_NUM_CHUNKS
    chunk_dest = garbage(64 * RACE_CHUNK, np.uint8)
    plan = dict(
        large_fixed_arrays=fixed,
        large_fixed_file_offsets=u64([payload + 4096 * k for k in range(8)]),
        chunk_file_offsets=u64([payload + 2 * RACE_CHUNK * (j % 64) for j in range(n)]),
        chunk_byte_sizes=np.full(n, RACE_CHUNK, U64),
        chunk_destinations=u64([chunk_dest.ctypes.data + RACE_CHUNK * (j % 64) for j in range(n)]),
        chunk_thread_boundaries=u64([n * t // RACE_THREADS for t in range(RACE_THREADS + 1)]),
        vlen_file_offsets=u64([o for o, _ in vlen]), vlen_num_strings=u64([c for _, c in vlen]))
    return path, plan, chunk_dest


def race_read(hdf5, fd, plan):
    """The plan read: the fixed arrays' bytes and the strings (the chunks land
    in the caller's array), or None for a plan that meets the end of the file
    when it is made."""
    try:
        offsets, data = hdf5.read_all_datasets(fd, **plan, length_size=8, offset_size=8,
                                               num_threads=RACE_THREADS)
    except EOFError:
        return None
    return ([a.tobytes() for a in plan["large_fixed_arrays"]],
            [strings_of(o, d) for o, d in zip(offsets, data)])


# Plan array: the first value out of range, where the check has one. Sizes
# and destinations that pass the checks are the caller's to keep within the
# destinations: the contents here are either refused or within them.
RACE_TARGETS = {
    "chunk_thread_boundaries": RACE_NUM_CHUNKS + 1,
    "chunk_byte_sizes": None,
    "chunk_destinations": None,
    "chunk_file_offsets": None,
    "large_fixed_file_offsets": None,
    "vlen_num_strings": 2**32,
    "vlen_file_offsets": None,
}


@pytest.mark.parametrize("target", list(RACE_TARGETS))
def test_plan_rewritten_after_the_checks(hdf5, tmp_path, monkeypatch, target):
    """The call's own Python calls (the interrupt watch's socket pair, made
    after the plan is checked and before the first byte is read) rewrite a
    plan array: the threads read the plan as it was checked, so every
    destination gets what the plan as given puts there."""
    path, plan, chunk_dest = race_plan(tmp_path)
    given = plan[target].copy()
    socketpair = __import__("socket").socketpair
    fd = os.open(path, os.O_RDONLY)
    try:
        expected = race_read(hdf5, fd, plan), chunk_dest.copy()
        assert expected[0] is not None
        for contents in bad_contents(given, RACE_TARGETS[target]):
            def rewriting_socketpair(*args):
                np.copyto(plan[target], contents)
                return socketpair(*args)
            monkeypatch.setattr(hdf5, "socketpair", rewriting_socketpair)
            for a in plan["large_fixed_arrays"] + [chunk_dest]:
                a[...] = 0xA5
            got = race_read(hdf5, fd, plan)
            np.copyto(plan[target], given)
            assert (got, chunk_dest.tobytes()) == (expected[0], expected[1].tobytes())
    finally:
        os.close(fd)


@pytest.mark.parametrize("target", list(RACE_TARGETS))
def test_plan_rewritten_by_another_thread(hdf5, tmp_path, quick_switches, target):
    """A thread writes a plan array while calls run: whatever it leaves, the
    threads never read or write outside the plan that was checked."""
    path, plan, chunk_dest = race_plan(tmp_path)
    fd = os.open(path, os.O_RDONLY)
    try:
        expected = race_read(hdf5, fd, plan), chunk_dest.copy()
        given = plan[target].copy()

        def read_as_given():
            # Each call starts from the plan as given, which passes the checks;
            # the thread's contents meet the reads that follow.
            np.copyto(plan[target], given)
            race_read(hdf5, fd, plan)
        outcomes = while_rewritten(read_as_given, plan[target],
                                   bad_contents(given, RACE_TARGETS[target]), rounds=40)
        assert set(outcomes) <= {"ok", "ValueError"}
        # The plan as given reads the same bytes again.
        chunk_dest[...] = 0
        assert race_read(hdf5, fd, plan) == expected[0]
    finally:
        os.close(fd)
    np.testing.assert_array_equal(chunk_dest, expected[1])


def test_calls_sharing_destinations(hdf5, tmp_path):
    path, plan, chunk_dest = race_plan(tmp_path)
    fd = os.open(path, os.O_RDONLY)
    try:
        race_read(hdf5, fd, plan)
        expected = chunk_dest.copy()
        outcomes = in_threads(lambda: race_read(hdf5, fd, plan), threads=3, rounds=20)
    finally:
        os.close(fd)
    assert all(o == ["ok"] * scaled(20) for o in outcomes)
    np.testing.assert_array_equal(chunk_dest, expected)


# --- the interrupt watch -----------------------------------------------------

INTERRUPT_SCRIPT = """
    import os, signal, tempfile, time
    import numpy as np
    from sorvel.{level} import hdf5
    from interrupts import held_region
    piece = 1 << 25
    path = os.path.join(tempfile.mkdtemp(), "long.bin")
    with open(path, "wb") as f:
        f.write(np.arange(piece // 8, dtype=np.uint64).tobytes())
    fd = os.open(path, os.O_RDONLY)
    T, repeats = 2, 2000
    dests = [np.zeros(piece, np.uint8) for _ in range(T)]
    # Every thread reads the same 32 MiB again and again into its own buffer.
    addresses = np.repeat([d.ctypes.data for d in dests], repeats).astype(np.uint64)
    n = addresses.size
    args = (fd, None, np.zeros(0, np.uint64), np.zeros(n, np.uint64), np.full(n, piece, np.uint64),
            addresses, np.arange(T + 1, dtype=np.uint64) * repeats, np.zeros(0, np.uint64),
            np.zeros(0, np.uint64), 8, 8, T)
    seen = []
    signal.signal(signal.SIGUSR1, lambda *a: seen.append("usr1"))
    one = np.zeros(1, np.uint64)
    hdf5.read_all_datasets(fd, None, one[:0], one, np.full(1, piece, np.uint64), addresses[:1],
                           np.array([0, 1], np.uint64), one[:0], one[:0], 8, 8, 1)
    assert (dests[0].view(np.uint64) == np.arange(piece // 8)).all()
    # SIGUSR1, then SIGINT, reach the read's workers, which wait at their
    # first check point (after a piece) for them. The plan's 4,000 pieces
    # outnumber the bytes that follow: a read that SIGINT does not stop
    # waits for ever.
    interrupts = 0
    with held_region(hdf5, [signal.SIGUSR1, signal.SIGINT]) as held:
        try:
            hdf5.read_all_datasets(*args)
        except KeyboardInterrupt:
            interrupts += 1
    try:
        for _ in range(20):
            time.sleep(0.01)
    except KeyboardInterrupt:
        interrupts += 1
    print("interrupts", interrupts, "seen", seen, "restored", held.restored,
          "wakeup", signal.set_wakeup_fd(-1))
"""


def test_sigint_during_a_long_read(level):
    result = run_python(INTERRUPT_SCRIPT.format(level=level))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["interrupts", "1", "seen", "['usr1']", "restored", "True",
                                     "wakeup", "-1"], result.stdout


def test_call_from_another_thread_leaves_the_wakeup_descriptor(hdf5, tmp_path):
    path = tmp_path / "small.bin"
    payload = np.arange(1000, dtype=np.int64)
    path.write_bytes(payload.tobytes())
    target = garbage(1000, np.int64)
    before = wakeup_fd()
    results = []

    def work():
        fd = os.open(path, os.O_RDONLY)
        try:
            results.append(call(hdf5, fd, 3, fixed=[(target, 0)]))
        finally:
            os.close(fd)

    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert results == [([], [])] and wakeup_fd() == before
    np.testing.assert_array_equal(target, payload)


def test_module_attributes(level, hdf5):
    import socket
    import sys
    assert hdf5.__name__ == f"sorvel.{level}.hdf5" and sys.modules[hdf5.__name__] is hdf5
    assert hdf5.threading is threading and hdf5.set_wakeup_fd is signal.set_wakeup_fd
    assert hdf5.socketpair is socket.socketpair
    assert [k for k in dir(hdf5) if not k.startswith("_")] == ["read_all_datasets", "set_wakeup_fd",
                                                                "socketpair", "threading"]


class RecordingThreading:
    def __init__(self, calls):
        self.calls = calls

    def current_thread(self):
        self.calls.append("current_thread")
        return threading.current_thread()

    def main_thread(self):
        self.calls.append("main_thread")
        return threading.main_thread()


def recording(calls, name, real):
    def replacement(*args):
        calls.append(name)
        return real(*args)
    return replacement


# attribute: (its replacement, given the list of calls; the calls one read makes)
REPLACED_ATTRIBUTES = {
    "threading": (RecordingThreading, ["current_thread", "main_thread"]),
    "socketpair": (lambda calls: recording(calls, "socketpair", __import__("socket").socketpair), ["socketpair"]),
    "set_wakeup_fd": (lambda calls: recording(calls, "set_wakeup_fd", signal.set_wakeup_fd),
                      ["set_wakeup_fd", "set_wakeup_fd"]),
}


@pytest.mark.parametrize("name", list(REPLACED_ATTRIBUTES))
def test_the_watch_calls_what_the_module_attributes_hold(hdf5, monkeypatch, name):
    assert threading.current_thread() is threading.main_thread()
    make, expected = REPLACED_ATTRIBUTES[name]
    calls = []
    monkeypatch.setattr(hdf5, name, make(calls))
    before = wakeup_fd()
    for _ in range(2):
        assert hdf5.read_all_datasets(**args_with()) == ([], [])
    assert calls == expected * 2 and wakeup_fd() == before
