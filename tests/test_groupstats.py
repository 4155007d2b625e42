"""groupstats: group kernels over CSR and CSC matrices, marker statistics and
Pareto fronts."""
import re

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import INDEX_TYPES, VALUE_TYPES, garbage, load, needs_throwing_new, run_python
from rewrites import assert_outlives_rewrites, assert_outlives_sharing, bad_contents

THREADS = (0, 1, 2, 3, 7, 64)
KEYS = {np.int32: "int", np.uint32: "unsigned int", np.int64: "long long",
        np.uint64: "unsigned long long", np.float32: "float", np.float64: "double"}
TYPE_PAIRS = [pytest.param(v, i, id=f"{v.__name__}-{i.__name__}") for v in VALUE_TYPES
              for i in INDEX_TYPES]
U32 = 2**32


@pytest.fixture
def gs(level):
    return load(level, "groupstats")


# ---------------------------------------------------------------------------
# Data: counts that look like real ones (skewed genes, lognormal depths,
# negative binomial values), explicit stored zeros and empty rows; values of
# every type chosen so the float64 totals are exact whatever the order.

def counts_matrix(seed=3, num_cells=90, num_genes=40):
    rng = np.random.default_rng(seed)
    gene_mean = rng.lognormal(0, 0.8, num_genes) * 0.3
    depth = rng.lognormal(0, 0.5, num_cells)
    mu = np.outer(depth, gene_mean)
    x = rng.negative_binomial(2, 2 / (2 + mu))
    x[rng.choice(num_cells, 6, replace=False)] = 0
    m = sp.csr_matrix(x.astype(np.float64))
    m.sort_indices()
    m.data[rng.random(m.nnz) < 0.1] = 0  # stored zeros
    return m


def typed_values(m, dtype, seed=5):
    """Stored values of `m` as `dtype`: fractions for floats, negatives for
    signed and values beyond 2^32 for 64-bit integers."""
    rng = np.random.default_rng(seed)
    v = m.data.copy()
    kind, size = np.dtype(dtype).kind, np.dtype(dtype).itemsize
    if kind == "f":
        v = v + rng.choice([0.0, 0.25, 0.5, 0.75], v.size)
        v[rng.random(v.size) < 0.05] *= -1
        return v.astype(dtype)
    v = v.astype(np.int64)
    if kind == "i":
        v[rng.random(v.size) < 0.1] *= -1
    if size == 8:
        v[rng.random(v.size) < 0.1] += 3 * U32
    return v.astype(dtype)


def with_values(m, data):
    out = m.copy()
    out.data = data
    return out


def count_addends(data):
    """A stored value's 32-bit addend as int64: low 32 bits, floats truncated
    through int64, 0 for a float outside the int64 range."""
    data = np.asarray(data)
    if data.dtype.kind == "f":
        d = data.astype(np.float64)
        with np.errstate(invalid="ignore"):
            ok = np.abs(d) < 2.0**63
        return np.where(ok, np.trunc(np.where(ok, d, 0)), 0).astype(np.int64) % U32
    if data.dtype == np.uint64:
        return (data % U32).astype(np.int64)
    return data.astype(np.int64) % U32


def cell_groups(num_cells, num_groups, seed=11):
    """Groups as listed cells with their multiplicity matrix (groups x cells):
    skewed sizes, one empty group, a cell listed twice in one group and a cell
    in two groups."""
    rng = np.random.default_rng(seed)
    sizes = np.maximum(1, (rng.lognormal(0, 1, num_groups) * num_cells / num_groups).astype(int))
    if num_groups > 2:
        sizes[1] = 0
    lists = [rng.choice(num_cells, s, replace=True) for s in sizes]
    if num_groups > 1:
        lists[0] = np.append(lists[0], [lists[0][0], 7])
        lists[-1] = np.append(lists[-1], 7)
    members = np.zeros((num_groups, num_cells), np.int64)
    for g, cells in enumerate(lists):
        np.add.at(members[g], cells, 1)
    indices = np.concatenate(lists).astype(np.uint32)
    ends = np.cumsum([len(c) for c in lists]).astype(np.uint32)
    return indices, ends, members


def pattern(m):
    p = m.copy()
    p.data = np.ones(p.nnz, np.int64)
    return p


def gene_subset(num_genes, seed=13):
    """A gene map onto fewer output columns: some genes left out, two genes
    into one column, one column that no gene reaches. Gives (map, width, A)
    with A the genes x columns one-hot matrix."""
    rng = np.random.default_rng(seed)
    width = num_genes // 2
    gene_map = np.full(num_genes, -1, np.int32)
    chosen = rng.choice(num_genes, width, replace=False)
    gene_map[chosen] = rng.permutation(width)
    gene_map[chosen[0]] = gene_map[chosen[1]]  # two genes into one column
    A = np.zeros((num_genes, width), np.int64)
    A[np.flatnonzero(gene_map >= 0), gene_map[gene_map >= 0]] = 1
    return gene_map, width, A


def csr_args(m, index_dtype):
    return m.indices.astype(index_dtype), m.indptr.astype(index_dtype)


# ---------------------------------------------------------------------------
# CSR group kernels against the one-hot products.

@pytest.mark.parametrize("num_groups", [1, 5])
@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
def test_csr_counts(gs, index_dtype, num_groups):
    m = counts_matrix()
    gi, ge, members = cell_groups(m.shape[0], num_groups)
    expected = (members @ pattern(m)) % U32
    gene_map, width, A = gene_subset(m.shape[1])
    expected_subset = (expected @ A) % U32
    indices, indptr = csr_args(m, index_dtype)
    for nt in THREADS:
        nnz = garbage((num_groups + 2, m.shape[1]), np.uint32)
        before = nnz.copy()
        assert gs.groupby_getnnz_csr(indices, indptr, gi, ge, nnz, nt) is None
        np.testing.assert_array_equal(nnz[:num_groups], expected, err_msg=f"num_threads {nt}")
        np.testing.assert_array_equal(nnz[num_groups:], before[num_groups:])
        sub = garbage((num_groups + 1, width), np.uint32)
        gs.groupby_getnnz_csr_for_gene_subset(indices, indptr, gi, ge, gene_map, sub, nt)
        np.testing.assert_array_equal(sub[:num_groups], expected_subset, err_msg=f"num_threads {nt}")
        assert (sub[num_groups] == 0xA5A5A5A5).all()


@pytest.mark.parametrize("num_groups", [1, 5])
@pytest.mark.parametrize("dtype, index_dtype", TYPE_PAIRS)
def test_csr_totals_and_sums(gs, dtype, index_dtype, num_groups):
    m = counts_matrix()
    data = typed_values(m, dtype)
    gi, ge, members = cell_groups(m.shape[0], num_groups)
    gene_map, width, A = gene_subset(m.shape[1])
    expected_nnz = ((members @ pattern(m)) @ A) % U32
    expected_total = (sp.csr_matrix(members.astype(np.float64)) @ with_values(m, data.astype(np.float64))).toarray() @ A
    expected_sum = (members @ with_values(m, count_addends(data))).astype(np.int64) % U32
    indices, indptr = csr_args(m, index_dtype)
    for nt in THREADS:
        nnz, total = garbage((num_groups, width), np.uint32), garbage((num_groups, width), np.float64)
        gs.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, gi, ge, gene_map,
                                                       nnz, total, nt)
        np.testing.assert_array_equal(nnz, expected_nnz, err_msg=f"num_threads {nt}")
        np.testing.assert_array_equal(total, expected_total, err_msg=f"num_threads {nt}")
        result = garbage((num_groups + 1, m.shape[1]), np.uint32)
        gs.groupby_sum_csr(data, indices, indptr, gi, ge, result, nt)
        np.testing.assert_array_equal(result[:num_groups], expected_sum, err_msg=f"num_threads {nt}")
        assert (result[num_groups] == 0xA5A5A5A5).all()


def test_csr_selects_variant_by_data_and_indices(gs):
    f = gs.groupby_sum_csr
    assert list(f.__signatures__) == [f"{KEYS[v]}|{KEYS[i]}" for v in VALUE_TYPES for i in INDEX_TYPES]
    assert list(gs.groupby_getnnz_csr.__signatures__) == ["int", "long long"]


