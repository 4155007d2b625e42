"""Gene means, variances and clipped sums (module varigene)."""
import importlib
import sys
from fractions import Fraction

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import INDEX_TYPES, THREADS, VALUE_TYPES, garbage, load
from rewrites import assert_outlives_rewrites, assert_outlives_sharing, bad_contents

KEYS = [f"{d}|{i}" for d in ("int", "unsigned int", "long long", "unsigned long long", "float",
                             "double") for i in ("int", "long long")]
FUNCTIONS = ("gene_mean_and_variance_csr", "gene_mean_and_variance_csc", "clipped_sum_csr",
             "clipped_sum_csc")
TYPE_WORD = {np.int32: "int", np.uint32: "unsigned int", np.int64: "long long",
             np.uint64: "unsigned long long", np.float32: "float", np.float64: "double"}
U64 = 2**64
NULL = "Cannot create threadpar.array from NULL pointer"


@pytest.fixture
def vg(level):
    return load(level, "varigene")


# ---------------------------------------------------------------------------
# Exact references for the float steps the module fixes.

def f32_of_int(x):
    """float32 nearest to the non-negative integer x (ties to even), exactly."""
    b = x.bit_length()
    if b <= 24:
        return np.float32(x)
    shift = b - 24
    q, r = divmod(x, 1 << shift)
    half = 1 << (shift - 1)
    if r > half or (r == half and q & 1):
        q += 1
    return np.float32(q * 2.0**shift)


def f32_of_fraction(x):
    """float32 nearest to the rational x (ties to even)."""
    f = np.float32(float(x))
    if not np.isfinite(f):
        return f
    cands = [np.nextafter(f, np.float32(-np.inf)), f, np.nextafter(f, np.float32(np.inf))]
    return min((c for c in cands if np.isfinite(c)),
               key=lambda c: (abs(Fraction(float(c)) - x), int(np.array(c).view(np.uint32)) & 1))


def fma32(a, b, c):
    a, b, c = np.float32(a), np.float32(b), np.float32(c)
    if not (np.isfinite(a) and np.isfinite(b) and np.isfinite(c)):
        with np.errstate(invalid="ignore"):
            return np.float32(np.float64(a) * np.float64(b) + np.float64(c))
    return f32_of_fraction(Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c)))


def stats_of(S, Q, n):
    """Mean and variance of one gene from its integer sums S, Q (mod 2^64) over n cells."""
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        mean = f32_of_int(S % U64) * (np.float32(1) / f32_of_int(n))
        pairs = (n * (n - 1)) % U64
        inv_pairs = 1.0 / float(pairs) if pairs else float("inf")
        s = float(S % U64)
        d = float(Fraction(float(n)) * Fraction(float(Q % U64)) - Fraction(s * s))
        var = np.float32(np.float64(d) * np.float64(inv_pairs))
    return mean, var


def count(x, dtype):
    """The unsigned 64-bit count of a stored value, as a Python int."""
    if np.issubdtype(dtype, np.floating):
        x = float(x)
        return int(x) if -1 < x < 2.0**64 else U64 - 1
    return int(x) % U64


# ---------------------------------------------------------------------------
# Test matrices: small counts (exact in every float step), explicit zeros,
# empty rows and columns.

def matrix(seed=7, num_cells=41, num_genes=13):
    rng = np.random.default_rng(seed)
    m = sp.random(num_cells, num_genes, density=0.3, format="csr", random_state=rng,
                  data_rvs=lambda k: rng.integers(1, 10, k)).astype(np.float64)
    keep_rows = np.ones(num_cells)
    keep_rows[rng.choice(num_cells, 4, replace=False)] = 0
    keep_cols = np.ones(num_genes)
    keep_cols[5] = 0
    m = sp.csr_matrix(sp.diags(keep_rows) @ m @ sp.diags(keep_cols))
    m.eliminate_zeros()
    m.sort_indices()
    m.data[rng.random(m.nnz) < 0.15] = 0  # stored zeros
    return m


def csr_of(m, dtype, index_dtype):
    return m.data.astype(dtype), m.indices.astype(index_dtype), m.indptr.astype(index_dtype)


def csc_of(m, dtype, index_dtype):
    c = m.tocsc()
    assert c.nnz == m.nnz
    return c.data.astype(dtype), c.indices.astype(index_dtype), c.indptr.astype(index_dtype)


def multiplicity(m, cells):
    """How often each row is selected: every row once without a selection."""
    if cells is None:
        return np.ones(m.shape[0], np.int64)
    return np.bincount(cells, minlength=m.shape[0])


def entry_rows(m):
    return np.repeat(np.arange(m.shape[0]), np.diff(m.indptr))


def ref_stats(m, cells, n):
    """Reference gene statistics over selected rows, from the stored entries."""
    w = multiplicity(m, cells)[entry_rows(m)]
    G = m.shape[1]
    nonzero = np.bincount(m.indices, weights=w, minlength=G).astype(np.uint32)
    S = np.bincount(m.indices, weights=w * m.data, minlength=G)
    Q = np.bincount(m.indices, weights=w * m.data**2, minlength=G)
    mean = S.astype(np.float32) * (np.float32(1) / np.float32(n))
    var = ((n * Q - S * S) * (1.0 / np.float64(n * (n - 1)))).astype(np.float32)
    return mean, var, nonzero


def ref_clipped(m, cells, clip):
    """Clipped sums against numpy.minimum on a dense copy (clip >= 0)."""
    dense = m.toarray()
    if cells is not None:
        dense = dense[cells]
    low = np.minimum(dense, clip.astype(np.float64))
    return low.sum(0).astype(np.float32), (low * low).sum(0).astype(np.float32)


def ceilings(G, seed=3):
    rng = np.random.default_rng(seed)
    return (rng.integers(0, 40, G) / 4).astype(np.float32)  # quarter steps: exact in float64


def gmv_csr(vg, m, dtype, index_dtype, cells, n, threads, G=None, out_len=None):
    G = m.shape[1] if G is None else G
    out_len = G if out_len is None else out_len
    mean, var, nz = garbage(out_len, np.float32), garbage(out_len, np.float32), garbage(out_len, np.uint32)
    data, indices, indptr = csr_of(m, dtype, index_dtype)
    ci = None if cells is None else np.asarray(cells, np.int64)
    vg.gene_mean_and_variance_csr(data, indices, indptr, ci, n, G, mean, var, nz, threads)
    return mean, var, nz


def gmv_csc(vg, m, dtype, index_dtype, mask, n, threads):
    G = m.shape[1]
    mean, var, nz = garbage(G, np.float32), garbage(G, np.float32), garbage(G, np.uint32)
    data, indices, indptr = csc_of(m, dtype, index_dtype)
    vg.gene_mean_and_variance_csc(data, indices, indptr, mask, n, G, mean, var, nz, threads)
    return mean, var, nz


def clip_csr(vg, m, dtype, index_dtype, cells, n, clip, threads):
    G = m.shape[1]
    b, q = garbage(G, np.float32), garbage(G, np.float32)
    data, indices, indptr = csr_of(m, dtype, index_dtype)
    ci = None if cells is None else np.asarray(cells, np.int64)
    vg.clipped_sum_csr(data, indices, indptr, n, G, ci, clip, b, q, threads)
    return b, q


def clip_csc(vg, m, dtype, index_dtype, mask, clip, threads):
    G = m.shape[1]
    b, q = garbage(G, np.float32), garbage(G, np.float32)
    data, indices, indptr = csc_of(m, dtype, index_dtype)
    vg.clipped_sum_csc(data, indices, indptr, mask, clip, b, q, threads)
    return b, q


