"""doublets: co-expression scores against the same quantities computed with
scipy.sparse, and the whole doublet scoring against scrublet, on the cell-type
counts of datagen.py with 5% planted doublets (sums of two cells of different
types); scrublet, which takes minutes at 100,000 cells, on the first 20,000."""
import importlib
import time
import warnings

import numpy as np
import scipy.sparse as sp
from scipy import stats

import datagen
import harness

NUM_TYPES = 10
DOUBLET_SHARE = 0.05
K = 500
SCRUBLET_CELLS = 20_000


def subset_columns(X, genes):
    """The matrix restricted to `genes` (ascending), columns renumbered, as a numpy
    user would do it without scipy's slower fancy indexing."""
    lut = np.full(X.shape[1], -1, np.int32)
    lut[genes] = np.arange(len(genes), dtype=np.int32)
    mapped = lut[X.indices]
    kept = mapped >= 0
    before = np.zeros(X.nnz + 1, np.int64)
    np.cumsum(kept, out=before[1:])
    return X.data[kept], mapped[kept], before[X.indptr].astype(np.int32)


class Ours:
    def __init__(self, db, X, num_threads):
        self.db, self.X, self.t = db, X, num_threads

    def choose(self):
        X = self.X
        N, G = X.shape
        detected = np.bincount(X.indices, minlength=G).astype(np.uint32)
        dc, genes = np.empty(K, np.uint32), np.empty(K, np.uint32)
        n = self.db.get_varigenes(detected, dc, genes, np.empty(K, np.float32), N, G, K)
        self.dc, self.genes = dc[:n], genes[:n]
        self.data, self.indices, self.indptr = subset_columns(X, self.genes)

    def statistics(self):
        db, n, N = self.db, len(self.dc), self.X.shape[0]
        self.obs = np.empty((n, n), np.uint32)
        db.compute_obs(self.dc, self.indices, self.indptr, self.obs, self.t)
        self.S = np.empty((n, n), np.float32)
        db.compute_S(self.obs, self.dc, N, self.S, self.t)
        self.scores = np.empty(N, np.float32)
        db.compute_cxds(self.indices, self.indptr, self.S, self.scores, self.t)

    def call(self):
        db, N = self.db, self.X.shape[0]
        max_nnz = db.get_simulated_doublets_max_nnz(self.indptr, N, 0)
        sim_indices, sim_indptr = np.empty(max_nnz, np.int32), np.empty(N + 1, np.int32)
        db.simulate_doublets(self.data, self.indices, self.indptr, sim_indices, sim_indptr, N, 0)
        sim_scores = np.empty(N, np.float32)
        db.compute_cxds(sim_indices, sim_indptr, self.S, sim_scores, self.t)
        self.singlets = np.empty(N, np.uint8)
        db.call_doublets(self.scores, float(np.median(sim_scores)), None, None, self.singlets, None,
                         -1.0, self.t)

    def whole(self):
        self.choose()
        self.statistics()
        self.call()


def scipy_statistics(data, indices, indptr, N, dc):
    """obs, S and the scores with scipy.sparse and vectorised tails."""
    n = len(dc)
    B = sp.csr_matrix((np.ones(len(indices), np.float32), indices, indptr), shape=(N, n))
    both = (B.T @ B).toarray().astype(np.int64)
    c = dc.astype(np.int64)
    obs = c[:, None] + c[None, :] - 2 * both
    i, j = np.triu_indices(n, 1)
    H = obs[i, j]
    p = ((N - c[j]) * c[i] + (N - c[i]) * c[j]) / float(N * N)
    normal = (N * p > 10) & (N * (1 - p) > 10)
    tail = np.empty(len(H))
    with np.errstate(all="ignore"):
        tail[normal] = stats.norm.logsf((H[normal] - 0.5 - N * p[normal]) /
                                        np.sqrt(N * p[normal] * (1 - p[normal])))
        tail[~normal] = stats.binom.logsf(H[~normal] - 1, N, p[~normal])
    tail[H == 0] = 0.0
    S = np.zeros((n, n), np.float32)
    S[i, j] = tail
    sym = S + S.T
    scores = -0.5 * np.asarray(B.multiply(B @ sym).sum(axis=1)).ravel()
    return obs, S, scores


