"""hdf5: read_all_datasets against h5py with a warm page cache: an annotated
matrix of about 170 MB read whole into fresh arrays, as a reader does, and a
file shaped like an annotated matrix of 1,000,000 cells. Also the example's
reader on a dense X against CSR of the same counts."""
import importlib
import os
import resource
import shutil
import tempfile
from concurrent.futures import ThreadPoolExecutor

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


def minor_faults(fn, runs=3):
    """Page faults per call of fn() (the process's minor-fault count)."""
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(runs):
        fn()
    return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / runs


def pread_ceiling(fd, nbytes, pool, threads, fresh):
    """A plain parallel pread of the first `nbytes` of the file, one slice per
    thread in pieces of 32 MiB, into a new array (the faults and the zeroing
    of its pages included) or into one already in memory."""
    warm = np.ones(nbytes, np.uint8)

    def read():
        out = np.empty(nbytes, np.uint8) if fresh else warm
        view = memoryview(out)

        def part(t):
            lo, hi = nbytes * t // threads, nbytes * (t + 1) // threads
            while lo < hi:
                lo += os.preadv(fd, [view[lo:min(hi, lo + (1 << 25))]], lo)
        list(pool.map(part, range(threads)))
    return read


def annotated_case(report, h5py, hdf5, folder):
    """The measured case: an annotated matrix of 21,000 cells as an h5py writer
    lays it out (X as a CSR group, obs and var frames with string names,
    numeric and categorical columns), about 170 MB, every dataset read into
    arrays made for the call, as the package's reader makes them."""
    rng = np.random.default_rng(2)
    num_cells = 21_000
    X = datagen.realistic_counts(num_cells, rng, num_genes=NUM_GENES, genes_per_cell=1000)
    bases = np.array(list("ACGT"))
    cells = [f"{''.join(b)}-1" for b in bases[rng.integers(0, 4, (num_cells, 16))]]
    genes = [f"ENSG{i:011d}" for i in range(NUM_GENES)]
    path = os.path.join(folder, "annotated.h5")
    strings = h5py.string_dtype()
    with h5py.File(path, "w") as f:
        X_group = f.create_group("X")
        X_group.attrs["encoding-type"] = "csr_matrix"
        X_group.attrs["shape"] = np.array(X.shape, np.int64)
        X_group.create_dataset("data", data=X.data.astype(np.float32))
        X_group.create_dataset("indices", data=X.indices.astype(np.int32))
        X_group.create_dataset("indptr", data=X.indptr.astype(np.int64))
        f.create_dataset("obs/_index", data=np.array(cells, dtype=object), dtype=strings)
        f.create_dataset("obs/n_genes", data=np.diff(X.indptr).astype(np.int32))
        f.create_dataset("obs/total_counts", data=np.asarray(X.sum(axis=1)).ravel().astype(np.float32))
        f.create_dataset("obs/pct_counts_mt", data=rng.random(num_cells).astype(np.float32) * 10)
        f.create_dataset("obs/leiden/codes", data=rng.integers(0, 12, num_cells).astype(np.int8))
        f.create_dataset("obs/leiden/categories", data=np.array([str(k) for k in range(12)], dtype=object),
                         dtype=strings)
        f.create_dataset("var/_index", data=np.array([f"GENE{i}" for i in range(NUM_GENES)], dtype=object),
                         dtype=strings)
        f.create_dataset("var/gene_ids", data=np.array(genes, dtype=object), dtype=strings)
        f.create_dataset("var/n_cells", data=np.bincount(X.indices, minlength=NUM_GENES).astype(np.int64))
    del X
    size = os.path.getsize(path)
    U = np.uint64
    f = h5py.File(path, "r")
    fd = os.open(path, os.O_RDONLY)
    names = []
    f.visititems(lambda name, node: names.append(name) if isinstance(node, h5py.Dataset) else None)
    fixed = [n for n in names if h5py.check_string_dtype(f[n].dtype) is None]
    vlen = [n for n in names if n not in fixed]
    shapes = [(f[n].shape, f[n].dtype) for n in fixed]
    offsets = np.array([f[n].id.get_offset() for n in fixed], U)
    vlen_plan = (np.array([f[n].id.get_offset() for n in vlen], U), np.array([f[n].shape[0] for n in vlen], U))
    sizes = f.id.get_create_plist().get_sizes()
    none = np.zeros(0, U)

    def ours(t):
        dests = [np.empty(shape, dtype) for shape, dtype in shapes]
        return dests, hdf5.read_all_datasets(fd, dests, offsets, none, none, none, np.zeros(t + 1, U), *vlen_plan,
                                             sizes[1], sizes[0], t)

    def peer():
        return [f[n][()] for n in names]

    dests, (o, b) = ours(8)
    assert all(np.array_equal(d, f[n][()]) for d, n in zip(dests, fixed))
    for n, o_n, b_n in zip(vlen, o, b):
        raw = b_n.tobytes()
        assert [raw[o_n[k]:o_n[k + 1]] for k in range(o_n.size - 1)] == list(f[n][()])
    del dests, o, b
    nbytes = sum(int(np.prod(shape)) * dtype.itemsize for shape, dtype in shapes)
    with ThreadPoolExecutor(8) as pool:
        fresh = {t: pread_ceiling(fd, nbytes, pool, t, True) for t in (1, 8)}
        warm = {t: pread_ceiling(fd, nbytes, pool, t, False) for t in (1, 8)}
        (s1, s8, sp, c1, c8, w1, w8) = harness.interleaved(
            [lambda: ours(1), lambda: ours(8), peer, fresh[1], fresh[8], warm[1], warm[8]])
    faults = minor_faults(lambda: ours(8))
    print(f"  annotated matrix: {size / 1e6:.0f} MB file, {nbytes / 1e6:.0f} MB of fixed-size data, "
          f"{len(vlen)} string datasets; plain pread of as many bytes: into new arrays "
          f"{harness.fmt_time(c1)} at 1 thr, {harness.fmt_time(c8)} at 8 thr; into arrays in memory "
          f"{harness.fmt_time(w1)} at 1 thr, {harness.fmt_time(w8)} at 8 thr", flush=True)
    for t, s, c in ((1, s1, c1), (8, s8, c8)):
        note = f"{nbytes / s / 1e9:.1f} GB/s; plain pread into new arrays {harness.fmt_time(c)}"
        if t == 8:
            note += f"; {faults:,.0f} page faults per call"
        report.row(f"annotated matrix, {size / 1e6:.0f} MB, new arrays, {t} thr", "read_all_datasets", s,
                   "h5py dset[()]", sp, note)
    os.close(fd)
    f.close()
    os.remove(path)


