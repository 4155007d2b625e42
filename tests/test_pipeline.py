"""The README's example: the whole analysis on 2,000 generated cells, on the
highest level built here (once, not per level: it is a check that the
modules fit together, each module's own tests cover every level)."""
import importlib.util
import os
import pathlib

import pytest

from conftest import runnable_levels

for needed in ("h5py", "sklearn", "matplotlib"):
    pytest.importorskip(needed)

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "pipeline.py"


def load_example():
    spec = importlib.util.spec_from_file_location("pipeline_example", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.skipif(not runnable_levels(), reason="no level built here runs on this CPU")
def test_pipeline_on_generated_cells(tmp_path):
    pipeline = load_example()
    r = pipeline.run(["--cells", "2000", "--out", str(tmp_path), "--level", runnable_levels()[-1],
                      "--threads", str(min(4, len(os.sched_getaffinity(0)))), "--quiet"])
    # Over seeds 0-4: ARI 0.96 to 0.99, doublet AUROC 0.86 to 0.90, batch mixing
    # 0.47-0.54 before correction and 1.00-1.03 after.
    assert r["ari"] > 0.85, r["ari"]
    assert r["doublet_auroc"] > 0.78, r["doublet_auroc"]
    assert r["mixing_after"] > max(0.85, r["mixing_before"] + 0.3), (r["mixing_before"], r["mixing_after"])
    assert 0 < r["cells_kept"] < r["cells_after_qc"] < r["cells_read"] == 2000
    png = pathlib.Path(r["png"])
    assert png.stat().st_size > 10_000 and png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert not (tmp_path / "generated.h5ad").exists()


# ---------------------------------------------------------------------------
# The example's input checks and reader, on small files written by anndata.

anndata = pytest.importorskip("anndata")
import h5py  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import scipy.sparse as sp  # noqa: E402

LEVEL = runnable_levels()[-1] if runnable_levels() else None
needs_level = pytest.mark.skipif(LEVEL is None, reason="no level built here runs on this CPU")


@pytest.fixture(scope="module")
def pipeline():
    return load_example()


@pytest.fixture(scope="module")
def hdf5():
    return importlib.import_module(f"sorvel.{LEVEL}.hdf5")


def small_counts(cells=40, genes=30, seed=1):
    rng = np.random.default_rng(seed)
    counts = rng.poisson(rng.gamma(0.5, 2.0, (cells, genes))).astype(np.int64)
    counts[0, :3] = [70000, 300, 1]                        # a wide count, exact in float32
    return counts


def small_obs(cells=40):
    rng = np.random.default_rng(2)
    return pd.DataFrame({"patient": pd.Categorical(rng.choice(["p1", "p2", "p3"], cells)),
                         "cell_type": pd.Categorical(rng.choice(["T", "B"], cells))},
                        index=[f"c{i}" for i in range(cells)])


def write(path, X, obs=None, **parts):
    a = anndata.AnnData(X=X, obs=small_obs(X.shape[0]) if obs is None else obs,
                        var=pd.DataFrame(index=[f"g{j}" for j in range(X.shape[1])]))
    for name, value in parts.get("layers", {}).items():
        a.layers[name] = value
    if "raw" in parts:
        raw = anndata.AnnData(X=parts["raw"], obs=a.obs, var=a.var)
        a.raw = raw
    a.write_h5ad(path, compression=parts.get("compression"))
    return path


def read(pipeline, hdf5, path, batch_key="patient", type_key="cell_type"):
    return pipeline.read_input(hdf5, str(path), {"--batch-key": batch_key, "--type-key": type_key}, 2)


def dense(x):
    return sp.csr_matrix((x["data"], x["indices"], x["indptr"]), shape=x["shape"]).toarray()


# Each way a file is refused: (how the file is made, words the message holds).
def _missing(tmp):
    return tmp / "absent.h5ad"


def _folder(tmp):
    (tmp / "folder.h5ad").mkdir()
    return tmp / "folder.h5ad"


def _not_hdf5(tmp):
    (tmp / "text.h5ad").write_text("cell,gene,count\n")
    return tmp / "text.h5ad"


def _compound_obs(tmp):
    path = write(tmp / "old.h5ad", small_counts())
    with h5py.File(path, "a") as f:      # obs as older writers stored it
        del f["obs"]
        f["obs"] = np.array([(b"c0", 1)], dtype=[("_index", "S8"), ("patient", "i4")])
    return path


def _no_x(tmp):
    a = anndata.AnnData(obs=small_obs(), var=pd.DataFrame(index=[f"g{j}" for j in range(30)]))
    a.write_h5ad(tmp / "nox.h5ad")
    return tmp / "nox.h5ad"


def _log_x(tmp):
    return write(tmp / "log.h5ad", np.log1p(small_counts()).astype(np.float32))


def _scaled_x(tmp):
    x = small_counts().astype(np.float64)
    return write(tmp / "scaled.h5ad", sp.csr_matrix((x - x.mean(0)) / (x.std(0) + 1)))


def _unknown_matrix(tmp):
    path = write(tmp / "odd.h5ad", sp.csr_matrix(small_counts()))
    with h5py.File(path, "a") as f:
        f["X"].attrs["encoding-type"] = "awkward-array"
    return path


REFUSED = [
    ("missing", _missing, {}, ["no such file"]),
    ("folder", _folder, {}, ["is a folder"]),
    ("not HDF5", _not_hdf5, {}, ["not an HDF5 file"]),
    ("compound obs", _compound_obs, {}, ["obs is a compound dataset", "re-saving it with a current anndata"]),
    ("no X", _no_x, {}, ["no X matrix", "re-saving"]),
    ("unknown X encoding", _unknown_matrix, {}, ["'awkward-array'", "re-saving"]),
    ("batch key case", lambda t: write(t / "k.h5ad", small_counts()), {"batch_key": "Patient"},
     ["--batch-key 'Patient' is not an obs column", "did you mean 'patient'", "patient, cell_type"]),
    ("type key", lambda t: write(t / "k.h5ad", small_counts()), {"type_key": "no_such_column"},
     ["--type-key 'no_such_column' is not an obs column", "patient, cell_type"]),
    ("log X, no counts", _log_x, {}, ["X holds non-integer values", "raw counts"]),
    ("scaled X, no counts", _scaled_x, {}, ["X holds negative values"]),
]


@needs_level
@pytest.mark.parametrize("make, keys, words", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_input_refused_with_one_line(pipeline, hdf5, tmp_path, make, keys, words):
    path = make(tmp_path)
    with pytest.raises(pipeline.InputError) as e:
        read(pipeline, hdf5, path, **keys)
    message = str(e.value)
    assert "\n" not in message
    for w in words:
        assert w in message, message


@needs_level
def test_refusal_is_exit_status_2_without_traceback(tmp_path):
    import subprocess
    import sys
    path = write(tmp_path / "k.h5ad", small_counts())
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, str(EXAMPLE), str(path), "--batch-key", "Patient", "--level", LEVEL,
                        "--out", str(tmp_path), "--threads", "2"], capture_output=True, text=True, env=env)
    assert r.returncode == 2, r.stderr
    assert r.stderr.strip().count("\n") == 0 and "Traceback" not in r.stderr, r.stderr
    assert "'Patient' is not an obs column" in r.stderr