def same(results, expected=None):
    """All results equal to the first, bit for bit, and to `expected` (a NaN
    matches any NaN there: its sign comes from the hardware)."""
    first = results[0]
    for r in results[1:]:
        for a, b in zip(first, r):
            np.testing.assert_array_equal(a.view(np.uint8), b.view(np.uint8))
    if expected is not None:
        for a, b in zip(first, expected):
            assert a.dtype == b.dtype
            np.testing.assert_array_equal(a, b)
    return first


# ---------------------------------------------------------------------------
# Start-up and dispatch.

def test_module_attributes(vg, level):
    assert vg.__test__ == {}
    for name in FUNCTIONS:
        f = getattr(vg, name)
        assert f.__name__ == name and f.__module__ == f"sorvel.{level}.varigene"
        assert list(f.__signatures__) == KEYS
        for key, variant in f.__signatures__.items():
            d, i = key.split("|")
            assert variant.__qualname__ == f"{name}[const {d}[::1],const {i}[::1],const {i}[::1]]"
            assert variant.__signatures__ is None
    assert vg.clipped_sum_csr[float, int] is vg.clipped_sum_csr.__signatures__["float|int"]
    assert vg.gene_mean_and_variance_csr["double", "int"] is vg.gene_mean_and_variance_csr["double|int"]
    with pytest.raises(KeyError):
        vg.clipped_sum_csr["float64|int32"]


def test_import_again_gives_same_module(vg, level):
    name = f"sorvel.{level}.varigene"
    functions = [getattr(vg, n) for n in FUNCTIONS]
    del sys.modules[name]
    again = importlib.import_module(name)
    assert again is vg
    assert [getattr(again, n) for n in FUNCTIONS] == functions


@pytest.mark.parametrize("dtype", VALUE_TYPES)
@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
def test_dispatch_picks_variant_of_data_and_indices(vg, dtype, index_dtype):
    m = matrix()
    data, indices, indptr = csr_of(m, dtype, index_dtype)
    G = m.shape[1]
    key = f"{TYPE_WORD[dtype]}|{TYPE_WORD[index_dtype]}"
    clip = ceilings(G)
    outs = []
    for call in (vg.clipped_sum_csr, vg.clipped_sum_csr[key]):
        b, q = garbage(G, np.float32), garbage(G, np.float32)
        call(data=data, indices=indices, indptr=indptr, num_cells=m.shape[0], num_dataset_genes=G,
             cell_indices=None, clip_val=clip, batch_counts_sum=b, squared_batch_counts_sum=q,
             num_threads=2)
        outs.append((b, q))
    same(outs)
    other = "long long" if index_dtype == np.int32 else "int"
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        vg.clipped_sum_csr[f"{TYPE_WORD[dtype]}|{other}"](
            data, indices, indptr, m.shape[0], G, None, clip, b, q, 2)


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("data, indices", [
    (np.zeros(3, np.int16), np.zeros(3, np.int32)),
    (np.zeros(3, bool), np.zeros(3, np.int32)),
    (np.zeros((3, 1), np.float32), np.zeros(3, np.int32)),
    ([1.0, 2.0], np.zeros(3, np.int32)),
    (np.zeros(3, np.float32), np.zeros(3, np.uint32)),
    (np.zeros(3, np.float32), 7),
])
def test_unrecognised_types_are_ambiguous(vg, name, data, indices):
    with pytest.raises(TypeError, match="^Function call with ambiguous argument types$"):
        getattr(vg, name)(data, indices)


def test_dispatch_argument_errors(vg):
    with pytest.raises(TypeError, match=r"^Expected at least 10 arguments, got 0$"):
        vg.clipped_sum_csr()
    with pytest.raises(TypeError, match=r"^Expected at least 8 arguments, got 1$"):
        vg.clipped_sum_csc(np.zeros(1))
    with pytest.raises(TypeError, match=r"^Expected at least 10 arguments, got 1$"):
        vg.gene_mean_and_variance_csc(np.zeros(1), data=np.zeros(1))
    with pytest.raises(TypeError, match=r"clipped_sum_csr\(\) takes exactly 10 positional arguments \(2 given\)"):
        vg.clipped_sum_csr(np.zeros(1), np.zeros(1, np.int32))
    f32 = np.zeros(2, np.float32)
    with pytest.raises(TypeError, match=r"clipped_sum_csc\(\) takes exactly 8 positional arguments \(7 given\)"):
        vg.clipped_sum_csc(f32, None, np.zeros(3, np.int32), None, f32, f32, f32)
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'num_threads'"):
        vg.clipped_sum_csc(f32, None, np.zeros(3, np.int32), None, f32, f32, f32, 1, num_threads=1)
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'threads'"):
        vg.clipped_sum_csc(f32, None, np.zeros(3, np.int32), None, f32, f32, f32, threads=1)
    # The variant, not the dispatch, checks indptr against the index type of indices.
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'const int' but got 'long'"):
        vg.clipped_sum_csc(f32, None, np.zeros(3, np.int64), None, f32, f32, f32, 1)
    with pytest.raises(ValueError, match="C.contiguous"):
        vg.clipped_sum_csc(np.zeros(8)[::2], None, np.zeros(3, np.int32), None, f32, f32, f32, 1)
    with pytest.raises(ValueError, match="read-only|readonly"):
        mask = np.ones(4, np.uint8)
        mask.flags.writeable = False
        vg.clipped_sum_csc(f32, None, np.zeros(3, np.int32), mask, f32, f32, f32, 1)


def test_errors_name_the_function_in_the_traceback(vg, level):
    with pytest.raises(ValueError) as info:
        vg.gene_mean_and_variance_csc(None, None, np.zeros(1, np.int32), None, 2, 0, None, None, None, 1)
    names = [entry.name for entry in info.traceback]
    assert f"sorvel.{level}.varigene.gene_mean_and_variance_csc" in names


