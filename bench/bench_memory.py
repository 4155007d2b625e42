"""The pipeline example's whole run beside scanpy's standard analysis on the
same annotated-matrix files, as a user would run them: each in a fresh
process under /usr/bin/time -v, 4 threads; the peak is its largest resident
set, the time its wall clock (reading the file included).

The files are written by anndata, CSR of negative-binomial counts like a real
data set: datagen's cell types (10, each raising its own gene programme; its
13 mitochondrial genes named MT-01 to MT-13), 3 batches, 4% of the cells
planted doublets (a cell plus one of another type), in obs the columns the
example's generated file has (batch and cell_type as categoricals,
planted_doublet as uint8). No gene is named MALAT1, so that the example's
MALAT1 rule, which scanpy's filter has not, keeps every cell.

scanpy: read_h5ad, calculate_qc_metrics and the example's filter (at most 15%
mitochondrial counts, 200 genes, 500 counts), normalize_total, log1p,
highly_variable_genes (2,000), pca (50), neighbors (15), leiden (igraph, 2
iterations), umap; numba's cache is filled by a small run first, and two
shims (marked below) let scanpy 1.11's neighbors() run on SciPy 1.17. The example
does more (doublets, Harmony, two layouts, markers, a figure)."""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

import numpy as np

import harness

THREADS = 4
# (cells, genes, draws a cell): about 50 M stored entries at 40,000 x 12,000
# and 150 M at 100,000 x 25,000, as the files users bring hold.
SIZES = ((40_000, 12_000, 1_700), (100_000, 25_000, 1_805))
DOUBLETS = 0.04
HERE = pathlib.Path(__file__).resolve().parent


def counts_file(path, cells, genes, draws, seed=0):
    """Writes the file described above with anndata; returns its stored entries."""
    import anndata as ad
    import pandas as pd
    import scipy.sparse as sp

    import datagen
    rng = np.random.default_rng(seed)
    X, types = datagen.cell_type_counts(cells, rng, num_types=10, num_genes=genes, genes_per_cell=draws)
    batch = datagen.skewed_labels(cells, 3, rng, sigma=0.3)
    # Each planted doublet adds the counts of a cell of another type to its own.
    planted = np.sort(rng.choice(cells, int(DOUBLETS * cells), replace=False))
    partner = rng.choice(cells, len(planted))
    same = types[partner] == types[planted]
    while same.any():
        partner[same] = rng.choice(cells, int(same.sum()))
        same = types[partner] == types[planted]
    pick = sp.csr_matrix((np.ones(len(planted), np.float32), (planted, partner)), shape=(cells, cells))
    X = (X + pick @ X).tocsr()
    X.sort_indices()
    X.indices = X.indices.astype(np.int32)
    flags = np.zeros(cells, np.uint8)
    flags[planted] = 1
    obs = pd.DataFrame({"batch": pd.Categorical.from_codes(batch, [f"batch{b}" for b in range(3)]),
                        "cell_type": pd.Categorical.from_codes(types, [f"type{t}" for t in range(10)]),
                        "planted_doublet": flags}, index=[f"cell{i:07d}" for i in range(cells)])
    names = [f"MT-{g + 1:02d}" if g < datagen.NUM_MT_GENES else f"G{g:05d}" for g in range(genes)]
    ad.AnnData(X=X, obs=obs, var=pd.DataFrame(index=names)).write_h5ad(path)
    return X.nnz


WRITE = """
import sys
sys.path.insert(0, {here!r})
import bench_memory
print(bench_memory.counts_file({path!r}, {cells}, {genes}, {draws}))
"""

