"""TMM scaling factors of pseudobulk samples (module libscale)."""
import array
import ctypes
import ctypes.util
import importlib
import sys
import traceback

import numpy as np
import pytest
from scipy.stats import rankdata

from conftest import THREADS, VALUE_TYPES, garbage, load, needs_throwing_new, run_python
from rewrites import bad_contents, in_threads, scaled, while_rewritten

SIZE_TYPES = (np.int64, np.uint64, np.float32, np.float64)
TYPE_WORD = {np.int32: "int", np.uint32: "unsigned int", np.int64: "long long",
             np.uint64: "unsigned long long", np.float32: "float", np.float64: "double"}
KEYS = [f"{TYPE_WORD[c]}|{TYPE_WORD[s]}" for c in VALUE_TYPES for s in SIZE_TYPES]
NULL = "Cannot create threadpar.array from NULL pointer"
f32 = np.float32


@pytest.fixture
def ls(level):
    return load(level, "libscale")


# ---------------------------------------------------------------------------
# References.
#
# tmm64: the published TMM method in float64 (M and A values, trimmed ranks
# with average ties, inverse-variance weights, geometric-mean normalisation).
#
# exact32: the same steps in the module's float32 arithmetic, one IEEE
# operation at a time (numpy float32 scalars, the C library's log2f, exp2f,
# logf and expf), to compare bits.

def tmm64_raw(X, lib, ref, logratio_trim, sum_trim, A_cutoff):
    X = np.asarray(X, np.float64)
    lib = np.asarray(lib, np.float64)
    r, nR = X[ref], lib[ref]
    factors = np.ones(X.shape[0])
    for s in range(X.shape[0]):
        o, nO = X[s], lib[s]
        with np.errstate(divide="ignore", invalid="ignore"):
            logR = np.log2((o / nO) / (r / nR))
            absE = (np.log2(o / nO) + np.log2(r / nR)) / 2
            v = (nO - o) / nO / o + (nR - r) / nR / r
        keep = np.isfinite(logR) & np.isfinite(absE) & (absE > A_cutoff)
        logR, absE, v = logR[keep], absE[keep], v[keep]
        n = logR.size
        if n == 0 or np.max(np.abs(logR)) < 1e-6:
            continue
        loL, loS = int(np.floor(n * logratio_trim)), int(np.floor(n * sum_trim))
        rl, ra = rankdata(logR), rankdata(absE)
        sel = (rl >= loL + 1) & (rl <= n - loL) & (ra >= loS + 1) & (ra <= n - loS)
        factors[s] = 2 ** (np.sum(logR[sel] / v[sel]) / np.sum(1 / v[sel]))
    return factors


def tmm64(X, lib, ref, logratio_trim, sum_trim, A_cutoff):
    f = tmm64_raw(X, lib, ref, logratio_trim, sum_trim, A_cutoff)
    return np.asarray(lib, np.float64) * f / np.exp(np.mean(np.log(f)))


_libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("log2f", "exp2f", "logf", "expf"):
    getattr(_libm, _name).restype = ctypes.c_float
    getattr(_libm, _name).argtypes = [ctypes.c_float]


def _c(name):
    fn = getattr(_libm, name)
    return lambda x: f32(fn(float(x)))


log2f, exp2f, logf, expf = _c("log2f"), _c("exp2f"), _c("logf"), _c("expf")


def f32_of_int(x):
    """float32 nearest to the integer x (ties to even), exactly."""
    sign, x = (-1, -x) if x < 0 else (1, x)
    b = x.bit_length()
    if b <= 24:
        return f32(sign * x)
    shift = b - 24
    q, rem = divmod(x, 1 << shift)
    half = 1 << (shift - 1)
    if rem > half or (rem == half and q & 1):
        q += 1
    return f32(sign * q * 2.0**shift)


def to_f32(x):
    """One element (numpy scalar) as float32: integers rounded exactly once."""
    if isinstance(x, (np.integer, int)):
        return f32_of_int(int(x))
    return f32(x)


def is_zero(x):
    return not (x < 0 or x > 0)


def ranks_nan_last(values):
    """Average ranks with every NaN sorted last; a run takes in each next value
    that is neither less nor greater than its first, so NaN joins the run of
    the largest number."""
    values = np.asarray(values, np.float64)
    nan = np.isnan(values)
    if not nan.any():
        return rankdata(values, method="average")
    n = values.size
    if nan.all():
        return np.full(n, (n + 1) / 2)
    ranks = np.empty(n)
    ranks[~nan] = rankdata(values[~nan], method="average")
    top = ~nan & (values == values[~nan].max())
    start = np.count_nonzero(~nan) - np.count_nonzero(top)
    ranks[top | nan] = (start + n + 1) / 2
    return ranks


