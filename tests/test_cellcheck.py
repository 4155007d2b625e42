"""cellcheck: per-cell metrics and masks over CSR and CSC count matrices."""
import functools
import re

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import INDEX_TYPES, THREADS, VALUE_TYPES, garbage, load, random_csr
from rewrites import bad_contents, scaled, while_rewritten

KEYS = {np.int32: "int", np.uint32: "unsigned int", np.int64: "long long",
        np.uint64: "unsigned long long", np.float32: "float", np.float64: "double"}
TYPE_PAIRS = [pytest.param(v, i, id=f"{v.__name__}-{i.__name__}") for v in VALUE_TYPES for i in INDEX_TYPES]
FUNCTIONS = ("malat1_mask_csr", "malat1_mask_csr_check", "malat1_mask_csr_scan", "mito_mask_csr",
             "mito_mask_csc", "cellcheck_metrics_csr", "cellcheck_metrics_csc")


@pytest.fixture
def cc(level):
    return load(level, "cellcheck")


# ---------------------------------------------------------------------------
# Independent references (numpy).

def counts_of(data):
    """The 32-bit count of each stored value: low 32 bits of an integer, of a
    float's truncation to int64, 0 for a float without one."""
    data = np.asarray(data)
    if data.dtype.kind == "f":
        d = data.astype(np.float64)
        with np.errstate(invalid="ignore"):
            ok = np.abs(d) < 2.0 ** 63
        return np.where(ok, np.trunc(np.where(ok, d, 0)), 0).astype(np.int64).astype(np.uint32)
    return data.astype(np.uint32)


def reference(data, indices, indptr, mt_genes):
    """(num_counts, num_genes_per_cell, mito_fraction) of a CSR matrix."""
    n = len(indptr) - 1
    lengths = np.diff(indptr.astype(np.int64))
    rows = np.repeat(np.arange(n), lengths)
    lo = int(indptr[0])
    counts = counts_of(data[lo:lo + len(rows)]).astype(np.uint64)
    mito = counts * (np.asarray(mt_genes)[indices[lo:lo + len(rows)]] != 0)
    total, mt_total = np.zeros(n, np.uint64), np.zeros(n, np.uint64)
    np.add.at(total, rows, counts)
    np.add.at(mt_total, rows, mito)
    total, mt_total = total.astype(np.uint32), mt_total.astype(np.uint32)
    with np.errstate(invalid="ignore", divide="ignore"):
        frac = mt_total.astype(np.float32) / total.astype(np.float32)
    return total, lengths.astype(np.uint32), frac


def reference_mask(total, frac, bound):
    with np.errstate(invalid="ignore"):
        return ((total != 0) & ~(np.float32(bound) < frac)).astype(np.uint8)


# ---------------------------------------------------------------------------
# Matrices and calls.

def awkward_values(rng, dtype, k):
    """Counts with negatives, fractions, wrap-arounds and non-finite values."""
    if np.dtype(dtype).kind in "iu":
        info = np.iinfo(dtype)
        v = rng.integers(max(info.min, -3), 60, k).astype(dtype)
        big = rng.random(k) < 0.05
        v[big] = rng.integers(info.min, info.max, int(big.sum()), dtype=dtype, endpoint=True)
        return v
    v = rng.uniform(-3, 60, k)
    specials = np.array([np.nan, np.inf, -np.inf, 1e10, 2.0 ** 32 + 5, -2.0 ** 31, 3e9, -3e9, 1e19, 2.9, -1.5, 0.7])
    pick = rng.random(k) < 0.05
    v[pick] = rng.choice(specials, int(pick.sum()))
    return v.astype(dtype)


def matrix_pair(rng, num_cells, num_genes, density, dtype, index_dtype):
    """The same matrix as CSR and CSC arrays, values chosen to stress the count rule."""
    _, indices, indptr = random_csr(rng, num_cells, num_genes, density, np.float64, np.int64)
    data = awkward_values(rng, dtype, len(indices))
    csr = sp.csr_matrix((data, indices, indptr), shape=(num_cells, num_genes))
    csc = csr.tocsc()
    assert csc.dtype == data.dtype
    return ((csr.data, csr.indices.astype(index_dtype), csr.indptr.astype(index_dtype)),
            (csc.data, csc.indices.astype(index_dtype), csc.indptr.astype(index_dtype)))


def metrics(cc, form, arrays, mt_genes, num_cells, num_threads, extra=0):
    out = (garbage(num_cells + extra, np.uint32), garbage(num_cells + extra, np.uint32),
           garbage(num_cells + extra, np.float32))
    if form == "csc":
        out = (out[0][:num_cells],) + out[1:]
    assert getattr(cc, f"cellcheck_metrics_{form}")(*arrays, mt_genes, *out, num_threads) is None
    return out


def mito_mask(cc, form, arrays, mt_genes, bound, num_cells, num_threads):
    out = garbage(num_cells, np.uint8)
    assert getattr(cc, f"mito_mask_{form}")(*arrays, mt_genes, bound, out, num_threads) is None
    return out


def one_cell(values, mt_genes, dtype, index_dtype=np.int32):
    """A single cell whose entry g (gene g) holds values[g], as CSR and CSC arrays."""
    data = np.array(values).astype(dtype)
    n = len(data)
    csr = (data, np.arange(n, dtype=index_dtype), np.array([0, n], index_dtype))
    csc = (data, np.zeros(n, index_dtype), np.arange(n + 1, dtype=index_dtype))
    return csr, csc, np.asarray(mt_genes, np.uint8)


def assert_bits_equal(a, b):
    np.testing.assert_array_equal(np.asarray(a).view(np.uint32), np.asarray(b).view(np.uint32))


# ---------------------------------------------------------------------------
# Start-up.