# What a current anndata writes, each read back as the counts and obs columns
# anndata itself reads from the same file.
COUNTS = small_counts()
READ = [
    ("csr float32 gzip", lambda: dict(X=sp.csr_matrix(COUNTS.astype(np.float32)), compression="gzip"), "X"),
    ("csc int32", lambda: dict(X=sp.csc_matrix(COUNTS.astype(np.int32))), "X"),
    ("dense int16", lambda: dict(X=COUNTS.astype(np.int16)), "X"),
    ("dense uint16", lambda: dict(X=COUNTS.astype(np.uint16)), "X"),
    ("csr uint8", lambda: dict(X=sp.csr_matrix(np.minimum(COUNTS, 255).astype(np.uint8))), "X"),
    ("csr int64 float64", lambda: dict(X=sp.csr_matrix(COUNTS.astype(np.float64))), "X"),
    ("log X, counts layer", lambda: dict(X=sp.csr_matrix(np.log1p(COUNTS).astype(np.float32)),
                                         layers={"counts": sp.csr_matrix(COUNTS.astype(np.float32))}),
     "layers/counts"),
    ("log X, raw counts", lambda: dict(X=sp.csr_matrix(np.log1p(COUNTS).astype(np.float32)),
                                       raw=sp.csc_matrix(COUNTS.astype(np.int32))), "raw/X"),
]


@needs_level
@pytest.mark.parametrize("make, source", [r[1:] for r in READ], ids=[r[0] for r in READ])
def test_counts_read_from_every_layout(pipeline, hdf5, tmp_path, make, source):
    parts = make()
    X = parts.pop("X")
    path = write(tmp_path / "f.h5ad", X, **parts)
    x = read(pipeline, hdf5, path)
    expected = np.asarray(X.todense() if sp.issparse(X) else X) if source == "X" else COUNTS
    assert x["data"].dtype == np.float32
    np.testing.assert_array_equal(dense(x), expected)
    assert x["counts_from"] == source
    assert (x["note"] is None) == (source == "X")
    if source != "X":
        assert source in x["note"] and "X holds non-integer values" in x["note"]


