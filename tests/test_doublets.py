"""Co-expression doublet scores, simulation and calling (module doublets)."""
import math

import numpy as np
import pytest
import scipy.sparse as sp
from scipy import special, stats

from conftest import INDEX_TYPES, THREADS, VALUE_TYPES, garbage, load, run_python
from natives import ref_rand, ref_randint, ref_srand
from rewrites import assert_outlives_rewrites, assert_outlives_sharing, bad_contents

FUNCTIONS = ("get_varigenes", "compute_obs", "compute_S", "compute_cxds",
             "get_simulated_doublets_max_nnz", "simulate_doublets", "call_doublets")
TYPE_WORD = {np.int32: "int", np.uint32: "unsigned int", np.int64: "long long",
             np.uint64: "unsigned long long", np.float32: "float", np.float64: "double"}
ALL_CELLS_MESSAGE = "all genes are present in either 0% or 100% of cells"


@pytest.fixture
def db(level):
    return load(level, "doublets")


def bits(a):
    return np.ascontiguousarray(a).view(np.uint32)


# ---------------------------------------------------------------------------
# Start-up and the native bindings.

def test_module_holds_the_seven_functions(db):
    public = [k for k in dir(db) if not k.startswith("_")]
    assert public == sorted(FUNCTIONS)
    for name in FUNCTIONS:
        assert getattr(db, name).__name__ == name
    for name in ("compute_obs", "compute_cxds", "get_simulated_doublets_max_nnz"):
        assert list(getattr(db, name).__signatures__) == ["int", "long long"]
    assert list(db.simulate_doublets.__signatures__) == [
        f"{TYPE_WORD[v]}|{TYPE_WORD[i]}" for v in VALUE_TYPES for i in INDEX_TYPES]
    for name in ("get_varigenes", "compute_S", "call_doublets"):
        assert getattr(db, name).__signatures__ is None


FAKE_KERNELKIT = """
    import sys, types
    import sorvel.{level}.kernelkit as real
    from natives import make_capsule, _get_pointer, _get_name
    table = dict(real.__native_table__)
    {change}
    fake = types.ModuleType("sorvel.{level}.kernelkit")
    fake.__native_table__ = table
    sys.modules["sorvel.{level}.kernelkit"] = fake
    try:
        import sorvel.{level}.doublets
        print("imported")
    except Exception as e:
        print(type(e).__name__, e)
    print("sorvel.{level}.doublets" in sys.modules)
"""


@pytest.mark.parametrize("change, error, words", [
    ("del table['max_heap_pop']", "ImportError", ["kernelkit", "function", "max_heap_pop"]),
    ("del table['get_thread_offset_int64']", "ImportError", ["get_thread_offset_int64"]),
    ("c = table['rand']; table['rand'] = make_capsule(_get_pointer(c, _get_name(c)), 'uint32 (uint64)')",
     "TypeError", ["kernelkit", "rand", "uint32 (uint64)"]),
])
def test_import_fails_on_a_missing_or_mistagged_entry(level, change, error, words):
    out = run_python(FAKE_KERNELKIT.format(level=level, change=change)).stdout.splitlines()
    assert out[0].startswith(error) and all(w in out[0] for w in words), out
    assert out[1] == "False"


# ---------------------------------------------------------------------------
# Gene choice.

def choose(db, counts, num_cells, K, G=None):
    counts = np.asarray(counts, np.uint32)
    G = len(counts) if G is None else G
    dc, genes = garbage(K, np.uint32), garbage(K, np.uint32)
    dist = garbage(K, np.float32)
    n = db.get_varigenes(counts, dc, genes, dist, num_cells, G, K)
    return n, genes[:n].tolist(), dc[:n].tolist(), dc


@pytest.mark.parametrize("counts, N, K, genes", [
    ([0, 2, 4, 1, 3], 4, 3, [1, 3, 4]),   # gene 4 displaces gene 0 (0.25 < 0.5)
    ([0, 4, 2, 0], 4, 3, [2]),            # genes 0 and 1 leave from the root
    ([1, 3], 4, 1, [0]),                  # equal distance to the root does not enter
    ([5, 0, 10, 3, 7, 10, 1], 10, 7, [0, 3, 4, 6]),  # K = G: every informative gene, ascending
])
def test_gene_choice_cases(db, counts, N, K, genes):
    n, got, dc, _ = choose(db, counts, N, K)
    assert (n, got, dc) == (len(genes), genes, [counts[g] for g in genes])


