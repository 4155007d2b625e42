"""The example of the README and docs/example.md: the whole analysis on
2,000 generated cells, on the highest level built here (once, not per level:
it is a check that the modules fit together, each module's own tests cover
every level)."""
import importlib.util
import io
import os
import pathlib
import re
import sys

import pytest

from conftest import SANITIZED, runnable_levels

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
under_a_process_limit = pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime needs unlimited address space")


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


def refused(pipeline, hdf5, path, words, batch_key="batch"):
    """The one line naming `path` that reading it is refused with, holding `words`."""
    with pytest.raises(pipeline.InputError) as e:
        read(pipeline, hdf5, path, batch_key=batch_key)
    message = str(e.value)
    assert "\n" not in message and message.startswith(str(path)), message
    for w in words:
        assert w in message, message
    return message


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


def _tenx(group, genes_name):
    """A 10x Genomics feature-barcode matrix file: `group` (matrix, or a
    genome's name in the older layout) holding a CSC matrix of genes x cells."""
    def make(tmp):
        m = sp.csc_matrix(small_counts().T)
        with h5py.File(tmp / "filtered_feature_bc_matrix.h5", "w") as f:
            g = f.create_group(group)
            for name, value in (("data", m.data), ("indices", m.indices), ("indptr", m.indptr),
                                ("shape", np.array(m.shape, np.int32)),
                                ("barcodes", np.array([f"AC{i}-1" for i in range(m.shape[1])], "S8"))):
                g[name] = value
            g[genes_name] = np.array([f"g{j}" for j in range(m.shape[0])], "S4")
        return tmp / "filtered_feature_bc_matrix.h5"
    return make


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
    ("below a file", lambda t: write(t / "k.h5ad", small_counts()) / "x", {},
     ["k.h5ad/x: no such file (", "k.h5ad is a file, not a folder)"]),
    ("folder", _folder, {}, ["is a folder"]),
    ("not HDF5", _not_hdf5, {}, ["not an HDF5 file"]),
    ("compound obs", _compound_obs, {}, ["obs is a compound dataset", "re-saving it with a current anndata"]),
    ("no X", _no_x, {}, ["holds no matrix to analyse: no X, layers/counts or raw/X", "!re-saving"]),
    ("10x layout", _tenx("matrix", "features"), {}, ["is a 10x Genomics feature-barcode matrix (matrix/data",
                                                     "read_10x_h5", "!re-saving"]),
    ("older 10x layout", _tenx("GRCh38", "genes"), {}, ["10x Genomics feature-barcode matrix (GRCh38/data"]),
    ("unknown X encoding", _unknown_matrix, {}, ["'awkward-array'", "anndata does not read it either"]),
    ("batch key case", lambda t: write(t / "k.h5ad", small_counts()), {"batch_key": "Patient"},
     ["--batch-key 'Patient' is not an obs column", "did you mean 'patient'", "patient, cell_type"]),
    ("type key", lambda t: write(t / "k.h5ad", small_counts()), {"type_key": "no_such_column"},
     ["--type-key 'no_such_column' is not an obs column", "patient, cell_type"]),
    ("log X, no counts", _log_x, {}, ["X holds non-integer values (such as 11.156265)", "raw counts"]),
    ("scaled X, no counts", _scaled_x, {}, ["X holds negative values"]),
]


@needs_level
@pytest.mark.parametrize("make, keys, words", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_input_refused_with_one_line(pipeline, hdf5, tmp_path, make, keys, words):
    path = make(tmp_path)
    with pytest.raises(pipeline.InputError) as e:
        read(pipeline, hdf5, path, **keys)
    message = str(e.value)
    assert "\n" not in message and message.startswith(str(path)), message
    for w in words:        # "!words": words the message must not hold
        assert (w[1:] not in message) if w.startswith("!") else (w in message), message


@needs_level
def test_refusal_is_exit_status_2_without_traceback(tmp_path):
    import subprocess
    import sys
    path = write(tmp_path / "k.h5ad", small_counts())
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, str(EXAMPLE), str(path), "--batch-key", "Patient", "--level", LEVEL,
                        "--out", str(tmp_path), "--threads", "2"], capture_output=True, text=True, env=env,
                       timeout=300)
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


@needs_level
@pytest.mark.parametrize("layout", [sp.csr_matrix, sp.csc_matrix])
def test_stored_zeros_are_no_counts(pipeline, hdf5, tmp_path, layout):
    X = sp.csr_matrix(small_counts())
    X.data[X.indices == 3] = 0                   # zeroed in place: still stored
    X.data[::7] = 0
    path = write(tmp_path / "z.h5ad", layout(X))
    with h5py.File(path, "r") as f:
        assert (f["X/data"][()] == 0).sum() > 50
    x = read(pipeline, hdf5, path)
    X.eliminate_zeros()
    for part in ("data", "indices", "indptr"):
        np.testing.assert_array_equal(x[part], getattr(X, part), part)


