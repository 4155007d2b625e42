"""PaCMAP, LocalMAP and UMAP layouts (module embed)."""
import ctypes
import ctypes.util
import functools
import itertools

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import garbage, load, run_python
from embed_fixtures import knn, pacmap_kwargs
from natives import native, ref_rand, ref_randint, ref_srand, ref_uniform
from rewrites import bad_contents, in_threads, while_rewritten

F = np.float32
NULL = "Cannot create threadpar.array from NULL pointer"
THREADS = (0, 1, 2, 3, 8, 64)

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("powf", "expf"):
    getattr(_libm, _name).restype = ctypes.c_float
_libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]
_libm.expf.argtypes = [ctypes.c_float]


def powf(x, y):
    return F(_libm.powf(float(x), float(y)))


def expf(x):
    return F(_libm.expf(float(x)))


@pytest.fixture
def em(level):
    return load(level, "embed")


def test_module_functions(em):
    for name in ("pacmap", "localmap", "umap_fuzzy_weights", "umap_optimize"):
        assert callable(getattr(em, name))
    assert list(em.umap_optimize.__signatures__) == ["int", "long long"]


# ---------------------------------------------------------------------------
# Data sets nobody here wrote, and a Gaussian mixture.

@functools.lru_cache
def digits():
    from sklearn.datasets import load_digits
    X, y = load_digits(return_X_y=True)
    return X.astype(np.float32), y


@functools.lru_cache
def mixture(n=2000, dims=20, k=8, seed=1):
    r = np.random.default_rng(seed)
    centers = r.normal(0, 6, (k, dims))
    y = r.integers(0, k, n)
    return (centers[y] + r.normal(0, 1, (n, dims))).astype(np.float32), y


def quality(X, e, y):
    from sklearn.manifold import trustworthiness
    from sklearn.model_selection import cross_val_score
    from sklearn.neighbors import KNeighborsClassifier
    assert np.isfinite(e).all()
    return (trustworthiness(X, e, n_neighbors=15),
            cross_val_score(KNeighborsClassifier(10), e, y, cv=5).mean())


def principal_components(X, n):
    from sklearn.decomposition import PCA
    return PCA(min(n, X.shape[1]), random_state=0).fit_transform(X).astype(np.float32)


# ---------------------------------------------------------------------------
# umap_fuzzy_weights

def ref_fuzzy_row(row):
    """The bandwidth search in float32 with the platform's expf, written from
    the method's definition."""
    K = len(row)
    row = [F(x) for x in row]
    target = F(np.log2(F(K)))
    rho = row[0]
    total = F(0)
    for x in row:
        total = F(total + x)
    mean = F(total / F(K))
    lo, mid, hi = F(0), F(1), F(np.finfo(np.float32).max)
    for _ in range(64):
        psum = F(0)
        for x in row:
            d = F(x - rho)
            psum = F(psum + (expf(-d / mid) if d > 0 else F(1)))
        if abs(F(psum - target)) < F(1e-5):
            break
        if psum > target:
            hi = mid
            mid = F((lo + hi) / F(2))
        else:
            lo = mid
            mid = F(mid * F(2)) if hi == np.finfo(np.float32).max else F((lo + hi) / F(2))
    mid = max(mid, F(F(0.001) * mean))
    return np.array([expf(-F(x - rho) / mid) if F(x - rho) > 0 else F(1) for x in row], np.float32), mid


def fuzzy(em, d, num_threads):
    out = garbage(d.size, np.float32)
    assert em.umap_fuzzy_weights(d, out, num_threads) is None
    return out.reshape(d.shape)


@functools.lru_cache
def knn_distances():
    X, _ = digits()
    from sklearn.neighbors import NearestNeighbors
    dist, _ = NearestNeighbors(n_neighbors=16).fit(X[:300]).kneighbors(X[:300])
    return dist[:, 1:].astype(np.float32)


def test_fuzzy_weights_match_reference_and_threads(em):
    d = knn_distances()[:25]
    expected = np.array([ref_fuzzy_row(r)[0] for r in d])
    for t in THREADS + (2**32 - 1,):
        np.testing.assert_array_equal(fuzzy(em, d, t), expected)


def test_fuzzy_weights_sum_to_log2_k(em):
    d = knn_distances()
    K = d.shape[1]
    w = fuzzy(em, d, 4)
    # Recomputed from the bandwidth each row's weights imply (their largest
    # distance gives it back), independently of the module's sums.
    rho = d[:, :1].astype(np.float64)
    j = np.argmax(d - rho, axis=1)
    gap = (d - rho)[np.arange(len(d)), j]
    sigma = -gap / np.log(w[np.arange(len(d)), j].astype(np.float64))
    sums = np.exp(-np.maximum(0, d - rho) / sigma[:, None]).sum(axis=1)
    floor = 0.001 * d.mean(axis=1)
    ok = sigma > 1.01 * floor
    assert ok.sum() > 250
    np.testing.assert_allclose(sums[ok], np.log2(K), atol=1e-4)


@pytest.mark.parametrize("row, expect", [
    ([2.0, 2.0, 2.0, 2.0], [1, 1, 1, 1]),                 # all equal: every weight 1
    ([3.0], [1]),                                         # K = 1
    ([1.0, 0.5, 1.0, 4.0], None),                         # an entry below rho gets weight 1
    ([1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 9.0], None),      # more ties with rho than log2 K
])
def test_fuzzy_weights_edge_rows(em, row, expect):
    d = np.array([row], np.float32)
    ref, mid = ref_fuzzy_row(d[0])
    for t in (1, 3):
        got = fuzzy(em, d, t)[0]
        np.testing.assert_array_equal(got, ref)
        if expect is not None:
            np.testing.assert_array_equal(got, expect)
    if len(row) == 8:
        assert mid == max(F(2.0 ** -64), F(F(0.001) * F(d[0].sum() / F(8))))


@pytest.mark.parametrize("shape", [(0, 5), (4, 0)])
@pytest.mark.parametrize("num_threads", [0, 1, 2])
def test_fuzzy_weights_empty(em, shape, num_threads):
    out = garbage(3, np.float32)
    before = out.copy()
    em.umap_fuzzy_weights(np.ones(shape, np.float32), out, num_threads)
    np.testing.assert_array_equal(out.view(np.uint32), before.view(np.uint32))