def test_gene_choice_matches_sorting_by_distance(db, rng):
    N, G, K = 8000, 3000, 200
    # Distinct counts below N/2: distances are distinct, so the choice is fixed.
    counts = rng.choice(np.arange(1, N // 2), G, replace=False).astype(np.uint32)
    counts[rng.choice(G, 40, replace=False)] = rng.choice([0, N], 40)
    dist = np.abs(counts.astype(np.float64) / N - 0.5)
    dist[(counts == 0) | (counts == N)] = np.inf
    expected = np.sort(np.argsort(dist, kind="stable")[:K])
    n, got, dc, _ = choose(db, counts, N, K)
    assert n == K and got == expected.tolist() and dc == counts[expected].tolist()


def test_gene_detected_everywhere_is_dropped_above_2_to_22_cells(db):
    # With this N a gene detected in every cell rounds to a distance below 0.5,
    # the distance of a gene seen in one cell: it sits below the root.
    N = 538363383
    n, got, dc, _ = choose(db, [1, N], N, 2)
    assert (n, got, dc) == (1, [0], [1])


@pytest.mark.parametrize("counts, N, K, G, message", [
    ([0, 4, 4, 0], 4, 2, None, ALL_CELLS_MESSAGE),
    ([1, 2, 3], 4, 4, None, "num_genes exceeds num_total_genes"),
    ([1, 2, 3], 4, 0, None, "num_genes must be at least 1"),
    ([1, 2, 3], 0, 2, None, "num_cells must be at least 1"),
    ([1, 2, 3], 4, 2, 5, "all_detection_counts is shorter than num_total_genes"),
])
def test_gene_choice_refusals(db, counts, N, K, G, message):
    counts = np.asarray(counts, np.uint32)
    with pytest.raises(ValueError, match=message.replace("%", "%")):
        choose(db, counts, N, K, G)


def test_gene_choice_output_lengths_and_read_only(db):
    counts = np.array([1, 2, 3, 2], np.uint32)
    with pytest.raises(ValueError, match="distances is shorter than num_genes"):
        db.get_varigenes(counts, garbage(3, np.uint32), garbage(3, np.uint32), garbage(2, np.float32), 4, 4, 3)
    counts.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        db.get_varigenes(counts, garbage(3, np.uint32), garbage(3, np.uint32), garbage(3, np.float32), 4, 4, 3)


def test_detection_counts_untouched_when_nothing_is_chosen(db):
    dc = garbage(2, np.uint32)
    before = dc.copy()
    with pytest.raises(ValueError, match=ALL_CELLS_MESSAGE):
        db.get_varigenes(np.array([0, 3, 3], np.uint32), dc, garbage(2, np.uint32), garbage(2, np.float32), 3, 3, 2)
    np.testing.assert_array_equal(dc, before)


# ---------------------------------------------------------------------------
# Binarised patterns and their references.

def random_pattern(rng, num_cells, K, density, index_dtype):
    m = sp.random(num_cells, K, density=density, format="csr", random_state=rng)
    m.sort_indices()
    return m.indices.astype(index_dtype), m.indptr.astype(index_dtype)


def gene_pairs(indices, indptr):
    """(cell, g, h) for every pair of stored positions p < q of a cell, g < h
    the genes at them (a repeated gene makes no pair)."""
    for c in range(len(indptr) - 1):
        row = indices[indptr[c]:indptr[c + 1]].astype(np.int64)
        for p in range(len(row)):
            for q in range(p + 1, len(row)):
                g, h = row[p], row[q]
                if g != h:
                    yield c, min(g, h), max(g, h)


def pair_counts(indices, indptr, K):
    """Pairs of stored positions p < q per cell, counted at [min][max] (repeats skipped)."""
    B = np.zeros((K, K), np.int64)
    for _, g, h in gene_pairs(indices, indptr):
        B[g, h] += 1
    return B


def reference_obs(indices, indptr, K, detection_counts):
    """Exclusive detections from the binarised matrix: c_i + c_j - 2 (cells with both)."""
    N = len(indptr) - 1
    X = sp.csr_matrix((np.ones(len(indices)), indices, indptr), shape=(N, K))
    both = (X.T @ X).toarray().astype(np.int64)
    c = detection_counts.astype(np.int64)
    return (c[:, None] + c[None, :] - 2 * both) % 2**32


@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
def test_obs_on_the_worked_example(db, index_dtype):
    indices = np.array([0, 1, 1, 2, 0, 1, 2, 2], index_dtype)
    indptr = np.array([0, 2, 4, 7, 8], index_dtype)
    results = []
    for t in (0, 1, 2, 3):
        obs = garbage((3, 3), np.uint32)
        db.compute_obs(np.array([2, 3, 3], np.uint32), indices, indptr, obs, t)
        results.append(obs)
        assert (obs[0, 1], obs[0, 2], obs[1, 2]) == (1, 3, 2)
        assert (obs[np.tril_indices(3)] == garbage((3, 3), np.uint32)[np.tril_indices(3)]).all()
    assert all((r == results[0]).all() for r in results)


@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
def test_obs_matches_the_binarised_product(db, rng, index_dtype):
    K = 37
    indices, indptr = random_pattern(rng, 400, K, 0.3, index_dtype)
    dc = np.bincount(indices, minlength=K).astype(np.uint32)
    expected = reference_obs(indices, indptr, K, dc)
    upper = np.triu_indices(K, 1)
    for t in THREADS:
        obs = garbage((K + 2, K + 3), np.uint32)
        fill = obs.copy()
        db.compute_obs(dc, indices, indptr, obs, t)
        np.testing.assert_array_equal(obs[:K, :K][upper], expected[upper])
        mask = np.ones(obs.shape, bool)
        mask[:K, :K][upper] = False
        np.testing.assert_array_equal(obs[mask], fill[mask])


def test_obs_on_rows_out_of_order_pairs_min_with_max(db, rng):
    K = 9
    rows = [[3, 1, 7], [5, 5, 2], [8, 0, 4, 0], [], [6], [2, 2, 2, 1]]
    indices = np.array([g for r in rows for g in r], np.int64)
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int64)
    dc = rng.integers(10, 20, K).astype(np.uint32)
    B = pair_counts(indices, indptr, K)
    c = dc.astype(np.int64)
    expected = (c[:, None] + c[None, :] - 2 * B) % 2**32
    upper = np.triu_indices(K, 1)
    for t in THREADS:
        obs = garbage((K, K), np.uint32)
        db.compute_obs(dc, indices, indptr, obs, t)
        np.testing.assert_array_equal(obs[upper], expected[upper])
        assert (obs[np.tril_indices(K)] == garbage((K, K), np.uint32)[np.tril_indices(K)]).all()


@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
@pytest.mark.parametrize("change, message", [
    (lambda ind, ptr, obs: (np.where(ind == 2, 5, ind).astype(ind.dtype), ptr, obs),
     r"indices holds a gene outside \[0, len\(detection_counts\)\)"),
    (lambda ind, ptr, obs: (np.where(ind == 2, -1, ind).astype(ind.dtype), ptr, obs),
     r"indices holds a gene outside"),
    (lambda ind, ptr, obs: (ind, np.array([0, 2, 9, 7, 8], ptr.dtype), obs),
     "indptr holds an offset outside indices"),
    (lambda ind, ptr, obs: (ind, np.array([0, 2, 4, 7, 9], ptr.dtype), obs),
     "indptr\\[-1\\] lies outside indices"),
    (lambda ind, ptr, obs: (ind, np.array([], ptr.dtype), obs), "indptr must hold at least one entry"),
    (lambda ind, ptr, obs: (ind, ptr, obs[:2]), "obs must hold at least"),
    (lambda ind, ptr, obs: (ind, ptr, np.ascontiguousarray(obs[:, :2])), "obs must hold at least"),
])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_obs_refuses_bad_input_before_writing(db, index_dtype, change, message, num_threads):
    indices = np.array([0, 1, 1, 2, 0, 1, 2, 2], index_dtype)
    indptr = np.array([0, 2, 4, 7, 8], index_dtype)
    indices, indptr, obs = change(indices, indptr, garbage((3, 3), np.uint32))
    before = obs.copy()
    with pytest.raises(ValueError, match=message):
        db.compute_obs(np.array([2, 3, 3], np.uint32), indices, indptr, obs, num_threads)
    np.testing.assert_array_equal(obs, before)


@pytest.mark.parametrize("indices", [[0, 1, 2], [2, 1, 0]])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_obs_rows_that_start_below_zero_or_end_before_they_start_hold_nothing(db, indices, num_threads):
    indices = np.array(indices, np.int32)
    indptr = np.array([-1, 3, 1, 3], np.int32)  # row 0 starts below 0, row 1 is reversed
    obs = garbage((3, 3), np.uint32)
    dc = np.array([5, 6, 7], np.uint32)
    db.compute_obs(dc, indices, indptr, obs, num_threads)
    B = pair_counts(indices[1:], np.array([0, 2]), 3)  # row 2 holds positions 1 and 2
    c = dc.astype(np.int64)
    upper = np.triu_indices(3, 1)
    np.testing.assert_array_equal(obs[upper], ((c[:, None] + c[None, :] - 2 * B) % 2**32)[upper])


def test_obs_with_one_gene_writes_nothing(db):
    obs = garbage((1, 1), np.uint32)
    db.compute_obs(np.array([3], np.uint32), np.zeros(3, np.int32), np.arange(4, dtype=np.int32), obs, 4)
    assert (obs == garbage((1, 1), np.uint32)).all()


# ---------------------------------------------------------------------------
# Pair statistics.

def pair_reference(H, ci, cj, N):
    """The tail as the statistic chooses it: scipy's exact binomial tail when
    n p or n (1 - p) is at most 10, the continuity-corrected normal tail else."""
    p = ((N - cj) * ci + (N - ci) * cj) / (N * N)
    if N * p > 10 and N * (1 - p) > 10:
        return stats.norm.logsf((H - 1 + 0.5 - N * p) / math.sqrt(N * p * (1 - p))), "normal"
    return stats.binom.logsf(H - 1, N, p), "exact"


def exact_tail_with_scipy_gammaln(k, n, p):
    """The statistic's scaled exact sum, with scipy's log-gamma."""
    lp, lq = math.log(p), math.log1p(-p)
    Ln = special.gammaln(n + 1)
    m = max(int(math.floor((n + 1) * p)), k + 1)
    logpmf = lambda i: i * lp + Ln + (n - i) * lq - (special.gammaln(n - i + 1) + special.gammaln(i + 1))
    Lm = logpmf(m)
    i = np.arange(k + 1, n + 1, dtype=np.float64)
    return math.log(np.sum(np.exp(logpmf(i) - Lm))) + Lm


def run_S(db, obs_pairs, counts, N, num_threads=1):
    G = len(counts)
    obs = garbage((G, G), np.uint32)
    for (i, j), H in obs_pairs.items():
        obs[i, j] = H
    S = garbage((G, G), np.float32)
    db.compute_S(obs, np.asarray(counts, np.uint32), N, S, num_threads)
    return S


@pytest.mark.parametrize("H, c, N, expected", [
    (50, (50, 50), 100, -0.61651),       # normal path, series branch
    (60, (50, 50), 100, -3.55028),       # erfc branch
    (701, (500, 500), 1000, -83.8656),   # asymptotic branch
    (4, (2, 5), 20, -0.1132659083),      # exact path, n p = 6
    (10, (5, 5), 10, 10 * math.log(0.5)),  # exact path, a single term
])
def test_worked_tails(db, H, c, N, expected):
    S = run_S(db, {(0, 1): H}, c, N)
    assert S[0, 1] == pytest.approx(expected, rel=2e-5)
    ref, _ = pair_reference(H, c[0], c[1], N)
    assert S[0, 1] == pytest.approx(ref, rel=1e-6)


def test_tail_at_the_mean_is_one_half(db):
    # N = 40 with counts 1 and 10: n p = 420 / 40 = 10.5 = k + 0.5 for k = 10, so z = 0.
    S = run_S(db, {(0, 1): 11}, (1, 10), 40)
    assert S[0, 1] == np.float32(math.log(0.5))


def test_pair_statistics_match_scipy_on_every_path(db, rng):
    N, G = 3000, 40
    counts = np.concatenate([rng.integers(1, 8, 10), rng.integers(200, 2800, 28),
                             [N - 2, N - 4]]).astype(np.uint32)
    pairs = {}
    paths = set()
    for i in range(G):
        for j in range(i + 1, G):
            ci, cj = int(counts[i]), int(counts[j])
            lo, hi = abs(ci - cj), min(ci + cj, 2 * N - ci - cj)
            H = int(rng.integers(lo, hi + 1)) if hi > lo else lo
            pairs[i, j] = H
    S = run_S(db, pairs, counts, N)
    for (i, j), H in pairs.items():
        if H == 0:
            assert bits(S[i, j]) == 0
            continue
        ref, path = pair_reference(H, int(counts[i]), int(counts[j]), N)
        paths.add(path)
        # ln(erfc(z)) + ln(1/2) for very negative z cancels to about 1e-16 absolute.
        assert S[i, j] == pytest.approx(ref, rel=2e-6, abs=1e-15), (i, j, H, path)
    assert paths == {"normal", "exact"}
    for t in THREADS:
        np.testing.assert_array_equal(bits(run_S(db, pairs, counts, N, t)), bits(S))


@pytest.mark.parametrize("k, n, p", [
    (3, 20, 0.3), (0, 13, 0.5), (11, 12, 0.4), (2, 100000, 4e-5), (30, 100000, 9e-5),
    (99985, 100000, 0.99992), (5, 5000, 1e-3), (40, 2_000_000, 4.9e-6),
])
def test_exact_tails_follow_scipy_log_gamma(db, k, n, p):
    # p reaches the tail only through two detection counts: take the pair
    # whose p = ((N - c_j) c_i + (N - c_i) c_j) / N^2 comes closest.
    N = n
    target = p * N * N
    best = None
    for ci in range(1, min(N, 2000)):
        # Solve (N - cj) ci + (N - ci) cj = target for cj.
        denom = N - 2 * ci
        if denom == 0:
            continue
        cj = round((target - N * ci) / denom)
        if 0 <= cj <= N:
            err = abs((N - cj) * ci + (N - ci) * cj - target)
            if best is None or err < best[0]:
                best = (err, ci, cj)
    _, ci, cj = best
    q = ((N - cj) * ci + (N - ci) * cj) / (N * N)
    assert N * q <= 10 or N * (1 - q) <= 10
    S = run_S(db, {(0, 1): k + 1}, (ci, cj), N)
    assert S[0, 1] == pytest.approx(exact_tail_with_scipy_gammaln(k, N, q), rel=3e-7)
    assert S[0, 1] == pytest.approx(stats.binom.logsf(k, N, q), rel=1e-6)


def test_pair_statistics_leave_diagonal_and_lower_triangle(db):
    G = 5
    obs = np.full((G, G), 3, np.uint32)
    S = garbage((G, G), np.float32)
    db.compute_S(obs, np.full(G, 5, np.uint32), 10, S, 3)
    fill = garbage((G, G), np.float32)
    lower = np.tril_indices(G)
    np.testing.assert_array_equal(bits(S[lower]), bits(fill[lower]))
    assert np.isfinite(S[np.triu_indices(G, 1)]).all()


@pytest.mark.parametrize("which, shape, message", [
    ("obs", (3, 4), "obs must hold at least len"), ("S", (4, 3), "S must hold at least len"),
])
def test_pair_statistics_refuse_small_tables(db, which, shape, message):
    arrays = {"obs": np.zeros((4, 4), np.uint32), "S": garbage((4, 4), np.float32)}
    arrays[which] = np.zeros(shape, arrays[which].dtype)
    with pytest.raises(ValueError, match=message):
        db.compute_S(arrays["obs"], np.ones(4, np.uint32), 10, arrays["S"], 2)


# ---------------------------------------------------------------------------
# Co-expression scores.

def reference_scores(indices, indptr, S):
    out = np.zeros(len(indptr) - 1)
    for c, g, h in gene_pairs(indices, indptr):
        out[c] -= S[g, h]
    return out


def triangle(rng, K):
    """Pair statistics in the strict upper triangle; NaN where nothing should read."""
    S = np.full((K, K), np.nan, np.float32)
    upper = np.triu_indices(K, 1)
    S[upper] = -rng.exponential(5, len(upper[0])).astype(np.float32)
    return S


@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
def test_scores_match_the_pair_sums(db, rng, index_dtype):
    K = 60
    indices, indptr = random_pattern(rng, 500, K, 0.25, index_dtype)
    S = triangle(rng, K)
    expected = reference_scores(indices, indptr, S)
    first = None
    for t in THREADS:
        scores = garbage(500, np.float32)
        db.compute_cxds(indices, indptr, S, scores, t)
        np.testing.assert_allclose(scores, expected, rtol=1e-5, atol=1e-4)
        first = scores if first is None else first
        np.testing.assert_array_equal(bits(scores), bits(first))


def test_small_cells_score_zero_and_pairs_read_the_upper_triangle(db, rng):
    S = triangle(rng, 6)
    rows = [[], [4], [1, 3], [0, 2, 5], [5, 5], [4, 1, 4, 2]]
    indices = np.array([g for r in rows for g in r], np.int32)
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int32)
    scores = garbage(len(rows), np.float32)
    db.compute_cxds(indices, indptr, S, scores, 1)
    assert bits(scores[:2]).tolist() == [0, 0] and bits(scores[4]) == 0
    assert scores[2] == -S[1, 3]
    assert scores[3] == pytest.approx(-(S[0, 2] + S[0, 5] + S[2, 5]), rel=1e-6)
    assert scores[5] == pytest.approx(-(S[1, 4] + S[2, 4] + S[1, 4] + S[1, 2] + S[2, 4]), rel=1e-6)