def auroc(truth, scores):
    from sklearn.metrics import roc_auc_score
    return roc_auc_score(truth, scores)


def run(report, args):
    db = importlib.import_module(f"sorvel.{args.level}.doublets")
    num_cells = 1_000_000 if args.large else 100_000
    rng = np.random.default_rng(0)
    start = time.perf_counter()
    X, truth = datagen.plant_doublets(*datagen.cell_type_counts(num_cells, rng, NUM_TYPES), DOUBLET_SHARE, rng)
    print(f"  {X.shape[0]:,} x {X.shape[1]:,}, {X.nnz:,} stored ({X.nnz / X.shape[0] / X.shape[1]:.1%}), "
          f"{truth.sum():,} planted doublets, made in {time.perf_counter() - start:.0f} s", flush=True)

    ours = {t: Ours(db, X, t) for t in (1, 8)}
    for o in ours.values():
        o.choose()
    o8 = ours[8]
    print(f"  {len(o8.dc)} genes chosen, {len(o8.indices) / num_cells:.1f} stored per cell", flush=True)
    peer_s = harness.best_time(lambda: scipy_statistics(o8.data, o8.indices, o8.indptr, num_cells, o8.dc),
                               repeat=3, warmup=0)
    _, S_ref, scores_ref = scipy_statistics(o8.data, o8.indices, o8.indptr, num_cells, o8.dc)
    for t, o in ours.items():
        s = harness.best_time(o.statistics, repeat=5)
        upper = np.triu_indices(len(o.dc), 1)
        S_err = np.max(np.abs(o.S[upper] - S_ref[upper]) / np.maximum(1, np.abs(S_ref[upper])))
        score_err = np.max(np.abs(o.scores - scores_ref) / np.maximum(1, np.abs(scores_ref)))
        report.row(f"compute_obs + compute_S + compute_cxds, {t} thr", "doublets", s,
                   "scipy.sparse product + scipy.stats tails", peer_s,
                   f"max rel. diff S {S_err:.1e}, scores {score_err:.1e}")

    try:
        import scrublet
    except ImportError as e:
        print(f"  scrublet not available ({e}); its rows are skipped")
        return
    # scrublet takes minutes at 100,000 cells: both chains run on the first
    # SCRUBLET_CELLS cells (the rows are in random order).
    del ours, o, o8, S_ref, scores_ref  # scrublet needs several GB of its own
    m = min(num_cells, SCRUBLET_CELLS)
    Xs, truth = X[:m], truth[:m]
    ours = {t: Ours(db, Xs, t) for t in (1, 8)}
    times = {t: harness.best_time(o.whole, repeat=3) for t, o in ours.items()}
    results = {t: (o.scores, o.singlets) for t, o in ours.items()}
    del ours
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = time.perf_counter()
        scrub = scrublet.Scrublet(Xs, expected_doublet_rate=DOUBLET_SHARE, random_state=0)
        # Without mean-centring scrublet keeps the matrix sparse (truncated SVD),
        # the setting it suggests for large data.
        peer_scores, _ = scrub.scrub_doublets(verbose=False, mean_center=False, n_prin_comps=30)
        scrub_s = time.perf_counter() - start
    scrub_auc = auroc(truth, peer_scores)
    for t, (scores, singlets) in results.items():
        called = singlets == 0
        report.row(f"whole scoring and calling, {m:,} cells, {t} thr", "doublets chain", times[t], "scrublet",
                   scrub_s, f"AUROC ours {auroc(truth, scores):.4f}, scrublet {scrub_auc:.4f}; "
                   f"called {called.sum():,}, {truth[called].mean():.0%} planted")
