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