@pytest.mark.parametrize("num_threads", [1, 2])
def test_scores_of_rows_that_start_below_zero_or_end_before_they_start(db, num_threads):
    S = np.triu(np.full((3, 3), -1.0, np.float32), 1)
    scores = garbage(3, np.float32)
    db.compute_cxds(np.array([0, 1, 2], np.int32), np.array([-1, 3, 1, 3], np.int32), S, scores, num_threads)
    assert scores.tolist() == [0.0, 0.0, 1.0]


@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("indices, indptr, S, scores, message", [
    ([0, 7], [0, 2], (6, 6), 1, "indices holds a gene outside the rows and columns of S"),
    ([0, 5], [0, 2], (5, 6), 1, "indices holds a gene outside"),
    ([0, 1], [0, 3], (6, 6), 1, r"indptr\[-1\] lies outside indices"),
    ([0, 1, 2], [0, 2, 1, 3], (6, 6), 2, "cxds_scores is shorter than len\\(indptr\\) - 1"),
    ([0, 1], [], (6, 6), 1, "indptr must hold at least one entry"),
])
def test_scores_refuse_bad_input(db, num_threads, indices, indptr, S, scores, message):
    with pytest.raises(ValueError, match=message):
        db.compute_cxds(np.array(indices, np.int64), np.array(indptr, np.int64),
                        np.zeros(S, np.float32), garbage(scores, np.float32), num_threads)