def test_module_holds_the_seven_functions(cc, level):
    import sys
    assert f"sorvel.{level}.kernelkit" in sys.modules
    for name in FUNCTIONS:
        assert getattr(cc, name).__name__ == name
    assert not hasattr(cc, "np") and not hasattr(cc, "numpy")
    pairs = [f"{KEYS[v]}|{KEYS[i]}" for v in VALUE_TYPES for i in INDEX_TYPES]
    for name in FUNCTIONS[3:]:
        assert list(getattr(cc, name).__signatures__) == pairs
    for name in FUNCTIONS[:3]:
        assert list(getattr(cc, name).__signatures__) == ["int", "long long"]


# ---------------------------------------------------------------------------
# Metrics and mitochondrial masks against numpy, CSR against CSC.

@pytest.mark.parametrize("dtype, index_dtype", TYPE_PAIRS)
def test_metrics_and_masks_match_reference_on_every_path(cc, rng, dtype, index_dtype):
    num_cells, num_genes = 57, 23
    csr, csc = matrix_pair(rng, num_cells, num_genes, 0.3, dtype, index_dtype)
    mt_genes = (rng.random(num_genes) < 0.3).astype(np.uint8) * rng.choice([1, 2, 255], num_genes).astype(np.uint8)
    total, entries, frac = reference(*csr, mt_genes)
    bounds = (0.1, 0.0, -0.0, -1.0, 0.5, np.nan, np.inf)
    for num_threads in THREADS:
        for form, arrays in (("csr", csr), ("csc", csc)):
            num_counts, num_genes_per_cell, mito_fraction = metrics(cc, form, arrays, mt_genes, num_cells, num_threads)
            np.testing.assert_array_equal(num_counts, total)
            np.testing.assert_array_equal(num_genes_per_cell, entries)
            assert_bits_equal(mito_fraction, frac)
            for bound in bounds:
                mask = mito_mask(cc, form, arrays, mt_genes, bound, num_cells, num_threads)
                np.testing.assert_array_equal(mask, reference_mask(total, frac, bound), err_msg=f"{form} {bound}")


@pytest.mark.parametrize("form", ["csr", "csc"])
def test_large_uneven_matrix_is_the_same_for_every_thread_count(cc, rng, form):
    # A few very dense genes and cells, so the stored-entry split is uneven.
    m = sp.random(3000, 400, density=0.02, format="csr", random_state=rng,
                  data_rvs=lambda k: rng.integers(1, 30, k)).tolil()
    m[:, 7] = 5
    m[11, :] = 3
    m = m.tocsr().astype(np.float32)
    mt_genes = np.zeros(400, bool)
    mt_genes[[7, 100, 399]] = True
    total, entries, frac = reference(m.data, m.indices, m.indptr, mt_genes)
    arrays = (m if form == "csr" else m.tocsc())
    arrays = (arrays.data, arrays.indices, arrays.indptr)
    for num_threads in (1, 2, 3, 7, 8, 64, 1000):
        num_counts, num_genes_per_cell, mito_fraction = metrics(cc, form, arrays, mt_genes, 3000, num_threads)
        np.testing.assert_array_equal(num_counts, total)
        np.testing.assert_array_equal(num_genes_per_cell, entries)
        assert_bits_equal(mito_fraction, frac)
        mask = mito_mask(cc, form, arrays, mt_genes, 0.05, 3000, num_threads)
        np.testing.assert_array_equal(mask, reference_mask(total, frac, 0.05))


TWO_32 = 2 ** 32
COUNT_CASES = [
    # dtype, values of one cell (one gene each), mitochondrial genes, num_counts
    (np.int32, [5, -1], [0, 0], 4),
    (np.int32, [-1, 2], [1, 0], 1),
    (np.uint32, [2 ** 31, 2 ** 31], [0, 0], 0),
    (np.int64, [TWO_32 + 7, TWO_32], [0, 0], 7),
    (np.uint64, [5, TWO_32 - 5], [1, 0], 0),
    (np.uint64, [2 ** 64 - 1, 2 ** 63], [0, 0], TWO_32 - 1),
    (np.float32, [2.9, 0.7, -0.7, -0.0], [0, 0, 0, 0], 2),
    (np.float32, [-1.5, 3.0], [0, 0], 2),
    (np.float32, [1.0, -1.0], [1, 0], 0),
    (np.float32, [1e10, 2.0 ** 55], [0, 0], 10 ** 10 % TWO_32),
    (np.float32, [TWO_32 - 1, 9.0], [0, 0], 9),
    (np.float64, [TWO_32 + 5, -3.5], [0, 0], 2),
    (np.float64, [2.0 ** 63 - 1024, 3.0e9], [0, 0], (TWO_32 - 1024 + 3 * 10 ** 9) % TWO_32),
    (np.float64, [np.nan, np.inf, -np.inf, 2.0 ** 63, -2.0 ** 63, 1e19, 4.0], [0, 0, 0, 0, 0, 0, 1], 4),
    (np.float32, [np.nan, np.nan], [1, 1], 0),
    (np.uint32, [2 ** 24 + 1, 1], [1, 0], 2 ** 24 + 2),
]


@pytest.mark.parametrize("dtype, values, mt, expected", COUNT_CASES)
def test_count_of_each_value(cc, dtype, values, mt, expected):
    csr, csc, mt_genes = one_cell(values, mt, dtype)
    mito = counts_of(np.array(values).astype(dtype)).astype(np.uint64)[np.array(mt) != 0].sum() % TWO_32
    with np.errstate(invalid="ignore", divide="ignore"):
        frac = np.float32(mito) / np.float32(expected)
    for num_threads in (1, 2):
        for form, arrays in (("csr", csr), ("csc", csc)):
            num_counts, num_genes_per_cell, mito_fraction = metrics(cc, form, arrays, mt_genes, 1, num_threads)
            assert num_counts[0] == expected
            assert num_genes_per_cell[0] == len(values)
            assert_bits_equal(mito_fraction, [frac])