@pytest.mark.parametrize("column, cases", [
    # Whole-group walks lose both ones to ties-to-even; two shares of two cells
    # add the ones first.
    ([2.0**53, 0, 1, 1], [(1, 2.0**53), (0, 2.0**53), (2, 2.0**53 + 2)]),
    # Three shares fold in ascending order: (1 + 1) + 2^53.
    ([1, 1, 2.0**53], [(1, 2.0**53 + 2), (3, 2.0**53 + 2), (5, 2.0**53 + 2)]),
    ([1, 2.0**53, 1], [(1, 2.0**53), (3, 2.0**53)]),
])
def test_float_totals_follow_the_visiting_order(gs, column, cases):
    m = sp.csr_matrix(np.array(column, np.float64)[:, None])
    m.eliminate_zeros()
    n = len(column)
    for dtype in (np.float64, np.int64):
        data = m.data.astype(dtype)
        gi, ge = np.arange(n, dtype=np.uint32), np.array([n], np.uint32)
        for nt, expected in cases:
            nnz, total = garbage((1, 1), np.uint32), garbage((1, 1), np.float64)
            gs.groupby_getnnz_and_total_csr_for_gene_subset(
                data, m.indices, m.indptr, gi, ge, np.zeros(1, np.int32), nnz, total, nt)
            assert total[0, 0] == expected and nnz[0, 0] == m.nnz, f"num_threads {nt}"


@pytest.mark.parametrize("dtype, values, expected", [
    (np.uint32, [U32 - 1, U32 - 1], U32 - 2),
    (np.int32, [-1], U32 - 1),
    (np.int32, [5, -3], 2),
    (np.int64, [U32 + 7], 7),
    (np.uint64, [2**40], 0),
    (np.float64, [2.9, -0.5], 2),
    (np.float32, [-1.0], U32 - 1),
    (np.float64, [5.0e9], 705032704),
    (np.float64, [1.0e10], 1410065408),
    (np.float64, [2.0**32 + 5.5], 5),
    (np.float64, [np.nan, np.inf, -np.inf, 1.0e19, -1.0e19, 3.0], 3),
    (np.float32, [np.nan, np.inf, -np.inf, 1.0e19, 3.0], 3),
])
def test_count_addends(gs, dtype, values, expected):
    """Sums of one group in one gene, CSR and CSC, serial and parallel."""
    n = len(values)
    data = np.array(values, dtype)
    csr_indices, csr_indptr = np.zeros(n, np.int32), np.arange(n + 1, dtype=np.int32)
    gi, ge = np.arange(n, dtype=np.uint32), np.array([n], np.uint32)
    for nt in (1, 4):
        result = garbage((1, 1), np.uint32)
        gs.groupby_sum_csr(data, csr_indices, csr_indptr, gi, ge, result, nt)
        assert result[0, 0] == expected
        result = garbage((1, 1), np.uint32)
        gs.groupby_sum_csc(data, np.arange(n, dtype=np.int32), np.array([0, n], np.int32),
                           np.zeros(n, np.int32), False, result, nt)
        assert result[0, 0] == expected


@pytest.mark.parametrize("dtype, value, expected", [
    (np.int32, -1, -1.0), (np.uint32, U32 - 1, U32 - 1.0), (np.int64, -1, -1.0),
    (np.uint64, 2**64 - 1, 2.0**64), (np.int64, 2**53 + 1, 2.0**53), (np.float32, np.nan, np.nan),
])
def test_total_addends(gs, dtype, value, expected):
    data = np.array([value], dtype)
    nnz, total = garbage((1, 1), np.uint32), garbage((1, 1), np.float64)
    gs.groupby_getnnz_and_total_csr_for_gene_subset(
        data, np.zeros(1, np.int32), np.array([0, 1], np.int32), np.zeros(1, np.uint32),
        np.ones(1, np.uint32), np.zeros(1, np.int32), nnz, total, 1)
    np.testing.assert_array_equal(total, [[expected]])
    nnz, total = garbage((1, 1), np.uint32), garbage((1, 1), np.float64)
    gs.groupby_getnnz_and_total_csc_for_gene_subset(
        data, np.zeros(1, np.int32), np.array([0, 1], np.int32), np.zeros(1, np.int32),
        np.zeros(1, np.uint32), False, nnz, total, 1)
    np.testing.assert_array_equal(total, [[expected]])
    assert nnz[0, 0] == 1


@pytest.mark.parametrize("num_threads", THREADS)
def test_csr_empty_work_returns(gs, num_threads):
    """No groups, or outputs without columns, on every path."""
    m = counts_matrix()
    indices, indptr = csr_args(m, np.int32)
    gi, ge, _ = cell_groups(m.shape[0], 2)
    none = np.zeros(0, np.uint32)
    nnz = garbage((3, 4), np.uint32)
    before = nnz.copy()
    gs.groupby_getnnz_csr(indices, indptr, gi, none, nnz, num_threads)
    gs.groupby_sum_csr(m.data, indices, indptr, gi, None, nnz, num_threads)
    np.testing.assert_array_equal(nnz, before)
    empty = np.zeros((2, 0), np.uint32)
    gs.groupby_getnnz_csr_for_gene_subset(indices, indptr, gi, ge, np.full(m.shape[1], -1, np.int32),
                                          empty, num_threads)
    gs.groupby_getnnz_and_total_csr_for_gene_subset(
        m.data, indices, indptr, gi, ge, np.full(m.shape[1], -1, np.int32), empty,
        np.zeros((2, 0)), num_threads)


@pytest.mark.parametrize("num_threads", [2, 9, 2**31, 2**32 - 1])
def test_split_follows_the_team_not_num_threads(gs, num_threads):
    """Counts split over the threads that can run: any num_threads beyond the
    groups gives the exact counts, with scratch of the team's size."""
    m = counts_matrix()
    indices, indptr = csr_args(m, np.int32)
    nnz = garbage((1, m.shape[1]), np.uint32)
    gs.groupby_getnnz_csr(indices, indptr, np.arange(5, dtype=np.uint32),
                          np.array([5], np.uint32), nnz, num_threads)
    stored = indices[indptr[0]:indptr[5]]
    np.testing.assert_array_equal(nnz[0], np.bincount(stored, minlength=m.shape[1]))


# ---------------------------------------------------------------------------
# CSC group kernels: against the CSR kernels on the same matrix and groups.

def csc_case(seed=17, num_groups=6):
    m = counts_matrix(seed)
    rng = np.random.default_rng(seed)
    group_map = rng.integers(0, num_groups, m.shape[0]).astype(np.int32)
    group_map[group_map == 2] = 0  # a group without cells
    missing = group_map.copy()
    missing[rng.random(m.shape[0]) < 0.2] = -1
    return m, group_map, missing, num_groups


def csr_groups_of(group_map, num_groups):
    cells = [np.flatnonzero(group_map == g) for g in range(num_groups)]
    return (np.concatenate(cells).astype(np.uint32),
            np.cumsum([len(c) for c in cells]).astype(np.uint32))