@pytest.mark.parametrize("value, error, message", [
    (-1, OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
    (2**64, OverflowError, None),
    ("4", TypeError, "an integer is required"),
])
def test_num_cells_conversion(vg, value, error, message):
    m = matrix()
    G = m.shape[1]
    data, indices, indptr = csr_of(m, np.float32, np.int32)
    with pytest.raises(error, match=message):
        vg.gene_mean_and_variance_csr(data, indices, indptr, None, value, G, garbage(G, np.float32),
                                      garbage(G, np.float32), garbage(G, np.uint32), 1)


@pytest.mark.parametrize("value, error, message", [
    (-1, OverflowError, "can't convert negative value to unsigned int"),
    (2**32, OverflowError, "value too large to convert to unsigned int"),
    ("4", TypeError, "an integer is required"),
])
def test_num_threads_conversion(vg, value, error, message):
    f32 = np.zeros(2, np.float32)
    with pytest.raises(error, match=message):
        vg.clipped_sum_csc(f32, None, np.zeros(3, np.int32), None, f32, f32, f32, value)


def test_large_unsigned_values_are_accepted(vg):
    m = matrix()
    G = m.shape[1]
    data, indices, indptr = csr_of(m, np.float32, np.int32)
    b, q = garbage(G, np.float32), garbage(G, np.float32)
    # num_cells of 2^64 - 1 converts: it is refused as a row count, not as a number.
    with pytest.raises(ValueError, match=r"num_cells exceeds len\(indptr\) - 1"):
        vg.clipped_sum_csr(data, indices, indptr, U64 - 1, G, None, ceilings(G), b, q, 2.9)
    vg.clipped_sum_csr(data, indices, indptr, m.shape[0], G, None, ceilings(G), b, q, 2.9)
    same([(b, q)], ref_clipped(m, None, ceilings(G)))
    vg.clipped_sum_csr(data, indices, indptr, m.shape[0], G, None, ceilings(G), b, q, 2**32 - 1)
    same([(b, q)], ref_clipped(m, None, ceilings(G)))


# ---------------------------------------------------------------------------
# Gene statistics.

SUBSET = [3, 0, 7, 7, 40, 12, 33, 12, 5, 9, 21]  # unsorted, with repeats


@pytest.mark.parametrize("dtype", VALUE_TYPES)
@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
def test_gene_statistics_all_cells(vg, dtype, index_dtype):
    m = matrix()
    n = m.shape[0]
    ref = ref_stats(m, None, n)
    results = [gmv_csr(vg, m, dtype, index_dtype, None, n, t) for t in THREADS]
    results += [gmv_csr(vg, m, dtype, index_dtype, np.arange(n), n, t) for t in THREADS]
    results += [gmv_csc(vg, m, dtype, index_dtype, mask, n, t) for t in THREADS
                for mask in (None, np.zeros(0, np.uint8), np.full(n, 7, np.int8))]
    same(results, ref)


@pytest.mark.parametrize("dtype", VALUE_TYPES)
@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
def test_gene_statistics_selected_cells(vg, dtype, index_dtype):
    m = matrix()
    # Repeated cells count each time.
    ref = ref_stats(m, SUBSET, len(SUBSET))
    same([gmv_csr(vg, m, dtype, index_dtype, SUBSET, len(SUBSET), t) for t in THREADS], ref)
    cells = sorted(set(SUBSET))
    mask = np.zeros(m.shape[0], bool)
    mask[cells] = True
    ref = ref_stats(m, cells, len(cells))
    same([gmv_csr(vg, m, dtype, index_dtype, cells, len(cells), t) for t in THREADS]
         + [gmv_csc(vg, m, dtype, index_dtype, mask, len(cells), t) for t in THREADS], ref)
    # The mask's divisor is num_cells, not the number of cells it selects.
    same([gmv_csc(vg, m, dtype, index_dtype, mask, 50, t) for t in THREADS], ref_stats(m, cells, 50))


def test_only_first_num_cells_of_cell_indices_are_walked(vg):
    m = matrix()
    first = SUBSET[:5]
    same([gmv_csr(vg, m, np.float32, np.int32, SUBSET, 5, t) for t in (1, 2, 4)],
         ref_stats(m, first, 5))


def test_hand_worked_gene(vg):
    # One gene holding 1 and 3 in the selected cells, one empty gene.
    m = sp.csr_matrix(np.array([[1, 0], [3, 0], [0, 0]], np.float64))
    for n, expected in ((3, (1.3333334, 2.3333333)), (2, (2.0, 2.0))):
        for t in (1, 2):
            mean, var, nz = gmv_csr(vg, m, np.int32, np.int32, [0, 1, 2][:n], n, t)
            np.testing.assert_array_equal(mean, np.float32([expected[0], 0]))
            np.testing.assert_array_equal(var, np.float32([expected[1], 0]))
            np.testing.assert_array_equal(nz, [2, 0])


@pytest.mark.parametrize("n", [0, 1])
def test_degenerate_num_cells(vg, n):
    # One gene with stored values (d != 0 for n = 1), one with a stored zero, one empty.
    m = sp.csr_matrix(np.array([[2, 1, 0], [5, 0, 0]], np.float64))
    m.data[m.indices == 1] = 0  # a stored zero
    with np.errstate(all="ignore"):
        expected = [stats_of(7, 29, n), stats_of(0, 0, n), stats_of(0, 0, n)]
    mean, var, nz = gmv_csc(vg, m, np.float32, np.int64, None, n, 2)
    np.testing.assert_array_equal(nz, [2, 1, 0])
    same([(mean, var)], (np.float32([e[0] for e in expected]), np.float32([e[1] for e in expected])))
    assert np.isnan(var[1]) and (np.isnan(mean[1]) if n == 0 else mean[1] == 0)
    same([(mean, var), gmv_csr(vg, m, np.float32, np.int64, None, n, 1)[:2],
          gmv_csr(vg, m, np.float32, np.int64, None, n, 3)[:2]])


# Stored values of one gene and their unsigned 64-bit counts.
CONVERSIONS = [
    (np.int32, [-1, 5]),
    (np.int64, [-(2**62) - 1, 2**40 + 3]),
    (np.uint32, [2**32 - 1, 2**32 - 1]),
    (np.uint64, [2**63 + 2**39 + 1, 1]),       # float32 of the sum is 2^63 + 2^40, rounded once
    (np.uint64, [2**64 - 1, 2**64 - 1]),       # the sums wrap
    (np.float32, [2.9, -0.5]),
    (np.float32, [-1.0, np.nan]),
    (np.float32, [np.inf, 2.0**64]),
    (np.float32, [np.float32(2.0**64) * np.float32(1 - 2**-24), -0.99]),
    (np.float64, [7.99, 2.0**63 + 2**11]),
    (np.float64, [-np.inf, -2.0]),
]


@pytest.mark.parametrize("dtype, values", CONVERSIONS)
@pytest.mark.parametrize("n", [2, 3])
def test_count_conversion_in_gene_statistics(vg, dtype, values, n):
    counts = [count(np.array(x, dtype)[()], dtype) for x in values]
    S, Q = sum(counts), sum(c * c for c in counts)
    expected = np.float32([stats_of(S, Q, n)[0]]), np.float32([stats_of(S, Q, n)[1]]), np.uint32([2])
    data = np.array(values, dtype)
    indices = np.zeros(2, np.int64)
    results = []
    with np.errstate(invalid="ignore"):
        for t in (1, 2):
            outs = garbage(1, np.float32), garbage(1, np.float32), garbage(1, np.uint32)
            vg.gene_mean_and_variance_csc(data, indices, np.array([0, 2], np.int64), None, n, 1, *outs, t)
            results.append(outs)
            # The same values as two cells of a CSR matrix, listed or not.
            for cells in (None, np.arange(n, dtype=np.int64)):
                outs = garbage(1, np.float32), garbage(1, np.float32), garbage(1, np.uint32)
                vg.gene_mean_and_variance_csr(data, indices, np.array([0, 1, 2] + [2] * (n - 2), np.int64),
                                              cells, n, 1, *outs, t)
                results.append(outs)
    same(results, expected)


def test_untouched_entries_beyond_num_dataset_genes(vg):
    m = matrix()
    G, n = m.shape[1], m.shape[0]
    data, indices, indptr = csr_of(m, np.float32, np.int32)
    for t, tail_zeroed in ((1, True), (4, False)):
        mean, var, nz = garbage(G + 3, np.float32), garbage(G + 3, np.float32), garbage(G + 3, np.uint32)
        vg.gene_mean_and_variance_csr(data, indices, indptr, None, n, G, mean, var, nz, t)
        np.testing.assert_array_equal(mean[G:].view(np.uint32), garbage(3, np.uint32))
        np.testing.assert_array_equal(var[G:].view(np.uint32), garbage(3, np.uint32))
        np.testing.assert_array_equal(nz[G:], 0 if tail_zeroed else garbage(3, np.uint32))
    data, indices, indptr = csc_of(m, np.float32, np.int32)
    for t in (1, 4):
        mean, var, nz = garbage(G + 3, np.float32), garbage(G + 3, np.float32), garbage(G + 3, np.uint32)
        vg.gene_mean_and_variance_csc(data, indices, indptr, None, n, G, mean, var, nz, t)
        for out in (mean, var, nz):
            np.testing.assert_array_equal(out[G:].view(np.uint32), garbage(3, np.uint32))


def test_no_genes(vg):
    mean, var, nz = garbage(2, np.float32), garbage(2, np.float32), garbage(2, np.uint32)
    idx = np.zeros(0, np.int32)
    with pytest.raises(ValueError, match=NULL):
        vg.gene_mean_and_variance_csr(None, idx, None, None, 5, 0, mean, var, nz, 1)
    # Parallel path: no genes and no stored values is fine.
    vg.gene_mean_and_variance_csr(None, idx, np.zeros(4, np.int32), np.arange(3), 3, 0, mean, var, nz, 2)
    for t in (0, 1, 64):
        with pytest.raises(ValueError, match=NULL):
            vg.gene_mean_and_variance_csc(None, idx, np.zeros(1, np.int32), None, 5, 0, mean, var, nz, t)
    for out in (mean, var, nz):
        np.testing.assert_array_equal(out.view(np.uint32), garbage(2, np.uint32))


def test_data_none_counts_as_int(vg):
    mean, var, nz = garbage(3, np.float32), garbage(3, np.float32), garbage(3, np.uint32)
    vg.gene_mean_and_variance_csr(None, np.zeros(0, np.int64), np.zeros(3, np.int64), None, 4, 3,
                                  mean, var, nz, 2)
    np.testing.assert_array_equal(mean, 0)
    np.testing.assert_array_equal(var, 0)
    np.testing.assert_array_equal(nz, 0)


def test_csc_without_mask_does_not_read_indices(vg):
    m = matrix()
    n = m.shape[0]
    data, _, indptr = csc_of(m, np.float32, np.int32)
    for t in (1, 3):
        for indices in (None, np.zeros(1, np.int32)):
            mean, var, nz = garbage(13, np.float32), garbage(13, np.float32), garbage(13, np.uint32)
            vg.gene_mean_and_variance_csc(data, indices, indptr, None, n, 13, mean, var, nz, t)
            same([(mean, var, nz)], ref_stats(m, None, n))


def outputs_untouched(*outs):
    for out in outs:
        np.testing.assert_array_equal(out.view(np.uint32), garbage(len(out), np.uint32))


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("case, message", [
    ("gene_out_of_range", r"indices holds a gene number outside \[0, num_dataset_genes\)"),
    ("negative_gene", r"indices holds a gene number outside"),
    ("cell_out_of_range", r"cell_indices holds a row outside \[0, len\(indptr\) - 1\)"),
    ("num_cells_beyond_list", r"num_cells exceeds len\(cell_indices\)"),
    ("short_output", r"mean is shorter than num_dataset_genes"),
    ("indptr_past_data", r"indptr\[-1\] lies outside data"),
    ("row_past_end", r"indptr holds an offset outside data or indices"),
    ("data_shorter", r"data is shorter than indices"),
    ("empty_indptr", r"indptr must hold at least one entry"),
])
def test_gene_statistics_csr_bad_input(vg, threads, case, message):
    m = matrix()
    data, indices, indptr = csr_of(m, np.float32, np.int32)
    G, n = m.shape[1], m.shape[0]
    cells = np.arange(n, dtype=np.int64)
    out_len = G
    if case == "gene_out_of_range":
        indices[-1] = G
    elif case == "negative_gene":
        indices[0] = -1
    elif case == "cell_out_of_range":
        cells[-1] = n
    elif case == "num_cells_beyond_list":
        cells = cells[:-1]
    elif case == "short_output":
        out_len = G - 1
    elif case == "indptr_past_data":
        data = data[:-1]
    elif case == "row_past_end":
        indptr[3] = indptr[-1] + 1
    elif case == "data_shorter":
        data, cells = data[:-1], None
    elif case == "empty_indptr":
        indptr = np.zeros(0, np.int32)
    outs = garbage(out_len, np.float32), garbage(out_len, np.float32), garbage(out_len, np.uint32)
    with pytest.raises(ValueError, match=message):
        vg.gene_mean_and_variance_csr(data, indices, indptr, cells, n, G, *outs, threads)
    outputs_untouched(*outs)


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("case, message", [
    ("more_genes", r"num_dataset_genes does not match len\(indptr\) - 1"),
    ("fewer_genes", r"num_dataset_genes does not match len\(indptr\) - 1"),
    ("mask_too_short", r"indices holds a cell outside \[0, len\(cell_mask\)\)"),
    ("short_output", r"nonzero_count is shorter than num_dataset_genes"),
    ("column_past_end", r"indptr holds an offset outside data or indices"),
])
def test_gene_statistics_csc_bad_input(vg, threads, case, message):
    m = matrix()
    data, indices, indptr = csc_of(m, np.float64, np.int64)
    G, n = m.shape[1], m.shape[0]
    mask = np.ones(n, np.uint8)
    lens = [G, G, G]
    if case == "more_genes":
        G += 1
        lens = [G, G, G]
    elif case == "fewer_genes":
        G -= 1
    elif case == "mask_too_short":
        mask = mask[:-1]
    elif case == "short_output":
        lens[2] = G - 1
    elif case == "column_past_end":
        indptr[4] = indptr[-1] + 2
    outs = garbage(lens[0], np.float32), garbage(lens[1], np.float32), garbage(lens[2], np.uint32)
    with pytest.raises(ValueError, match=message):
        vg.gene_mean_and_variance_csc(data, indices, indptr, mask, n, G, *outs, threads)
    outputs_untouched(*outs)


def test_decreasing_rows_hold_nothing(vg):
    # A row whose end offset lies below its start contributes nothing.
    data = np.array([1, 2, 3], np.float32)
    indices = np.array([0, 1, 0], np.int32)
    indptr = np.array([0, 2, 1, 3], np.int32)
    for t in (1, 2):
        mean, var, nz = garbage(2, np.float32), garbage(2, np.float32), garbage(2, np.uint32)
        vg.gene_mean_and_variance_csr(data, indices, indptr, np.array([0, 1], np.int64), 2, 2,
                                      mean, var, nz, t)
        np.testing.assert_array_equal(nz, [1, 1])
        np.testing.assert_array_equal(mean, [0.5, 1.0])


# ---------------------------------------------------------------------------
# Clipped sums.

@pytest.mark.parametrize("dtype", VALUE_TYPES)
@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
def test_clipped_sums_all_cells(vg, dtype, index_dtype):
    m = matrix()
    n, G = m.shape
    clip = ceilings(G)
    results = [clip_csr(vg, m, dtype, index_dtype, None, n, clip, t) for t in THREADS]
    results += [clip_csr(vg, m, dtype, index_dtype, rows, n, clip, t) for t in THREADS
                for rows in (np.arange(n), np.arange(n)[::-1].copy())]
    results += [clip_csc(vg, m, dtype, index_dtype, mask, clip, t) for t in THREADS
                for mask in (None, np.zeros(0, bool), np.ones(n, np.uint8))]
    same(results, ref_clipped(m, None, clip))


@pytest.mark.parametrize("dtype", VALUE_TYPES)
@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
def test_clipped_sums_selected_cells(vg, dtype, index_dtype):
    m = matrix()
    G = m.shape[1]
    clip = ceilings(G, seed=11)
    same([clip_csr(vg, m, dtype, index_dtype, SUBSET, len(SUBSET), clip, t) for t in THREADS],
         ref_clipped(m, SUBSET, clip))
    cells = sorted(set(SUBSET))
    mask = np.zeros(m.shape[0], np.int8)
    mask[cells] = -3
    same([clip_csc(vg, m, dtype, index_dtype, mask, clip, t) for t in THREADS]
         + [clip_csr(vg, m, dtype, index_dtype, cells, len(cells), clip, t) for t in THREADS],
         ref_clipped(m, cells, clip))


def test_clipped_csr_walks_by_path(vg):
    m = matrix()
    n, G = m.shape
    clip = ceilings(G)
    # With a list: every entry of it on both paths, whatever num_cells is (it
    # only caps the thread count), so no result depends on num_threads.
    same([clip_csr(vg, m, np.float32, np.int32, SUBSET, k, clip, 1) for k in (0, 1, len(SUBSET))]
         + [clip_csr(vg, m, np.float32, np.int32, SUBSET, 5, clip, t) for t in (2, 4, 5)],
         ref_clipped(m, SUBSET, clip))
    # Without a list: every row on both paths (num_cells must be the row count).
    same([clip_csr(vg, m, np.float32, np.int32, None, n, clip, t) for t in (1, 2, 64)],
         ref_clipped(m, None, clip))
    # No rows at all: every gene finishes from zero totals.
    for t in (1, 8):
        b, q = clip_csr(vg, m[:0], np.float32, np.int32, None, 0, clip, t)
        assert not np.signbit(b).any() and not np.signbit(q).any()
        np.testing.assert_array_equal(b, 0)
        np.testing.assert_array_equal(q, 0)


# Three cells of gene 0 holding 1, 2 and 3 (clip 100 keeps them all).
THREE = dict(data=np.float32([1, 2, 3]), indices=np.int32([0, 0, 0]), indptr=np.int32([0, 1, 2, 3]))
NO_ROWS = dict(THREE, indptr=np.int32([0]))


def num_cells_case(matrix_, num_cells, cells, expected, name):
    return pytest.param(matrix_, num_cells, cells, expected, id=f"{name}-{num_cells}")


@pytest.mark.parametrize("matrix_, num_cells, cells, expected", [
    # Without a list the rows are the cells, on every path.
    num_cells_case(THREE, 3, None, (6, 14), "rows"),
    num_cells_case(THREE, 2, None, r"indptr must hold num_cells \+ 1 entries", "rows"),
    num_cells_case(THREE, 0, None, r"indptr must hold num_cells \+ 1 entries", "rows"),
    num_cells_case(THREE, 4, None, r"num_cells exceeds len\(indptr\) - 1", "rows"),
    num_cells_case(THREE, 5, None, r"num_cells exceeds len\(indptr\) - 1", "rows"),
    num_cells_case(THREE, U64 - 1, None, r"num_cells exceeds len\(indptr\) - 1", "rows"),
    num_cells_case(NO_ROWS, 2**32 - 1, None, r"num_cells exceeds len\(indptr\) - 1", "no rows"),
    num_cells_case(NO_ROWS, 1, None, r"num_cells exceeds len\(indptr\) - 1", "no rows"),
    num_cells_case(NO_ROWS, 0, None, (0, 0), "no rows"),
    num_cells_case(dict(THREE, indptr=None), 0, None, (0, 0), "no indptr"),
    # With a list: every listed cell on both paths, whatever num_cells is below its length.
    num_cells_case(THREE, 4, [0, 2, 1, 2], (9, 23), "listed"),
    num_cells_case(THREE, 2, [0, 2, 1, 2], (9, 23), "listed"),
    num_cells_case(THREE, 0, [0, 2, 1, 2], (9, 23), "listed"),
    num_cells_case(THREE, 5, [0, 2, 1, 2], r"num_cells exceeds len\(cell_indices\)", "listed"),
])
@pytest.mark.parametrize("threads", [1, 2, 3, 8, 2**32 - 1])
def test_clipped_csr_num_cells(vg, threads, matrix_, num_cells, cells, expected):
    """One result or one refusal for every num_threads: 1 + 2 + 3 and 1 + 4 + 9
    over the rows, each listed cell counted as often as it is listed."""
    b, q = garbage(1, np.float32), garbage(1, np.float32)
    cells = None if cells is None else np.int64(cells)
    call = lambda: vg.clipped_sum_csr(matrix_["data"], matrix_["indices"], matrix_["indptr"],
                                      num_cells, 1, cells, np.float32([100]), b, q, threads)
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=expected):
            call()
        outputs_untouched(b, q)
    else:
        call()
        same([(b, q)], (np.float32([expected[0]]), np.float32([expected[1]])))