def test_zero_and_only_mitochondrial_cells(cc):
    # cells: empty, only stored zeros, no mitochondrial counts, only mitochondrial ones
    m = sp.csr_matrix((np.r_[0, 0, 3, 4, 6].astype(np.int32), [0, 2, 0, 2, 1], [0, 0, 2, 4, 5]), shape=(4, 3))
    mt_genes = np.array([0, 1, 0], np.uint8)
    for form, arrays in (("csr", m), ("csc", m.tocsc())):
        for num_threads in (1, 3):
            arrays_ = (arrays.data, arrays.indices, arrays.indptr)
            num_counts, num_genes_per_cell, mito_fraction = metrics(cc, form, arrays_, mt_genes, 4, num_threads)
            np.testing.assert_array_equal(num_counts, [0, 0, 7, 6])
            np.testing.assert_array_equal(num_genes_per_cell, [0, 2, 2, 1])
            np.testing.assert_array_equal(mito_fraction, [np.nan, np.nan, 0.0, 1.0])
            np.testing.assert_array_equal(mito_mask(cc, form, arrays_, mt_genes, 0.0, 4, num_threads), [0, 0, 1, 0])


@pytest.mark.parametrize("form", ["csr", "csc"])
def test_fraction_equal_to_bound_passes(cc, form):
    # 1 of 4 and 1 of 10 mitochondrial counts against bounds 0.25 and 0.1
    m = sp.csr_matrix(np.array([[1, 3, 0], [1, 0, 9]], np.uint32))
    arrays = m if form == "csr" else m.tocsc()
    arrays = (arrays.data, arrays.indices, arrays.indptr)
    mt_genes = np.array([1, 0, 0], bool)
    np.testing.assert_array_equal(mito_mask(cc, form, arrays, mt_genes, 0.25, 2, 2), [1, 1])
    np.testing.assert_array_equal(mito_mask(cc, form, arrays, mt_genes, 0.1, 2, 2), [0, 1])
    np.testing.assert_array_equal(mito_mask(cc, form, arrays, mt_genes, np.float32(0.1) * 0.999, 2, 2), [0, 0])


def test_same_cell_twice_in_a_column_counts_twice(cc):
    data, indices, indptr = np.array([2, 3, 4], np.int64), np.array([1, 1, 0], np.int64), np.array([0, 2, 3], np.int64)
    mt_genes = np.array([1, 0], np.uint8)
    for num_threads in (1, 2):
        num_counts, num_genes_per_cell, mito_fraction = metrics(cc, "csc", (data, indices, indptr), mt_genes, 2, num_threads)
        np.testing.assert_array_equal(num_counts, [4, 5])
        np.testing.assert_array_equal(num_genes_per_cell, [1, 2])
        np.testing.assert_array_equal(mito_fraction, [0.0, 1.0])


# ---------------------------------------------------------------------------
# Shapes at the edges, and what is left unwritten.

@pytest.mark.parametrize("num_threads", [0, 1, 2, 8])
def test_no_cells_writes_nothing(cc, num_threads):
    empty32 = np.zeros(0, np.int32)
    for form in ("csr", "csc"):
        indptr = np.zeros(1 if form == "csr" else 3, np.int32)
        out = [garbage(4, np.uint32), garbage(4, np.uint32), garbage(4, np.float32)]
        if form == "csc":
            out[0] = out[0][:0]
        before = [o.copy() for o in out]
        mt_genes = np.zeros(2, np.uint8)
        getattr(cc, f"cellcheck_metrics_{form}")(empty32, empty32, indptr, mt_genes, *out, num_threads)
        for o, b in zip(out, before):
            np.testing.assert_array_equal(o.view(np.uint8), b.view(np.uint8))
        mask = garbage(0 if form == "csc" else 3, np.uint8)
        getattr(cc, f"mito_mask_{form}")(empty32, empty32, indptr, mt_genes, 0.5, mask, num_threads)
        assert (mask == 0xA5).all()
    for name in FUNCTIONS[:3]:
        mask = garbage(3, np.uint8)
        result = getattr(cc, name)(empty32, np.zeros(1, np.int32), 0, mask, num_threads)
        assert result == ((True, True) if name.endswith("check") else None)
        assert (mask == 0xA5).all()


def test_csc_without_genes_gives_empty_cells(cc):
    empty = np.zeros(0, np.int32)
    for num_threads in (1, 8):
        num_counts, num_genes_per_cell, mito_fraction = metrics(cc, "csc", (empty, empty, np.zeros(1, np.int32)), np.zeros(0, np.uint8), 5, num_threads)
        np.testing.assert_array_equal(num_counts, 0)
        np.testing.assert_array_equal(num_genes_per_cell, 0)
        assert np.isnan(mito_fraction).all()


def test_outputs_past_the_cells(cc, rng):
    csr, csc = matrix_pair(rng, 20, 10, 0.4, np.int32, np.int32)
    mt_genes = np.ones(10, np.uint8)
    for num_threads in (1, 4):
        out = metrics(cc, "csr", csr, mt_genes, 20, num_threads, extra=3)
        for o in out:
            assert (o[20:].view(np.uint8) == 0xA5).all()
        # The serial CSC form counts into the whole of num_genes_per_cell.
        out = metrics(cc, "csc", csc, mt_genes, 20, num_threads, extra=3)
        tail = out[1][20:]
        assert (tail == 0).all() if num_threads == 1 else (tail.view(np.uint8) == 0xA5).all()
        assert (out[2][20:].view(np.uint8) == 0xA5).all()
        mask = garbage(25, np.uint8)
        cc.mito_mask_csr(*csr, mt_genes, 0.5, mask, num_threads)
        assert (mask[20:] == 0xA5).all()
        for name in FUNCTIONS[:3]:
            mask = garbage(25, np.uint8)
            getattr(cc, name)(csr[1], csr[2], 3, mask, num_threads)
            assert (mask[20:] == 0xA5).all() and set(mask[:20]) <= {0, 1}