@pytest.mark.parametrize("has_missing", [False, True])
@pytest.mark.parametrize("dtype, index_dtype", TYPE_PAIRS)
def test_csc_equals_csr(gs, dtype, index_dtype, has_missing):
    m, group_map, missing, G = csc_case()
    gmap = missing if has_missing else group_map
    data = typed_values(m, dtype)
    c = with_values(m, data).tocsc()
    assert c.nnz == m.nnz
    csc_data, csc_indices, csc_indptr = c.data, c.indices.astype(index_dtype), c.indptr.astype(index_dtype)
    gi, ge = csr_groups_of(gmap, G)
    indices, indptr = csr_args(m, index_dtype)
    num_genes = m.shape[1]
    nnz_ref = np.empty((G, num_genes), np.uint32)
    gs.groupby_getnnz_csr(indices, indptr, gi, ge, nnz_ref, 1)
    sum_ref = np.empty((G, num_genes), np.uint32)
    gs.groupby_sum_csr(data, indices, indptr, gi, ge, sum_ref, 1)
    # A gene subset in any order, with a repeat.
    gene_map = np.array([5, 0, num_genes - 1, 5, 12, 3], np.uint32)
    identity = np.arange(num_genes, dtype=np.int32)
    tot_nnz_ref = np.empty((G, num_genes), np.uint32)
    tot_ref = np.empty((G, num_genes))
    gs.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, gi, ge, identity,
                                                    tot_nnz_ref, tot_ref, 1)
    for nt in THREADS + (num_genes + 5,):
        nnz = garbage((G, num_genes), np.uint32)
        gs.groupby_getnnz_csc(csc_indices, csc_indptr, gmap, has_missing, nnz, nt)
        np.testing.assert_array_equal(nnz, nnz_ref, err_msg=f"num_threads {nt}")
        result = garbage((G, num_genes), np.uint32)
        gs.groupby_sum_csc(csc_data, csc_indices, csc_indptr, gmap, has_missing, result, nt)
        np.testing.assert_array_equal(result, sum_ref, err_msg=f"num_threads {nt}")
        sub = garbage((G, len(gene_map)), np.uint32)
        gs.groupby_getnnz_csc_for_gene_subset(csc_indices, csc_indptr, gmap, gene_map, has_missing,
                                              sub, nt)
        np.testing.assert_array_equal(sub, nnz_ref[:, gene_map], err_msg=f"num_threads {nt}")
        sub, total = garbage((G, len(gene_map)), np.uint32), garbage((G, len(gene_map)), np.float64)
        gs.groupby_getnnz_and_total_csc_for_gene_subset(csc_data, csc_indices, csc_indptr, gmap,
                                                        gene_map, has_missing, sub, total, nt)
        np.testing.assert_array_equal(sub, nnz_ref[:, gene_map], err_msg=f"num_threads {nt}")
        np.testing.assert_array_equal(total, tot_ref[:, gene_map], err_msg=f"num_threads {nt}")


@pytest.mark.parametrize("dtype, index_dtype", [(np.float32, np.int32), (np.int64, np.int64)])
def test_csc_many_groups(gs, dtype, index_dtype):
    """More groups than the paired accumulation serves, with a missing group."""
    m = counts_matrix(seed=19, num_cells=700, num_genes=37)
    rng = np.random.default_rng(19)
    G = 300
    group_map = rng.integers(-1, G, m.shape[0]).astype(np.int32)
    data = typed_values(m, dtype)
    keep = group_map >= 0
    members = sp.csr_matrix((np.ones(keep.sum()), (group_map[keep], np.flatnonzero(keep))),
                            shape=(G, m.shape[0]))
    expected_nnz = (members @ pattern(m)).toarray().astype(np.int64) % U32
    expected_sum = (members @ with_values(m, count_addends(data))).toarray().astype(np.int64) % U32
    c = with_values(m, data).tocsc()
    indices, indptr = c.indices.astype(index_dtype), c.indptr.astype(index_dtype)
    for nt in THREADS:
        nnz = garbage((G, m.shape[1]), np.uint32)
        gs.groupby_getnnz_csc(indices, indptr, group_map, True, nnz, nt)
        np.testing.assert_array_equal(nnz, expected_nnz)
        result = garbage((G, m.shape[1]), np.uint32)
        gs.groupby_sum_csc(c.data, indices, indptr, group_map, True, result, nt)
        np.testing.assert_array_equal(result, expected_sum)


def test_csc_float_totals_identical_across_threads(gs):
    """Real-valued data: every column is summed in stored order by one thread."""
    rng = np.random.default_rng(2)
    m = sp.random(300, 50, density=0.3, format="csc", random_state=rng)
    m.data = rng.normal(size=m.nnz) * 10.0 ** rng.integers(-8, 8, m.nnz)
    group_map = rng.integers(0, 4, 300).astype(np.int32)
    gene_map = np.arange(50, dtype=np.uint32)[::-1].copy()
    outs = []
    for nt in THREADS:
        nnz, total = garbage((4, 50), np.uint32), garbage((4, 50), np.float64)
        gs.groupby_getnnz_and_total_csc_for_gene_subset(m.data, m.indices, m.indptr, group_map,
                                                        gene_map, False, nnz, total, nt)
        outs.append(total.tobytes())
    assert len(set(outs)) == 1
    # One column summed by hand in stored order.
    col = 49 - 7
    ref = np.zeros(4)
    for j in range(m.indptr[col], m.indptr[col + 1]):
        ref[group_map[m.indices[j]]] += m.data[j]
    np.testing.assert_array_equal(np.frombuffer(outs[0])[7::50], ref)


# ---------------------------------------------------------------------------
# Bad input: ValueError naming the argument, nothing written.

def _csr_call(gs, fn, m, gi, ge, *, gene_map=None, nnz=None, total=None, nt=3, indptr=None):
    indices = m.indices.astype(np.int32)
    indptr = m.indptr.astype(np.int32) if indptr is None else indptr
    if fn == "groupby_getnnz_csr":
        return gs.groupby_getnnz_csr(indices, indptr, gi, ge, nnz, nt)
    if fn == "groupby_getnnz_csr_for_gene_subset":
        return gs.groupby_getnnz_csr_for_gene_subset(indices, indptr, gi, ge, gene_map, nnz, nt)
    if fn == "groupby_getnnz_and_total_csr_for_gene_subset":
        return gs.groupby_getnnz_and_total_csr_for_gene_subset(m.data, indices, indptr, gi, ge,
                                                               gene_map, nnz, total, nt)
    return gs.groupby_sum_csr(m.data, indices, indptr, gi, ge, nnz, nt)


CSR_FUNCTIONS = ("groupby_getnnz_csr", "groupby_getnnz_csr_for_gene_subset",
                 "groupby_getnnz_and_total_csr_for_gene_subset", "groupby_sum_csr")


CSR_FAULTS = [
    ("group beyond outputs", "has fewer rows than len(group_ends)"),
    ("group_ends decreasing", "group_ends must be non-decreasing"),
    ("group_ends beyond cells", "group_ends must be non-decreasing and end within group_indices"),
    ("row out of range", "group_indices holds a row outside"),
    ("indptr decreasing", "indptr must be non-decreasing"),
    ("indptr negative start", "indptr[0] is negative"),
    ("indptr beyond indices", "indptr[-1] lies outside"),
    ("gene_map out of range", "gene_map holds a column outside [-1,"),
    ("total shape", "total must have the shape of nnz"),
]


def _applies(fn, fault):
    if fault.startswith("gene_map"):
        return "subset" in fn
    if fault == "total shape":
        return "total" in fn
    if fault == "columns":
        return "subset" not in fn
    return True


@pytest.mark.parametrize("nt", [1, 3, 9])
@pytest.mark.parametrize("fn, fault, message", [
    pytest.param(fn, fault, message, id=f"{fn}-{fault}") for fn in CSR_FUNCTIONS
    for fault, message in CSR_FAULTS if _applies(fn, fault)])
def test_csr_bad_input_writes_nothing(gs, fn, fault, message, nt):
    m = counts_matrix()
    gi, ge, _ = cell_groups(m.shape[0], 5)
    gene_map = np.arange(m.shape[1], dtype=np.int32)
    width = m.shape[1]
    rows = 5
    indptr = m.indptr.astype(np.int32)
    if fault == "group beyond outputs":
        rows = 4
    elif fault == "group_ends decreasing":
        ge = ge.copy()
        ge[3] = ge[2] - 1 if ge[2] else 0
        ge[2] = ge[3] + 1
    elif fault == "group_ends beyond cells":
        ge = ge.copy()
        ge[-1] = len(gi) + 1
    elif fault == "row out of range":
        gi = gi.copy()
        gi[-1] = m.shape[0]
    elif fault == "indptr decreasing":
        indptr = indptr.copy()
        indptr[40] = indptr[41] + 1
    elif fault == "indptr negative start":
        indptr = indptr.copy()
        indptr[0] = -1
    elif fault == "indptr beyond indices":
        indptr = indptr.copy()
        indptr[-1] += 1
    elif fault == "gene_map out of range":
        gene_map[3] = width
    nnz = garbage((rows, width), np.uint32)
    total = garbage((rows, width + (fault == "total shape")), np.float64)
    before = nnz.copy(), total.copy()
    with pytest.raises(ValueError, match=re.escape(message)):
        _csr_call(gs, fn, m, gi, ge, gene_map=gene_map, nnz=nnz, total=total, nt=nt, indptr=indptr)
    np.testing.assert_array_equal(nnz, before[0])
    np.testing.assert_array_equal(total, before[1])