def trim_bound(p):
    if not abs(float(p)) < 2.0**63:
        return 0
    return int(p) % 2**32


REFERENCE_LAST = {np.int32: False, np.float64: False, np.uint32: True, np.int64: True,
                  np.uint64: True, np.float32: True}


def exact32(X, lib, ref, logratio_trim, sum_trim, A_cutoff, reference_last, raw=False):
    """libscale of the module, in its float32 steps."""
    S, G = X.shape
    lt, st, cut = f32(logratio_trim), f32(sum_trim), f32(A_cutoff)
    sizes = [to_f32(v) for v in lib]
    with np.errstate(all="ignore"):
        irl = [sizes[ref] / sizes[s] for s in range(S)]
        inv_ref = f32(1) / sizes[ref]
        ref_row = X[ref]
        lnref = [log2f(to_f32(ref_row[g]) * inv_ref) for g in range(G)]
        factors = []
        for s in range(S):
            inv_lib = f32(1) / sizes[s]
            kept = []
            for g in range(G):
                r, c = ref_row[g], X[s, g]
                if is_zero(r) or is_zero(c):
                    continue
                cf = to_f32(c)
                absE = (log2f(inv_lib * cf) + lnref[g]) * f32(0.5)
                if not absE > cut:
                    continue
                logR = log2f((cf * irl[s]) / to_f32(r))
                kept.append((logR, absE, cf, to_f32(r)))
            if not any(abs(k[0]) >= f32(1e-6) for k in kept):
                factors.append(f32(1))
                continue
            n = len(kept)
            rl = ranks_nan_last([k[0] for k in kept])
            ra = ranks_nan_last([k[1] for k in kept])
            loL, loS = trim_bound(lt * f32(n)), trim_bound(f32(n) * st)
            hiL, hiS = (n - loL) % 2**32, (n - loS) % 2**32
            lo_l, hi_l = f32((loL + 1) % 2**32), f32(hiL)
            lo_s, hi_s = f32((loS + 1) % 2**32), f32(hiS)
            t = inv_lib + inv_ref
            wsum = tw = f32(0)
            for (logR, _, cf, rf), a, b in zip(kept, rl, ra):
                if not (lo_l <= a <= hi_l and lo_s <= b <= hi_s):
                    continue
                if reference_last:
                    variance = (f32(1) / cf - t) + f32(1) / rf
                else:
                    variance = f32(1) / cf + f32(1) / rf - t
                weight = f32(1) / variance
                wsum = wsum + logR * weight
                tw = tw + weight
            if tw == 0 or np.isnan(tw) or not np.isfinite(wsum / tw):
                factors.append(f32(1))
            else:
                factors.append(exp2f(wsum / tw))
        if raw:
            return np.array(factors, np.float32)
        total = f32(0)
        for f in factors:
            total = total + logf(f)
        scale = expf(f32(-total) / f32(S))
        return np.array([sizes[s] * (factors[s] * scale) for s in range(S)], np.float32)


def call(ls, X, lib, ref=0, logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10, num_threads=1):
    """libscale from the module's entry point (or from one variant, given as `ls`)."""
    fn = getattr(ls, "calc_libscale", ls)
    out = garbage(X.shape[0], np.float32)
    fn(X, logratio_trim, sum_trim, A_cutoff, ref, out, lib, num_threads)
    return out


def bits(a):
    return np.asarray(a, np.float32).view(np.uint32)


# ---------------------------------------------------------------------------
# Test data.

def counts(rng, num_samples, num_genes, scale=1.0, zero_genes=0.2):
    """Pseudobulk-like counts: lognormal gene frequencies, lognormal depths,
    negative binomial values, a share of genes absent."""
    mu = rng.lognormal(0, 0.8, num_genes) * scale
    mu[rng.random(num_genes) < zero_genes] = 0
    depth = rng.lognormal(0, 0.4, num_samples)
    m = np.outer(depth, mu)
    return rng.negative_binomial(4, 4 / (4 + m)).astype(np.int64)


