"""The pipeline example against the same analysis with the libraries a user
would otherwise pick: scanpy (QC metrics, normalize_total + log1p, seurat_v3
highly variable genes, scale + PCA, neighbors, Leiden, UMAP, rank_genes_groups),
scrublet, harmonypy and pacmap. Both run on the same generated cells, each
step on the previous step's own output; quality columns: doublet AUROC
against the planted doublets, ARI of the clusters against the cell types,
batch mixing after correction. The peers' numba code is compiled on a small
warm-up run first, so their times are those of a session already going."""
import tempfile
import time
import warnings

import numpy as np

import harness


class Clock:
    def __init__(self):
        self.times = {}

    def __call__(self, name, fn):
        start = time.perf_counter()
        out = fn()
        self.times[name] = time.perf_counter() - start
        return out


def peer_pipeline(g, num_cells, num_genes, seed=0):
    """The analysis with scanpy and friends; (times, quality)."""
    import anndata as ad
    import harmonypy
    import pacmap
    import scanpy as sc
    import scipy.sparse as sp
    import scrublet
    from sklearn.metrics import adjusted_rand_score, roc_auc_score

    clock = Clock()
    X = sp.csr_matrix((g["data"], g["indices"], g["indptr"]), shape=(num_cells, num_genes))
    adata = ad.AnnData(X)
    adata.var_names = g["gene_names"]
    adata.obs["batch"] = np.array(g["batch_names"])[g["batch"]]
    adata.var["mt"] = adata.var_names.str.startswith("MT-")

    def qc():
        sc.pp.calculate_qc_metrics(adata, qc_vars=["mt"], inplace=True, percent_top=None, log1p=False)
        malat1 = np.asarray(adata[:, "MALAT1"].X.toarray()).ravel() > 0
        keep = ((adata.obs["pct_counts_mt"] <= 15) & (adata.obs["n_genes_by_counts"] >= 200)
                & (adata.obs["total_counts"] >= 500)).to_numpy() & malat1
        return adata[keep].copy(), np.flatnonzero(keep)
    a, kept = clock("quality control and filtering", qc)

    def doublets():
        s = scrublet.Scrublet(a.X, expected_doublet_rate=0.05, random_state=seed)
        scores, _ = s.scrub_doublets(verbose=False)
        called = scores >= np.quantile(scores, 0.95)
        return a[~called].copy(), scores, called
    a, scores, called = clock("doublet scores and calls", doublets)
    planted = g["doublet"][kept]
    quality = {"auroc": roc_auc_score(planted, scores)}
    cells = kept[~called]

    def hvg():
        sc.pp.highly_variable_genes(a, flavor="seurat_v3", n_top_genes=2000, batch_key="batch")
    a.layers["counts"] = a.X.copy()
    clock("highly variable genes", hvg)

    def normalize():
        sc.pp.normalize_total(a)
        sc.pp.log1p(a)
    clock("normalize", normalize)

    def pca():
        b = a[:, a.var["highly_variable"]].copy()
        sc.pp.scale(b, max_value=10)
        sc.tl.pca(b, n_comps=50, svd_solver="randomized", random_state=seed)
        return b.obsm["X_pca"]
    a.obsm["X_pca"] = clock("principal components", pca)

    def harmony():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            # The example's settings (harmonypy 2 defaults to 4 clustering rounds
            # per iteration and looser tolerances).
            ho = harmonypy.run_harmony(a.obsm["X_pca"], a.obs, "batch", max_iter_kmeans=20,
                                       epsilon_cluster=1e-5, epsilon_harmony=1e-4, random_state=seed,
                                       verbose=False)
        z = np.asarray(ho.Z_corr)
        return np.ascontiguousarray(z.T if z.shape[0] != a.n_obs else z, np.float32)
    a.obsm["X_harmony"] = clock("batch correction", harmony)

    def neighbors():
        # What scanpy's neighbors() runs (its own call trips over SciPy 1.17's
        # sparse arrays here): pynndescent's table, then umap's fuzzy graph.
        from umap.umap_ import fuzzy_simplicial_set, nearest_neighbors
        x = a.obsm["X_harmony"]
        knn_i, knn_d, _ = nearest_neighbors(x, 15, "euclidean", {}, False, np.random.RandomState(seed))
        conn = fuzzy_simplicial_set(x, 15, np.random.RandomState(seed), "euclidean",
                                    knn_indices=knn_i, knn_dists=knn_d)[0]
        n = a.n_obs
        a.obsp["distances"] = sp.csr_matrix((knn_d[:, 1:].ravel(), knn_i[:, 1:].ravel(),
                                             np.arange(0, n * 14 + 1, 14)), shape=(n, n))
        a.obsp["connectivities"] = sp.csr_matrix(conn)
        a.uns["neighbors"] = {"connectivities_key": "connectivities", "distances_key": "distances",
                              "params": {"n_neighbors": 15, "method": "umap", "metric": "euclidean",
                                         "random_state": seed, "use_rep": "X_harmony"}}
    clock("neighbours and graph", neighbors)
    clock("Leiden clusters", lambda: sc.tl.leiden(a, resolution=1.0, flavor="igraph", n_iterations=2,
                                                  random_state=seed))
    quality["ari"] = adjusted_rand_score(g["cell_type"][cells], a.obs["leiden"].to_numpy())
    clock("UMAP layout", lambda: sc.tl.umap(a, random_state=seed))
    clock("PaCMAP layout", lambda: pacmap.PaCMAP(n_components=2, n_neighbors=10, random_state=seed)
          .fit_transform(a.obsm["X_harmony"].astype(np.float32), init="pca"))

    def markers():
        a.X = a.layers["counts"]
        sc.pp.normalize_total(a)
        sc.pp.log1p(a)
        sc.tl.rank_genes_groups(a, "leiden", method="t-test")
    clock("marker genes", markers)

    from sklearn.neighbors import NearestNeighbors
    nb = NearestNeighbors(n_neighbors=31).fit(a.obsm["X_harmony"]).kneighbors(return_distance=False)[:, :30]
    batch = g["batch"][cells].astype(np.int64)
    other = (batch[nb] != batch[:, None]).mean()
    quality["mixing"] = other / (1 - np.sum((np.bincount(batch) / len(batch)) ** 2))
    return clock.times, quality