@pytest.mark.parametrize("nt", [1, 3, 9])
@pytest.mark.parametrize("fn", CSR_FUNCTIONS)
def test_csr_column_out_of_range(gs, fn, nt):
    m = counts_matrix()
    gi, ge, _ = cell_groups(m.shape[0], 5)
    width = m.shape[1] - 1 if "subset" not in fn else m.shape[1] // 2
    gene_map = np.arange(m.shape[1] - 1, dtype=np.int32) % width  # one gene short
    assert (m.indices == m.shape[1] - 1).any()
    with pytest.raises(ValueError, match=re.escape("indices holds a column outside [0, ")):
        _csr_call(gs, fn, m, np.arange(m.shape[0], dtype=np.uint32),
                  np.array([0, 30, 60, 60, m.shape[0]], np.uint32), gene_map=gene_map,
                  nnz=np.empty((5, width), np.uint32), total=np.empty((5, width)), nt=nt)


CSC_FUNCTIONS = ("groupby_getnnz_csc", "groupby_getnnz_csc_for_gene_subset",
                 "groupby_getnnz_and_total_csc_for_gene_subset", "groupby_sum_csc")


def _csc_call(gs, fn, c, group_map, has_missing, gene_map, nnz, total, nt, indptr=None):
    indptr = c.indptr if indptr is None else indptr
    if fn == "groupby_getnnz_csc":
        return gs.groupby_getnnz_csc(c.indices, indptr, group_map, has_missing, nnz, nt)
    if fn == "groupby_getnnz_csc_for_gene_subset":
        return gs.groupby_getnnz_csc_for_gene_subset(c.indices, indptr, group_map, gene_map,
                                                     has_missing, nnz, nt)
    if fn == "groupby_getnnz_and_total_csc_for_gene_subset":
        return gs.groupby_getnnz_and_total_csc_for_gene_subset(
            c.data, c.indices, indptr, group_map, gene_map, has_missing, nnz, total, nt)
    return gs.groupby_sum_csc(c.data, c.indices, indptr, group_map, has_missing, nnz, nt)


CSC_FAULTS = [
    ("group beyond outputs", "group_map holds a group outside [0, number of rows of"),
    ("missing without flag", "group_map holds a group outside [0, number of rows of"),
    ("below -1", "group_map holds a group outside [-1, number of rows of"),
    ("indptr decreasing", "indptr must be non-decreasing"),
    ("indptr beyond indices", "indptr[-1] lies outside"),
    ("columns", "must have len(indptr) - 1 columns"),
    ("gene_map out of range", "gene_map holds a column outside [0, len(indptr) - 1)"),
    ("gene_map short", "gene_map is shorter than the columns of nnz"),
    ("total shape", "total must have the shape of nnz"),
]


@pytest.mark.parametrize("nt", [1, 4])
@pytest.mark.parametrize("fn, fault, message", [
    pytest.param(fn, fault, message, id=f"{fn}-{fault}") for fn in CSC_FUNCTIONS
    for fault, message in CSC_FAULTS if _applies(fn, fault)])
def test_csc_bad_input_writes_nothing(gs, fn, fault, message, nt):
    m, group_map, missing, G = csc_case()
    c = m.tocsc()
    has_missing = fault == "below -1"
    group_map = group_map.copy()
    gene_map = np.arange(m.shape[1], dtype=np.uint32)
    indptr = c.indptr.copy()
    width = m.shape[1]
    if fault == "group beyond outputs":
        group_map[10] = G
    elif fault == "missing without flag":
        group_map[10] = -1
    elif fault == "below -1":
        group_map[10] = -2
    elif fault == "indptr decreasing":
        indptr[10] = indptr[11] + 1
    elif fault == "indptr beyond indices":
        indptr[-1] += 1
    elif fault == "columns":
        width -= 1
    elif fault == "gene_map out of range":
        gene_map[4] = m.shape[1]
    elif fault == "gene_map short":
        gene_map = gene_map[:-1]
    nnz = garbage((G, width), np.uint32)
    total = garbage((G, width + (fault == "total shape")), np.float64)
    before = nnz.copy(), total.copy()
    with pytest.raises(ValueError, match=re.escape(message)):
        _csc_call(gs, fn, c, group_map, has_missing, gene_map, nnz, total, nt, indptr)
    np.testing.assert_array_equal(nnz, before[0])
    np.testing.assert_array_equal(total, before[1])


@pytest.mark.parametrize("nt", [1, 4])
@pytest.mark.parametrize("fn", CSC_FUNCTIONS)
def test_csc_cell_out_of_range(gs, fn, nt):
    m, group_map, _, G = csc_case()
    c = m.tocsc()
    short = group_map[:-1]
    assert (c.indices == m.shape[0] - 1).any()
    with pytest.raises(ValueError, match=re.escape("indices holds a cell outside [0, len(group_map))")):
        _csc_call(gs, fn, c, short, False, np.arange(m.shape[1], dtype=np.uint32),
                  np.empty((G, m.shape[1]), np.uint32), np.empty((G, m.shape[1])), nt)


@pytest.mark.parametrize("fn", CSC_FUNCTIONS)
def test_csc_without_columns(gs, fn):
    """No output columns: nothing read, nothing written, even with None inputs."""
    nnz = np.zeros((3, 0), np.uint32)
    for nt in (0, 1, 4):
        if "subset" in fn:
            _csc_call(gs, fn, sp.csc_matrix((5, 4)), None, False, None, nnz, np.zeros((3, 0)), nt)
        else:
            c = sp.csc_matrix((5, 0))
            _csc_call(gs, fn, c, np.zeros(5, np.int32), False, None, nnz, None, nt)


def test_csc_rewrites_every_output_element(gs):
    m, group_map, missing, G = csc_case()
    c = m.tocsc()
    nnz = garbage((G, m.shape[1]), np.uint32)
    gs.groupby_getnnz_csc(c.indices, c.indptr, missing, True, nnz, 3)
    assert not (nnz == 0xA5A5A5A5).any()
    assert (nnz[2] == 0).all()  # the group without cells


# ---------------------------------------------------------------------------
# Argument handling: dispatch, counts, element types, num_threads.

def small_csr():
    m = counts_matrix(num_cells=10, num_genes=4)
    return m.data, m.indices, m.indptr, np.arange(10, dtype=np.uint32), np.array([10], np.uint32)


def test_dispatch_errors(gs):
    data, indices, indptr, gi, ge = small_csr()
    nnz = np.empty((1, 4), np.uint32)
    with pytest.raises(TypeError, match="No matching signature found"):
        gs.groupby_getnnz_csr(indices.astype(np.uint32), indptr, gi, ge, nnz, 1)
    with pytest.raises(TypeError, match="No matching signature found"):
        gs.groupby_getnnz_csc(list(indices), indptr, np.zeros(10, np.int32), False, nnz, 1)
    for bad_data, bad_indices in [(data.astype(np.int16), indices), (data, list(indices))]:
        with pytest.raises(TypeError, match="Function call with ambiguous argument types"):
            gs.groupby_sum_csr(bad_data, bad_indices, indptr, gi, ge, nnz, 1)
    with pytest.raises(TypeError, match="Function call with ambiguous argument types"):
        gs.groupby_sum_csc(data, indices.astype(np.uint32), indptr, np.zeros(10, np.int32), False,
                           nnz, 1)
    for fn, n in [("groupby_getnnz_csr", 6), ("groupby_getnnz_csr_for_gene_subset", 7),
                  ("groupby_getnnz_and_total_csr_for_gene_subset", 9), ("groupby_sum_csr", 7),
                  ("groupby_getnnz_csc", 6), ("groupby_getnnz_csc_for_gene_subset", 7),
                  ("groupby_getnnz_and_total_csc_for_gene_subset", 9), ("groupby_sum_csc", 7)]:
        with pytest.raises(TypeError, match=re.escape(f"Expected at least {n} arguments, got 0")):
            getattr(gs, fn)()
    with pytest.raises(TypeError, match=re.escape("Expected at least 7 arguments, got 1")):
        gs.groupby_sum_csr(data)