# A child reading a file through the example's reader (or h5py's whole read
# and scipy's conversion, as it read a dense X before): its time, peak and
# what it read (the stored entries and a digest of the CSR arrays), or the
# line the reader refused the file with.
READ_IN_CHILD = """
import sys, time, hashlib
sys.path.insert(0, sys.argv[1])
import importlib, numpy as np
hdf5 = importlib.import_module(f"sorvel.{sys.argv[2]}.hdf5")
import annotated, h5py, scipy.sparse as sp
from layout_checks import LayoutError
start, line = time.perf_counter(), ""
try:
    if sys.argv[4] == "reader":
        data, indices, indptr = annotated.read(hdf5, sys.argv[3], (), 8)[:3]
    elif sys.argv[4].startswith("reader, obs"):             # "reader, obs" on 8 threads, or ", N thr"
        threads = int(sys.argv[4].split(", ")[2].split()[0]) if sys.argv[4].count(",") == 2 else 8
        data, indices, indptr = annotated.read(hdf5, sys.argv[3], ("batch", "cell_type"), threads)[:3]
    elif sys.argv[4] == "anndata":
        import anndata
        m = anndata.read_h5ad(sys.argv[3]).X
        data, indices, indptr = m.data, m.indices, m.indptr
    else:
        with h5py.File(sys.argv[3], "r") as f:
            m = sp.csr_matrix(f["X"][()])
        data, indices, indptr = m.data, m.indices, m.indptr
    count = len(data)
except LayoutError as e:
    count, line = -1, str(e)
seconds = time.perf_counter() - start
# The high-water mark of this process (ru_maxrss keeps the parent's over exec).
peak = next(int(s.split()[1]) * 1024 for s in open("/proc/self/status") if s.startswith("VmHWM:"))
digest = hashlib.sha1()
for a in ((data, indices, indptr) if count >= 0 else ()):
    digest.update(str(a.dtype).encode())
    digest.update(np.ascontiguousarray(a))            # the arrays' own bytes, not a copy
print(seconds, peak, count, digest.hexdigest() if count >= 0 else "-", line)
"""


EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


def _read_in_child(path, level, how, examples=EXAMPLES):
    """(seconds, peak resident bytes, stored entries, digest of the CSR
    arrays, the refusal's line or "") of a read of `path` in a fresh
    interpreter, with the reader of the folder `examples`; -1 entries where
    the reader refused it."""
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-P", "-c", READ_IN_CHILD, examples, level, path, how],
                         capture_output=True, text=True, check=True).stdout.split(maxsplit=4)
    return float(out[0]), int(out[1]), int(out[2]), out[3], out[4].strip() if len(out) > 4 else ""


def _dense_file(h5py, path, X, chunks=None):
    """An annotated matrix of the counts `X` (CSR) as a dense float32 X in
    `chunks` (contiguous for None), written a slab of chunks at a time."""
    import annotated_writer
    cells, genes = X.shape
    with h5py.File(path, "w") as f:
        annotated_writer._attrs(f, "anndata", "0.1.0")
        d = f.create_dataset("X", shape=X.shape, dtype=np.float32, chunks=chunks)
        annotated_writer._attrs(d, "array")
        if chunks is None or chunks[0] < cells:
            for lo in range(0, cells, 1000):
                d[lo:lo + 1000] = X[lo:lo + 1000].toarray()
        else:                                      # chunks of all rows: by columns
            columns = X.tocsc()
            step = 32 * chunks[1]
            for lo in range(0, genes, step):
                d[:, lo:lo + step] = columns[:, lo:lo + step].toarray()
        annotated_writer._frame(f, "obs", [f"obs{i}" for i in range(cells)], {})
        annotated_writer._frame(f, "var", [f"var{i}" for i in range(genes)], {})


def dense_case(report, h5py, level, folder, sizes=((10_000, 5_000), (30_000, 20_000)), density=0.05):
    """A dense X against CSR of the same counts (datagen's, `density` of the
    entries stored), each read by the example's reader into CSR in a child
    process of its own: time and peak resident memory (the interpreter's and
    libraries' included), and h5py's whole read with scipy's conversion."""
    harness.pipeline_example()                     # the example's folder on the path: its writer
    import annotated_writer
    rng = np.random.default_rng(3)
    for cells, genes in sizes:
        X = datagen.realistic_counts(cells, rng, num_genes=genes, genes_per_cell=density * genes)
        paths = {layout: os.path.join(folder, f"{layout}.h5ad") for layout in ("csr", "dense")}
        annotated_writer.write(paths["csr"], X.data, X.indices, X.indptr, X.shape,
                               [f"obs{i}" for i in range(cells)], [f"var{i}" for i in range(genes)], {})
        _dense_file(h5py, paths["dense"], X)
        nnz = X.nnz
        del X
        dense_time, dense_peak, got, dense_digest, _ = _read_in_child(paths["dense"], level, "reader")
        csr_time, csr_peak, expected, csr_digest, _ = _read_in_child(paths["csr"], level, "reader")
        whole_time, whole_peak, _, _, _ = _read_in_child(paths["dense"], level, "whole")
        assert got == expected == nnz and dense_digest == csr_digest
        report.row(f"dense X {cells:,} x {genes:,} float32, {density:.0%} stored ({cells * genes * 4 / 1e9:.1f} GB), "
                   f"read into CSR", "reader, dense X", dense_time, "reader, the same counts as CSR", csr_time,
                   f"peak {dense_peak / 1e9:.2f} GB dense, {csr_peak / 1e9:.2f} GB CSR; read whole by h5py and "
                   f"converted by scipy {harness.fmt_time(whole_time)}, peak {whole_peak / 1e9:.2f} GB")
        for path in paths.values():
            os.remove(path)