def _column_frame(cells=12):
    nan = None
    return pd.DataFrame({
        "categorical": pd.Categorical(["a", "b", nan, "a"] * (cells // 4)),
        "nullable_int": pd.array([1, 2, nan, 7] * (cells // 4), dtype="Int64"),
        "nullable_bool": pd.array([True, nan, False, True] * (cells // 4), dtype="boolean"),
        "nullable_str": pd.array([f"s{i % 5}" if i % 3 else nan for i in range(cells)], dtype="string"),
        "plain_str": np.array([f"u{i}" for i in range(cells)], dtype=object),
        "plain_int": np.arange(cells) % 3,
        "categorical_bool": pd.Categorical([True, False, nan, True] * (cells // 4)),
        "plain_float": np.array([0.5, np.nan, 2.25, 0.5] * (cells // 4)),
        "plain_float32": np.array([1.1, 2.2, np.nan, 1.1] * (cells // 4), np.float32),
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
    assert notes == ["resolution 2 skipped: every cell ended up in a cluster by itself"]


# ---------------------------------------------------------------------------
# The graph step: the shared-neighbour graph of the kept cells, given to
# leiden as sharedgraph made it.

def blob_neighbours(cells=300, k=30, seed=3):
    """The exact k nearest neighbours (itself left out) of points in three
    clusters, as the example's neighbour step gives them."""
    rng = np.random.default_rng(seed)
    points = rng.normal(size=(3, 10))[np.arange(cells) % 3] * 4 + rng.normal(size=(cells, 10))
    d = ((points[:, None] - points[None]) ** 2).sum(-1)
    np.fill_diagonal(d, np.inf)
    order = np.argsort(d, axis=1, kind="stable")[:, :k]
    return order.astype(np.uint32), np.take_along_axis(d, order, 1).astype(np.float32)


def jaccard_graph(table):
    """(indptr, indices, data) of the shared-neighbour graph as sharedgraph's
    docs define it, by scipy: closed neighbourhoods (a cell and the K it
    lists) sharing c >= 1 members joined with weight c / (2K + 2 - c); the
    shared counts are M + M^T + M M^T off the diagonal (no row lists its
    own cell)."""
    n, K = table.shape
    M = sp.csr_matrix((np.ones(n * K, np.int64), table.ravel().astype(np.int64), np.arange(0, n * K + 1, K)),
                      shape=(n, n))
    S = (M + M.T + M @ M.T).tolil()
    S.setdiag(0)
    S = S.tocsr()
    S.eliminate_zeros()
    S.sort_indices()
    c = S.data.astype(np.float32)
    return S.indptr, S.indices, c / (np.float32(2 * K + 2) - c)


def graph_step(pipeline, level, table, squared, rows, threads=2):
    """leiden_clusters run on a neighbour table of the cells at `rows` of a
    larger file: (what sharedgraph returned, the arguments each leiden call
    got, the clusters)."""
    import argparse
    import report
    import steps
    real = pipeline.load_modules(level)
    made, calls = [], []

    class SharedGraph:
        @staticmethod
        def sharedgraph(*args):
            made.append(real.sharedgraph.sharedgraph(*args) + (args[2],))
            return made[-1][:2]

    class Leiden:
        @staticmethod
        def leiden(*args):
            calls.append(args)
            return real.leiden.leiden(*args)

        @staticmethod
        def leiden_multiresolution(*args):
            calls.append(args)
            return real.leiden.leiden_multiresolution(*args)

    m = argparse.Namespace(**dict(vars(real), sharedgraph=SharedGraph, leiden=Leiden))
    job = steps.Job(m, threads, 0, report.Steps(quiet=True), {})
    file = argparse.Namespace(num_cells=int(rows[-1]) + 7, source="cells")
    cells = argparse.Namespace(rows=rows, n=len(rows), file=file)
    clusters = steps.leiden_clusters(job, steps.Neighbours(table, squared), cells)
    return made, calls, clusters


@needs_level
@pytest.mark.parametrize("bound", [None, "entries", "cells"])
def test_the_graph_leiden_gets_is_sharedgraphs_uncopied(pipeline, monkeypatch, bound):
    # `bound`: where leiden's indices turn to int64, lowered to this size so
    # that the rare path past 2^31 entries (or cells) runs here too.
    conversions = importlib.import_module("conversions")
    table, squared = blob_neighbours()
    want_indptr, want_indices, want_data = jaccard_graph(table[:, :20])
    n, nnz = len(table), len(want_indices)
    if bound is not None:
        monkeypatch.setattr(conversions, "INT32_BOUND", {"entries": nnz, "cells": n}[bound])
    rows = np.sort(np.random.default_rng(1).choice(2 * n, n, replace=False))
    ((indices, data, indptr),), calls, clusters = graph_step(pipeline, LEVEL, table, squared, rows)
    assert len(calls) >= 2                                  # leiden, then leiden_multiresolution
    wide = np.int32 if bound is None else np.int64
    for got_data, got_indices, got_indptr, *_ in calls:
        assert got_indices.dtype == got_indptr.dtype == wide
        np.testing.assert_array_equal(got_indptr, want_indptr)
        np.testing.assert_array_equal(got_indices, want_indices)
        np.testing.assert_array_equal(got_data, want_data)
        # The entries are sharedgraph's own arrays, and writable as leiden asks.
        assert got_data is data and got_data.flags.writeable
        assert np.shares_memory(got_indices, indices) == (bound is None)
        assert np.shares_memory(got_indptr, indptr) == (bound is not None)
    # The same clusters whatever leiden's index type.
    if bound is not None:
        monkeypatch.setattr(conversions, "INT32_BOUND", 2**31)
        assert np.array_equal(graph_step(pipeline, LEVEL, table, squared, rows)[2].labels, clusters.labels)


# The graph step in a fresh child (whose heap holds little freed memory to
# reuse) on cliques of 21 cells, each listing the other 20: 20 entries a
# cell, where the neighbour table's bound on them is 420. It has `room` bytes
# left, as MemAvailable says it ("") or under a real ulimit -v set as the step
# starts (lifted again for leiden), and leiden's steps `leiden_room` (None:
# the same); it prints the step's refusal, a MemoryError's step, or "made".
GRAPH_STEP_CHILD = """
import argparse, re, resource, sys
sys.path.insert(0, {examples!r})
import numpy as np
import memory, pipeline, report, steps
import conversions
cells, room, where, kind, leiden_room = {cells}, {room}, {where!r}, {kind!r}, {leiden_room}
unlimited = resource.getrlimit(resource.RLIMIT_AS)
available = memory.available

asked = []

def at_the_graph_step():
    asked.append(room if not asked or leiden_room is None else leiden_room)
    if where == "":
        return asked[-1], ""
    mapped = int(re.search(r"VmSize:\\s+(\\d+) kB", open("/proc/self/status").read())[1]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (mapped + asked[-1], unlimited[1]))
    return available()

class Unlimited:
    def __init__(self, module):
        self.module = module
    def __getattr__(self, name):
        resource.setrlimit(resource.RLIMIT_AS, unlimited)
        return getattr(self.module, name)

m = pipeline.load_modules({level!r})
m.leiden = Unlimited(m.leiden)
# The threads start first, as in a run, whose every step before ran on them.
m.sharedgraph.sharedgraph(np.zeros((2, 1), np.uint32), None, np.empty(3, np.int64), 1, None, 2)
job = steps.Job(m, 2, 0, report.Steps(quiet=True), {{}})
i = np.arange(cells)[:, None]
if kind == "cliques":
    table = (i // 21 * 21 + (i % 21 + 1 + np.arange(20)) % 21).astype(np.uint32)
else:                                   # 20 random cells a row, never its own; leiden's wide form
    table = ((i + 1 + np.random.default_rng(5).integers(0, cells - 1, (cells, 20))) % cells).astype(np.uint32)
    conversions.INT32_BOUND = 1000
memory.available = at_the_graph_step
try:
    steps.leiden_clusters(job, steps.Neighbours(table, None), argparse.Namespace(n=cells))
    print("made")
except steps.InputError as e:
    print(e)
except MemoryError as e:
    print(f"MemoryError in the step {{e.step}}")
"""


def graph_step_child(cells, room, where, kind="cliques", leiden_room=None, **env):
    import subprocess
    import sys
    code = GRAPH_STEP_CHILD.format(examples=str(EXAMPLE.parent), cells=cells, room=room, where=where, kind=kind,
                                   leiden_room=leiden_room, level=LEVEL)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **env)
    return subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, env=env, timeout=300)


# The graph step is held against the graph's real size, which sharedgraph
# counts before its arrays are made: one whose graph fits in what is left with
# the scratch of its making is made (the table's bound asked 235 MB), one whose graph
# does not is refused with a line of its real entries, under MemAvailable and
# under a real ulimit -v alike, before anything is filled.
@needs_level
@under_a_process_limit
@pytest.mark.parametrize("where, said", [
    ("", "is available"), ("ulimit -v", "is available (within this process's address-space limit, ulimit -v)")],
    ids=["MemAvailable", "ulimit -v"])
@pytest.mark.parametrize("fits", [True, False], ids=["fits", "does not fit"])
def test_the_graph_step_is_held_against_the_graphs_real_size(pipeline, memory, where, said, fits):
    conversions = importlib.import_module("conversions")
    cells = 21 * 3000
    graph = 20 * cells * 8 + (cells + 1) * 12        # columns and weights; sharedgraph's and leiden's offsets
    assert conversions.leiden_graph_bytes(cells, 20 * cells) == graph
    # sharedgraph's scratch as measured: 16 bytes a neighbour listed (the
    # table's copy and its reversed lists), 40 a cell (offsets and counts), 4
    # a cell on each thread.
    scratch = cells * (16 * 20 + 40 + 4 * 2)
    room = graph + scratch + 4_000_000 if fits else graph // 2
    r = graph_step_child(cells, room, where)
    assert r.returncode == 0, r.stderr
    if fits:
        assert r.stdout.strip() == "made"
        return
    assert re.fullmatch(
        rf"out of memory in the step shared-neighbour graph \(sharedgraph\): the graph of {cells:,} cells holds "
        rf"{20 * cells:,} entries \([\d.]+ [MG]B\), which with the scratch of its making do "
        rf"not fit in what is left; [\d.]+ [MG]B {re.escape(said)}",
        r.stdout.strip()), r.stdout


# leiden's storage is had within what is left as well: with none left once
# the graph is made, its step ends in a MemoryError (one line, as any), not
# in storage the system cannot give as it is touched. (malloc's threshold is
# fixed, so that its blocks are mappings of their own, not the heap's freed
# memory, which no limit counts and which would hold leiden's few MB here.)
@needs_level
@under_a_process_limit
def test_leidens_storage_is_had_within_what_is_left(pipeline):
    cells = 21 * 3000
    room = 20 * cells * 8 + (cells + 1) * 12 + cells * (16 * 20 + 40 + 4 * 2) + 4_000_000
    r = graph_step_child(cells, room, "", leiden_room=0, MALLOC_MMAP_THRESHOLD_="65536")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() in ("MemoryError in the step Leiden clusters (leiden)",
                                "MemoryError in the step Leiden at 4 resolutions (leiden_multiresolution)")


# Past 32 bits leiden's int64 columns are made within the same room, beside
# sharedgraph's uint32 ones: a graph whose 8 bytes an entry fit, with the
# scratch of its making, but not its 16 is refused by the 16 (here the wide
# form is taken from 1,000 entries on).
@needs_level
@under_a_process_limit
def test_leidens_wide_columns_are_held_with_the_graph(pipeline, memory):
    conversions = importlib.import_module("conversions")
    cells = 20_000
    i = np.arange(cells)[:, None]
    table = ((i + 1 + np.random.default_rng(5).integers(0, cells - 1, (cells, 20))) % cells).astype(np.uint32)
    entries = len(jaccard_graph(table)[1])
    narrow, wide = entries * 8 + (cells + 1) * 12, entries * 16 + (cells + 1) * 8
    r = graph_step_child(cells, narrow + cells * (16 * 20 + 40 + 4 * 2) + 4_000_000, "", "wide")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == (
        f"out of memory in the step shared-neighbour graph (sharedgraph): the graph of {cells:,} cells holds "
        f"{entries:,} entries ({memory.shown(wide)}), which with the scratch of its making do not fit in what is "
        f"left; {memory.shown(narrow + cells * (16 * 20 + 40 + 4 * 2) + 4_000_000)} is available")


# held_to lowers this process's soft address-space limit for its block only,
# to what it maps plus the room, and never raises it: a limit already lower,
# or no room known, leaves it as it is; it is put back however the block ends.
HELD_CHILD = """
import re, resource, sys
sys.path.insert(0, {examples!r})
import memory
def mapped():
    return int(re.search(r"VmSize:\\s+(\\d+) kB", open("/proc/self/status").read())[1]) * 1024
soft = {soft}
resource.setrlimit(resource.RLIMIT_AS, (soft, resource.RLIM_INFINITY))
seen = []
try:
    with memory.held_to({room}):
        seen += [resource.getrlimit(resource.RLIMIT_AS)[0], mapped()]
        raise KeyError
except KeyError:
    pass
print(*seen, soft, resource.getrlimit(resource.RLIMIT_AS) == (soft, resource.RLIM_INFINITY))
"""


@under_a_process_limit
@pytest.mark.parametrize("soft, room, lowered", [
    (-1, (200_000_000, ""), True), (-1, (200_000_000, "/a"), True), (-1, None, False),
    ("mapped() + 100_000_000", (200_000_000, ""), False), ("mapped() + 400_000_000", (200_000_000, ""), True),
    (-1, (-5, "ulimit -v"), True)],
    ids=["MemAvailable", "a cgroup", "no room known", "a lower limit kept", "a higher limit lowered",
         "no room left"])
def test_held_to_lowers_the_limit_for_its_block_only(soft, room, lowered):
    import subprocess
    import sys
    code = HELD_CHILD.format(examples=str(EXAMPLE.parent), soft=soft, room=room)
    r = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    limit, mapped, soft, restored = r.stdout.split()
    assert restored == "True"
    assert int(limit) == (int(mapped) + max(0, room[0]) if lowered else int(soft))


@pytest.mark.parametrize("cells, entries, narrow", [
    (100, 2**31 - 1, True), (100, 2**31, False), (2**31, 10, False)])
def test_the_graph_bytes_count_leidens_wide_columns_beside_sharedgraphs(pipeline, cells, entries, narrow):
    # Past 32 bits leiden_graph makes int64 columns while sharedgraph's uint32
    # ones still exist: 4 + 4 + 8 bytes an entry, and no int32 offsets.
    conversions = importlib.import_module("conversions")
    per_entry, per_cell = (8, 12) if narrow else (16, 8)
    assert conversions.leiden_graph_bytes(cells, entries) == entries * per_entry + (cells + 1) * per_cell


@pytest.mark.parametrize("count", [3, 8, 10, 14, 20, 30, 60, 61, 200])
def test_palette_colours_never_repeat(pipeline, count):
    colours = importlib.import_module("figure").palette(count)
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
    # A resolution refused on so few cells is said in the example's terms,
    # without the module's advice about arguments the example fixes.
    if cells == 60:
        assert "resolution 2 skipped: a cell and all of its 30 nearest neighbours are in clusters of fewer than 10" \
            in out, out
    assert "min_cluster_size" not in out and "consider" not in out and "(resolution =" not in out


@needs_level
def test_a_marker_line_says_why_it_lacks_its_fold_change(pipeline, tmp_path, capsys):
    # Two batches of 120 cells: some clusters have no batch with 10 of their cells.
    path = tiny_file(tmp_path / "tiny.h5ad", 120, 2)
    r = pipeline.run([str(path), "--batch-key", "batch", "--out", str(tmp_path), "--level", LEVEL,
                      "--threads", "2"])
    assert "tmm_range" in r
    without = {c for c, genes in r["markers"].items() if genes and genes[0][3] is None}
    assert without and set(r["markers_without_lfc"]) == without
    lines = {int(t.split(":")[0]): t for t in capsys.readouterr().out.splitlines() if t.startswith("    ")
             and t.split(":")[0].strip().isdigit()}
    for c, line in lines.items():
        assert ("(no pseudobulk log2 fold change: no batch holds 10 of its cells)" in line) == (c in without), line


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


@pytest.mark.parametrize("piece", [1, 97, 40 * 33])
@pytest.mark.parametrize("cells, genes", [(300, 40), (129, 33)])
def test_components_in_pieces_are_the_whole_matrixs(pipeline, monkeypatch, piece, cells, genes):
    # The dense genes are gathered a band of rows at a time and their spread
    # taken a band of columns at a time; any bands give the components of the
    # whole matrix at once to the last bit (a lone column's spread would not:
    # numpy sums it pairwise).
    import types
    import report
    import steps
    rng = np.random.default_rng(3)
    X = sp.random(cells, 3 * genes, density=0.3, format="csr", dtype=np.float32, random_state=rng)
    X.data = np.log1p(X.data * 50).astype(np.float32)
    hvg = np.sort(rng.choice(3 * genes, genes, replace=False))
    L = X[:, hvg].toarray()
    L -= L.mean(axis=0)
    L /= np.where(L.std(axis=0) > 0, L.std(axis=0), 1)
    whole = pipeline.principal_components(np.clip(L, -10, 10), min(50, genes), 0)
    monkeypatch.setattr(steps, "PIECE_VALUES", piece)
    job = types.SimpleNamespace(step=report.Steps(quiet=True), seed=0)
    cells_ = types.SimpleNamespace(n=cells, indices=X.indices, indptr=X.indptr,
                                   file=types.SimpleNamespace(genes=[""] * (3 * genes)))
    normalized = [X.data.copy()]
    np.testing.assert_array_equal(steps.components(job, cells_, normalized, hvg), whole)
    assert normalized == []                        # the caller's values handed over, to be freed
    wide = rng.gamma(0.5, 1, (cells, genes)).astype(np.float32)
    np.testing.assert_array_equal(steps.column_spread(wide, piece), wide.std(axis=0))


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


def _declared(where, name, shape, chunks):
    """Dataset `name` of `where` declared `shape` long, chunked and resizable,
    nothing written: HDF5 reads it as fill values, however long it is."""
    def change(f):
        g = f[where]
        attrs, dtype = dict(g[name].attrs), g[name].dtype
        del g[name]
        d = g.create_dataset(name, shape=shape, dtype=dtype, chunks=chunks, maxshape=(None,) * len(shape))
        for k, v in attrs.items():
            d.attrs[k] = v
    return change


def _both(*changes):
    return lambda f: [change(f) for change in changes]


def _stored_as(where, name, file_type, convert=lambda v: v):
    """Dataset `name` of `where` rewritten in the file type `file_type()`
    makes, the values converted by HDF5 on the way in."""
    def change(f):
        g = f[where]
        values, attrs = convert(g[name][()]), dict(g[name].attrs)
        del g[name]
        h5py.h5d.create(g.id, name.encode(), file_type(), h5py.h5s.create_simple(values.shape))
        g[name][...] = values
        for k, v in attrs.items():
            g[name].attrs[k] = v
    return change


def _int_type(base, precision, offset=0, pad=None):
    def make():
        t = base.copy()
        t.set_precision(precision)
        t.set_offset(offset)
        if pad is not None:
            t.set_pad(pad, pad)
        return t
    return make


def _float_bias(bias):
    def make():
        t = h5py.h5t.IEEE_F32LE.copy()
        t.set_ebias(bias)
        return t
    return make


def _fixed_string(size, pad):
    def make():
        t = h5py.h5t.C_S1.copy()
        t.set_size(size)
        t.set_strpad(pad)
        return t
    return make


def _names_after_nul(path):
    """Gene names as NUL-terminated fixed strings with bytes after each NUL,
    which a reader of such strings ignores."""
    with h5py.File(path, "a") as f:
        _stored_as("var", "_index", _fixed_string(12, h5py.h5t.STR_NULLTERM), lambda v: v.astype("S12"))(f)
        offset = f["var/_index"].id.get_offset()
    raw = bytearray(pathlib.Path(path).read_bytes())
    for i in range(GENES):
        record = raw[offset + 12 * i:offset + 12 * i + 12]
        end = record.index(0)
        raw[offset + 12 * i + end + 1:offset + 12 * i + 12] = b"Z" * (11 - end)
    pathlib.Path(path).write_bytes(bytes(raw))


def _nul_in_string(where, name, values, marked):
    """A variable-length string dataset holding `values`, where the byte `Z`
    of the value `marked` becomes a NUL in the file (h5py reads up to it)."""
    def change(path):
        with h5py.File(path, "a") as f:
            replace(f[where], name, np.array(values, dtype=object), dtype=h5py.string_dtype())
        raw = bytearray(pathlib.Path(path).read_bytes())
        at = raw.find(marked.encode())
        raw[at + marked.index("Z")] = 0
        pathlib.Path(path).write_bytes(bytes(raw))
    return change


def _chunk_tree_cycle(path):
    """X/data in chunks of 500 (so that its chunk B-tree has a level above the
    leaves), the root's first child pointing back at the root."""
    with h5py.File(path, "a") as f:
        replace(f["X"], "data", f["X/data"][()], chunks=(500,), maxshape=(None,))
    raw = pathlib.Path(path).read_bytes()
    roots = [p for p in range(len(raw) - 6) if raw.startswith(b"TREE", p) and raw[p + 4] == 1 and raw[p + 5] > 0]
    assert len(roots) == 1, roots
    # node header 24 bytes, then a key (size, mask, two 8-byte coordinates), then child 0
    patch(path, roots[0] + 48, roots[0], "<u8")


def _damaged_v2_tree(path):
    """A dense X in row chunks indexed by a version-2 B-tree, its header's
    signature damaged."""
    base_file(path, "dense")
    with h5py.File(path, "a", libver="latest") as f:
        replace(f, "X", f["X"][()], chunks=(100, GENES), maxshape=(None, None))
    raw = pathlib.Path(path).read_bytes()
    at = raw.find(b"BTHD")
    patch(path, at, raw[at] ^ 0x20, "u1")
    return path


def _record_one_longer(path):
    """Gene 5's string record claims one byte more than its heap object holds."""
    with h5py.File(path, "r") as f:
        offset = f["var/_index"].id.get_offset() + 16 * 5
    patch(path, offset, int(np.frombuffer(pathlib.Path(path).read_bytes()[offset:offset + 4], "<u4")[0]) + 1, "<u4")


def _collection_cut_in_its_free_space(path):
    """The global heap collection of the gene names declared to end inside
    its free-space object: every string is still whole, but the free space
    runs past the collection's end."""
    with h5py.File(path, "r") as f:
        record = f["var/_index"].id.get_offset()
    raw = pathlib.Path(path).read_bytes()
    address = int(np.frombuffer(raw[record + 4:record + 12], "<u8")[0])
    size = int(np.frombuffer(raw[address + 8:address + 16], "<u8")[0])
    position = 16
    while int(np.frombuffer(raw[address + position:address + position + 2], "<u2")[0]) != 0:
        position += 16 + -(-int(np.frombuffer(raw[address + position + 8:address + position + 16], "<u8")[0]) // 8) * 8
    assert position + 32 < size, (position, size)
    patch(path, address + 8, position + 32, "<u8")


def _attributes_fixed_length(path):
    """var's and its names' string attributes rewritten as fixed-length
    strings, kept in their object headers: no heap collection holds them."""
    with h5py.File(path, "a") as f:
        for node in (f["var"], f["var/_index"]):
            for key, value in list(node.attrs.items()):
                if isinstance(value, str):
                    del node.attrs[key]
                    node.attrs[key] = np.bytes_(value)


def _time_attribute(node, key):
    def change(f):
        del f[node].attrs[key]
        h5py.h5a.create(f[node].id, key.encode(), h5py.h5t.UNIX_D32LE, h5py.h5s.create(h5py.h5s.SCALAR))
    return change


def _int128_codes(f):
    t = h5py.h5t.STD_I64LE.copy()
    t.set_size(16)
    t.set_precision(128)
    del f["obs/batch/codes"]
    h5py.h5d.create(f["obs/batch"].id, b"codes", t, h5py.h5s.create_simple((CELLS,)))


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
    # A damaged index that HDF5's walk of it cannot survive, and one it refuses.
    ("chunk B-tree cycle", with_bytes(_chunk_tree_cycle), ["X/data: HDF5 failed walking its chunk index"]),
    ("version-2 B-tree header", _damaged_v2_tree, ["X: ", "chunk index", "the file is damaged"]),
    # Declared lengths, checked before an array of them exists.
    ("data declared 2**50 long", with_h5py(_declared("X", "data", (2**50,), (1000,))),
     ["X stores 1,125,899,906,842,624 values but"]),
    ("data and indices declared 2**50 long", with_h5py(_both(_declared("X", "data", (2**50,), (1000,)),
                                                             _declared("X", "indices", (2**50,), (1000,)))),
     ["X/indptr ends at", "not at its 1,125,899,906,842,624 stored values"]),
    ("indptr declared 2**50 long", with_h5py(_declared("X", "indptr", (2**50,), (1000,))),
     ["X/indptr holds 1,125,899,906,842,624 offsets for 300 rows"]),
    ("codes declared 2**50 long", with_h5py(_declared("obs/batch", "codes", (2**50,), (1000,))),
     ["obs/batch/codes holds 1,125,899,906,842,624 values for 300 cells"]),
    ("cell names declared 2**50 long", with_h5py(_declared("obs", "_index", (2**50,), (1000,))),
     ["X is 300 x 200 but obs has 1,125,899,906,842,624 rows"]),
    ("dense X declared 2**40 rows", with_h5py(_declared("/", "X", (2**40, GENES), (100, GENES)), "dense"),
     ["X is 1,099,511,627,776 x 200 but obs has 300 rows"]),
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
    ("categories the same as h5py reads them", with_bytes(_nul_in_string("obs/batch", "categories",
                                                                         ["b0", "b1", "b0Zx"], "b0Zx")),
     ["obs column 'batch' names a category twice"]),
    ("unsigned code past the categories", with_h5py(_retyped("obs/batch", "codes",
                                                             lambda a: np.where(np.arange(len(a)) == 10, 2**64 - 1,
                                                                                a).astype(np.uint64))),
     ["obs/batch/codes holds 18,446,744,073,709,551,615, outside -1 to 2 (its 3 categories)"]),
    ("code below -1", with_h5py(_set("obs/batch/codes", 4, -2)), ["obs/batch/codes holds -2, outside -1 to 2"]),
    # Types numpy has no equivalent for.
    ("time-class attribute", with_h5py(_time_attribute("X", "encoding-type")),
     ["X attribute 'encoding-type' is stored as an HDF5 type numpy has no equivalent for"]),
    ("128-bit integer codes", with_h5py(_int128_codes),
     ["obs/batch/codes is stored as an HDF5 type numpy has no equivalent for"]),
    # Strings whose record and heap disagree.
    ("string length in its record", with_bytes(_record_length), ["var/_index: string 0 is 2,147,483,648 bytes long"]),
    ("string record one byte longer", with_bytes(_record_one_longer), ["cannot be read", "OSError",
                                                                       "heap object size"]),
    # The gene names' collection holds var's attributes too, which are read first.
    ("heap collection ending in its free space", with_bytes(_collection_cut_in_its_free_space),
     ["var attribute 'encoding-type': the global heap collection at file offset", "holds an object past its"]),
    ("heap collection of the names alone ending in its free space",
     with_bytes(lambda path: (_attributes_fixed_length(path), _collection_cut_in_its_free_space(path))),
     ["var/_index: the global heap collection at file offset", "holds an object past its"]),
    # The last net: h5py's and the reader's own errors, as one line.
    ("string address past the end", with_bytes(_record_address), ["cannot be read", "EOFError"]),
    ("soft-link loop", with_h5py(_soft_link_loop), ["cannot be read", "RuntimeError", "too many links"]),
    ("external link to no file", with_h5py(_missing_external), ["cannot be read", "KeyError"]),
    ("truncated, end patched", with_bytes(_truncated_eof_patched), ["cannot be read"]),
]


@needs_level
@pytest.mark.parametrize("make, words", [r[1:] for r in DAMAGED], ids=[r[0] for r in DAMAGED])
def test_damaged_file_refused_with_one_line(pipeline, hdf5, tmp_path, make, words):
    refused(pipeline, hdf5, make(tmp_path / "damaged.h5ad"), words)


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
                       capture_output=True, text=True, env=env, timeout=300)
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
    f["var/_index"].attrs["encoding-type"] = "array"       # as anndata encodes numbers


READ_AS_H5PY = [
    ("unwritten data chunk, fill value 7", lambda t: with_h5py(_unwritten_data_chunk)(t / "f.h5ad")),
    ("fixed-length strings", lambda t: with_h5py(_fixed_strings)(t / "f.h5ad")),
    ("numeric var names", lambda t: with_h5py(_numeric_var_names)(t / "f.h5ad")),
    # The other file's counts differ from this one's, which are gone.
    ("X an external link", lambda t: with_h5py(_external_x(base_file(t / "other.h5ad", "csc")),
                                               chunked=False)(t / "f.h5ad")),
    ("dense, chunked by rows", lambda t: with_h5py(lambda f: replace(f, "X", f["X"][()] * 2, chunks=(7, GENES)),
                                                   "dense")(t / "f.h5ad")),
    ("many chunks", lambda t: with_h5py(lambda f: replace(f["X"], "data", f["X/data"][()], chunks=(3,),
                                                          maxshape=(None,)))(t / "f.h5ad")),
    # File types that are not the memory type h5py reads them as: HDF5 converts.
    ("space-padded gene names", lambda t: with_h5py(_stored_as("var", "_index", _fixed_string(12, h5py.h5t.STR_SPACEPAD),
                                                               lambda v: v.astype("S12")))(t / "f.h5ad")),
    ("NUL-terminated names, bytes after the NUL", lambda t: with_bytes(_names_after_nul)(t / "f.h5ad")),
    ("a NUL inside a gene name", lambda t: with_bytes(_nul_in_string(
        "var", "_index", [f"G{j:03d}" if j != 5 else "G005Zx" for j in range(GENES)], "G005Zx"))(t / "f.h5ad")),
    ("counts of 16 bits at bit 8 of 32", lambda t: with_h5py(_stored_as(
        "X", "data", _int_type(h5py.h5t.STD_I32LE, 16, 8), lambda v: v.astype("i4")))(t / "f.h5ad")),
    ("counts of 12 bits, pad bits one", lambda t: with_h5py(_stored_as(
        "X", "data", _int_type(h5py.h5t.STD_U16LE, 12, pad=h5py.h5t.PAD_ONE), lambda v: v.astype("u2")))(t / "f.h5ad")),
    ("float counts, exponent bias 100", lambda t: with_h5py(_stored_as("X", "data", _float_bias(100)))(t / "f.h5ad")),
    ("indptr of 40 bits at bit 16", lambda t: with_h5py(_stored_as(
        "X", "indptr", _int_type(h5py.h5t.STD_I64LE, 40, 16), lambda v: v.astype("i8")))(t / "f.h5ad")),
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


# The page's path whole on its last line, however wide the terminal (a
# wrapped line may break a path at a hyphen).
@pytest.mark.parametrize("columns", ["40", "80", "200"])
def test_help_ends_by_naming_the_page_that_tells_the_rest(pipeline, capsys, monkeypatch, columns):
    monkeypatch.setenv("COLUMNS", columns)
    with pytest.raises(SystemExit):
        pipeline.parse(["--help"])
    lines = capsys.readouterr().out.rstrip().splitlines()
    page = EXAMPLE.parent.parent / "docs" / "example.md"
    assert lines[-1].strip() == str(page), lines[-3:]
    assert " ".join(" ".join(lines[-3:-1]).split()).endswith("is on the page"), lines[-3:]
    # That page is the one telling how a run ends, and leads to the reader's
    # and the memory's pages.
    words = page.read_text()
    for part in ("## How a run ends", "(reading.md)", "(memory.md)", "(../README.md#options)"):
        assert part in words, part


# ---------------------------------------------------------------------------
# Options refused before any work; names drawn as written; a type column
# without any type; cells without counts.

# (options, the highest level the CPU is taken to run, words of the message)
REFUSED_OPTIONS = [
    (["--doublet-rate", "1.5"], "x86_64_v3", ["argument --doublet-rate: 1.5", "between 0 and 1", "-1"]),
    (["--doublet-rate", "-0.5"], "x86_64_v3", ["argument --doublet-rate: -0.5", "between 0 and 1"]),
    (["--doublet-rate", "nan"], "x86_64_v3", ["argument --doublet-rate: nan"]),
    (["--threads", "0"], "x86_64_v3", ["argument --threads: 0", "at least 1"]),
    (["--threads", "-4"], "x86_64_v3", ["argument --threads: -4", "at least 1"]),
    (["--level", "x86_64_v9"], "x86_64_v3",
     ["argument --level: x86_64_v9 is not a level", "x86_64_v2, x86_64_v3, x86_64_v4",
      "this CPU runs x86_64_v2, x86_64_v3"]),
    (["--level", "x86_64_v4"], "x86_64_v3",
     ["argument --level: this CPU does not run x86_64_v4", "it runs x86_64_v2, x86_64_v3"]),
    (["--level", "x86_64_v3"], "x86_64_v2",
     ["argument --level: this CPU does not run x86_64_v3", "it runs x86_64_v2"]),
]


@pytest.mark.parametrize("options, highest, words", REFUSED_OPTIONS,
                         ids=[" ".join(r[0]) + f" on {r[1]}" for r in REFUSED_OPTIONS])
def test_options_refused_before_the_file_is_read(pipeline, tmp_path, monkeypatch, capsys, options, highest,
                                                 words):
    # The CPU the level is checked against is the one named, whatever runs the test.
    monkeypatch.setattr(pipeline, "highest_level", lambda: highest)
    # The input does not exist: reading it first would raise InputError instead.
    with pytest.raises(SystemExit) as e:
        pipeline.run([str(tmp_path / "absent.h5ad"), "--out", str(tmp_path)] + options)
    assert e.value.code == 2
    err = capsys.readouterr().err
    message = err.strip().splitlines()[-1]
    assert message.startswith("pipeline.py: error: ") and "Traceback" not in err, err
    for w in words:
        assert w in message, message


@needs_level
def test_a_level_not_built_is_one_line(pipeline, monkeypatch, capsys):
    # A module the level lacks, as a partial build would: its import really fails.
    monkeypatch.setattr(pipeline, "MODULES", pipeline.MODULES + ("no_such_module",))
    with pytest.raises(SystemExit) as e:
        pipeline.parse(["--level", LEVEL])
    assert e.value.code == 2
    message = capsys.readouterr().err.strip().splitlines()[-1]
    assert message.startswith("pipeline.py: error: "), message
    assert f"sorvel.{LEVEL}.no_such_module is not built here" in message, message


@needs_level
@pytest.mark.parametrize("options, key, value", [
    (["--doublet-rate", "0"], "doublet_rate", 0.0),
    (["--doublet-rate", "1"], "doublet_rate", 1.0),
    (["--doublet-rate", "-1"], "doublet_rate", -1.0),
    (["--threads", "1"], "threads", 1),
    ([], "threads", len(os.sched_getaffinity(0))),
    ([], "doublet_rate", 0.05),
    (["--batch-key", "batch"], "batch_key", "batch"),
    (["--type-key", "cell_type"], "type_key", "cell_type"),
])
def test_options_at_their_bounds_and_defaults(pipeline, options, key, value):
    args = pipeline.parse(options + ["--level", LEVEL])
    assert getattr(args, key) == value


# The default folder's path whole on a line of the help, however wide the
# terminal, in a checkout whose path has hyphens (a wrap at a hyphen split it).
@pytest.mark.parametrize("columns", ["60", "100", "150", "250"])
def test_help_never_breaks_the_default_folders_path(pipeline, capsys, monkeypatch, columns):
    checkout = "/tmp/a-checkout-of-the-native-core"
    monkeypatch.setattr(pipeline, "__file__", checkout + "/examples/pipeline.py")
    monkeypatch.setenv("COLUMNS", columns)
    with pytest.raises(SystemExit):
        pipeline.parse(["--help"])
    lines = capsys.readouterr().out.splitlines()
    assert any(checkout + "/build/pipeline" in line for line in lines), lines


def test_every_option_has_help_with_its_default(pipeline, monkeypatch, capsys):
    import argparse
    parsers = []
    real = argparse.ArgumentParser.parse_args
    monkeypatch.setattr(argparse.ArgumentParser, "parse_args",
                        lambda self, *a, **k: (parsers.append(self), real(self, *a, **k))[1])
    with pytest.raises(SystemExit):
        pipeline.parse(["--help"])
    text = " ".join(capsys.readouterr().out.split())
    assert [a.option_strings for a in parsers[0]._actions if not a.help] == []
    out = EXAMPLE.parent.parent / "build" / "pipeline"
    for words in (f"the CPUs this process may use, {len(os.sched_getaffinity(0))} here", "default 0.05",
                  "mitochondrial genes, those named MT-... or mt-... (in any case; default 0.15)",
                  f"build/pipeline in the checkout, not in the current folder: {out}",
                  "(generated: cell_type)", "(generated: batch)", "x86_64_v2, x86_64_v3, x86_64_v4",
                  "--threads N", "--doublet-rate FRACTION"):
        assert words in text, words


# Bad values of the generator's sizes, the seed and the output folder: each
# argparse's usage and one line naming the option, exit status 2, before any
# work. (options given the tmp folder, the option named, words of the line)
def _a_file(tmp):
    (tmp / "file").write_text("")
    return str(tmp / "file")


def _read_only(tmp):
    (tmp / "ro").mkdir()
    os.chmod(tmp / "ro", 0o500)
    return str(tmp / "ro")


BAD_VALUES = [
    ("cells negative", lambda t: ["--cells", "-5"], "--cells", ["-5 is not a number of cells", "at least 30"]),
    ("cells 0", lambda t: ["--cells", "0"], "--cells", ["0 is not a number of cells", "at least 30"]),
    ("cells 29", lambda t: ["--cells", "29"], "--cells", ["29 is not a number of cells", "at least 30"]),
    ("genes 0", lambda t: ["--genes", "0"], "--genes", ["0 is not a number of genes", "at least 15"]),
    ("genes negative", lambda t: ["--genes", "-3"], "--genes", ["-3 is not a number of genes", "at least 15"]),
    ("genes 14", lambda t: ["--genes", "14"], "--genes", ["14 is not a number of genes", "at least 15"]),
    ("seed negative", lambda t: ["--seed", "-1"], "--seed", ["-1 is not a seed from 0 to 2**32 - 1"]),
    ("seed 2**32", lambda t: ["--seed", str(2**32)], "--seed", [f"{2**32} is not a seed"]),
    ("seed 2**64", lambda t: ["--seed", str(2**64)], "--seed", [f"{2**64} is not a seed"]),
    ("seed not a number", lambda t: ["--seed", "1.5"], "--seed", ["invalid seed value: '1.5'"]),
    ("out a regular file", lambda t: ["--out", _a_file(t)], "--out", ["/file is not a folder"]),
    ("out inside a regular file", lambda t: ["--out", _a_file(t) + "/sub"], "--out",
     ["/file/sub cannot be made (Not a directory)"]),
    ("out not makeable", lambda t: ["--out", "/proc/x"], "--out", ["the folder /proc/x cannot be made ("]),
    ("out not writable", lambda t: ["--out", "/proc"], "--out", ["no file can be written in /proc ("]),
    pytest.param("out read-only", lambda t: ["--out", _read_only(t)], "--out", ["no file can be written in ",
                                                                                "(Permission denied)"],
                 marks=pytest.mark.skipif(os.geteuid() == 0, reason="root writes in a read-only folder")),
    pytest.param("out under a read-only folder", lambda t: ["--out", _read_only(t) + "/a/b"], "--out",
                 ["the folder ", "/ro/a/b cannot be made (Permission denied)"],
                 marks=pytest.mark.skipif(os.geteuid() == 0, reason="root writes in a read-only folder")),
    ("out empty", lambda t: ["--out", ""], "--out", ["the folder  cannot be made (No such file or directory)"]),
    # Generated data has its own columns: a key naming another is no key of it.
    ("batch key with generated data", lambda t: ["--batch-key", "patient"], "--batch-key",
     ["the generated data's batches are its column batch, not 'patient' (its obs columns: batch, cell_type, "
      "planted_doublet)"]),
    ("type key with generated data", lambda t: ["--type-key", "batch"], "--type-key",
     ["the generated data's cell types are its column cell_type, not 'batch'"]),
]


@needs_level
@pytest.mark.parametrize("name, given, option, words", BAD_VALUES,
                         ids=[(c.values if hasattr(c, "values") else c)[0] for c in BAD_VALUES])
def test_bad_option_values_are_argument_errors(pipeline, tmp_path, capsys, name, given, option, words):
    with pytest.raises(SystemExit) as e:
        pipeline.main(given(tmp_path) + ["--level", LEVEL, "--threads", "2", "--quiet"])
    out, err = capsys.readouterr()
    assert e.value.code == 2 and out == "", out
    lines = err.strip().splitlines()
    assert lines[0].startswith("usage: pipeline.py ") and "Traceback" not in err, err
    errors = [t for t in lines if "error" in t]
    assert errors == [lines[-1]] and lines[-1].startswith(f"pipeline.py: error: argument {option}: "), err
    for w in words:
        assert w in lines[-1], lines[-1]


@needs_level
def test_seed_bound_is_its_consumers():
    # scikit-learn's random states are numpy's 32-bit seeds; the UMAP
    # kernel's seed is a uint32 too.
    np.random.RandomState(2**32 - 1)
    with pytest.raises(ValueError):
        np.random.RandomState(2**32)
    embed = importlib.import_module(f"sorvel.{LEVEL}.embed")
    call = ([np.zeros((4, 2), np.float32)] + [np.zeros(0, np.int32)] * 2 + [np.zeros(0, np.float32)]
            + [1, 1.577, 0.895, 1.0, 1.0, 5])
    embed.umap_optimize(*call, 2**32 - 1, 1)
    with pytest.raises(OverflowError):
        embed.umap_optimize(*call, 2**32, 1)


@needs_level
@pytest.mark.parametrize("options, key, value", [
    (["--cells", "30"], "cells", 30), (["--genes", "15"], "genes", 15), (["--seed", "0"], "seed", 0),
    (["--seed", str(2**32 - 1)], "seed", 2**32 - 1)])
def test_size_and_seed_options_at_their_bounds(pipeline, options, key, value):
    args = pipeline.parse(options + ["--level", LEVEL])
    assert getattr(args, key) == value


# The output folder is made, with its parents, only by a run that writes in
# it: one refused with its options or by the reader leaves none.
@needs_level
@pytest.mark.parametrize("given, made", [
    (lambda t: ["--seed", "-1"], False),
    (lambda t: ["--batch-key", "patient"], False),
    (lambda t: [str(t / "absent.h5ad")], False),
    (lambda t: [str(tiny_file(t / "tiny.h5ad", 60, 2)), "--batch-key", "batch"], True),
    (lambda t: ["--cells", "300", "--genes", "500", "--keep-file"], True),
], ids=["refused option", "refused key", "refused file", "file", "generated"])
def test_the_output_folder_is_made_with_its_parents_by_the_run(pipeline, tmp_path, capsys, given, made):
    out = tmp_path / "a" / "b"
    options = given(tmp_path) + ["--out", str(out), "--level", LEVEL, "--threads", "2", "--quiet"]
    if made:
        pipeline.main(options)
        kept = ["generated.h5ad"] if "--keep-file" in options else []
        assert sorted(os.listdir(out)) == kept + ["pipeline.png"]
    else:
        with pytest.raises(SystemExit) as e:
            pipeline.main(options)
        assert e.value.code == 2 and not (tmp_path / "a").exists()


# Generated data too large for the memory available: refused before any
# work with the estimate of the run's peak and what is available, as an
# argument error. Past the estimate, a MemoryError is one line naming its step.

@needs_level
@pytest.mark.parametrize("sizes, words", [
    (["--cells", "10000000000"], "--cells 10,000,000,000 x --genes 20,000 would take about 445 TB of memory"),
    (["--cells", "30", "--genes", "100000000000"], "--cells 30 x --genes 100,000,000,000 would take about 75 TB"),
    (["--cells", "10" * 200], "e+"),
], ids=["ten billion cells", "a hundred billion genes", "a 400-digit count"])
def test_generated_data_past_any_memory_is_refused_before_any_work(pipeline, tmp_path, capsys, sizes, words):
    out = tmp_path / "out"
    with pytest.raises(SystemExit) as e:
        pipeline.main(sizes + ["--out", str(out), "--level", LEVEL, "--threads", "2"])
    err = capsys.readouterr().err
    lines = err.strip().splitlines()
    assert e.value.code == 2 and lines[0].startswith("usage: pipeline.py ") and "Traceback" not in err, err
    assert lines[-1].startswith("pipeline.py: error: --cells ") and words in lines[-1], lines[-1]
    assert (lines[-1].endswith(" is available") or "within the memory limit of cgroup" in lines[-1]
            or "limit, ulimit -" in lines[-1]), lines[-1]
    assert not out.exists()


@pytest.fixture
def memory(pipeline):
    return importlib.import_module("memory")          # found where loading the example puts its folder


@needs_level
@pytest.mark.parametrize("room, said", [((2.49e9, ""), "2.49 GB is available"),
                                        ((2.4e9, "/user.slice"), "2.4 GB is available (within the memory limit of "
                                                                 "cgroup /user.slice)"),
                                        ((2.62e9, ""), None), (None, None)])
def test_the_default_size_against_the_memory_available(pipeline, memory, tmp_path, monkeypatch, capsys, room, said):
    # The estimated peak at the default size: 2.61 GB. None: nothing
    # says what is available, and nothing is refused.
    monkeypatch.setattr(memory, "available", lambda threads=None, cells=0: room)
    if said is None:
        assert pipeline.parse(["--out", str(tmp_path), "--level", LEVEL]).cells == 50_000
        return
    with pytest.raises(SystemExit):
        pipeline.parse(["--out", str(tmp_path), "--level", LEVEL])
    assert capsys.readouterr().err.strip().splitlines()[-1] == (
        f"pipeline.py: error: --cells 50,000 x --genes 20,000 would take about 2.61 GB of memory at the run's "
        f"peak; {said}")


@needs_level
def test_an_input_file_is_not_refused_for_memory(pipeline, memory, tmp_path, monkeypatch):
    monkeypatch.setattr(memory, "available", lambda: (1, ""))
    assert pipeline.parse([str(tmp_path / "any.h5ad"), "--out", str(tmp_path), "--level", LEVEL]).input


def _refused_once_read(pipeline, path, tmp_path, capsys):
    """The line a two-thread run of `path` ends with, refused with status 2."""
    with pytest.raises(SystemExit) as e:
        pipeline.main([str(path), "--out", str(tmp_path / "out"), "--level", LEVEL, "--threads", "2",
                       "--batch-key", "batch"])
    err = capsys.readouterr().err
    assert e.value.code == 2 and "Traceback" not in err, err
    return err.strip().splitlines()[-1]


@needs_level
@pytest.mark.parametrize("layout", ["csr", "dense"])
def test_a_file_whose_run_cannot_fit_refused_once_read(pipeline, memory, tmp_path, monkeypatch, capsys, layout):
    # Its read fits; its run's estimated peak, from the entries read, does not.
    path = base_file(tmp_path / "f.h5ad", layout)
    entries = int(np.count_nonzero(base_parts()[0]))
    need = memory.peak(CELLS, GENES, entries)
    monkeypatch.setattr(memory, "available", lambda threads=None, cells=0, measured=None: (need - 1, ""))
    assert _refused_once_read(pipeline, path, tmp_path, capsys) == (
        f"pipeline.py: {path}: its {CELLS:,} cells x {GENES:,} genes, {entries:,} stored entries, would take about "
        f"{memory.shown(need, need - 1)} of memory at the run's peak; {memory.shown(need - 1, need)} is available")


# Past the exact search (here past 299 cells), with faiss installed, the
# run is refused once read where faiss's reserve makes ulimit -v's room the
# least, though MemAvailable was before the read.
@needs_level
def test_a_file_refused_once_read_where_faiss_leaves_an_rlimit_the_least_room(pipeline, memory, tmp_path,
                                                                               monkeypatch, capsys):
    import resource
    path = base_file(tmp_path / "f.h5ad")
    entries = int(np.count_nonzero(base_parts()[0]))
    need = memory.peak(CELLS, GENES, entries)
    limit = GiB + need + memory.reserved(2) + 10**8            # VmSize 1 GiB: 100 MB past need on two threads
    host = cgroup_host(tmp_path / "host", "0::/\n", V2, STATUS, available_kb=-(-need // 1024))
    measured = memory.rooms

    def getrlimit(r):
        return (limit if r == resource.RLIMIT_AS else resource.RLIM_INFINITY), resource.RLIM_INFINITY
    monkeypatch.setattr(memory, "rooms", lambda root="/", getrlimit_=None: measured(host, getrlimit))
    monkeypatch.setattr(memory, "EXACT_NEIGHBOURS_UP_TO", CELLS - 1)
    monkeypatch.setattr(memory, "_faiss_installed", lambda: True)
    assert memory.available(threads=2) == (-(-need // 1024) * 1024, "")
    assert _refused_once_read(pipeline, path, tmp_path, capsys) == (
        f"pipeline.py: {path}: its {CELLS:,} cells x {GENES:,} genes, {entries:,} stored entries, would take about "
        f"{memory.shown(need)} of memory at the run's peak; {memory.shown(need + 10**8 + 550_000_000)} is available "
        f"(within this process's address-space limit, ulimit -v), less than the about 1.91 GB the libraries, 2 "
        f"threads and faiss's index map beyond what they use")
    assert not (tmp_path / "out").exists()


# The sanitizer runtime (preloaded into every child) maps terabytes of
# shadow memory at start: no process of it starts under such a limit.


def past_the_exact_search(path):
    """A file of 100,001 cells x 50 genes, two counts a cell: faiss would
    search its neighbours."""
    cells, rng = 100_001, np.random.default_rng(3)
    X = sp.csr_matrix((np.ones(2 * cells, np.float32), np.arange(2 * cells) % 50,
                       np.arange(0, 2 * cells + 1, 2)), shape=(cells, 50))
    obs = pd.DataFrame({"batch": pd.Categorical(rng.choice(["b0", "b1"], cells))},
                       index=[f"c{i}" for i in range(cells)])
    anndata.AnnData(X=X, obs=obs, var=pd.DataFrame(index=[f"G{j}" for j in range(50)])).write_h5ad(path)
    return path


# Under a real ulimit -v a file's run is held against what its threads map
# beyond their use too, once read: 8 threads reserve 1.45 GB, more than the
# 1.3 GB or so left of 1.5 GB once the libraries are loaded, and past the
# exact search, where faiss is installed, its import and index 1.84 GB more
# (the line docs/memory.md quotes).
@needs_level
@under_a_process_limit
@pytest.mark.parametrize("cells, mapping", [
    (CELLS, "the about 1.45 GB the libraries and 8 threads map"),
    (100_001, "the about 3.29 GB the libraries, 8 threads and faiss's index map")], ids=["exact search", "faiss"])
def test_a_file_under_an_address_space_limit_refused_once_read(tmp_path, cells, mapping):
    import resource
    import subprocess
    import sys
    if cells == CELLS:
        path = base_file(tmp_path / "f.h5ad")
    elif importlib.util.find_spec("faiss") is None:
        pytest.skip("faiss is not installed")
    else:
        path = past_the_exact_search(tmp_path / "f.h5ad")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("OPENBLAS_NUM_THREADS", None)
    cap = (lambda: resource.setrlimit(resource.RLIMIT_AS, (1_500_000 * 1024, resource.RLIM_INFINITY)))
    out = tmp_path / "out"
    r = subprocess.run([sys.executable, str(EXAMPLE), str(path), "--level", LEVEL, "--threads", "8", "--out",
                        str(out), "--batch-key", "batch"],
                       capture_output=True, text=True, env=env, timeout=120, preexec_fn=cap)
    lines = r.stderr.strip().splitlines()
    assert r.returncode == 2 and "Traceback" not in r.stderr, r.stderr
    assert lines[-1].startswith(f"pipeline.py: {path}: its {cells:,} cells x "), lines[-1]
    assert (f"is available (within this process's address-space limit, ulimit -v), less than {mapping} beyond "
            f"what they use") in lines[-1], lines[-1]
    assert not out.exists()


@pytest.mark.parametrize("cells", [1000, 10_000, 100_000])
@pytest.mark.parametrize("genes", [3000, 20_000, 100_000])
def test_a_files_estimate_at_generated_density_is_generated_datas(pipeline, memory, cells, genes):
    # Less the heap the generator and the writer leave behind.
    heap = memory.GENERATED * min(cells, memory.GENERATED_CELLS) // memory.GENERATED_CELLS
    generated = memory.peak(cells, genes) - heap
    assert abs(memory.peak(cells, genes, round(cells * memory.entries_per_cell(genes))) / generated
               - 1) < 1e-4     # the generated model rounds each cell to a byte


# Peaks measured by bench/bench_estimate.py (bench/RESULTS.md): the default
# run (the README's memory table), a run of 5,000 generated cells and files whose peaks
# fall in each of the estimate's steps (the gathers; the components; the
# batch correction's first cells). The estimate holds them within 15%.
@pytest.mark.parametrize("cells, genes, entries, measured", [
    (50_000, 20_000, None, 2.458e9), (5_000, 20_000, None, 0.665e9), (20_000, 100_000, None, 1.651e9),
    (5_000, 25_000, 7_984_196, 0.440e9), (40_000, 12_000, 38_195_681, 1.080e9),
    (100_000, 25_000, 126_713_663, 2.531e9), (200_000, 2_000, 1_956_518, 1.538e9)])
def test_the_estimate_against_measured_peaks(memory, cells, genes, entries, measured):
    assert 0.85 < memory.peak(cells, genes, entries) / measured < 1.15


@pytest.mark.parametrize("genes", [3000, 20_000, 100_000])
def test_the_estimates_entries_are_the_generators(memory, genes):
    import simulated
    g = simulated.generate(1000, genes, seed=5, threads=2)
    assert abs(memory.entries_per_cell(genes) / (len(g["data"]) / 1000) - 1) < 0.05


GiB = 1 << 30


def cgroup_host(tmp, cgroup, mounts, files, available_kb=8 * 1024 * 1024):
    """A stand-in for /proc and /sys under `tmp`: MemAvailable (None: no
    such line), /proc/self/cgroup, mountinfo lines (mount point, root in the
    hierarchy, type, options) and {path: text} of cgroup files."""
    proc = tmp / "proc" / "self"
    proc.mkdir(parents=True)
    (tmp / "proc" / "meminfo").write_text("MemTotal:       16000000 kB\n" + (
        f"MemAvailable:   {available_kb} kB\n" if available_kb is not None else ""))
    (proc / "cgroup").write_text(cgroup)
    (proc / "mountinfo").write_text("".join(
        f"{30 + k} 23 0:{k} {root} {point} rw,relatime shared:9 - {kind} {kind} {options}\n"
        for k, (point, root, kind, options) in enumerate(mounts)))
    for path, text in files.items():
        (tmp / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp / path).write_text(text)
    return str(tmp)


V2 = [("/sys/fs/cgroup", "/", "cgroup2", "rw,nsdelegate")]
V1 = [("/sys/fs/cgroup/memory", "/", "cgroup", "rw,memory"), ("/sys/fs/cgroup/cpu", "/", "cgroup", "rw,cpu")]
CGROUP_CASES = {
    # no cgroup limit anywhere: the system's
    "v2 without limits": ("0::/a/b\n", V2, {"sys/fs/cgroup/a/b/memory.max": "max\n",
                                           "sys/fs/cgroup/a/b/memory.current": "123\n"}, (8 * GiB, "")),
    # a parent's limit binds; the page cache it can drop is left out of its use
    "v2 a parent's limit": ("0::/a/b\n", V2, {
        "sys/fs/cgroup/a/b/memory.max": "max\n", "sys/fs/cgroup/a/b/memory.current": str(GiB),
        "sys/fs/cgroup/a/memory.max": str(3 * GiB), "sys/fs/cgroup/a/memory.current": str(2 * GiB),
        "sys/fs/cgroup/a/memory.stat": f"anon 1\ninactive_file {GiB // 2}\nactive_file 7\n"}, (3 * GiB // 2, "/a")),
    # the system leaves less than the limit
    "v2 limit above the system's": ("0::/a\n", V2, {"sys/fs/cgroup/a/memory.max": str(64 * GiB),
                                                   "sys/fs/cgroup/a/memory.current": str(GiB)}, (8 * GiB, "")),
    # v1: the hierarchy's limit, its use less the inactive page cache
    "v1 memory controller": ("5:cpu:/\n4:memory:/x\n0::/\n", V1, {
        "sys/fs/cgroup/memory/x/memory.stat": f"cache 5\nhierarchical_memory_limit {2 * GiB}\n"
                                               f"total_inactive_file {GiB // 4}\n",
        "sys/fs/cgroup/memory/x/memory.limit_in_bytes": "9223372036854771712\n",
        "sys/fs/cgroup/memory/x/memory.usage_in_bytes": str(3 * GiB // 2)}, (3 * GiB // 4, "/x")),
    "v1 unlimited": ("4:memory:/x\n", V1, {
        "sys/fs/cgroup/memory/x/memory.stat": "hierarchical_memory_limit 9223372036854771712\n",
        "sys/fs/cgroup/memory/x/memory.limit_in_bytes": "9223372036854771712\n",
        "sys/fs/cgroup/memory/x/memory.usage_in_bytes": "100\n"}, (8 * GiB, "")),
    # a container's mount of its own cgroup: the hierarchy's root is its path
    "v1 mount of the process's cgroup": ("4:memory:/docker/c1\n", [
        ("/sys/fs/cgroup/memory", "/docker/c1", "cgroup", "rw,memory")], {
        "sys/fs/cgroup/memory/memory.limit_in_bytes": str(GiB),
        "sys/fs/cgroup/memory/memory.usage_in_bytes": str(GiB // 4)}, (3 * GiB // 4, "/")),
}


@pytest.mark.parametrize("cgroup, mounts, files, expected", CGROUP_CASES.values(), ids=CGROUP_CASES.keys())
def test_memory_available_under_cgroup_limits(memory, tmp_path, cgroup, mounts, files, expected):
    assert memory.available(cgroup_host(tmp_path, cgroup, mounts, files)) == expected


# ulimit -v and -d limit what is mapped: the room is the soft limit less
# VmSize (VmData), and a run on T threads maps 250 MB + 150 MB a thread
# beyond its resident peak (measured: 290 MB on one, 1.43 GB on eight).
STATUS = {"proc/self/status": "Name:\tpython3\nVmPeak:\t 9999999 kB\nVmSize:\t 1048576 kB\nVmData:\t  524288 kB\n"}
RLIMIT_CASES = {
    "no limits": ({}, None, (8 * GiB, "")),
    "address space": ({"RLIMIT_AS": 4 * GiB}, None, (3 * GiB, "ulimit -v")),
    "address space on two threads": ({"RLIMIT_AS": 4 * GiB}, 2, (3 * GiB - 550_000_000, "ulimit -v")),
    "data below address space": ({"RLIMIT_AS": 4 * GiB, "RLIMIT_DATA": 2 * GiB}, None, (3 * GiB // 2, "ulimit -d")),
    "a limit above the system's": ({"RLIMIT_AS": 64 * GiB}, 8, (8 * GiB, "")),
    "a limit already passed": ({"RLIMIT_AS": GiB // 2}, None, (0, "ulimit -v")),
    "past with its reserve": ({"RLIMIT_AS": GiB + 10**8}, 1, (10**8 - 400_000_000, "ulimit -v")),
}


@pytest.mark.parametrize("limits, threads, expected", RLIMIT_CASES.values(), ids=RLIMIT_CASES.keys())
def test_memory_available_under_rlimits(memory, tmp_path, limits, threads, expected):
    import resource
    soft = {getattr(resource, name): size for name, size in limits.items()}

    def getrlimit(r):
        return soft.get(r, resource.RLIM_INFINITY), resource.RLIM_INFINITY
    assert memory.available(cgroup_host(tmp_path, "0::/\n", V2, STATUS), threads, getrlimit=getrlimit) == expected
    # A cgroup's limit binds where it leaves less.
    cgroup = {"sys/fs/cgroup/memory.max": str(GiB), "sys/fs/cgroup/memory.current": "0"}
    host = cgroup_host(tmp_path / "cgroup", "0::/\n", V2, {**STATUS, **cgroup})
    assert memory.available(host, threads, getrlimit=getrlimit) == min(expected, (GiB, "/"), key=lambda r: r[0])


# Past the exact search's cells faiss's import and its index's threads map
# 1.2 GB + 80 MB a thread more, where faiss is installed.
@pytest.mark.parametrize("cells, faiss, expected, mapping", [
    (100_000, True, 550_000_000, "the libraries and 2 threads"),
    (100_001, True, 1_910_000_000, "the libraries, 2 threads and faiss's index"),
    (100_001, False, 550_000_000, "the libraries and 2 threads")],
    ids=["exact search", "faiss", "faiss not installed"])
def test_the_address_space_a_run_reserves(memory, monkeypatch, cells, faiss, expected, mapping):
    import sys
    if faiss:
        monkeypatch.setattr(memory, "_faiss_installed", lambda: True)
    else:
        monkeypatch.setitem(sys.modules, "faiss", None)
    assert memory.reserved(2, cells) == expected
    room = (2 * 10**9 - expected, "ulimit -v")
    assert memory.said(room, 2, cells) == (f"2 GB is available (within this process's address-space limit, "
                                           f"ulimit -v), of which {mapping} map about "
                                           f"{expected / 1e9:.3g} GB beyond what they use")


# A file's run is held, once read, against every limit's room as it was
# before the read (the estimate counts the read's arrays), less, under an
# rlimit, the reserve for its cells: past the exact search faiss's reserve
# can make the rlimit's room the least where MemAvailable was before.
def test_the_room_for_a_files_cells_is_the_least_of_every_limit_before_its_read(memory, tmp_path, monkeypatch):
    import resource
    monkeypatch.setattr(memory, "_faiss_installed", lambda: True)
    host = cgroup_host(tmp_path, "0::/\n", V2, STATUS)        # MemAvailable 8 GiB, VmSize 1 GiB

    def getrlimit(r):
        return (10 * GiB if r == resource.RLIMIT_AS else resource.RLIM_INFINITY), resource.RLIM_INFINITY
    before = memory.rooms(host, getrlimit)
    assert before == [(8 * GiB, ""), (9 * GiB, "ulimit -v")]
    assert memory.available(threads=2, measured=before) == (8 * GiB, "")
    # The read maps 2 GiB: measured now, its arrays would count twice.
    (tmp_path / "proc/self/status").write_text(STATUS["proc/self/status"].replace("1048576", "3145728"))
    assert memory.available(host, 2, 100_000, getrlimit) == (7 * GiB - 550_000_000, "ulimit -v")
    assert memory.available(threads=2, cells=100_000, measured=before) == (8 * GiB, "")
    assert memory.available(threads=2, cells=100_001, measured=before) == (9 * GiB - 1_910_000_000, "ulimit -v")


def test_rlimits_without_the_processs_status_are_left_out(memory, tmp_path):
    host = cgroup_host(tmp_path, "0::/\n", V2, {})
    assert memory.available(host, 2, getrlimit=lambda r: (GiB, GiB)) == (8 * GiB, "")


# Without MemAvailable (kernels before 3.14, some containers) the limits
# there are still hold; with none of them nothing is said.
@pytest.mark.parametrize("files, limit, expected", [
    ({"sys/fs/cgroup/memory.max": str(2 * GiB), "sys/fs/cgroup/memory.current": str(GiB // 2)}, None,
     (3 * GiB // 2, "/")),
    (STATUS, 4 * GiB, (3 * GiB - 550_000_000, "ulimit -v")),
    ({**STATUS, "sys/fs/cgroup/memory.max": "max\n", "sys/fs/cgroup/memory.current": "0"}, None, None),
], ids=["a cgroup's limit", "an rlimit", "no limit"])
def test_memory_available_without_memavailable(memory, tmp_path, files, limit, expected):
    import resource
    host = cgroup_host(tmp_path, "0::/\n", V2, files, available_kb=None)

    def getrlimit(r):
        return limit if r == resource.RLIMIT_AS and limit else resource.RLIM_INFINITY, resource.RLIM_INFINITY
    assert memory.available(host, 2, getrlimit=getrlimit) == expected


@pytest.mark.parametrize("room, threads, cells, said", [
    ((3 * GiB, "ulimit -v"), None, 0, "3.22 GB is available (within this process's address-space limit, "
                                      "ulimit -v)"),
    ((GiB, "ulimit -d"), None, 0, "1.07 GB is available (within this process's data limit, ulimit -d)"),
    ((10**9, "ulimit -v"), 8, 0, "2.45 GB is available (within this process's address-space limit, ulimit -v), "
                                 "of which the libraries and 8 threads map about 1.45 GB beyond what they use"),
    ((-2 * 10**8, "ulimit -v"), 1, 0, "0.2 GB is available (within this process's address-space limit, "
                                      "ulimit -v), less than the about 0.4 GB the libraries and 1 thread map "
                                      "beyond what they use"),
    ((10**9, "ulimit -d"), 8, 100_001, "4.29 GB is available (within this process's data limit, ulimit -d), of "
                                       "which the libraries, 8 threads and faiss's index map about 3.29 GB beyond "
                                       "what they use"),
    ((10**9, "ulimit -v"), 8, 100_000, "2.45 GB is available (within this process's address-space limit, "
                                       "ulimit -v), of which the libraries and 8 threads map about 1.45 GB beyond "
                                       "what they use"),
    ((10**9, "/a"), 8, 100_001, "1 GB is available (within the memory limit of cgroup /a)"),
    ((10**9, ""), 8, 100_001, "1 GB is available"),
], ids=["address space", "data", "with the reserve of 8 threads", "one thread, past its reserve",
        "with faiss's reserve", "the exact search's cells", "cgroup", "system"])
def test_what_is_available_as_a_line_says_it(memory, monkeypatch, room, threads, cells, said):
    monkeypatch.setattr(memory, "_faiss_installed", lambda: True)
    assert memory.said(room, threads, cells) == said


# A need and the room it is held against, side by side in a refusal: each to
# as many figures as tell the two apart (the room as the line says it, with
# what the libraries and threads map beyond their use under an rlimit).
@pytest.mark.parametrize("need, room, threads, expected", [
    (1_412_000_000, (1_409_000_000, ""), None, ("1.412 GB", "1.409 GB is available")),
    (2_610_000_001, (2_610_000_000, "/a"), None,
     ("2.610000001 GB", "2.61 GB is available (within the memory limit of cgroup /a)")),
    (1_410_000_000, (1_410_400_000, "ulimit -d"), None,
     ("1.41 GB", "1.4104 GB is available (within this process's data limit, ulimit -d)")),
    (1_000_000_000, (590_000_000, "ulimit -v"), 1,
     ("1 GB", "0.99 GB is available (within this process's address-space limit, ulimit -v), of which the "
              "libraries and 1 thread map about 0.4 GB beyond what they use")),
    (1_412_000_000, (860_000_000, "ulimit -v"), 2,
     ("1.412 GB", "1.41 GB is available (within this process's address-space limit, ulimit -v), of which the "
                  "libraries and 2 threads map about 0.55 GB beyond what they use")),
    (300_000_000, (-350_000_000, "ulimit -d"), 2,
     ("0.3 GB", "0.2 GB is available (within this process's data limit, ulimit -d), less than the about 0.55 GB "
                "the libraries and 2 threads map beyond what they use")),
    (1_234_567_000_000, (1_234_566_000_000, ""), None, ("1.234567 TB", "1.234566 TB is available")),
], ids=["system", "a byte apart", "fewer figures than the other", "an rlimit with its reserve",
        "the reserve the difference", "an rlimit past its reserve", "TB"])
def test_a_need_and_its_room_shown_apart(memory, monkeypatch, need, room, threads, expected):
    monkeypatch.setattr(memory, "_faiss_installed", lambda: False)
    assert memory.need_and_room(need, room, threads) == expected


# Under a real ulimit -v or -d the default run is refused before any work:
# 2.61 GB and its threads' reserve against 1.5 GB.
@needs_level
@under_a_process_limit
@pytest.mark.parametrize("limit, said", [("RLIMIT_AS", "address-space limit, ulimit -v"),
                                         ("RLIMIT_DATA", "data limit, ulimit -d")])
def test_the_default_run_under_a_process_limit_is_refused_before_any_work(tmp_path, limit, said):
    import resource
    import subprocess
    import sys
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("OPENBLAS_NUM_THREADS", None)
    cap = (lambda: resource.setrlimit(getattr(resource, limit), (1_500_000 * 1024, resource.RLIM_INFINITY)))
    out = tmp_path / "out"
    r = subprocess.run([sys.executable, str(EXAMPLE), "--level", LEVEL, "--threads", "2", "--out", str(out)],
                       capture_output=True, text=True, env=env, timeout=120, preexec_fn=cap)
    lines = r.stderr.strip().splitlines()
    assert r.returncode == 2 and r.stdout == "" and "Traceback" not in r.stderr, r.stderr
    assert lines[-1].startswith("pipeline.py: error: --cells 50,000 x --genes 20,000 would take about 2.61 GB of "
                                "memory at the run's peak; "), lines[-1]
    assert f"is available (within this process's {said}), of which the libraries and 2 threads map" in lines[-1]
    assert not out.exists()


# Under a limit the libraries cannot load within, the BLAS would spin as it
# loads, deaf to SIGTERM (or a library fail to map, as though unbuilt): any
# run is refused in one line, before any library is loaded. What they map:
# 0.42 GB of address space (0.22 GB of data) with the BLAS on one thread,
# 90 MB each thread more.
LIBRARY_LIMITS = {
    "ulimit -v 150000": ("RLIMIT_AS", 150_000, None, None, "address-space limit, ulimit -v", "0.42", 1),
    "ulimit -v 200000, a file": ("RLIMIT_AS", 200_000, None, "a.h5ad", "address-space limit, ulimit -v", "0.42", 1),
    "ulimit -v 210000, OPENBLAS_NUM_THREADS=1": ("RLIMIT_AS", 210_000, "1", None, "address-space limit, ulimit -v",
                                                 "0.42", 1),
    "ulimit -d 150000, a file": ("RLIMIT_DATA", 150_000, None, "a.h5ad", "data limit, ulimit -d", "0.22", 1),
    "ulimit -d 200000": ("RLIMIT_DATA", 200_000, None, None, "data limit, ulimit -d", "0.22", 1),
    # enough for the BLAS on one thread, not on four
    "ulimit -v 560000, OPENBLAS_NUM_THREADS=4": ("RLIMIT_AS", 560_000, "4", None, "address-space limit, ulimit -v",
                                                 "0.69", 4),
}


@needs_level
@under_a_process_limit
@pytest.mark.parametrize("limit, kb, blas, given, said, need, threads", LIBRARY_LIMITS.values(),
                         ids=LIBRARY_LIMITS.keys())
def test_a_limit_too_low_for_the_libraries_refused_before_they_load(tmp_path, limit, kb, blas, given, said, need,
                                                                     threads):
    import re
    import resource
    import subprocess
    import sys
    if len(os.sched_getaffinity(0)) < threads:
        pytest.skip(f"the BLAS starts no more threads than the {len(os.sched_getaffinity(0))} CPUs here")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("OPENBLAS_NUM_THREADS", None)
    env.update({"OPENBLAS_NUM_THREADS": blas} if blas else {})
    cap = (lambda: resource.setrlimit(getattr(resource, limit), (kb * 1024, resource.RLIM_INFINITY)))
    out = tmp_path / "out"
    argv = ([str(tmp_path / given)] if given else []) + ["--level", LEVEL, "--threads", "2", "--out", str(out)]
    # A BLAS spinning in its load ignores SIGTERM: the timeout kills.
    r = subprocess.run([sys.executable, str(EXAMPLE), *argv], capture_output=True, text=True, env=env, timeout=60,
                       preexec_fn=cap)
    assert r.returncode == 2 and r.stdout == "", r.stderr
    line = re.fullmatch(rf"pipeline\.py: ([0-9.]+) GB is available \(within this process's {said}\), less than "
                        rf"the about {need} GB the libraries map as they load \(the BLAS on {threads} "
                        rf"threads?\): no run fits\n", r.stderr)
    assert line, r.stderr
    # what is left: the limit less what the interpreter had mapped as it started
    assert kb * 1024 - 60e6 < float(line[1]) * 1e9 <= kb * 1024
    assert not out.exists()


# The BLAS's threads as it loads: as OPENBLAS_NUM_THREADS says, no more than
# the CPUs here; where it says none (unset, 0, not a number), it reads
# other variables, at most the CPUs.
@pytest.mark.parametrize("value, threads", [("1", 1), ("3", 3), (" 2 ", 2), ("100000", None), (None, None),
                                            ("", None), ("0", None), ("-2", None), ("four", None)])
def test_the_blas_threads_the_libraries_are_held_with(pipeline, value, threads):
    import process_limits
    cpus = len(os.sched_getaffinity(0))
    environ = {} if value is None else {"OPENBLAS_NUM_THREADS": value}
    assert process_limits.blas_threads(environ) == min(threads or cpus, cpus)


# Held against what is left under each limit: the first that leaves less
# than the libraries map is said; where each leaves enough, nothing.
@pytest.mark.parametrize("limits, blas, expected", [
    ({"RLIMIT_AS": GiB + 420_000_000}, "1", None),
    ({"RLIMIT_AS": GiB + 419_999_999}, "1", "0.419999999 GB is available (within this process's address-space "
                                            "limit, ulimit -v), less than the about 0.42 GB"),
    ({"RLIMIT_AS": GiB + 510_000_000}, "2", None),
    ({"RLIMIT_AS": GiB + 500_000_000}, "3", "0.5 GB is available (within this process's address-space limit, "
                                            "ulimit -v), less than the about 0.6 GB the libraries map as they load "
                                            "(the BLAS on 3 threads): no run fits"),
    ({"RLIMIT_DATA": GiB // 2 + 100_000_000}, "1", "0.1 GB is available (within this process's data limit, ulimit "
                                                   "-d), less than the about 0.22 GB the libraries map as they load "
                                                   "(the BLAS on 1 thread): no run fits"),
    ({"RLIMIT_AS": GiB // 2}, "1", "0 GB is available (within this process's address-space limit"),
    ({}, "1", None),
], ids=["address space enough", "a byte short", "two threads enough", "three threads short", "data short",
        "already passed", "no limits"])
def test_a_limit_against_what_the_libraries_map(pipeline, tmp_path, limits, blas, expected):
    import process_limits
    import resource
    if len(os.sched_getaffinity(0)) < int(blas):
        pytest.skip("fewer CPUs than the BLAS threads asked")
    host = cgroup_host(tmp_path, "0::/\n", V2, STATUS)          # VmSize 1 GiB, VmData 0.5 GiB

    def getrlimit(r):
        return limits.get({resource.RLIMIT_AS: "RLIMIT_AS", resource.RLIMIT_DATA: "RLIMIT_DATA"}.get(r),
                          resource.RLIM_INFINITY), resource.RLIM_INFINITY
    line = process_limits.too_low_for_libraries(host, getrlimit, {"OPENBLAS_NUM_THREADS": blas})
    assert line == expected if expected is None else line.startswith(expected), line


@needs_level
@pytest.mark.parametrize("error, said", [
    (ImportError("/x/_fblas.cpython-311-x86_64-linux-gnu.so: failed to map segment from shared object"),
     "pipeline.py: out of memory (/x/_fblas.cpython-311-x86_64-linux-gnu.so: failed to map segment from shared "
     "object)"),
    (ImportError("/x/kernelkit.so: undefined symbol: omp_get_num_threads"),
     "pipeline.py: error: sorvel.{level} cannot be imported: ImportError: /x/kernelkit.so: undefined symbol: "
     "omp_get_num_threads (./dev build builds every level"),
], ids=["memory", "another import error"])
def test_a_level_that_cannot_be_mapped_is_memory_not_the_build(pipeline, tmp_path, monkeypatch, capsys, error, said):
    def failing(level):
        raise error
    monkeypatch.setattr(pipeline, "load_modules", failing)
    with pytest.raises(SystemExit) as e:
        pipeline.main(["--level", LEVEL, "--out", str(tmp_path)])
    err = capsys.readouterr().err
    assert e.value.code == 2 and "Traceback" not in err, err
    assert err.strip().splitlines()[-1].startswith(said.format(level=LEVEL)), err


@needs_level
def test_a_memory_error_in_a_step_is_one_line_naming_it(pipeline, tmp_path, capsys, monkeypatch):
    # As numpy raises it for an allocation the machine cannot hold; the
    # generated file is removed.
    normalize = pipeline.load_modules(LEVEL).normalize
    monkeypatch.setattr(normalize, "normalize_csr", lambda *args: np.empty(1 << 62, np.uint8))
    with pytest.raises(SystemExit) as e:
        pipeline.main(["--cells", "300", "--genes", "500", "--out", str(tmp_path), "--level", LEVEL,
                       "--threads", "2"])
    out, err = capsys.readouterr()
    assert e.value.code == 2 and "Traceback" not in err, err
    assert err.startswith("pipeline.py: out of memory in the step normalize (normalize) (Unable to allocate ")
    assert err.count("\n") == 1 and "  normalize (normalize)" in out, err
    assert os.listdir(tmp_path) == []


# Every BLAS product runs on one thread: the example keeps numpy's and scipy's
# BLAS from starting a thread per CPU, which would map their stacks and
# buffers for nothing (gigabytes of address space on a large host).
def test_the_blas_starts_no_threads_of_its_own():
    import re
    import subprocess
    import sys
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")}
    code = (f"import sys; sys.path.insert(0, {str(EXAMPLE.parent)!r}); import pipeline, numpy, scipy.linalg; "
            f"numpy.ones((64, 64)) @ numpy.ones((64, 64)); print(open('/proc/self/status').read())")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    assert re.search(r"^Threads:\s+(\d+)$", r.stdout, re.M)[1] == "1"


# Memory that runs out as a thread that cannot start or a library that cannot
# be mapped (a step's first import) is said as a MemoryError is; any other
# such error is no memory's and is left as it is.
@needs_level
@pytest.mark.parametrize("error, ran_out", [
    (RuntimeError("can't start new thread"), True),
    (ImportError("/x/_fblas.so: failed to map segment from shared object"), True),
    (ImportError("libgomp.so.1: cannot create shared object descriptor: Cannot allocate memory"), True),
    (RuntimeError("dictionary changed size during iteration"), False),
    (ImportError("No module named 'sklearn'"), False),
], ids=["thread", "segment", "descriptor", "another runtime error", "another import error"])
def test_memory_run_out_otherwise_is_one_line_naming_its_step(pipeline, tmp_path, capsys, monkeypatch, error,
                                                               ran_out):
    import neighbours

    def fail(*args):
        raise error
    monkeypatch.setattr(neighbours, "in_threads", fail)
    argv = ["--cells", "300", "--genes", "500", "--out", str(tmp_path), "--level", LEVEL, "--threads", "2"]
    if not ran_out:
        with pytest.raises(type(error)):
            pipeline.main(argv)
        return
    with pytest.raises(SystemExit) as e:
        pipeline.main(argv)
    out, err = capsys.readouterr()
    assert e.value.code == 2 and "Traceback" not in err, err
    assert err.startswith(f"pipeline.py: out of memory in the step nearest neighbours (exact) ({error})"), err
    assert err.count("\n") == 1 and out.endswith(f"  {'nearest neighbours (exact)':<52s}\n"), out
    assert os.listdir(tmp_path) == []


# The neighbour step's line names the search it runs: past the exact search's
# cells faiss's HNSW index only where faiss can be imported, the exact search
# otherwise (the line named faiss either way).
@needs_level
@pytest.mark.parametrize("faiss_present", [True, False], ids=["faiss", "no faiss"])
def test_the_neighbour_step_names_the_search_it_runs(pipeline, tmp_path, capsys, monkeypatch, faiss_present):
    import memory
    import neighbours
    if faiss_present:
        pytest.importorskip("faiss")
    else:
        monkeypatch.setitem(sys.modules, "faiss", None)
    for module in (memory, neighbours):
        monkeypatch.setattr(module, "EXACT_NEIGHBOURS_UP_TO", 100)
    pipeline.main(["--cells", "300", "--genes", "500", "--out", str(tmp_path), "--level", LEVEL, "--threads", "2"])
    out = capsys.readouterr().out
    search = "faiss HNSW" if faiss_present else "exact"
    assert f"  nearest neighbours ({search})" in out, out


# The fewest genes the generator takes are the fewest it makes counts for.
@pytest.mark.parametrize("num_genes", [15, 16, 60])
def test_the_generator_makes_its_fewest_genes(pipeline, num_genes):
    import simulated
    g = simulated.generate(200, num_genes, seed=3, threads=2)
    X = sp.csr_matrix((g["data"], g["indices"], g["indptr"]), shape=(200, num_genes))
    assert np.isfinite(X.data).all() and (X.sum(1) > 0).all()
    assert sum(n.startswith("MT-") for n in g["gene_names"]) == 13 and "MALAT1" in g["gene_names"]
    if num_genes == simulated.MIN_GENES:
        with pytest.raises(ValueError), np.errstate(all="ignore"):
            simulated.generate(200, num_genes - 1, seed=3, threads=2)


# The seed at its bound reaches every consumer: the doublet kernels, scikit-
# learn's PCA and k-means, harmony, Leiden, UMAP, PaCMAP and the figure.
@needs_level
def test_the_largest_seed_runs_the_whole_example(pipeline, tmp_path):
    path = tiny_file(tmp_path / "tiny.h5ad", 260, 2)
    r = pipeline.run([str(path), "--batch-key", "batch", "--out", str(tmp_path), "--level", LEVEL,
                      "--threads", "2", "--quiet", "--seed", str(2**32 - 1)])
    assert r["cells_kept"] > 200 and r["batch_corrected"] and r["doublets_scored"]


@needs_level
@pytest.mark.parametrize("given", [["--seed", "-1"], ["--out", "FILE"]], ids=["seed -1", "out a file"])
def test_bad_option_values_with_an_input_file_exit_2(tmp_path, given):
    # --seed -1 once reached the doublet kernels' OverflowError with a file.
    import subprocess
    import sys
    path = write(tmp_path / "k.h5ad", small_counts())
    (tmp_path / "FILE").write_text("")
    given = [str(tmp_path / "FILE") if g == "FILE" else g for g in given]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, str(EXAMPLE), str(path), "--batch-key", "patient", "--level", LEVEL,
                        "--out", str(tmp_path), "--threads", "2"] + given, capture_output=True, text=True,
                       env=env, timeout=300)
    assert r.returncode == 2 and r.stdout == "", r.stderr
    assert r.stderr.startswith("usage: pipeline.py ") and "Traceback" not in r.stderr, r.stderr
    assert r.stderr.strip().splitlines()[-1].startswith(f"pipeline.py: error: argument {given[0]}: "), r.stderr


def named_file(path, batch_names=("b0", "b1"), types=None, zero_cells=(), mito=True, cells=300):
    """Generated counts with batches named `batch_names`; `types` a
    categorical of cell types (default: the generated ones); the cells
    `zero_cells` without a count; without MT- genes when `mito` is false."""
    import sys
    if str(EXAMPLE.parent) not in sys.path:
        sys.path.insert(0, str(EXAMPLE.parent))
    import simulated
    g = simulated.generate(cells, 2000, num_types=4, num_batches=len(batch_names), seed=5, threads=2)
    X = sp.csr_matrix((g["data"], g["indices"], g["indptr"]), shape=(cells, 2000)).tolil()
    for c in zero_cells:
        X[c, :] = 0
    X = sp.csr_matrix(X)
    X.eliminate_zeros()
    genes = [("MX-" + n[3:]) if not mito and n.startswith("MT-") else n for n in g["gene_names"]]
    obs = pd.DataFrame({"batch": pd.Categorical(np.array(batch_names, object)[g["batch"]],
                                                categories=list(batch_names)),
                        "cell_type": (pd.Categorical(np.array(g["type_names"])[g["cell_type"]])
                                      if types is None else types)},
                       index=g["cell_names"])
    anndata.AnnData(X=X, obs=obs, var=pd.DataFrame(index=genes)).write_h5ad(path)
    return path


# What a terminal acts on: C0 controls (bar the newline that ends a line),
# DEL, C1 controls and the bidirectional controls, which reorder a line.
BIDI = {0x200E, 0x200F, *range(0x202A, 0x202F), *range(0x2066, 0x206A)}


def terminal_controls(text):
    return {c for c in text if c != "\n" and (ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F or ord(c) in BIDI)}


def drawn_as(text):
    """What matplotlib draws for `text`, and whether as mathtext."""
    import matplotlib.text
    return matplotlib.text.Text(text=text)._preprocess_math(text)


@pytest.fixture
def middle_panel(monkeypatch):
    """The middle panel's title and legend texts, as they are when the figure is saved."""
    import matplotlib.figure
    drawn = {}
    real = matplotlib.figure.Figure.savefig

    def savefig(fig, *a, **k):
        ax = fig.axes[1]
        drawn["title"] = ax.get_title()
        drawn["legend"] = [t.get_text() for t in ax.get_legend().get_texts()] if ax.get_legend() else []
        return real(fig, *a, **k)
    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", savefig)
    return drawn


MATHTEXT = ["$\\foo{$", "$\\notacommand$", "a$b", "$x$ and $y$", "\\$ already escaped $", "_hidden", "plain"]
# Names with controls, as the legend draws them (by hand: each control dropped).
CONTROLS = {"b\x1b[31m0": "b[31m0", "\u202eb1\u202c": "b1", "b\x07\x7f2\x08": "b2", "b\x9b3\x85": "b3",
            "t\ta\nb\r": "tab", "\u2066$x\u2069$": "$x$", "é 中": "é 中"}


@needs_level
@pytest.mark.parametrize("names, drawn", [(MATHTEXT, MATHTEXT), (list(CONTROLS), list(CONTROLS.values()))],
                         ids=["mathtext", "controls"])
def test_figure_draws_batch_names_as_written(pipeline, tmp_path, middle_panel, names, drawn):
    import warnings
    rng = np.random.default_rng(0)
    n, B = 400, len(names)
    umap = rng.normal(size=(n, 2)).astype(np.float32)
    clusters = rng.integers(0, 3, n).astype(np.uint32)
    labels = importlib.import_module(f"sorvel.{LEVEL}.labels")
    png = tmp_path / "f.png"
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        pipeline.figure(labels, umap, umap.copy(), clusters, 3, np.arange(n) % B, names, "UMAP, batches",
                        str(png), 0)
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Every name in the legend (one starting with "_" too), each drawn as
    # plain text, dollar signs and all; no control left for a glyph to be
    # missing for.
    assert [drawn_as(t) for t in middle_panel["legend"]] == [(name, False) for name in drawn]
    assert not [w for w in warned if "Glyph" in str(w.message) and terminal_controls(str(w.message))]


@needs_level
@pytest.mark.parametrize("batch_names", [["$\\foo{$"], ["$\\notacommand$", "b$1", "_b2"]], ids=["one", "three"])
def test_whole_example_with_mathtext_batch_names(pipeline, tmp_path, capsys, middle_panel, batch_names):
    path = named_file(tmp_path / "m.h5ad", batch_names=batch_names)
    r = pipeline.run([str(path), "--batch-key", "batch", "--out", str(tmp_path), "--level", LEVEL,
                      "--threads", "2"])
    assert pathlib.Path(r["png"]).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert r["batches"] == len(batch_names)
    assert "total time" in capsys.readouterr().out
    if len(batch_names) == 1:                   # the one batch is named in the title
        assert drawn_as(middle_panel["title"]) == (f"UMAP, one batch ({batch_names[0]}): nothing to correct",
                                                   False)
    else:
        assert [drawn_as(t) for t in middle_panel["legend"]] == [(name, False) for name in batch_names]


# ---------------------------------------------------------------------------
# Names from the file holding what a terminal acts on (sequences that set the
# window's title, clear the screen or colour the text; CR, backspace, DEL, C1
# controls, a right-to-left override): printed escaped, drawn without them.

HOSTILE = ["\x1b]0;pwned\x07\x1b[2J", "\x1b[31m", "\r", "\x08", "\x9b", "\u202e", "\x7f", "\n", "\u2066", "\x85",
           "\u200f"]
BATCH_KEY, TYPE_KEY = "batch\x1b[2J", "type\u202e"


def hostile_file(path, cells=300):
    """Generated counts (gzip-compressed, so that the first lines name the
    datasets h5py reads: the strings) with a control sequence in every gene and cell name,
    batch and type, and in the names of their columns."""
    import sys
    if str(EXAMPLE.parent) not in sys.path:
        sys.path.insert(0, str(EXAMPLE.parent))
    import simulated
    g = simulated.generate(cells, 2000, num_types=4, num_batches=3, seed=5, threads=2)
    X = sp.csr_matrix((g["data"], g["indices"], g["indptr"]), shape=(cells, 2000))
    named = lambda names: [f"{n}{HOSTILE[i % len(HOSTILE)]}" for i, n in enumerate(names)]
    obs = pd.DataFrame({BATCH_KEY: pd.Categorical(np.array(named(["b0", "b1", "b2"]), object)[g["batch"]]),
                        TYPE_KEY: pd.Categorical(np.array(named(g["type_names"]), object)[g["cell_type"]])},
                       index=named(g["cell_names"]))
    anndata.AnnData(X=X, obs=obs, var=pd.DataFrame(index=named(g["gene_names"]))).write_h5ad(path, compression="gzip")
    return path


def shown(name):
    """`name` as a line shows it, by hand: each control as its Python escape."""
    named = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}
    return "".join(named.get(c, f"\\x{ord(c):02x}" if ord(c) < 0x100 else f"\\u{ord(c):04x}")
                   if terminal_controls(c) or c == "\n" else c for c in name)


@needs_level
def test_names_with_terminal_controls_printed_escaped(pipeline, tmp_path, capfd, middle_panel):
    path = hostile_file(tmp_path / "h.h5ad")
    r = pipeline.run([str(path), "--batch-key", BATCH_KEY, "--type-key", TYPE_KEY, "--out", str(tmp_path),
                      "--level", LEVEL, "--threads", "2"])
    out, err = capfd.readouterr()
    assert err == "" and terminal_controls(out) == set(), (err, terminal_controls(out))
    assert r["batches"] == 3 and "ari" in r                      # the columns named with controls were read
    assert f"obs/{shown(BATCH_KEY)}/categories" in out           # among the datasets h5py read
    markers = [g for genes in r["markers"].values() for g, *_ in genes]
    assert markers and all(f"{shown(g)} " in out for g in markers), out
    assert any(terminal_controls(g) for g in markers)
    assert middle_panel["legend"] == ["b0]0;pwned[2J", "b1[31m", "b2"]      # drawn, the controls dropped


def _column_asked_for_is_none(path):
    return ["--batch-key", "none"], f"--batch-key 'none' is not an obs column; the columns are: " \
                                    f"{shown(BATCH_KEY)}, {shown(TYPE_KEY)}"


def _column_not_read(path):
    # A column the reader refuses, its name quoted in the refusal.
    with h5py.File(path, "a") as f:
        f["obs"].create_dataset("two\x1b[2Jcolumns\u202e", data=np.zeros((300, 2)))
        f["obs"].attrs["column-order"] = list(f["obs"].attrs["column-order"]) + ["two\x1b[2Jcolumns\u202e"]
    return ["--batch-key", "two\x1b[2Jcolumns\u202e"], "obs column 'two\\x1b[2Jcolumns\\u202e' is stored in a way"


@needs_level
@pytest.mark.parametrize("make", [_column_asked_for_is_none, _column_not_read], ids=["no such column", "not read"])
def test_refusal_naming_terminal_controls_is_one_escaped_line(pipeline, tmp_path, capfd, make):
    # The file's own name holds controls too: the line escapes the path given.
    path = hostile_file(tmp_path / "h\x1b[2J\r.h5ad")
    options, words = make(path)
    with pytest.raises(SystemExit) as e:
        pipeline.main([str(path), "--out", str(tmp_path), "--level", LEVEL, "--threads", "2"] + options)
    out, err = capfd.readouterr()
    assert e.value.code == 2 and err.count("\n") == 1 and terminal_controls(out + err) == set(), (out, err)
    assert err.startswith(f"pipeline.py: {shown(str(path))}: ") and words in err, err


# The --out given, with controls in its name, as every line shows it:
# argparse's refusal, and a whole run's figure line naming a new folder.
OUT_NAME = "out\x1b]0;pwned\x07\x1b[2J\u202e\x9b"


def _out_a_file(tmp):
    (tmp / OUT_NAME).write_text("")
    return tmp / OUT_NAME, "{} is not a folder"


def _out_under_a_file(tmp):
    (tmp / OUT_NAME).write_text("")
    return tmp / OUT_NAME / "sub", "the folder {} cannot be made (Not a directory)"


def _out_new(tmp):
    return tmp / OUT_NAME / f"new{OUT_NAME}", None


@needs_level
@pytest.mark.parametrize("make", [_out_a_file, _out_under_a_file, _out_new], ids=["a file", "under a file", "new"])
def test_the_out_folder_is_printed_escaped(pipeline, tmp_path, capfd, make):
    out, refusal = make(tmp_path)
    options = [str(tiny_file(tmp_path / "tiny.h5ad", 60, 2)), "--batch-key", "batch", "--out", str(out),
               "--level", LEVEL, "--threads", "2"]
    if refusal:
        with pytest.raises(SystemExit) as e:
            pipeline.main(options)
        assert e.value.code == 2
    else:
        pipeline.main(options)
    o, err = capfd.readouterr()
    assert terminal_controls(o + err) == set(), terminal_controls(o + err)
    if refusal:
        assert err.strip().splitlines()[-1] == "pipeline.py: error: argument --out: " + refusal.format(shown(str(out)))
    else:
        assert err == "" and o.rstrip().endswith(f"; figure: {shown(str(out / 'pipeline.png'))}"), o
        assert (out / "pipeline.png").is_file()


@needs_level
def test_nan_types_left_out_of_the_ari_as_missing_categories_are(pipeline, tmp_path, capsys):
    """Cell types as floats, NaN for a third of the cells: the ARI and its
    line are those of the same types as a categorical, those cells missing."""
    runs = []
    for name, as_floats in (("floats", True), ("categorical", False)):
        path = named_file(tmp_path / f"{name}.h5ad")
        with h5py.File(path, "a") as f:
            codes = f["obs/cell_type/codes"]
            codes[::3] = -1
            if as_floats:
                values = np.where(codes[()] >= 0, codes[()] * 1.5, np.nan)
                del f["obs/cell_type"]
                f["obs/cell_type"] = values
        r = pipeline.run([str(path), "--batch-key", "batch", "--type-key", "cell_type", "--out", str(tmp_path),
                          "--level", LEVEL, "--threads", "2"])
        line = next(t for t in capsys.readouterr().out.splitlines() if "(resolution 1.0)" in t)
        runs.append((r["ari"], r["untyped"], line))
    assert runs[0] == runs[1]
    ari, untyped, line = runs[0]
    assert untyped > 0 and f"(over the cells of known type; {untyped:,} without one)" in line, line


@needs_level
@pytest.mark.parametrize("threads", ["1", "2"])
@pytest.mark.parametrize("categories", [[], ["T", "B"]], ids=["no categories", "categories unused"])
def test_no_ari_when_no_cell_has_a_type(pipeline, tmp_path, capsys, threads, categories):
    cells = 300
    path = named_file(tmp_path / "u.h5ad", types=pd.Categorical([None] * cells, categories=categories),
                      cells=cells)
    with h5py.File(path, "r") as f:
        assert (f["obs/cell_type/codes"][()] == -1).all()
    r = pipeline.run([str(path), "--batch-key", "batch", "--type-key", "cell_type", "--out", str(tmp_path),
                      "--level", LEVEL, "--threads", threads])
    assert "ari" not in r and "ari_by_resolution" not in r
    assert r["untyped"] == r["cells_kept"] > 0
    out = capsys.readouterr().out
    first = out.splitlines()[0]
    assert first == f"sorvel pipeline on {LEVEL}, {threads} thread{'' if threads == '1' else 's'}", first
    line = next(t for t in out.splitlines() if "Leiden clusters" in t and "resolution 1.0" in t)
    assert f"no ARI against the cell types: none of the {r['cells_kept']:,} cells kept has a type" in line, line
    by = next(t for t in out.splitlines() if "clusters by resolution" in t)
    assert "ARI" not in by, by


# A cell without counts has no mitochondrial counts: its fraction is 0, and
# only the count rules leave it out.
@needs_level
@pytest.mark.parametrize("mito, max_mito", [(False, "1"), (False, "0"), (True, "1"), (True, "0.15")],
                         ids=["no MT- genes, 1", "no MT- genes, 0", "MT- genes, 1", "MT- genes, 0.15"])
def test_a_cell_without_counts_passes_the_mitochondrial_rule(pipeline, tmp_path, mito, max_mito):
    zero = (7, 123)
    path = named_file(tmp_path / "z.h5ad", zero_cells=zero, mito=mito)
    reference = _qc_reference(path, float(max_mito), 0, 0, False)
    counts = np.asarray(anndata.read_h5ad(path).X.sum(1)).ravel()
    assert (counts[list(zero)] == 0).all() and reference[list(zero)].all()
    if not mito:
        assert reference.all()                  # cells with counts, no MT- gene: fraction 0
    r = pipeline.run([str(path), "--batch-key", "batch", "--out", str(tmp_path), "--level", LEVEL,
                      "--threads", "2", "--quiet", "--min-genes", "0", "--min-counts", "0", "--no-malat1",
                      "--max-mito", max_mito])
    assert r["cells_after_qc"] == reference.sum()
    assert r["qc_removed"]["high mitochondrial fraction"] == (~reference).sum()


# A rate the doublet caller takes, but that leaves too few cells to analyse
# (on 30 cells that all pass quality control, one doublet is enough).
@needs_level
@pytest.mark.parametrize("rate, cells, lenient", [("1", 300, False), ("0.95", 300, False), ("0.04", 30, True)])
def test_doublet_rate_leaving_too_few_cells_is_one_line(pipeline, tmp_path, rate, cells, lenient):
    path = named_file(tmp_path / "d.h5ad", cells=cells)
    after_qc = _qc_reference(path, *((1, 0, 0, False) if lenient else (0.15, 200, 500, True))).sum()
    called = int(np.float32(after_qc) * np.float32(rate))              # the rate's share
    left = after_qc - called
    assert left < 30
    with pytest.raises(pipeline.InputError) as e:
        pipeline.run([str(path), "--out", str(tmp_path), "--level", LEVEL, "--threads", "2", "--quiet",
                      "--doublet-rate", rate] + (LENIENT[:-2] if lenient else []))
    message = str(e.value)
    assert "\n" not in message
    once = "1 doublet is called" if called == 1 else f"{called:,} doublets are called"
    assert message.startswith(f"{path}: {left:,} of the {after_qc:,} cells passing quality control are left "
                              f"once {once} "), message
    assert f"--doublet-rate {rate}" in message and "the analysis needs 30" in message, message
    assert lenient == (called == 1)


@needs_level
@pytest.mark.parametrize("generated", [False, True], ids=["file", "generated"])
def test_too_few_cells_after_quality_control_names_the_input(pipeline, tmp_path, generated):
    path = named_file(tmp_path / "q.h5ad", cells=100)
    given = ["--cells", "100", "--genes", "500"] if generated else [str(path)]
    with pytest.raises(pipeline.InputError) as e:
        pipeline.run(given + ["--out", str(tmp_path), "--level", LEVEL, "--threads", "2", "--quiet",
                              "--min-genes", "100000"])
    message = str(e.value)
    source = "the generated data (100 cells x 500 genes, seed 0)" if generated else str(path)
    assert message.startswith(f"{source}: 0 of 100 cells pass quality control ("), message
    assert "\n" not in message and "the analysis needs 30" in message, message


# ---------------------------------------------------------------------------
# A targeted panel: every gene in every cell, so nothing for the doublet
# scores (which weigh genes found in some cells and not in others).

def panel_file(path, holes, cells=200, genes=150):
    """Counts of at least 1 everywhere but in `holes` genes, each missing
    from a few cells."""
    rng = np.random.default_rng(0)
    X = 1 + rng.poisson(rng.gamma(1.0, 3.0, (cells, genes)))
    types = rng.integers(0, 3, cells)
    X[:, 10:40] += 15 * (types[:, None] == np.arange(30) % 3)
    for g in range(holes):
        X[rng.choice(cells, 2 + g, replace=False), 50 + g] = 0
    names = ["MALAT1", "MT-CO1"] + [f"G{j}" for j in range(2, genes)]
    obs = pd.DataFrame({"batch": pd.Categorical(rng.choice(["a", "b"], cells))},
                       index=[f"c{i}" for i in range(cells)])
    anndata.AnnData(X=sp.csr_matrix(X.astype(np.float32)), obs=obs, var=pd.DataFrame(index=names)).write_h5ad(path)
    return path, X


@needs_level
@pytest.mark.parametrize("holes, skipped", [(0, True), (1, True), (2, False)])
def test_panel_without_two_varying_genes_skips_the_doublets(pipeline, tmp_path, capsys, holes, skipped):
    path, X = panel_file(tmp_path / "panel.h5ad", holes)
    r = pipeline.run([str(path), "--batch-key", "batch", "--out", str(tmp_path), "--level", LEVEL,
                      "--threads", "2", "--min-genes", "100"])
    out = capsys.readouterr().out
    assert "Report" in out and "total time" in out
    assert f"200 cells x 150 genes, {np.count_nonzero(X):,} stored entries" in out
    assert f"holding {X.sum():,} counts" in out
    assert r["cells_after_qc"] == 200 and ("doublet detection skipped" in out) == skipped
    if skipped:
        assert r["doublets_called"] == 0 and "doublets not called (doublet detection skipped)" in out
        assert f"doublet detection skipped: {'none' if holes == 0 else holes} of the 150 genes is detected in " \
               f"some but not all of the 200 cells" in out, out
    else:
        assert r["doublets_called"] == 10                  # the default rate's share


# ---------------------------------------------------------------------------
# Batches among whose cells no gene varies (copies of one cell): left out of
# the ranking of the highly variable genes, or the selection skipped where no
# batch has a varying gene.

def negative_binomial_counts(cells, genes=400, seed=0):
    """Counts as a library draws them: negative binomial around each gene's
    share of each cell's varying depth, a MALAT1 count in every cell."""
    rng = np.random.default_rng(seed)
    depth = rng.lognormal(np.log(3000), 0.4, cells)
    share = rng.lognormal(0, 1.2, genes)
    mu = depth[:, None] * (share / share.sum())[None, :]
    X = rng.negative_binomial(4, 4 / (4 + mu))
    X[:, 0] = np.maximum(X[:, 0], 1)
    return X, ["MALAT1"] + [f"MT-{j}" for j in range(1, 4)] + [f"G{j}" for j in range(4, genes)]


def copies_file(path, copies):
    """300 cells in batches a and b, then for each (batch, n) of `copies` n
    copies of one more cell (passing quality control) in that batch."""
    X, genes = negative_binomial_counts(300 + len(copies))
    batch = list(np.where(np.arange(300) < 150, "a", "b"))
    rows = [X[:300]]
    for i, (name, n) in enumerate(copies):
        rows.append(np.repeat(X[300 + i:301 + i], n, 0))
        batch += [name] * n
    X = np.vstack(rows)
    obs = pd.DataFrame({"batch": pd.Categorical(batch)}, index=[f"c{i}" for i in range(len(batch))])
    anndata.AnnData(X=sp.csr_matrix(X.astype(np.float32)), obs=obs, var=pd.DataFrame(index=genes)).write_h5ad(path)
    return path, X


def typed_copies_file(path, cells=600, groups=12, genes=40, seed=0):
    """A duplicate-heavy panel: every cell a copy of its type's profile."""
    rng = np.random.default_rng(seed)
    profile = 1 + rng.poisson(rng.gamma(1.0, 3.0, (groups, genes)))
    group = rng.integers(0, groups, cells)
    obs = pd.DataFrame({"cell_type": pd.Categorical([f"t{g:02d}" for g in group])},
                       index=[f"c{i}" for i in range(cells)])
    anndata.AnnData(X=sp.csr_matrix(profile[group].astype(np.float32)), obs=obs,
                    var=pd.DataFrame(index=[f"P{j}" for j in range(genes)])).write_h5ad(path)
    return path, np.bincount(group, minlength=groups)


@needs_level
def test_a_batch_of_copies_leaves_the_ranking_as_without_it(pipeline):
    steps = importlib.import_module("steps")
    X, genes = negative_binomial_counts(305, genes=3000)
    X[300:] = X[300]
    batch = np.repeat([0, 1, 2], [150, 150, 5])

    def hvg(rows):
        C = sp.csr_matrix(X[rows].astype(np.float32))
        indices, indptr = steps.same_index_type(C.indices, C.indptr)
        file = steps.File("f", len(rows), genes, "batch", None, None)
        cells = steps.Cells(np.arange(len(rows)), C.data, indices, indptr, batch[rows], ["a", "b", "B"], file)
        job = steps.Job(pipeline.load_modules(LEVEL), 2, 0, pipeline.Steps(True), {})
        return steps.variable_genes(job, cells), job

    # 2,000 of the 3,000 genes: the copies' ties, ranked, would change the choice.
    with_copies, job = hvg(np.arange(305))
    without, _ = hvg(np.arange(300))
    assert len(with_copies) == 2000 and np.array_equal(with_copies, without)
    assert job.step.skipped == ["highly variable genes: batch 'B' (5 cells) left out of the ranking: no gene "
                                "varies among its cells"]
    assert job.found["hvg_selected"]


@needs_level
@pytest.mark.parametrize("copies, note", [
    ([("B", 5)], "highly variable genes: batch 'B' (5 cells) left out of the ranking: no gene varies among its "
                 "cells"),
    ([("B", 5), ("C", 3)], "highly variable genes: 2 batches, 'B' (5 cells), 'C' (3 cells), left out of the "
                           "ranking: no gene varies among the cells of any of them")],
    ids=["one batch of five copies", "two batches of copies"])
def test_a_batch_of_copies_is_left_out_with_a_note(pipeline, tmp_path, capsys, copies, note):
    path, X = copies_file(tmp_path / "copies.h5ad", copies)
    # Every copy passes quality control; the doublet rate 0 keeps them all.
    assert _qc_reference(path, 0.15, 200, 500, True).all()
    pipeline.main([str(path), "--batch-key", "batch", "--out", str(tmp_path), "--level", LEVEL, "--threads", "2",
                   "--doublet-rate", "0"])
    out = capsys.readouterr().out
    report = out.split("\nReport\n")[1]
    assert f"  cells kept {len(X):,} in {2 + len(copies)} batches; 400 highly variable genes" in report, report
    assert f"\n  {note}\n" in report and "total time" in report, report


@needs_level
def test_no_batch_with_a_varying_gene_skips_the_selection(pipeline, tmp_path, capsys):
    # The cell types as the batches: every batch is copies of one cell.
    path, sizes = typed_copies_file(tmp_path / "typed.h5ad")
    pipeline.main([str(path), "--batch-key", "cell_type", "--type-key", "cell_type", "--out", str(tmp_path),
                   "--level", LEVEL, "--threads", "2", "--min-genes", "1", "--min-counts", "1"])
    report = capsys.readouterr().out.split("\nReport\n")[1]
    said = ", ".join(f"'t{g:02d}' ({n:,} cells)" for g, n in enumerate(sizes))
    assert (f"\n  highly variable genes skipped: no gene varies among the cells of any batch ({said}); the first "
            f"40 genes with counts taken\n") in report, report
    assert "  cells kept 600 in 12 batches; the first 40 genes with counts (highly variable genes skipped)" in report
    assert "total time" in report


@needs_level
@pytest.mark.parametrize("keys, where", [([], "the 300 cells"),
                                         (["--batch-key", "batch"], "the cells of any batch ('a' (")],
                         ids=["no batch key", "two batches"])
def test_every_cell_a_copy_skips_the_selection(pipeline, tmp_path, capsys, keys, where):
    X, genes = negative_binomial_counts(1)
    obs = pd.DataFrame({"batch": pd.Categorical(np.where(np.arange(300) % 3, "a", "b"))},
                       index=[f"c{i}" for i in range(300)])
    path = tmp_path / "same.h5ad"
    anndata.AnnData(X=sp.csr_matrix(np.repeat(X, 300, 0).astype(np.float32)), obs=obs,
                    var=pd.DataFrame(index=genes)).write_h5ad(path)
    r = pipeline.run([str(path), "--out", str(tmp_path), "--level", LEVEL, "--threads", "2"] + keys)
    note = next(t for t in r["skipped"] if t.startswith("highly variable genes"))
    assert note.startswith(f"highly variable genes skipped: no gene varies among {where}"), note
    assert note.endswith(f"; the first {np.count_nonzero(X):,} genes with counts taken"), note
    assert not r["hvg_selected"] and r["hvg"] == np.count_nonzero(X)


# ---------------------------------------------------------------------------
# A file without cells or genes, and cells without counts: refused in their
# own words; batch labels all missing: the report says no cell has a batch.

def _no_cells(tmp):
    obs = pd.DataFrame({"batch": pd.Categorical([])}, index=pd.Index([], dtype=str))
    anndata.AnnData(X=sp.csr_matrix((0, 30), dtype=np.float32), obs=obs,
                    var=pd.DataFrame(index=[f"g{j}" for j in range(30)])).write_h5ad(tmp / "empty.h5ad")
    return tmp / "empty.h5ad", "the file holds no cells"


def _no_genes(tmp):
    anndata.AnnData(X=sp.csr_matrix((40, 0), dtype=np.float32), obs=small_obs(),
                    var=pd.DataFrame(index=[])).write_h5ad(tmp / "nogenes.h5ad")
    return tmp / "nogenes.h5ad", "the file holds no genes"


def _no_counts(tmp):
    anndata.AnnData(X=sp.csr_matrix((40, 30), dtype=np.float32), obs=small_obs(),
                    var=pd.DataFrame(index=[f"g{j}" for j in range(30)])).write_h5ad(tmp / "zeros.h5ad")
    return tmp / "zeros.h5ad", "none of the 40 cells passing quality control has a count"


@needs_level
@pytest.mark.parametrize("make", [_no_cells, _no_genes, _no_counts], ids=["no cells", "no genes", "no counts"])
def test_nothing_to_analyse_is_one_line_in_its_own_words(pipeline, tmp_path, capsys, make):
    path, words = make(tmp_path)
    with pytest.raises(SystemExit) as e:
        pipeline.main([str(path), "--out", str(tmp_path), "--level", LEVEL, "--threads", "2"] + LENIENT[:-2])
    assert e.value.code == 2
    err = capsys.readouterr().err
    assert err == f"pipeline.py: {path}: {words}\n", err
    assert "pass quality control" not in err


def unbatched_file(path, batch, cells=300):
    """named_file's counts with `batch` as the batch column."""
    named_file(path, cells=cells, zero_cells=(7, 123))
    a = anndata.read_h5ad(path)
    a.obs["batch"] = batch
    a.write_h5ad(path)
    with h5py.File(path, "r") as f:
        column = f["obs/batch"]
        stored = column["codes"][()] if "codes" in column else np.where(column["mask"][()], -1, 0)
    return path, stored


@needs_level
@pytest.mark.parametrize("batch, everywhere", [
    (pd.Categorical([None] * 300, categories=["x", "y"]), True),
    (pd.Categorical([None] * 300), True),
    (pd.array([pd.NA] * 300, dtype="Int64"), True),
    (pd.array([pd.NA] * 300, dtype="string"), True),
    # Only the two cells without counts have a batch: those kept have none.
    (pd.Categorical(["x" if i in (7, 123) else None for i in range(300)]), False)],
    ids=["codes -1", "no categories", "nullable integer", "nullable string", "only cells failing QC"])
def test_no_cell_with_a_batch_is_said(pipeline, tmp_path, capsys, middle_panel, batch, everywhere):
    path, stored = unbatched_file(tmp_path / "u.h5ad", batch)
    assert (stored < 0).sum() == (300 if everywhere else 298)
    r = pipeline.run([str(path), "--batch-key", "batch", "--out", str(tmp_path), "--level", LEVEL,
                      "--threads", "2"])
    n = r["cells_kept"]
    assert r["none_batched"] and not r["batch_corrected"] and 0 < n <= 298
    report = capsys.readouterr().out.split("\nReport\n")[1]
    assert f"  cells kept {n:,}, none with a batch; " in report, report
    assert (f"\n  batch correction skipped: none of the {n:,} cells kept has a batch"
            + (" (every value of 'batch' is missing)\n" if everywhere else "\n")) in report, report
    assert "one batch" not in report
    assert middle_panel["title"] == "UMAP, all cells (no cell has a batch: no correction)"


@needs_level
def test_some_cells_without_a_batch_are_a_batch_of_their_own(pipeline, tmp_path):
    path, _ = unbatched_file(tmp_path / "u.h5ad", pd.Categorical(["x" if i < 150 else None for i in range(300)]))
    r = pipeline.run([str(path), "--batch-key", "batch", "--out", str(tmp_path), "--level", LEVEL,
                      "--threads", "2", "--quiet"])
    assert r["batches"] == 2 and not r["none_batched"] and r["batch_corrected"]


# ---------------------------------------------------------------------------
# Counts past what the 32-bit kernels sum: refused before any kernel, or the
# pseudobulk step skipped.

@pytest.mark.parametrize("piece", [1, 3, 1 << 22])
def test_cells_past_32_bits_against_float64_sums(pipeline, piece):
    D = np.ceil(sp.random(30, 12, density=0.4, random_state=4, dtype=np.float64).toarray() * 1e3)
    D[[2, 3, 11]] = 0                                    # empty rows among the others
    D[8, :2], D[20, 3] = 2.0**31, 1e300
    for row in (7, 25):                                  # exactly at the bound: held
        D[row, 5] += 2.0**32 - 1 - D[row].sum()
    X = sp.csr_matrix(D)
    rows, totals = pipeline.cells_past_32_bits(X.data, X.indptr, piece=piece)
    expected = np.flatnonzero(D.sum(1) > 2**32 - 1)
    assert list(rows) == list(expected) == [8, 20]
    assert totals[0] == D[8].sum() and totals[1] >= 1e300
    small = sp.csr_matrix(np.array([[3, 0], [0, 7]], np.float32))
    assert len(pipeline.cells_past_32_bits(small.data, small.indptr)[0]) == 0


def wide_counts_file(path, change, dtype=np.float64):
    """named_file's counts as `dtype`, after change(X, mito genes) on the dense counts."""
    named_file(path, cells=120)
    a = anndata.read_h5ad(path)
    X = a.X.toarray().astype(np.float64)
    change(X, np.flatnonzero(a.var_names.str.startswith("MT-")))
    a.X = sp.csr_matrix(X.astype(dtype))
    a.write_h5ad(path)
    return path


def _mostly_mito(total):
    def change(X, mito):
        X[:20, mito[0]] += total - X[:20].sum(1)
    return change


def _huge(value):
    def change(X, mito):
        X[:5, 9] = value
    return change


@needs_level
@pytest.mark.parametrize("change, dtype, shown", [
    (_mostly_mito(2**32), np.float64, "4,294,967,296"), (_mostly_mito(2**33), np.float64, "8,589,934,592"),
    (_huge(1e300), np.float64, "1e+300"), (_huge(3e38), np.float32, "3e+38")],
    ids=["2^32", "2^33", "1e300", "float32 3e38"])
def test_counts_past_32_bits_refused_in_one_line(pipeline, tmp_path, change, dtype, shown):
    path = wide_counts_file(tmp_path / "w.h5ad", change, dtype)
    with pytest.raises(pipeline.InputError) as e:
        pipeline.run([str(path), "--out", str(tmp_path), "--level", LEVEL, "--threads", "2", "--quiet"])
    message = str(e.value)
    assert "\n" not in message and message.startswith(f"{path}: "), message
    assert "more counts than the quality-control kernels sum in 32 bits (at most 4,294,967,295 a cell" in message
    assert f"cell 'cell0000000' {shown})" in message, message


@needs_level
def test_counts_at_the_32_bit_bound_fail_the_mitochondrial_rule(pipeline, tmp_path):
    path = wide_counts_file(tmp_path / "w.h5ad", _mostly_mito(2**32 - 1))
    reference = _qc_reference(path, 0.15, 200, 500, True)
    assert not reference[:20].any()
    r = pipeline.run([str(path), "--batch-key", "batch", "--out", str(tmp_path), "--level", LEVEL,
                      "--threads", "2", "--quiet"])
    assert r["cells_after_qc"] == reference.sum()


@needs_level
def test_pseudobulk_sums_past_32_bits_skip_the_tmm_factors(pipeline, tmp_path):
    def change(X, mito):
        X[:, 9] += 2.0**29     # each cell within 32 bits; a sample's sum (10 cells or more) not
    path = wide_counts_file(tmp_path / "w.h5ad", change)
    r = pipeline.run([str(path), "--batch-key", "batch", "--out", str(tmp_path), "--level", LEVEL,
                      "--threads", "2", "--quiet"])
    assert r["pseudobulk_samples"] >= 2 and 10 * 2**29 > 2**32
    assert "tmm_range" not in r
    assert any("more than the pseudobulk sums (groupstats, 32 bits) hold" in t for t in r["skipped"]), r["skipped"]


# ---------------------------------------------------------------------------
# The generator: the same counts whatever its threads and however its
# blocks' rows are split among them.

@pytest.mark.parametrize("threads, draws", [(3, None), (1, 5000), (4, 777)])
def test_generated_counts_whatever_the_threads(monkeypatch, threads, draws):
    import sys
    if str(EXAMPLE.parent) not in sys.path:
        sys.path.insert(0, str(EXAMPLE.parent))
    import simulated
    expected = simulated.generate(900, 400, seed=2, threads=1, block=400)
    if draws is not None:
        monkeypatch.setattr(simulated, "DRAWS_IN_FLIGHT", draws)
    found = simulated.generate(900, 400, seed=2, threads=threads, block=400)
    for key in ("data", "indices", "indptr", "cell_type", "batch", "doublet"):
        np.testing.assert_array_equal(found[key], expected[key], err_msg=key)
    # Each row holds its libraries' counts: every row but the near-empty has thousands.
    totals = np.add.reduceat(found["data"], found["indptr"][:-1])
    assert (totals[~found["low_quality"]] > 500).all()


# ---------------------------------------------------------------------------
# Ctrl-C, SIGTERM and SIGHUP: one line on stderr, exit status 128 + the
# signal's number, the generated file removed unless --keep-file keeps it
# whole, no process left (the README's exit statuses; docs/example.md, How a
# run ends). The example runs as a program and is sent the
# signal once a step's progress line is out: it lands in that step or, on a
# fast host, a later one, and either must end the same way.

ENDINGS = {"SIGINT": ("interrupted", 130), "SIGTERM": ("terminated", 143), "SIGHUP": ("hung up", 129)}


def run_until(tmp_path, at, *options, source=None, cells=2000, genes=2000, sent="SIGINT", delay=0.0, ignoring=None,
              then=None, threads=2, timeout=120):
    """The example as a program in a session of its own, on the file
    `source` (None: generated data), sent signal `sent` `delay` seconds
    after the progress line of the step starting with `at` is on its stdout;
    returns (exit status, stdout, stderr) once it has ended, every process
    of its session gone. `sent` "stdout": its standard output is closed
    instead, as `| head` closes it. `ignoring`: a signal it starts with
    ignored, as nohup starts it with SIGHUP and a script's background job
    with SIGINT.
    `then`: a signal sent every millisecond from the moment a line is on its
    stderr until it has ended."""
    import select
    import signal
    import subprocess
    import sys
    import time
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    ignore = (lambda: signal.signal(getattr(signal, ignoring), signal.SIG_IGN)) if ignoring else None
    data = [str(source)] if source else ["--cells", str(cells), "--genes", str(genes)]
    p = subprocess.Popen([sys.executable, "-u", str(EXAMPLE), *data, "--out", str(tmp_path), "--level", LEVEL,
                          "--threads", str(threads), *options],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, start_new_session=True,
                         preexec_fn=ignore)
    out, deadline = b"", time.monotonic() + timeout
    try:
        while f"  {at}".encode() not in out:
            ready, _, _ = select.select([p.stdout], [], [], max(0.0, deadline - time.monotonic()))
            assert ready, f"no '{at}' within {timeout} s: {out.decode()}"
            got = os.read(p.stdout.fileno(), 1 << 16)
            assert got, f"the run ended before '{at}': {out.decode()}"
            out += got
        time.sleep(delay)
        if sent == "stdout":
            p.stdout.close()
        else:
            p.send_signal(getattr(signal, sent))
        err = b""
        while then and b"\n" not in err:
            ready, _, _ = select.select([p.stderr], [], [], max(0.0, deadline - time.monotonic()))
            assert ready, f"no line on stderr within {timeout} s"
            got = os.read(p.stderr.fileno(), 1 << 16)
            if not got:
                break
            err += got
        while then and p.poll() is None:
            p.send_signal(getattr(signal, then))
            time.sleep(0.001)
        rest, more = p.communicate(timeout=timeout)
        err += more
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    with pytest.raises(ProcessLookupError):        # no process of its session left
        os.killpg(p.pid, 0)
    return p.returncode, (out + (rest or b"")).decode(), err.decode()


def assert_ended_by(sent, result, generated, keep=False):
    status, out, err = result
    line, code = ENDINGS[sent]
    assert (status, err) == (code, f"pipeline.py: {line}\n"), (status, err)
    assert "Report" not in out, out
    # Kept only when asked and once written whole: the steps after the write
    # read it back from the same file.
    if keep and generated.exists():
        with h5py.File(generated, "r") as f:
            assert f["X/indptr"].shape == (f["X"].attrs["shape"][0] + 1,)
    assert keep or not generated.exists(), sorted(os.listdir(generated.parent))
    assert set(left_in(generated.parent)) <= {"generated.h5ad", "pipeline.png"}, left_in(generated.parent)


def left_in(folder):
    """The files a run left in its output folder (none where it made none)."""
    return sorted(os.listdir(folder)) if folder.exists() else []


WRITE, READ = "write the annotated-matrix file", "read the file"


@needs_level
@pytest.mark.parametrize("sent, at, keep", [
    ("SIGINT", "generate", False), ("SIGINT", WRITE, False), ("SIGINT", READ, False), ("SIGINT", READ, True),
    ("SIGINT", "principal components", False), ("SIGINT", "UMAP layout", True), ("SIGINT", "figure", False),
    ("SIGTERM", WRITE, False), ("SIGTERM", WRITE, True), ("SIGTERM", READ, False), ("SIGTERM", READ, True),
    ("SIGTERM", "UMAP layout", False), ("SIGHUP", WRITE, False), ("SIGHUP", READ, True),
    ("SIGHUP", "principal components", False)])
def test_signal_ends_with_one_line_and_its_status(tmp_path, sent, at, keep):
    result = run_until(tmp_path, at, *(["--keep-file"] if keep else []), sent=sent)
    assert_ended_by(sent, result, tmp_path / "generated.h5ad", keep)
    if keep and at != WRITE:                       # past the write: whole
        assert (tmp_path / "generated.h5ad").exists()


@needs_level
@pytest.mark.parametrize("sent, then", [("SIGTERM", "SIGHUP"), ("SIGINT", "SIGTERM"), ("SIGHUP", "SIGINT")])
def test_a_signal_while_the_run_exits_leaves_its_ending(tmp_path, sent, then):
    # The interpreter's exit after the line takes a tenth of a second or
    # more, in which it puts back the signals' default actions.
    result = run_until(tmp_path, "principal components", sent=sent, then=then)
    assert_ended_by(sent, result, tmp_path / "generated.h5ad")


@needs_level
@pytest.mark.parametrize("ignoring", ["SIGINT", "SIGHUP"])
def test_a_signal_the_caller_ignores_stays_ignored(tmp_path, ignoring):
    status, out, err = run_until(tmp_path, "principal components", sent=ignoring, ignoring=ignoring)
    assert status == 0 and err == "", (status, err)
    assert "Report" in out


@needs_level
def test_signals_at_random_moments_of_the_write_and_the_read(tmp_path):
    """SIGINT and SIGTERM at moments drawn over the write's and the read's
    time (of a generated file, and of an anndata file whose chunks the
    reader lists in a child process), several runs at a time: every run ends
    with its one line and status, its files and processes gone."""
    import concurrent.futures
    source = tiny_file(tmp_path / "input.h5ad", 600, 3)
    rng = np.random.default_rng(50)
    # (step, the file read, the seconds the step takes here unloaded)
    moments = [(WRITE, None, 0.03), (READ, None, 0.05), (READ, source, 0.05)]
    cases = [(sent, *moments[k % 3], rng.uniform()) for k, sent in enumerate(["SIGINT", "SIGTERM"] * 15)]

    def run(k):
        sent, at, read, span, share = cases[k]
        return run_until(tmp_path / f"run{k}", at, source=read, cells=600, genes=1000, sent=sent,
                         delay=share * span, threads=1, timeout=60)
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        results = list(pool.map(run, range(len(cases))))
    for k, (case, result) in enumerate(zip(cases, results)):
        sent = case[0]
        assert_ended_by(sent, result, tmp_path / f"run{k}" / "generated.h5ad")
        assert left_in(tmp_path / f"run{k}") == [], k


# A standard output that cannot be written: closed by its reader (`| head`),
# the run ends at once and quietly with the status of a death by SIGPIPE; on
# a full disk, with one line naming it and status 2. Either way, as on a
# signal, the generated file is removed and no process is left.
@needs_level
@pytest.mark.parametrize("at", ["generate", WRITE, READ, "principal components"])
def test_a_closed_standard_output_ends_the_run_quietly(tmp_path, at):
    status, out, err = run_until(tmp_path, at, sent="stdout")
    assert (status, err) == (141, ""), (status, err)
    assert left_in(tmp_path) == []


@needs_level
@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full here")
def test_a_full_standard_output_is_one_line(tmp_path):
    import subprocess
    import sys
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    with open("/dev/full", "w") as full:
        r = subprocess.run([sys.executable, str(EXAMPLE), "--cells", "300", "--genes", "500", "--out", str(tmp_path),
                            "--level", LEVEL, "--threads", "2"], stdout=full, stderr=subprocess.PIPE, text=True,
                           env=env, timeout=300)
    assert (r.returncode, r.stderr) == (2, "pipeline.py: the standard output cannot be written (No space left "
                                           "on device)\n")
    assert left_in(tmp_path) == []


class FailingOutput(io.StringIO):
    """A standard output (with no descriptor, as a test's capture) that fails
    as `error` at its first flush once `after` is written to it (the
    report's lines are flushed only at the end)."""

    def __init__(self, after, error):
        super().__init__()
        self.after, self.error = after, error

    def flush(self):
        if self.after in self.getvalue():
            raise self.error


@needs_level
@pytest.mark.parametrize("after, left", [("sorvel pipeline", []), ("  read the file", []),
                                         ("Report", ["pipeline.png"])], ids=["first line", "read", "report"])
@pytest.mark.parametrize("error, status, line", [
    (OSError(28, "No space left on device"), 2,
     "pipeline.py: the standard output cannot be written (No space left on device)\n"),
    (BrokenPipeError(32, "Broken pipe"), 141, "")], ids=["full", "closed"])
def test_a_standard_output_failing_in_any_step_ends_the_run(pipeline, tmp_path, capsys, monkeypatch, after, left,
                                                            error, status, line):
    import sys
    monkeypatch.setattr(sys, "stdout", FailingOutput(after, error))
    with pytest.raises(SystemExit) as e:
        pipeline.main(["--cells", "300", "--genes", "500", "--out", str(tmp_path), "--level", LEVEL,
                       "--threads", "2"])
    assert (e.value.code, capsys.readouterr().err) == (status, line)
    assert left_in(tmp_path) == left


# Runs that share an --out folder each write a generated file of their own,
# put in place as generated.h5ad only where --keep-file keeps it, and the
# figure whole. The run that keeps its file has it in place once read when
# the other two start, which write, read and remove theirs meanwhile.
@needs_level
def test_runs_side_by_side_in_one_folder_each_give_their_report(pipeline, tmp_path):
    import subprocess
    import sys
    import simulated
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

    def start(seed, *keep):
        return subprocess.Popen([sys.executable, str(EXAMPLE), "--cells", "1000", "--genes", "1000", "--seed",
                                 str(seed), "--out", str(tmp_path), "--level", LEVEL, "--threads", "1", *keep],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    keeping = start(1, "--keep-file")
    first = ""
    while not first.endswith(" s\n") or "  read the file" not in first:
        line = keeping.stdout.readline()
        assert line, first
        first += line
    runs = [keeping, start(0), start(2)]
    for p in runs:
        out, err = p.communicate(timeout=300)
        assert (p.returncode, err) == (0, ""), err
        assert out.rstrip().endswith(f"; figure: {tmp_path / 'pipeline.png'}"), out
    assert left_in(tmp_path) == ["generated.h5ad", "pipeline.png"]
    assert (tmp_path / "pipeline.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with h5py.File(tmp_path / "generated.h5ad", "r") as f:        # the kept run's, whole
        assert np.array_equal(f["X/indptr"][:], simulated.generate(1000, 1000, seed=1, threads=2)["indptr"])


def figure_inputs(steps, report):
    """What draw_figure takes, for three cells in one cluster."""
    import argparse
    cells = steps.Cells(np.arange(3), None, None, None, np.zeros(3, np.int64), ["all"],
                        steps.File("f", 3, ["g"], None, None, None))
    job = steps.Job(argparse.Namespace(labels=None), 1, 0, report.Steps(quiet=True), {"batch_corrected": False})
    return job, cells, steps.Clusters(np.zeros(3, np.uint32), 1, {})


# The figure is drawn under another name in its folder, then put in place:
# while it is drawn, and when the drawing fails, the one there is whole.
@pytest.mark.parametrize("fault, raised", [(None, None), (OSError(28, "No space left on device"), "Unwritten"),
                                           (KeyboardInterrupt(), KeyboardInterrupt)],
                         ids=["drawn", "full disk", "interrupted"])
def test_the_figure_is_replaced_whole_or_not_at_all(pipeline, tmp_path, monkeypatch, fault, raised):
    import sys
    steps, report = sys.modules["steps"], sys.modules["report"]
    png, seen = tmp_path / "pipeline.png", {}
    png.write_bytes(b"old")

    def figure(*args):
        seen["name"], seen["there"] = args[8], png.read_bytes()
        with open(args[8], "wb") as f:
            f.write(b"new, half")
            if fault:
                raise fault
            f.write(b" and whole")
    monkeypatch.setattr(steps, "figure", figure)
    job, cells, clusters = figure_inputs(steps, report)
    if raised:
        with pytest.raises(report.Unwritten if raised == "Unwritten" else raised) as e:
            steps.draw_figure(job, None, None, clusters, cells, str(tmp_path))
    else:
        steps.draw_figure(job, None, None, clusters, cells, str(tmp_path))
    assert os.path.dirname(seen["name"]) == str(tmp_path) and seen["name"] != str(png) and seen["there"] == b"old"
    assert png.read_bytes() == (b"old" if raised else b"new, half and whole")
    assert left_in(tmp_path) == ["pipeline.png"]
    if raised == "Unwritten":
        assert str(e.value) == f"the figure {png} cannot be written (No space left on device)"


# A write of the figure or the generated file that fails, a closed pipe's
# too (a FIFO given for it, whose reader is gone), is one line and status 2:
# only the standard output's closed pipe ends the run quietly.
WRITE_FAILURES = [OSError(28, "No space left on device"), BrokenPipeError(32, "Broken pipe")]


@needs_level
@pytest.mark.parametrize("error", WRITE_FAILURES, ids=["full disk", "closed pipe"])
def test_a_figure_that_cannot_be_written_is_one_line(pipeline, tmp_path, capsys, monkeypatch, error):
    import matplotlib.figure

    def savefig(fig, name, *a, **k):
        with open(name, "wb") as f:
            f.write(b"\x89PNG")
        raise error
    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", savefig)
    out = tmp_path / "out"
    with pytest.raises(SystemExit) as e:
        pipeline.main([str(tiny_file(tmp_path / "tiny.h5ad", 60, 2)), "--batch-key", "batch", "--out", str(out),
                       "--level", LEVEL, "--threads", "2"])
    printed, err = capsys.readouterr()
    assert (e.value.code, err) == (2, f"pipeline.py: the figure {out / 'pipeline.png'} cannot be written "
                                      f"({error.strerror})\n")
    assert printed.splitlines()[-1].strip() == "figure (labels)" and left_in(out) == []


@needs_level
@pytest.mark.parametrize("error", WRITE_FAILURES, ids=["full disk", "closed pipe"])
def test_a_generated_file_that_cannot_be_written_is_one_line(pipeline, tmp_path, capsys, monkeypatch, error):
    import annotated_writer
    real, seen = annotated_writer.write, {}

    def write(path, *args):
        seen["path"] = path
        real(path, *args)
        raise error
    monkeypatch.setattr(annotated_writer, "write", write)
    with pytest.raises(SystemExit) as e:
        pipeline.main(["--cells", "300", "--genes", "500", "--out", str(tmp_path), "--level", LEVEL,
                       "--threads", "2"])
    printed, err = capsys.readouterr()
    assert os.path.dirname(seen["path"]) == str(tmp_path)
    assert (e.value.code, err) == (2, f"pipeline.py: the generated file {seen['path']} cannot be written "
                                      f"({error.strerror})\n")
    assert printed.splitlines()[-1].strip() == "write the annotated-matrix file (h5py)" and left_in(tmp_path) == []


def test_held_signals_reach_the_handlers_they_replaced(pipeline):
    """Noted in a held block (nested too), each signal once and in order;
    handed to the handler it replaced at a check point or on the way out of
    the outermost block, which puts the handlers back. An ignored signal
    stays ignored."""
    import signal
    signals = importlib.import_module("signals")
    got = []
    INT, TERM, HUP = signal.SIGINT, signal.SIGTERM, signal.SIGHUP

    def handler(signum, frame):
        got.append(signum)
    before = {s: signal.signal(s, handler) for s in (INT, TERM)}
    before[HUP] = signal.signal(HUP, signal.SIG_IGN)
    try:
        with signals.held():
            with signals.held():
                for s in (TERM, INT, TERM, HUP):
                    signal.raise_signal(s)
                assert got == []
                signals.hand_on()
                assert got == [TERM, INT]
            signal.raise_signal(INT)
            assert got == [TERM, INT]
        assert got == [TERM, INT, INT]
        assert [signal.getsignal(s) for s in (INT, TERM, HUP)] == [handler, handler, signal.SIG_IGN]
    finally:
        for s, h in before.items():
            signal.signal(s, h)


def test_a_handler_raising_on_the_way_out_leaves_no_signal_noted(pipeline):
    """Every noted signal reaches its handler although one raises, which is
    the exception the block ends with; then the handlers are back and the
    next block holds."""
    import signal
    signals = importlib.import_module("signals")
    got = []
    INT, TERM = signal.SIGINT, signal.SIGTERM

    def handler(signum, frame):
        got.append(signum)
        if signum == TERM:
            raise signals.Terminated(signum)
    before = {s: signal.signal(s, handler) for s in (INT, TERM)}
    try:
        with pytest.raises(signals.Terminated):
            with signals.held():
                signal.raise_signal(TERM)
                signal.raise_signal(INT)
        assert got == [TERM, INT]
        assert [signal.getsignal(s) for s in (INT, TERM)] == [handler, handler]
        with signals.held():
            signal.raise_signal(INT)
            assert got == [TERM, INT]
        assert got == [TERM, INT, INT]
    finally:
        for s, h in before.items():
            signal.signal(s, h)


def test_held_blocks_under_a_storm_of_signals():
    """SIGINT and SIGTERM 0 to 0.2 ms apart, each raising, over held blocks
    run back to back: whichever point of the block's way in or out a signal
    meets, the block leaves nothing held or noted, and the handlers are
    back once the storm is over."""
    import json
    import subprocess
    import sys
    tests = pathlib.Path(__file__).resolve().parent
    code = ("import json, signal, sys; import interrupts, signals; print(json.dumps(interrupts.held_storm("
            "signals, [signal.SIGINT, signal.SIGTERM], 2.0)))")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tests), str(EXAMPLE.parent)]))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    assert found["ended"] >= 100, found              # the storm met the blocks
    assert (found["left_in_a_block"], found["left_noted"], found["put_back"]) == (0, 0, True), found


def test_a_forked_child_puts_back_nothing_of_its_parent(pipeline):
    # A child forked in a held block, as the reader forks one, and leaving a
    # held block of its own keeps the handling in_forked_child gave it.
    import signal
    signals = importlib.import_module("signals")
    before = signal.signal(signal.SIGTERM, lambda signum, frame: None)
    try:
        with signals.held():
            pid = os.fork()
            if pid == 0:
                status = 1
                try:
                    signals.in_forked_child()
                    with signals.held():
                        pass
                    kept = [signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)]
                    status = 0 if kept == [signal.SIG_IGN, signal.SIG_DFL] else 3
                finally:
                    os._exit(status)
            _, status = os.waitpid(pid, 0)
    finally:
        signal.signal(signal.SIGTERM, before)
    assert os.waitstatus_to_exitcode(status) == 0


@pytest.mark.parametrize("sent", ["SIGINT", "SIGTERM"])
def test_a_signal_as_main_sets_its_handlers_ends_with_its_line(pipeline, tmp_path, capsys, monkeypatch, sent):
    # The signal comes once the driver's handler is set, before the run
    # starts: its line and status, no traceback.
    import contextlib
    import signal
    real = pipeline.signals.handled

    @contextlib.contextmanager
    def handled():
        with real() as heard:
            signal.raise_signal(getattr(signal, sent))
            yield heard
    monkeypatch.setattr(pipeline.signals, "handled", handled)
    with pytest.raises(SystemExit) as e:
        pipeline.main(["--cells", "300", "--out", str(tmp_path)])
    assert (e.value.code, capsys.readouterr().err) == (ENDINGS[sent][1], f"pipeline.py: {ENDINGS[sent][0]}\n")
    assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL


@pytest.fixture
def dropped(monkeypatch):
    """The exceptions the interpreter drops (reporting them as ignored)
    during the test, a signal's too where the example keeps it off stderr."""
    import sys
    signals = importlib.import_module("signals")
    found, real = [], signals._Heard.dropped
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: found.append(unraisable.exc_type))

    def noted(self, unraisable, previous):
        found.append(unraisable.exc_type)
        real(self, unraisable, previous)
    monkeypatch.setattr(signals._Heard, "dropped", noted)
    return found


def weakref_callback_raising(signum):
    """Drops an object whose weak reference's callback raises `signum`: its
    handler runs in the callback, where a raised exception is dropped."""
    import signal
    import weakref

    class Handle:
        pass
    handle = Handle()
    ref = weakref.ref(handle, lambda _: signal.raise_signal(signum))  # noqa: F841
    del handle


@needs_level
@pytest.mark.parametrize("sent", ["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("keep", [False, True], ids=["", "--keep-file"])
def test_a_signal_in_a_callback_during_the_write_is_heard(pipeline, tmp_path, capsys, monkeypatch, dropped, sent,
                                                         keep):
    # h5py runs Python callbacks (weak references of its object registry) as
    # HDF5 returns; an exception raised in one is reported as ignored and
    # dropped. Here the signal comes in such a callback, after the first
    # piece of the counts is written.
    import signal
    annotated_writer = importlib.import_module("annotated_writer")
    monkeypatch.setattr(annotated_writer, "WRITE_PIECE", 1000)
    real, pieces = annotated_writer._array, []

    def array(group, name, values, check):
        def piece():
            pieces.append(name)
            if len(pieces) == 2:
                weakref_callback_raising(getattr(signal, sent))
            check()
        real(group, name, values, piece)
    monkeypatch.setattr(annotated_writer, "_array", array)
    with pytest.raises(SystemExit) as e:
        pipeline.main(["--cells", "300", "--genes", "500", "--out", str(tmp_path), "--level", LEVEL,
                       "--threads", "2"] + (["--keep-file"] if keep else []))
    assert e.value.code == ENDINGS[sent][1]
    assert pieces == ["data", "data"]              # heard at the first check after it came
    assert capsys.readouterr().err == f"pipeline.py: {ENDINGS[sent][0]}\n"
    assert dropped == []
    assert os.listdir(tmp_path) == []              # a partial file is never kept
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL


@needs_level
def test_a_signal_a_callback_drops_elsewhere_ends_the_next_step(pipeline, tmp_path, capsys, monkeypatch):
    # Outside the reader and the writer nothing holds the signals: one raised
    # in a callback there is dropped, kept off stderr, and raised again as
    # the next step starts.
    import signal
    import sys
    signals = importlib.import_module("signals")
    real, reported, kept_off = pipeline.normalize, [], []

    def normalize(job, cells):
        weakref_callback_raising(signal.SIGTERM)
        return real(job, cells)
    monkeypatch.setattr(pipeline, "normalize", normalize)
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    dropped = signals._Heard.dropped
    monkeypatch.setattr(signals._Heard, "dropped", lambda self, u, previous: (
        kept_off.append(u.exc_type), dropped(self, u, previous)))
    with pytest.raises(SystemExit) as e:
        pipeline.main(["--cells", "300", "--genes", "500", "--out", str(tmp_path), "--level", LEVEL,
                       "--threads", "2"])
    out, err = capsys.readouterr()
    assert (e.value.code, err) == (143, "pipeline.py: terminated\n")
    assert kept_off == [signals.Terminated] and reported == []
    assert "  drop the doublets" in out and "  normalize" not in out, out


@needs_level
@pytest.mark.parametrize("sent", ["SIGINT", "SIGHUP"])
@pytest.mark.parametrize("where", ["Plan.read", "check_offsets", "stored_twice"])
def test_a_signal_in_a_callback_during_the_read_is_heard(pipeline, tmp_path, capsys, monkeypatch, dropped, sent,
                                                        where):
    # The same in the reader: in a callback while it reads, and while it
    # checks what it read; the generated file removed after it.
    import signal
    annotated = importlib.import_module("annotated")
    # Each where the reader looks it up: check_indices calls stored_twice in layout_checks.
    owner, name = {"Plan.read": (annotated.Plan, "read"), "check_offsets": (annotated, "check_offsets"),
                   "stored_twice": (importlib.import_module("layout_checks"), "stored_twice")}[where]
    real, calls = getattr(owner, name), []

    def raising(*args, **kwargs):
        calls.append(name)
        if len(calls) == 1:
            weakref_callback_raising(getattr(signal, sent))
        return real(*args, **kwargs)
    monkeypatch.setattr(owner, name, raising)
    with pytest.raises(SystemExit) as e:
        pipeline.main(["--cells", "300", "--genes", "500", "--out", str(tmp_path), "--level", LEVEL,
                       "--threads", "2"])
    out, err = capsys.readouterr()
    assert (e.value.code, err) == (ENDINGS[sent][1], f"pipeline.py: {ENDINGS[sent][0]}\n")
    assert f"  {READ}" in out and "quality control" not in out, out      # within the read
    assert dropped == []
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------------------
# The ARI against the cell types: over fewer than two typed cells, or cells of
# one type, it is 1 or 0 by convention whatever the clusters, so it is left
# out with its reason.

LENIENT = ["--min-genes", "0", "--min-counts", "0", "--no-malat1", "--max-mito", "1", "--doublet-rate", "0"]


@needs_level
@pytest.mark.parametrize("typed, reason", [
    ({7: "T"}, "1 of the 300 cells kept has a type; an ARI needs two"),
    ({7: "T", 8: "T"}, "the 2 cells of known type are all of one type"),
    ({i: "T" for i in range(300)}, "the 300 cells of known type are all of one type"),
    ({7: "T", 8: "B"}, None)],
    ids=["one typed cell", "two of one type", "all of one type", "two of two types"])
def test_no_ari_from_fewer_than_two_typed_cells_or_one_type(pipeline, tmp_path, capsys, typed, reason):
    values = np.array([typed.get(i) for i in range(300)], object)
    path = named_file(tmp_path / "t.h5ad", types=pd.Categorical(values, categories=sorted(set(typed.values()))))
    r = pipeline.run([str(path), "--batch-key", "batch", "--type-key", "cell_type", "--out", str(tmp_path),
                      "--level", LEVEL, "--threads", "2"] + LENIENT)
    assert r["cells_kept"] == 300
    line = next(t for t in capsys.readouterr().out.splitlines() if "(resolution 1.0)" in t)
    if reason is None:
        assert "ari" in r and "ari_by_resolution" in r
        assert f"ARI against the cell types {r['ari']:.3f} (over the cells of known type; 298 without one)" in line
    else:
        assert "ari" not in r and "ari_by_resolution" not in r
        assert line.endswith(f"; no ARI against the cell types: {reason}" + (
            "" if "ARI needs" in reason else ", which any clustering agrees with")), line


# ---------------------------------------------------------------------------
# Duplicate-heavy data: cells identical in groups. Harmony's k-means finds no
# more clusters than distinct points, and says so; the figure labels a
# bounded number of clusters, the largest; no library warning reaches stderr.

def duplicate_panel(path, cells=3000, groups=30, genes=40, seed=0):
    """A targeted panel whose cells are identical in `groups` groups."""
    rng = np.random.default_rng(seed)
    profile = 1 + rng.poisson(rng.gamma(1.0, 3.0, (groups, genes)))
    group = rng.integers(0, groups, cells)
    obs = pd.DataFrame({"batch": pd.Categorical(rng.choice(["a", "b", "c"], cells))},
                       index=[f"c{i}" for i in range(cells)])
    anndata.AnnData(X=sp.csr_matrix(profile[group].astype(np.float32)), obs=obs,
                    var=pd.DataFrame(index=[f"P{j}" for j in range(genes)])).write_h5ad(path)
    return path


def test_harmony_centroids_no_more_than_distinct_points(pipeline):
    import warnings
    rng = np.random.default_rng(0)
    distinct = rng.normal(size=(30, 20))
    Z = distinct[rng.integers(0, 30, 3000)]
    Z = (Z / np.linalg.norm(Z, axis=1, keepdims=True)).astype(np.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        centres = pipeline.harmony_centroids(Z, 100, 0)
    assert 0 < len(centres) <= 30
    assert len(np.unique(np.round(centres, 5), axis=0)) == len(centres)      # none twice


@pytest.mark.parametrize("piece", [1, 7, 4096])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_distinct_rows_against_numpy(pipeline, piece, dtype):
    steps = importlib.import_module("steps")
    rng = np.random.default_rng(3)
    for trial in range(20):
        base = sp.random(int(rng.integers(1, 40)), int(rng.integers(1, 25)), density=rng.random(), format="csr",
                         random_state=trial, dtype=np.float64)
        base.data = np.ceil(base.data * 4)
        X = sp.csr_matrix(base[rng.integers(0, base.shape[0], int(rng.integers(1, 300)))], dtype=dtype)
        expected = len(np.unique(X.toarray(), axis=0))    # empty rows too
        assert steps.distinct_rows(X.data, X.indices, X.indptr, 10**9, piece) == expected
        # Counted only as far as asked.
        assert steps.distinct_rows(X.data, X.indices, X.indptr, 3, 1) == min(3, expected)


@pytest.mark.parametrize("sizes, most, expected", [
    ([5, 9, 1, 9, 3], 10, [0, 1, 2, 3, 4]), ([5, 9, 1, 9, 3], 3, [0, 1, 3]), ([4, 4, 4, 4], 2, [0, 1]),
    ([1] * 500 + [2], 40, list(range(39)) + [500])])
def test_the_figure_labels_the_largest_clusters(pipeline, sizes, most, expected):
    steps = importlib.import_module("steps")
    labels = np.repeat(np.arange(len(sizes)), sizes).astype(np.uint32)
    shown = steps.labelled(steps.Clusters(labels, len(sizes), {}), most)
    assert list(shown) == expected


@needs_level
def test_duplicate_cells_end_to_end_without_library_warnings(pipeline, tmp_path, capsys, monkeypatch):
    import warnings
    path = duplicate_panel(tmp_path / "dup.h5ad")
    labels = importlib.import_module(f"sorvel.{LEVEL}.labels")
    real, drawn = labels.label, []

    def label(ax, x, y, texts, *args, **kwargs):
        drawn.append(list(texts))
        return real(ax, x, y, texts, *args, **kwargs)
    monkeypatch.setattr(labels, "label", label)
    monkeypatch.setattr(importlib.import_module("steps"), "MAX_LABELS", 4)
    with warnings.catch_warnings():
        warnings.simplefilter("error")           # any warning a step lets out fails the run
        r = pipeline.run([str(path), "--batch-key", "batch", "--out", str(tmp_path), "--level", LEVEL,
                          "--threads", "2", "--min-genes", "1", "--min-counts", "1"])
    out, err = capsys.readouterr()
    assert err == ""
    # 100 centroids asked for 3,000 cells, which hold 30 distinct sets of counts.
    distinct = len(np.unique(anndata.read_h5ad(path).X.toarray(), axis=0))
    assert r["cells_kept"] == 3000 and distinct == 30
    note = next(t for t in r["skipped"] if t.startswith("batch correction with "))
    found = int(note.split()[3])
    assert found <= distinct and note == (f"batch correction with {found} centroids, not 100: the 3,000 cells hold "
                                          f"30 distinct sets of counts" + (
                                              "" if found == distinct else
                                              f" (k-means finds {found} clusters among them)")), note
    assert r["clusters"] > 4
    assert f"  figure: the 4 largest of the {r['clusters']} clusters labelled" in out.split("Report")[1]
    assert len(drawn) == 2 and all(len(texts) == 4 for texts in drawn)


@pytest.mark.parametrize("message, shown", [
    ("Number of distinct clusters (89) found smaller than n_clusters (100).\nmore",
     "Number of distinct clusters (89) found smaller than n_clusters (100)."),
    # A library's warning quoting a name from the file: its controls escaped.
    ("Glyph 27 (\x1b) missing from font(s) DejaVu Sans.\r\nmore", "Glyph 27 (\\x1b) missing from font(s) DejaVu Sans."),
    ("no \u202eb\x9b\x7f\x08 here", "no \\u202eb\\x9b\\x7f\\x08 here"),
], ids=["plain", "ESC", "bidi, C1, DEL, backspace"])
def test_a_warning_in_a_step_is_its_note(pipeline, capsys, message, shown):
    import warnings
    steps = importlib.import_module("report").Steps()
    with steps("a step"):
        warnings.warn(message)
        warnings.warn(message)
    out, err = capsys.readouterr()
    assert err == "" and terminal_controls(out) == set()
    text = f"test_pipeline.py warned: {shown}"
    assert steps.skipped == [text] and out.splitlines()[-1] == f"    {text}"


# ---------------------------------------------------------------------------
# The planted-doublet column: flags read by value (numbers, booleans) or by
# plain words (text), cells without a flag left out of the AUROC, and a column
# the reader cannot read left out of the file's reading, since no option names
# it.

PLANTED = [True, False, False, True, False, False, False, True, False, False, True, False]
UNKNOWN = [False, False, True, False, False, False, False, False, True, False, False, False]


def _flags(true, false, missing=..., kind=None):
    """PLANTED written as `true` and `false`, UNKNOWN's cells as `missing`
    (...: flagged as the others), as a `kind` the column holds."""
    values = [missing if u and missing is not ... else (true if p else false) for p, u in zip(PLANTED, UNKNOWN)]
    return values if kind is None else kind(values)


nullable = lambda dtype: lambda values: pd.array(values, dtype=dtype)
FLAGS = {
    "int64": (np.array(PLANTED, np.int64), False),
    "uint8": (np.array(PLANTED, np.uint8), False),
    "bool": (np.array(PLANTED), False),
    "float 0.0 / 1.0, NaN": (_flags(1.0, 0.0, np.nan, np.array), True),
    "float32 0 / 2.5": (np.array(PLANTED, np.float32) * 2.5, False),
    "nullable boolean": (_flags(True, False, None, nullable("boolean")), True),
    "nullable integer": (_flags(1, 0, None, nullable("Int64")), True),
    "nullable strings yes / no": (_flags("yes", "no", None, nullable("string")), True),
    "categorical of integers": (pd.Categorical(np.array(PLANTED, np.int64)), False),
    "categorical of floats": (pd.Categorical(np.array(PLANTED, np.float64)), False),
    "categorical of booleans": (pd.Categorical(PLANTED), False),
    "categorical Doublet / Singlet, missing": (_flags("Doublet", "Singlet", None, pd.Categorical), True),
    "categorical with an unused category": (pd.Categorical(_flags("doublet", "singlet"),
                                                           categories=["singlet", "doublet", "unclear"]), False),
    "strings TRUE / false": (_flags("TRUE", "false", kind=lambda v: np.array(v, object)), False),
    "strings 1 / 0": (_flags("1", "0", kind=lambda v: np.array(v, object)), False),
}
UNCLEAR = {
    "categorical yes / maybe": (_flags("yes", "maybe", None, pd.Categorical), "'maybe'"),
    "strings 2 / 0": (_flags("2", "0", kind=lambda v: np.array(v, object)), "'2'"),
    "strings with an empty one": (_flags("yes", "no", "", lambda v: np.array(v, object)), "''"),
}


def planted_column_file(path, values, strings_as_categoricals=True):
    cells = len(PLANTED)
    anndata.settings.allow_write_nullable_strings = True
    obs = pd.DataFrame({"planted_doublet": values}, index=[f"c{i}" for i in range(cells)])
    a = anndata.AnnData(X=sp.csr_matrix(np.ones((cells, 3), np.float32)), obs=obs)
    a.write_h5ad(path, convert_strings_to_categoricals=strings_as_categoricals)
    return path


@needs_level
@pytest.mark.parametrize("values, missing", FLAGS.values(), ids=FLAGS.keys())
def test_planted_flags_read_by_value(pipeline, hdf5, tmp_path, values, missing):
    path = planted_column_file(tmp_path / "p.h5ad", values, strings_as_categoricals=False)
    x = read(pipeline, hdf5, path, batch_key=None, type_key=None)
    assert x["left_out"] == {}
    planted, known = x["planted"]
    expected_known = ~np.array(UNKNOWN) if missing else np.ones(len(PLANTED), bool)
    np.testing.assert_array_equal(known, expected_known)
    np.testing.assert_array_equal(planted[known], np.array(PLANTED)[known])
    # anndata's reading of the same column, as a reference for which cells have a flag
    np.testing.assert_array_equal(~np.asarray(anndata.read_h5ad(path).obs["planted_doublet"].isna()), known)


@needs_level
@pytest.mark.parametrize("values, shown", UNCLEAR.values(), ids=UNCLEAR.keys())
def test_planted_text_of_no_plain_meaning_left_out(pipeline, hdf5, tmp_path, values, shown):
    path = planted_column_file(tmp_path / "p.h5ad", values)
    x = read(pipeline, hdf5, path, batch_key=None, type_key=None)
    assert x["planted"] is None and "planted_doublet" not in x["obs"]
    assert x["left_out"]["planted_doublet"].startswith(
        f"obs column 'planted_doublet' holds {shown}, which says neither planted nor not: a text flag is read as "
        f"0, 0.0, false, no or singlet (not planted) and 1, 1.0, true, yes or doublet (planted)")


def _planted_of(change):
    """A file of planted flags in a plain column that `change` alters."""
    def make(path):
        planted_column_file(path, np.array(PLANTED, np.int64))
        with h5py.File(path, "a") as f:
            change(f)
        return path
    return make


def _planted_dataset(f, **kw):
    del f["obs/planted_doublet"]
    d = f["obs"].create_dataset("planted_doublet", **kw)
    d.attrs["encoding-type"], d.attrs["encoding-version"] = "array", "0.2.0"


def _planted_attribute(key, value):
    return lambda f: f["obs/planted_doublet"].attrs.__setitem__(key, value)


def _planted_nullable_mask(f):
    del f["obs/planted_doublet"]
    g = f["obs"].create_group("planted_doublet")
    g.attrs["encoding-type"], g.attrs["encoding-version"] = "nullable-boolean", "0.1.0"
    g["values"], g["mask"] = np.array(PLANTED), np.array(UNKNOWN, np.uint8)


def _not_listed(change):
    def both(f):
        change(f)
        f["obs"].attrs["column-order"] = np.array([], h5py.string_dtype())
    return both


# Faults in the column that would refuse the file were an option to name it.
UNREADABLE = {
    "two dimensions, not in column-order": _planted_of(_not_listed(
        lambda f: _planted_dataset(f, data=np.ones((len(PLANTED), 2))))),
    "object references": _planted_of(lambda f: _planted_dataset(f, data=[f["X"].ref] * len(PLANTED),
                                                                dtype=h5py.ref_dtype)),
    "a value short": _planted_of(lambda f: _planted_dataset(f, data=np.array(PLANTED[:-1], np.int64))),
    "an encoding version not read": _planted_of(_planted_attribute("encoding-version", "9.0.0")),
    "an integer mask": _planted_of(_planted_nullable_mask),
    "strings not UTF-8": _planted_of(lambda f: _planted_dataset(f, data=np.array([b"\xff1"] * len(PLANTED)))),
}


@needs_level
@pytest.mark.parametrize("make", UNREADABLE.values(), ids=UNREADABLE.keys())
def test_planted_column_that_cannot_be_read_is_left_out(pipeline, hdf5, tmp_path, make):
    path = make(tmp_path / "p.h5ad")
    x = read(pipeline, hdf5, path, batch_key=None, type_key=None)
    assert x["planted"] is None and "planted_doublet" not in x["obs"]
    np.testing.assert_array_equal(dense(x), np.ones((len(PLANTED), 3)))
    # The same column named by an option refuses the file, saying the same.
    with pytest.raises(pipeline.InputError) as e:
        read(pipeline, hdf5, path, batch_key="planted_doublet", type_key=None)
    assert str(e.value) == f"{path}: {x['left_out']['planted_doublet']}"


def planted_run_file(path, flags_as):
    """300 generated cells whose planted doublets are written by `flags_as`
    (the generator's flags, bool, to the column's values; None: no column)."""
    import sys
    if str(EXAMPLE.parent) not in sys.path:
        sys.path.insert(0, str(EXAMPLE.parent))
    import simulated
    g = simulated.generate(300, 2000, num_types=4, num_batches=2, seed=5, threads=2)
    obs = pd.DataFrame({"batch": pd.Categorical(np.array(g["batch_names"])[g["batch"]])}, index=g["cell_names"])
    obs["planted_doublet"] = flags_as(g["doublet"].astype(bool))
    X = sp.csr_matrix((g["data"], g["indices"], g["indptr"]), shape=(300, 2000))
    anndata.AnnData(X=X, obs=obs, var=pd.DataFrame(index=g["gene_names"])).write_h5ad(path)
    return path


def _with_nan(flags):
    values = flags.astype(np.float64)
    values[::7] = np.nan
    return values


RUNS = {
    "bool": (lambda flags: flags, None),
    "float, NaN for every seventh cell": (_with_nan, None),
    "none planted": (lambda flags: np.zeros(len(flags), np.int64), "no cell is planted among the {known:,} cells"),
    "all planted": (lambda flags: np.ones(len(flags)), "every cell is planted among the {known:,} cells"),
}


@needs_level
@pytest.mark.parametrize("flags_as, no_auroc", RUNS.values(), ids=RUNS.keys())
def test_doublet_auroc_against_the_planted_flags_known(pipeline, tmp_path, capsys, monkeypatch, flags_as, no_auroc):
    from sklearn.metrics import roc_auc_score
    steps = importlib.import_module("steps")
    real, seen = steps.doublet_scores, {}

    def spy(job, cells, rate):
        scores, singlet = real(job, cells, rate)
        seen.update(rows=cells.rows.copy(), scores=scores, singlet=singlet)
        return scores, singlet
    monkeypatch.setattr(steps, "doublet_scores", spy)
    path = planted_run_file(tmp_path / "p.h5ad", flags_as)
    r = pipeline.run([str(path), "--batch-key", "batch", "--out", str(tmp_path), "--level", LEVEL, "--threads", "2"])
    out = capsys.readouterr().out
    values = np.asarray(anndata.read_h5ad(path).obs["planted_doublet"], np.float64)[seen["rows"]]
    known = ~np.isnan(values)
    planted, scores = values[known] != 0, seen["scores"][known]
    assert r["doublets_planted"] == planted.sum() and r["doublets_flagged"] == known.sum()
    assert r["doublets_found"] == (planted & ~seen["singlet"][known]).sum()
    line = next(t for t in out.splitlines() if t.startswith("  doublets called"))
    among = "" if known.all() else f" of the {known.sum():,} cells with a planted flag"
    assert f"; planted {planted.sum():,}{among}, of which found {r['doublets_found']:,}; " in line, line
    if no_auroc is None:
        assert r["doublet_auroc"] == pytest.approx(roc_auc_score(planted, scores), abs=1e-12)
        assert line.endswith(f"score AUROC against the planted ones {r['doublet_auroc']:.3f}"), line
    else:
        why = (no_auroc.format(known=known.sum()) + " passing quality control; the AUROC needs planted cells "
               "and others")
        assert "doublet_auroc" not in r and r["no_doublet_auroc"] == why
        assert line.endswith(f"no score AUROC against the planted ones: {why}") and "nan" not in out, line


@needs_level
def test_planted_column_left_out_is_a_note_and_the_run_goes_on(pipeline, tmp_path, capsys):
    path = planted_run_file(tmp_path / "p.h5ad", lambda flags: flags.astype(np.int64))
    with h5py.File(path, "a") as f:
        replace(f["obs"], "planted_doublet", f["obs/planted_doublet"][:-1])
    r = pipeline.run([str(path), "--batch-key", "batch", "--out", str(tmp_path), "--level", LEVEL, "--threads", "2"])
    out = capsys.readouterr().out
    note = ("the doublet calls not compared with planted ones: obs/planted_doublet holds 299 values for 300 cells; "
            "the file is damaged (the column is left out)")
    assert note in r["skipped"] and out.count(note) == 2, out
    assert "doublets_planted" not in r and "planted" not in next(t for t in out.splitlines()
                                                                if t.startswith("  doublets called"))


def _short_columns(f):
    for name in ("planted_doublet", "donor"):
        f["obs"][name] = np.zeros(CELLS - 1, np.uint8)
        f["obs"][name].attrs["encoding-type"], f["obs"][name].attrs["encoding-version"] = "array", "0.2.0"


@needs_level
def test_optional_columns_left_out_each_said_by_its_column(pipeline, hdf5, tmp_path):
    inputs = importlib.import_module("inputs")
    path = with_h5py(_short_columns, chunked=False)(tmp_path / "f.h5ad")
    x = pipeline.read_input(hdf5, str(path), {"--batch-key": "batch"}, 2, more_columns=("planted_doublet", "donor"))
    short = "holds 299 values for 300 cells; the file is damaged"
    assert x["left_out"] == {c: f"obs/{c} {short}" for c in ("planted_doublet", "donor")}
    assert [inputs.left_out_note(c, why) for c, why in x["left_out"].items()] == [
        f"the doublet calls not compared with planted ones: obs/planted_doublet {short} (the column is left out)",
        f"obs column 'donor' left out: obs/donor {short}"]


def expressed_file(path, genes, batches, cells=300):
    """Counts in the first `genes` of 50 genes only."""
    rng = np.random.default_rng(0)
    X = np.zeros((cells, 50), np.float32)
    X[:, :genes] = rng.poisson(rng.gamma(2, 300, (cells, genes))) + 1
    obs = pd.DataFrame({"batch": pd.Categorical(np.array(["a", "b", "c"])[np.arange(cells) % batches])},
                       index=[f"c{i}" for i in range(cells)])
    anndata.AnnData(X=sp.csr_matrix(X), obs=obs, var=pd.DataFrame(index=[f"g{j}" for j in range(50)])).write_h5ad(path)
    return path


@needs_level
@pytest.mark.parametrize("batches", [1, 3])
def test_counts_in_one_gene_refused_in_one_line(pipeline, tmp_path, capsys, batches):
    path = expressed_file(tmp_path / "one.h5ad", 1, batches)
    with pytest.raises(SystemExit) as e:
        pipeline.main([str(path), "--batch-key", "batch", "--out", str(tmp_path), "--level", LEVEL, "--threads", "2",
                       "--min-genes", "1", "--min-counts", "1"])
    out, err = capsys.readouterr()
    assert e.value.code == 2 and "Traceback" not in out + err
    assert err == (f"pipeline.py: {path}: of the 50 genes, only 'g0' has counts in the 300 cells kept, so that "
                   f"normalized by its library size every cell is the same; the analysis needs two genes with "
                   f"counts\n")


@needs_level
@pytest.mark.parametrize("batches", [1, 3])
def test_counts_in_two_genes_run_every_step(pipeline, tmp_path, capsys, batches):
    path = expressed_file(tmp_path / "two.h5ad", 2, batches)
    pipeline.main([str(path), "--batch-key", "batch", "--out", str(tmp_path), "--level", LEVEL, "--threads", "2",
                   "--min-genes", "1", "--min-counts", "1"])
    out, err = capsys.readouterr()
    assert err == "" and "Report" in out
    for step in ("principal components", "nearest neighbours", "UMAP layout", "PaCMAP layout", "marker genes",
                 "figure (labels)", "report figures"):
        assert f"  {step}" in out, step
    assert "PaCMAP layout skipped" not in out and "nan" not in out
    assert ("batch correction (harmonize)" in out) == (batches > 1)
    assert ("batch mixing (neighbours from other batches" in out) == (batches > 1)
    assert (tmp_path / "pipeline.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# A value from the file in its own type's digits: float32's shortest text, not float64's of it.
NOT_COUNTS = [
    (np.array([2.0, 1.3862944], np.float32), "non-integer values (such as 1.3862944)"),
    (np.array([2.177], np.float32), "non-integer values (such as 2.177)"),
    (np.array([0.1], np.float16), "non-integer values (such as 0.1)"),
    (np.array([3.0, 0.1]), "non-integer values (such as 0.1)"),
    (np.array([1.0, -0.1], np.float32), "negative values (as low as -0.1)"),
    (np.array([5, -3], np.int64), "negative values (as low as -3)"),
    (np.array([1.0, np.inf], np.float32), "values that are not finite (such as inf)"),
    (np.array([4, 7], np.uint16), None),
]


@pytest.mark.parametrize("data, why", NOT_COUNTS, ids=[f"{d.dtype} {w}" for d, w in NOT_COUNTS])
def test_not_counts_quotes_values_in_their_own_digits(pipeline, data, why):
    assert importlib.import_module("inputs").not_counts(data) == why