def test_argument_errors(gs):
    data, indices, indptr, gi, ge = small_csr()
    nnz = garbage((1, 4), np.uint32)
    before = nnz.copy()
    with pytest.raises(TypeError, match=re.escape(
            "groupby_sum_csr() takes exactly 7 positional arguments (6 given)")):
        gs.groupby_sum_csr(data, indices, indptr, gi, ge, nnz)
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'extra'"):
        gs.groupby_sum_csr(data, indices, indptr, gi, ge, nnz, 1, extra=1)
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'result'"):
        gs.groupby_sum_csr(data, indices, indptr, gi, ge, nnz, 1, result=nnz)
    with pytest.raises(ValueError, match=re.escape(
            "Buffer dtype mismatch, expected 'const int' but got 'long'")):
        gs.groupby_getnnz_csr(indices, indptr.astype(np.int64), gi, ge, nnz, 1)
    with pytest.raises(ValueError, match=re.escape("expected 'const int' but got 'unsigned int'")):
        gs.groupby_getnnz_csc(indices, indptr, np.zeros(10, np.uint32), False, nnz, 1)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        gs.groupby_getnnz_csr(indices, indptr, gi, ge, nnz, -1)
    with pytest.raises(OverflowError, match="value too large to convert to unsigned int"):
        gs.groupby_getnnz_csc(indices, indptr, np.zeros(10, np.int32), True, nnz, 2**32)
    with pytest.raises(TypeError, match="an integer is required"):
        gs.pareto_front(np.zeros((1, 1), np.float32), np.zeros((1, 1), np.float32),
                        np.zeros((1, 1), np.uint8), "4")
    with pytest.raises(ValueError, match="truth value of an array"):
        gs.groupby_getnnz_csc(indices, indptr, np.zeros(10, np.int32), np.ones(2), nnz, 1)
    ro = nnz.copy()
    ro.flags.writeable = False
    with pytest.raises((ValueError, BufferError)):
        gs.groupby_sum_csr(data, indices, indptr, gi, ge, ro, 1)
    np.testing.assert_array_equal(nnz, before)
    # Keywords only, 2.9 threads taken as 2, 2^32 - 1 accepted.
    gs.groupby_getnnz_csr(indices=indices, indptr=indptr, group_indices=gi, group_ends=ge,
                          nnz=nnz, num_threads=2.9)
    np.testing.assert_array_equal(nnz, np.diff(sp.csr_matrix((data, indices, indptr)).tocsc().indptr)[None])


def test_traceback_names_the_function(gs, level):
    import traceback
    data, indices, indptr, gi, ge = small_csr()
    try:
        gs.groupby_sum_csr(data, indices, indptr, gi, ge, np.empty((0, 4), np.uint32), 1)
    except ValueError as e:
        names = [f.name for f in traceback.extract_tb(e.__traceback__)]
    assert f"sorvel.{level}.groupstats.groupby_sum_csr" in names


def test_registration_order(gs):
    assert [k for k in vars(gs) if not k.startswith("__")] == [
        "get_detection_rate", "get_detection_rate_and_fold_change",
        "get_detection_rate_and_fold_change_and_pareto_candidates", "groupby_getnnz_csc",
        "groupby_getnnz_csc_for_gene_subset", "groupby_getnnz_and_total_csc_for_gene_subset",
        "groupby_getnnz_csr", "groupby_getnnz_csr_for_gene_subset",
        "groupby_getnnz_and_total_csr_for_gene_subset", "groupby_sum_csr", "groupby_sum_csc",
        "pareto_front"]


# ---------------------------------------------------------------------------
# Marker statistics against the numpy float32 formula.

def marker_reference(count, total_count, cells, total_cells):
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        rate = count.astype(np.float32) / cells.astype(np.float32)[:, None]
        bg_cells = (np.uint32(total_cells) - cells).astype(np.float32)[:, None]
        bg_count = (total_count[None, :] - count).astype(np.float32)
        fold = (rate * bg_cells) / bg_count
    return rate, fold


def marker_case(seed=23, T=7, G=33):
    rng = np.random.default_rng(seed)
    cells = rng.integers(50, 500, T).astype(np.uint32)
    cells[3] = 0
    count = (rng.random((T, G)) * cells[:, None]).astype(np.uint32)
    count[:, 4] = 0  # detected nowhere
    count[3] = 0
    count[3, 5] = 2  # a type without cells but a count: rate +inf
    count[:, 6] = 0
    count[1, 6] = 9  # detected in one type only
    total_count = count.sum(0).astype(np.uint32)
    total_count[7] = count[:, 7].min()  # a total below its part wraps
    count[0, 8] = 2**24 + 1  # rounded before the division
    total_count[8] = 2**25
    return count, total_count, cells, int(cells.sum())


@pytest.mark.parametrize("num_threads", THREADS)
def test_marker_statistics(gs, num_threads):
    count, total_count, cells, total_cells = marker_case()
    T, G = count.shape
    rate_ref, fold_ref = marker_reference(count, total_count, cells, total_cells)
    min_rate, min_fold = np.float32(0.2), np.float32(1.5)
    flags_ref = ((fold_ref >= min_fold) & (rate_ref >= min_rate)).astype(np.uint8)
    assert np.isinf(rate_ref[3, 5]) and np.isnan(rate_ref[3, 0]) and np.isinf(fold_ref[1, 6])
    rate = garbage((T, G + 3), np.float32)
    gs.get_detection_rate(count, total_count, cells, total_cells, rate, num_threads)
    np.testing.assert_array_equal(rate[:, :G], rate_ref)
    assert (rate[:, G:].view(np.uint32) == 0xA5A5A5A5).all()
    rate, fold = garbage((T, G), np.float32), garbage((T + 1, G + 1), np.float32)
    gs.get_detection_rate_and_fold_change(count, total_count, cells, total_cells, rate, fold,
                                          num_threads)
    np.testing.assert_array_equal(rate, rate_ref)
    np.testing.assert_array_equal(fold[:T, :G], fold_ref)
    for dtype in (np.uint8, np.bool_, np.int8):
        rate, fold, flags = (garbage((T, G), np.float32), garbage((T, G), np.float32),
                             garbage((T, G), dtype))
        gs.get_detection_rate_and_fold_change_and_pareto_candidates(
            count, total_count, cells, total_cells, 0.2, 1.5, rate, fold, flags, num_threads)
        np.testing.assert_array_equal(rate, rate_ref)
        np.testing.assert_array_equal(fold, fold_ref)
        np.testing.assert_array_equal(flags.view(np.uint8), flags_ref)


def test_marker_candidate_bounds(gs):
    count = np.array([[2, 0], [2, 4]], np.uint32)
    total, cells = np.array([4, 4], np.uint32), np.array([4, 4], np.uint32)
    rate_ref, fold_ref = marker_reference(count, total, cells, 8)
    # Type 1 holds every detection of gene 1: fold change +inf.
    for mins, expected in [((0.5, 1.0), [[1, 0], [1, 1]]), ((0.5, 1.01), [[0, 0], [0, 1]]),
                           ((float("nan"), 0.0), [[0, 0], [0, 0]])]:
        rate, fold, flags = np.empty((2, 2), np.float32), np.empty((2, 2), np.float32), np.empty((2, 2), np.uint8)
        gs.get_detection_rate_and_fold_change_and_pareto_candidates(
            count, total, cells, 8, *mins, rate, fold, flags, 2)
        np.testing.assert_array_equal(flags, expected)
        np.testing.assert_array_equal(fold, fold_ref)


def test_marker_argument_errors(gs):
    count, total_count, cells, total_cells = marker_case()
    T, G = count.shape
    rate = garbage((T, G), np.float32)
    before = rate.copy()
    with pytest.raises(TypeError, match=re.escape(
            "get_detection_rate() takes exactly 6 positional arguments (0 given)")):
        gs.get_detection_rate()
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        gs.get_detection_rate(count, total_count.astype(np.int64), cells, total_cells, rate, 1)
    with pytest.raises(OverflowError, match="can't convert negative value"):
        gs.get_detection_rate(count, total_count, cells, -5, rate, 1)
    with pytest.raises(ValueError, match=re.escape("expected 'char' but got 'float'")):
        gs.get_detection_rate_and_fold_change_and_pareto_candidates(
            count, total_count, cells, total_cells, 0.1, 1.0, rate, rate.copy(),
            np.zeros((T, G), np.float32), 1)
    with pytest.raises(ValueError, match="num_cells_per_cell_type is shorter"):
        gs.get_detection_rate(count, total_count, cells[:-1], total_cells, rate, 1)
    with pytest.raises(ValueError, match="total_detection_count is shorter"):
        gs.get_detection_rate_and_fold_change(count, total_count[:-1], cells, total_cells, rate,
                                              rate.copy(), 1)
    with pytest.raises(ValueError, match="detection_rate is smaller than detection_count"):
        gs.get_detection_rate(count, total_count, cells, total_cells, rate[:, :-1].copy(), 1)
    np.testing.assert_array_equal(rate, before)
    # Unused arrays may be anything of their type; no cell types means nothing to do.
    gs.get_detection_rate(count, None, cells, total_cells, rate, 2**32 - 1)
    gs.get_detection_rate(None, None, None, 0, None, 0)
    gs.get_detection_rate_and_fold_change(np.zeros((0, 5), np.uint32), None, None, 0, None, None, 3)