def ordinary_case(report, level, folder, sizes=((40_000, 12_000), (100_000, 25_000)), runs=3):
    """Files as anndata writes them (CSR counts of datagen's cell types,
    categorical batch and cell_type), plain and gzip, read by the example's
    reader with both columns on 8 threads and on 4 against anndata.read_h5ad,
    each in a fresh interpreter, medians of `runs` interleaved; the arrays
    each read compared by their digest. SORVEL_BENCH_READER_BEFORE,
    set to another checkout's examples folder, adds that reader's time beside
    (the same files read no slower than before)."""
    import anndata
    import pandas as pd
    before = os.environ.get("SORVEL_BENCH_READER_BEFORE")
    rng = np.random.default_rng(5)
    for cells, genes in sizes:
        X, cell_type = datagen.cell_type_counts(cells, rng, num_genes=genes, genes_per_cell=genes / 16)
        obs = pd.DataFrame({"batch": pd.Categorical(rng.choice(["b0", "b1", "b2"], cells)),
                            "cell_type": pd.Categorical([f"type{t}" for t in cell_type])},
                           index=[f"cell{i}" for i in range(cells)])
        a = anndata.AnnData(X=X.astype(np.float32), obs=obs, var=pd.DataFrame(index=[f"g{j}" for j in range(genes)]))
        nnz = X.nnz
        del X
        for compression in (None, "gzip"):
            path = os.path.join(folder, "ordinary.h5ad")
            a.write_h5ad(path, compression=compression)
            reads = {"ours": lambda: _read_in_child(path, level, "reader, obs"),
                     "ours, 4 thr": lambda: _read_in_child(path, level, "reader, obs, 4 thr"),
                     "anndata": lambda: _read_in_child(path, level, "anndata")}
            if before:
                reads["before"] = lambda: _read_in_child(path, level, "reader, obs", before)
            got = {name: [] for name in reads}
            for _ in range(runs):
                for name, read in reads.items():
                    got[name].append(read())
            assert all(g[2] == nnz for rows in got.values() for g in rows)
            digests = {g[3] for rows in got.values() for g in rows}
            median = {name: float(np.median([g[0] for g in rows])) for name, rows in got.items()}
            peak = {name: max(g[1] for g in rows) for name, rows in got.items()}
            same = "the same arrays" if len(digests) == 1 else f"{len(digests)} different sets of arrays"
            for threads, ours in ((8, "ours"), (4, "ours, 4 thr")):
                note = (f"peak ours {peak[ours] / 1e9:.2f} GB, anndata {peak['anndata'] / 1e9:.2f} GB; {same}"
                        + (f"; the reader before {harness.fmt_time(median['before'])}, peak "
                           f"{peak['before'] / 1e9:.2f} GB" if before and threads == 8 else ""))
                report.row(f"anndata's file, {cells:,} x {genes:,}, {nnz / 1e6:.0f} M entries, "
                           f"{compression or 'not compressed'}, {threads} thr", "reader, X and 2 obs columns",
                           median[ours], "anndata.read_h5ad", median["anndata"], note)
            os.remove(path)
        del a


# Columns of a chunk of all rows: a dense X in chunks far taller than a block.
TALL_WIDE = 16


def tall_case(report, h5py, level, folder, sizes=((30_000, 20_000, 0.05), (40_000, 25_000, 0.08))):
    """A dense X in chunks of all its rows x TALL_WIDE columns (each chunk
    taller than a block, so read in pieces across the columns) against CSR
    of the same counts ((cells, genes, share of the entries stored)), each
    read by the reader in a child process of its own: time, peak resident
    memory, and that both give the same CSR arrays."""
    harness.pipeline_example()
    import annotated_writer
    rng = np.random.default_rng(4)
    for cells, genes, density in sizes:
        X = datagen.realistic_counts(cells, rng, num_genes=genes, genes_per_cell=density * genes)
        paths = {layout: os.path.join(folder, f"{layout}.h5ad") for layout in ("csr", "tall")}
        annotated_writer.write(paths["csr"], X.data, X.indices, X.indptr, X.shape,
                               [f"obs{i}" for i in range(cells)], [f"var{i}" for i in range(genes)], {})
        _dense_file(h5py, paths["tall"], X, (cells, TALL_WIDE))
        nnz = X.nnz
        del X
        tall_time, tall_peak, got, tall_digest, _ = _read_in_child(paths["tall"], level, "reader")
        csr_time, csr_peak, expected, csr_digest, _ = _read_in_child(paths["csr"], level, "reader")
        assert got == expected == nnz and tall_digest == csr_digest
        report.row(f"dense X {cells:,} x {genes:,} float32 in chunks of all rows x {TALL_WIDE} columns, "
                   f"{nnz / (cells * genes):.0%} stored ({cells * genes * 4 / 1e9:.1f} GB), read into CSR",
                   "reader, dense X", tall_time, "reader, the same counts as CSR", csr_time,
                   f"peak {tall_peak / 1e9:.3f} GB dense, {csr_peak / 1e9:.3f} GB CSR "
                   f"({tall_peak / csr_peak - 1:+.1%}); the same CSR arrays")
        for path in paths.values():
            os.remove(path)


