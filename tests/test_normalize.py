"""normalize: cell totals and log1p-normalized values by three methods, CSR and CSC."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import INDEX_TYPES, THREADS, VALUE_TYPES, garbage, load, random_csr
from rewrites import assert_outlives_rewrites, assert_outlives_sharing, bad_contents

# ---------------------------------------------------------------------------
# Independent references in numpy.

A1, A2, A3, A4, L2HI, L2LO = (np.array([b], np.uint32).view(np.float32)[0] for b in (
    0x3F2AAAAA, 0x3ECCCE13, 0x3E91E9EE, 0x3E789E26, 0x3F317180, 0x3717F7D1))


def fast_log1pf_ref(x):
    """The branch-free float32 log1p, step by step in numpy float32 (IEEE, no fusing)."""
    x = np.asarray(x, np.float32)
    f32 = np.float32
    with np.errstate(all="ignore"):
        u = x + f32(1)
        cn = (f32(1) - u) + x
        iu = u.view(np.uint32) + np.uint32(0x004AFB0D)
        k = (iu >> np.uint32(23)).astype(np.int32) - 127
        f = ((iu & np.uint32(0x007FFFFF)) + np.uint32(0x3F3504F3)).view(np.float32) - f32(1)
        c = cn / u
        s = f / (f + f32(2))
        z = s * s
        w = z * z
        R = (w * A4 + A2) * w + (w * A3 + A1) * z
        hfsq = (f * f) * f32(0.5)
        dk = k.astype(np.float32)
        r = s * (R + hfsq)
        r = r + (dk * L2LO + c)
        r = r - hfsq
        r = r + f
        return dk * L2HI + r


def counts_of(data):
    """Each stored value as the uint64 count summed into its cell's total."""
    if data.dtype.kind == "i":
        return data.astype(np.int64).view(np.uint64)
    if data.dtype.kind == "u":
        return data.astype(np.uint64)
    v = data.astype(np.float64)
    low = (v >= -2.0**63) & (v < 2.0**63)
    high = (v >= 2.0**63) & (v < 2.0**64)
    with np.errstate(all="ignore"):
        out = np.where(low, np.trunc(np.where(low, v, 0)), 0).astype(np.int64).view(np.uint64)
        out = np.where(high, (np.where(high, v, 2.0**63) - 2.0**63).astype(np.int64).view(np.uint64)
                       + np.uint64(2**63), out)
    return np.where(low | high, out, np.uint64(2**63)).astype(np.uint64)


def reference(data, cells, num_cells, column, method):
    """(row_sums, normalized_data) with every float32 step of the methods; `cells`
    holds the cell of each stored position, positions visited in storage order."""
    f32 = np.float32
    row_sums = np.zeros(num_cells, np.uint64)
    np.add.at(row_sums, cells, counts_of(data))
    selected = (np.ones(num_cells, bool) if column is None or len(column) == 0
                else column.view(np.uint8) != 0)
    with np.errstate(all="ignore"):
        num_selected = f32(selected.sum())
        if method == 0:
            factor = f32(10000)
        else:
            factor = f32(int(row_sums[selected].sum(dtype=np.uint64))) / num_selected
        inverse = factor / row_sums.astype(np.float32)
        out = fast_log1pf_ref(data.astype(np.float32) * inverse[cells])
        if method == 2:
            new_row_sums = np.zeros(num_cells, np.float32)
            np.add.at(new_row_sums, cells, out)
            new_total = f32(0)
            for v in new_row_sums[selected]:
                new_total = f32(new_total + v)
            out = out * ((new_total / num_selected) / new_row_sums)[cells]
    return row_sums, out


def assert_same_bits(got, want):
    """Equal float32 bits, any NaN matching any NaN."""
    got, want = np.asarray(got, np.float32), np.asarray(want, np.float32)
    assert got.shape == want.shape
    nan = np.isnan(want)
    np.testing.assert_array_equal(np.isnan(got), nan)
    np.testing.assert_array_equal(got.view(np.uint32)[~nan], want.view(np.uint32)[~nan])


def cells_of_csr(indptr):
    return np.repeat(np.arange(len(indptr) - 1), np.diff(indptr.astype(np.int64)))


def to_csc(data, indices, indptr, num_cols):
    """The same matrix in CSC form, and for each CSC position its CSR position."""
    m = sp.csr_matrix((np.arange(1, len(data) + 1, dtype=np.float64), indices, indptr),
                      shape=(len(indptr) - 1, num_cols)).tocsc()
    m.sort_indices()
    where = m.data.astype(np.int64) - 1
    return data[where], m.indices.astype(indices.dtype), m.indptr.astype(indptr.dtype), where


def run(fn, data, indices, indptr, column, num_cells, method, threads, out_len=None, row_sums_len=None):
    out = garbage(len(data) if out_len is None else out_len, np.float32)
    row_sums = garbage(num_cells if row_sums_len is None else row_sums_len, np.uint64)
    assert fn(data, indices, indptr, column, out, row_sums, num_cells, method, threads) is None
    return row_sums, out