def test_fuzzy_weights_errors(em):
    d = np.ones((4, 3), np.float32)
    with pytest.raises(ValueError, match="data is shorter than"):
        em.umap_fuzzy_weights(d, np.empty(11, np.float32), 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'const float' but got 'double'"):
        em.umap_fuzzy_weights(d.astype(np.float64), np.empty(12, np.float32), 1)
    with pytest.raises(ValueError, match=r"wrong number of dimensions \(expected 2, got 1\)"):
        em.umap_fuzzy_weights(d.ravel(), np.empty(12, np.float32), 1)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        em.umap_fuzzy_weights(d, np.empty(12, np.float32), -1)
    with pytest.raises(TypeError, match=r"umap_fuzzy_weights\(\) takes exactly 3 positional arguments \(2 given\)"):
        em.umap_fuzzy_weights(d, np.empty(12, np.float32))
    with pytest.raises(TypeError, match="unexpected keyword argument 'threads'"):
        em.umap_fuzzy_weights(d, np.empty(12, np.float32), threads=1)


@pytest.mark.parametrize("value", [np.inf, -np.inf, np.nan])
@pytest.mark.parametrize("where", [(0, 0), (1, 2), (4, 3)])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_fuzzy_weights_refuse_non_finite_distances(em, value, where, num_threads):
    # Row [1, 2, inf, 3] (where (1, 2)) has an infinite mean, so an infinite
    # bandwidth, and its weight of the infinite distance would be NaN. No row
    # is written, not even the rows before the bad one.
    d = np.tile(np.array([1, 2, 4, 3], np.float32), (5, 1))
    d[where] = value
    out = garbage(d.size, np.float32)
    before = out.copy()
    with pytest.raises(ValueError, match="distances holds a value that is NaN or infinite"):
        em.umap_fuzzy_weights(d, out, num_threads)
    np.testing.assert_array_equal(out.view(np.uint32), before.view(np.uint32))


# ---------------------------------------------------------------------------
# umap_optimize

class Stream:
    """A random stream drawn as the method defines, the normal draw taken from
    kernelkit's own entry (it is tested with kernelkit)."""

    def __init__(self, kernelkit, seed):
        self.state = ref_srand(seed)
        self._normal = native(kernelkit, "random_normal", keep_lock=True)

    def uniform(self):
        r, self.state = ref_rand(self.state)
        return ref_uniform(r)

    def randint(self, bound):
        v, self.state = ref_randint(bound, self.state)
        return v

    def normal(self):
        s = ctypes.c_uint64(self.state)
        z = self._normal(ctypes.byref(s))
        self.state = s.value
        return F(z)


def ref_umap_prepare(kernelkit, e, seed):
    n = len(e)
    streams = [Stream(kernelkit, (seed + i) % 2**32) for i in range(n)]
    m = F(np.abs(e[:, :2]).max())
    with np.errstate(over="ignore"):
        s = F(F(10) / m) if m > 0 else F(1)
    if not np.isfinite(s):   # a start too small to scale to 10 keeps its size
        s = F(1)
    for i in range(n):
        for c in range(2):
            e[i, c] = F(F(e[i, c] * s) + F(F(0.0001) * streams[i].normal()))
    for c in range(2):
        lo, hi = e[:, c].min(), e[:, c].max()
        f = F(F(10) / F(hi - lo)) if lo < hi else F(0)
        e[:, c] = (e[:, c] - lo) * f
    return streams


def ref_umap_serial(kernelkit, e, head, tail, weights, n_iter, a, b, gamma, alpha0, nsr, seed):
    """The serial path, edge by edge, each head drawing from its own stream."""
    e = e.copy()
    streams = ref_umap_prepare(kernelkit, e, seed)
    n = len(e)
    a, b, gamma = F(a), F(b), F(gamma)
    clip = lambda v: F(min(F(4), max(F(-4), v)))
    for epoch in range(n_iter):
        alpha = F(F(alpha0) * F(F(1) - F(F(epoch) / F(n_iter))))
        ba = F(b * alpha)
        attract = F(F(F(-2) * a) * ba)
        repulse = F(F(F(2) * gamma) * ba)
        for u, v, w in zip(head, tail, weights):
            u, v, S = int(u), int(v), streams[int(u)]
            if F(w) < S.uniform():
                continue
            p, q = e[u, :2].copy(), e[v, :2].copy()
            diff = p - q
            d2 = F(diff[0] * diff[0] + diff[1] * diff[1])
            if d2 != 0:
                g = powf(d2, F(b - F(1)))
                c = F(F(attract * g) / F(F(F(a * d2) * g) + F(1)))
                for k in range(2):
                    delta = clip(F(c * diff[k]))
                    p[k] = F(p[k] + delta)
                    q[k] = F(q[k] - delta)
            e[v, :2] = q
            for _ in range(nsr):
                x = S.randint(n)
                if x == u:
                    continue
                diff = p - e[x, :2]
                d2 = F(diff[0] * diff[0] + diff[1] * diff[1])
                if d2 == 0:
                    continue
                c = F(repulse / F(F(d2 + F(0.001)) * F(F(a * powf(d2, b)) + F(1))))
                for k in range(2):
                    p[k] = F(p[k] + clip(F(c * diff[k])))
            e[u, :2] = p
    return e


def small_graph(rng, n=12, m=40):
    head = rng.integers(0, n, m)
    tail = rng.integers(0, n, m)
    head[0] = tail[0] = 3                  # u = v: no attraction
    weights = rng.uniform(0.2, 1.3, m).astype(np.float32)
    weights[1] = 0.0
    e = rng.normal(0, 2, (n, 3)).astype(np.float32)
    return e, head, tail, weights


UMAP_ARGS = dict(a=1.577, b=0.895, gamma=1.0, initial_alpha=1.0)


@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("n_iter, nsr", [(0, 5), (6, 3), (4, 0), (2, 7), (2, 8), (2, 9), (1, 17)])
def test_umap_serial_matches_reference(em, kernelkit, rng, index, n_iter, nsr):
    e, head, tail, weights = small_graph(rng)
    expected = ref_umap_serial(kernelkit, e, head, tail, weights, n_iter, 1.577, 0.895, 1.0, 1.0,
                               nsr, 99)
    got = e.copy()
    em.umap_optimize(got, head.astype(index), tail.astype(index), weights, n_iter, **UMAP_ARGS,
                     negative_sample_rate=nsr, seed=99, num_threads=1)
    np.testing.assert_array_equal(got[:, :2], expected[:, :2])
    np.testing.assert_array_equal(got[:, 2], e[:, 2])   # only the first two columns


def sorted_graph(rng, n, per_head, long_head):
    """Edges grouped by head as a symmetrised graph lists them, one head with
    a run far longer than the others, weights mostly near 1."""
    head = np.repeat(np.arange(n), per_head)
    head = np.concatenate([head, np.full(60, long_head)])
    head.sort(kind="stable")
    tail = rng.integers(0, n, len(head))
    weights = rng.uniform(0.3, 1.1, len(head)).astype(np.float32)
    e = rng.normal(0, 2, (n, 2)).astype(np.float32)
    return e, head, tail, weights


# Runs of one head, long runs that split, heads whose rows other runs touch
# (few vertices), and negative rates up to and past the largest that the
# side-by-side update takes: every path of the walk against the reference.
@pytest.mark.parametrize("n, per_head, nsr", [(6, 9, 5), (40, 12, 5), (150, 4, 16), (150, 4, 17),
                                              (25, 30, 1), (80, 1, 0)])
def test_umap_serial_runs_match_reference(em, kernelkit, rng, n, per_head, nsr):
    e, head, tail, weights = sorted_graph(rng, n, per_head, n // 2)
    expected = ref_umap_serial(kernelkit, e, head, tail, weights, 3, 1.577, 0.895, 1.0, 1.0, nsr, 4)
    for order in (slice(None), rng.permutation(len(head))):   # sorted and shuffled edges
        if not isinstance(order, slice):
            head, tail, weights = head[order], tail[order], weights[order]
            expected = ref_umap_serial(kernelkit, e, head, tail, weights, 3, 1.577, 0.895, 1.0,
                                       1.0, nsr, 4)
        got = e.copy()
        em.umap_optimize(got, head.astype(np.int32), tail.astype(np.int32), weights, 3,
                         **UMAP_ARGS, negative_sample_rate=nsr, seed=4, num_threads=1)
        np.testing.assert_array_equal(got.view(np.uint32), expected.view(np.uint32))


def test_umap_zero_start_and_single_vertex(em, kernelkit, rng):
    e = np.zeros((6, 2), np.float32)
    head = np.array([0, 1, 2], np.int32)
    tail = np.array([1, 2, 3], np.int32)
    w = np.ones(3, np.float32)
    expected = ref_umap_serial(kernelkit, e, head, tail, w, 3, 1.577, 0.895, 1.0, 1.0, 2, 5)
    got = e.copy()
    em.umap_optimize(got, head, tail, w, 3, **UMAP_ARGS, negative_sample_rate=2, seed=5,
                     num_threads=1)
    np.testing.assert_array_equal(got, expected)
    assert np.isfinite(got).all()
    for t in (0, 1, 4):   # one vertex: a column of equal values becomes 0
        one = np.array([[3.0, -2.0]], np.float32)
        em.umap_optimize(one, np.zeros(1, np.int64), np.zeros(1, np.int64), w[:1], 5, **UMAP_ARGS,
                         negative_sample_rate=3, seed=1, num_threads=t)
        np.testing.assert_array_equal(one, [[0.0, 0.0]])


@pytest.mark.parametrize("largest", [np.float32(1e-39), np.float32(2e-38), np.finfo(np.float32).tiny])
def test_umap_start_too_small_to_scale(em, kernelkit, largest):
    # 10 / largest overflows float32: the start keeps its size, and the noise
    # and the box make the layout, as for an all-zero start.
    e = np.array([[largest, 0], [0, -largest], [largest / 2, largest / 3], [0, 0]], np.float32)
    head = np.array([0, 1, 2], np.int32)
    tail = np.array([1, 2, 3], np.int32)
    w = np.ones(3, np.float32)
    expected = ref_umap_serial(kernelkit, e, head, tail, w, 2, 1.577, 0.895, 1.0, 1.0, 2, 8)
    got = e.copy()
    em.umap_optimize(got, head, tail, w, 2, **UMAP_ARGS, negative_sample_rate=2, seed=8,
                     num_threads=1)
    assert np.isfinite(got).all()
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("num_threads", [0, 2, 3, 8, 64])
def test_umap_parallel_path(em, rng, num_threads):
    # The parallel result depends on timing; it must stay a layout in the box's
    # neighbourhood and leave the start-up exactly as on the serial path.
    e, head, tail, weights = small_graph(rng, n=200, m=2000)
    start = e.copy()
    em.umap_optimize(start, head, tail, weights, 0, **UMAP_ARGS, negative_sample_rate=5, seed=3,
                     num_threads=1)
    par = e.copy()
    em.umap_optimize(par, head, tail, weights, 0, **UMAP_ARGS, negative_sample_rate=5, seed=3,
                     num_threads=num_threads)
    np.testing.assert_array_equal(par, start)
    em.umap_optimize(par, head, tail, weights, 50, **UMAP_ARGS, negative_sample_rate=5, seed=3,
                     num_threads=num_threads)
    assert np.isfinite(par).all()
    assert not np.array_equal(par, start)


def test_umap_errors(em):
    e = np.zeros((4, 2), np.float32)
    h = np.array([0, 1, 2], np.int32)
    w = np.ones(3, np.float32)
    args = dict(num_iterations=2, **UMAP_ARGS, negative_sample_rate=1, seed=0, num_threads=1)
    cases = [
        (dict(embedding=np.zeros((0, 2), np.float32)), ValueError, NULL),
        (dict(embedding=np.zeros((4, 1), np.float32)), ValueError, "at least 2 columns"),
        (dict(head=np.array([0, 1, 4], np.int32)), ValueError, "head holds a vertex index"),
        (dict(head=np.array([0, -1, 2], np.int32)), ValueError, "head holds a vertex index"),
        (dict(head=np.array([0, 1, 2**32], np.int64), tail=h.astype(np.int64)), ValueError,
         "head holds a vertex index"),
        (dict(tail=np.array([0, 1, 9], np.int32)), ValueError, "tail holds a vertex index"),
        (dict(tail=h[:2]), ValueError, "tail is shorter than head"),
        (dict(weights=w[:2]), ValueError, "weights is shorter than head"),
        (dict(head=h.astype(np.float64)), TypeError, "No matching signature found"),
        (dict(tail=h.astype(np.int64)), ValueError, "Buffer dtype mismatch, expected 'const int'"),
        (dict(seed=-1), OverflowError, "can't convert negative value to unsigned int"),
        (dict(a="x"), TypeError, "must be real number"),
    ]
    for change, exc, text in cases:
        kw = dict(embedding=e.copy(), head=h, tail=h, weights=w, **args)
        kw.update(change)
        before = kw["embedding"].copy()
        with pytest.raises(exc, match=text):
            em.umap_optimize(**kw)
        np.testing.assert_array_equal(kw["embedding"], before)
    with pytest.raises(TypeError, match="Expected at least 12 arguments, got 1"):
        em.umap_optimize(e)
    with pytest.raises(TypeError, match=r"takes exactly 12 positional arguments \(11 given\)"):
        em.umap_optimize(e, h, h, w, 1, 1.0, 1.0, 1.0, 1.0, 1, 0)


@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("num_threads", [1, 0, 3, 8])
@pytest.mark.parametrize("bad_head, bad_tail, text", [
    ([5], [], "head"), ([], [2**18 - 1], "tail"), ([2**18 - 1], [0], "head"),
    ([0], [2**17], "head"), ([2**17 + 1], [7], "head"),
])
def test_umap_refuses_vertices_of_many_edges(em, rng, index, num_threads, bad_head, bad_tail, text):
    # Enough edges for the check to run in shares: the fault reported is the
    # one of head before that of tail, wherever each lies.
    m, n = 2**18, 50
    head = rng.integers(0, n, m).astype(index)
    tail = rng.integers(0, n, m).astype(index)
    head[bad_head] = n
    tail[bad_tail] = -1
    e = rng.normal(size=(n, 2)).astype(np.float32)
    before = e.copy()
    message = f"^{text} holds a vertex index that is not a row of embedding$"
    with pytest.raises(ValueError, match=message):
        em.umap_optimize(e, head, tail, np.ones(m, np.float32), 2, **UMAP_ARGS,
                         negative_sample_rate=1, seed=0, num_threads=num_threads)
    np.testing.assert_array_equal(e, before)


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("where", [(0, 0), (5, 1), (11, 1)])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_umap_refuses_non_finite_start(em, rng, value, where, num_threads):
    # One NaN point would reach every row within a few epochs.
    e, head, tail, weights = small_graph(rng)
    e[where] = value
    before = e.copy()
    with pytest.raises(ValueError, match="embedding holds a value that is NaN or infinite"):
        em.umap_optimize(e, head, tail, weights, 3, **UMAP_ARGS, negative_sample_rate=2, seed=1,
                         num_threads=num_threads)
    np.testing.assert_array_equal(e.view(np.uint32), before.view(np.uint32))
    # Columns beyond the first two are not part of the layout.
    e, clean = before.copy(), before.copy()
    e[:, :2] = clean[:, :2] = rng.normal(size=(len(e), 2))
    e[3, 2] = value
    for x in (e, clean):
        em.umap_optimize(x, head, tail, weights, 3, **UMAP_ARGS, negative_sample_rate=2, seed=1,
                         num_threads=1)
    np.testing.assert_array_equal(e[:, :2], clean[:, :2])
    assert np.isnan(e[3, 2]) == np.isnan(value)


@functools.lru_cache
def umap_inputs(data):
    X, y = data()
    dist, ind = umap_graph(X)
    return X, y, dist, ind, principal_components(X, 2)


def umap_graph(X, k=15):
    from sklearn.neighbors import NearestNeighbors
    dist, ind = NearestNeighbors(n_neighbors=k + 1).fit(X).kneighbors(X)
    return dist[:, 1:].astype(np.float32), ind[:, 1:]


# Trustworthiness (k = 15) and 10-NN accuracy of the known classes: thresholds
# 0.01 and 0.03 below umap-learn's 0.988 / 0.978 (digits), 0.960 / 1.0 (mixture).
@pytest.mark.parametrize("data, thresholds", [(digits, (0.978, 0.95)), (mixture, (0.950, 0.97))])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_umap_quality(em, data, thresholds, num_threads):
    X, y, dist, ind, start = umap_inputs(data)
    n, k = ind.shape
    w = fuzzy(em, dist, num_threads).ravel()
    W = sp.csr_matrix((w, ind.ravel(), np.arange(0, n * k + 1, k)), shape=(n, n))
    W = (W + W.T - W.multiply(W.T)).tocoo()
    e = start.copy()
    em.umap_optimize(e, W.row.astype(np.int32), W.col.astype(np.int32), W.data.astype(np.float32),
                     200, **UMAP_ARGS, negative_sample_rate=5, seed=7, num_threads=num_threads)
    trust, accuracy = quality(X, e, y)
    assert trust > thresholds[0] and accuracy > thresholds[1]


# ---------------------------------------------------------------------------
# pacmap and localmap: pair construction

_libm.exp2f.restype = ctypes.c_float
_libm.exp2f.argtypes = [ctypes.c_float]


def exp2f(x):
    return F(_libm.exp2f(float(x)))


def points(n=300, dims=10, seed=5):
    return mixture(n, dims, 6, seed)[0]


def table(X, k):
    return knn(X, k)


def ref_scale(d):
    r = [np.sqrt(np.maximum(d[:, c], F(0))) for c in (3, 4, 5)]
    return np.maximum((r[0] + r[1]) + r[2], F(3e-10))


def ref_neighbor_pairs(nb, d, P):
    keys = d / ref_scale(d)[nb]
    order = np.argsort(keys, axis=1, kind="stable")[:, :P]
    return np.take_along_axis(nb, order, 1)


def ref_draw(n, st, rejected):
    """The next draw of [0, n) from stream state `st` that `rejected` lets
    through, and the state after it."""
    while True:
        c, st = ref_randint(n, st)
        if not rejected(c):
            return c, st


def ref_mid_near(pcs, M, seed):
    n = len(pcs)
    out = np.zeros((n, M), np.int64)
    for i in range(n):
        st = ref_srand((seed + i) % 2**64)
        for s in range(M):
            cands = []
            while len(cands) < 6:
                c, st = ref_draw(n, st, lambda c: c == i or c in cands or c in out[i, :s])
                cands.append(c)
            dd = [float(((pcs[i].astype(np.float64) - pcs[c]) ** 2).sum()) for c in cands]
            out[i, s] = cands[sorted(range(6), key=lambda q: (dd[q], q))[1]]
    return out


def ref_further(neighbor_pairs, Fw, seed):
    n = len(neighbor_pairs)
    out = np.zeros((n, Fw), np.int64)
    for i in range(n):
        st = ref_srand((seed + i) % 2**64)
        for s in range(Fw):
            out[i, s], st = ref_draw(
                n, st, lambda c: c == i or c in neighbor_pairs[i] or c in out[i, :s])
    return out


def ref_lists(pairs):
    lists = [[] for _ in range(len(pairs))]
    for i, row in enumerate(pairs):
        for c in row:
            lists[i].append(int(c))
            lists[int(c)].append(i)
    indptr = np.concatenate([[0], np.cumsum([len(x) for x in lists])]).astype(np.uint32)
    return np.array([c for x in lists for c in x], np.uint32), indptr


def run(em, kw, function="pacmap"):
    assert getattr(em, function)(**kw) is None
    return kw


@pytest.fixture(scope="module")
def pair_data():
    X = points()
    nb, d = table(X, 20)
    return X, nb, d


def test_pairs_match_references(em, pair_data):
    X, nb, d = pair_data
    seed, M = 12345, 5
    kw = run(em, pacmap_kwargs(X, nb, d, n_nb=10, n_mn=M, n_fp=20, iterations=(0, 0, 0), seed=seed))
    np.testing.assert_array_equal(kw["total_distances"], ref_scale(d))
    np.testing.assert_array_equal(kw["neighbor_pairs"], ref_neighbor_pairs(nb, d, 10))
    np.testing.assert_array_equal(kw["mid_near_pairs"], ref_mid_near(X, M, seed))
    further_seed = seed + (M * len(X)) % 2**32
    np.testing.assert_array_equal(kw["further_pairs"],
                                  ref_further(kw["neighbor_pairs"], 20, further_seed))
    # No iterations: the start layout, zero moments.
    np.testing.assert_array_equal(kw["embedding"], F(0.01) * X[:, :2])
    assert not kw["momentum"].any() and not kw["velocity"].any()


def test_further_seed_wraps_in_32_bits(em, pair_data):
    X, nb, d = pair_data
    n = len(X)
    kw = pacmap_kwargs(X, nb, d, n_nb=4, n_mn=0, n_fp=3, iterations=(0, 0, 0), seed=2**64 - 7)
    kw["num_mid_near_pairs"] = 2**32 - 1      # times n wraps to 2^32 - n
    run(em, kw)
    further_seed = (2**64 - 7 + (2**32 - n)) % 2**64
    np.testing.assert_array_equal(kw["further_pairs"], ref_further(kw["neighbor_pairs"], 3, further_seed))


@pytest.mark.parametrize("seed", [0, 7, 2**63 + 5])
def test_pairs_same_for_every_thread_count_and_path(em, pair_data, seed):
    X, nb, d = pair_data
    n = len(X)
    results = []
    for t in THREADS:
        for match in (False, True):
            kw = run(em, pacmap_kwargs(X, nb, d, iterations=(0, 0, 0), seed=seed, num_threads=t,
                                       match_parallel=match))
            results.append([kw[k].copy() for k in ("total_distances", "neighbor_pairs",
                                                  "mid_near_pairs", "further_pairs")])
    for r in results[1:]:
        for a, b in zip(results[0], r):
            np.testing.assert_array_equal(a, b)
    _, pairs, mid, further = results[0]
    cells = np.arange(n)[:, None]
    keys = d / ref_scale(d)[nb]
    chosen = np.take_along_axis(keys, np.argsort(keys, axis=1)[:, :10], 1)
    np.testing.assert_array_equal(d[cells, np.argmax(nb[:, :, None] == pairs[:, None, :], axis=1)]
                                  / ref_scale(d)[pairs], chosen)
    for arr in (pairs, mid, further):
        assert (arr < n).all() and not (arr == cells).any()
    assert all(len(set(r)) == len(r) for r in mid)
    for i in range(n):
        assert len(set(further[i])) == len(further[i])
        assert not set(further[i]) & set(pairs[i])


def test_lists_of_parallel_formulation(em, pair_data):
    X, nb, d = pair_data
    for t in (1, 2, 3, 8):   # reformatted on the calling thread (T <= 2) or in three threads
        kw = run(em, pacmap_kwargs(X, nb, d, iterations=(0, 0, 0), num_threads=t,
                                   match_parallel=True))
        for kind in ("neighbor", "mid_near", "further"):
            indices, indptr = ref_lists(kw[f"{kind}_pairs"])
            np.testing.assert_array_equal(kw[f"{kind}_pair_indptr"], indptr)
            np.testing.assert_array_equal(kw[f"{kind}_pair_indices"], indices)


def test_list_order_example(em):
    # Three cells whose only neighbour pairs are [[1], [2], [1]].
    X = np.array([[0, 0], [1, 0], [2, 0]], np.float32)
    nb = np.array([[1, 2] * 3, [2, 0] * 3, [1, 0] * 3], np.uint32)
    d = np.array([[1, 4] * 3, [1, 1.5] * 3, [1, 4] * 3], np.float32)
    kw = run(em, pacmap_kwargs(X, nb, d, n_nb=1, n_mn=0, n_fp=0, iterations=(0, 0, 0),
                               num_threads=2))
    np.testing.assert_array_equal(kw["neighbor_pairs"], [[1], [2], [1]])
    np.testing.assert_array_equal(kw["neighbor_pair_indptr"], [0, 1, 4, 6])
    np.testing.assert_array_equal(kw["neighbor_pair_indices"], [1, 0, 2, 2, 1, 1])
    np.testing.assert_array_equal(kw["mid_near_pair_indptr"], [0, 0, 0, 0])


# ---------------------------------------------------------------------------
# pacmap and localmap: optimisation

def coefficients(dx, dy, kind, numerator, scaled=False):
    if kind == "neighbor" and scaled:
        q = F(F(F(1) + F(dx * dx)) + F(dy * dy))
        s = F(F(10) + q)
        return F(numerator * F(F(F(1) / F(np.sqrt(q))) / F(s * s)))
    if kind == "further":
        s = F(F(F(dx * dx) + F(2)) + F(dy * dy))
        return F(F(2) / F(s * s))
    s = F(F(F(11 if kind == "neighbor" else 10001) + F(dx * dx)) + F(dy * dy))
    return F(numerator / F(s * s))


def ref_nearby(e, neighbor_pairs, further, radius, seed):
    n = len(e)
    r2 = F(F(radius) * F(radius))
    for i in range(n):
        st = ref_srand((seed + i) % 2**64)
        for j in range(further.shape[1]):
            for _ in range(100):
                c, st = ref_randint(n, st)
                if c == i or c in neighbor_pairs[i] or c in further[i, :j]:
                    continue
                dy, dx = F(e[i, 1] - e[c, 1]), F(e[i, 0] - e[c, 0])
                if F(F(dy * dy) + F(dx * dx)) > r2:
                    continue
                further[i, j] = c
                break


def ref_optimize(kw, start, parallel, local=False, max_distance=0.0):
    """Both formulations, term by term in float32, from the method's
    definition, from the pair arrays the module built (`start`)."""
    X = kw["PCs"]
    n = len(X)
    e = (F(0.01) * X[:, :2]).astype(np.float32)
    mom = np.zeros((n, 2), np.float32)
    vel = np.zeros((n, 2), np.float32)
    pairs = {k: start[f"{k}_pairs"].astype(np.int64) for k in ("neighbor", "mid_near", "further")}
    further = pairs["further"].copy()
    N1, N2, N3 = (kw[f"num_phase_{p}_iterations"] for p in (1, 2, 3))
    r = F(F(1) / F(N1)) if N1 else F(0)
    half = F(F(0.5) * F(max_distance))
    lists = {k: ref_lists(v) for k, v in pairs.items()}
    for t in range(N1 + N2 + N3):
        if t < N1:
            w_nb, w_mn = F(2), F(F(1000) + F(F(-997) * F(t)) * r)
        elif t < N1 + N2:
            w_nb, w_mn = F(3), F(3)
        else:
            w_nb, w_mn = F(1), F(0)
        scaled = local and t >= N1 + N2
        num = {"neighbor": F(F(F(20) * w_nb) * half) if scaled else F(F(20) * w_nb),
               "mid_near": F(F(20000) * w_mn), "further": None}
        g = np.zeros((n, 2), np.float32)
        if parallel:
            for i in range(n):
                acc = [F(0), F(0)]
                for kind in ("neighbor", "mid_near", "further"):
                    indices, indptr = lists[kind]
                    for j in indices[indptr[i]:indptr[i + 1]]:
                        dx, dy = F(e[i, 0] - e[j, 0]), F(e[i, 1] - e[j, 1])
                        c = coefficients(dx, dy, kind, num[kind], scaled)
                        sign = -1 if kind == "further" else 1
                        acc = [F(acc[0] + sign * F(c * dx)), F(acc[1] + sign * F(c * dy))]
                g[i] = acc
        else:
            for i in range(n):
                acc = [F(0), F(0)]
                for kind in ("neighbor", "mid_near", "further"):
                    sign = -1 if kind == "further" else 1
                    for j in pairs[kind][i]:
                        dx, dy = F(e[i, 0] - e[j, 0]), F(e[i, 1] - e[j, 1])
                        c = coefficients(dx, dy, kind, num[kind], scaled)
                        acc = [F(acc[0] + sign * F(c * dx)), F(acc[1] + sign * F(c * dy))]
                        g[j, 0] = F(g[j, 0] - sign * F(c * dx))
                        g[j, 1] = F(g[j, 1] - sign * F(c * dy))
                g[i, 0] = F(g[i, 0] + acc[0])
                g[i, 1] = F(g[i, 1] + acc[1])
        k = F(t + 1)
        b1, b2 = exp2f(F(k * F(-0.15200312))), exp2f(F(k * F(-0.0014433983)))
        lr_t = F(F(F(np.sqrt(F(F(1) - b2))) * F(kw["learning_rate"])) / F(F(1) - b1))
        mom = mom + F(0.100000024) * (g - mom)
        vel = vel + F(0.0009999871) * (g * g - vel)
        e = e - (lr_t * mom) / (np.sqrt(vel) + F(1e-7))
        if scaled and t % 10 == 0:
            ref_nearby(e, pairs["neighbor"], further, max_distance, kw["seed"] + t)
            pairs["further"] = further.copy()
            lists["further"] = ref_lists(further)
    return e, further


@pytest.fixture(scope="module")
def tiny():
    X = points(30, 4, seed=9) * F(30)
    nb, d = table(X, 8)
    return X, nb, d


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("local", [False, True])
def test_optimisation_matches_reference(em, tiny, parallel, local):
    X, nb, d = tiny
    iterations = (4, 3, 15) if local else (4, 3, 5)   # LocalMAP resamples after iterations 10, 20
    extra = dict(max_distance=40.0) if local else {}
    args = dict(n_nb=3, n_mn=2, n_fp=4, seed=3)
    start = run(em, pacmap_kwargs(X, nb, d, iterations=(0, 0, 0), **args))
    kw = run(em, pacmap_kwargs(X, nb, d, iterations=iterations, num_threads=4 if parallel else 1,
                               **args, **extra), "localmap" if local else "pacmap")
    e, further = ref_optimize(kw, start, parallel, local, 40.0)
    assert local == (further != start["further_pairs"]).any()
    np.testing.assert_array_equal(kw["embedding"], e)
    if local:
        np.testing.assert_array_equal(kw["further_pairs"], further)
        if parallel:
            indices, indptr = ref_lists(further)
            np.testing.assert_array_equal(kw["further_pair_indptr"], indptr)
            np.testing.assert_array_equal(kw["further_pair_indices"], indices)


def test_two_cells_by_hand(em):
    # Cells at (0, 0) and (1, 0), each the other's only neighbour pair: two
    # pair terms of 40/144 each on the first iteration.
    X = np.array([[0, 0], [100, 0]], np.float32)
    nb = np.array([[1] * 6, [0] * 6], np.uint32)
    d = np.ones((2, 6), np.float32)
    lr = 0.5
    g = -2 * 40 / 144
    m, v = 0.1 * g, 0.001 * g * g
    lr_t = np.sqrt(1 - 0.999) * lr / (1 - 0.9)
    step = lr_t * m / (np.sqrt(v) + 1e-7)
    for t, match in ((1, False), (1, True), (3, False)):
        kw = run(em, pacmap_kwargs(X, nb, d, n_nb=1, n_mn=0, n_fp=0, iterations=(1, 0, 0),
                                   learning_rate=lr, num_threads=t, match_parallel=match))
        np.testing.assert_allclose(kw["embedding"], [[-step, 0], [1 + step, 0]], rtol=1e-5)
        assert abs(kw["embedding"][0, 0] - lr) < 1e-3 * lr   # moves by about the learning rate


@pytest.mark.parametrize("iterations", [(0, 0, 0), (5, 4, 3), (20, 10, 25)])
def test_parallel_layout_independent_of_threads(em, pair_data, iterations):
    X, nb, d = pair_data
    layouts = []
    for t, match in ((1, True), (0, False), (2, False), (3, False), (8, False), (1000, False)):
        kw = run(em, pacmap_kwargs(X, nb, d, iterations=iterations, num_threads=t,
                                   match_parallel=match))
        layouts.append(kw["embedding"].copy())
    for e in layouts[1:]:
        np.testing.assert_array_equal(e, layouts[0])
    serial = run(em, pacmap_kwargs(X, nb, d, iterations=iterations))["embedding"]
    np.testing.assert_allclose(serial, layouts[0], rtol=1e-3, atol=1e-3)


@pytest.mark.parametrize("num_threads, match", [(1, False), (1, True), (4, False)])
def test_localmap_without_phase_3_is_pacmap(em, pair_data, num_threads, match):
    X, nb, d = pair_data
    args = dict(iterations=(30, 20, 0), seed=11, num_threads=num_threads, match_parallel=match)
    p = run(em, pacmap_kwargs(X, nb, d, **args))
    q = run(em, pacmap_kwargs(X, nb, d, max_distance=3.0, **args), "localmap")
    for key in ("embedding", "momentum", "velocity", "neighbor_pairs", "mid_near_pairs",
                "further_pairs"):
        np.testing.assert_array_equal(p[key], q[key])


@pytest.mark.parametrize("num_threads", [1, 3])
def test_localmap_resampled_partners_within_radius(em, pair_data, num_threads):
    X, nb, d = pair_data
    radius = 2.0
    # Phase 3 is the single iteration 20; the resampling after it sees the final layout.
    args = dict(iterations=(10, 10, 1), seed=4, num_threads=num_threads)
    before = run(em, pacmap_kwargs(X, nb, d, iterations=(0, 0, 0), seed=4))["further_pairs"]
    kw = run(em, pacmap_kwargs(X, nb, d, max_distance=radius, **args), "localmap")
    e, after = kw["embedding"], kw["further_pairs"]
    changed = after != before
    assert changed.sum() > 100
    rows = np.nonzero(changed)[0]
    dist = np.linalg.norm(e[rows] - e[after[changed]], axis=1)
    assert (dist <= radius * (1 + 1e-6)).all()
    cells = np.arange(len(X))[:, None]
    assert not (after == cells).any() and (after < len(X)).all()
    for t in (2, 8):   # the resampling never depends on the thread count
        other = run(em, pacmap_kwargs(X, nb, d, max_distance=radius,
                                      **dict(args, num_threads=t, match_parallel=True)), "localmap")
        parallel = run(em, pacmap_kwargs(X, nb, d, max_distance=radius,
                                         **dict(args, num_threads=1, match_parallel=True)), "localmap")
        np.testing.assert_array_equal(other["embedding"], parallel["embedding"])
        np.testing.assert_array_equal(other["further_pairs"], parallel["further_pairs"])


@functools.lru_cache
def pacmap_inputs(data):
    X, y = data()
    pcs = principal_components(X, 50)
    return (X, y, pcs) + knn(pcs, 60)


THRESHOLDS = {   # 0.01 (trustworthiness) and 0.03 (accuracy) below the pacmap package's values
    ("pacmap", "digits"): (0.972, 0.944), ("pacmap", "mixture"): (0.948, 0.97),
    ("localmap", "digits"): (0.978, 0.945), ("localmap", "mixture"): (0.957, 0.97),
}


@pytest.mark.parametrize("function", ["pacmap", "localmap"])
@pytest.mark.parametrize("data", [digits, mixture])
def test_pacmap_quality(em, function, data):
    # The serial formulation is held to the parallel one's layout elsewhere.
    num_threads = 4
    X, y, pcs, nb, d = pacmap_inputs(data)
    extra = dict(max_distance=10.0) if function == "localmap" else {}
    kw = run(em, pacmap_kwargs(pcs, nb, d, num_threads=num_threads, **extra), function)
    trust, accuracy = quality(X, kw["embedding"], y)
    low_trust, low_accuracy = THRESHOLDS[function, data.__name__]
    assert trust > low_trust and accuracy > low_accuracy


# ---------------------------------------------------------------------------
# pacmap and localmap: faults and messages

def small_kwargs(**changes):
    X = points(40, 6, seed=2)
    nb, d = table(X, 8)
    kw = pacmap_kwargs(X, nb.copy(), d.copy(), n_nb=4, n_mn=2, n_fp=3, iterations=(2, 2, 2))
    kw.update(changes)
    return kw


TOO_LARGE = ("some nearest-neighbor indices in obsm['neighbors'] are >= the total number of cells, "
             "12,000. This may happen if you subset this VedozaDaru dataset between neighbors() and "
             "{f}(); if so, make sure to run neighbors() after, not before, subsetting.")
SELF = ("some nearest-neighbor indices in obsm[{r}] indicate that a cell is its own neighbor, i.e. "
        "obsm[{r}][i, j] == i for some i and j. This may happen if you created obsm[{r}] manually "
        "rather than following the recommended approach of running neighbors().")


@pytest.mark.parametrize("function", ["pacmap", "localmap"])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_bad_neighbor_messages(em, rng, function, num_threads):
    n = 12000
    X = rng.normal(size=(n, 2)).astype(np.float32)
    nb = ((np.arange(n)[:, None] + np.arange(1, 7)) % n).astype(np.uint32)
    d = np.sort(rng.uniform(1, 2, (n, 6)), axis=1).astype(np.float32)
    extra = dict(max_distance=1.0) if function == "localmap" else {}

    def call(nb, key="neighbors"):
        kw = pacmap_kwargs(X, nb, d, n_nb=2, n_mn=0, n_fp=0, iterations=(1, 0, 0),
                           num_threads=num_threads, neighbors_key=key, **extra)
        before = kw["embedding"].copy()
        with pytest.raises(ValueError) as info:
            getattr(em, function)(**kw)
        np.testing.assert_array_equal(kw["embedding"].view(np.uint32), before.view(np.uint32))
        return str(info.value)

    bad = nb.copy()
    bad[5000, 3] = n
    assert call(bad) == TOO_LARGE.format(f=function)
    bad[0, 0] = 0
    # Both faults: the serial path stops at the first it meets; on the parallel
    # path both are found and the out-of-range one is reported.
    assert call(bad) == (SELF.format(r="'neighbors'") if num_threads == 1 else TOO_LARGE.format(f=function))
    own = nb.copy()
    own[7, 2] = 7
    assert call(own) == SELF.format(r="'neighbors'")
    assert call(own, None) == SELF.format(r="None")


@pytest.mark.parametrize("num_threads", [1, 4])
def test_table_decisions(em, num_threads):
    # Non-finite distances are refused; slightly negative squared distances of
    # duplicate points count as 0; keys too large for float32 still fill every slot.
    for value in (np.nan, np.inf):
        kw = small_kwargs(num_threads=num_threads)
        kw["distances"][3, 4] = value
        with pytest.raises(ValueError, match="distances holds a value that is NaN or infinite"):
            em.pacmap(**kw)
        kw = small_kwargs(num_threads=num_threads)
        kw["distances"][9, 7] = value
        with pytest.raises(ValueError, match="NaN or infinite"):
            em.pacmap(**kw)
    kw = small_kwargs(num_threads=num_threads)
    kw["distances"][:, 3:6] = -1e-9
    kw["distances"][:, 6:] = 1e30
    run(em, kw)
    np.testing.assert_array_equal(kw["total_distances"], F(3e-10))
    cells = np.arange(40)[:, None]
    assert (kw["neighbor_pairs"] < 40).all() and not (kw["neighbor_pairs"] == cells).any()
    assert np.isfinite(kw["embedding"]).all()


def array_bytes(kw):
    return {k: v.tobytes() for k, v in kw.items() if isinstance(v, np.ndarray)}


TABLE_FAULTS = {
    "too large": "are >= the total number of cells, 40. This may happen",
    "self": "indicate that a cell is its own neighbor",
    "not finite": "distances holds a value that is NaN or infinite",
}


@pytest.mark.parametrize("function", ["pacmap", "localmap"])
@pytest.mark.parametrize("num_threads, match", [(1, False), (4, False), (1, True)])
@pytest.mark.parametrize("name, where, value, fault", [
    ("neighbors", (0, 0), 40, "too large"),
    ("neighbors", (39, 7), 2**32 - 1, "too large"),
    ("neighbors", (0, 0), 0, "self"),
    ("neighbors", (39, 7), 39, "self"),
    ("distances", (0, 0), np.nan, "not finite"),
    ("distances", (39, 7), np.inf, "not finite"),
    ("distances", (20, 4), -np.inf, "not finite"),
])
def test_refused_table_writes_nothing(em, function, num_threads, match, name, where, value, fault):
    # The scale pass and the neighbour pass must not have started: a bad entry
    # in the last row found after every other row was written, or one in the
    # first row found after the scales were, leaves every array as it was.
    kw = small_kwargs(num_threads=num_threads, match_parallel=match)
    if function == "localmap":
        kw["max_distance"] = 1.0
    kw[name][where] = value
    before = array_bytes(kw)
    with pytest.raises(ValueError, match=TABLE_FAULTS[fault]):
        getattr(em, function)(**kw)
    assert array_bytes(kw) == before


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("num_threads, match", [(1, False), (4, False), (1, True)])
def test_localmap_refuses_non_finite_radius(em, value, num_threads, match):
    # The radius scales every phase-3 neighbour term: NaN or infinity would
    # make the layout NaN. Refused before the pairs are built.
    kw = small_kwargs(num_threads=num_threads, match_parallel=match, max_distance=value)
    before = array_bytes(kw)
    with pytest.raises(ValueError, match="max_distance is NaN or infinite"):
        em.localmap(**kw)
    assert array_bytes(kw) == before
    # Without phase 3 the radius is never used, and the call is pacmap's.
    p = run(em, small_kwargs(num_threads=num_threads, match_parallel=match,
                             num_phase_3_iterations=0))
    q = run(em, small_kwargs(num_threads=num_threads, match_parallel=match,
                             num_phase_3_iterations=0, max_distance=value), "localmap")
    np.testing.assert_array_equal(p["embedding"], q["embedding"])


def _none(key):
    return {key: None}


@pytest.mark.parametrize("change, text", [
    (dict(neighbor_pairs=np.zeros((40, 0), np.uint32)), NULL),
    (dict(PCs=points(40, 1, seed=2)), "PCs must have at least 2 columns"),
    (dict(embedding=np.zeros((39, 2), np.float32)), "embedding must have at least PCs.shape"),
    (dict(gradients=np.zeros((40, 1), np.float32)), "gradients must have at least"),
    (dict(total_distances=np.zeros(39, np.float32)), "total_distances is shorter than PCs.shape"),
    (dict(mid_near_pairs=np.zeros((39, 2), np.uint32)), "mid_near_pairs must have PCs.shape"),
    (dict(distances=np.ones((40, 7), np.float32)), "neighbors and distances must have the same shape"),
    (dict(neighbors=np.ones((40, 5), np.uint32), distances=np.ones((40, 5), np.float32)),
     "distances must have at least 6 columns"),
    (dict(neighbor_pairs=np.zeros((40, 9), np.uint32)), "neighbors must have at least neighbor_pairs"),
    (dict(mid_near_pairs=np.zeros((40, 35), np.uint32)), "mid-near pairs need at least"),
    (dict(further_pairs=np.zeros((40, 36), np.uint32)), "further pairs need at least"),
    (dict(further_pair_indices=np.zeros(239, np.uint32), num_threads=2), "further_pair_indices is shorter"),
    (dict(mid_near_pair_indptr=np.zeros(40, np.uint32), match_parallel=True), "mid_near_pair_indptr is shorter"),
    (_none("velocity"), "velocity must be an array, not None"),
    (_none("further_pair_indptr"), "further_pair_indptr must be an array, not None"),
])
@pytest.mark.parametrize("function", ["pacmap", "localmap"])
def test_argument_checks(em, change, text, function):
    kw = small_kwargs(**change)
    if function == "localmap":
        kw = dict(list(kw.items())[:25] + [("max_distance", 1.0)] + list(kw.items())[25:])
    before = {k: v.copy() for k, v in kw.items() if isinstance(v, np.ndarray)}
    with pytest.raises(ValueError, match=text):
        getattr(em, function)(**kw)
    for k, v in before.items():   # nothing written
        np.testing.assert_array_equal(kw[k].view(np.uint8), v.view(np.uint8))


def test_neighbor_pairs_without_columns_on_both_paths(em):
    for t, match in ((1, False), (4, False), (1, True)):
        with pytest.raises(ValueError, match=NULL):
            em.pacmap(**small_kwargs(neighbor_pairs=np.zeros((40, 0), np.uint32), num_threads=t,
                                     match_parallel=match))


def test_serial_formulation_needs_no_lists(em):
    empty = np.zeros(0, np.uint32)
    kw = small_kwargs(**{f"{k}_pair_{p}": empty for k in ("neighbor", "mid_near", "further")
                         for p in ("indices", "indptr")})
    run(em, kw)
    assert np.isfinite(kw["embedding"]).all()


def test_scalar_conversions(em):
    class Key(str):
        pass
    with pytest.raises(TypeError, match=r"Argument 'neighbors_key' has incorrect type \(expected str, got Key\)"):
        em.pacmap(**small_kwargs(neighbors_key=Key("neighbors")))
    with pytest.raises(TypeError, match="expected str, got int"):
        em.pacmap(**small_kwargs(neighbors_key=3))
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        em.pacmap(**small_kwargs(num_neighbors=-1))
    with pytest.raises(OverflowError, match="value too large to convert to unsigned int"):
        em.pacmap(**small_kwargs(num_further_pairs=2**32))
    a = run(em, small_kwargs(num_neighbors=2**32 - 1, num_extra_neighbors=0, num_further_pairs=7,
                             learning_rate=1))
    b = run(em, small_kwargs(learning_rate=1.0))
    np.testing.assert_array_equal(a["embedding"], b["embedding"])
    kw = small_kwargs()
    with pytest.raises(TypeError, match=r"pacmap\(\) takes exactly 29 positional arguments \(28 given\)"):
        em.pacmap(*list(kw.values())[:28])
    kw = dict(list(kw.items())[:25] + [("max_distance", 1.0)] + list(kw.items())[25:])
    with pytest.raises(TypeError, match=r"localmap\(\) takes exactly 30 positional arguments \(29 given\)"):
        em.localmap(*list(kw.values())[:29])
    with pytest.raises(TypeError, match="must be real number"):
        em.localmap(**dict(kw, max_distance="far"))


@pytest.mark.parametrize("num_threads", [1, 3])
def test_no_cells(em, num_threads):
    X = np.zeros((0, 2), np.float32)
    nb = np.zeros((0, 8), np.uint32)
    kw = pacmap_kwargs(X, nb, np.zeros((0, 8), np.float32), n_nb=2, n_mn=1, n_fp=1,
                       num_threads=num_threads)
    run(em, kw)
    np.testing.assert_array_equal(kw["neighbor_pair_indptr"][:1] if num_threads > 1 else [0], [0])


# ---------------------------------------------------------------------------
# Start-up and interrupts

@pytest.mark.parametrize("tamper, error", [
    ("del table['max_heap_sort']",
     "ImportError: sorvel.{level}.kernelkit does not export expected C function max_heap_sort"),
    ("table['randint'] = table['srand']",
     "TypeError: C function sorvel.{level}.kernelkit.randint has wrong signature "
     "(expected uint32 (uint32, uint64 *), got uint64 (uint64))"),
])
def test_import_binds_random_stream_and_heaps(level, tamper, error):
    result = run_python(f"""
        import importlib
        table = importlib.import_module("sorvel.{level}.kernelkit").__native_table__
        {tamper}
        try:
            importlib.import_module("sorvel.{level}.embed")
        except Exception as e:
            print(type(e).__name__ + ": " + str(e))
        else:
            print("imported")
    """)
    assert result.stdout.strip() == error.format(level=level), result.stderr


def interrupted(call, inner):
    """Runs call(), which never ends by itself, with SIGALRM raising
    KeyboardInterrupt 50 ms in, until the handler runs under the traceback
    entry `inner`, the check points the test is about. A host that stalls the
    test for those 50 ms may fire the timer before the call, or in its set-up,
    which ends the call there: the call is then made again. The last try's
    exception info."""
    import signal

    def handler(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        for _ in range(20):
            with pytest.raises(KeyboardInterrupt) as info:
                signal.setitimer(signal.ITIMER_REAL, 0.05)
                call()
            if [t.name for t in info.traceback][-2:] == [inner, "handler"]:
                break
        return info
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("function, num_threads, entry", [
    ("pacmap", 1, "pacmap_serial_fast"), ("pacmap", 3, "pacmap_parallel"),
    ("localmap", 1, "localmap_serial_fast"), ("localmap", 2, "localmap_parallel"),
])
def test_interrupt_stops_the_iterations(em, function, num_threads, entry):
    extra = dict(max_distance=1.0) if function == "localmap" else {}
    kw = small_kwargs(num_threads=num_threads, num_phase_3_iterations=10**9, **extra)
    if extra:
        kw = dict(list(kw.items())[:25] + [("max_distance", kw.pop("max_distance"))] + list(kw.items())[25:])
    info = interrupted(lambda: getattr(em, function)(**kw), entry)
    names = [t.name for t in info.traceback]
    assert names[-3:] == [f"{em.__name__}.{function}", entry, "handler"]
    assert np.isfinite(kw["embedding"]).all()


@pytest.mark.parametrize("num_threads", [1, 4])
def test_interrupt_stops_the_epochs(em, rng, num_threads):
    e, head, tail, weights = small_graph(rng, n=50, m=200)
    name = f"{em.__name__}.umap_optimize"
    info = interrupted(lambda: em.umap_optimize(e, head, tail, weights, 2**32 - 1, **UMAP_ARGS,
                                                negative_sample_rate=5, seed=0,
                                                num_threads=num_threads), name)
    # Raised by the epochs' own signal check, not by Python code the call made.
    assert [t.name for t in info.traceback][-2:] == [name, "handler"]
    assert np.isfinite(e).all()


# SIGINT inside one epoch, in fresh interpreters (signals reach the main
# thread). The serial path holds the interpreter lock, which a timer thread
# would wait for: a process of its own sends the signal, as a terminal does.
# The parallel path's workers wait for it at their first check point
# (interrupts.held_region).
UMAP_LONG_EPOCH = """
import os, signal, traceback
import numpy as np
from sorvel.{level} import embed as em
rng = np.random.default_rng(0)
n, m = 200, {edges}
head = rng.integers(0, n, m).astype(np.int32)
tail = rng.integers(0, n, m).astype(np.int32)
weights = np.ones(m, np.float32)
start = rng.normal(0, 2, (n, 2)).astype(np.float32)
def call(e, rate, epochs, num_threads):
    em.umap_optimize(e, head, tail, weights, epochs, 1.577, 0.895, 1.0, 1.0, rate, 0, num_threads)
"""


@pytest.mark.parametrize("num_threads", [1, 4])
def test_sigint_inside_an_epoch_of_huge_negative_rate(level, num_threads):
    """One epoch of 1,000 edges with 2^31 - 1 negative draws each lasts far
    longer than the script's time limit: the check points inside it stop the
    call."""
    result = run_python(UMAP_LONG_EPOCH.format(level=level, edges=1000) + f"""
from interrupts import held_region, sender_on_byte
def interrupted(before):
    e = start.copy()
    try:
        before()
        call(e, 2**31 - 1, 1, {num_threads})
        return ["finished"], e
    except KeyboardInterrupt as error:
        return [f.name for f in traceback.extract_tb(error.__traceback__)][1:], e
inside = ["call", em.__name__ + ".umap_optimize"]
if {num_threads} == 1:
    # The sender waits for a byte the parent writes just before the call,
    # then 0.1 s. A host that stalls the parent that long may let SIGINT come
    # before the call (no frame of it on the traceback): it is made again.
    for _ in range(20):
        go_w, sender = sender_on_byte()
        names, e = interrupted(lambda: os.write(go_w, b"x"))
        sender.wait()
        os.close(go_w)
        if names[:2] == inside:
            break
else:
    with held_region(em, [signal.SIGINT]):
        names, e = interrupted(lambda: None)
print(names[:2] == inside)
print("finite", bool(np.isfinite(e).all()), "moved", bool((e != start).any()))
""")
    assert result.stdout.split() == ["True", "finite", "True", "moved", "True"], result.stderr


@pytest.mark.parametrize("rate, edges, epochs", [(2**16, 1000, 1), (5, 3_000_000, 3)])
def test_sigint_handled_without_raising_resumes_the_epoch(level, rate, edges, epochs):
    """A SIGINT handler that does not raise: the parallel path stops at its
    check points (in an edge's draws with a high rate, between runs of edges
    with a low one) and goes on from there, so a team of one gives exactly the
    uninterrupted result."""
    result = run_python(UMAP_LONG_EPOCH.format(level=level, edges=edges) + f"""
from interrupts import held_region
quiet = start.copy()
call(quiet, {rate}, {epochs}, 0)
handled = []
signal.signal(signal.SIGINT, lambda *a: handled.append(1))
e = start.copy()
# SIGINT reaches the worker, which waits at its first check point for it.
with held_region(em, [signal.SIGINT], stops=False):
    call(e, {rate}, {epochs}, 0)
print("handled", len(handled) > 0, "equal", bool(np.array_equal(e, quiet)))
""", env={"OMP_NUM_THREADS": "1"})
    assert result.stdout.split() == ["handled", "True", "equal", "True"], result.stderr


# ---------------------------------------------------------------------------
# Arguments written by another Python thread while a call runs, and outputs
# shared by calls made at once from several threads. The outputs may then hold
# anything; the call must end in a result or an exception.

@functools.lru_cache
def race_table():
    X = points(2000, 10, seed=9)
    nb, d = table(X, 12)
    return X, nb, d


def race_kwargs(function, num_threads, match):
    X, nb, d = race_table()
    extra = dict(max_distance=2.0) if function == "localmap" else {}
    # Phase 3 of LocalMAP covers iteration 10, which resamples further pairs.
    return pacmap_kwargs(X, nb.copy(), d.copy(), iterations=(4, 4, 4), num_threads=num_threads,
                         match_parallel=match, **extra)


PATHS = [(1, False), (1, True), (4, False)]   # serial, parallel on one thread, parallel


@pytest.mark.parametrize("function", ["pacmap", "localmap"])
@pytest.mark.parametrize("paths", [PATHS[1:2], PATHS[2:3], PATHS[0:3:2]],
                         ids=["parallel-1", "parallel-4", "serial-and-parallel-4"])
def test_calls_sharing_outputs(em, quick_switches, function, paths):
    # Each call has a seed of its own, so each writes other pairs and lists
    # into the outputs the others write too; a serial call (which holds the
    # interpreter lock) meets parallel ones that run without it.
    kw = race_kwargs(function, *paths[0])
    seeds = itertools.count(1)

    def call():
        seed = next(seeds)
        num_threads, match = paths[seed % len(paths)]
        getattr(em, function)(**dict(kw, seed=seed, num_threads=num_threads, match_parallel=match))

    outcomes = in_threads(call, threads=3, rounds=12)
    assert all(o in ("ok", "ValueError") for t in outcomes for o in t)
    # Alone again, the call gives what it gives on fresh outputs.
    ref = run(em, race_kwargs(function, *paths[0]), function)
    run(em, kw, function)
    for name in ("embedding", "neighbor_pairs", "mid_near_pairs", "further_pairs"):
        np.testing.assert_array_equal(kw[name], ref[name])


# Inputs rewritten with contents a check refuses, and outputs the call writes
# and must never read back (the serial formulation writes no lists). A numpy
# copy releases the interpreter lock, so the serial formulation, which holds
# it, meets the rewrites too.
PACMAP_TARGETS = ["neighbors", "distances", "total_distances", "neighbor_pairs", "mid_near_pairs",
                  "further_pairs", "neighbor_pair_indptr", "further_pair_indices"]
PACMAP_REWRITES = [(t, *path) for t in PACMAP_TARGETS for path in PATHS
                   if path != (1, False) or not t.endswith(("_indptr", "_indices"))]


@pytest.mark.parametrize("function", ["pacmap", "localmap"])
@pytest.mark.parametrize("target, num_threads, match", PACMAP_REWRITES)
def test_pacmap_argument_rewritten(em, quick_switches, function, target, num_threads, match):
    kw = race_kwargs(function, num_threads, match)
    # The uint32 arrays hold cell numbers or offsets: the first one too large.
    high = len(kw["PCs"]) if kw[target].dtype == np.uint32 else None
    outcomes = while_rewritten(lambda: getattr(em, function)(**kw), kw[target],
                               bad_contents(kw[target], high), rounds=16)
    assert set(outcomes) <= {"ok", "ValueError"}


@functools.lru_cache
def race_graph():
    rng = np.random.default_rng(31)
    n, m = 3000, 60000
    head = np.sort(rng.integers(0, n, m))     # grouped by head, as a graph lists them
    tail = rng.integers(0, n, m)
    weights = rng.uniform(0.1, 1.0, m).astype(np.float32)
    return rng.normal(0, 2, (n, 2)).astype(np.float32), head, tail, weights


@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("target", ["head", "tail", "weights", "embedding"])
@pytest.mark.parametrize("rate", [5, 17])      # runs of lanes, and the walk edge by edge
def test_umap_argument_rewritten(em, quick_switches, index, target, rate):
    # The parallel path: the serial one holds the interpreter lock, and the
    # writer's copy overlaps only the start of a call.
    e, head, tail, weights = race_graph()
    kw = dict(embedding=e.copy(), head=head.astype(index), tail=tail.astype(index),
              weights=weights.copy(), num_iterations=3, **UMAP_ARGS, negative_sample_rate=rate,
              seed=0, num_threads=4)
    high = len(e) if target in ("head", "tail") else None
    outcomes = while_rewritten(lambda: em.umap_optimize(**kw), kw[target],
                               bad_contents(kw[target], high), rounds=24)
    assert set(outcomes) <= {"ok", "ValueError"}


def test_umap_calls_sharing_the_layout(em, quick_switches):
    # Threads update the layout without locks by design: its values race, no
    # row number comes from it.
    e, head, tail, weights = race_graph()
    layout = e.copy()
    outcomes = in_threads(lambda: em.umap_optimize(layout, head, tail, weights, 3, **UMAP_ARGS,
                                                   negative_sample_rate=5, seed=0, num_threads=2),
                          threads=3, rounds=6)
    assert all(o in ("ok", "ValueError") for t in outcomes for o in t)


@pytest.mark.parametrize("shared", [False, True])
def test_fuzzy_weights_with_distances_rewritten_or_output_shared(em, quick_switches, shared):
    d = np.sort(np.random.default_rng(4).uniform(0, 3, (3000, 15)), axis=1).astype(np.float32)
    out = np.empty(d.size, np.float32)
    call = lambda: em.umap_fuzzy_weights(d, out, 4)
    if shared:
        outcomes = [o for t in in_threads(call, threads=3, rounds=20) for o in t]
    else:
        outcomes = while_rewritten(call, d, bad_contents(d), rounds=40)
    assert set(outcomes) <= {"ok", "ValueError"}