NAN, INF = float("nan"), float("inf")
# (data type, stored values of one gene, ceiling, expected sum, expected sum of squares)
CLIP_CASES = [
    (np.int32, [3], 3.0, 3.0, 9.0),                       # equal to the ceiling: kept
    (np.int32, [3, 4], 3.0, 6.0, 18.0),
    (np.int32, [0, 1, 2], 0.0, 0.0, 0.0),
    (np.int32, [0, 1, 2], -0.0, 0.0, 0.0),
    (np.int32, [0, 5], -2.0, -4.0, 8.0),                  # negative ceiling clips zeros too
    (np.int32, [-1], 10.0, 10.0, 100.0),
    (np.int64, [-1], 10.0, 10.0, 100.0),
    (np.uint64, [2**64 - 1], 10.0, 10.0, 100.0),
    (np.int64, [2**24 + 1, 2**24 + 2], 2.0**24, fma32(1, 2.0**24, f32_of_int(2**24 + 1)),
     fma32(1, np.float32(2.0**48), f32_of_int((2**24 + 1) ** 2))),
    (np.float32, [2.9, 3.7], 2.5, 4.5, 10.25),
    (np.float64, [2.9, 3.7], 2.5, 4.5, 10.25),
    (np.uint64, [2**63, 2**63], 1e19, 0.0, 0.0),          # both sums wrap to 0
    (np.uint32, [2**32 - 1], 2.0**33, f32_of_int(2**32 - 1), f32_of_int((2**32 - 1) ** 2)),
    (np.uint64, [2**63 + 2**39 + 1], 1e30, np.float32(2.0**63 + 2**40), NAN),
    (np.int32, [1, 2], NAN, NAN, NAN),
    (np.int32, [], NAN, NAN, NAN),
    (np.int32, [1, 2], INF, NAN, NAN),
    (np.int32, [1, 2], -INF, -INF, INF),
    (np.int32, [], -INF, NAN, NAN),
    (np.int32, [1, 2], 1e20, 3.0, NAN),
    (np.int32, [], -3.0, 0.0, 0.0),
    (np.float32, [1.5, 2.25], np.float32(1.1), fma32(1, np.float32(1.1), 1.0),
     fma32(1, np.float32(1.1) * np.float32(1.1), 1.0)),
    # Seven clipped counts: a separate multiply and add would round twice here.
    (np.int32, [1, 2] + [9] * 7, np.float32(2.1112282), fma32(7, np.float32(2.1112282), 3.0),
     fma32(7, np.float32(2.1112282) * np.float32(2.1112282), 5.0)),
]