# Our steps that together do what each peer step does.
OURS = {
    "quality control and filtering": ("cellcheck + kernelkit", ["quality control", "filter the cells"]),
    "doublet scores and calls": ("doublets", ["doublet scores", "drop the doublets"]),
    "highly variable genes": ("varigene", ["highly variable genes"]),
    "normalize": ("normalize", ["normalize ("]),
    "principal components": ("scikit-learn PCA", ["principal components"]),
    "batch correction": ("k-means start + harmonize", ["batch correction"]),
    "neighbours and graph": ("exact kNN (numpy) + sharedgraph", ["nearest neighbours", "shared-neighbour graph"]),
    "Leiden clusters": ("leiden", ["Leiden clusters"]),
    "UMAP layout": ("embed UMAP", ["UMAP layout"]),
    "PaCMAP layout": ("embed pacmap", ["PaCMAP layout"]),
    "marker genes": ("groupstats + libscale", ["pseudobulk", "TMM factors", "marker genes"]),
}
PEERS = {
    "quality control and filtering": "scanpy calculate_qc_metrics + subset",
    "doublet scores and calls": "scrublet",
    "highly variable genes": "scanpy seurat_v3 (batches)",
    "normalize": "scanpy normalize_total + log1p",
    "principal components": "scanpy scale + pca",
    "batch correction": "harmonypy",
    "neighbours and graph": "pynndescent + umap fuzzy graph (scanpy's neighbors)",
    "Leiden clusters": "scanpy leiden (igraph)",
    "UMAP layout": "scanpy umap",
    "PaCMAP layout": "pacmap",
    "marker genes": "scanpy rank_genes_groups (t-test)",
}


def run(report, args):
    num_cells = 50_000 if args.large else 20_000
    num_genes = 20_000
    example = harness.pipeline_example()
    import simulated
    level = getattr(args, "level", None) or example.highest_level()
    print("  warming up the peers' compiled code on 1,500 cells", flush=True)
    peer_pipeline(simulated.generate(1500, num_genes, seed=1), 1500, num_genes)
    with tempfile.TemporaryDirectory() as out:
        ours = example.run(["--cells", str(num_cells), "--genes", str(num_genes), "--out", out,
                            "--level", level, "--quiet"])
    g = simulated.generate(num_cells, num_genes, seed=0)
    peer_times, quality = peer_pipeline(g, num_cells, num_genes)

    def our_time(prefixes):
        return sum(t for name, t in ours["times"].items() if any(name.startswith(p) for p in prefixes))

    total_ours = total_peer = 0.0
    for step, (what, prefixes) in OURS.items():
        t_ours, t_peer = our_time(prefixes), peer_times[step]
        total_ours += t_ours
        total_peer += t_peer
        note = ""
        if step == "doublet scores and calls":
            note = f"AUROC {ours['doublet_auroc']:.3f} vs {quality['auroc']:.3f}"
        elif step == "Leiden clusters":
            note = f"ARI {ours['ari']:.3f} vs {quality['ari']:.3f}"
        elif step == "batch correction":
            note = f"mixing {ours['mixing_after']:.2f} vs {quality['mixing']:.2f}"
        report.row(f"{step}, {num_cells:,} cells", what, t_ours, PEERS[step], t_peer, note)
    report.row(f"all steps above, {num_cells:,} cells", "sorvel pipeline", total_ours, "scanpy & co.",
               total_peer, f"data generation and file i/o {our_time(['generate', 'write', 'read']):.1f} s not counted")