@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("fault, message", [
    ("gene first", "indices holds a gene outside"), ("gene last", "indices holds a gene outside"),
    ("negative gene", "indices holds a gene outside"), ("offset", "indptr holds an offset outside indices"),
])
def test_refused_scores_leave_every_score_untouched(db, rng, num_threads, fault, message):
    # 1,000 cells of four genes each; one row is bad, every other score could be written.
    N, G = 1000, 8
    indices = np.tile(np.arange(4, dtype=np.int32), N)
    indptr = np.arange(0, 4 * N + 1, 4, dtype=np.int32)
    S = -rng.random((G, G)).astype(np.float32)
    if fault == "gene first":
        indices[1] = G
    elif fault == "gene last":
        indices[-1] = 2**31 - 1
    elif fault == "negative gene":
        indices[4 * 500 + 2] = -1
    else:
        indptr[700] = 4 * N + 5
    scores = garbage(N, np.float32)
    with pytest.raises(ValueError, match=message):
        db.compute_cxds(indices, indptr, S, scores, num_threads)
    assert (bits(scores) == bits(garbage(N, np.float32))).all()


def test_scores_dispatch_and_buffer_checks(db):
    S, out = np.zeros((3, 3), np.float32), garbage(1, np.float32)
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'const int' but got 'long'"):
        db.compute_cxds(np.array([0, 1], np.int32), np.array([0, 2], np.int64), S, out, 1)
    for bad in (np.array([0, 1], np.uint32), np.array([0.0, 1.0])):
        with pytest.raises(TypeError, match="No matching signature found"):
            db.compute_cxds(bad, np.array([0, 2], np.int64), S, out, 1)
    with pytest.raises(TypeError, match="Expected at least 5 arguments, got 0"):
        db.compute_cxds(indptr=np.array([0], np.int32))
    with pytest.raises(ValueError, match="read-only"):
        ro = garbage(1, np.float32)
        ro.flags.writeable = False
        db.compute_cxds(np.array([0, 1], np.int32), np.array([0, 2], np.int32), S, ro, 1)


# ---------------------------------------------------------------------------
# Rows of more entries than genes, which must repeat a gene. Both pair kernels
# refuse them after one read of the row: pairing them would take a time
# quadratic in the row's length (seconds at the shapes below).

LONG_ROW_MESSAGES = {
    "compute_obs": r"indices holds a row longer than len\(detection_counts\), which repeats a gene",
    "compute_cxds": r"indices holds a row longer than the rows and columns of S, which repeats a gene",
}
GENE_MESSAGES = {"compute_obs": r"indices holds a gene outside \[0, len\(detection_counts\)\)",
                 "compute_cxds": "indices holds a gene outside the rows and columns of S"}


def pair_kernel(db, rng, fn, indices, indptr, G, num_threads):
    """The call of `fn` over the pattern and its output, pre-filled with garbage."""
    if fn == "compute_obs":
        dc = rng.integers(1, 100, G).astype(np.uint32)
        out = garbage((G, G), np.uint32)
        return lambda: db.compute_obs(dc, indices, indptr, out, num_threads), out
    S = triangle(rng, G)
    out = garbage(len(indptr) - 1, np.float32)
    return lambda: db.compute_cxds(indices, indptr, S, out, num_threads), out


def long_row_pattern(rng, shape, index_dtype):
    """(indices, indptr, G): 50,000 stored genes of G = 200. "one row": all of
    them in one row, in random order. "partly copied indptr": 250 rows of
    every gene ascending, indptr as a copy halfway through leaves it: zeros
    after row 125 but for the last offset, so the last row spans them all."""
    G, nnz = 200, 50_000
    if shape == "one row":
        return rng.integers(0, G, nnz).astype(index_dtype), np.array([0, nnz], index_dtype), G
    indptr = np.arange(0, nnz + 1, G)
    indptr[125:-1] = 0
    return np.tile(np.arange(G), nnz // G).astype(index_dtype), indptr.astype(index_dtype), G


@pytest.mark.parametrize("fn", ["compute_obs", "compute_cxds"])
@pytest.mark.parametrize("shape", ["one row", "partly copied indptr"])
@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
@pytest.mark.parametrize("num_threads", [1, 4])
def test_rows_longer_than_the_genes_are_refused(db, rng, fn, shape, index_dtype, num_threads):
    indices, indptr, G = long_row_pattern(rng, shape, index_dtype)
    call, out = pair_kernel(db, rng, fn, indices, indptr, G, num_threads)
    before = out.copy()
    with pytest.raises(ValueError, match=LONG_ROW_MESSAGES[fn]):
        call()
    np.testing.assert_array_equal(bits(out), bits(before))


@pytest.mark.parametrize("fn", ["compute_obs", "compute_cxds"])
@pytest.mark.parametrize("row, messages", [
    ([3, 3, 1, 0, 4, 2], LONG_ROW_MESSAGES),  # one entry more than the genes
    ([0, 1, 2, 3, 4, 4], LONG_ROW_MESSAGES),  # ascending but for the repeat
    ([0, 1, 2, 3, 4, 5], GENE_MESSAGES),      # as long, but a gene outside is named first
    ([-1, 1, 2, 3, 4, 0], GENE_MESSAGES),
])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_one_entry_past_the_genes_is_refused(db, rng, fn, row, messages, num_threads):
    rows = [[0, 2], row, [1, 4]]
    indices = np.array([g for r in rows for g in r], np.int64)
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int64)
    call, out = pair_kernel(db, rng, fn, indices, indptr, 5, num_threads)
    before = out.copy()
    with pytest.raises(ValueError, match=messages[fn]):
        call()
    np.testing.assert_array_equal(bits(out), bits(before))


@pytest.mark.parametrize("row", [[3, 3, 1, 0, 4], [4, 3, 2, 1, 0], [0, 1, 2, 3, 4], [2, 2, 2, 2, 2]])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_rows_as_long_as_the_genes_are_taken(db, rng, row, num_threads):
    # A repeated gene pairs with nothing, in both kernels; with the row
    # ascending every row is, which takes compute_obs's sorted loop.
    G = 5
    rows = [[0, 2], row, [1, 4]]
    indices = np.array([g for r in rows for g in r], np.int32)
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int32)
    dc = rng.integers(10, 20, G).astype(np.uint32)
    obs, scores, S = garbage((G, G), np.uint32), garbage(len(rows), np.float32), triangle(rng, G)
    db.compute_obs(dc, indices, indptr, obs, num_threads)
    db.compute_cxds(indices, indptr, S, scores, num_threads)
    c, upper = dc.astype(np.int64), np.triu_indices(G, 1)
    expected = (c[:, None] + c[None, :] - 2 * pair_counts(indices, indptr, G)) % 2**32
    np.testing.assert_array_equal(obs[upper], expected[upper])
    np.testing.assert_allclose(scores, reference_scores(indices, indptr, S), rtol=1e-5)


# ---------------------------------------------------------------------------
# Doublet simulation, against a replay of the rule on the reference stream.

def reference_simulation(data, indices, indptr, num_cells, seed):
    state, coins = ref_srand(seed), ref_srand((seed + 1) % 2**64)
    out, ptr, max_nnz = [], [0], 0
    for _ in range(num_cells):
        ci, state = ref_randint(num_cells, state)
        cj, state = ref_randint(num_cells, state)
        max_nnz += int(indptr[ci + 1] - indptr[ci]) + int(indptr[cj + 1] - indptr[cj])
        i, i_end, j, j_end = int(indptr[ci]), int(indptr[ci + 1]), int(indptr[cj]), int(indptr[cj + 1])
        if i != i_end and j != j_end:
            def keep(p):
                nonlocal coins
                v = data[p]
                if np.isnan(v) if np.issubdtype(data.dtype, np.floating) else False:
                    out.append(int(indices[p]))
                    return
                if v > 1:
                    out.append(int(indices[p]))
                    return
                r, coins = ref_rand(coins)
                if r & 1:
                    out.append(int(indices[p]))
            while i < i_end and j < j_end:
                if indices[i] == indices[j]:
                    out.append(int(indices[i]))
                    i += 1
                    j += 1
                elif indices[i] < indices[j]:
                    keep(i)
                    i += 1
                else:
                    keep(j)
                    j += 1
            for p in range(i, i_end):
                keep(p)
            for p in range(j, j_end):
                keep(p)
        ptr.append(len(out))
    return out, ptr, max_nnz