@pytest.mark.parametrize("dtype, values, ceiling, expected_sum, expected_sq", CLIP_CASES)
def test_clipped_sum_rule(vg, dtype, values, ceiling, expected_sum, expected_sq):
    # Gene 0 holds the case over cells 0..k-1; gene 1 a plain count, so CSC can run 2 threads.
    k = len(values)
    data = np.array(list(values) + [1], dtype)
    csr_indices = np.array([0] * k + [1], np.int32)
    csr_indptr = np.arange(k + 2, dtype=np.int32)
    clip = np.array([ceiling, 5.0], np.float32)
    csc_indices = np.arange(k + 1, dtype=np.int32)
    csc_indptr = np.array([0, k, k + 1], np.int32)
    results = []
    with np.errstate(invalid="ignore"):
        for t in (1, 2, 3):
            for cells in (None, np.arange(k + 1)):
                b, q = garbage(2, np.float32), garbage(2, np.float32)
                vg.clipped_sum_csr(data, csr_indices, csr_indptr, k + 1, 2, cells, clip, b, q, t)
                results.append((b, q))
            for mask in (None, np.ones(k + 1, bool)):
                b, q = garbage(2, np.float32), garbage(2, np.float32)
                vg.clipped_sum_csc(data, csc_indices, csc_indptr, mask, clip, b, q, t)
                results.append((b, q))
    same(results, (np.float32([expected_sum, 1.0]), np.float32([expected_sq, 1.0])))