def test_indptr_offsets_as_the_caller_gave_them(cc):
    # Row 0 starts at offset 2 (entries 0 and 1 are never read); row 1 ends
    # before it starts, so it holds nothing and reads nothing.
    data = np.array([1000, 1000, 3, 4, 5], np.int32)
    indices = np.array([99, 99, 0, 1, 2], np.int32)
    indptr = np.array([2, 4, 3, 5], np.int32)
    mt_genes = np.array([1, 0, 0], np.uint8)
    for num_threads in (1, 3):
        num_counts, num_genes_per_cell, mito_fraction = metrics(cc, "csr", (data, indices, indptr), mt_genes, 3, num_threads)
        np.testing.assert_array_equal(num_counts, [7, 0, 9])
        np.testing.assert_array_equal(num_genes_per_cell, [2, 0, 2])
        np.testing.assert_array_equal(mito_mask(cc, "csr", (data, indices, indptr), mt_genes, 0.5, 3, num_threads), [1, 0, 1])
        csc_counts = metrics(cc, "csc", (data, np.array([0, 0, 0, 1, 0], np.int32), indptr), mt_genes, 2, num_threads)[0]
        np.testing.assert_array_equal(csc_counts, [3 + 5, 4 + 4])
        for name in FUNCTIONS[:3]:
            mask = garbage(3, np.uint8)
            getattr(cc, name)(indices, indptr, 99, mask, num_threads)
            np.testing.assert_array_equal(mask, [0, 0, 0])


# ---------------------------------------------------------------------------
# MALAT1 masks and the format check.

def fresh_flags(indices, indptr):
    """scipy's canonical-format flags of a freshly built matrix."""
    m = sp.csr_matrix((np.ones(len(indices)), indices, indptr), shape=(len(indptr) - 1, 50))
    return m.has_canonical_format, m.has_sorted_indices


MALAT1_CASES = [
    # rows (column indices per row), MALAT1_index, expected mask of search, of scan and check
    ([[1, 3, 9], [], [3], [2, 4]], 3, [1, 0, 1, 0], [1, 0, 1, 0]),
    ([[3, 3], [3]], 3, [1, 1], [1, 1]),
    ([[5, 2], [1]], 2, [0, 0], [1, 0]),
    ([[7, 3]], 3, [0], [1]),
    ([[7, 3]], 7, [0], [1]),
    ([[5], [2]], 5, [1, 0], [1, 0]),
    ([[0, 1, 2], [4, 5]], -1, [0, 0], [0, 0]),
    ([[1, 2, 2, 8], [6, 6, 6]], 6, [0, 1], [0, 1]),
    ([[4, 9, 1, 12, 30]], 12, [1], [1]),
]


@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
@pytest.mark.parametrize("rows, MALAT1_index, searched, scanned", MALAT1_CASES)
def test_malat1_masks_and_format_flags(cc, index_dtype, rows, MALAT1_index, searched, scanned):
    indices = np.array([c for r in rows for c in r], index_dtype)
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(index_dtype)
    flags = fresh_flags(indices, indptr)
    for num_threads in (0, 1, 2, 8):
        for name, expected in (("malat1_mask_csr", searched), ("malat1_mask_csr_scan", scanned),
                               ("malat1_mask_csr_check", scanned)):
            mask = garbage(len(rows), np.uint8)
            result = getattr(cc, name)(indices, indptr, MALAT1_index, mask, num_threads)
            np.testing.assert_array_equal(mask, expected, err_msg=name)
            assert result == (flags if name.endswith("check") else None)


@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
def test_malat1_masks_agree_on_random_matrices(cc, rng, index_dtype):
    _, indices, indptr = random_csr(rng, 400, 60, 0.2, np.float32, index_dtype)
    expected = np.array([(indices[a:b] == 17).any() for a, b in zip(indptr[:-1], indptr[1:])], np.uint8)
    assert 0 < expected.sum() < 400
    shuffled = indices.copy()
    for a, b in zip(indptr[:-1], indptr[1:]):
        rng.shuffle(shuffled[a:b])
    duplicated = indices.copy()
    duplicated[indptr[5] + 1] = duplicated[indptr[5]]
    for num_threads in (1, 2, 5, 64):
        for name in FUNCTIONS[:3]:
            mask = garbage(400, np.uint8)
            result = getattr(cc, name)(indices, indptr, 17, mask, num_threads)
            np.testing.assert_array_equal(mask, expected)
            if name.endswith("check"):
                assert result == (True, True) == fresh_flags(indices, indptr)
        mask = garbage(400, np.uint8)
        assert cc.malat1_mask_csr_check(shuffled, indptr, 17, mask, num_threads) == (False, False) == fresh_flags(shuffled, indptr)
        np.testing.assert_array_equal(mask, expected)
        assert cc.malat1_mask_csr_check(duplicated, indptr, 17, mask, num_threads) == (False, True) == fresh_flags(duplicated, indptr)


# ---------------------------------------------------------------------------
# Invalid input: ValueError naming the argument, outputs left as they were.

def _csr_ok():
    # 3 cells, 4 genes
    return (np.array([1, 2, 3, 4], np.float32), np.array([0, 3, 1, 2], np.int32), np.array([0, 2, 2, 4], np.int32))


def _csc_ok():
    # 4 genes, 3 cells
    return (np.array([1, 2, 3, 4], np.float32), np.array([0, 2, 1, 0], np.int32), np.array([0, 1, 2, 4, 4], np.int32))