def simulate(db, data, indices, indptr, num_cells, seed):
    max_nnz = db.get_simulated_doublets_max_nnz(indptr, num_cells, seed)
    sim_indices = garbage(max_nnz + 3, indices.dtype)
    sim_indptr = garbage(num_cells + 1, indices.dtype)
    db.simulate_doublets(data, indices, indptr, sim_indices, sim_indptr, num_cells, seed)
    return max_nnz, sim_indices, sim_indptr


@pytest.mark.parametrize("dtype", VALUE_TYPES)
@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
def test_simulation_replays_the_reference(db, rng, dtype, index_dtype):
    N, G = 60, 40
    m = sp.random(N, G, density=0.2, format="csr", random_state=rng,
                  data_rvs=lambda k: rng.integers(1, 4, k))
    m.sort_indices()
    data = m.data.astype(dtype)
    indices, indptr = m.indices.astype(index_dtype), m.indptr.astype(index_dtype)
    for seed in (0, 7, 2**64 - 1):
        max_nnz, sim_indices, sim_indptr = simulate(db, data, indices, indptr, N, seed)
        out, ptr, ref_max = reference_simulation(data, indices, indptr, N, seed)
        assert max_nnz == ref_max and sim_indptr.tolist() == ptr
        assert sim_indices[:ptr[-1]].tolist() == out
        assert (sim_indices[ptr[-1]:] == garbage(max_nnz + 3, index_dtype)[ptr[-1]:]).all()


def test_simulated_rows_are_unions_of_their_parents(db, rng):
    N, G = 300, 200
    m = sp.random(N, G, density=0.1, format="csr", random_state=rng, data_rvs=lambda k: rng.integers(1, 5, k))
    m.sort_indices()
    data, indices, indptr = m.data.astype(np.float32), m.indices, m.indptr
    max_nnz, sim_indices, sim_indptr = simulate(db, data, indices, indptr, N, 12345)
    assert sim_indptr[-1] <= max_nnz
    again = simulate(db, data, indices, indptr, N, 12345)
    np.testing.assert_array_equal(again[1], sim_indices)
    np.testing.assert_array_equal(again[2], sim_indptr)
    state = ref_srand(12345)
    rows = [set(indices[indptr[c]:indptr[c + 1]].tolist()) for c in range(N)]
    for s in range(N):
        ci, state = ref_randint(N, state)
        cj, state = ref_randint(N, state)
        row = sim_indices[sim_indptr[s]:sim_indptr[s + 1]].tolist()
        assert row == sorted(set(row))
        if not rows[ci] or not rows[cj]:
            assert row == []
            continue
        union, both = rows[ci] | rows[cj], rows[ci] & rows[cj]
        high = {g for c in (ci, cj) for g, v in zip(indices[indptr[c]:indptr[c + 1]], data[indptr[c]:indptr[c + 1]]) if v > 1}
        assert both | (high & union) <= set(row) <= union


@pytest.mark.parametrize("dtype, values, kept_without_coin", [
    (np.float32, [1.0, 2.0, 1.5, 0.0, -3.0, np.nan], [False, True, True, False, False, True]),
    (np.float64, [1.0, 1.0000001, np.inf, -np.inf], [False, True, True, False]),
    (np.uint32, [1, 2, 2**32 - 1, 0], [False, True, True, False]),
    (np.int32, [1, 2, -1, -2**31], [False, True, False, False]),
    (np.uint64, [1, 2**64 - 1], [False, True]),
    (np.int64, [1, -2**63, 2**62], [False, False, True]),
])
def test_keep_rule_per_value_type(db, dtype, values, kept_without_coin):
    # Cell 0 holds the values at genes 1, 3, 5, ..., cell 1 holds gene 0 only:
    # genes of cell 0 are all one-parent entries when the parents differ.
    n = len(values)
    data = np.array([1] + values, dtype)
    indices = np.array([0] + [2 * g + 1 for g in range(n)], np.int32)
    indptr = np.array([0, 1, n + 1], np.int32)
    out, ptr, _ = reference_simulation(data, indices, indptr, 2, 99)
    _, sim_indices, sim_indptr = simulate(db, data, indices, indptr, 2, 99)
    assert sim_indptr.tolist() == ptr and sim_indices[:ptr[-1]].tolist() == out
    # Whatever the coins, the kept-without-coin genes appear wherever cell 0 was paired with cell 1.
    state = ref_srand(99)
    for s in range(2):
        ci, state = ref_randint(2, state)
        cj, state = ref_randint(2, state)
        row = set(sim_indices[sim_indptr[s]:sim_indptr[s + 1]].tolist())
        if ci != cj:
            assert {2 * g + 1 for g in range(n) if kept_without_coin[g]} <= row


def test_simulation_small_cases(db):
    data = np.array([1.0, 1.0, 1.0], np.float32)
    indices = np.array([0, 3, 5], np.int64)
    indptr = np.array([0, 3, 3], np.int64)
    # One cell: both parents are row 0, every gene shared, no coin.
    max_nnz, sim_indices, sim_indptr = simulate(db, data, indices, indptr[:2], 1, 5)
    assert max_nnz == 6 and sim_indptr.tolist() == [0, 3] and sim_indices[:3].tolist() == [0, 3, 5]
    # No cells: only sim_indptr[0].
    sim_indptr = garbage(2, np.int64)
    assert db.get_simulated_doublets_max_nnz(indptr, 0, 5) == 0
    db.simulate_doublets(data, indices, indptr, garbage(0, np.int64), sim_indptr, 0, 5)
    assert sim_indptr[0] == 0 and sim_indptr[1] == garbage(2, np.int64)[1]