def test_clipped_sums_masked_out_cells(vg):
    m = matrix()
    n, G = m.shape
    clip = ceilings(G)
    for t in (1, 4):
        b, q = clip_csc(vg, m, np.int32, np.int32, np.zeros(n, np.uint8), clip, t)
        np.testing.assert_array_equal(b, 0)
        np.testing.assert_array_equal(q, 0)


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("case, message", [
    ("gene_out_of_range", r"indices holds a gene number outside \[0, num_dataset_genes\)"),
    ("cell_out_of_range", r"cell_indices holds a row outside \[0, len\(indptr\) - 1\)"),
    ("negative_cell", r"cell_indices holds a row outside"),
    ("num_cells_beyond_list", r"num_cells exceeds len\(cell_indices\)"),
    ("short_clip_val", r"clip_val is shorter than num_dataset_genes"),
    ("short_output", r"squared_batch_counts_sum is shorter than num_dataset_genes"),
    ("indptr_past_data", r"indptr\[-1\] lies outside indices"),
    ("row_past_end", r"indptr holds an offset outside data or indices"),
])
def test_clipped_csr_bad_input(vg, threads, case, message):
    m = matrix()
    data, indices, indptr = csr_of(m, np.float32, np.int64)
    n, G = m.shape
    cells = np.arange(n, dtype=np.int64)
    clip = ceilings(G)
    lens = [G, G]
    if case == "gene_out_of_range":
        indices[5] = G + 2**32  # its low 32 bits are out of range too
    elif case == "cell_out_of_range":
        cells[2] = n
    elif case == "negative_cell":
        cells[2] = -1
    elif case == "num_cells_beyond_list":
        cells = cells[:-1]
    elif case == "short_clip_val":
        clip = clip[:-1]
    elif case == "short_output":
        lens[1] = G - 1
    elif case == "indptr_past_data":
        indices = indices[:-1]
    elif case == "row_past_end":
        indptr[3] = indptr[-1] + 1
    b, q = garbage(lens[0], np.float32), garbage(lens[1], np.float32)
    with pytest.raises(ValueError, match=message):
        vg.clipped_sum_csr(data, indices, indptr, n, G, cells, clip, b, q, threads)
    outputs_untouched(b, q)


def test_clipped_csr_rows_and_genes(vg):
    m = matrix()
    data, indices, indptr = csr_of(m, np.float32, np.int32)
    n, G = m.shape
    clip = ceilings(G)
    b, q = garbage(G, np.float32), garbage(G, np.float32)
    # Without a list, the serial walk would read past the last row.
    with pytest.raises(ValueError, match=r"num_cells exceeds len\(indptr\) - 1"):
        vg.clipped_sum_csr(data, indices, indptr, n + 1, G, None, clip, b, q, 1)
    with pytest.raises(ValueError, match=NULL):
        vg.clipped_sum_csr(data, indices, indptr, n, 0, None, clip, b, q, 1)
    outputs_untouched(b, q)
    # Parallel, no genes: no stored value may be visited.
    vg.clipped_sum_csr(None, None, np.zeros(4, np.int32), 3, 0, None, None, b, q, 2)
    with pytest.raises(ValueError, match="gene number"):
        vg.clipped_sum_csr(data, indices, indptr, n, 0, None, clip, b, q, 2)
    outputs_untouched(b, q)


@pytest.mark.parametrize("threads", [0, 1, 64])
def test_clipped_csc_bad_input(vg, threads):
    m = matrix()
    data, indices, indptr = csc_of(m, np.float32, np.int32)
    n, G = m.shape
    clip = ceilings(G)
    b, q = garbage(G, np.float32), garbage(G, np.float32)
    f32 = np.zeros(G, np.float32)
    cases = [
        ((f32, None, np.zeros(1, np.int32), None, clip, b, q), NULL),
        ((f32, None, np.zeros(0, np.int32), None, clip, b, q), "indptr must hold at least one entry"),
        ((data, indices, indptr, np.ones(n - 1, bool), clip, b, q),
         r"indices holds a cell outside \[0, len\(cell_mask\)\)"),
        ((data, indices[:-1], indptr, np.ones(n, bool), clip, b, q), r"indptr\[-1\] lies outside"),
        ((data, indices, indptr, None, clip[:-1], b, q), r"clip_val is shorter than len\(indptr\) - 1"),
        ((data, indices, indptr, None, clip, b[:-1], q), r"batch_counts_sum is shorter"),
    ]
    for args, message in cases:
        with pytest.raises(ValueError, match=message):
            vg.clipped_sum_csc(*args, threads)
        outputs_untouched(b, q)
    bad = indptr.copy()
    bad[2] = bad[-1] + 1
    with pytest.raises(ValueError, match="indptr holds an offset outside"):
        vg.clipped_sum_csc(data, indices, bad, None, clip, b, q, threads)
    outputs_untouched(b, q)


def test_clipped_csc_tail_and_unread_indices(vg):
    m = matrix()
    n, G = m.shape
    data, _, indptr = csc_of(m, np.float64, np.int32)  # indices None names "int"
    clip = ceilings(G + 2)
    for t in (1, 5):
        b, q = garbage(G + 2, np.float32), garbage(G + 2, np.float32)
        vg.clipped_sum_csc(data, None, indptr, None, clip, b, q, t)
        same([(b[:G], q[:G])], ref_clipped(m, None, clip[:G]))
        outputs_untouched(b[G:], q[G:])


def test_csr_and_csc_agree_on_a_larger_matrix(vg):
    # Enough stored values that every share of the thread split has work.
    rng = np.random.default_rng(5)
    m = sp.random(3000, 400, density=0.05, format="csr", random_state=rng,
                  data_rvs=lambda k: rng.integers(1, 30, k)).astype(np.float64)
    m.sort_indices()
    n, G = m.shape
    clip = ceilings(G)
    cells = rng.choice(n, 1700, replace=False)
    mask = np.zeros(n, bool)
    mask[cells] = True
    cells.sort()
    same([gmv_csr(vg, m, np.float32, np.int32, None, n, t) for t in (1, 3, 8)]
         + [gmv_csc(vg, m, np.float32, np.int32, None, n, t) for t in (1, 3, 8)], ref_stats(m, None, n))
    same([gmv_csr(vg, m, np.uint32, np.int64, cells, len(cells), t) for t in (1, 7)]
         + [gmv_csc(vg, m, np.uint32, np.int64, mask, len(cells), t) for t in (1, 7)],
         ref_stats(m, cells, len(cells)))
    same([clip_csr(vg, m, np.float32, np.int32, None, n, clip, t) for t in (1, 3, 8)]
         + [clip_csc(vg, m, np.float32, np.int32, None, clip, t) for t in (1, 3, 8)],
         ref_clipped(m, None, clip))
    same([clip_csr(vg, m, np.int64, np.int64, cells, len(cells), clip, t) for t in (1, 6)]
         + [clip_csc(vg, m, np.int64, np.int64, mask, clip, t) for t in (1, 6)],
         ref_clipped(m, cells, clip))


# ---------------------------------------------------------------------------
# Long float32 columns: the CSC walk takes values eight at a time while a block
# converts exactly through 32 bits, and one value at a time elsewhere. Each
# column holds one awkward value at a different place among counts that stay
# on the vector path (some just below 2^31, so the squares wrap modulo 2^64).

BELOW_2_31 = float(np.nextafter(np.float32(2.0**31), np.float32(0)))
AWKWARD = [-1.0, -0.99, -0.0, -3.5, 0.5, 2.0**31, BELOW_2_31, 2.0**32 + 2**9, 2.0**63, 2.0**64,
           3e38, NAN, INF, -INF]
PLACES = [0, 7, 8, 22, 36]  # first lane, last lane of a block, a middle block, the scalar tail
COLUMN = 37
CLIP_CEILINGS = [5.0, 2.0**31, BELOW_2_31, -0.0, NAN, INF, 1e10]