def tall_refusal_case(report, h5py, level, folder, shape=(50_000, 200_000), chunks=(4_000, 250)):
    """A dense X declared `shape` float32 in `chunks`, none written, fill
    value 1.0 (a file of a few MB, 40 GB of non-zero values): how soon and at
    what peak the reader refuses it, its first block's entries projected
    over the matrix past this host's memory."""
    harness.pipeline_example()
    import annotated_writer
    path = os.path.join(folder, "filled.h5ad")
    with h5py.File(path, "w") as f:
        annotated_writer._attrs(f, "anndata", "0.1.0")
        d = f.create_dataset("X", shape=shape, dtype=np.float32, chunks=chunks, fillvalue=1.0)
        annotated_writer._attrs(d, "array")
        annotated_writer._frame(f, "obs", [f"obs{i}" for i in range(shape[0])], {})
        annotated_writer._frame(f, "var", [f"var{i}" for i in range(shape[1])], {})
    seconds, peak, count, _, line = _read_in_child(path, level, "reader")
    assert count == -1, "read, not refused"
    report.row(f"dense X {shape[0]:,} x {shape[1]:,} float32 in {chunks[0]:,} x {chunks[1]:,} chunks, fill value 1.0, "
               f"none written ({os.path.getsize(path) / 1e6:.0f} MB file)", "reader, refused", seconds, "-", None,
               f"peak {peak / 1e9:.2f} GB; \"{line.split('; reading')[0]}\"")
    os.remove(path)


def run(report, args):
    import h5py
    hdf5 = importlib.import_module(f"sorvel.{args.level}.hdf5")
    nnz = 400_000_000 if args.large else 100_000_000
    rng = np.random.default_rng(0)
    folder = tempfile.mkdtemp(prefix="bench_hdf5_")
    try:
        annotated_case(report, h5py, hdf5, folder)
        dense_case(report, h5py, args.level, folder)
        tall_case(report, h5py, args.level, folder)
        tall_refusal_case(report, h5py, args.level, folder)
        ordinary_case(report, args.level, folder)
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
        s1, s8, peer, peer_new = harness.interleaved(
            [lambda: ours_fixed(1), lambda: ours_fixed(8), h5py_fixed, lambda: [f[n][()] for n in fixed]], runs=5)
        for t, s in ((1, s1), (8, s8)):
            report.row(f"X + {NUM_COLUMNS} columns, {nbytes / 1e9:.2f} GB, arrays in memory, {t} thr", "read_all_datasets", s,
                       "h5py read_direct", peer, share(nbytes, s, t))
        report.row(f"X + {NUM_COLUMNS} columns, 8 thr", "read_all_datasets", s8, "h5py dset[()]", peer_new)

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
            s1, s8, peer_bytes, peer_str = harness.interleaved(
                [lambda: ours_strings(1), lambda: ours_strings(8), lambda: d[()], lambda: d.asstr()[()]], runs=5)
            for t, s in ((1, s1), (8, s8)):
                note = ""
                if t == 8:
                    note = (f"peak memory: ours {harness.peak_rise(lambda: ours_strings(8)) / 1e6:.1f} MB, "
                            f"h5py {harness.peak_rise(lambda: d[()]) / 1e6:.1f} MB")
                report.row(f"{label}, {t} thr", "read_all_datasets", s, "h5py dset[()]", peer_bytes, note)
            report.row(f"{label}, 8 thr", "read_all_datasets", s8, "h5py asstr()[()]", peer_str)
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
        s1, s8, peer = harness.interleaved([lambda: ours_chunks(1), lambda: ours_chunks(8), h5py_chunks], runs=5)
        for t, s in ((1, s1), (8, s8)):
            report.row(f"X in {len(plan):,} chunks, {cbytes / 1e9:.2f} GB, {t} thr", "read_all_datasets", s,
                       "h5py read_direct", peer, share(cbytes, s, t))
        os.close(fd)
        f.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