BAD_INPUT = [
    # form, what to change, message
    ("csr", {"indptr": np.zeros(0, np.int32)}, "indptr must hold at least one entry"),
    ("csr", {"indptr": None}, "indptr must hold at least one entry"),
    ("csr", {"indptr": np.array([0, 2, 2, 5], np.int32)}, "indptr[-1] lies outside data"),
    ("csr", {"indptr": np.array([0, 2, -3, -1], np.int32)}, "indptr[-1] is negative"),
    ("csr", {"data": None}, "indptr[-1] lies outside data"),
    ("csr", {"indices": np.array([0, 1, 2], np.int32)}, "indptr[-1] lies outside indices"),
    ("csr", {"indptr": np.array([0, 3, 9, 4], np.int32)}, "indptr holds an offset outside [0, indptr[-1]]"),
    ("csr", {"indptr": np.array([0, -4, -2, 4], np.int32)}, "indptr holds an offset outside [0, indptr[-1]]"),
    ("csr", {"indices": np.array([0, 3, 1, 4], np.int32)}, "indices holds a gene index outside [0, len(mt_genes))"),
    ("csr", {"indices": np.array([0, -1, 1, 2], np.int32)}, "indices holds a gene index outside [0, len(mt_genes))"),
    ("csr", {"mt_genes": None}, "indices holds a gene index outside [0, len(mt_genes))"),
    ("csr", {"short": 2}, "is shorter than len(indptr) - 1"),
    ("csc", {"indptr": np.zeros(0, np.int32)}, "indptr must hold at least one entry"),
    ("csc", {"indptr": np.array([0, 1, 2, 4, 7], np.int32)}, "indptr[-1] lies outside data"),
    ("csc", {"indptr": np.array([0, 6, 2, 4, 4], np.int32)}, "indptr holds an offset outside [0, indptr[-1]]"),
    ("csc", {"indices": np.array([0, 2, 3, 0], np.int32)}, "indices holds a cell index outside"),
    ("csc", {"indices": np.array([0, 2, -1, 0], np.int32)}, "indices holds a cell index outside"),
    ("csc", {"mt_genes": np.zeros(3, np.uint8)}, "mt_genes is shorter than len(indptr) - 1"),
    ("csc", {"short": 2}, "is shorter than num_counts"),
]


@pytest.mark.parametrize("form, change, message", BAD_INPUT)
@pytest.mark.parametrize("num_threads", [1, 3])
def test_invalid_input_raises_and_writes_nothing(cc, form, change, message, num_threads):
    data, indices, indptr = _csr_ok() if form == "csr" else _csc_ok()
    args = {"data": data, "indices": indices, "indptr": indptr, "mt_genes": np.array([1, 0, 0, 1], np.uint8)}
    change = dict(change)
    short = change.pop("short", None)
    args.update(change)
    num_cells = 3
    out = [garbage(num_cells, np.uint32), garbage(num_cells, np.uint32), garbage(num_cells, np.float32)]
    mask = garbage(num_cells, np.uint8)
    if short is not None:
        out[1] = out[1][:short]
        mask = mask[:short]
    saved = [o.copy() for o in out] + [mask.copy()]
    with pytest.raises(ValueError, match=re.escape(message)):
        getattr(cc, f"cellcheck_metrics_{form}")(**args, num_counts=out[0], num_genes_per_cell=out[1],
                                                 mito_fraction=out[2], num_threads=num_threads)
    if short is None or form == "csr":
        with pytest.raises(ValueError):
            getattr(cc, f"mito_mask_{form}")(**args, max_mito_fraction=0.5, mito_mask=mask, num_threads=num_threads)
    for o, s in zip(out + [mask], saved):
        np.testing.assert_array_equal(o.view(np.uint8), s.view(np.uint8))


@pytest.mark.parametrize("indptr, mask_size, message", [
    (np.zeros(0, np.int32), 3, "indptr must hold at least one entry"),
    (None, 3, "indptr must hold at least one entry"),
    (np.array([0, 2, 5], np.int32), 3, "indptr[-1] lies outside indices"),
    (np.array([0, 5, 3], np.int32), 3, "indptr holds an offset outside"),
    (np.array([0, 1, 3], np.int32), 1, "MALAT1_mask is shorter than len(indptr) - 1"),
])
@pytest.mark.parametrize("name", FUNCTIONS[:3])
def test_malat1_invalid_input(cc, name, indptr, mask_size, message):
    mask = garbage(mask_size, np.uint8)
    for num_threads in (1, 2):
        with pytest.raises(ValueError, match=re.escape(message)):
            getattr(cc, name)(np.array([1, 2, 3], np.int32), indptr, 2, mask, num_threads)
        assert (mask == 0xA5).all()


# ---------------------------------------------------------------------------
# Dispatch and argument binding.

def _mito_args():
    data, indices, indptr = _csr_ok()
    # cell 0: 1 of 3 counts mitochondrial, cell 1 empty, cell 2 none mitochondrial
    return [data, indices, indptr, np.array([1, 0, 0, 0], np.uint8), 0.5, garbage(3, np.uint8), 2]


def test_argument_count_and_keyword_errors(cc):
    args = _mito_args()
    with pytest.raises(TypeError, match=r"^Expected at least 7 arguments, got 0$"):
        cc.mito_mask_csr()
    with pytest.raises(TypeError, match=r"^Expected at least 8 arguments, got 1$"):
        cc.cellcheck_metrics_csc(args[0])
    with pytest.raises(TypeError, match=r"^mito_mask_csr\(\) takes exactly 7 positional arguments \(2 given\)$"):
        cc.mito_mask_csr(*args[:2])
    with pytest.raises(TypeError, match=r"^mito_mask_csr\(\) takes exactly 7 positional arguments \(8 given\)$"):
        cc.mito_mask_csr(*args, 1)
    with pytest.raises(TypeError, match=r"^malat1_mask_csr\(\) takes exactly 5 positional arguments \(1 given\)$"):
        cc.malat1_mask_csr(args[1])
    with pytest.raises(TypeError, match=r"^mito_mask_csr\(\) takes exactly 7 positional arguments \(4 given\)$"):
        cc.mito_mask_csr(*args[:4], mito_mask=args[5], num_threads=1)
    metrics_args = [*_csr_ok(), np.ones(4, np.uint8), garbage(3, np.uint32), garbage(3, np.uint32), garbage(3, np.float32), 1]
    with pytest.raises(TypeError, match=r"^cellcheck_metrics_csr\(\) got multiple values for keyword argument 'data'$"):
        cc.cellcheck_metrics_csr(*metrics_args, data=args[0])
    with pytest.raises(TypeError, match=r"^mito_mask_csc\(\) got an unexpected keyword argument 'threads'$"):
        cc.mito_mask_csc(*_csc_ok(), np.ones(4, np.uint8), 0.5, garbage(3, np.uint8), threads=1)