SCANPY = """
import sys, warnings
import numpy as np
import scanpy as sc
import scipy.sparse as sp
warnings.simplefilter("ignore")
if not hasattr(sp.csr_array, "getnnz"):
    # scanpy 1.11's neighbors() counts the kNN rows so; SciPy 1.17's sparse arrays dropped it.
    sp.csr_array.getnnz = lambda self, axis=None: self._getnnz(axis=axis)
import umap.umap_ as umap_
_strengths = umap_.compute_membership_strengths
# scanpy hands umap's kernel column views of the kNN table, which its compiled
# signature (C-contiguous) refuses: contiguous copies (n x 15, small).
umap_.compute_membership_strengths = lambda knn_indices, knn_dists, *more, **named: _strengths(
    np.ascontiguousarray(knn_indices), np.ascontiguousarray(knn_dists), *more, **named)
sc.settings.n_jobs = {threads}
adata = sc.read_h5ad({path!r})
adata.var["mt"] = adata.var_names.str.startswith("MT-")
sc.pp.calculate_qc_metrics(adata, qc_vars=["mt"], percent_top=None, log1p=False, inplace=True)
keep = ((adata.obs["pct_counts_mt"] <= 15) & (adata.obs["n_genes_by_counts"] >= 200)
        & (adata.obs["total_counts"] >= 500)).to_numpy()
adata = adata[keep].copy()
sc.pp.normalize_total(adata)
sc.pp.log1p(adata)
sc.pp.highly_variable_genes(adata, n_top_genes=2000)
sc.tl.pca(adata, n_comps=50)
sc.pp.neighbors(adata, n_neighbors=15)
sc.tl.leiden(adata, flavor="igraph", n_iterations=2, random_state=0)
sc.tl.umap(adata, random_state=0)
print(adata.n_obs, adata.obs["leiden"].nunique())
"""


def timed(argv, env=None, cwd=None):
    """(peak resident bytes, wall seconds, standard output) of `argv` in a
    fresh process under /usr/bin/time -v."""
    r = subprocess.run(["/usr/bin/time", "-v", *argv], capture_output=True, text=True, env=env, cwd=cwd)
    if r.returncode != 0:
        raise RuntimeError(f"{argv[:3]} failed ({r.returncode}): {r.stderr[-2000:]}")
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)[1]) * 1024
    clock = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", r.stderr)
    wall = int(clock[1] or 0) * 3600 + int(clock[2]) * 60 + float(clock[3])
    return peak, wall, r.stdout


def peer_env():
    """scanpy's threads: numba's, OpenMP's and the BLAS's, all 4."""
    env = dict(os.environ)
    for key in ("NUMBA_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[key] = str(THREADS)
    return env


def write(path, cells, genes, draws):
    code = WRITE.format(here=str(HERE), path=str(path), cells=cells, genes=genes, draws=draws)
    r = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"writing the {cells:,}-cell file failed: {r.stderr[-2000:]}")
    return int(r.stdout)


def ours(path, level, out):
    argv = [sys.executable, "-P", str(HERE.parent / "examples" / "pipeline.py"), str(path), "--batch-key", "batch",
            "--type-key", "cell_type", "--threads", str(THREADS), "--level", level, "--out", str(out)]
    return timed(argv)


def scanpy(path):
    return timed([sys.executable, "-c", SCANPY.format(threads=THREADS, path=str(path))], env=peer_env())


def report_lines(stdout):
    """The example's report without its times, to compare runs by."""
    text = stdout.split("\nReport\n", 1)[-1]
    return "\n".join(line for line in text.splitlines() if "total time" not in line)


def run(report, args):
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        print("  filling numba's cache: scanpy on 3,000 cells", flush=True)
        write(folder / "warm.h5ad", 3_000, 2_000, 1_000)
        scanpy(folder / "warm.h5ad")
        for cells, genes, draws in SIZES:
            path = folder / f"counts_{cells}.h5ad"
            entries = write(path, cells, genes, draws)
            size = os.path.getsize(path)
            our_peak, our_wall, stdout = ours(path, args.level, folder / "out")
            print(f"  the example on {cells:,} cells: peak {our_peak / 1e9:.2f} GB, {our_wall:.1f} s", flush=True)
            peer_peak, peer_wall, _ = scanpy(path)
            report.row(f"{cells:,} x {genes:,} file ({entries / 1e6:.1f} M entries, {size / 1e9:.2f} GB), "
                       f"{THREADS} thr", "the example", our_wall, "scanpy", peer_wall,
                       f"peak {our_peak / 1e9:.2f} GB vs {peer_peak / 1e9:.2f} GB "
                       f"(ours/peer {our_peak / peer_peak:.2f})")
            if os.environ.get("BENCH_MEMORY_REPORTS"):   # where to keep the example's reports, to compare runs by
                target = pathlib.Path(os.environ["BENCH_MEMORY_REPORTS"])
                target.mkdir(parents=True, exist_ok=True)
                (target / f"report_{cells}.txt").write_text(report_lines(stdout))
            path.unlink()