@pytest.fixture
def normalize(level):
    return load(level, "normalize")


def sample_matrix(rng, dtype, index_dtype, num_cells=60, num_genes=40):
    """A CSR matrix with empty rows, an empty column and fractional float values."""
    data, indices, indptr = random_csr(rng, num_cells, num_genes, 0.25, dtype, index_dtype)
    if np.dtype(dtype).kind == "f":
        data += rng.choice(np.array([0, 0.25, 0.5, 0.75], dtype), len(data))
    return data, indices, indptr


# ---------------------------------------------------------------------------
# The fast log1p.

def log1p_probe(values):
    """A CSR matrix in float64 whose row i holds values[i] and fillers that
    bring the cell total to exactly 10000, so under method 0 the value is
    transformed as fast_log1pf(value) itself (at positions 0, 3, 6, ...)."""
    v = values.astype(np.float64)
    filler = np.where((v > 2.0**63) & (v < 2.0**64), 2.0**64 - v, -v)
    data = np.stack([v, filler, np.full_like(v, 10000)], axis=1).ravel()
    indptr = np.arange(0, len(data) + 1, 3, dtype=np.int64)
    return data, np.zeros(len(data), np.int64), indptr


EDGES = np.array([0.0, 2.0**-149, 2.0**-126, 1e-30, 2.0**-25, 2.0**-24, 2.0**-23, 1e-7, 0.5, 1.0,
                  np.sqrt(2) - 1, 2.0**23, 10000.0, 3e9, 2.0**63, 1.5e19, 2.0**64, 3.4e38,
                  np.inf, np.nan, -1.0], np.float32)


def test_fast_log1pf_to_the_bit(normalize, rng):
    bits = rng.integers(0, 0x7F800000, 1 << 18, dtype=np.uint32)
    x = np.concatenate([EDGES, bits.view(np.float32), rng.random(1 << 16, np.float32) * 20])
    data, indices, indptr = log1p_probe(x)
    for threads in (1, 8):
        row_sums, out = run(normalize.normalize_csr, data, indices, indptr, None, len(x), 0, threads)
        assert (row_sums == 10000).all()
        got = out[0::3]
        assert_same_bits(got, fast_log1pf_ref(x))

    named = dict(zip(EDGES.tolist(), got[:len(EDGES)]))
    assert named[0.0] == 0 and not np.signbit(named[0.0])
    assert np.isnan(named[np.inf]) and np.isnan(got[len(EDGES) - 2]) and np.isnan(named[-1.0])
    assert got[:len(EDGES)].view(np.uint32)[EDGES == 1.0] == 0x3F317218
    assert got[:len(EDGES)].view(np.uint32)[EDGES == 10000.0] == 0x41135DF7
    tiny = (x > 0) & (x <= 2.0**-24)
    assert tiny.sum() > 3
    np.testing.assert_array_equal(got[tiny], x[tiny])

    # Within one unit in the last place of the exact log1p, for every finite x >= 0.
    finite = np.isfinite(x) & (x >= 0)
    exact = np.log1p(x[finite].astype(np.float64))
    ulp = np.spacing(exact.astype(np.float32)).astype(np.float64)
    assert (np.abs(got[finite].astype(np.float64) - exact) <= ulp).all()


# ---------------------------------------------------------------------------
# Results against the reference, every type combination, both layouts, all
# thread counts; CSR and CSC agree to the bit.

COLUMNS = ("none", "empty", "mask")


def column_of(kind, rng, num_cells, dtype=np.bool_):
    if kind == "none":
        return None
    if kind == "empty":
        return np.zeros(0, dtype)
    mask = rng.random(num_cells) < 0.6
    mask[:2] = True
    return mask.astype(dtype)


@pytest.mark.parametrize("method", [0, 1, 2])
@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
@pytest.mark.parametrize("dtype", VALUE_TYPES)
def test_matches_reference(normalize, rng, dtype, index_dtype, method):
    num_cells, num_genes = 60, 40
    data, indices, indptr = sample_matrix(rng, dtype, index_dtype, num_cells, num_genes)
    c_data, c_indices, c_indptr, where = to_csc(data, indices, indptr, num_genes)
    for kind in COLUMNS:
        column = column_of(kind, rng, num_cells)
        want_sums, want = reference(data, cells_of_csr(indptr), num_cells, column, method)
        assert np.isfinite(want).all()
        for threads in THREADS:
            row_sums, out = run(normalize.normalize_csr, data, indices, indptr, column,
                                num_cells, method, threads)
            np.testing.assert_array_equal(row_sums, want_sums)
            assert_same_bits(out, want)
            row_sums, c_out = run(normalize.normalize_csc, c_data, c_indices, c_indptr, column,
                                  num_cells, method, threads)
            np.testing.assert_array_equal(row_sums, want_sums)
            assert_same_bits(c_out, want[where])