def separated(X, lib, ref, trims, gap=1e-4):
    """X with the sample counts that make near-ties removed: within every
    sample, the M and A values of the kept genes either tie exactly (same pair
    of counts) or differ by more than `gap`, so float32 and float64 rank them
    alike; n is also nudged until float32 and float64 agree on the trim bounds."""
    X = X.copy()
    r, nR = X[ref].astype(np.float64), float(lib[ref])
    for s in range(X.shape[0]):
        if s == ref:
            continue
        while True:
            o, nO = X[s].astype(np.float64), float(lib[s])
            with np.errstate(divide="ignore", invalid="ignore"):
                M = np.log2((o / nO) / (r / nR))
                A = (np.log2(o / nO) + np.log2(r / nR)) / 2
            genes = np.flatnonzero(np.isfinite(M) & np.isfinite(A))
            drop = set()
            for values in (M[genes], A[genes]):
                order = np.argsort(values, kind="stable")
                g, v = genes[order], values[order]
                close = np.flatnonzero(np.diff(v) <= gap)
                for k in close:
                    if (X[s, g[k]], X[ref, g[k]]) != (X[s, g[k + 1]], X[ref, g[k + 1]]):
                        drop.add(g[k + 1])
            n = genes.size - len(drop)
            if not drop and all(int(np.floor(n * t)) == trim_bound(f32(n) * f32(t)) for t in trims):
                break
            if not drop:
                drop.add(genes[0])
            X[s, sorted(drop)] = 0
    return X


def as_type(X, dtype):
    return np.ascontiguousarray(X.astype(dtype))


@pytest.fixture(scope="module")
def pseudobulk():
    rng = np.random.default_rng(13)
    X = counts(rng, 7, 600, scale=200)
    lib = X.sum(1) + rng.integers(0, 500, 7)
    return separated(X, lib, 2, (0.3, 0.05)), lib


# ---------------------------------------------------------------------------
# Start-up and dispatch.

def test_module_attributes(ls, level):
    assert ls.__test__ == {}
    f = ls.calc_libscale
    assert f.__name__ == "calc_libscale" and f.__module__ == f"sorvel.{level}.libscale"
    assert list(f.__signatures__) == KEYS
    for key, variant in f.__signatures__.items():
        x, s = key.split("|")
        assert variant.__qualname__ == f"calc_libscale[const {x}[:, ::1],{s}[::1]]"
    assert f["int", "long long"] is f["int|long long"]
    assert [k for k in dir(ls) if not k.startswith("_")] == ["calc_libscale"]


def test_import_again_gives_same_module(ls, level):
    name = f"sorvel.{level}.libscale"
    f = ls.calc_libscale
    del sys.modules[name]
    again = importlib.import_module(name)
    assert again is ls and again.calc_libscale is f


@pytest.mark.parametrize("dtype", VALUE_TYPES)
@pytest.mark.parametrize("size_dtype", SIZE_TYPES)
def test_factors_match_float64_tmm(ls, pseudobulk, dtype, size_dtype):
    """Every count type and library-size type against the float64 method, on
    data without near-ties; the variant the entry point picks is the one of
    the two element types."""
    X, lib = pseudobulk
    X, lib = as_type(X, dtype), lib.astype(size_dtype)
    expected = tmm64(X, lib, 2, 0.3, 0.05, -1e10)
    assert np.ptp(expected / lib) > 0.05  # the factors are not all alike
    out = call(ls, X, lib, ref=2, num_threads=3)
    np.testing.assert_allclose(out, expected, rtol=2e-5)
    direct = call(ls.calc_libscale[f"{TYPE_WORD[dtype]}|{TYPE_WORD[size_dtype]}"], X, lib, ref=2)
    np.testing.assert_array_equal(bits(direct), bits(out))


@pytest.mark.parametrize("trims", [(0.3, 0.05), (0.0, 0.0), (0.1, 0.25), (0.45, 0.0)])
def test_trims_against_float64_tmm(ls, pseudobulk, trims):
    X, lib = pseudobulk
    X = separated(X, lib, 2, trims)
    expected = tmm64(X, lib, 2, *trims, -1e10)
    np.testing.assert_allclose(call(ls, as_type(X, np.uint32), lib, 2, *trims), expected, rtol=2e-5)


