"""sharedgraph: the Jaccard-weighted shared-nearest-neighbor graph of a kNN table."""
import json
import math
import os

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import garbage, load, needs_throwing_new, run_python
from rewrites import bad_contents, while_rewritten

NULL = "Cannot create threadpar.array from NULL pointer"


@pytest.fixture
def sg(level):
    return load(level, "sharedgraph")


def knn_table(rng, n, K, repeats=False):
    """n rows of K neighbors, never the cell itself; with `repeats`, some rows
    list a cell twice."""
    table = np.empty((n, K), np.uint32)
    for i in range(n):
        table[i] = rng.choice(np.delete(np.arange(n), i), K, replace=False)
    if repeats and K > 1:
        rows = rng.choice(n, n // 3, replace=False)
        table[rows, 1] = table[rows, 0]
    return table


def reference(table, min_shared, cell_map=None, rows=None):
    """(indptr, indices, data) from the counts S = M + M^T + M M^T, M[x, y] how
    often row x lists y, with the diagonal 2 M[i, i]: every (i, l) with
    S >= max(1, min_shared), weighted float32(S) / float32(2K + 2 - S), or 1
    from K + 1 shared members on."""
    n, K = table.shape
    M = sp.csr_matrix((np.ones(n * K, np.int64), table.ravel().astype(np.int64),
                       np.arange(0, n * K + 1, K)), shape=(n, n))
    M.sum_duplicates()
    S = (M + M.T + M @ M.T).tolil()
    S.setdiag(2 * M.diagonal())
    S = S.tocoo()
    keep = S.data >= max(1, min_shared)
    r, c, s = S.row[keep], S.col[keep], S.data[keep].astype(np.int64)
    w = np.where(s >= K + 1, np.float32(1),
                 s.astype(np.float32) / (2 * K + 2 - np.minimum(s, K + 1)).astype(np.float32))
    if cell_map is not None:
        r, c = cell_map[r], cell_map[c]
        n = rows
    order = np.lexsort((c, r))
    indptr = np.zeros(n + 1, np.int64)
    np.add.at(indptr, r + 1, 1)
    return np.cumsum(indptr), c[order].astype(np.uint32), w[order].astype(np.float32)


def call(sg, table, min_shared=1, cell_map=None, rows=None, threads=1, key="pcs"):
    n = len(table) if cell_map is None else rows
    indptr = garbage(n + 1, np.int64)
    indices, data = sg.sharedgraph(table, cell_map, indptr, min_shared, key, threads)
    return indptr, indices, data


@pytest.mark.parametrize("n, K, repeats, min_shared", [
    (60, 1, False, 1), (120, 5, False, 1), (120, 5, False, 3), (200, 12, False, 0),
    (150, 6, True, 1), (150, 6, True, 4), (40, 20, True, 2)])
def test_matches_sparse_product(sg, rng, n, K, repeats, min_shared):
    table = knn_table(rng, n, K, repeats)
    expected = reference(table, min_shared)
    runs = [call(sg, table, min_shared, threads=t) for t in (0, 1, 2, 3, 8)]
    for got in runs:
        for a, b in zip(got, expected):
            np.testing.assert_array_equal(a, b)
    for got in runs[1:]:  # identical bits for every thread count
        assert all(np.asarray(a).tobytes() == np.asarray(b).tobytes() for a, b in zip(got, runs[0]))


@pytest.mark.parametrize("threads", [0, 1, 8])
def test_map_onto_full_dataset_rows(sg, rng, threads):
    table = knn_table(rng, 80, 6)
    rows = 130
    cell_map = np.sort(rng.choice(rows, 80, replace=False)).astype(np.int64)
    got = call(sg, table, 2, cell_map, rows, threads)
    for a, b in zip(got, reference(table, 2, cell_map, rows)):
        np.testing.assert_array_equal(a, b)
    # A map that does not increase keeps the rows, and columns follow the table's order.
    shuffled = rng.permutation(cell_map)
    indptr, indices, data = call(sg, table, 2, shuffled, rows, threads)
    S = sp.csr_matrix((data, indices, indptr), shape=(rows, rows)).toarray()
    ip, ix, dx = reference(table, 2, shuffled, rows)
    np.testing.assert_array_equal(S, sp.csr_matrix((dx, ix, ip), shape=(rows, rows)).toarray())


def test_small_hand_worked_cases(sg):
    # Two cells listing each other share both members: weight 2 / (4 - 2).
    indptr, indices, data = call(sg, np.array([[1], [0]], np.uint32), 2)
    assert indptr.tolist() == [0, 1, 2] and indices.tolist() == [1, 0] and data.tolist() == [1.0, 1.0]
    # Three cells, five full rows, map [0, 2, 4]: rows 1 and 3 empty, columns 0, 2, 4.
    indptr, indices, data = call(sg, np.array([[1], [2], [0]], np.uint32), 1,
                                 np.array([0, 2, 4], np.int64), 5)
    assert indptr.tolist() == [0, 2, 2, 4, 4, 6]
    assert indices.tolist() == [2, 4, 0, 4, 0, 2]
    np.testing.assert_array_equal(data, np.float32(1) / np.float32(3))


def test_self_listing_gives_a_diagonal_entry(sg):
    # Cell 0 lists itself once: num_shared 2, weight 2 / (2K).
    table = np.array([[0, 1, 2], [2, 3, 0], [3, 0, 1], [0, 1, 2]], np.uint32)
    indptr, indices, data = call(sg, table, 1)
    row0 = dict(zip(indices[indptr[0]:indptr[1]].tolist(), data[indptr[0]:indptr[1]].tolist()))
    assert row0[0] == np.float32(2) / np.float32(6)
    for r in (1, 2, 3):
        assert r not in indices[indptr[r]:indptr[r + 1]].tolist()


def test_repeats_never_give_weights_outside_unit_interval(sg):
    # Each row lists one cell K times: counts reach K * K + 2K, far past 2K + 2.
    K = 4
    table = np.array([[1] * K, [0] * K, [1] * K], np.uint32)
    indptr, indices, data = call(sg, table, 1)
    assert np.all(np.isfinite(data)) and np.all(data > 0) and np.all(data <= 1)
    S = sp.csr_matrix((data, indices, indptr), shape=(3, 3))
    assert (S != S.T).nnz == 0
    assert S[0, 2] == 1.0  # rows 0 and 2 share K * K + ... members: capped at 1


def hub_table(n, kind):
    """n rows in which (nearly) every row lists one cell: its listers share it
    pairwise, so the graph holds at least n (n - 1) entries."""
    if kind == "zeros":
        return np.zeros((n, 1), np.uint32)
    if kind == "repeated":  # each row lists cell 0 three times: 9 shared members
        return np.zeros((n, 3), np.uint32)
    i = np.arange(n)  # cell 7 and the two cells after the row's own
    return np.stack([np.full(n, 7), (i + 1) % n, (i + 2) % n], axis=1).astype(np.uint32)


@pytest.mark.parametrize("kind, min_shared, cause", [
    ("zeros", 1, "cells list cell 0"),
    ("hub", 0, "cells list cell 7"),
    ("repeated", 9, "cells list cell 0 at least 3 times each")])
def test_graph_beyond_physical_memory_is_refused_before_it_is_built(sg, kind, min_shared, cause):
    # Sized from this machine: one cell listed by n rows, n (n - 1) entries of
    # 8 bytes beyond its physical memory. Refused from the table alone, before
    # the passes count the graph (quadratic in the cells) or its arrays exist.
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    n = math.isqrt(memory // 8) + 2
    indptr = garbage(n + 1, np.int64)
    with pytest.raises(MemoryError) as e:
        sg.sharedgraph(hub_table(n, kind), None, indptr, min_shared, "pcs", 4)
    assert str(e.value) == (f"the shared-neighbor graph would hold at least {n * (n - 1):,} entries "
                            f"(8 bytes each), more than this machine's {memory:,} bytes of physical "
                            f"memory: {n:,} {cause}")
    assert indptr.tobytes() == garbage(n + 1, np.int64).tobytes()


@needs_throwing_new
@pytest.mark.parametrize("threads", [1, 4])
def test_results_that_cannot_be_allocated_leave_indptr_complete(level, threads):
    # Under an address-space limit that leaves room for the passes but not
    # for the graph's columns, numpy's MemoryError ends the call once indptr
    # holds the whole graph's offsets: a caller learns the graph's size there.
    # A first call starts the threads, so that their stacks and heaps exist.
    table = np.random.default_rng(3).integers(0, 8000, (8000, 20)).astype(np.uint32)
    want = reference(table, 1)[0]
    result = run_python(f"""
import json
import re
import resource
import numpy as np
from sorvel.{level} import sharedgraph as sg
table = np.random.default_rng(3).integers(0, 8000, (8000, 20)).astype(np.uint32)
sg.sharedgraph(table[:100] % 100, None, np.empty(101, np.int64), 1, None, {threads})
mapped = int(re.search(r"VmSize:\\s+(\\d+) kB", open("/proc/self/status").read())[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (mapped + {int(want[-1]) * 4 // 2}, resource.RLIM_INFINITY))
indptr = np.full(8001, -1, np.int64)
try:
    sg.sharedgraph(table, None, indptr, 1, None, {threads})
    print("made")
except MemoryError:
    print(json.dumps(indptr.tolist()))
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() != "made"
    np.testing.assert_array_equal(json.loads(result.stdout), want)


def test_repeated_hub_counts_in_scratch_of_the_cells_not_the_multiset(level):
    # Three rows listing cell 3 3,000 times each (and cell 3 listing cell 0):
    # the candidate multiset of cells 0 to 2 has 18 million members (72 MB),
    # their distinct candidates are three.
    table = np.full((4, 3000), 3, np.uint32)
    table[3] = 0
    result = run_python(f"""
import json
import resource
import numpy as np
from sorvel.{level} import sharedgraph as sg
table = np.full((4, 3000), 3, np.uint32)
table[3] = 0
indptr = np.empty(5, np.int64)
sg.sharedgraph(np.full((4, 1), 3, np.uint32), None, indptr, 1, None, 1)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
indices, data = sg.sharedgraph(table, None, indptr, 1, None, 1)
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps([indptr.tolist(), indices.tolist(), data.tolist(), grown < 32_000]))
""")
    assert result.returncode == 0, result.stderr
    *graph, small = json.loads(result.stdout)
    for got, want in zip(graph, reference(table, 1), strict=True):
        np.testing.assert_array_equal(got, want)
    assert small, result.stdout


def repeating_table(rng, kind):
    """Tables whose rows repeat cells: hubs many rows list, often several
    times, rows of a few cells, self-listings."""
    if kind == "zeros":  # every row lists cell 0 K times; cell 0 lists itself
        return np.zeros((400, 10), np.uint32)
    if kind == "half hub":  # half the rows list cell 3 throughout
        table = knn_table(rng, 300, 8)
        table[::2] = 3
        return table
    if kind == "two hubs":  # rows list 0 and 1 in random proportions
        return rng.integers(0, 2, (500, 12)).astype(np.uint32)
    if kind == "hub and others":  # cell 5 three times, then neighbors of its own
        table = knn_table(rng, 250, 9)
        table[:, :3] = 5
        return table
    if kind == "self and repeats":  # rows list themselves, some twice, and others twice
        table = knn_table(rng, 200, 6, repeats=True)
        rows = rng.choice(200, 80, replace=False)
        table[rows, 2] = rows
        table[rows[:30], 3] = rows[:30]
        return table
    if kind == "wide":  # few cells, many columns
        return rng.integers(0, 7, (7, 3000)).astype(np.uint32)
    assert kind == "skewed"  # cells listed with Zipf-like frequencies
    return np.minimum(rng.zipf(1.6, (600, 20)) - 1, 599).astype(np.uint32)


@pytest.mark.parametrize("kind", ["zeros", "half hub", "two hubs", "hub and others",
                                  "self and repeats", "wide", "skewed"])
@pytest.mark.parametrize("min_shared", [1, 4, 30, 101])
def test_repeated_cells_count_with_their_multiplicity(sg, rng, kind, min_shared):
    table = repeating_table(rng, kind)
    expected = reference(table, min_shared)
    runs = [call(sg, table, min_shared, threads=t) for t in (1, 3, 8)]
    for a, b in zip(runs[0], expected):
        np.testing.assert_array_equal(a, b)
    for got in runs[1:]:
        assert all(a.tobytes() == b.tobytes() for a, b in zip(got, runs[0]))
    # Through a shuffled map the rows and columns move and the counts stay.
    n = len(table)
    cell_map = rng.permutation(n + 40)[:n].astype(np.int64)
    got = call(sg, table, min_shared, cell_map, n + 40, threads=3)
    want = reference(table, min_shared, cell_map, n + 40)
    got_m = sp.csr_matrix((got[2], got[1], got[0]), shape=(n + 40, n + 40)).toarray()
    np.testing.assert_array_equal(got_m, sp.csr_matrix((want[2], want[1], want[0]),
                                                       shape=(n + 40, n + 40)).toarray())


def test_a_hub_listed_throughout_joins_it_to_every_row(sg):
    # Every row lists cell 0 ten times: two rows share it 100 times, a row and
    # cell 0 (which lists itself) 10 + 100: at 101 only the pairs with cell 0
    # remain, of weight 1, and cell 0's own 2 * 10 is below the bound.
    n = 20_000
    indptr, indices, data = call(sg, np.zeros((n, 10), np.uint32), 101, threads=4)
    assert indptr[1] == n - 1 and np.array_equal(np.diff(indptr[1:]), np.ones(n - 1))
    assert np.array_equal(indices[:n - 1], np.arange(1, n)) and not indices[n - 1:].any()
    assert np.all(data == 1)


@pytest.mark.parametrize("shape", [(3, 65535), (4, 70000)])
def test_wide_tables_need_scratch_of_the_cells(level, shape):
    # As many columns as (K + 1)^2 candidates would take 17 GB a thread; the
    # distinct candidates are the few cells.
    result = run_python(f"""
import json
import resource
import numpy as np
from sorvel.{level} import sharedgraph as sg
table = np.random.default_rng(5).integers(0, {shape[0]}, {shape}).astype(np.uint32)
indptr = np.empty({shape[0]} + 1, np.int64)
sg.sharedgraph(table[:, :2].copy(), None, indptr, 1, None, 2)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
indices, data = sg.sharedgraph(table, None, indptr, 1, None, 2)
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps([indptr.tolist(), indices.tolist(), data.tolist(), grown < 32_000]))
""")
    assert result.returncode == 0, result.stderr
    *graph, small = json.loads(result.stdout)
    table = np.random.default_rng(5).integers(0, shape[0], shape).astype(np.uint32)
    for got, want in zip(graph, reference(table, 1), strict=True):
        np.testing.assert_array_equal(got, want)
    assert small, result.stdout


def test_min_shared_above_k_plus_one_gives_no_edges(sg, rng):
    table = knn_table(rng, 50, 4)
    indptr, indices, data = call(sg, table, 6)
    assert indptr.tolist() == [0] * 51 and indices.dtype == np.uint32 and data.dtype == np.float32
    assert len(indices) == len(data) == 0
    np.testing.assert_array_equal(call(sg, table, 0)[1], call(sg, table, 1)[1])


def index_message(key, n):
    return ("some nearest-neighbor indices in obsm[" + key + "] are >= the total number of cells, " + n
            + ". This may happen if you subset this VedozaDaru dataset between neighbors() and "
            "shared_neighbors(); if so, make sure to run neighbors() after, not before, subsetting.")


@pytest.mark.parametrize("key, shown", [("pcs", "'pcs'"), (None, "None")])
@pytest.mark.parametrize("threads", [1, 4])
def test_neighbor_index_out_of_range(sg, rng, key, shown, threads):
    table = knn_table(rng, 1000, 3)
    table[700, 2] = 1000
    indptr = garbage(1001, np.int64)
    before = indptr.copy()
    with pytest.raises(ValueError) as e:
        sg.sharedgraph(table, None, indptr, 1, key, threads)
    assert str(e.value) == index_message(shown, "1,000")
    np.testing.assert_array_equal(indptr, before)
    # With a map, the bound is the number of cellchecked cells.
    with pytest.raises(ValueError) as e:
        sg.sharedgraph(table[:10] % 12, np.arange(10, dtype=np.int64), garbage(11, np.int64), 1, key, 1)
    assert str(e.value) == index_message(shown, "10")


@pytest.mark.parametrize("table, cell_map, indptr_len, error, message", [
    (np.zeros((0, 3), np.uint32), None, 1, ValueError, NULL),
    (np.zeros((4, 0), np.uint32), None, 5, ValueError, NULL),
    (None, None, 1, ValueError, NULL),
    (None, np.array([], np.int64), 1, ValueError, NULL),
    (None, np.array([0, 1], np.int64), 3, TypeError, "'NoneType' is not iterable"),
    (np.array([[1], [0]], np.uint32), None, 4, ValueError, "indptr must have len(neighbors) + 1 entries"),
    (np.array([[1], [0]], np.uint32), np.array([0, 3], np.int64), 3, ValueError,
     "cellchecked_to_full_map holds a row outside [0, len(indptr) - 1)"),
    (np.array([[1], [0]], np.uint32), np.array([-1, 1], np.int64), 3, ValueError,
     "cellchecked_to_full_map holds a row outside [0, len(indptr) - 1)"),
    (np.array([[1], [0]], np.uint32), np.array([1, 1], np.int64), 3, ValueError,
     "cellchecked_to_full_map holds a row twice"),
    (np.array([[1], [0]], np.uint32), np.array([0, 1, 2], np.int64), 4, ValueError,
     "neighbors has fewer rows than cellchecked_to_full_map has entries"),
])
def test_errors_leave_indptr_untouched(sg, table, cell_map, indptr_len, error, message):
    indptr = garbage(indptr_len, np.int64)
    with pytest.raises(error) as e:
        sg.sharedgraph(table, cell_map, indptr, 1, None, 2)
    assert str(e.value) == message
    assert indptr.tobytes() == garbage(indptr_len, np.int64).tobytes()


class Text(str):
    pass


@pytest.mark.parametrize("key, got", [(Text("pcs"), "Text"), (b"pcs", "bytes"), (3, "int")])
def test_neighbors_key_must_be_str_or_none(sg, key, got):
    with pytest.raises(TypeError) as e:
        sg.sharedgraph(np.array([[1], [0]], np.uint32), None, np.empty(3, np.int64), 1, key, 1)
    assert str(e.value) == f"Argument 'neighbors_key' has incorrect type (expected str, got {got})"


def test_arguments(sg):
    table, indptr = np.array([[1], [0]], np.uint32), np.empty(3, np.int64)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        sg.sharedgraph(table, None, indptr, -1, None, 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        sg.sharedgraph(table.astype(np.int32), None, indptr, 1, None, 1)
    with pytest.raises(TypeError, match="takes exactly 6 positional arguments"):
        sg.sharedgraph(table, None, indptr, 1, None)
    indices, data = sg.sharedgraph(neighbors=table, cellchecked_to_full_map=None, indptr=indptr,
                                   min_shared_neighbors=1, neighbors_key=None, num_threads=1)
    assert indices.tolist() == [1, 0] and indices.flags.c_contiguous


@pytest.mark.parametrize("threads", [2, 7, 500, 2**32 - 1])
def test_any_thread_count_gives_the_same_graph(sg, rng, threads):
    table = knn_table(rng, 400, 5, repeats=True)
    expected = reference(table, 2)
    for a, b in zip(call(sg, table, 2, threads=threads), expected):
        np.testing.assert_array_equal(a, b)


def test_scratch_follows_the_running_threads_not_num_threads(level):
    # 20,000 cells at num_threads 20,000: one count table per running thread,
    # not one per block (which would be 20,000 tables of 80 kB).
    result = run_python(f"""
import resource
import numpy as np
from sorvel.{level} import sharedgraph as sg
rng = np.random.default_rng(1)
n, K = 20_000, 15
table = ((np.arange(n)[:, None] + rng.integers(1, n, (n, K))) % n).astype(np.uint32)
indptr = np.empty(n + 1, np.int64)
first = sg.sharedgraph(table, None, indptr, 1, None, 1)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
again = sg.sharedgraph(table, None, indptr, 1, None, n)
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(all(np.array_equal(a, b) for a, b in zip(first, again)), grown < 400_000)
""")
    assert result.stdout.split() == ["True", "True"], result.stderr


def test_calls_sharing_one_indptr_stay_in_bounds(level):
    # Sharing an output is the caller's mistake; each call still writes only
    # its own results, computed from offsets of its own.
    result = run_python(f"""
import threading
import numpy as np
from sorvel.{level} import sharedgraph as sg
rng = np.random.default_rng(2)
n, K = 3_000, 10
table = ((np.arange(n)[:, None] + rng.integers(1, n, (n, K))) % n).astype(np.uint32)
own = np.empty(n + 1, np.int64)
expected = sg.sharedgraph(table, None, own, 1, None, 1)
shared = np.empty(n + 1, np.int64)
same = []
def work():
    for _ in range(5):
        got = sg.sharedgraph(table, None, shared, 1, None, 4)
        same.append(all(np.array_equal(a, b) for a, b in zip(got, expected)))
threads = [threading.Thread(target=work) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print(len(same), all(same), np.array_equal(shared, own))
""")
    assert result.stdout.split() == ["40", "True", "True"], result.stderr


# The table and the map rewritten by another Python thread while the call
# runs, with contents the checks refuse (cells or rows out of range, extremes,
# reversed): every call ends in a graph or ValueError, and once the writes stop
# the graph is the one from before. Each bad content is followed by a few
# writes of the good one, so that the check, which reads the whole argument
# first, often passes and the passes after it meet the bad contents.
@pytest.mark.parametrize("target, mapped", [("neighbors", False), ("neighbors", True),
                                            ("cellchecked_to_full_map", True)])
def test_argument_rewritten_during_the_call(sg, target, mapped):
    rng = np.random.default_rng(34)
    n, K, rows = 3000, 10, 3300
    a = {"neighbors": ((np.arange(n)[:, None] + rng.integers(1, n, (n, K))) % n).astype(np.uint32),
         "cellchecked_to_full_map": rng.choice(rows, n, replace=False).astype(np.int64) if mapped else None}
    high = {"neighbors": n, "cellchecked_to_full_map": rows}
    indptr = garbage((rows if mapped else n) + 1, np.int64)
    call = lambda: sg.sharedgraph(a["neighbors"], a["cellchecked_to_full_map"], indptr, 1, "pcs", 4)
    graph = call()
    expected = (indptr.copy(), *graph)
    good = a[target].copy()
    variants = [v for bad in bad_contents(good, high[target]) for v in [bad] + [good] * 12]
    outcomes = while_rewritten(call, a[target], variants, rounds=40)
    assert set(outcomes) <= {"ok", "ValueError"}
    got = call()
    for x, y in zip((indptr, *got), expected):
        np.testing.assert_array_equal(x, y)