def test_keywords_in_any_order_match_positional(cc):
    args = _mito_args()
    names = ["data", "indices", "indptr", "mt_genes", "max_mito_fraction", "mito_mask", "num_threads"]
    cc.mito_mask_csr(*args)
    expected = args[5].copy()
    args[5][:] = 0xA5
    cc.mito_mask_csr(**dict(reversed(list(zip(names, args)))))
    np.testing.assert_array_equal(args[5], expected)
    args[5][:] = 0xA5
    cc.mito_mask_csr(args[0], mito_mask=args[5], indptr=args[2], num_threads=1, indices=args[1],
                     max_mito_fraction=0.5, mt_genes=args[3])
    np.testing.assert_array_equal(args[5], expected)


@pytest.mark.parametrize("name", FUNCTIONS[3:])
@pytest.mark.parametrize("position, bad", [
    (0, [1.0, 2.0]), (0, np.ones(3, np.int16)), (0, np.ones((2, 2), np.float32)), (0, np.ones(3, bool)),
    (1, np.ones(3, np.uint32)), (1, np.ones(3, np.float64)), (1, object()),
])
def test_unrecognised_data_or_indices_is_ambiguous(cc, name, position, bad):
    args = list(_csr_ok())
    args[position] = bad
    with pytest.raises(TypeError, match=r"^Function call with ambiguous argument types$"):
        getattr(cc, name)(*args, None, None, None, None, 1)


@pytest.mark.parametrize("name", FUNCTIONS[:3])
@pytest.mark.parametrize("bad", [np.ones(3, np.float64), np.ones(3, np.uint32), [1, 2], np.ones((1, 3), np.int32)])
def test_unrecognised_malat1_indices_has_no_signature(cc, name, bad):
    with pytest.raises(TypeError, match=r"^No matching signature found$"):
        getattr(cc, name)(bad, np.array([0, 3], np.int32), 1, garbage(1, np.uint8), 1)


def test_none_counts_as_int32(cc):
    # None data with int64 indices selects "int|long long": indptr must then be int64.
    mask = garbage(2, np.uint8)
    cc.mito_mask_csr(None, np.zeros(0, np.int64), np.zeros(3, np.int64), None, 0.5, mask, 2)
    np.testing.assert_array_equal(mask, [0, 0])
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        cc.mito_mask_csr(None, np.zeros(0, np.int64), np.zeros(3, np.int32), None, 0.5, mask, 2)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        cc.malat1_mask_csr(None, np.zeros(3, np.int64), 0, mask, 2)
    cc.malat1_mask_csr(None, np.zeros(3, np.int32), 0, mask, 2)