@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("method", [0, 1, 2])
def test_thread_counts_on_a_skewed_matrix(normalize, rng, layout, method):
    # A few heavy cells among many light ones, larger than the other cases so
    # every share has work; every thread count gives the same bits.
    num_cells, num_genes = 3000, 500
    lengths = np.where(rng.random(num_cells) < 0.02, num_genes, rng.integers(0, 12, num_cells))
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    indices = np.concatenate([np.sort(rng.choice(num_genes, n, replace=False)) for n in lengths])
    data = rng.integers(1, 50, len(indices)).astype(np.float32)
    if layout == "csc":
        data, indices, indptr, _ = to_csc(data, indices.astype(np.int64), indptr, num_genes)
        fn = normalize.normalize_csc
    else:
        fn = normalize.normalize_csr
    column = column_of("mask", rng, num_cells, np.uint8)
    first = run(fn, data, indices, indptr, column, num_cells, method, 1)
    cells = cells_of_csr(indptr) if layout == "csr" else indices
    want_sums, want = reference(data, cells, num_cells, column, method)
    np.testing.assert_array_equal(first[0], want_sums)
    assert_same_bits(first[1], want)
    for threads in (2, 3, 5, 8, 64, 1000):
        row_sums, out = run(fn, data, indices, indptr, column, num_cells, method, threads)
        np.testing.assert_array_equal(row_sums, first[0])
        assert_same_bits(out, first[1])


# ---------------------------------------------------------------------------
# Conversions of stored values and hand-worked cases.

def f32_nearest(n):
    """The float32 nearest to integer n >= 0, ties to even, from exact arithmetic."""
    shift = max(0, n.bit_length() - 24)
    q, r = divmod(n, 1 << shift)
    half = 1 << shift >> 1
    if shift and (r > half or (r == half and q & 1)):
        q += 1
    return np.float32(float(q << shift))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_float_counts_truncate_and_wrap(normalize, dtype):
    values = [-0.5, -0.0, 0.75, 1.5, -1.5, -2.0**63, -1e19, 2.0**63, 1.5e19, 2.0**64, np.inf,
              -np.inf, np.nan]
    want = [0, 0, 0, 1, 2**64 - 1, 2**63, 2**63, 2**63, int(dtype(1.5e19)), 2**63, 2**63, 2**63,
            2**63]
    # One cell per value, then a cell holding them all behind ordinary values.
    n = len(values)
    data = np.array(values + [2.5] * 20 + values, dtype)
    want = want + [(20 * 2 + sum(want)) % 2**64]
    cells = np.concatenate([np.arange(n), np.full(20 + n, n)]).astype(np.int32)
    indptr = np.concatenate([np.arange(n + 1), [len(data)]]).astype(np.int32)
    for fn, indices, indptr in ((normalize.normalize_csr, np.zeros(len(data), np.int32), indptr),
                                (normalize.normalize_csc, cells, np.array([0, len(data)], np.int32))):
        for threads in (1, 4):
            row_sums, _ = run(fn, data, indices, indptr, None, n + 1, 0, threads)
            assert row_sums.tolist() == want


@pytest.mark.parametrize("fn_name", ["normalize_csr", "normalize_csc"])
def test_hand_worked_cells(normalize, fn_name):
    fn = getattr(normalize, fn_name)
    f32 = np.float32

    def one_row_per_cell(rows, dtype):
        data = np.array([v for r in rows for v in r], dtype)
        cells = np.repeat(np.arange(len(rows)), [len(r) for r in rows])
        if fn_name == "normalize_csr":
            indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int32)
            return data, np.zeros(len(data), np.int32), indptr
        return data, cells.astype(np.int32), np.array([0, len(data)], np.int32)

    # Method 0, a single value 5: factor 10000 / 5, value fast_log1pf(10000).
    args = one_row_per_cell([[5]], np.int32)
    row_sums, out = run(fn, *args, None, 1, 0, 1)
    assert row_sums.tolist() == [5] and out.view(np.uint32).tolist() == [0x41135DF7]

    # Method 1: selected totals 10 and 30 give factor 20; the unselected cell of
    # total 1000 is still transformed, with 20 / 1000.
    args = one_row_per_cell([[10], [30], [1000]], np.uint32)
    column = np.array([1, 1, 0], np.int8)
    row_sums, out = run(fn, *args, column, 3, 1, 1)
    assert row_sums.tolist() == [10, 30, 1000]
    assert_same_bits(out, fast_log1pf_ref([f32(20)] * 3))
    assert abs(out[0] - np.log(21)) < 1e-6

    # int32 -1 and 5 in one cell: total 4. Float32 1.5 and 2.5: total 3, values
    # keep their fractions; 0.25 and 0.5: total 0, both values NaN.
    args = one_row_per_cell([[-1, 5]], np.int32)
    assert run(fn, *args, None, 1, 0, 1)[0].tolist() == [4]
    args = one_row_per_cell([[1.5, 2.5], [0.25, 0.5]], np.float32)
    row_sums, out = run(fn, *args, None, 2, 0, 1)
    assert row_sums.tolist() == [3, 0]
    inverse = f32(10000) / f32(3)
    assert_same_bits(out[:2], fast_log1pf_ref([f32(1.5) * inverse, f32(2.5) * inverse]))
    assert np.isnan(out[2:]).all()

    # uint64 beyond 2^63 converts to the correctly rounded float32.
    big = 2**63 + 2**39 + 1
    args = one_row_per_cell([[big]], np.uint64)
    row_sums, out = run(fn, *args, None, 1, 0, 1)
    assert row_sums.tolist() == [big]
    x = f32_nearest(big) * (f32(10000) / f32_nearest(big))
    assert f32_nearest(big) == f32(2.0**63 + 2.0**40)
    assert_same_bits(out, fast_log1pf_ref([x]))