def awkward_columns():
    rng = np.random.default_rng(5)
    cols = [rng.integers(0, 20, COLUMN).astype(np.float32)]  # no awkward value: blocks only
    for a in AWKWARD:
        for p in PLACES:
            col = rng.integers(0, 20, COLUMN).astype(np.float32)
            col[rng.random(COLUMN) < 0.2] = BELOW_2_31
            col[p] = a
            cols.append(col)
    data = np.concatenate(cols)
    indptr = np.arange(len(cols) + 1, dtype=np.int64) * COLUMN
    indices = np.tile(np.arange(COLUMN, dtype=np.int64), len(cols))
    return cols, data, indices, indptr


def test_long_float32_columns_take_exact_blocks(vg):
    cols, data, indices, indptr = awkward_columns()
    G, n = len(cols), COLUMN
    counts = [[count(x, np.float32) for x in col] for col in cols]
    stats = [stats_of(sum(c), sum(v * v for v in c), n) for c in counts]
    expected = (np.float32([s[0] for s in stats]), np.float32([s[1] for s in stats]),
                np.full(G, COLUMN, np.uint32))
    clip = np.float32([CLIP_CEILINGS[g % len(CLIP_CEILINGS)] for g in range(G)])
    sums, squares = [], []
    for g, c in enumerate(counts):
        kept = [v for v in c if not f32_of_int(v) > clip[g]]
        k = len(c) - len(kept)
        sums.append(fma32(k, clip[g], f32_of_int(sum(kept) % U64)))
        squares.append(fma32(k, clip[g] * clip[g], f32_of_int(sum(v * v for v in kept) % U64)))
    clipped = np.float32(sums), np.float32(squares)
    # The CSR form of the same matrix and the masked CSC walk convert one value at a time.
    csr = sp.csc_matrix((data, indices, indptr), shape=(n, G)).tocsr()
    stat_results, clip_results = [], []
    with np.errstate(invalid="ignore", over="ignore"):
        for t in (1, 3):
            for mask in (None, np.ones(n, bool)):
                outs = garbage(G, np.float32), garbage(G, np.float32), garbage(G, np.uint32)
                vg.gene_mean_and_variance_csc(data, indices, indptr, mask, n, G, *outs, t)
                stat_results.append(outs)
                outs = garbage(G, np.float32), garbage(G, np.float32)
                vg.clipped_sum_csc(data, indices, indptr, mask, clip, *outs, t)
                clip_results.append(outs)
            outs = garbage(G, np.float32), garbage(G, np.float32), garbage(G, np.uint32)
            vg.gene_mean_and_variance_csr(csr.data, csr.indices, csr.indptr, None, n, G, *outs, t)
            stat_results.append(outs)
            outs = garbage(G, np.float32), garbage(G, np.float32)
            vg.clipped_sum_csr(csr.data, csr.indices, csr.indptr, n, G, None, clip, *outs, t)
            clip_results.append(outs)
    same(stat_results, expected)
    same(clip_results, clipped)


# ---------------------------------------------------------------------------
# Long CSR rows: the scatter takes stored values eight at a time while every
# count in a block is below 2^12 and every gene in range, and one at a time
# elsewhere. Each row holds one awkward value at a different place among small
# counts; the references are exact integer sums.

ROW_AWKWARD = {
    np.float32: [4095.0, 4095.9, 4096.0, -0.5, -1.0, -0.0, 2.0**31, 2.0**32 + 2**9, 3e38, NAN, INF, -INF],
    np.float64: [4095.999, 4096.0, -0.999, -1.0, 2.0**40 + 1, 2.0**64, NAN, -INF],
    np.int32: [4095, 4096, -1, 2**31 - 1, -(2**31)],
    np.uint32: [4095, 4096, 2**31, 2**32 - 1],
    np.int64: [4095, 4096, -1, 2**32 + 5, 2**63 - 1, -(2**63)],
    np.uint64: [4095, 4096, 2**32 + 5, 2**64 - 1],
}
ROW_GENES = 45
ROW_CEILINGS = [5.0, 2.0**31, BELOW_2_31, -0.0, NAN, INF, 1e10, 4095.0, 4094.5]


def awkward_rows(dtype, index_dtype):
    rng = np.random.default_rng(11)
    rows, values = [], []
    for a in [None] + ROW_AWKWARD[dtype]:
        for p in PLACES:
            rows.append(np.sort(rng.choice(ROW_GENES, COLUMN, replace=False)))
            v = [int(x) for x in rng.integers(0, 20, COLUMN)]
            if a is not None:
                v[p] = a
            values.append(v)
    data = np.array([x for v in values for x in v], dtype)
    indices = np.concatenate(rows).astype(index_dtype)
    indptr = (np.arange(len(rows) + 1) * COLUMN).astype(index_dtype)
    return rows, values, data, indices, indptr


def exact_row_references(rows, values, dtype, cells, n, clip):
    """Per-gene statistics and clipped sums over the selected rows, from Python ints."""
    counts = [[] for _ in range(ROW_GENES)]
    for r in (range(len(rows)) if cells is None else cells):
        for g, x in zip(rows[r], values[r]):
            counts[g].append(count(np.array(x, dtype)[()], dtype))
    stats = [stats_of(sum(c), sum(v * v for v in c), n) for c in counts]
    gene_stats = (np.float32([s[0] for s in stats]), np.float32([s[1] for s in stats]),
                  np.uint32([len(c) for c in counts]))
    sums, squares = [], []
    with np.errstate(invalid="ignore", over="ignore"):
        for g, c in enumerate(counts):
            kept = [v for v in c if not f32_of_int(v) > clip[g]]
            k = len(c) - len(kept)
            sums.append(fma32(k, clip[g], f32_of_int(sum(kept) % U64)))
            squares.append(fma32(k, clip[g] * clip[g], f32_of_int(sum(v * v for v in kept) % U64)))
    return gene_stats, (np.float32(sums), np.float32(squares))


@pytest.mark.parametrize("dtype", VALUE_TYPES)
@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
def test_long_csr_rows_take_exact_blocks(vg, dtype, index_dtype):
    rows, values, data, indices, indptr = awkward_rows(dtype, index_dtype)
    R, G = len(rows), ROW_GENES
    clip = np.float32([ROW_CEILINGS[g % len(ROW_CEILINGS)] for g in range(G)])
    # Every row once in order, then backwards with the first row twice.
    for cells in (None, np.r_[np.arange(R)[::-1], 0].astype(np.int64)):
        n = R if cells is None else len(cells)
        stats, clipped = exact_row_references(rows, values, dtype, cells, n, clip)
        stat_results, clip_results = [], []
        with np.errstate(invalid="ignore", over="ignore"):
            for t in (1, 3):
                outs = garbage(G, np.float32), garbage(G, np.float32), garbage(G, np.uint32)
                vg.gene_mean_and_variance_csr(data, indices, indptr, cells, n, G, *outs, t)
                stat_results.append(outs)
                outs = garbage(G, np.float32), garbage(G, np.float32)
                vg.clipped_sum_csr(data, indices, indptr, n, G, cells, clip, *outs, t)
                clip_results.append(outs)
        same(stat_results, stats)
        same(clip_results, clipped)


@pytest.mark.parametrize("bad_gene", [ROW_GENES, -1])
@pytest.mark.parametrize("place", [0, 3, 8, 36])
def test_gene_out_of_range_inside_a_block(vg, bad_gene, place):
    rows, values, data, indices, indptr = awkward_rows(np.float32, np.int64)
    indices[2 * COLUMN + place] = bad_gene
    message = "indices holds a gene number outside"
    G = ROW_GENES
    for t in (1, 3):
        mean, var, nz = garbage(G, np.float32), garbage(G, np.float32), garbage(G, np.uint32)
        before = mean.copy()
        with pytest.raises(ValueError, match=message):
            vg.gene_mean_and_variance_csr(data, indices, indptr, None, len(rows), G, mean, var, nz, t)
        np.testing.assert_array_equal(mean.view(np.uint32), before.view(np.uint32))
        b, q = garbage(G, np.float32), garbage(G, np.float32)
        with pytest.raises(ValueError, match=message):
            vg.clipped_sum_csr(data, indices, indptr, len(rows), G, None, np.ones(G, np.float32),
                               b, q, t)