# ---------------------------------------------------------------------------
# Pareto front against brute-force oracles of the two rules.

def pareto_serial_oracle(rate, fold, flags):
    flags = flags.astype(bool).copy()
    T, G = rate.shape
    for t in range(T):
        for g in range(G):
            if not flags[t, g]:
                continue
            for o in range(G):
                if o != g and flags[t, o] and not rate[t, g] > rate[t, o] and not fold[t, g] > fold[t, o]:
                    flags[t, g] = False
                    break
    return flags


def pareto_parallel_oracle(rate, fold, flags):
    """Vectorised: g keeps its flag unless some other o is no worse and either
    comes later or is higher in a value (NaN comparisons false)."""
    r, f = rate[:, :, None], fold[:, :, None]  # [t, gene, other]
    ro, fo = rate[:, None, :], fold[:, None, :]
    G = rate.shape[1]
    later = np.arange(G)[None, :] > np.arange(G)[:, None]
    clears = ~(r > ro) & ~(f > fo) & (later[None] | (r < ro) | (f < fo))
    clears &= ~np.eye(G, dtype=bool)[None]
    return flags.astype(bool) & ~clears.any(axis=2)


def pareto_case(seed=29, T=9, G=25):
    rng = np.random.default_rng(seed)
    rate = rng.integers(0, 6, (T, G)).astype(np.float32) / 5  # many ties
    fold = rng.integers(0, 6, (T, G)).astype(np.float32)
    rate[0, 3] = np.nan
    fold[1, 4] = np.nan
    rate[2, 5] = fold[2, 5] = np.nan
    flags = (rng.random((T, G)) < 0.6).astype(np.uint8)
    flags[[0, 1, 2], [3, 4, 5]] = 1
    return rate, fold, flags


@pytest.mark.parametrize("seed, T, G", [(29, 9, 25), (37, 40, 60)])
@pytest.mark.parametrize("num_threads", THREADS)
def test_pareto_front(gs, num_threads, seed, T, G):
    rate, fold, flags = pareto_case(seed, T, G)
    expected = (pareto_serial_oracle if num_threads == 1 else pareto_parallel_oracle)(rate, fold, flags)
    out = flags.copy()
    gs.pareto_front(rate.copy(), fold.copy(), out, num_threads)
    np.testing.assert_array_equal(out.astype(bool), expected)


@pytest.mark.parametrize("case, serial, parallel", [
    # (rates, folds, flags) of one row -> flags kept
    (([1, 1], [2, 2], [1, 1]), [0, 1], [0, 1]),              # ties: the higher index keeps it
    (([1, 2], [1, 2], [1, 0]), [1, 0], [0, 0]),              # beaten only by an unflagged gene
    (([1, 1], [1, 1], [1, 0]), [1, 0], [0, 0]),              # equalled by a later unflagged gene
    (([1, 1], [1, 1], [0, 1]), [0, 1], [0, 1]),              # equalled by an earlier unflagged gene
    (([3, 1, 2], [1, 3, 2], [1, 1, 1]), [1, 1, 1], [1, 1, 1]),  # each best against every other in some value
    (([5], [5], [1]), [1], [1]),
])
def test_pareto_front_rules(gs, case, serial, parallel):
    rate, fold, flags = (np.array([v], dt) for v, dt in zip(case, (np.float32, np.float32, np.uint8)))
    for nt, expected in [(1, serial), (0, parallel), (4, parallel)]:
        out = flags.copy()
        gs.pareto_front(rate, fold, out, nt)
        np.testing.assert_array_equal(out[0], expected, err_msg=f"num_threads {nt}")


def test_pareto_rules_agree_on_candidates(gs):
    """Candidates from the counts of one set of cells with a positive minimum
    rate: both rules give the same fronts."""
    rng = np.random.default_rng(31)
    T, G = 6, 200
    cells = rng.integers(20, 200, T).astype(np.uint32)
    count = (rng.random((T, G)) ** 2 * cells[:, None]).astype(np.uint32)
    total_count = count.sum(0).astype(np.uint32)
    rate, fold, flags = np.empty((T, G), np.float32), np.empty((T, G), np.float32), np.empty((T, G), np.uint8)
    gs.get_detection_rate_and_fold_change_and_pareto_candidates(
        count, total_count, cells, int(cells.sum()), 0.05, 1.0, rate, fold, flags, 2)
    serial, parallel = flags.copy(), flags.copy()
    gs.pareto_front(rate, fold, serial, 1)
    gs.pareto_front(rate, fold, parallel, 4)
    np.testing.assert_array_equal(serial, parallel)
    np.testing.assert_array_equal(serial.astype(bool), pareto_parallel_oracle(rate, fold, flags))
    assert 0 < serial.sum() < flags.sum()


def test_pareto_front_arguments(gs):
    rate, fold, flags = pareto_case()
    ro = fold.copy()
    ro.flags.writeable = False
    out = flags.copy()
    with pytest.raises((ValueError, BufferError)):
        gs.pareto_front(rate, ro, out, 1)
    with pytest.raises(ValueError, match="is_pareto is smaller than detection_rate"):
        gs.pareto_front(rate, fold, out[:, :-1].copy(), 2)
    with pytest.raises(ValueError, match=re.escape("expected 'char' but got 'short'")):
        gs.pareto_front(rate, fold, out.astype(np.int16), 2)
    np.testing.assert_array_equal(out, flags)
    gs.pareto_front(None, None, None, 0)
    gs.pareto_front(np.zeros((3, 0), np.float32), None, None, 1)


# ---------------------------------------------------------------------------
# Thread counts far above the work, and scratch bounded by the outputs.

@pytest.mark.parametrize("num_threads", [2, 3, 64, 10**8, 2**32 - 1])
@pytest.mark.parametrize("dtype", [np.int32, np.float64])
def test_sum_csr_threads_beyond_groups(gs, dtype, num_threads):
    """Whole groups on at most one thread each: no per-thread rows, whatever
    num_threads asks for."""
    dense = np.array([[1, 0, 2, 5], [0, 3, 0, 4]], dtype)
    m = sp.csr_matrix(dense)
    gi, ge = np.array([1, 0, 1], np.uint32), np.array([1, 3], np.uint32)
    result = garbage((3, 4), np.uint32)
    gs.groupby_sum_csr(m.data, m.indices, m.indptr, gi, ge, result, num_threads)
    np.testing.assert_array_equal(result[:2], [dense[1], dense[0] + dense[1]])
    assert (result[2] == 0xA5A5A5A5).all()


@needs_throwing_new
def test_csc_blocks_bounded_by_outputs(level):
    """Ten million groups and one column: the column blocks of the CSC kernels
    stay within a small multiple of the outputs (120 MB), far below the
    groups x 16 columns per share they once took."""
    result = run_python(f"""
        import resource
        import numpy as np
        from sorvel.{level} import groupstats as gs
        G = 10_000_000
        rng = np.random.default_rng(1)
        cells = 50_000
        group_map = rng.integers(0, G, cells).astype(np.int32)
        indices = rng.choice(cells, 1000, replace=False).astype(np.int32)
        indptr = np.array([0, 1000], np.int32)
        data = np.ones(1000, np.float32)
        nnz, total = np.empty((G, 1), np.uint32), np.empty((G, 1))
        result = np.empty((G, 1), np.uint32)
        nnz[:] = 7; total[:] = 7; result[:] = 7
        vm = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm + 700_000_000, resource.RLIM_INFINITY))
        expected = np.bincount(group_map[indices], minlength=G)
        for nt in (1, 8):
            gs.groupby_getnnz_and_total_csc_for_gene_subset(
                data, indices, indptr, group_map, np.zeros(1, np.uint32), False, nnz, total, nt)
            gs.groupby_sum_csc(data, indices, indptr, group_map, False, result, nt)
            gs.groupby_getnnz_csc(indices, indptr, group_map, False, result, nt)
            print(np.array_equal(nnz[:, 0], expected), np.array_equal(total[:, 0], expected),
                  np.array_equal(result[:, 0], expected))
    """)
    assert result.stdout.splitlines() == ["True True True"] * 2, result.stderr