@pytest.mark.parametrize("fn_name", ["normalize_csr", "normalize_csc"])
@pytest.mark.parametrize("threads", [1, 3])
def test_documented_nan_results(normalize, fn_name, threads):
    fn = getattr(normalize, fn_name)
    # Cells: 0 and 1 ordinary, 2 holds a stored 0 (total 0), 3 empty.
    rows = [[2, 3], [4], [0], []]
    data = np.array([2, 3, 4, 0], np.int64)
    if fn_name == "normalize_csr":
        indices, indptr = np.zeros(4, np.int64), np.array([0, 2, 3, 4, 4], np.int64)
    else:
        indices, indptr = np.array([0, 0, 1, 2], np.int64), np.array([0, 4], np.int64)
    n = len(rows)
    # Method 1: only the zero-total cell is NaN; method 2 with it selected: all NaN.
    _, out = run(fn, data, indices, indptr, None, n, 1, threads)
    assert np.isfinite(out[:3]).all() and np.isnan(out[3])
    _, out = run(fn, data, indices, indptr, None, n, 2, threads)
    assert np.isnan(out).all()
    # Unselected, it spoils only itself under method 2.
    column = np.array([1, 1, 0, 1], np.bool_)
    _, out = run(fn, data, indices, indptr, column, n, 2, threads)
    assert np.isfinite(out[:3]).all() and np.isnan(out[3])
    # No selected cell: the factor is 0/0 and every value NaN.
    _, out = run(fn, data, indices, indptr, np.zeros(n, np.uint8), n, 1, threads)
    assert np.isnan(out).all()
    # The selected empty cell counts: the mean over cells 0, 1, 3 is 9 / 3.
    column = np.array([1, 1, 0, 1], np.uint8)
    _, out = run(fn, data, indices, indptr, column, n, 1, threads)
    f32 = np.float32
    factor = f32(9) / f32(3)
    assert_same_bits(out[:3], fast_log1pf_ref(np.array([2, 3, 4], np.float32)
                                              * (factor / np.array([5, 5, 4], np.float32))))


# ---------------------------------------------------------------------------
# What is written and what is not.

@pytest.mark.parametrize("threads", [1, 4, 8])
def test_outputs_and_untouched_tails(normalize, rng, threads):
    data, indices, indptr = sample_matrix(rng, np.float32, np.int32, 30, 20)
    c_data, c_indices, c_indptr, _ = to_csc(data, indices, indptr, 20)
    nnz = len(data)
    for fn, args in ((normalize.normalize_csr, (data, indices, indptr)),
                     (normalize.normalize_csc, (c_data, c_indices, c_indptr))):
        for method in (0, 1, 2):
            out = garbage(nnz + 5, np.float32)
            row_sums = garbage(30 + 4, np.uint64)
            fn(*args, None, out, row_sums, 30, method, threads)
            assert (out[nnz:].view(np.uint8) == 0xA5).all()
            tail = row_sums[30:].view(np.uint8)
            if fn is normalize.normalize_csc:
                assert (row_sums[30:] == 0).all()
            else:
                assert (tail == 0xA5).all()


@pytest.mark.parametrize("threads", [1, 2, 4, 8])
def test_few_stored_values_cap_the_threads(normalize, threads):
    # 3 or 5 values over 100 cells: CSC chunks of ceil(n / t) leave the last empty.
    for n in (0, 1, 3, 5):
        data = np.arange(1, n + 1, dtype=np.uint32)
        cells = np.array([7, 7, 50, 99, 0][:n], np.int32)
        want_sums, want = reference(data, cells, 100, None, 2)
        row_sums, out = run(normalize.normalize_csc, data, cells, None, None, 100, 2, threads)
        np.testing.assert_array_equal(row_sums, want_sums)
        assert_same_bits(out, want)
        order = np.argsort(cells, kind="stable")
        indptr = np.searchsorted(cells[order], np.arange(101)).astype(np.int32)
        row_sums, out = run(normalize.normalize_csr, data[order], cells, indptr, None, 100, 2, threads)
        np.testing.assert_array_equal(row_sums, want_sums)
        assert_same_bits(out, want[order])