def test_cutoff_against_float64_tmm(ls, pseudobulk):
    X, lib = pseudobulk
    # A cutoff in the widest gap among the middle A values leaves about half
    # the genes, and no A value near it.
    with np.errstate(divide="ignore", invalid="ignore"):
        A = (np.log2(X / lib[:, None]) + np.log2(X[2] / lib[2])) / 2
    A = np.sort(A[np.isfinite(A)])
    middle = A[A.size // 4: 3 * A.size // 4]
    k = np.argmax(np.diff(middle))
    cut = (middle[k] + middle[k + 1]) / 2
    expected = tmm64(X, lib, 2, 0.3, 0.05, cut)
    assert not np.allclose(expected, tmm64(X, lib, 2, 0.3, 0.05, -1e10), rtol=1e-4)
    np.testing.assert_allclose(call(ls, X, lib, 2, A_cutoff=cut), expected, rtol=2e-5)


def tie_heavy(seed=5, num_samples=5, num_genes=70):
    """Small counts: many genes share a pair of counts, so ranks tie in runs,
    some across the trim bounds."""
    rng = np.random.default_rng(seed)
    X = counts(rng, num_samples, num_genes, scale=3)
    lib = X.sum(1) + rng.integers(1, 20, num_samples)
    return X, lib


@pytest.mark.parametrize("dtype", VALUE_TYPES)
@pytest.mark.parametrize("size_dtype", SIZE_TYPES)
def test_float32_steps_to_the_bit(ls, dtype, size_dtype):
    """Tie-heavy counts: ranks with average ties (scipy's rankdata), trims,
    weights and normalisation match the float32 steps exactly, with the
    variance summed in the order of the count type."""
    X, lib = tie_heavy()
    X, lib = as_type(X, dtype), lib.astype(size_dtype)
    expected = exact32(X, lib, 1, 0.3, 0.05, -1e10, REFERENCE_LAST[dtype])
    for threads in (1, 4):
        np.testing.assert_array_equal(bits(call(ls, X, lib, 1, num_threads=threads)), bits(expected))


@pytest.mark.parametrize("dtype", [np.uint32, np.float64])
def test_long_rankings_to_the_bit(ls, dtype):
    """Thousands of kept genes (the ranking's radix sort rather than its short
    comparison sort), tie-heavy, with NaN log ratios among them for float64."""
    rng = np.random.default_rng(17)
    X = counts(rng, 3, 2500, scale=6, zero_genes=0.05).astype(dtype)
    lib = X.sum(1).astype(np.int64) + 7
    if dtype == np.float64:
        X[:, rng.choice(2500, 5, replace=False)] = 1e39
    expected = exact32(X, lib, 1, 0.3, 0.05, -1e10, REFERENCE_LAST[dtype])
    np.testing.assert_array_equal(bits(call(ls, X, lib, 1, num_threads=2)), bits(expected))


@pytest.mark.parametrize("dtype", VALUE_TYPES)
def test_variance_order_of_each_count_type(ls, dtype):
    X, lib = tie_heavy(seed=11, num_samples=6, num_genes=120)
    X = as_type(X, dtype)
    mine = exact32(X, lib, 0, 0.2, 0.1, -1e10, REFERENCE_LAST[dtype], raw=True)
    other = exact32(X, lib, 0, 0.2, 0.1, -1e10, not REFERENCE_LAST[dtype], raw=True)
    assert not np.array_equal(bits(mine), bits(other))  # the data tells the orders apart
    expected = exact32(X, lib, 0, 0.2, 0.1, -1e10, REFERENCE_LAST[dtype])
    np.testing.assert_array_equal(bits(call(ls, X, lib, 0, 0.2, 0.1)), bits(expected))


# ---------------------------------------------------------------------------
# Properties.

def raw_factors(out, lib, ref):
    per = out.astype(np.float64) / np.asarray(lib, np.float64)
    return per / per[ref]


def test_geometric_mean_reference_and_swap(ls, pseudobulk):
    X, lib = pseudobulk
    out = call(ls, X, lib, ref=2)
    assert abs(np.exp(np.mean(np.log(out / lib))) - 1) < 1e-6
    # With every factor against sample 2, sample s against sample 2 and the
    # reverse give inverse factors.
    forward = raw_factors(out, lib, 2)
    for s in (0, 4, 6):
        back = raw_factors(call(ls, X, lib, ref=s, logratio_trim=0.3, sum_trim=0.05), lib, s)
        assert back[2] == pytest.approx(1 / forward[s], rel=2e-5)


def test_sample_like_the_reference_has_factor_one(ls, pseudobulk):
    X, lib = pseudobulk
    X2 = np.vstack([X[2], X[2], X[2] * 3])
    lib2 = np.array([lib[2], lib[2], lib[2] * 3])
    out = call(ls, X2, lib2, ref=0)
    np.testing.assert_array_equal(out, lib2.astype(np.float32))


@pytest.mark.parametrize("dtype", [np.uint32, np.float64])
def test_same_bits_for_every_thread_count(ls, dtype):
    rng = np.random.default_rng(3)
    X = as_type(counts(rng, 37, 3000, scale=50), dtype)
    lib = X.sum(1).astype(np.int64)
    results = [call(ls, X, lib, ref=5, num_threads=t) for t in THREADS + (37, 1000)]
    for r in results[1:]:
        np.testing.assert_array_equal(bits(r), bits(results[0]))
    # Small counts tie near the trim bounds, where float32 and float64 may part.
    np.testing.assert_allclose(results[0], tmm64(X, lib, 5, 0.3, 0.05, -1e10), rtol=1e-2)


def test_sample_split_beyond_32_bit_products(ls):
    """65,541 samples and as many threads: num_samples * t passes 2^32, and
    every sample is still computed once."""
    S = 65_541
    X = np.ones((S, 2), np.int32)
    X[1::3, 0] = 2
    lib = np.full(S, 8, np.int64)
    expected = call(ls, X, lib, num_threads=1)
    np.testing.assert_array_equal(bits(call(ls, X, lib, num_threads=S)), bits(expected))
    assert np.isfinite(expected).all() and len(np.unique(expected)) == 2


# ---------------------------------------------------------------------------
# Hand-worked cases and the rules for degenerate numbers.

@pytest.mark.parametrize("size_dtype, size, expected", [
    (np.int64, 12345, 12345.0),
    (np.int64, 2**24 + 1, 2.0**24),
    (np.int64, 2**24 + 3, 2.0**24 + 4),
    (np.int64, -7, -7.0),
    (np.uint64, 2**63, 2.0**63),
    (np.uint64, 2**64 - 1, 2.0**64),
    (np.uint64, 2**63 + 2**39 + 1, 2.0**63 + 2**40),
    (np.float32, np.inf, np.inf),
    (np.float32, np.nan, np.nan),
    (np.float64, 2.0**128 - 2.0**103, np.inf),
    (np.float64, float(np.nextafter(2.0**128 - 2.0**103, 0)), float(np.finfo(np.float32).max)),
    (np.float64, 1e-46, 0.0),
    (np.float64, 1.0 + 2.0**-24, 1.0),
])
def test_single_sample_is_its_library_size(ls, size_dtype, size, expected):
    X = np.array([[3, 0, 5]], np.int32)
    for threads in (0, 8):
        out = call(ls, X, np.array([size], size_dtype), num_threads=threads)
        np.testing.assert_array_equal(out, np.array([expected], np.float32))


def test_factors_two_and_a_half(ls):
    # Sample 1 doubles every count of the reference at equal library sizes:
    # its factor is 2 (log ratios all 1), and the normalisation gives sqrt(2)
    # either way.
    X = np.array([[10, 20, 30, 40], [20, 40, 60, 80]], np.int64)
    lib = np.array([1000, 1000], np.int64)
    out = call(ls, X, lib, logratio_trim=0.0, sum_trim=0.0)
    np.testing.assert_allclose(out, [1000 / np.sqrt(2), 1000 * np.sqrt(2)], rtol=1e-6)


@pytest.mark.parametrize("case", [
    "zero library size", "reference library size zero", "nan cutoff", "cutoff above all",
    "variance zero", "nan log ratio", "negative counts", "float zeros and nan", "tiny float64",
    "huge unsigned", "infinite float counts", "one kept gene",
])
def test_degenerate_numbers(ls, case):
    X = np.array([[4, 3, 8, 1, 9, 2, 7, 5, 6, 10],
                  [2, 6, 5, 1, 7, 9, 4, 8, 3, 1],
                  [8, 1, 2, 3, 5, 4, 9, 6, 7, 2]], np.int64)
    lib = np.array([80, 70, 60], np.int64)
    dtype, trims, cutoff = np.int64, (0.1, 0.1), -1e10
    if case == "zero library size":
        lib[1] = 0
    elif case == "reference library size zero":
        lib[0] = 0
    elif case == "nan cutoff":
        cutoff = np.nan
    elif case == "cutoff above all":
        cutoff = 0.0
    elif case == "variance zero":
        # Gene 0 holds the whole library in both rows: 1/4 + 1/2 - (1/4 + 1/2)
        # is exactly 0 in either order, so its weight is infinite.
        X[:, 0] = [2, 4, 4]
        lib = np.array([2, 4, 60], np.int64)
        trims = (0.0, 0.0)
    elif case == "nan log ratio":
        # Counts beyond float32: log ratio inf/inf = NaN and A = inf; NaN sorts
        # last and joins the run of the largest log ratio.
        dtype = np.float64
        X = X.astype(np.float64)
        X[:, 3] = 1e39
    elif case == "negative counts":
        X[1, [2, 5]] = -3
        X[0, 7] = -1
    elif case == "float zeros and nan":
        dtype = np.float32
        X = X.astype(np.float32)
        X[1, 2], X[2, 4], X[0, 6] = -0.0, np.nan, np.nan
    elif case == "tiny float64":
        dtype = np.float64
        X = X.astype(np.float64)
        X[1, 1] = 1e-50  # not zero, but zero in float32: A is -inf
    elif case == "huge unsigned":
        dtype = np.uint64
        X = X.astype(np.uint64)
        X[1, :4] = [2**64 - 1, 2**63, 2**63 + 1, 2**40]
        lib = np.array([80, 2**64 - 1, 60], np.uint64)
    elif case == "infinite float counts":
        dtype = np.float32
        X = X.astype(np.float32)
        X[2, 8] = np.inf
    elif case == "one kept gene":
        X[1] = [0, 0, 0, 0, 0, 3, 0, 0, 0, 0]
    X = as_type(X, dtype)
    expected = exact32(X, lib, 0, *trims, cutoff, REFERENCE_LAST[dtype])
    for threads in (1, 3):
        out = call(ls, X, lib, 0, *trims, cutoff, num_threads=threads)
        np.testing.assert_array_equal(bits(out), bits(expected))
    if case in ("nan cutoff", "cutoff above all", "reference library size zero"):
        np.testing.assert_array_equal(out, lib.astype(np.float32))
    if case == "zero library size":
        assert out[1] == 0 and np.isfinite(out).all()
    if case in ("variance zero", "nan log ratio"):
        assert np.isfinite(out).all()


def test_nan_sorts_last_in_the_ranking(ls):
    """Ten kept genes, one with a NaN log ratio and an infinite A value: with
    trims of one gene per end it is trimmed by A, and the gene with the largest
    finite log ratio shares its run (rank 9.5 > 9), so that gene is trimmed
    too, leaving genes of log ratio 1, 2, ..., 7 and the middle ones."""
    X = np.zeros((2, 10))
    X[0] = 64
    X[1] = 64 * 2.0 ** np.array([-1, 1, 2, 3, 4, 5, 6, 7, 8, 0])
    X[:, 9] = 1e39
    lib = np.array([1e3, 1e3])
    out = call(ls, X, lib, 0, 0.1, 0.1)
    expected = exact32(X, lib, 0, 0.1, 0.1, -1e10, False)
    np.testing.assert_array_equal(bits(out), bits(expected))
    # By hand: log ratios 1..7 remain (the A trim takes the lowest-A gene,
    # log ratio -1, and the NaN one), weighted by 1/(1/c + 1/r - 2/1000).
    c = 64 * 2.0 ** np.arange(1, 8)
    w = 1 / (1 / c + 1 / 64 - 2e-3)
    raw = 2 ** (np.sum(np.arange(1, 8) * w) / np.sum(w))
    np.testing.assert_allclose(raw_factors(out, lib, 0)[1], raw, rtol=1e-5)


# ---------------------------------------------------------------------------
# Errors.

X_OK = np.array([[1, 2, 3], [2, 3, 4]], np.int32)
L64 = np.array([6, 9], np.int64)


def args(**change):
    a = dict(X=X_OK, logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10, ref_sample=0,
             libscale=garbage(2, np.float32), library_size=L64, num_threads=1)
    a.update(change)
    return a


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("change, error, message", [
    # dispatch
    (dict(library_size=np.array([6, 9], np.int32)), TypeError, "Function call with ambiguous argument types"),
    (dict(library_size=np.array([6, 9], np.uint32)), TypeError, "Function call with ambiguous argument types"),
    (dict(X=X_OK.astype(np.int16)), TypeError, "Function call with ambiguous argument types"),
    (dict(X=X_OK.astype(bool)), TypeError, "Function call with ambiguous argument types"),
    (dict(X=X_OK.astype(np.float16)), TypeError, "Function call with ambiguous argument types"),
    (dict(X=X_OK.astype(np.complex64)), TypeError, "Function call with ambiguous argument types"),
    (dict(X=X_OK[0]), TypeError, "Function call with ambiguous argument types"),
    (dict(X=X_OK[None]), TypeError, "Function call with ambiguous argument types"),
    (dict(X=[[1, 2]], library_size=[1.0, 2.0]), TypeError, "Function call with ambiguous argument types"),
    # not a numpy array: named by its buffer, which is not C-contiguous
    (dict(X=memoryview(np.asfortranarray(X_OK.astype(np.float32)))), TypeError,
     "Function call with ambiguous argument types"),
    # binding
    (dict(X=np.asfortranarray(X_OK.astype(np.float32))), ValueError, "ndarray is not C-contiguous"),
    (dict(X=X_OK.astype(">i4")), ValueError, "Big-endian buffer not supported on little-endian compiler"),
    (dict(libscale=np.zeros(2)), ValueError, "Buffer dtype mismatch, expected 'float' but got 'double'"),
    (dict(libscale=np.zeros((2, 1), np.float32)), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (dict(library_size=read_only(L64)), ValueError, "buffer source array is read-only"),
    (dict(libscale=read_only(np.zeros(2, np.float32))), ValueError, "buffer source array is read-only"),
    (dict(logratio_trim="0.3"), TypeError, "must be real number, not str"),
    (dict(ref_sample=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(ref_sample=2**32), OverflowError, "value too large to convert to unsigned int"),
    (dict(ref_sample="1"), TypeError, "an integer is required"),
    (dict(num_threads=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(num_threads=2**64 - 1), OverflowError, "value too large to convert to unsigned int"),
    (dict(X=np.zeros((4, 3), np.int32)[::2], num_threads=-1), ValueError, "ndarray is not C-contiguous"),
    # the computation
    (dict(X=None), ValueError, NULL),
    (dict(X=np.zeros((0, 3), np.int32), num_threads=4), ValueError, NULL),
    (dict(X=np.zeros((2, 0), np.int32), ref_sample=5), ValueError, NULL),
    (dict(X=np.zeros((2**32, 0), np.int32)), ValueError, "X must have fewer than 2**32 rows and columns"),
    (dict(X=np.zeros((0, 2**32 + 1), np.float32)), ValueError, "X must have fewer than 2**32 rows and columns"),
    (dict(ref_sample=2), ValueError, "ref_sample must be below X.shape[0]"),
    (dict(ref_sample=2.5), ValueError, "ref_sample must be below X.shape[0]"),
    (dict(libscale=garbage(1, np.float32)), ValueError, "libscale is shorter than X.shape[0]"),
    (dict(libscale=None), ValueError, "libscale is shorter than X.shape[0]"),
    (dict(library_size=L64[:1]), ValueError, "library_size is shorter than X.shape[0]"),
    (dict(library_size=None), ValueError, "library_size is shorter than X.shape[0]"),
    (dict(logratio_trim=np.nan), ValueError, "logratio_trim must lie in [0, 0.5)"),
    (dict(logratio_trim=0.5), ValueError, "logratio_trim must lie in [0, 0.5)"),
    (dict(logratio_trim=0.49999999999), ValueError, "logratio_trim must lie in [0, 0.5)"),
    (dict(logratio_trim=-0.1), ValueError, "logratio_trim must lie in [0, 0.5)"),
    (dict(sum_trim=np.inf), ValueError, "sum_trim must lie in [0, 0.5)"),
    (dict(sum_trim=-1e-30), ValueError, "sum_trim must lie in [0, 0.5)"),
])
def test_errors(ls, level, change, error, message):
    a = args(**change)
    before = a["libscale"].copy() if isinstance(a["libscale"], np.ndarray) else None
    with pytest.raises(error) as info:
        ls.calc_libscale(**a)
    assert str(info.value) == message
    if before is not None:
        np.testing.assert_array_equal(bits(a["libscale"]), bits(before))
    names = [e.name for e in traceback.extract_tb(info.value.__traceback__)]
    assert names[-1] == f"sorvel.{level}.libscale.calc_libscale"


def test_argument_count_and_keywords(ls):
    a = list(args().values())
    cases = [
        (lambda: ls.calc_libscale(), "Expected at least 8 arguments, got 0"),
        (lambda: ls.calc_libscale(*a[:6]), "Expected at least 8 arguments, got 6"),
        (lambda: ls.calc_libscale(*a[:7]), "calc_libscale() takes exactly 8 positional arguments (7 given)"),
        (lambda: ls.calc_libscale(*a, 1), "calc_libscale() takes exactly 8 positional arguments (9 given)"),
        (lambda: ls.calc_libscale(*a[:6], library_size=L64),
         "calc_libscale() takes exactly 8 positional arguments (7 given)"),
        (lambda: ls.calc_libscale(*a[:2], sum_trim=0.1, ref_sample=0, libscale=a[5], library_size=L64,
                                  num_threads=1), "calc_libscale() takes exactly 8 positional arguments (3 given)"),
        (lambda: ls.calc_libscale(*a, X=X_OK), "calc_libscale() got multiple values for keyword argument 'X'"),
        (lambda: ls.calc_libscale(*a[:7], num_thread=1),
         "calc_libscale() got an unexpected keyword argument 'num_thread'"),
    ]
    for fn, message in cases:
        with pytest.raises(TypeError) as info:
            fn()
        assert str(info.value) == message


def test_argument_forms(ls):
    """Keywords in any order, a read-only X, other buffers, number conversions."""
    expected = call(ls, X_OK, L64)
    out = garbage(2, np.float32)
    ls.calc_libscale(num_threads=2, library_size=L64, libscale=out, ref_sample=0, A_cutoff=-1e10,
                     sum_trim=0.05, logratio_trim=0.3, X=read_only(X_OK))
    np.testing.assert_array_equal(out, expected)
    out = array.array("f", [7.0, 7.0])
    ls.calc_libscale(memoryview(X_OK), np.float64(0.3), 0.05, -10**10, True * 0, out,
                     array.array("d", [6.0, 9.0]), 2.9)
    np.testing.assert_array_equal(np.array(out, np.float32), expected)
    # A float ref_sample truncates toward zero; an A_cutoff past float32 is infinite.
    np.testing.assert_array_equal(call(ls, X_OK, L64, ref=1.9), call(ls, X_OK, L64, ref=1))
    np.testing.assert_array_equal(call(ls, X_OK, L64, A_cutoff=1e40), L64.astype(np.float32))


@pytest.mark.parametrize("change", [
    dict(num_threads=-1), dict(ref_sample=7), dict(sum_trim=0.5), dict(X=None),
    dict(X=np.zeros((2, 3), np.int16)), dict(logratio_trim=None),
])
def test_refused_calls_release_buffers(ls, change):
    libscale, library_size = array.array("f", [0.0, 0.0]), array.array("q", [6, 9])
    X = X_OK.copy()
    a = args(libscale=libscale, library_size=library_size, X=X)
    a.update(change)
    refs = sys.getrefcount(X)
    with pytest.raises((TypeError, ValueError, OverflowError)):
        ls.calc_libscale(**a)
    libscale.append(1.0)  # an array exporting its buffer cannot grow
    library_size.append(1)
    assert sys.getrefcount(X) == refs


@needs_throwing_new
def test_worker_allocation_failure(level):
    """Shares that cannot size their scratch: MemoryError after the region; a
    share that did get its scratch (one may, from address space its thread's
    allocator already holds) leaves its raw factor, 1 here, and nothing is
    normalised; every buffer is given back and a later call works."""
    result = run_python(f"""
        import array, resource, traceback
        import numpy as np
        from sorvel.{level} import libscale as ls
        G = 2_000_000
        X = np.ones((2, G), np.uint32)
        X[1, ::2] = 3
        small = np.ones((2, 8), np.uint32)
        small[1, ::2] = 3
        lib = array.array("q", [G, 2 * G])
        ls.calc_libscale(small, 0.3, 0.05, -1e10, 0, np.zeros(2, np.float32), lib, 2)  # start the team
        out = array.array("f", [7.0, 7.0])
        vm = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        # Room for the call's own arrays (8 bytes a gene), not for two shares' scratch (40 each).
        resource.setrlimit(resource.RLIMIT_AS, (vm + 20 * G, resource.RLIM_INFINITY))
        try:
            ls.calc_libscale(X, 0.3, 0.05, -1e10, 0, out, lib, 2)
            print("no error")
        except MemoryError:
            print("MemoryError", "sorvel.{level}.libscale.calc_libscale" in traceback.format_exc())
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(list(out))
        out.append(0.0); lib.append(0)
        del out[2:], lib[2:]
        # Both tie runs of log ratios straddle the trims: both factors are 1.
        ls.calc_libscale(X, 0.3, 0.05, -1e10, 0, out, lib, 2)
        print(list(out) == [G, 2 * G])
    """)
    lines = result.stdout.splitlines()
    assert lines[0] == "MemoryError True" and lines[2] == "True", (result.stdout, result.stderr)
    assert lines[1] in ("[7.0, 7.0]", "[1.0, 7.0]", "[7.0, 1.0]"), lines


# ---------------------------------------------------------------------------
# Arguments written by another thread while a call runs.

def storm_args(dtype, num_threads):
    X = as_type(counts(np.random.default_rng(21), 48, 4000, scale=20), dtype)
    return dict(X=X, logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10, ref_sample=3,
                libscale=garbage(48, np.float32), library_size=X.sum(1).astype(np.int64),
                num_threads=num_threads)


def copied(a):
    return {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in a.items()}


@pytest.mark.parametrize("dtype,argument,num_threads", [
    (np.uint32, "X", 4), (np.int64, "X", 4), (np.float32, "X", 4), (np.float64, "X", 1),
    (np.float64, "library_size", 4), (np.int32, "libscale", 4),
])
def test_argument_rewritten_during_the_call(ls, dtype, argument, num_threads):
    """Another thread writes one argument, in turn with extreme values, NaN and
    infinities, and with its own, while the factors are computed: every call
    ends, and with the argument restored the result is the first."""
    a = storm_args(dtype, num_threads)
    first = copied(a)
    ls.calc_libscale(**first)
    live = copied(a)
    outcomes = while_rewritten(lambda: ls.calc_libscale(**live), live[argument],
                               bad_contents(live[argument]), rounds=30)
    assert set(outcomes) == {"ok"}, outcomes
    again = dict(copied(a), **{argument: live[argument]})
    ls.calc_libscale(**again)
    np.testing.assert_array_equal(bits(again["libscale"]), bits(first["libscale"]))


@pytest.mark.parametrize("num_threads", [1, 4])
def test_threads_sharing_the_output(ls, num_threads):
    """Three threads compute into one libscale at once."""
    a = storm_args(np.uint32, num_threads)
    for outcomes in in_threads(lambda: ls.calc_libscale(**a), threads=3, rounds=20):
        assert outcomes == ["ok"] * scaled(20)