# ---------------------------------------------------------------------------
# Hostile calls: every argument of every entry point made None, empty, short,
# of another element type, not contiguous, or given one bad entry first or
# last. A call may succeed or raise; one that raises leaves every array as it
# was.

def _hostile_bases():
    """A valid call of every entry point, as a function of num_threads giving
    fresh arguments: 10 cells x 6 genes, 3 groups, outputs full of garbage."""
    dense = np.array([[1, 0, 2, 0, 0, 3], [0, 4, 0, 0, 5, 0], [6, 0, 0, 7, 0, 0],
                      [0, 0, 8, 0, 0, 9], [1, 1, 0, 0, 0, 0], [0, 0, 0, 2, 2, 0],
                      [3, 0, 0, 0, 0, 3], [0, 4, 4, 0, 0, 0], [0, 0, 0, 0, 5, 5],
                      [6, 0, 6, 0, 6, 0]], np.float32)
    m = sp.csr_matrix(dense)
    c = m.tocsc()
    gi = np.array([0, 3, 3, 5, 1, 2, 4, 9, 7], np.uint32)
    ge = np.array([3, 3, 9], np.uint32)
    csr_map = np.array([2, -1, 0, 1, 3, 1], np.int32)
    group_map = np.array([0, 2, 2, -1, 0, 2, 1, 2, 0, 1], np.int32)
    csc_map = np.array([5, 0, 2, 2], np.uint32)
    count = np.array([[1, 0, 2, 3, 0, 1], [0, 4, 1, 0, 2, 2], [3, 3, 0, 1, 0, 0]], np.uint32)
    total_count, cells = count.sum(0).astype(np.uint32), np.array([4, 5, 6], np.uint32)
    g = garbage
    return {
        "groupby_getnnz_csr": lambda nt: [m.indices, m.indptr, gi, ge, g((3, 6), np.uint32), nt],
        "groupby_getnnz_csr_for_gene_subset": lambda nt: [
            m.indices, m.indptr, gi, ge, csr_map, g((3, 4), np.uint32), nt],
        "groupby_getnnz_and_total_csr_for_gene_subset": lambda nt: [
            m.data, m.indices, m.indptr, gi, ge, csr_map, g((3, 4), np.uint32), g((3, 4), np.float64), nt],
        "groupby_sum_csr": lambda nt: [m.data, m.indices, m.indptr, gi, ge, g((3, 6), np.uint32), nt],
        "groupby_getnnz_csc": lambda nt: [c.indices, c.indptr, group_map, True, g((3, 6), np.uint32), nt],
        "groupby_getnnz_csc_for_gene_subset": lambda nt: [
            c.indices, c.indptr, group_map, csc_map, True, g((3, 4), np.uint32), nt],
        "groupby_getnnz_and_total_csc_for_gene_subset": lambda nt: [
            c.data, c.indices, c.indptr, group_map, csc_map, True, g((3, 4), np.uint32),
            g((3, 4), np.float64), nt],
        "groupby_sum_csc": lambda nt: [c.data, c.indices, c.indptr, group_map, True, g((3, 6), np.uint32), nt],
        "get_detection_rate": lambda nt: [count, total_count, cells, 15, g((3, 6), np.float32), nt],
        "get_detection_rate_and_fold_change": lambda nt: [
            count, total_count, cells, 15, g((3, 6), np.float32), g((3, 6), np.float32), nt],
        "get_detection_rate_and_fold_change_and_pareto_candidates": lambda nt: [
            count, total_count, cells, 15, 0.1, 1.0, g((3, 6), np.float32), g((3, 6), np.float32),
            g((3, 6), np.uint8), nt],
        "pareto_front": lambda nt: [
            count.astype(np.float32) / 4, count[::-1].astype(np.float32), (count > 1).astype(np.uint8), nt],
    }


HOSTILE_BASES = _hostile_bases()
OTHER_DTYPE = {np.dtype(np.int32): np.int64, np.dtype(np.int64): np.int32,
               np.dtype(np.uint32): np.int32, np.dtype(np.float32): np.float64,
               np.dtype(np.float64): np.float32, np.dtype(np.uint8): np.int16}


def _bad_values(dtype):
    if dtype.kind == "f":
        return [np.nan, np.inf]
    info = np.iinfo(dtype)
    return [info.max] if dtype.kind == "u" else [-1, -2, info.min, info.max]


def _set_entry(a, at, value):
    a = a.copy()
    a.reshape(-1)[at] = value
    return a


def _mutations(value):
    """(id, mutate) of one argument."""
    if isinstance(value, np.ndarray):
        out = [("none", lambda a: None),
               ("empty", lambda a: np.zeros((0,) * a.ndim, a.dtype)),
               ("short", lambda a: a[:-1].copy()),
               ("dtype", lambda a: a.astype(OTHER_DTYPE[a.dtype])),
               ("strided", lambda a: np.repeat(a, 2, axis=-1)[..., ::2])]
        if value.ndim == 2:
            out.append(("narrow", lambda a: a[:, :-1].copy()))
        for v in _bad_values(value.dtype):
            out += [(f"first={v}", lambda a, v=v: _set_entry(a, 0, v)),
                    (f"last={v}", lambda a, v=v: _set_entry(a, -1, v))]
        return out
    if isinstance(value, bool):
        return [("none", lambda a: None), ("flip", lambda a: not a)]
    if isinstance(value, float):
        return [("none", lambda a: None), ("nan", lambda a: float("nan"))]
    return [("none", lambda a: None), ("0", lambda a: 0), ("-1", lambda a: -1),
            ("2^32", lambda a: 2**32), ("2^32-1", lambda a: 2**32 - 1)]


HOSTILE = [pytest.param(fn, k, mutate, id=f"{fn}-arg{k}-{name}")
           for fn, base in HOSTILE_BASES.items()
           for k, value in enumerate(base(1))
           for name, mutate in _mutations(value)]


@pytest.mark.parametrize("nt", [1, 4])
@pytest.mark.parametrize("fn, position, mutate", HOSTILE)
def test_hostile_call_refuses_without_writing(gs, fn, position, mutate, nt):
    args = HOSTILE_BASES[fn](nt)
    args[position] = mutate(args[position])
    arrays = [a for a in args if isinstance(a, np.ndarray)]
    before = [a.tobytes() for a in arrays]
    try:
        getattr(gs, fn)(*args)
    except (ValueError, TypeError, OverflowError, MemoryError, BufferError):
        for k, (a, b) in enumerate(zip(arrays, before)):
            assert a.tobytes() == b, f"array {k} written by a refused call"


def _late_fault_case(fn, shape, fault):
    """Arguments of `fn` whose one bad entry is the last stored one walked:
    a column beyond the outputs or gene_map (CSR), a cell beyond group_map
    (CSC), or the map None. `shape` "few groups" has outputs far smaller than
    the matrix, "many groups" outputs larger than it."""
    rng = np.random.default_rng(41)
    G, cells = (2, 400) if shape == "few groups" else (400, 400)
    width = 6
    m = sp.random(cells, width, density=0.5, format="csr", random_state=rng, dtype=np.float32)
    m.data[:] = rng.integers(1, 5, m.nnz)
    m.sort_indices()
    assert m.indptr[-1] > m.indptr[-2]
    out = lambda: [garbage((G, width), np.uint32), garbage((G, width), np.float64)]
    if fn.endswith("csr") or "csr_" in fn:
        indices = m.indices.copy()
        if fault == "bad entry":
            indices[-1] = width
        gi = np.arange(cells, dtype=np.uint32)
        ge = np.linspace(0, cells, G + 1).astype(np.uint32)[1:]
        gene_map = None if fault == "map None" else np.arange(width, dtype=np.int32)
        nnz, total = out()
        args = {"groupby_getnnz_csr": [indices, m.indptr, gi, ge, nnz],
                "groupby_getnnz_csr_for_gene_subset": [indices, m.indptr, gi, ge, gene_map, nnz],
                "groupby_getnnz_and_total_csr_for_gene_subset":
                    [m.data, indices, m.indptr, gi, ge, gene_map, nnz, total],
                "groupby_sum_csr": [m.data, indices, m.indptr, gi, ge, nnz]}[fn]
        return args, (nnz, total)
    c = m.tocsc()
    indices = c.indices.copy()
    group_map = rng.integers(0, G, cells).astype(np.int32)
    if fault == "bad entry":
        indices[-1] = cells
    else:
        group_map = None
    gene_map = np.arange(width, dtype=np.uint32)
    nnz, total = out()
    args = {"groupby_getnnz_csc": [indices, c.indptr, group_map, False, nnz],
            "groupby_getnnz_csc_for_gene_subset": [indices, c.indptr, group_map, gene_map, False, nnz],
            "groupby_getnnz_and_total_csc_for_gene_subset":
                [c.data, indices, c.indptr, group_map, gene_map, False, nnz, total],
            "groupby_sum_csc": [c.data, indices, c.indptr, group_map, False, nnz]}[fn]
    return args, (nnz, total)