@pytest.mark.parametrize("dtype, value", [
    (np.float32, 4095.5), (np.float32, 4096.0), (np.float64, 4096.5), (np.int32, 4096),
    (np.uint32, 2**31), (np.int64, 4096), (np.uint64, 2**32 + 5)])
def test_block_partials_do_not_carry_into_the_tally(vg, dtype, value):
    # 2.2 million equal counts in one gene: a 32-bit partial sum over more than
    # 2^20 counts of 2^12 or more would carry into its tally half.
    k = 2_200_000
    c = count(np.array(value, dtype)[()], dtype)
    data = np.full(k, value, dtype)
    indices = np.zeros(k, np.int32)
    indptr = np.array([0, k, k], np.int32)
    mean, var = stats_of(k * c, k * c * c, 2)
    for t in (1, 2):
        outs = garbage(1, np.float32), garbage(1, np.float32), garbage(1, np.uint32)
        vg.gene_mean_and_variance_csr(data, indices, indptr, None, 2, 1, *outs, t)
        same([outs], (np.float32([mean]), np.float32([var]), np.uint32([k])))
        for ceiling in (np.float32(1e10), np.float32(c - 1)):
            k_clipped, k_kept = (k, 0) if f32_of_int(c) > ceiling else (0, k)
            expected = (fma32(k_clipped, ceiling, f32_of_int(k_kept * c % U64)),
                        fma32(k_clipped, ceiling * ceiling, f32_of_int(k_kept * c * c % U64)))
            b, q = garbage(1, np.float32), garbage(1, np.float32)
            vg.clipped_sum_csr(data, indices, indptr, 2, 1, None, np.float32([ceiling]), b, q, t)
            same([(b, q)], (np.float32([expected[0]]), np.float32([expected[1]])))


# ---------------------------------------------------------------------------
# Another Python thread writes an argument while a call runs without the
# interpreter lock: the call ends in a result or a ValueError, never reads or
# writes outside the arrays. Rows of 40 small counts, so the CSR scatter takes
# its blocks of eight.

REWRITE_CELLS, REWRITE_GENES, REWRITE_ROW = 3000, 200, 40


def rewrite_matrix():
    rng = np.random.default_rng(41)
    n, G, k = REWRITE_CELLS, REWRITE_GENES, REWRITE_ROW
    m = sp.csr_matrix((rng.integers(0, 6, n * k).astype(np.float32), rng.integers(0, G, n * k),
                       np.arange(n + 1) * k), shape=(n, G))
    m.sum_duplicates()
    return m


def rewrite_call(vg, function, selection, index_dtype):
    """The arguments of one call at 4 threads, each array by name, the call, and
    the first out-of-range value of each array that holds positions."""
    m = rewrite_matrix()
    n, G = m.shape
    layout = csr_of if function.endswith("csr") else csc_of
    data, indices, indptr = layout(m, np.float32, index_dtype)
    a = dict(data=data, indices=indices, indptr=indptr)
    high = dict(indptr=len(data) + 1, indices=G if function.endswith("csr") else n,
                cell_indices=n)
    if selection == "cells":
        a["cell_indices"] = np.random.default_rng(43).integers(0, n, n)
    elif selection == "mask":
        a["cell_mask"] = (np.arange(n) % 3 != 0).astype(np.uint8)
    if function.startswith("gene"):
        a.update(mean=garbage(G, np.float32), var=garbage(G, np.float32),
                 nonzero_count=garbage(G, np.uint32))
    else:
        a.update(clip_val=ceilings(G), batch_counts_sum=garbage(G, np.float32),
                 squared_batch_counts_sum=garbage(G, np.float32))
    cells = a.get("cell_indices")
    num_cells = n if cells is None else len(cells)
    f = getattr(vg, function)
    if function == "gene_mean_and_variance_csr":
        call = lambda: f(a["data"], a["indices"], a["indptr"], cells, num_cells, G, a["mean"],
                         a["var"], a["nonzero_count"], 4)
    elif function == "gene_mean_and_variance_csc":
        call = lambda: f(a["data"], a["indices"], a["indptr"], a.get("cell_mask"), n, G, a["mean"],
                         a["var"], a["nonzero_count"], 4)
    elif function == "clipped_sum_csr":
        call = lambda: f(a["data"], a["indices"], a["indptr"], num_cells, G, cells, a["clip_val"],
                         a["batch_counts_sum"], a["squared_batch_counts_sum"], 4)
    else:
        call = lambda: f(a["data"], a["indices"], a["indptr"], a.get("cell_mask"), a["clip_val"],
                         a["batch_counts_sum"], a["squared_batch_counts_sum"], 4)
    outputs = [v for k, v in a.items() if k in ("mean", "var", "nonzero_count", "batch_counts_sum",
                                                "squared_batch_counts_sum")]
    return a, call, high, outputs


REWRITES = [
    ("gene_mean_and_variance_csr", "all", "indices"),
    ("gene_mean_and_variance_csr", "all", "data"),
    ("gene_mean_and_variance_csr", "cells", "indices"),
    ("gene_mean_and_variance_csr", "cells", "indptr"),
    ("gene_mean_and_variance_csr", "cells", "cell_indices"),
    ("gene_mean_and_variance_csc", "all", "indptr"),
    ("gene_mean_and_variance_csc", "all", "data"),
    ("gene_mean_and_variance_csc", "mask", "indices"),
    ("gene_mean_and_variance_csc", "mask", "indptr"),
    ("gene_mean_and_variance_csc", "mask", "cell_mask"),
    ("clipped_sum_csr", "all", "indices"),
    ("clipped_sum_csr", "all", "indptr"),
    ("clipped_sum_csr", "all", "data"),
    ("clipped_sum_csr", "all", "clip_val"),
    ("clipped_sum_csr", "cells", "indices"),
    ("clipped_sum_csr", "cells", "indptr"),
    ("clipped_sum_csr", "cells", "cell_indices"),
    ("clipped_sum_csc", "all", "indptr"),
    ("clipped_sum_csc", "all", "clip_val"),
    ("clipped_sum_csc", "mask", "indices"),
    ("clipped_sum_csc", "mask", "indptr"),
    ("clipped_sum_csc", "mask", "cell_mask"),
]


@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
@pytest.mark.parametrize("function, selection, target", REWRITES,
                         ids=["-".join(case) for case in REWRITES])
def test_argument_rewritten_during_the_call(vg, function, selection, target, index_dtype):
    a, call, high, outputs = rewrite_call(vg, function, selection, index_dtype)
    with np.errstate(invalid="ignore", over="ignore"):
        assert_outlives_rewrites(call, a[target], bad_contents(a[target], high.get(target)),
                                 lambda: outputs, rounds=30)


@pytest.mark.parametrize("function, selection", [
    ("gene_mean_and_variance_csr", "all"), ("gene_mean_and_variance_csr", "cells"),
    ("gene_mean_and_variance_csc", "mask"), ("clipped_sum_csr", "all"),
    ("clipped_sum_csr", "cells"), ("clipped_sum_csc", "mask")])
def test_threads_sharing_outputs(vg, function, selection):
    _, call, _, outputs = rewrite_call(vg, function, selection, np.int32)
    # Outputs are only written, each once per call: every call leaves the same.
    assert_outlives_sharing(call, lambda: outputs)
