"""hdf5: read_all_datasets against h5py on a file shaped like an annotated
matrix of 1,000,000 cells, with a warm page cache."""
import importlib
import os
import shutil
import tempfile
import numpy as np

import datagen
import harness

NUM_CELLS = 1_000_000
NUM_GENES = 30_000
NUM_COLUMNS = 50
NUM_CHUNKS = 10_000


def counts(nnz, rng):
    """CSR parts of datagen.py's count matrix of NUM_CELLS cells with about `nnz`
    stored entries. A pool of cells is drawn and repeated, so that large files
    are quick to make."""
    pool = 4_000
    X = datagen.realistic_counts(pool, rng, num_genes=NUM_GENES, genes_per_cell=nnz / NUM_CELLS)
    reps = -(-NUM_CELLS // pool)
    lengths = np.tile(np.diff(X.indptr), reps)[:NUM_CELLS]
    indptr = np.zeros(NUM_CELLS + 1, np.int64)
    np.cumsum(lengths, out=indptr[1:])
    indices = np.tile(X.indices, reps)[:indptr[-1]]
    data = np.tile(X.data, reps)[:indptr[-1]]
    return data, indices, indptr


def names(rng):
    bases = np.array(list("ACGT"))
    barcodes = ["".join(b) for b in bases[rng.integers(0, 4, (NUM_CELLS, 16))]]
    cells = [f"{b}-{i % 8 + 1}" for i, b in enumerate(barcodes)]
    genes = [f"GENE{i}" if i % 3 else f"ENSG{i:011d}" for i in range(NUM_GENES)]
    return cells, genes


def write_file(path, h5py, X, cells, genes, rng, chunked):
    data, indices, indptr = X
    with h5py.File(path, "w") as f:
        chunk = dict(chunks=(-(-data.size // (NUM_CHUNKS // 2)),)) if chunked else {}
        f.create_dataset("X/data", data=data, **chunk)
        f.create_dataset("X/indices", data=indices, **chunk)
        f.create_dataset("X/indptr", data=indptr)
        f.create_dataset("obs/_index", data=np.array(cells, dtype=object), dtype=h5py.string_dtype())
        f.create_dataset("var/_index", data=np.array(genes, dtype=object), dtype=h5py.string_dtype())
        for k in range(NUM_COLUMNS):
            col = rng.integers(0, 12, NUM_CELLS).astype(np.int8) if k % 2 else rng.random(NUM_CELLS).astype(np.float32)
            f.create_dataset(f"obs/col{k}", data=col)


def run(report, args):
    import h5py
    hdf5 = importlib.import_module(f"sorvel.{args.level}.hdf5")
    nnz = 400_000_000 if args.large else 100_000_000
    rng = np.random.default_rng(0)
    folder = tempfile.mkdtemp(prefix="bench_hdf5_")
    try:
        X = counts(nnz, rng)
        cells, genes = names(rng)
        paths = {kind: os.path.join(folder, f"{kind}.h5") for kind in ("contiguous", "chunked")}
        for kind, path in paths.items():
            write_file(path, h5py, X, cells, genes, np.random.default_rng(1), kind == "chunked")
        del X
        bandwidth = {t: harness.copy_bandwidth(1 << 30, t) for t in (1, 8)}
        print(f"  {nnz:,} stored entries, files of {os.path.getsize(paths['contiguous']) / 1e9:.2f} GB, "
              f"copy bandwidth {bandwidth[1] / 1e9:.1f} GB/s at 1 thr, {bandwidth[8] / 1e9:.1f} GB/s at 8 thr",
              flush=True)

        def share(nbytes, seconds, threads):
            """Reading a file from the page cache is a copy: set against the copy bandwidth."""
            return (f"{nbytes / seconds / 1e9:.1f} GB/s, {nbytes / seconds / bandwidth[threads]:.0%} of copy "
                    f"{bandwidth[threads] / 1e9:.1f} GB/s")
        U = np.uint64
        none = np.zeros(0, U)

        # Whole contiguous datasets: X and the 50 columns.
        f = h5py.File(paths["contiguous"], "r")
        fd = os.open(paths["contiguous"], os.O_RDONLY)
        fixed = ["X/data", "X/indices", "X/indptr"] + [f"obs/col{k}" for k in range(NUM_COLUMNS)]
        dests = [np.empty(f[n].shape, f[n].dtype) for n in fixed]
        offsets = np.array([f[n].id.get_offset() for n in fixed], U)
        nbytes = sum(d.nbytes for d in dests)
        sizes = f.id.get_create_plist().get_sizes()

        def ours_fixed(t):
            return hdf5.read_all_datasets(fd, dests, offsets, none, none, none, np.zeros(t + 1, U), none, none,
                                          sizes[1], sizes[0], t)

        def h5py_fixed():
            for n, d in zip(fixed, dests):
                f[n].read_direct(d)

        ours_fixed(8)
        expected = [f[n][()] for n in fixed[:3]]
        assert all(np.array_equal(d, e) for d, e in zip(dests, expected))
        del expected
        peer = harness.best_time(h5py_fixed, repeat=3)
        peer_new = harness.best_time(lambda: [f[n][()] for n in fixed], repeat=3)
        for t in (1, 8):
            s = harness.best_time(lambda: ours_fixed(t))
            report.row(f"X + {NUM_COLUMNS} columns, {nbytes / 1e9:.2f} GB, {t} thr", "read_all_datasets", s,
                       "h5py read_direct", peer, share(nbytes, s, t))
        report.row(f"X + {NUM_COLUMNS} columns, 8 thr", "read_all_datasets", s, "h5py dset[()]", peer_new)

        # Strings: cell and gene names.
        for n, label in (("obs/_index", f"{NUM_CELLS:,} cell names"), ("var/_index", f"{NUM_GENES:,} gene names")):
            d = f[n]
            plan = (np.array([d.id.get_offset()], U), np.array([d.shape[0]], U))

            def ours_strings(t):
                return hdf5.read_all_datasets(fd, None, none, none, none, none, np.zeros(t + 1, U), *plan,
                                              sizes[1], sizes[0], t)

            o, b = ours_strings(8)
            o, b = o[0], b[0]
            raw = b.tobytes()
            assert [raw[o[k]:o[k + 1]] for k in range(o.size - 1)] == list(d[()])
            peer_bytes = harness.best_time(lambda: d[()], repeat=3)
            peer_str = harness.best_time(lambda: d.asstr()[()], repeat=3)
            for t in (1, 8):
                s = harness.best_time(lambda: ours_strings(t))
                note = ""
                if t == 8:
                    note = (f"peak memory: ours {harness.peak_rise(lambda: ours_strings(8)) / 1e6:.1f} MB, "
                            f"h5py {harness.peak_rise(lambda: d[()]) / 1e6:.1f} MB")
                report.row(f"{label}, {t} thr", "read_all_datasets", s, "h5py dset[()]", peer_bytes, note)
            report.row(f"{label}, 8 thr", "read_all_datasets", s, "h5py asstr()[()]", peer_str)
        os.close(fd)
        f.close()
        del dests
        os.remove(paths["contiguous"])

        # Chunks: X/data and X/indices in 10^4 chunks, split among threads by bytes.
        f = h5py.File(paths["chunked"], "r")
        fd = os.open(paths["chunked"], os.O_RDONLY)
        chunked = ["X/data", "X/indices"]
        cdests = [np.empty(-(-f[n].shape[0] // f[n].chunks[0]) * f[n].chunks[0], f[n].dtype) for n in chunked]
        plan = []
        for n, dest in zip(chunked, cdests):
            ds = f[n]
            for i in range(ds.id.get_num_chunks()):
                c = ds.id.get_chunk_info(i)
                plan.append((c.byte_offset, c.size, dest.ctypes.data + c.chunk_offset[0] * dest.itemsize))
        c_off, c_size, c_dest = (np.array(col, U) for col in zip(*plan))
        cbytes = int(c_size.sum())

        def boundaries(t):
            ends = np.cumsum(c_size)
            return np.searchsorted(ends, ends[-1] * np.arange(t + 1) / t, side="left").astype(U).clip(0, len(plan))

        def ours_chunks(t):
            b = boundaries(t)
            b[0], b[-1] = 0, len(plan)
            return hdf5.read_all_datasets(fd, None, none, c_off, c_size, c_dest, b, none, none,
                                          sizes[1], sizes[0], t)

        def h5py_chunks():
            for n, d in zip(chunked, cdests):
                f[n].read_direct(d, dest_sel=np.s_[:f[n].shape[0]])

        ours_chunks(8)
        assert np.array_equal(cdests[0][:f["X/data"].shape[0]], f["X/data"][()])
        peer = harness.best_time(h5py_chunks, repeat=3)
        for t in (1, 8):
            s = harness.best_time(lambda: ours_chunks(t))
            report.row(f"X in {len(plan):,} chunks, {cbytes / 1e9:.2f} GB, {t} thr", "read_all_datasets", s,
                       "h5py read_direct", peer, share(cbytes, s, t))
        os.close(fd)
        f.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