def test_no_cells_and_no_values(normalize):
    out, row_sums = garbage(4, np.float32), garbage(3, np.uint64)
    for indptr in (None, np.zeros(1, np.int32)):
        normalize.normalize_csr(None, None, indptr, None, out, row_sums, 0, 2, 8)
    normalize.normalize_csc(None, None, None, None, out, row_sums[:0], 0, 2, 8)
    assert (out.view(np.uint8) == 0xA5).all() and (row_sums.view(np.uint8) == 0xA5).all()
    # Cells without values: totals 0, nothing else written.
    normalize.normalize_csr(None, None, np.zeros(4, np.int32), None, out, row_sums, 3, 1, 8)
    assert row_sums.tolist() == [0, 0, 0]
    row_sums = garbage(3, np.uint64)
    normalize.normalize_csc(None, None, None, None, out, row_sums, 3, 2, 8)
    assert row_sums.tolist() == [0, 0, 0] and (out.view(np.uint8) == 0xA5).all()


@pytest.mark.parametrize("threads", [1, 4])
def test_unread_arrays_and_in_place(normalize, rng, threads):
    data, indices, indptr = sample_matrix(rng, np.float32, np.int32, 30, 20)
    c_data, c_indices, c_indptr, _ = to_csc(data, indices, indptr, 20)
    junk = lambda a: rng.integers(-1000, 1000, len(a)).astype(a.dtype)
    column = column_of("mask", rng, 30)
    for fn, (d, i, p), unread in ((normalize.normalize_csr, (data, indices, indptr), 1),
                                  (normalize.normalize_csc, (c_data, c_indices, c_indptr), 2)):
        want = run(fn, d, i, p, column, 30, 2, threads)
        args = [d, i, p]
        args[unread] = junk(args[unread])  # CSR reads no indices, CSC no indptr
        got = run(fn, *args, column, 30, 2, threads)
        np.testing.assert_array_equal(got[0], want[0])
        assert_same_bits(got[1], want[1])
        # Method 0 reads no column, whatever its length.
        want0 = run(fn, d, i, p, None, 30, 0, threads)
        got0 = run(fn, d, i, p, np.ones(3, np.bool_), 30, 0, threads)
        assert_same_bits(got0[1], want0[1])
        # float32 data normalized in place.
        in_place = d.copy()
        row_sums = garbage(30, np.uint64)
        fn(in_place, i, p, column, in_place, row_sums, 30, 2, threads)
        np.testing.assert_array_equal(row_sums, want[0])
        assert_same_bits(in_place, want[1])


# ---------------------------------------------------------------------------
# Errors: bounds and methods, checked before any output is written.

def small_csr():
    data = np.array([1, 2, 3, 4], np.float32)
    return data, np.array([0, 1, 0, 2], np.int32), np.array([0, 2, 3, 4], np.int32)


def small_csc():
    data = np.array([1, 2, 3, 4], np.float32)
    return data, np.array([0, 1, 0, 2], np.int32), np.array([0, 4], np.int32)


BAD_CALLS = [
    # (layout, changes to the arguments, message)
    ("both", {"method_number": 3}, "method_number must be 0, 1 or 2"),
    ("both", {"method_number": 2**32 - 1}, "method_number must be 0, 1 or 2"),
    ("both", {"row_sums": 2}, "row_sums is shorter than num_cells"),
    ("both", {"cellcheck_column": 2, "method_number": 1}, "cellcheck_column is shorter than num_cells"),
    ("csr", {"num_cells": 2}, "indptr must hold num_cells + 1 entries"),
    ("csr", {"num_cells": 4, "row_sums": 4}, "indptr must hold num_cells + 1 entries"),
    ("csr", {"indptr": None}, "indptr must hold num_cells + 1 entries"),
    ("csr", {"indptr": [0, 2, 3, 5]}, "indptr[-1] lies outside data"),
    ("csr", {"indptr": [0, 2, 3, -1]}, "indptr[-1] lies outside data"),
    ("csr", {"normalized_data": 3}, "normalized_data is shorter than indptr[-1]"),
    ("csr", {"indptr": [0, 2, 10**6, 4]}, "indptr holds an entry beyond indptr[-1]"),
    ("csr", {"indptr": [0, 5, 3, 3]}, "indptr holds an entry beyond indptr[-1]"),
    ("csc", {"indices": [0, 1, 0, 3]}, "indices holds a cell number outside [0, num_cells)"),
    ("csc", {"indices": [0, -1, 0, 2]}, "indices holds a cell number outside [0, num_cells)"),
    ("csc", {"indices": [0, 1, 0]}, "indices is shorter than data"),
    ("csc", {"normalized_data": 3}, "normalized_data is shorter than data"),
]


def call_args(layout, changes):
    data, indices, indptr = small_csr() if layout == "csr" else small_csc()
    args = dict(data=data, indices=indices, indptr=indptr, cellcheck_column=None,
                normalized_data=garbage(4, np.float32), row_sums=garbage(3, np.uint64),
                num_cells=3, method_number=2, num_threads=4)
    sized = {"normalized_data": np.float32, "row_sums": np.uint64, "cellcheck_column": np.bool_}
    for key, value in changes.items():
        if key in sized and isinstance(value, int):
            value = garbage(value, sized[key]) if key != "cellcheck_column" else np.ones(value, np.bool_)
        elif isinstance(value, list) and key != "data":
            value = np.array(value, np.int32)
        args[key] = value
    return args