@pytest.mark.parametrize("change, error, message", [
    (dict(num_cells=4), ValueError, r"num_cells exceeds len\(indptr\) - 1"),
    (dict(sim_indptr=garbage(3, np.int32)), ValueError, r"sim_indptr is shorter than num_cells \+ 1"),
    (dict(indptr=np.array([0, 2, 5, 6], np.int32)), ValueError, r"indptr\[-1\] lies outside data"),
    (dict(indptr=np.array([0, 4, 2, 5], np.int32)), ValueError, "indptr decreases"),
    (dict(indptr=np.array([-1, 2, 4, 5], np.int32)), ValueError, "indptr holds an offset outside"),
    (dict(sim_indices=garbage(1, np.int32)), ValueError, "sim_indices is shorter than the simulated doublets"),
    (dict(num_cells=2**32), ValueError, "num_cells must be below 2\\^32"),
    (dict(num_cells=-1), OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
    (dict(seed=2**64), OverflowError, "too big"),
])
def test_simulation_refuses_bad_input(db, change, error, message):
    args = dict(data=np.array([1, 2, 3, 4, 5], np.int64), indices=np.array([0, 1, 0, 2, 1], np.int32),
                indptr=np.array([0, 2, 4, 5], np.int32), sim_indices=garbage(20, np.int32),
                sim_indptr=garbage(4, np.int32), num_cells=3, seed=1)
    args.update(change)
    if "sim_indices" not in change:
        before = args["sim_indptr"].copy()
    with pytest.raises(error, match=message):
        db.simulate_doublets(**args)
    if "sim_indices" not in change:
        np.testing.assert_array_equal(args["sim_indptr"], before)


@pytest.mark.parametrize("indptr, num_cells, message", [
    ([5, 0, 0], 2, "indptr decreases"),
    ([0, 3, 1, 4], 3, "indptr decreases"),
    ([0, 2, 3, 1, 5], 3, "indptr decreases"),
])
@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
def test_bound_and_simulation_refuse_a_falling_indptr_alike(db, indptr, num_cells, message, index_dtype):
    # The bound would otherwise wrap: [5, 0, 0] gave 2^64 - 5.
    indptr = np.array(indptr, index_dtype)
    with pytest.raises(ValueError, match=message):
        db.get_simulated_doublets_max_nnz(indptr, num_cells, 0)
    sim_indptr = garbage(num_cells + 1, index_dtype)
    with pytest.raises(ValueError, match=message):
        db.simulate_doublets(np.ones(5, np.float32), np.zeros(5, index_dtype), indptr, garbage(30, index_dtype),
                             sim_indptr, num_cells, 0)
    assert (sim_indptr.view(np.uint8) == 0xA5).all()


def test_bound_refuses_a_negative_offset(db):
    with pytest.raises(ValueError, match="indptr holds a negative offset"):
        db.get_simulated_doublets_max_nnz(np.array([-2**31, 2**31 - 1], np.int32), 1, 0)


def test_bound_counts_rows_past_the_int32_range(db):
    # Each parent is the whole of one row of 2^31 - 1 entries: the bound counts both in full.
    assert db.get_simulated_doublets_max_nnz(np.array([0, 2**31 - 1], np.int32), 1, 3) == 2 * (2**31 - 1)


@pytest.mark.parametrize("room", ["none", "empty", "one short", "exact", "bound"])
@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
def test_short_sim_indices_are_refused_before_writing(db, rng, room, index_dtype):
    N, G = 40, 30
    m = sp.random(N, G, density=0.2, format="csr", random_state=rng, data_rvs=lambda k: rng.integers(1, 3, k))
    m.sort_indices()
    data, indices, indptr = m.data.astype(np.float64), m.indices.astype(index_dtype), m.indptr.astype(index_dtype)
    out, ptr, max_nnz = reference_simulation(data, indices, indptr, N, 11)
    assert len(out) < max_nnz  # coins dropped entries: room between the two is enough
    size = {"none": None, "empty": 0, "one short": len(out) - 1, "exact": len(out), "bound": max_nnz}[room]
    sim_indices = None if size is None else garbage(size, index_dtype)
    sim_indptr = garbage(N + 1, index_dtype)
    if size is not None and size >= len(out):
        db.simulate_doublets(data, indices, indptr, sim_indices, sim_indptr, N, 11)
        assert sim_indptr.tolist() == ptr and sim_indices[:len(out)].tolist() == out
        return
    with pytest.raises(ValueError, match="sim_indices is shorter than the simulated doublets"):
        db.simulate_doublets(data, indices, indptr, sim_indices, sim_indptr, N, 11)
    assert (sim_indptr.view(np.uint8) == 0xA5).all()
    if sim_indices is not None:
        assert (sim_indices.view(np.uint8) == 0xA5).all()


def test_simulation_dispatch(db):
    ind = np.array([0], np.int32)
    with pytest.raises(TypeError, match="Function call with ambiguous argument types"):
        db.simulate_doublets([1.0], ind, ind, ind, ind, 1, 1)
    with pytest.raises(TypeError, match="Expected at least 7 arguments, got 1"):
        db.simulate_doublets(np.zeros(1))
    with pytest.raises(TypeError, match=r"simulate_doublets\(\) takes exactly 7 positional arguments \(6 given\)"):
        db.simulate_doublets(np.zeros(1), ind, ind, ind, ind, 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'int' but got 'long'"):
        db.simulate_doublets(np.zeros(1), ind, ind, ind, np.zeros(2, np.int64), 0, 1)
    with pytest.raises(TypeError, match="No matching signature found"):
        db.get_simulated_doublets_max_nnz(np.zeros(2, np.uint32), 1, 1)
    with pytest.raises(ValueError, match=r"num_cells exceeds len\(indptr\) - 1"):
        db.get_simulated_doublets_max_nnz(np.array([0, 1], np.int64), 2, 1)


# ---------------------------------------------------------------------------
# Doublet calling.

def call(db, scores, median=0.0, fraction=-1.0, batch=None, singlets_size=None, out_scores=None,
         num_threads=1):
    N = len(scores)
    size = singlets_size if singlets_size is not None else N
    singlets = garbage(size, np.uint8)
    order = garbage(N, np.uint32)
    db.call_doublets(np.asarray(scores, np.float32), median, batch, order, singlets, out_scores,
                     fraction, num_threads)
    return singlets, order


def float32_k(N, fraction):
    """trunc(float32(N) * float32(fraction)) in float32 arithmetic, at most N."""
    product = np.float32(N) * np.float32(fraction)
    assert product.dtype == np.float32
    return min(int(product), N)


@pytest.mark.parametrize("num_threads", [1, 4])
def test_threshold_mode(db, rng, num_threads):
    scores = rng.normal(size=10_000).astype(np.float32)
    scores[:3] = [np.nan, 0.25, 0.2]
    singlets, order = call(db, scores, median=0.25, num_threads=num_threads)
    with np.errstate(invalid="ignore"):
        np.testing.assert_array_equal(singlets, (~(scores >= np.float32(0.25))).astype(np.uint8))
    assert singlets[0] == 1 and singlets[1] == 0
    assert (order == garbage(10_000, np.uint32)).all()
    singlets, _ = call(db, scores, median=float("nan"), fraction=float("nan"))
    assert (singlets == 1).all()


@pytest.mark.parametrize("N, fraction", [(10, 0.1), (99, 0.1), (7, 0.5), (100, 0.29), (50_000, 0.063),
                                         (30_000, 0.5), (20_000, 0.0), (20_000, 1.0), (1, 0.5)])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_top_fraction_mode(db, rng, N, fraction, num_threads):
    scores = np.round(rng.normal(size=N), 1).astype(np.float32)  # many ties
    singlets, order = call(db, scores, fraction=fraction, num_threads=num_threads)
    k = float32_k(N, fraction)
    assert sorted(order.tolist()) == list(range(N))
    assert (singlets[order[:k]] == 0).all() and (singlets[order[k:]] == 1).all()
    if 0 < k < N:
        assert scores[order[:k]].min() >= scores[order[k:]].max()
    if k == N:
        assert order.tolist() == list(range(N))
    if k == 0 and N >= 2:
        assert scores[order[0]] == scores.max()


@pytest.mark.parametrize("N, fraction, k", [(100, 0.06, 6), (10, 0.7, 7), (100, 0.01, 1), (10_000, 0.06, 600),
                                            (10, 0.1, 1), (99, 0.1, 9), (7, 0.5, 3)])
def test_doublet_count_follows_float32_arithmetic(db, N, fraction, k):
    # The product rounds to float32 before it is truncated: 100 * 0.06 gives 6, not the 5 of
    # exact arithmetic on the float32 fraction.
    assert float32_k(N, fraction) == k
    scores = np.arange(N, dtype=np.float32)
    singlets, order = call(db, scores, fraction=fraction)
    assert (singlets == 0).sum() == k
    assert (singlets[N - k:] == 0).all()


def test_top_fraction_ranks_nan_lowest(db):
    scores = np.array([np.nan, 3, np.nan, 5, 1, np.nan, 2], np.float32)
    singlets, order = call(db, scores, fraction=0.5)  # k = 3
    assert singlets.tolist() == [1, 0, 1, 0, 1, 1, 0]
    singlets, _ = call(db, scores, fraction=5 / 7)  # k = 5: two NaNs stay singlets
    assert singlets[[1, 3, 4, 6]].tolist() == [0, 0, 0, 0] and sorted(singlets[[0, 2, 5]].tolist()) == [0, 1, 1]


def test_ties_at_the_boundary(db):
    singlets, _ = call(db, [5, 5, 5, 1], fraction=0.25)
    assert singlets[:3].sum() == 2 and singlets[3] == 1


@pytest.mark.parametrize("fraction", [-1.0, 0.3, 0.0])
@pytest.mark.parametrize("with_scores", [True, False])
@pytest.mark.parametrize("total, N, num_threads", [(50, 20, 1), (60_000, 25_000, 4)])
def test_batches_scatter_into_whole_dataset_arrays(db, rng, fraction, with_scores, total, N, num_threads):
    batch = rng.choice(total, N, replace=False).astype(np.uint32)
    scores = rng.normal(size=N).astype(np.float32)
    out_scores = garbage(total, np.float32) if with_scores else None
    singlets, order = call(db, scores, median=0.1, fraction=fraction, batch=batch, singlets_size=total,
                           out_scores=out_scores, num_threads=num_threads)
    others = np.setdiff1d(np.arange(total), batch)
    assert (singlets[others] == 0xA5).all()
    if fraction == -1.0:
        np.testing.assert_array_equal(singlets[batch], (scores < np.float32(0.1)).astype(np.uint8))
    else:
        k = float32_k(N, fraction)
        assert sorted(order.tolist()) == list(range(N))
        assert (singlets[batch[order[:k]]] == 0).all() and (singlets[batch[order[k:]]] == 1).all()
    if with_scores:
        np.testing.assert_array_equal(out_scores[batch], scores)
        assert (bits(out_scores[others]) == bits(garbage(total, np.float32)[others])).all()
    # An empty batch_indices is no batches: flags at 0 .. N-1, scores untouched.
    empty_scores = garbage(total, np.float32)
    singlets, _ = call(db, scores, median=0.1, fraction=fraction, batch=np.zeros(0, np.uint32),
                       singlets_size=total, out_scores=empty_scores, num_threads=num_threads)
    assert (singlets[N:] == 0xA5).all() and (bits(empty_scores) == bits(garbage(total, np.float32))).all()


def test_nothing_to_call(db):
    for scores in (None, np.zeros(0, np.float32)):
        singlets = garbage(3, np.uint8)
        db.call_doublets(scores, 0.0, None, None, singlets, None, 0.5, 2)
        assert (singlets == 0xA5).all()


def test_all_doublets_beyond_2_to_24_cells(db):
    # float32(N) exceeds N here; k stays N.
    N = 2**24 + 3
    assert int(np.float32(N)) > N
    scores = np.zeros(N, np.float32)
    singlets, order = garbage(N, np.uint8), garbage(N, np.uint32)
    db.call_doublets(scores, 0.0, None, order, singlets, None, 1.0, 2)
    assert not singlets.any() and order[-1] == N - 1


@pytest.mark.parametrize("kwargs, message", [
    (dict(fraction=1.5), r"doublet_fraction must lie in \[0, 1\], or be -1"),
    (dict(fraction=-0.5), r"doublet_fraction must lie in \[0, 1\], or be -1"),
    (dict(fraction=float("inf")), r"doublet_fraction must lie in \[0, 1\]"),
    (dict(fraction=0.5, order_size=3), "doublet_indices is shorter than cxds_scores"),
    (dict(singlets_size=3), "singlets is shorter than cxds_scores"),
    (dict(batch=np.array([0, 1, 2], np.uint32)), "batch_indices is shorter than cxds_scores"),
    (dict(batch=np.array([0, 1, 9, 3], np.uint32)), "batch_indices holds a position outside singlets"),
    (dict(batch=np.array([0, 1, 7, 3], np.uint32), out_scores=5),
     "batch_indices holds a position outside doublet_scores"),
])
def test_calling_refuses_bad_input_before_writing(db, kwargs, message):
    fraction = kwargs.get("fraction", -1.0)
    singlets = garbage(kwargs.get("singlets_size", 8), np.uint8)
    order = garbage(kwargs.get("order_size", 4), np.uint32)
    out_scores = garbage(kwargs["out_scores"], np.float32) if "out_scores" in kwargs else None
    with pytest.raises(ValueError, match=message):
        db.call_doublets(np.arange(4, dtype=np.float32), 1.0, kwargs.get("batch"), order, singlets,
                         out_scores, fraction, 2)
    assert (singlets == 0xA5).all() and (order == garbage(len(order), np.uint32)).all()


def test_calling_argument_errors(db):
    with pytest.raises(TypeError, match=r"call_doublets\(\) takes exactly 8 positional arguments \(7 given\)"):
        db.call_doublets(None, 0.0, None, None, None, None, 0.5)
    with pytest.raises(TypeError, match="call_doublets\\(\\) got an unexpected keyword argument 'fraction'"):
        db.call_doublets(None, 0.0, None, None, None, None, fraction=0.5, num_threads=1)
    with pytest.raises(TypeError):
        db.call_doublets(None, "median", None, None, None, None, 0.5, 1)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        db.call_doublets(None, 0.0, None, None, None, None, 0.5, -1)
    ro = np.zeros(4, np.uint8)
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        db.call_doublets(np.zeros(4, np.float32), 0.0, None, None, ro, None, -1, 1)


# ---------------------------------------------------------------------------
# The whole chain on counts with clusters and planted doublets.

def clustered_counts(rng, num_cells=1500, num_genes=400, num_clusters=5, doublet_share=0.05):
    """Negative binomial counts whose clusters express their own gene programmes,
    with a share of cells replaced by sums of two cells of different clusters."""
    gene_scale = rng.lognormal(0, 0.8, num_genes) * 0.3
    programme = rng.choice(num_clusters, num_genes)  # each gene belongs to one cluster's programme
    cluster = rng.choice(num_clusters, num_cells)
    mean = gene_scale[None, :] * np.where(programme[None, :] == cluster[:, None], 8.0, 0.15)
    mean *= rng.lognormal(0, 0.3, num_cells)[:, None]
    counts = rng.negative_binomial(2, 2 / (2 + mean))
    num_doublets = int(doublet_share * num_cells)
    planted = rng.choice(num_cells, num_doublets, replace=False)
    for cell in planted:
        a, b = rng.choice(num_cells, 2, replace=False)
        while cluster[a] == cluster[b]:
            a, b = rng.choice(num_cells, 2, replace=False)
        counts[cell] = counts[a] + counts[b]
    truth = np.zeros(num_cells, bool)
    truth[planted] = True
    return sp.csr_matrix(counts.astype(np.float32)), truth


def score_chain(db, X, K, num_threads):
    N, G = X.shape
    detected = np.bincount(X.indices, minlength=G).astype(np.uint32)
    dc, genes, dist = garbage(K, np.uint32), garbage(K, np.uint32), garbage(K, np.float32)
    n = db.get_varigenes(detected, dc, genes, dist, N, G, K)
    Y = X[:, genes[:n]]
    Y.sort_indices()
    obs = garbage((n, n), np.uint32)
    db.compute_obs(dc[:n], Y.indices, Y.indptr, obs, num_threads)
    S = garbage((n, n), np.float32)
    db.compute_S(obs, dc[:n], N, S, num_threads)
    scores = garbage(N, np.float32)
    db.compute_cxds(Y.indices, Y.indptr, S, scores, num_threads)
    return Y, S, scores


def test_scores_separate_planted_doublets(db, rng):
    from sklearn.metrics import roc_auc_score
    X, truth = clustered_counts(rng)
    Y, S, scores = score_chain(db, X, 100, 4)
    # Scrublet reaches an AUROC of 0.993 to 1.0 on data drawn this way (four
    # seeds); the co-expression score reached 0.991 to 0.999.
    assert roc_auc_score(truth, scores) > 0.97
    for t in (0, 1, 3):
        np.testing.assert_array_equal(bits(score_chain(db, X, 100, t)[2]), bits(scores))
    # Simulated doublets score higher than the cells: calling against their
    # median flags mostly planted ones.
    N = X.shape[0]
    max_nnz = db.get_simulated_doublets_max_nnz(Y.indptr, N, 42)
    sim_indices, sim_indptr = garbage(max_nnz, Y.indices.dtype), garbage(N + 1, Y.indptr.dtype)
    db.simulate_doublets(Y.data, Y.indices, Y.indptr, sim_indices, sim_indptr, N, 42)
    sim_scores = garbage(N, np.float32)
    db.compute_cxds(sim_indices, sim_indptr, S, sim_scores, 4)
    singlets, _ = call(db, scores, median=float(np.median(sim_scores)))
    called = singlets == 0
    assert called.sum() > 0 and truth[called].mean() > 0.5


def test_keywords_in_any_order_match_positional(db, rng):
    indices, indptr = random_pattern(rng, 50, 8, 0.4, np.int64)
    dc = np.bincount(indices, minlength=8).astype(np.uint32)
    a, b = garbage((8, 8), np.uint32), garbage((8, 8), np.uint32)
    db.compute_obs(dc, indices, indptr, a, 2)
    db.compute_obs(num_threads=2, obs=b, indptr=indptr, indices=indices, detection_counts=dc)
    np.testing.assert_array_equal(a, b)
    data = np.ones(len(indices), np.float64)
    n = db.get_simulated_doublets_max_nnz(seed=3, num_cells=50, indptr=indptr)
    assert n == db.get_simulated_doublets_max_nnz(indptr, 50, 3)
    outs = [(garbage(n, np.int64), garbage(51, np.int64)) for _ in range(2)]
    db.simulate_doublets(data, indices, indptr, *outs[0], 50, 3)
    db.simulate_doublets(seed=3, num_cells=50, sim_indptr=outs[1][1], sim_indices=outs[1][0],
                         indptr=indptr, indices=indices, data=data)
    for x, y in zip(*outs):
        np.testing.assert_array_equal(x, y)


# ---------------------------------------------------------------------------
# Calls while another Python thread writes an argument, and threads sharing
# the outputs: every call ends in a result or ValueError, whatever the
# rewritten contents (genes, offsets or positions out of range, extremes,
# reversed), and a call made after the rewrites gives what it gave before them.

# Rows of the pair and score kernels: ascending genes, the same rows
# descending (the any-order loops), or rows as long as the gene count that
# repeat genes (the any-order loops, where a rewritten indptr can make rows
# longer than the gene count, which are refused).
RACE_ROWS = ("ascending", "descending", "repeating")


def race_pattern(rng, rows, index_dtype):
    """(indices, indptr, genes): about 4,000 stored genes of 32, over 500
    cells (125 when repeating)."""
    K = 32
    if rows == "repeating":
        N, m = 125, K
        indices = rng.integers(0, K, N * m).astype(index_dtype)
        return indices, np.arange(0, N * m + 1, m).astype(index_dtype), K
    indices, indptr = random_pattern(rng, 500, K, 0.25, index_dtype)
    if rows == "descending":
        indices = np.concatenate([indices[a:b][::-1] for a, b in zip(indptr[:-1], indptr[1:])])
    return indices.astype(index_dtype), indptr, K


def race_call(db, fn, rows=None, index_dtype=np.int32):
    """A valid call of `fn` at 4 threads. Gives (call, named arguments, the
    first value out of range of each, written), written() copying the parts
    of the outputs a valid call writes: a rewrite may leave garbage anywhere
    else in them."""
    rng = np.random.default_rng(34)
    if fn in ("compute_obs", "compute_cxds", "simulate_doublets"):
        indices, indptr, K = race_pattern(rng, rows, index_dtype)
        N, nnz = len(indptr) - 1, len(indices)
        a = {"indices": indices, "indptr": indptr}
        high = {"indices": K, "indptr": nnz + 1, "data": None}
        if fn == "compute_obs":
            dc = np.bincount(indices, minlength=K).astype(np.uint32)
            obs = garbage((K, K), np.uint32)
            return ((lambda: db.compute_obs(dc, indices, indptr, obs, 4)), a, high,
                    lambda: [obs[np.triu_indices(K, 1)]])
        if fn == "compute_cxds":
            S = triangle(rng, K)
            scores = garbage(N, np.float32)
            return ((lambda: db.compute_cxds(indices, indptr, S, scores, 4)), a, high,
                    lambda: [bits(scores).copy()])
        a["data"] = rng.integers(1, 4, nnz).astype(np.float32)
        max_nnz = db.get_simulated_doublets_max_nnz(indptr, N, 5)
        sim_indices, sim_indptr = garbage(max_nnz, index_dtype), garbage(N + 1, index_dtype)
        return ((lambda: db.simulate_doublets(a["data"], indices, indptr, sim_indices, sim_indptr, N, 5)),
                a, high, lambda: [sim_indptr.copy(), sim_indices[:sim_indptr[-1]].copy()])
    if fn == "get_varigenes":
        N, G, K = 5000, 3000, 200
        a = {"all_detection_counts": rng.integers(0, N + 1, G).astype(np.uint32)}
        outputs = [garbage(K, np.uint32), garbage(K, np.uint32), garbage(K, np.float32)]
        n = []

        def call():
            n[:] = [db.get_varigenes(a["all_detection_counts"], *outputs, N, G, K)]
        return (call, a, {"all_detection_counts": N + 1},
                lambda: [np.array(n), outputs[0][:n[0]].copy(), outputs[1][:n[0]].copy()])
    # Calling: 50,000 cells (enough for the marking loops to take threads)
    # scattered over 60,000 positions.
    N, total = 50_000, 60_000
    a = {"cxds_scores": np.round(rng.normal(size=N), 2).astype(np.float32),
         "batch_indices": rng.choice(total, N, replace=False).astype(np.uint32)}
    order, singlets, scores = garbage(N, np.uint32), garbage(total, np.uint8), garbage(total, np.float32)
    fraction = -1.0 if fn == "call_doublets/threshold" else 0.06
    call = lambda: db.call_doublets(a["cxds_scores"], 0.1, a["batch_indices"], order, singlets, scores,
                                    fraction, 4)
    batch = a["batch_indices"]
    written = [singlets, bits(scores)] + [order] * (fraction != -1.0)
    return (call, a, {"cxds_scores": None, "batch_indices": total},
            lambda: [w[batch] if len(w) == total else w.copy() for w in written])




PATTERN_VARIANTS = [(rows, dtype) for rows in RACE_ROWS for dtype in INDEX_TYPES]
RACE_TARGETS = [
    ("compute_obs", ("indices", "indptr"), PATTERN_VARIANTS),
    ("compute_cxds", ("indices", "indptr"), PATTERN_VARIANTS),
    ("simulate_doublets", ("indices", "indptr", "data"), [("ascending", d) for d in INDEX_TYPES]),
    ("get_varigenes", ("all_detection_counts",), [(None, np.int32)]),
    ("call_doublets/threshold", ("batch_indices", "cxds_scores"), [(None, np.int32)]),
    ("call_doublets/fraction", ("batch_indices", "cxds_scores"), [(None, np.int32)]),
]


@pytest.mark.parametrize("fn, target, rows, index_dtype", [
    pytest.param(fn, target, rows, dtype, id=f"{fn}-{target}-{rows}-{np.dtype(dtype)}")
    for fn, targets, variants in RACE_TARGETS for target in targets for rows, dtype in variants])
def test_argument_rewritten_during_the_call(db, fn, target, rows, index_dtype):
    call, a, high, written = race_call(db, fn, rows, index_dtype)
    # Calling leaves the lock only for its short marking loops: more rounds
    # give the writer as many chances.
    rounds = 80 if fn.startswith("call_doublets") else 30
    assert_outlives_rewrites(call, a[target], bad_contents(a[target], high[target]), written,
                             rounds=rounds)


@pytest.mark.parametrize("fn, rows, index_dtype", [
    pytest.param(fn, rows, dtype, id=f"{fn}-{rows}-{np.dtype(dtype)}")
    for fn, _, variants in RACE_TARGETS for rows, dtype in variants])
def test_threads_sharing_outputs(db, fn, rows, index_dtype):
    # The selection of the fraction mode, the gene heap and the offsets never
    # live in the caller's outputs, so another call writing them moves nothing.
    call, _, _, written = race_call(db, fn, rows, index_dtype)
    assert_outlives_sharing(call, written)