@pytest.mark.parametrize("dtype", VALUE_TYPES)
def test_buffer_checks_of_the_variant(cc, dtype):
    data, indices, indptr = (a.astype(t) for a, t in zip(_csr_ok(), (dtype, np.int32, np.int32)))
    mt_genes, mask = np.array([1, 0, 0, 0], np.uint8), garbage(3, np.uint8)
    with pytest.raises(ValueError, match=r"^Buffer dtype mismatch, expected 'const int' but got"):
        cc.mito_mask_csr(data, indices, indptr.astype(np.int64), mt_genes, 0.5, mask, 2)
    with pytest.raises(ValueError, match=r"^Buffer dtype mismatch, expected 'const long long' but got"):
        cc.mito_mask_csc(data, indices.astype(np.int64), indptr, mt_genes, 0.5, mask, 2)
    with pytest.raises(ValueError, match=r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$"):
        cc.mito_mask_csr(data, indices, indptr[None], mt_genes, 0.5, mask, 2)
    with pytest.raises(ValueError, match=r"^Buffer not C contiguous\.$|ndarray is not C-contiguous"):
        cc.mito_mask_csr(np.repeat(data, 2)[::2], indices, indptr, mt_genes, 0.5, mask, 2)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        cc.cellcheck_metrics_csr(data, indices, indptr, mt_genes, garbage(3, np.int32), garbage(3, np.uint32), garbage(3, np.float32), 2)
    read_only = mt_genes.copy()
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        cc.mito_mask_csr(data, indices, indptr, read_only, 0.5, mask, 2)
    with pytest.raises(ValueError, match="read-only"):
        cc.cellcheck_metrics_csc(data, indices, np.array([0, 1, 2, 4, 4], np.int32), read_only,
                                 garbage(3, np.uint32), garbage(3, np.uint32), garbage(3, np.float32), 2)
    for ro in (data, indices, indptr):
        ro.flags.writeable = False
    for mt in (mt_genes.view(bool), mt_genes.view(np.int8)):
        cc.mito_mask_csr(data, indices, indptr, mt, 0.5, mask.view(bool), 2)
        np.testing.assert_array_equal(mask, [1, 0, 1])
        mask[:] = 0xA5


@pytest.mark.parametrize("value, error, message", [
    (-1, OverflowError, r"^can't convert negative value to unsigned int$"),
    (2 ** 32, OverflowError, r"^value too large to convert to unsigned int$"),
    (2 ** 64 - 1, OverflowError, r"^value too large to convert to unsigned int$"),
    (2 ** 64, OverflowError, None),
    ("2", TypeError, r"^an integer is required$"),
    (2.9, None, None), (True, None, None), (np.int64(3), None, None),
])
def test_num_threads_conversion(cc, value, error, message):
    args = _mito_args()
    args[-1] = value
    if error is None:
        cc.mito_mask_csr(*args)
        assert set(args[5]) <= {0, 1}
        return
    with pytest.raises(error, match=message) as info:
        cc.mito_mask_csr(*args)
    if message is None:
        assert "unsigned int" not in str(info.value)
    assert (args[5] == 0xA5).all()


@pytest.mark.parametrize("index_dtype, value, error, message", [
    (np.int32, 2 ** 31, OverflowError, r"^value too large to convert to int$"),
    (np.int32, -2 ** 31 - 1, OverflowError, r"^value too large to convert to int$"),
    (np.int32, 2 ** 60 - 1, OverflowError, r"^value too large to convert to int$"),
    (np.int32, 2 ** 60, OverflowError, None),
    (np.int32, -2 ** 70, OverflowError, None),
    (np.int64, 2 ** 63, OverflowError, None),
    (np.int32, "3", TypeError, r"^an integer is required$"),
    (np.int32, -2 ** 31, None, None),
    (np.int64, 2 ** 31, None, None),
    (np.int32, 2.9, None, None),
])
def test_malat1_index_conversion(cc, index_dtype, value, error, message):
    indices, indptr = np.array([1, 2, 3], index_dtype), np.array([0, 2, 3], index_dtype)
    mask = garbage(2, np.uint8)
    if error is None:
        cc.malat1_mask_csr_scan(indices, indptr, value, mask, 1)
        np.testing.assert_array_equal(mask, [int(value) == 2, 0])
        return
    with pytest.raises(error, match=message) as info:
        cc.malat1_mask_csr_scan(indices, indptr, value, mask, 1)
    if message is None:
        assert "value too large to convert to int" != str(info.value)
    assert (mask == 0xA5).all()


def test_max_mito_fraction_conversion(cc):
    args = _mito_args()
    args[4] = "0.5"
    with pytest.raises(TypeError):
        cc.mito_mask_csr(*args)
    assert (args[5] == 0xA5).all()

    class Half:
        def __float__(self):
            return 0.5
    args[4] = Half()
    cc.mito_mask_csr(*args)
    np.testing.assert_array_equal(args[5], [1, 0, 1])


def test_failures_name_the_function_and_release_buffers(cc, level):
    args = _mito_args()
    args[-1] = -1
    with pytest.raises(OverflowError) as info:
        cc.mito_mask_csc(*args)
    names = [entry.name for entry in info.traceback]
    assert f"sorvel.{level}.cellcheck.mito_mask_csc" in names
    data, indices, indptr = _csr_ok()
    with pytest.raises(ValueError) as info:
        cc.cellcheck_metrics_csr(data, indices, indptr, np.ones(2, np.uint8), garbage(3, np.uint32),
                                 garbage(3, np.uint32), garbage(3, np.float32), 2)
    assert f"sorvel.{level}.cellcheck.cellcheck_metrics_csr" in [entry.name for entry in info.traceback]
    # No buffer stays exported: every array can be resized by its owner.
    for a in args[:4] + [args[5], data, indices, indptr]:
        if isinstance(a, np.ndarray):
            a.resize(a.size + 1, refcheck=False)


# ---------------------------------------------------------------------------
# CSC matrices with more cells than one band of per-cell sums: columns are
# walked band by band, and columns out of cell order (or repeating a cell) must
# still add every entry once.

def coo_reference(data, cells, indptr, mt_genes, num_cells):
    genes = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
    counts = counts_of(data).astype(np.uint64)
    total, mt_total = np.zeros(num_cells, np.uint64), np.zeros(num_cells, np.uint64)
    np.add.at(total, cells, counts)
    np.add.at(mt_total, cells, counts * np.asarray(mt_genes)[genes])
    total, mt_total = total.astype(np.uint32), mt_total.astype(np.uint32)
    with np.errstate(invalid="ignore", divide="ignore"):
        frac = mt_total.astype(np.float32) / total.astype(np.float32)
    return total, np.bincount(cells, minlength=num_cells).astype(np.uint32), frac


def many_cells_csc(rng, order, index_dtype, dtype=np.float32):
    num_cells, num_genes = 150_001, 70
    m = sp.random(num_cells, num_genes, density=0.01, format="csc", random_state=rng)
    m = sp.hstack([m, sp.csc_matrix(np.ones((num_cells, 1)))], format="csc")  # a column of every cell
    data = awkward_values(rng, dtype, m.nnz)
    cells, indptr = m.indices.astype(np.int64), m.indptr.astype(np.int64)
    for g in range(num_genes + 1):
        column = cells[indptr[g]:indptr[g + 1]]
        if order == "reversed":
            column[:] = column[::-1].copy()
        elif order == "shuffled":
            rng.shuffle(column)
            column[len(column) // 2:] = column[: len(column) - len(column) // 2]  # cells twice
    mt_genes = np.zeros(num_genes + 1, np.uint8)
    mt_genes[[0, 33, num_genes]] = 1
    return data, cells.astype(index_dtype), indptr.astype(index_dtype), mt_genes, num_cells


@pytest.mark.parametrize("order, dtype", [("sorted", v) for v in VALUE_TYPES]
                         + [("reversed", np.float32), ("shuffled", np.float32)])
@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
def test_csc_with_many_cells_in_any_column_order(cc, rng, order, dtype, index_dtype):
    # Long runs of each column take the entries eight at a time where they can.
    data, cells, indptr, mt_genes, n = many_cells_csc(rng, order, index_dtype, dtype)
    total, entries, frac = coo_reference(data, cells.astype(np.int64), indptr.astype(np.int64), mt_genes, n)
    for num_threads in (1, 3, 8):
        num_counts, num_genes_per_cell, mito_fraction = metrics(
            cc, "csc", (data, cells, indptr), mt_genes, n, num_threads)
        np.testing.assert_array_equal(num_counts, total)
        np.testing.assert_array_equal(num_genes_per_cell, entries)
        assert_bits_equal(mito_fraction, frac)
        mask = mito_mask(cc, "csc", (data, cells, indptr), mt_genes, 0.05, n, num_threads)
        np.testing.assert_array_equal(mask, reference_mask(total, frac, 0.05))


@pytest.mark.parametrize("bad_cell", [150_001, -1, 2**32 + 7, -(2**63) + 7])
@pytest.mark.parametrize("place", ["last", "first band"])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_csc_with_many_cells_bad_cell_in_a_late_band(cc, rng, bad_cell, place, num_threads):
    data, cells, indptr, mt_genes, n = many_cells_csc(rng, "sorted", np.int64)
    # Among the last cells of a column, where the walk has passed every band
    # before it, or early in a column, inside a block of eight.
    at = indptr[41] - 1 if place == "last" else indptr[41] + 11
    cells[at] = bad_cell
    data[at - 5:at + 5] = 1  # plain counts around it, so its block is not refused for them
    out = [garbage(n, np.uint32), garbage(n, np.uint32), garbage(n, np.float32)]
    mask = garbage(n, np.uint8)
    with pytest.raises(ValueError, match=re.escape("indices holds a cell index outside")):
        cc.cellcheck_metrics_csc(data, cells, indptr, mt_genes, *out, num_threads)
    with pytest.raises(ValueError, match=re.escape("indices holds a cell index outside")):
        cc.mito_mask_csc(data, cells, indptr, mt_genes, 0.05, mask, num_threads)
    np.testing.assert_array_equal(out[0], garbage(n, np.uint32))
    np.testing.assert_array_equal(mask, garbage(n, np.uint8))


# ---------------------------------------------------------------------------
# Arguments another thread writes during the call. The kernels run without the
# interpreter lock; whatever is written meanwhile, a call ends in a result or
# an exception, and once the writes stop it gives the reference result again.

QC_CELLS, QC_GENES, QC_MALAT1 = 50_000, 2_000, 1_234


@functools.lru_cache(maxsize=None)
def qc_matrix():
    """50,000 cells x 2,000 genes, CSR, with the first 13 genes mitochondrial:
    over CSC they all fall in the first share's columns."""
    rng = np.random.default_rng(34)
    m = sp.random(QC_CELLS, QC_GENES, density=0.01, format="csr", random_state=rng,
                  data_rvs=lambda k: rng.integers(1, 30, k)).astype(np.float32)
    m.sort_indices()
    mt_genes = np.zeros(QC_GENES, np.uint8)
    mt_genes[:13] = 1
    return m, mt_genes


def qc_case(cc, name, part, num_threads):
    m, mt_genes = qc_matrix()
    mt_genes = mt_genes.copy()
    form = "csc" if name.endswith("csc") else "csr"
    x = m if form == "csr" else m.tocsc()
    data, indices, indptr = x.data.copy(), x.indices.copy(), x.indptr.copy()
    total, entries, frac = reference(m.data, m.indices, m.indptr, mt_genes)
    fn = getattr(cc, name)
    if name.startswith("malat1"):
        mask = garbage(QC_CELLS, np.uint8)
        expected = (m[:, [QC_MALAT1]].getnnz(axis=1) > 0).astype(np.uint8)

        def call():
            fn(indices, indptr, QC_MALAT1, mask, num_threads)
            return mask
    elif name.startswith("mito"):
        mask = garbage(QC_CELLS, np.uint8)
        expected = reference_mask(total, frac, 0.05)

        def call():
            fn(data, indices, indptr, mt_genes, 0.05, mask, num_threads)
            return mask
    else:
        out = (garbage(QC_CELLS, np.uint32), garbage(QC_CELLS, np.uint32), garbage(QC_CELLS, np.float32))
        expected = (total, entries, frac)

        def call():
            fn(data, indices, indptr, mt_genes, *out, num_threads)
            return out
    target, high = {"mt_genes": (mt_genes, None), "indptr": (indptr, len(data) + 1),
                    "indices": (indices, QC_GENES if form == "csr" else QC_CELLS)}[part]
    return call, target, high, expected


@pytest.mark.parametrize("name, part", [
    ("cellcheck_metrics_csc", "mt_genes"), ("mito_mask_csc", "mt_genes"),
    ("cellcheck_metrics_csr", "mt_genes"), ("mito_mask_csr", "mt_genes"),
    ("cellcheck_metrics_csc", "indptr"), ("mito_mask_csc", "indptr"),
    ("cellcheck_metrics_csr", "indptr"), ("mito_mask_csr", "indptr"),
    ("cellcheck_metrics_csc", "indices"), ("mito_mask_csc", "indices"),
    ("cellcheck_metrics_csr", "indices"), ("mito_mask_csr", "indices"),
    ("malat1_mask_csr", "indptr"), ("malat1_mask_csr_scan", "indptr"), ("malat1_mask_csr_check", "indptr"),
    ("malat1_mask_csr", "indices"), ("malat1_mask_csr_check", "indices"),
])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_arguments_rewritten_during_the_call(cc, name, part, num_threads):
    call, target, high, expected = qc_case(cc, name, part, num_threads)
    outcomes = while_rewritten(call, target, bad_contents(target, high), rounds=40)
    assert len(outcomes) == scaled(40)
    got = call()
    for g, e in zip(got, expected) if isinstance(got, tuple) else [(got, expected)]:
        np.testing.assert_array_equal(g, e)