@pytest.mark.parametrize("method", [0, 2])
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("layout, changes, message",
                         [pytest.param(l, c, m, id=m[:24] + str(i)) for i, (l, c, m) in enumerate(BAD_CALLS)])
def test_invalid_sizes_and_methods(normalize, layout, changes, message, threads, method):
    """A refused call leaves every output as it was."""
    for name in ("csr", "csc") if layout == "both" else (layout,):
        args = call_args(name, {"method_number": method, **changes})
        args["num_threads"] = threads
        with pytest.raises(ValueError) as e:
            getattr(normalize, "normalize_" + name)(**args)
        assert str(e.value) == message
        assert (args["normalized_data"].view(np.uint8) == 0xA5).all()
        assert (args["row_sums"].view(np.uint8) == 0xA5).all()


def test_method_zero_takes_a_short_column(normalize):
    for name, totals in (("csr", [3, 3, 4]), ("csc", [4, 2, 4])):
        args = call_args(name, {"cellcheck_column": 2, "method_number": 0})
        getattr(normalize, "normalize_" + name)(**args)
        assert args["row_sums"].tolist() == totals


def test_empty_decreasing_rows(normalize):
    # A row whose end does not pass its start holds no values.
    data, indices, _ = small_csr()
    for threads in (1, 3):
        row_sums, out = run(normalize.normalize_csr, data, indices, np.array([0, 2, 1, 4], np.int32),
                            None, 3, 0, threads)
        assert row_sums[:2].tolist() == [3, 0]


def one_thread_walk(data, indptr, column, method, out):
    """(row_sums, out) of the CSR walk on one thread when rows may overlap: rows
    in order, pass after pass, each row reading what earlier rows left; `out`
    is the output as it starts, `data` itself when normalizing in place."""
    f32 = np.float32
    bounds = [(int(lo), int(hi) if hi > lo else int(lo)) for lo, hi in zip(indptr[:-1], indptr[1:])]
    num_cells = len(bounds)
    selected = np.ones(num_cells, bool) if column is None else column.view(np.uint8) != 0
    row_sums = np.zeros(num_cells, np.uint64)

    def total(r):
        lo, hi = bounds[r]
        return counts_of(data[lo:hi]).sum(dtype=np.uint64)

    def transform(r, factor):
        lo, hi = bounds[r]
        if hi > lo:
            out[lo:hi] = fast_log1pf_ref(data[lo:hi].astype(f32) * (factor / row_sums[r].astype(f32)))

    with np.errstate(all="ignore"):
        if method == 0:
            for r in range(num_cells):
                row_sums[r] = total(r)
                transform(r, f32(10000))
            return row_sums, out
        for r in range(num_cells):
            row_sums[r] = total(r)
        num_selected = f32(selected.sum())
        factor = f32(int(row_sums[selected].sum(dtype=np.uint64))) / num_selected
        sums = np.zeros(num_cells, np.float32)
        for r, (lo, hi) in enumerate(bounds):
            transform(r, factor)
            for v in out[lo:hi]:
                sums[r] = f32(sums[r] + v)
        if method == 2:
            new_total = f32(0)
            for v in sums[selected]:
                new_total = f32(new_total + v)
            new_factor = new_total / num_selected
            for r, (lo, hi) in enumerate(bounds):
                if hi > lo:
                    out[lo:hi] = out[lo:hi] * (new_factor / sums[r])
    return row_sums, out


def overlapping_rows(rng, shape, index_dtype):
    """(data, indptr) whose indptr falls, so later rows cover entries of earlier ones."""
    if shape == "the suite's own":
        return small_csr()[0], np.array([0, 2, 1, 4], index_dtype)
    nnz = 300
    indptr = rng.integers(0, nnz + 1, 41)
    indptr[-1] = nnz
    return rng.integers(1, 30, nnz).astype(np.float32), indptr.astype(index_dtype)


@pytest.mark.parametrize("in_place", [False, True])
@pytest.mark.parametrize("method", [0, 1, 2])
@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
@pytest.mark.parametrize("shape", ["the suite's own", "random"])
def test_overlapping_rows_as_on_one_thread(normalize, rng, shape, index_dtype, method, in_place):
    # A falling indptr lets rows of different shares cover the same entries;
    # every team size must write them as one thread does, row after row.
    data, indptr = overlapping_rows(rng, shape, index_dtype)
    num_cells = len(indptr) - 1
    column = column_of("mask", rng, num_cells) if method else None
    indices = np.zeros(len(data), index_dtype)

    def call(threads):
        out = data.copy() if in_place else garbage(len(data), np.float32)
        row_sums = garbage(num_cells, np.uint64)
        normalize.normalize_csr(out if in_place else data, indices, indptr, column, out, row_sums,
                                num_cells, method, threads)
        return row_sums, out

    start = data.copy() if in_place else garbage(len(data), np.float32)
    want_sums, want = one_thread_walk(start if in_place else data, indptr, column, method, start)
    first = call(1)
    np.testing.assert_array_equal(first[0], want_sums)
    assert_same_bits(first[1], want)
    for threads in (2, 3, 4, 5, 6, 7, 8, 100):
        row_sums, out = call(threads)
        np.testing.assert_array_equal(row_sums, first[0])
        assert_same_bits(out, first[1])