def _column_frame(cells=12):
    nan = None
    return pd.DataFrame({
        "categorical": pd.Categorical(["a", "b", nan, "a"] * (cells // 4)),
        "nullable_int": pd.array([1, 2, nan, 7] * (cells // 4), dtype="Int64"),
        "nullable_bool": pd.array([True, nan, False, True] * (cells // 4), dtype="boolean"),
        "nullable_str": pd.array([f"s{i % 5}" if i % 3 else nan for i in range(cells)], dtype="string"),
        "plain_str": np.array([f"u{i}" for i in range(cells)], dtype=object),
        "plain_int": np.arange(cells) % 3,
    }, index=[f"c{i}" for i in range(cells)])


@needs_level
@pytest.mark.parametrize("column", list(_column_frame().columns))
def test_obs_columns_as_anndata_writes_them(pipeline, hdf5, tmp_path, column):
    obs = _column_frame()
    anndata.settings.allow_write_nullable_strings = True
    a = anndata.AnnData(X=sp.csr_matrix(np.ones((12, 3), np.float32)), obs=obs)
    a.write_h5ad(tmp_path / "c.h5ad", convert_strings_to_categoricals=False)
    x = read(pipeline, hdf5, tmp_path / "c.h5ad", batch_key=column, type_key=None)
    codes, names = x["obs"][column]
    # anndata's own reading of the column is the reference.
    back = anndata.read_h5ad(tmp_path / "c.h5ad").obs[column]
    missing = np.asarray(back.isna())
    np.testing.assert_array_equal(codes < 0, missing)
    got = np.array(names, dtype=object)[codes[~missing]]
    np.testing.assert_array_equal(got.astype(str), np.asarray(back[~missing]).astype(str))


def test_multiresolution_skips_the_resolutions_refused(pipeline):
    class Leiden:
        """leiden_multiresolution refusing the whole call when 2.0 is among the resolutions."""
        @staticmethod
        def leiden_multiresolution(data, indices, indptr, nb, labels, counts, resolutions, size, seed, T):
            if 2.0 in resolutions:
                raise ValueError("every cell ended up in a cluster by itself (resolution = 2.0)")
            labels[:] = (np.arange(labels.shape[1]) % (1 + np.round(resolutions[:, None] * 4))).astype(np.uint32)
            counts[:] = 1 + np.round(resolutions * 4)
    notes = []
    out = pipeline.multiresolution(Leiden, (None, None, None), np.zeros((9, 3), np.uint32), [0.25, 0.5, 1.0, 2.0],
                                   0, 1, notes.append)
    assert sorted(out) == [0.25, 0.5, 1.0]
    assert [c for _, c in out.values()] == [2, 3, 5]
    assert notes == ["resolution 2 skipped: every cell ended up in a cluster by itself (resolution = 2.0)"]


@pytest.mark.parametrize("count", [3, 8, 10, 14, 20, 30, 60, 61, 200])
def test_palette_colours_never_repeat(pipeline, count):
    colours = pipeline.palette(count)
    assert colours.shape == (count, 4)
    assert len({tuple(np.round(c, 4)) for c in colours}) == count


# ---------------------------------------------------------------------------
# The whole example on small files: every step that cannot run on them is
# skipped with a line, and the report is printed.

def tiny_file(path, cells, batches, seed=0):
    sys_path = str(EXAMPLE.parent)
    import sys
    if sys_path not in sys.path:
        sys.path.insert(0, sys_path)
    import simulated
    g = simulated.generate(cells, 2000, num_batches=batches, seed=seed, threads=2)
    X = sp.csr_matrix((g["data"], g["indices"], g["indptr"]), shape=(cells, 2000)).tocsc()
    obs = pd.DataFrame({"batch": pd.Categorical(np.array(g["batch_names"])[g["batch"]]),
                        "cell_type": pd.Categorical(np.array(g["type_names"])[g["cell_type"]])},
                       index=g["cell_names"])
    anndata.AnnData(X=X, obs=obs, var=pd.DataFrame(index=g["gene_names"])).write_h5ad(path, compression="gzip")
    return path


@needs_level
@pytest.mark.parametrize("cells, batches", [(260, 14), (60, 6)])
def test_whole_example_on_a_tiny_file(pipeline, tmp_path, capsys, cells, batches):
    path = tiny_file(tmp_path / "tiny.h5ad", cells, batches)
    pipeline.main([str(path), "--batch-key", "batch", "--type-key", "cell_type", "--out", str(tmp_path),
                   "--level", LEVEL, "--threads", "2"])
    out = capsys.readouterr().out
    assert "Report" in out and "total time" in out
    assert "infx" not in out and "nan" not in out
    # No pseudobulk sample of ten cells in one cluster and batch: no TMM line.
    assert "TMM factors and pseudobulk fold changes skipped" in out
    assert "TMM factors of the" not in out


@needs_level
def test_same_report_on_any_thread_count(pipeline, tmp_path):
    # Our modules' thread count and the libraries' (BLAS, scikit-learn's
    # OpenMP) both differ between the two runs.
    from threadpoolctl import threadpool_limits
    results = []
    for t, library_threads in ((1, 1), (3, None)):
        with threadpool_limits(library_threads):
            results.append(pipeline.run(["--cells", "1500", "--genes", "3000", "--out", str(tmp_path / str(t)),
                                         "--level", LEVEL, "--threads", str(t), "--quiet"]))
    for key in ("clusters", "clusters_by_resolution", "ari", "ari_by_resolution", "mixing_before",
                "mixing_after", "tmm_range", "markers", "doublets_called"):
        assert results[0][key] == results[1][key], key


@pytest.mark.parametrize("step", ["principal_components", "harmony_centroids"])
def test_library_steps_whatever_the_library_threads(pipeline, step):
    # Unlimited, scikit-learn's PCA and KMeans give results apart by ~1e-2
    # here between 1 and 8 threads.
    from threadpoolctl import threadpool_limits
    rng = np.random.default_rng(0)
    if step == "principal_components":
        L = rng.normal(size=(20000, 30)) @ rng.normal(size=(30, 1000)) + rng.normal(size=(20000, 1000))
        call = lambda: pipeline.principal_components(L.astype(np.float32), 50, 0)
    else:
        Z = rng.normal(size=(20, 50))[rng.integers(0, 20, 20000)] + rng.normal(size=(20000, 50))
        Z = (Z / np.linalg.norm(Z, axis=1, keepdims=True)).astype(np.float32)
        call = lambda: pipeline.harmony_centroids(Z, 100, 0)
    results = []
    for threads in (1, 2, 8):
        with threadpool_limits(threads):
            results.append(call())
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])


# ---------------------------------------------------------------------------
# Damaged and unusual files: a small file written by anndata, then one change
# made with h5py or by patching bytes. Each ends in the file's report or in
# one line naming the problem, never a signal, a traceback or a report on
# values the file does not hold.

CELLS, GENES, CHUNK = 300, 200, 4000


def base_parts():
    rng = np.random.default_rng(5)
    counts = rng.poisson(1.5, (CELLS, GENES)).astype(np.float32)
    obs = pd.DataFrame({"batch": pd.Categorical(rng.choice(["b0", "b1", "b2"], CELLS)),
                        "cell_type": pd.Categorical(rng.choice(["T", "B"], CELLS))},
                       index=[f"cell{i}" for i in range(CELLS)])
    return counts, obs, pd.DataFrame(index=[f"G{j:03d}" for j in range(GENES)])


def base_file(path, layout="csr", chunked=True):
    """A valid file of counts (X/data and X/indices in chunks of CHUNK values
    when `chunked`, the last one partial, as h5py stores a resizable
    dataset)."""
    counts, obs, var = base_parts()
    X = {"csr": sp.csr_matrix, "csc": sp.csc_matrix, "dense": np.asarray}[layout](counts)
    anndata.AnnData(X=X, obs=obs, var=var).write_h5ad(path)
    if chunked and layout != "dense":
        with h5py.File(path, "a") as f:
            for part in ("data", "indices"):
                values = f["X"][part][()]
                del f["X"][part]
                f["X"].create_dataset(part, data=values, chunks=(CHUNK,), maxshape=(None,))
    return path


def replace(group, name, data, **kw):
    """Dataset `name` of `group` rewritten with `data`, keeping its attributes."""
    attrs = dict(group[name].attrs)
    del group[name]
    d = group.create_dataset(name, data=data, **kw)
    for k, v in attrs.items():
        d.attrs[k] = v


def chunk_key(path, name, k):
    """File position of chunk k's key in the chunk index (a version-1 B-tree:
    stored size u32, filter mask u32, then the chunk's coordinates and its
    address), found by the chunk's address preceded by its size."""
    with h5py.File(path, "r") as f:
        c = f[name].id.get_chunk_info(k)
    raw = pathlib.Path(path).read_bytes()
    address = np.uint64(c.byte_offset).tobytes()
    found = [p for p in range(len(raw)) if raw.startswith(address, p) and p >= 24
             and np.frombuffer(raw[p - 24:p - 20], "<u4")[0] == c.size]
    assert len(found) == 1, found
    return found[0] - 24


def patch(path, position, value, dtype):
    with open(path, "r+b") as fh:
        fh.seek(position)
        fh.write(np.array(value, dtype).tobytes())


def with_h5py(change, layout="csr", **base):
    def make(path):
        base_file(path, layout, **base)
        with h5py.File(path, "a") as f:
            change(f)
        return path
    return make


def with_bytes(change, layout="csr"):
    def make(path):
        base_file(path, layout)
        change(path)
        return path
    return make


def _chunk_size(name, which, size):
    def change(path):
        with h5py.File(path, "r") as f:
            k = f[name].id.get_num_chunks() - 1 if which == "last" else which
        patch(path, chunk_key(path, name, k), size, "<u4")
    return change


def _chunk_field(name, k, field, value):
    def change(path):
        patch(path, chunk_key(path, name, k) + field, value, "<u8")
    return change


def _log_and_layer(change):
    """X of log values, the counts in layers/counts, which `change` damages."""
    def make(path):
        counts, obs, var = base_parts()
        counts = sp.csr_matrix(counts)
        a = anndata.AnnData(X=counts.log1p(), obs=obs, var=var, layers={"counts": counts})
        a.write_h5ad(path)
        with h5py.File(path, "a") as f:
            change(f)
        return path
    return make


def _set(path_in_file, index, value):
    def change(f):
        f[path_in_file][index] = value
    return change


def _as_group(where, name):
    def change(f):
        del f[where][name]
        f[where].create_group(name)
    return change


def _retyped(where, name, convert):
    return lambda f: replace(f[where], name, convert(f[where][name][()]))


def _record_length(path):
    """The first var name's string record claims 2**31 bytes."""
    with h5py.File(path, "r") as f:
        offset = f["var/_index"].id.get_offset()
    patch(path, offset, 2**31, "<u4")


def _record_address(path):
    with h5py.File(path, "r") as f:
        offset = f["var/_index"].id.get_offset()
    patch(path, offset + 4, 2**40, "<u8")


def _truncated_eof_patched(path):
    size = os.path.getsize(path) // 2
    os.truncate(path, size)
    patch(path, 40, size, "<u8")


def _zeroed_indices(path):
    with h5py.File(path, "r") as f:
        c = f["X/indices"].id.get_chunk_info(2)
    with open(path, "r+b") as fh:
        fh.seek(c.byte_offset)
        fh.write(b"\0" * c.size)


def _unwritten_indptr_chunk(f):
    indptr = f["X/indptr"][()]
    del f["X/indptr"]
    d = f["X"].create_dataset("indptr", shape=indptr.shape, dtype=indptr.dtype, chunks=(50,), fillvalue=0)
    d[:100], d[150:] = indptr[:100], indptr[150:]


def _nullable_batch(values, mask):
    def change(f):
        del f["obs/batch"]
        g = f["obs"].create_group("batch")
        g.attrs["encoding-type"], g.attrs["encoding-version"] = "nullable-integer", "0.1.0"
        g.create_dataset("values", data=values)
        g.create_dataset("mask", data=mask)
    return change


def _plain_batch(values):
    def change(f):
        del f["obs/batch"]
        f["obs"].create_dataset("batch", data=values)
    return change


def _soft_link_loop(f):
    del f["X"]
    f["X"] = h5py.SoftLink("/X")


def _missing_external(f):
    del f["X"]
    f["X"] = h5py.ExternalLink("no-such-file.h5ad", "/X")


def _float(a):
    return a.astype(np.float64)


# (name, how the file is made, words the one line holds)
DAMAGED = [
    # The chunk index: each chunk's stored size, place and address.
    ("chunk larger, last of indices", with_bytes(_chunk_size("X/indices", "last", CHUNK * 4 + 8192)),
     ["X/indices's chunk at row", "stored as 24,192 bytes, not the 16,000"]),
    ("chunk larger, last of data", with_bytes(_chunk_size("X/data", "last", 200_000)), ["stored as 200,000"]),
    ("chunk larger, in the middle", with_bytes(_chunk_size("X/data", 3, CHUNK * 8)), ["X/data's chunk at row 12,000"]),
    ("chunk smaller", with_bytes(_chunk_size("X/data", 3, 100)), ["stored as 100 bytes"]),
    ("chunk at another chunk's place", with_bytes(_chunk_field("X/data", 3, 8, 4 * CHUNK)),
     ["places a chunk at (16000,)", "not the start of a chunk of its own"]),
    ("chunk address past the end", with_bytes(_chunk_field("X/data", 3, 24, 2**40)),
     ["X/data: its chunk at row 12,000 reaches past the end of the file"]),
    ("unwritten indptr chunk", with_h5py(_unwritten_indptr_chunk), ["X/indptr decreases", "to 0 (at offset 100)"]),
    # The matrix as read.
    ("CSC row index past the cells", with_h5py(_set("X/indices", 5, CELLS + 100), "csc"),
     ["X/indices holds 400, outside the 300 cells"]),
    ("gene index past the genes", with_h5py(_set("X/indices", 7, GENES)), ["holds 200, outside the 200 genes"]),
    ("negative gene index", with_h5py(_set("X/indices", 7, -1)), ["holds -1, outside the 200 genes"]),
    ("indptr past the values", with_h5py(_set("X/indptr", -1, 10**6)), ["X/indptr holds 1,000,000, past its"]),
    ("CSC indptr past the values", with_h5py(_set("X/indptr", GENES, 10**6), "csc"), ["past its"]),
    ("decreasing indptr", with_h5py(_set("X/indptr", 20, 0)), ["X/indptr decreases", "(at offset 20)"]),
    ("indptr from 100", with_h5py(_set("X/indptr", 0, 100)), ["X/indptr starts at 100, not 0"]),
    ("indptr from -100", with_h5py(_set("X/indptr", 0, -100)), ["X/indptr starts at -100, not 0"]),
    ("layer indptr from 100", _log_and_layer(_set("layers/counts/indptr", 0, 100)),
     ["layers/counts/indptr starts at 100, not 0"]),
    ("CSC indptr from 100", with_h5py(_set("X/indptr", 0, 100), "csc"), ["X/indptr starts at 100"]),
    ("indptr one short", with_h5py(_retyped("X", "indptr", lambda a: a[:-1])), ["holds 300 offsets for 300 rows"]),
    ("fewer values than indices", with_h5py(_retyped("X", "data", lambda a: a[:-10])), ["values but"]),
    ("a gene twice in a cell", with_bytes(_zeroed_indices), ["X stores gene 0 twice in row"]),
    # Index, offset and code datasets must be integers.
    ("float indices", with_h5py(_retyped("X", "indices", lambda a: _float(a) - 0.5)),
     ["X/indices is stored as float64, not as integers"]),
    ("float indptr", with_h5py(_retyped("X", "indptr", _float)), ["X/indptr is stored as float64"]),
    ("float codes", with_h5py(_retyped("obs/batch", "codes", _float)), ["obs/batch/codes is stored as float64"]),
    ("bool data", with_h5py(_retyped("X", "data", lambda a: a > 0)), ["X/data is stored as bool, not as numbers"]),
    # Groups where datasets belong, and shapes.
    ("X/data a group", with_h5py(_as_group("X", "data")), ["X/data is a group where a dataset belongs"]),
    ("X/indptr a group", with_h5py(_as_group("X", "indptr")), ["X/indptr is a group"]),
    ("layer data a group", _log_and_layer(_as_group("layers/counts", "data")),
     ["layers/counts/data is a group"]),
    ("codes a group", with_h5py(_as_group("obs/batch", "codes")), ["obs/batch/codes is a group"]),
    ("categories a group", with_h5py(_as_group("obs/batch", "categories")), ["obs/batch/categories is a group"]),
    ("scalar shape", with_h5py(lambda f: f["X"].attrs.__setitem__("shape", CELLS)),
     ["X has no two-dimensional shape attribute"]),
    ("negative shape", with_h5py(lambda f: f["X"].attrs.__setitem__("shape", np.array([-CELLS, GENES]))),
     ["is not two whole numbers"]),
    # obs columns against the cells.
    ("codes longer", with_h5py(_retyped("obs/batch", "codes", lambda a: np.concatenate([a, a[:50]]))),
     ["obs/batch/codes holds 350 values for 300 cells"]),
    ("codes shorter", with_h5py(_retyped("obs/cell_type", "codes", lambda a: a[:-50])),
     ["obs/cell_type/codes holds 250 values for 300 cells"]),
    ("plain column longer", with_h5py(_plain_batch(np.arange(CELLS + 60) % 3)), ["obs/batch holds 360 values"]),
    ("plain column shorter", with_h5py(_plain_batch(np.arange(CELLS - 60) % 3)), ["obs/batch holds 240 values"]),
    ("nullable mask shorter", with_h5py(_nullable_batch(np.arange(CELLS) % 3, np.zeros(CELLS - 1, bool))),
     ["obs/batch/mask holds 299 values for 300 cells"]),
    ("nullable 2-d", with_h5py(_nullable_batch((np.arange(CELLS) % 3)[:, None], np.zeros((CELLS, 1), bool))),
     ["obs/batch/values is not a vector (2 dimensions)"]),
    ("categories repeated", with_h5py(_retyped("obs/batch", "categories",
                                                lambda a: np.array(["b0", "b0", "b2"], dtype=object))),
     ["obs column 'batch' names a category twice"]),
    # Strings whose record and heap disagree.
    ("string length in its record", with_bytes(_record_length), ["var/_index: string 0 is 2,147,483,648 bytes long"]),
    # The last net: h5py's and the reader's own errors, as one line.
    ("string address past the end", with_bytes(_record_address), ["cannot be read", "EOFError"]),
    ("soft-link loop", with_h5py(_soft_link_loop), ["cannot be read", "RuntimeError", "too many links"]),
    ("external link to no file", with_h5py(_missing_external), ["cannot be read", "KeyError"]),
    ("truncated, end patched", with_bytes(_truncated_eof_patched), ["cannot be read"]),
]


@needs_level
@pytest.mark.parametrize("make, words", [r[1:] for r in DAMAGED], ids=[r[0] for r in DAMAGED])
def test_damaged_file_refused_with_one_line(pipeline, hdf5, tmp_path, make, words):
    path = make(tmp_path / "damaged.h5ad")
    with pytest.raises(pipeline.InputError) as e:
        read(pipeline, hdf5, path, batch_key="batch")
    message = str(e.value)
    assert "\n" not in message and message.startswith(str(path)), message
    for w in words:
        assert w in message, message


# Before the checks these ended in a signal (an overrun heap, a segfault in
# the conversion to CSR) or a traceback: as a program, each now ends with one
# line on stderr and exit status 2.
AS_PROGRAM = ["chunk larger, last of indices", "X/data a group", "codes a group", "soft-link loop",
              "gene index past the genes", "scalar shape"]


@needs_level
@pytest.mark.parametrize("name", AS_PROGRAM)
def test_damaged_file_ends_with_exit_status_2(tmp_path, name):
    import subprocess
    import sys
    make = dict((r[0], r[1]) for r in DAMAGED)[name]
    path = make(tmp_path / "damaged.h5ad")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, str(EXAMPLE), str(path), "--batch-key", "batch", "--type-key",
                        "cell_type", "--level", LEVEL, "--out", str(tmp_path), "--threads", "4"],
                       capture_output=True, text=True, env=env)
    assert r.returncode == 2, (r.returncode, r.stderr)
    assert r.stderr.strip().count("\n") == 0 and "Traceback" not in r.stderr, r.stderr
    assert r.stderr.startswith("pipeline.py: "), r.stderr


def _h5py_names(d):
    return [v.decode() if isinstance(v, bytes) else str(v) for v in d.asstr()[()]] \
        if h5py.check_string_dtype(d.dtype) else [str(v) for v in d[()].tolist()]


def _unwritten_data_chunk(f):
    data = f["X/data"][()]
    del f["X/data"]
    d = f["X"].create_dataset("data", shape=data.shape, dtype=data.dtype, chunks=(CHUNK,), fillvalue=7.0)
    d[:CHUNK], d[2 * CHUNK:] = data[:CHUNK], data[2 * CHUNK:]


def _fixed_strings(f):
    replace(f["obs"], "_index", f["obs/_index"][()].astype("S12"))
    replace(f["var"], "_index", f["var/_index"][()].astype("S16"))
    codes, categories = f["obs/batch/codes"][()], f["obs/batch/categories"][()]
    del f["obs/batch"]
    f["obs"].create_dataset("batch", data=np.array(categories, "S2")[codes])


def _external_x(other):
    def change(f):
        del f["X"]
        f["X"] = h5py.ExternalLink(str(other), "/X")
    return change


def _numeric_var_names(f):
    replace(f["var"], "_index", np.arange(GENES) + 1000)


READ_AS_H5PY = [
    ("unwritten data chunk, fill value 7", lambda t: with_h5py(_unwritten_data_chunk)(t / "f.h5ad")),
    ("fixed-length strings", lambda t: with_h5py(_fixed_strings)(t / "f.h5ad")),
    ("numeric var names", lambda t: with_h5py(_numeric_var_names)(t / "f.h5ad")),
    # The other file's counts differ from this one's, which are gone.
    ("X an external link", lambda t: with_h5py(_external_x(base_file(t / "other.h5ad", "csc")),
                                               chunked=False)(t / "f.h5ad")),
    ("dense, chunked by rows", lambda t: with_h5py(lambda f: replace(f, "X", f["X"][()] * 2, chunks=(7, GENES)),
                                                   "dense")(t / "f.h5ad")),
]


@needs_level
@pytest.mark.parametrize("make", [r[1] for r in READ_AS_H5PY], ids=[r[0] for r in READ_AS_H5PY])
def test_unusual_files_read_as_h5py_reads_them(pipeline, hdf5, tmp_path, make):
    path = make(tmp_path)
    x = read(pipeline, hdf5, path, batch_key="batch")
    with h5py.File(path, "r") as f:
        X = f["X"]
        if isinstance(X, h5py.Dataset):
            expected = X[()]
        else:
            kind = sp.csr_matrix if X.attrs["encoding-type"] == "csr_matrix" else sp.csc_matrix
            expected = kind((X["data"][()], X["indices"][()], X["indptr"][()]), shape=tuple(X.attrs["shape"]))
            expected = expected.toarray()
        cells, genes = _h5py_names(f["obs/_index"]), _h5py_names(f["var/_index"])
        b = f["obs/batch"]
        batch = (np.array(_h5py_names(b["categories"]), object)[b["codes"][()]] if isinstance(b, h5py.Group)
                 else np.array(_h5py_names(b), object))
    np.testing.assert_array_equal(dense(x), expected)
    assert list(x["cell_names"]) == cells and list(x["gene_names"]) == genes
    codes, names = x["obs"]["batch"]
    assert list(np.array(names, object)[codes]) == list(batch)


# ---------------------------------------------------------------------------
# Genes without a count anywhere, and the quality-control thresholds.

def generated_file(path, genes_without_counts=0, cells=700, genes=1000):
    """Generated counts; `genes_without_counts` all-zero genes are put among
    the others (their order kept) at random places."""
    sys_path = str(EXAMPLE.parent)
    import sys
    if sys_path not in sys.path:
        sys.path.insert(0, sys_path)
    import simulated
    g = simulated.generate(cells, genes, num_types=4, num_batches=2, seed=3, threads=2)
    X = sp.csr_matrix((g["data"], g["indices"], g["indptr"]), shape=(cells, genes)).tocsc()
    names = np.array(g["gene_names"], object)
    if genes_without_counts:
        total = genes + genes_without_counts
        slots = np.sort(np.random.default_rng(0).choice(total, genes, replace=False))
        order = np.full(total, -1)
        order[slots] = np.arange(genes)
        X = sp.hstack([X, sp.csc_matrix((cells, 1), dtype=X.dtype)]).tocsc()[:, order]
        names = np.where(order >= 0, names[np.maximum(order, 0)],
                         np.array([f"EMPTY{j}" for j in range(total)], object))
    obs = pd.DataFrame({"batch": pd.Categorical(np.array(g["batch_names"])[g["batch"]]),
                        "cell_type": pd.Categorical(np.array(g["type_names"])[g["cell_type"]])},
                       index=g["cell_names"])
    anndata.AnnData(X=sp.csr_matrix(X), obs=obs, var=pd.DataFrame(index=names)).write_h5ad(path)
    return path


@needs_level
def test_genes_without_counts_leave_the_report_unchanged(pipeline, tmp_path):
    results = []
    for extra in (0, 500):
        path = generated_file(tmp_path / f"g{extra}.h5ad", extra)
        results.append(pipeline.run([str(path), "--batch-key", "batch", "--type-key", "cell_type", "--out",
                                     str(tmp_path), "--level", LEVEL, "--threads", "2", "--quiet"]))
    assert "tmm_range" in results[0]
    for key in ("cells_after_qc", "cells_kept", "hvg", "clusters", "clusters_by_resolution", "ari",
                "mixing_before", "mixing_after", "tmm_range", "markers"):
        assert results[0][key] == results[1][key], key


def test_tmm_reference_over_the_genes_with_counts(pipeline):
    rng = np.random.default_rng(4)
    pseudobulk = rng.negative_binomial(2, 0.05, (6, 300)).astype(np.uint32)
    pseudobulk[:, rng.choice(300, 40, replace=False)] = 0      # genes no sample has
    library = pseudobulk.sum(axis=1, dtype=np.uint64)
    # By hand: each sample's upper quartile over the 260 genes with counts.
    counted = pseudobulk.any(axis=0)
    ordered = [np.sort(row[counted] / float(s)) for row, s in zip(pseudobulk, library)]
    upper = np.array([r[194] + 0.25 * (r[195] - r[194]) for r in ordered])   # at 259 * 0.75
    expected = int(np.argmin(np.abs(upper - upper.mean())))
    assert pipeline.tmm_reference(pseudobulk, library) == expected
    # As many again without counts, which over every gene would move each
    # quartile down, and the choice with them: the reference stays.
    wider = np.hstack([pseudobulk, np.zeros((6, 900), np.uint32)])
    assert pipeline.tmm_reference(wider, library) == expected


def _qc_reference(path, max_mito, min_genes, min_counts, malat1):
    """Cells passing each rule, from anndata's reading of the file."""
    a = anndata.read_h5ad(path)
    X = sp.csr_matrix(a.X).astype(np.float64)
    names = np.array([n.upper() for n in a.var_names])
    total = np.asarray(X.sum(1)).ravel()
    mito = np.asarray(X[:, np.char.startswith(names.astype(str), "MT-")].sum(1)).ravel()
    with np.errstate(divide="ignore", invalid="ignore"):
        fraction = np.where(total > 0, mito / total, 0)
    has_malat1 = np.asarray((X[:, names == "MALAT1"] > 0).sum(1)).ravel() > 0
    passed = (fraction <= max_mito) & (np.diff(X.indptr) >= min_genes) & (total >= min_counts)
    return passed & has_malat1 if malat1 else passed


@needs_level
@pytest.mark.parametrize("options, thresholds", [
    ([], (0.15, 200, 500, True)),
    (["--max-mito", "0.05", "--min-genes", "350", "--min-counts", "900"], (0.05, 350, 900, True)),
    (["--no-malat1", "--min-counts", "0", "--min-genes", "0", "--max-mito", "1"], (1.0, 0, 0, False)),
])
def test_quality_control_thresholds_are_options(pipeline, tmp_path, capsys, options, thresholds):
    path = tiny_file(tmp_path / "qc.h5ad", 400, 2)
    r = pipeline.run([str(path), "--batch-key", "batch", "--out", str(tmp_path), "--level", LEVEL,
                      "--threads", "2"] + options)
    assert r["cells_after_qc"] == _qc_reference(path, *thresholds).sum()
    line = next(t for t in capsys.readouterr().out.splitlines() if "after quality control" in t)
    max_mito, min_genes, min_counts, malat1 = thresholds
    assert f"mitochondrial fraction at most {max_mito:g}" in line
    assert f"at least {min_genes:,} genes" in line and f"at least {min_counts:,} counts" in line
    assert ("MALAT1 detected" in line) == malat1 and ("no MALAT1" in line) == malat1


def test_quality_control_options_in_help(pipeline, capsys):
    with pytest.raises(SystemExit):
        pipeline.parse(["--help"])
    text = " ".join(capsys.readouterr().out.split())
    for option in ("--max-mito FRACTION", "--min-genes N", "--min-counts N", "--no-malat1"):
        assert option in text, option
    for default in ("default 0.15", "default 200", "default 500"):
        assert default in text, default