@pytest.mark.parametrize("nt", [1, 4, 1000])
@pytest.mark.parametrize("fn, shape, fault", [
    pytest.param(fn, shape, fault, id=f"{fn}-{shape}-{fault}")
    for fn in CSR_FUNCTIONS + CSC_FUNCTIONS for shape in ("few groups", "many groups")
    for fault in ("bad entry", "map None")
    if fault == "bad entry" or "subset" in fn or "csc" in fn])
def test_bad_entry_walked_last_writes_nothing(gs, fn, shape, fault, nt):
    args, outputs = _late_fault_case(fn, shape, fault)
    before = [o.copy() for o in outputs]
    with pytest.raises(ValueError, match=re.escape("indices holds a ")):
        getattr(gs, fn)(*args, nt)
    for o, b in zip(outputs, before):
        np.testing.assert_array_equal(o, b)


@pytest.mark.parametrize("nt", [1, 4])
@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
@pytest.mark.parametrize("bad", ["past the end", "-1", "lowest"])
@pytest.mark.parametrize("fn", CSR_FUNCTIONS + CSC_FUNCTIONS)
def test_bad_last_index_of_either_width_writes_nothing(gs, fn, bad, index_dtype, nt):
    """The check pass before a walk into the outputs (the "many groups" shape)
    reads stored indices at their own width: one just past the end, -1 or the
    lowest value of the type, stored last, is refused with every output as it
    was."""
    args, outputs = _late_fault_case(fn, "many groups", "bad entry")
    at = 1 if "sum" in fn or "total" in fn else 0
    indices, indptr = args[at].astype(index_dtype), args[at + 1].astype(index_dtype)
    if bad != "past the end":
        indices[-1] = -1 if bad == "-1" else np.iinfo(index_dtype).min
    args[at:at + 2] = indices, indptr
    before = [o.copy() for o in outputs]
    with pytest.raises(ValueError, match=re.escape("indices holds a ")):
        getattr(gs, fn)(*args, nt)
    for o, b in zip(outputs, before):
        np.testing.assert_array_equal(o, b)


# ---------------------------------------------------------------------------
# Calls while another Python thread writes an argument, and threads sharing
# the outputs: every call ends in a result or ValueError, whatever the
# rewritten contents (out of range, extremes, reversed), and a call made after
# the rewrites gives what it gave before them.

REWRITE_TARGETS = {
    "groupby_getnnz_csr": ("indices", "indptr", "group_indices", "group_ends"),
    "groupby_getnnz_csr_for_gene_subset": ("indices", "indptr", "group_indices", "group_ends",
                                           "gene_map"),
    "groupby_getnnz_and_total_csr_for_gene_subset": ("indices", "indptr", "group_indices",
                                                     "group_ends", "gene_map"),
    "groupby_sum_csr": ("indices", "indptr", "group_indices", "group_ends"),
    "groupby_getnnz_csc": ("indices", "indptr", "group_map"),
    "groupby_getnnz_csc_for_gene_subset": ("indices", "indptr", "group_map", "gene_map"),
    "groupby_getnnz_and_total_csc_for_gene_subset": ("indices", "indptr", "group_map", "gene_map"),
    "groupby_sum_csc": ("indices", "indptr", "group_map"),
}


# How the kernels run, as (groups, num_threads): 2 groups on 3 threads split
# each group's cells (CSR) over the threads into staged outputs; 100 groups on
# 4 threads take whole groups (CSR) and write the outputs in place after a
# check pass (CSR and CSC).
REWRITE_WAYS = {"split": (2, 3), "by-group": (100, 4)}


def rewrite_call(gs, fn, way):
    """A valid call of `fn` over 3,000 cells x 1,000 genes (about 300,000
    stored entries) run `way`. Gives (call, named arguments, the first value
    out of range of each, outputs)."""
    num_groups, num_threads = REWRITE_WAYS[way]
    rng = np.random.default_rng(43)
    cells, genes, subset = 3000, 1000, 400
    m = sp.random(cells, genes, density=0.1, format="csr", random_state=rng, dtype=np.float32)
    m.data[:] = rng.integers(1, 9, m.nnz)
    labels = rng.integers(0, num_groups, cells)
    if "csr" in fn:
        order = np.argsort(labels, kind="stable")
        a = {"data": m.data, "indices": m.indices.copy(), "indptr": m.indptr.copy(),
             "group_indices": order[: cells - 100].astype(np.uint32),
             "group_ends": np.minimum(np.cumsum(np.bincount(labels, minlength=num_groups)),
                                      cells - 100).astype(np.uint32)}
        gene_map = np.full(genes, -1, np.int32)
        gene_map[rng.choice(genes, subset, replace=False)] = np.arange(subset)
        a["gene_map"] = gene_map
        high = {"indices": genes, "indptr": m.nnz + 1, "group_indices": cells,
                "group_ends": cells - 99, "gene_map": subset}
        names = ["data"] * ("total" in fn or "sum" in fn) + ["indices", "indptr", "group_indices",
                                                            "group_ends"]
    else:
        c = m.tocsc()
        a = {"data": c.data, "indices": c.indices.copy(), "indptr": c.indptr.copy(),
             "group_map": labels.astype(np.int32),
             "gene_map": np.sort(rng.choice(genes, subset, replace=False)).astype(np.uint32)}
        high = {"indices": cells, "indptr": c.nnz + 1, "group_map": num_groups,
                "gene_map": genes}
        names = ["data"] * ("total" in fn or "sum" in fn) + ["indices", "indptr", "group_map"]
    width = subset if "subset" in fn else genes
    outputs = [garbage((num_groups, width), np.uint32)]
    if "total" in fn:
        outputs.append(garbage((num_groups, width), np.float64))
    args = [a[k] for k in names] + [a["gene_map"]] * ("subset" in fn) + [False] * ("csc" in fn)
    args += outputs + [num_threads]
    return (lambda: getattr(gs, fn)(*args)), a, high, outputs


@pytest.mark.parametrize("way", list(REWRITE_WAYS))
@pytest.mark.parametrize("fn, target", [
    pytest.param(fn, target, id=f"{fn}-{target}")
    for fn, targets in REWRITE_TARGETS.items() for target in targets])
def test_argument_rewritten_during_the_call(gs, quick_switches, fn, target, way):
    """Offsets, listed rows, group ends and maps are checked before the walk,
    which reads them again: rewritten in between, they once sent it past the
    ends of indices, group_indices or its own blocks."""
    call, a, high, outputs = rewrite_call(gs, fn, way)
    # Refused calls hold the interpreter lock back to back and would all see
    # one state of the writer's: a pause lets it run between calls.
    assert_outlives_rewrites(call, a[target], bad_contents(a[target], high[target]),
                             lambda: outputs, rounds=30, pause=2e-4)


@pytest.mark.parametrize("way", list(REWRITE_WAYS))
@pytest.mark.parametrize("fn", list(REWRITE_TARGETS))
def test_threads_sharing_outputs(gs, quick_switches, fn, way):
    """Outputs are only ever written, never read back as positions: threads
    sharing them get garbage at worst, and every call ends."""
    call, _, _, outputs = rewrite_call(gs, fn, way)
    assert_outlives_sharing(call, lambda: outputs)