# ---------------------------------------------------------------------------
# Dispatch and binding.

def csr_call(normalize, **changes):
    args = call_args("csr", changes)
    return normalize.normalize_csr(**args)


@pytest.mark.parametrize("changes, error, message", [
    ({"data": np.ones(4, np.float16)}, TypeError, "Function call with ambiguous argument types"),
    ({"data": np.ones(4, np.int16)}, TypeError, "Function call with ambiguous argument types"),
    ({"data": np.ones((2, 2), np.float32)}, TypeError, "Function call with ambiguous argument types"),
    ({"data": [1.0, 2.0, 3.0, 4.0]}, TypeError, "Function call with ambiguous argument types"),
    ({"indices": np.zeros(4, np.uint32)}, TypeError, "Function call with ambiguous argument types"),
    ({"indices": np.zeros(4, np.int16)}, TypeError, "Function call with ambiguous argument types"),
    ({"indptr": np.array([0, 2, 3, 4], np.int64)}, ValueError,
     "Buffer dtype mismatch, expected 'const int' but got 'long'"),
    ({"indices": np.zeros(4, np.int64)}, ValueError,
     "Buffer dtype mismatch, expected 'const long long' but got 'int'"),
    ({"cellcheck_column": np.ones(3, np.int32)}, ValueError,
     "Buffer dtype mismatch, expected 'char' but got 'int'"),
    ({"normalized_data": np.zeros(4, np.float64)}, ValueError,
     "Buffer dtype mismatch, expected 'float' but got 'double'"),
    ({"row_sums": np.zeros(3, np.int64)}, ValueError,
     "Buffer dtype mismatch, expected 'unsigned long long' but got 'long'"),
    ({"row_sums": np.zeros((3, 1), np.uint64)}, ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ({"data": np.ones(4, ">f4")}, ValueError, "Big-endian buffer not supported on little-endian compiler"),
    ({"num_threads": -1}, OverflowError, "can't convert negative value to unsigned int"),
    ({"num_threads": 2**32}, OverflowError, "value too large to convert to unsigned int"),
    ({"method_number": -1}, OverflowError, "can't convert negative value to unsigned int"),
    ({"num_cells": -1}, OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
    ({"num_cells": None}, TypeError, "an integer is required"),
    ({"num_threads": "4"}, TypeError, "an integer is required"),
])
def test_binding_errors(normalize, changes, error, message):
    with pytest.raises(error) as e:
        csr_call(normalize, **changes)
    assert str(e.value) == message


@pytest.mark.parametrize("name", ["num_cells", "method_number", "num_threads"])
def test_scalars_of_64_bits_and_more(normalize, name):
    with pytest.raises(OverflowError):
        csr_call(normalize, **{name: 2**64})


def test_array_access(normalize):
    data, indices, indptr = small_csr()
    for a in (data, indices, indptr):
        a.flags.writeable = False
    csr_call(normalize, data=data, indices=indices, indptr=indptr)  # read-only inputs accepted
    for name, value in (("cellcheck_column", np.ones(3, np.bool_)),
                        ("normalized_data", np.zeros(4, np.float32)),
                        ("row_sums", np.zeros(3, np.uint64))):
        value.flags.writeable = False
        with pytest.raises(ValueError):
            csr_call(normalize, **{name: value})
    with pytest.raises(ValueError):
        csr_call(normalize, data=np.ones(8, np.float32)[::2])
    for dtype in (np.bool_, np.int8, np.uint8):
        csr_call(normalize, cellcheck_column=np.ones(3, dtype), method_number=1)


def test_arguments_by_position_and_keyword(normalize):
    args = call_args("csc", {})
    values = list(args.values())
    fn = normalize.normalize_csc
    with pytest.raises(TypeError, match=r"^normalize_csc\(\) takes exactly 9 positional arguments \(8 given\)$"):
        fn(*values[:8])
    with pytest.raises(TypeError, match=r"^normalize_csc\(\) takes exactly 9 positional arguments \(10 given\)$"):
        fn(*values, 1)
    with pytest.raises(TypeError, match=r"^normalize_csc\(\) got multiple values for keyword argument 'data'$"):
        fn(*values, data=values[0])
    with pytest.raises(TypeError, match=r"^normalize_csc\(\) got an unexpected keyword argument 'threads'$"):
        fn(*values[:8], threads=1)
    with pytest.raises(TypeError, match=r"^Expected at least 9 arguments, got 1$"):
        fn(values[0])
    with pytest.raises(TypeError, match=r"^Expected at least 9 arguments, got 0$"):
        fn(indices=values[1])
    fn(**args)
    by_keyword = args["row_sums"].copy()
    fn(*values)
    np.testing.assert_array_equal(args["row_sums"], by_keyword)
    # A float method_number truncates: 1.9 is method 1.
    out_a, out_b = garbage(4, np.float32), garbage(4, np.float32)
    fn(*values[:4], out_a, values[5], 3, 1.9, 4)
    fn(*values[:4], out_b, values[5], 3, 1, 4)
    assert_same_bits(out_a, out_b)


def test_signatures_and_subscript(normalize):
    keys = [f"{d}|{i}" for d in ("int", "unsigned int", "long long", "unsigned long long", "float", "double")
            for i in ("int", "long long")]
    assert sorted(n for n in dir(normalize) if not n.startswith("_")) == ["normalize_csc", "normalize_csr"]
    for fn in (normalize.normalize_csr, normalize.normalize_csc):
        assert list(fn.__signatures__) == keys
        with pytest.raises(KeyError):
            fn["float|unsigned int"]
    args = call_args("csr", {})
    normalize.normalize_csr(**args)
    again = call_args("csr", {})
    normalize.normalize_csr["float|int"](**again)
    assert_same_bits(again["normalized_data"], args["normalized_data"])
    np.testing.assert_array_equal(again["row_sums"], args["row_sums"])
    with pytest.raises(ValueError, match="expected 'const double' but got 'float'"):
        normalize.normalize_csr["double", "int"](**call_args("csr", {}))


# ---------------------------------------------------------------------------
# Start-up: the kernel entries bound from kernelkit.

@pytest.mark.parametrize("tamper, error", [
    ("del table['get_thread_offset_int64']",
     "ImportError: sorvel.{level}.kernelkit does not export expected C function get_thread_offset_int64"),
    ("table['get_thread_offset_int32'] = table['srand']",
     "TypeError: C function sorvel.{level}.kernelkit.get_thread_offset_int32 has wrong signature "
     "(expected thread_range (const view, uint32, uint32), got uint64 (uint64))"),
])
def test_import_binds_thread_offsets(level, tamper, error):
    code = textwrap.dedent(f"""
        import importlib
        kernelkit = importlib.import_module("sorvel.{level}.kernelkit")
        table = kernelkit.__native_table__
        {tamper}
        try:
            importlib.import_module("sorvel.{level}.normalize")
        except Exception as e:
            print(type(e).__name__ + ": " + str(e))
    """)
    result = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == error.format(level=level)


# ---------------------------------------------------------------------------
# Another Python thread writes an argument while a call runs without the
# interpreter lock: the call ends in a result or a ValueError and never reads
# or writes outside the arrays; once the argument holds its contents again,
# the call gives its first result.

def rewrite_call(normalize, layout, method, index_dtype):
    """The arguments of one call at 4 threads by name, the call, and the first
    out-of-range value of each array that holds positions."""
    rng = np.random.default_rng(47)
    num_cells, num_genes = 2000, 200
    data, indices, indptr = random_csr(rng, num_cells, num_genes, 0.1, np.float32, index_dtype)
    if layout == "csc":
        data, indices, indptr, _ = to_csc(data, indices, indptr, num_genes)
    a = dict(data=data, indices=indices, indptr=indptr,
             cellcheck_column=column_of("mask", rng, num_cells, np.uint8),
             normalized_data=garbage(len(data), np.float32), row_sums=garbage(num_cells, np.uint64))
    high = dict(indptr=len(data) + 1, indices=num_cells)
    fn = getattr(normalize, f"normalize_{layout}")
    call = lambda: fn(a["data"], a["indices"], a["indptr"], a["cellcheck_column"],
                      a["normalized_data"], a["row_sums"], num_cells, method, 4)
    return a, call, high, [a["normalized_data"], a["row_sums"]]


REWRITES = [("csr", "indptr"), ("csr", "data"), ("csr", "cellcheck_column"),
            ("csc", "indices"), ("csc", "data"), ("csc", "cellcheck_column")]


@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
@pytest.mark.parametrize("method", [0, 1, 2])
@pytest.mark.parametrize("layout, target", REWRITES, ids=["-".join(c) for c in REWRITES])
def test_argument_rewritten_during_the_call(normalize, layout, target, method, index_dtype):
    if target == "cellcheck_column" and method == 0:
        pytest.skip("method 0 does not read the column")
    a, call, high, outputs = rewrite_call(normalize, layout, method, index_dtype)
    with np.errstate(invalid="ignore", over="ignore"):
        assert_outlives_rewrites(call, a[target], bad_contents(a[target], high.get(target)),
                                 lambda: outputs, rounds=20)


@pytest.mark.parametrize("method", [0, 1, 2])
@pytest.mark.parametrize("layout", ["csr", "csc"])
def test_threads_sharing_outputs(normalize, layout, method):
    # Method 2 rescales the values it wrote in place, so shared outputs may end
    # as garbage; a call alone then mends them.
    _, call, _, outputs = rewrite_call(normalize, layout, method, np.int32)
    assert_outlives_sharing(call, lambda: outputs)
