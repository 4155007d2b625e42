"""leiden: Leiden clustering at one and many resolutions, final labels, and
the interrupt check of the multi-resolution runs."""
import io
import contextlib
from collections import Counter

import networkx as nx
import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.metrics import adjusted_rand_score

from conftest import garbage, load, run_python
from rewrites import bad_contents, in_threads, scaled, while_rewritten

NULL = "Cannot create threadpar.array from NULL pointer"
SINGLETONS = "every cell ended up in a cluster by itself"


@pytest.fixture
def ld(level):
    return load(level, "leiden")


def csr_of(G, index=np.int32, weight=None):
    A = nx.to_scipy_sparse_array(G, weight=weight, format="csr", dtype=np.float32)
    A.sort_indices()
    return A.data.astype(np.float32), A.indices.astype(index), A.indptr.astype(index)


def graph_of(n, edges, weights=None, index=np.int32):
    """A symmetric CSR graph of n cells from undirected edges (i, j)."""
    edges = np.asarray(edges)
    w = np.ones(len(edges), np.float32) if weights is None else np.asarray(weights, np.float32)
    A = sp.coo_matrix((np.r_[w, w], (np.r_[edges[:, 0], edges[:, 1]], np.r_[edges[:, 1], edges[:, 0]])),
                      shape=(n, n)).tocsr()
    A.sort_indices()
    return A.data.astype(np.float32), A.indices.astype(index), A.indptr.astype(index)


def cluster(ld, graph, resolution=1.0, seed=0, min_cluster_size=1, neighbors=None, verbose=False):
    n = len(graph[2]) - 1
    labels = garbage(n, np.uint32)
    result = ld.leiden(*graph, neighbors, labels, resolution, min_cluster_size, seed, verbose)
    return result, labels


def modularity(graph, labels, resolution=1.0):
    """Independent modularity (networkx) of a CSR graph's partition."""
    data, indices, indptr = graph
    n = len(indptr) - 1
    G = nx.from_scipy_sparse_array(sp.csr_matrix((data, indices, indptr), shape=(n, n)))
    return nx.community.modularity(G, [np.flatnonzero(labels == c) for c in np.unique(labels)],
                                   resolution=resolution)


def ring_of_cliques(num_cliques, size):
    return nx.ring_of_cliques(num_cliques, size)


def planted(rng_seed=3):
    G = nx.planted_partition_graph(8, 60, 0.3, 0.005, seed=rng_seed)
    truth = np.repeat(np.arange(8), 60)
    return G, truth


# ---------------------------------------------------------------------------
# Quality on graphs with known answers.

def test_karate_club_reaches_the_best_modularity(ld):
    graph = csr_of(nx.karate_club_graph())
    best = 0
    for seed in range(20):
        (count, too_large, self_neighbors), labels = cluster(ld, graph, seed=seed)
        assert not too_large and not self_neighbors
        assert sorted(set(labels.tolist())) == list(range(count))
        best = max(best, modularity(graph, labels))
    assert best == pytest.approx(0.4198, abs=5e-4)


def test_ring_of_cliques_finds_every_clique(ld):
    graph = csr_of(ring_of_cliques(12, 6))
    for seed in (0, 1, 2):
        (count, _, _), labels = cluster(ld, graph, seed=seed)
        assert count == 12
        assert adjusted_rand_score(np.repeat(np.arange(12), 6), labels) == 1.0


@pytest.mark.parametrize("index", [np.int32, np.int64])
def test_planted_partition_is_recovered(ld, index):
    G, truth = planted()
    graph = csr_of(G, index)
    (count, _, _), labels = cluster(ld, graph, seed=5)
    assert adjusted_rand_score(truth, labels) > 0.95
    # The modularity networkx computes is at least that of the planted partition.
    assert modularity(graph, labels) >= modularity(graph, truth) - 1e-9


def test_weighted_graph_and_resolution(ld, rng):
    G, truth = planted(7)
    for u, v in G.edges:
        G[u][v]["weight"] = float(rng.uniform(0.2, 1.0))
    graph = csr_of(G, weight="weight")
    counts = []
    for resolution in (0.05, 1.0, 10.0):
        (count, _, _), labels = cluster(ld, graph, resolution, seed=2)
        counts.append(count)
        # networkx's weighted modularity at that resolution, against the planted partition's.
        assert modularity(graph, labels, resolution) >= modularity(graph, truth, resolution) - 1e-9
    assert counts[0] <= counts[1] < counts[2]


def test_same_seed_same_labels_and_both_index_types(ld):
    G, _ = planted(11)
    runs = {}
    for index in (np.int32, np.int64):
        for seed in (0, 9):
            runs[index, seed] = cluster(ld, csr_of(G, index), 1.3, seed)
    for seed in (0, 9):
        assert runs[np.int32, seed][0] == runs[np.int64, seed][0]
        np.testing.assert_array_equal(runs[np.int32, seed][1], runs[np.int64, seed][1])
    again = cluster(ld, csr_of(G), 1.3, 0)
    np.testing.assert_array_equal(again[1], runs[np.int32, 0][1])


# ---------------------------------------------------------------------------
# Final labels against an independent walk over the community ids.

def reference_labels(ids, min_cluster_size, neighbors):
    """The labelling rule, from the community ids that min_cluster_size 0 returns."""
    n = len(ids)
    sizes = np.bincount(ids, minlength=n)
    large = sizes >= min_cluster_size
    label_of = np.cumsum(large) - 1
    out = ids.astype(np.int64).copy()
    for i in range(n):
        c = ids[i]
        if large[c]:
            out[i] = label_of[c]
            continue
        for v in neighbors[i]:
            if v >= n:
                return "too_large", int(large.sum()), out[:i]
            if v == i:
                return "self", int(large.sum()), out[:i]
            if v < i:
                out[i] = out[v]
                break
            if large[ids[v]]:
                out[i] = label_of[ids[v]]
                break
        else:
            return "unlabelled", i, None
    return "ok", int(large.sum()), out


def knn_of(graph, k, rng):
    """A neighbor table listing graph neighbors first, then random other cells."""
    data, indices, indptr = graph
    n = len(indptr) - 1
    table = np.empty((n, k), np.uint32)
    for i in range(n):
        row = list(indices[indptr[i]:indptr[i + 1]])
        rng.shuffle(row)
        extra = [v for v in rng.permutation(n) if v != i and v not in row]
        table[i] = (row + extra)[:k]
    return table


@pytest.mark.parametrize("min_cluster_size", [2, 5, 8, 12])
def test_small_clusters_are_dissolved_like_the_reference(ld, rng, min_cluster_size):
    G = nx.connected_caveman_graph(6, 7)
    G.add_edges_from([(0, 50), (50, 51), (51, 52), (52, 53), (3, 54), (54, 55)])
    graph = csr_of(G)
    n = len(graph[2]) - 1
    table = knn_of(graph, 4, rng)
    (n_all, _, _), ids = cluster(ld, graph, 1.0, 4, 0)
    assert n_all == n  # min_cluster_size 0: every id counts and labels are the ids
    expected = reference_labels(ids, min_cluster_size, table)
    if expected[0] == "unlabelled":
        with pytest.raises(ValueError, match=f"^cell {expected[1]} and all of its 4 nearest"):
            cluster(ld, graph, 1.0, 4, min_cluster_size, table)
        return
    (count, too_large, self_neighbors), labels = cluster(ld, graph, 1.0, 4, min_cluster_size, table)
    assert (count, too_large, self_neighbors) == (expected[1], False, False)
    np.testing.assert_array_equal(labels, expected[2])


@pytest.mark.parametrize("bad, flags", [("too_large", (True, False)), ("self", (False, True))])
def test_neighbor_flags(ld, bad, flags):
    # Two cliques of 5 and one of 2 (cells 10, 11); cell 10 lists a bad entry first.
    G = nx.disjoint_union_all([nx.complete_graph(5), nx.complete_graph(5), nx.complete_graph(2)])
    G.add_edges_from([(0, 5), (4, 10), (9, 11)])
    graph = csr_of(G)
    table = np.tile(np.arange(1, 4, dtype=np.uint32), (12, 1))
    table[10] = [12 if bad == "too_large" else 10, 0, 1]
    (count, *got), labels = cluster(ld, graph, 1.0, 0, 3, table)
    (_, _, _), ids = cluster(ld, graph, 1.0, 0, 0)
    assert tuple(got) == flags and count == 2
    assert len(set(ids[10:].tolist())) == 1 and ids[10] not in ids[:10]
    # Cells before the offending one carry labels, the rest their community ids.
    assert set(labels[:10].tolist()) <= {0, 1}
    np.testing.assert_array_equal(labels[10:], ids[10:])
    # Behind a qualifying neighbor a bad entry is never read.
    table[10] = [0, 12, 10]
    (count, *got), labels = cluster(ld, graph, 1.0, 0, 3, table)
    assert tuple(got) == (False, False) and labels[10] == labels[0]


def test_neighbors_none_and_zero_columns(ld):
    G = nx.disjoint_union(nx.complete_graph(6), nx.complete_graph(2))
    G.add_edge(0, 6)
    graph = csr_of(G)
    (count, _, _), _ = cluster(ld, graph, 1.0, 0, 1, None)
    assert count == 2
    with pytest.raises(TypeError, match="^'NoneType' is not iterable$"):
        cluster(ld, graph, 1.0, 0, 3, None)
    with pytest.raises(ValueError) as e:
        cluster(ld, graph, 1.0, 0, 3, np.zeros((8, 0), np.uint32))
    assert str(e.value) == ("cell 6 and all of its 0 nearest neighbors are in clusters smaller than "
                            "min_cluster_size (3), so it cannot be assigned a cluster label; consider "
                            "decreasing min_cluster_size")


def test_no_edges_and_no_cells(ld):
    empty = (np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(5, np.int32))
    for resolution, hint in [(1.0, ""), (1.5, "; consider decreasing resolution"), (float("nan"), "")]:
        with pytest.raises(ValueError) as e:
            cluster(ld, empty, resolution)
        assert str(e.value) == SINGLETONS + hint
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(ValueError):
        cluster(ld, empty, verbose=True)
    assert out.getvalue() == "Leiden iteration 0, move phase: 4 nodes\n"
    with pytest.raises(ValueError, match=f"^{NULL}$"):
        ld.leiden(np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(1, np.int32), None,
                  np.zeros(0, np.uint32), 1.0, 1, 0, True)
    with pytest.raises(RuntimeError):
        ld.leiden(np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(0, np.int32), None,
                  np.zeros(0, np.uint32), 1.0, 1, 0, False)


def test_progress_lines(ld):
    graph = csr_of(ring_of_cliques(1200, 3))
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        cluster(ld, graph, verbose=True)
    lines = out.getvalue().splitlines()
    assert lines[0] == "Leiden iteration 0, move phase: 3,600 nodes"
    assert lines[1:3] == ["Leiden iteration 0, refinement", "Leiden iteration 0, aggregation"]
    assert len(lines) % 3 == 1 and lines[-1].startswith(f"Leiden iteration {len(lines) // 3}, move")
    assert lines[3].startswith("Leiden iteration 1, move phase: ") and lines[3].endswith(" nodes")


# ---------------------------------------------------------------------------
# The graph contract and the argument checks.

def good_graph():
    return graph_of(4, [(0, 1), (1, 2), (2, 3)])


def broken(which):
    data, indices, indptr = (a.copy() for a in good_graph())
    if which == "self":
        indices[0] = 0
    elif which == "column":
        indices[0] = 4
    elif which == "negative column":
        indices[0] = -1
    elif which == "zero weight":
        data[1] = 0
    elif which == "nan weight":
        data[1] = np.nan
    elif which == "inf weight":
        data[1] = np.inf
    elif which == "first offset":
        indptr[0] = 1
    elif which == "decreasing":
        indptr[2] = indptr[1] - 1
    elif which == "past the end":
        data, indices = data[:-1], indices[:-1]
    elif which == "huge weights":
        data[:] = 3e38
    return data, indices, indptr


@pytest.mark.parametrize("which, message", [
    ("self", "the graph holds a self entry"), ("column", "indices holds a column outside"),
    ("negative column", "indices holds a column outside"), ("zero weight", "not finite and above 0"),
    ("nan weight", "not finite and above 0"), ("inf weight", "not finite and above 0"),
    ("first offset", r"indptr\[0\] must be 0"), ("decreasing", "indptr decreases"),
    ("past the end", "indptr reaches past the end"), ("huge weights", "beyond float32 range")])
def test_graph_contract_is_checked(ld, which, message):
    graph = broken(which)
    labels = garbage(4, np.uint32)
    with pytest.raises(ValueError, match=message):
        ld.leiden(*graph, None, labels, 1.0, 1, 0, False)
    assert labels.tobytes() == garbage(4, np.uint32).tobytes()
    with pytest.raises(ValueError, match=message):
        ld.leiden_multiresolution(*graph, None, garbage((1, 4), np.uint32), garbage(1, np.uint32),
                                  np.ones(1, np.float32), 1, 0, 2)


def first_unmatched(graph):
    """Position, row, column and weight of the first stored entry whose
    occurrences so far in its row outnumber the entries of the other
    direction with the same weight; None for a symmetric graph."""
    data, indices, indptr = graph
    rows = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr)).tolist()
    entries = list(zip(rows, indices.tolist(), data.tolist()))
    stored = Counter(entries)
    seen = Counter()
    for j, (u, v, w) in enumerate(entries):
        seen[u, v, w] += 1
        if seen[u, v, w] > stored[v, u, w]:
            return j, u, v, w
    return None


def from_rows(rows, index=np.int32):
    """A CSR graph from explicit rows of (column, weight), stored as given."""
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(index)
    indices = np.array([c for r in rows for c, _ in r], index)
    data = np.array([w for r in rows for _, w in r], np.float32)
    return data, indices, indptr


def one_directional_knn(n=300, k=8, seed=4):
    rng = np.random.default_rng(seed)
    table = (np.arange(n)[:, None] + rng.integers(1, n, (n, k))) % n
    A = sp.csr_matrix((np.ones(n * k, np.float32), (np.repeat(np.arange(n), k), table.ravel())), shape=(n, n))
    A.sum_duplicates()
    A.sort_indices()
    return A.data, A.indices.astype(np.int32), A.indptr.astype(np.int32)


# Both directions of every edge stored, with different weights.
ASYMMETRIC_WEIGHTS = (np.array([1, 1, 2, 2, 2, 2, 1, 2, 3, 1, 3, 1, 1, 3], np.float32),
               np.array([4, 2, 6, 1, 5, 6, 5, 0, 5, 2, 3, 4, 1, 2], np.int32),
               np.array([0, 1, 3, 6, 7, 9, 12, 14], np.int32))


def stored_as_given(n, rows, cols, weights, index=np.int32):
    """A CSR graph of n cells holding the entries (rows, cols, weights), each
    row's entries in the order given (none merged)."""
    rows = np.asarray(rows)
    order = np.argsort(rows, kind="stable")
    indptr = np.r_[0, np.cumsum(np.bincount(rows, minlength=n))].astype(index)
    return (np.asarray(weights, np.float32)[order], np.asarray(cols)[order].astype(index), indptr)


def cancelling_pair_on_many_cells(n=1 << 20, num_pairs=500, seed=6):
    """Two unmatched entries, (0 -> 1, 1.0) and (189781 -> 89215, 11.128498),
    found by a search to cancel an unkeyed 64-bit fingerprint sum, among
    symmetric pairs of 2^20 cells."""
    rng = np.random.default_rng(seed)
    u = rng.integers(0, n, num_pairs)
    v = (u + rng.integers(1, n, num_pairs)) % n
    w = rng.integers(1, 9, num_pairs).astype(np.float32)
    return stored_as_given(n, np.r_[u, v, 0, 189781], np.r_[v, u, 1, 89215],
                           np.r_[w, w, np.float32(1.0), np.float32(11.128498)])


def drop_entry(graph, position):
    data, indices, indptr = graph
    return (np.delete(data, position), np.delete(indices, position),
            (indptr - (indptr > position)).astype(indptr.dtype))


@pytest.mark.parametrize("name", ["weights differ", "weights differ int64", "one direction missing",
                                  "one-directional kNN", "repeat not mirrored", "last entry",
                                  "reverse of another weight", "weights swapped between two pairs",
                                  "entry twice, no reverse",
                                  "cancelling pair on 2^20 cells", "cancelling pair on 2^20 cells int64"])
def test_asymmetric_graphs_are_refused(ld, name):
    graph = {
        "weights differ": lambda: ASYMMETRIC_WEIGHTS,
        "weights differ int64": lambda: tuple(a.astype(np.int64) if a.dtype == np.int32 else a
                                              for a in ASYMMETRIC_WEIGHTS),
        "one direction missing": lambda: drop_entry(csr_of(nx.karate_club_graph()), 40),
        "one-directional kNN": one_directional_knn,
        "repeat not mirrored": lambda: from_rows([[(1, 1.0), (2, 1.0), (1, 1.0)], [(0, 1.0), (2, 1.0)],
                                                  [(0, 1.0), (1, 1.0)]]),
        "last entry": lambda: from_rows([[(1, 1.0), (2, 1.0)], [(0, 1.0), (2, 1.0)], [(0, 1.0), (1, 0.5)]]),
        "reverse of another weight": lambda: from_rows([[(1, 1.0)], [(0, 1.5)]]),
        # Every pair and every weight occurs as often in each direction: only
        # a print of pair and weight together tells them apart.
        "weights swapped between two pairs": lambda: from_rows([[(1, 1.0), (2, 2.0)], [(0, 2.0)],
                                                                [(0, 1.0)]]),
        # Two equal prints without their reverse: an xor of prints would cancel them.
        "entry twice, no reverse": lambda: from_rows([[(1, 1.0), (1, 1.0), (2, 1.0)], [(2, 1.0)],
                                                      [(0, 1.0), (1, 1.0)]]),
        "cancelling pair on 2^20 cells": cancelling_pair_on_many_cells,
        "cancelling pair on 2^20 cells int64": lambda: tuple(
            a.astype(np.int64) if a.dtype == np.int32 else a for a in cancelling_pair_on_many_cells()),
    }[name]()
    j, u, v, w = first_unmatched(graph)
    message = (f"the graph is not symmetric: the entry at position {j} (row {u}, column {v}, "
               f"weight {w:.9g}) has no entry of the same weight at row {v}, column {u}")
    n = len(graph[2]) - 1
    labels = garbage(n, np.uint32)
    with pytest.raises(ValueError) as e:
        ld.leiden(*graph, None, labels, 1.0, 1, 0, False)
    assert str(e.value) == message
    assert labels.tobytes() == garbage(n, np.uint32).tobytes()
    F, counts = garbage((2, n), np.uint32), garbage(2, np.uint32)
    with pytest.raises(ValueError) as e:
        ld.leiden_multiresolution(*graph, None, F, counts, np.ones(2, np.float32), 1, 0, 2)
    assert str(e.value) == message
    assert F.tobytes() == garbage((2, n), np.uint32).tobytes()
    assert counts.tobytes() == garbage(2, np.uint32).tobytes()


@pytest.mark.parametrize("name", ["unsorted rows", "repeats in another order"])
def test_symmetric_graphs_in_any_order_are_accepted(ld, rng, name):
    if name == "unsorted rows":
        data, indices, indptr = csr_of(nx.karate_club_graph(), weight="weight")
        for u in range(len(indptr) - 1):
            order = indptr[u] + rng.permutation(indptr[u + 1] - indptr[u])
            data[indptr[u]:indptr[u + 1]], indices[indptr[u]:indptr[u + 1]] = data[order], indices[order]
        graph = data, indices, indptr
    else:
        # Cell 0 lists cell 1 twice with weights 1 and 2, cell 1 lists cell 0 with 2 then 1.
        graph = from_rows([[(1, 1.0), (1, 2.0), (2, 1.0)], [(0, 2.0), (0, 1.0), (2, 1.0)],
                           [(0, 1.0), (1, 1.0), (3, 5.0)], [(2, 5.0)]])
    assert first_unmatched(graph) is None
    (count, _, _), labels = cluster(ld, graph)
    assert 1 <= count and labels.max() < count
    F = garbage((1, len(labels)), np.uint32)
    ld.leiden_multiresolution(*graph, None, F, garbage(1, np.uint32), np.ones(1, np.float32), 1, 0, 1)
    np.testing.assert_array_equal(F[0], labels)


@pytest.mark.parametrize("name", ["karate_club_graph", "les_miserables_graph", "florentine_families_graph",
                                  "davis_southern_women_graph"])
def test_symmetric_graphs_are_accepted_on_every_call(ld, name):
    # The symmetry check draws a new key per call: symmetric graphs pass under
    # every key, and the labels stay those of the first call.
    G = nx.convert_node_labels_to_integers(getattr(nx, name)())
    graph = csr_of(G, weight="weight")
    assert first_unmatched(graph) is None
    _, first = cluster(ld, graph)
    n = len(first)
    for _ in range(20):
        np.testing.assert_array_equal(cluster(ld, graph)[1], first)
        F = garbage((1, n), np.uint32)
        ld.leiden_multiresolution(*graph, None, F, garbage(1, np.uint32), np.ones(1, np.float32), 1, 0, 1)
        np.testing.assert_array_equal(F[0], first)


@pytest.mark.parametrize("neighbors, error, message", [
    (None, TypeError, "^'NoneType' is not iterable$"),
    (np.zeros((8, 0), np.uint32), ValueError, "^cell 6 and all of its 0 nearest neighbors"),
    (np.tile(np.array([7, 7], np.uint32), (8, 1)), ValueError, "^cell 6 and all of its 2 nearest neighbors"),
])
def test_refused_labelling_leaves_final_communities_untouched(ld, neighbors, error, message):
    # A clique of 6 and one of 2: min_cluster_size 3 dissolves the pair, whose
    # cells only list each other.
    G = nx.disjoint_union(nx.complete_graph(6), nx.complete_graph(2))
    G.add_edge(0, 6)
    graph = csr_of(G)
    labels = garbage(8, np.uint32)
    with pytest.raises(error, match=message):
        ld.leiden(*graph, neighbors, labels, 1.0, 3, 0, False)
    assert labels.tobytes() == garbage(8, np.uint32).tobytes()


def test_output_and_table_sizes_are_checked(ld):
    graph = good_graph()
    with pytest.raises(ValueError, match="final_communities is shorter"):
        ld.leiden(*graph, None, np.empty(3, np.uint32), 1.0, 1, 0, False)
    with pytest.raises(ValueError, match="final_communities is shorter"):
        ld.leiden(*graph, None, None, 1.0, 1, 0, False)
    with pytest.raises(ValueError, match="neighbors is shorter"):
        ld.leiden(*graph, np.zeros((3, 2), np.uint32), np.empty(4, np.uint32), 1.0, 1, 0, False)
    res = np.ones(2, np.float32)
    for fc, nfc, message in [(np.empty((1, 4), np.uint32), np.empty(2, np.uint32), "final_communities"),
                             (np.empty((2, 3), np.uint32), np.empty(2, np.uint32), "rows shorter"),
                             (np.empty((2, 4), np.uint32), np.empty(1, np.uint32), "num_final_communities"),
                             (np.empty((2, 4), np.uint32), None, "num_final_communities")]:
        with pytest.raises(ValueError, match=message):
            ld.leiden_multiresolution(*graph, None, fc, nfc, res, 1, 0, 2)


def test_float_equality_singleton_test_is_not_used(ld):
    # Cell 0 has a degree so small that adding it to cell 1's leaves the sum
    # unchanged in float64; it joins cell 1's refined community, which must
    # then be numbered even though its weight still equals cell 1's degree.
    graph = graph_of(3, [(0, 1), (1, 2)], [1e-10, 1e30])
    for seed in range(6):
        (count, _, _), labels = cluster(ld, graph, 1.0, seed)
        assert labels.max() < count <= 3 and sorted(set(labels.tolist())) == list(range(count))
    F = garbage((6, 3), np.uint32)
    ld.leiden_multiresolution(*graph, None, F, garbage(6, np.uint32), np.ones(6, np.float32), 1, 0, 3)
    assert np.all(F < 3)


def test_dispatch_and_arguments(ld):
    graph = good_graph()
    assert list(ld.leiden.__signatures__) == ["int", "long long"]
    assert ld.leiden["long long"].__qualname__ == "leiden[long long[::1],long long[::1]]"
    assert ld.leiden_multiresolution["int"].__qualname__ == "leiden_multiresolution[int[::1],int[::1]]"
    with pytest.raises(TypeError, match="^No matching signature found$"):
        ld.leiden(graph[0], graph[1].astype(np.uint32), graph[2], None, np.empty(4, np.uint32), 1.0, 1, 0, 0)
    with pytest.raises(TypeError, match=r"^Expected at least 9 arguments, got 1$"):
        ld.leiden(graph[0])
    with pytest.raises(TypeError, match=r"^Expected at least 10 arguments, got 1$"):
        ld.leiden_multiresolution(graph[0])
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        ld.leiden(graph[0], graph[1], graph[2].astype(np.int64), None, np.empty(4, np.uint32), 1.0, 1, 0, 0)
    with pytest.raises(ValueError, match="read-only"):
        ro = graph[0].copy()
        ro.flags.writeable = False
        ld.leiden(ro, graph[1], graph[2], None, np.empty(4, np.uint32), 1.0, 1, 0, 0)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned PY_LONG_LONG"):
        ld.leiden(*graph, None, np.empty(4, np.uint32), 1.0, 1, -1, 0)
    with pytest.raises(OverflowError, match="value too large to convert to unsigned int"):
        ld.leiden(*graph, None, np.empty(4, np.uint32), 1.0, 2**32, 0, 0)
    result = ld.leiden(data=graph[0], indices=graph[1], indptr=graph[2], neighbors=None,
                       final_communities=np.empty(4, np.uint32), resolution=1, min_cluster_size=1,
                       seed=2**64 - 1, verbose=[])
    assert isinstance(result[0], int) and result[1:] == (False, False)


# ---------------------------------------------------------------------------
# Many resolutions.

RESOLUTIONS = np.array([0.2, 0.5, 1.0, 1.0, 1.7, 3.0, 0.3], np.float32)


@pytest.mark.parametrize("index", [np.int32, np.int64])
def test_rows_equal_single_runs(ld, index):
    G, _ = planted(13)
    graph = csr_of(G, index)
    n = len(graph[2]) - 1
    singles = [cluster(ld, graph, float(r), 21, 3, None) for r in RESOLUTIONS]
    for threads in (0, 1, 3, 16):
        F = garbage((len(RESOLUTIONS) + 1, n + 2), np.uint32)
        counts = garbage(len(RESOLUTIONS) + 1, np.uint32)
        assert ld.leiden_multiresolution(*graph, None, F, counts, RESOLUTIONS, 3, 21, threads) == (False, False)
        for i, ((count, _, _), labels) in enumerate(singles):
            assert counts[i] == count
            np.testing.assert_array_equal(F[i, :n], labels)
        # Rows and entries past the resolutions, and row tails past the cells, are untouched.
        assert F[-1].tobytes() == garbage(n + 2, np.uint32).tobytes() and counts[-1] == garbage(1, np.uint32)[0]
        assert F[:, n:].tobytes() == garbage((len(RESOLUTIONS) + 1, 2), np.uint32).tobytes()
    np.testing.assert_array_equal(F[2], F[3])


@pytest.mark.parametrize("num_threads", [2**31, 2**32 - 31, 2**32 - 1])
def test_huge_thread_counts_run_one_share_per_resolution(level, num_threads):
    # In a child, whose time limit ends a share loop that wraps and never returns.
    result = run_python(f"""
import numpy as np
import networkx as nx
from sorvel.{level} import leiden as ld
A = nx.to_scipy_sparse_array(nx.barbell_graph(3, 0), format="csr", dtype=np.float32)
graph = (A.data, A.indices.astype(np.int32), A.indptr.astype(np.int32))
res = np.array([0.5, 1.0, 2.0], np.float32)
out = []
for threads in (1, {num_threads}):
    F, counts = np.zeros((3, 6), np.uint32), np.zeros(3, np.uint32)
    flags = ld.leiden_multiresolution(*graph, None, F, counts, res, 1, 0, threads)
    out.append((flags, F.tolist(), counts.tolist()))
print(out[0] == out[1])
""")
    assert result.stdout.split() == ["True"], result.stderr


def test_multiresolution_failures(ld):
    empty = (np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(3, np.int32))
    for res, text in [(2.0, SINGLETONS + "; consider decreasing resolution (resolution = 2.0)"),
                      (0.3, SINGLETONS + " (resolution = 0.30000001192092896)")]:
        with pytest.raises(ValueError) as e:
            ld.leiden_multiresolution(*empty, None, garbage((1, 2), np.uint32), garbage(1, np.uint32),
                                      np.array([res], np.float32), 1, 0, 2)
        assert str(e.value) == text
    zero = (np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(1, np.int32))
    with pytest.raises(ValueError) as e:
        ld.leiden_multiresolution(*zero, None, garbage((1, 0), np.uint32), garbage(1, np.uint32),
                                  np.array([2.0], np.float32), 1, 0, 1)
    assert str(e.value) == SINGLETONS + "; consider decreasing resolution (resolution = 2.0)"
    # No resolutions: nothing runs, nothing is written.
    counts = garbage(1, np.uint32)
    assert ld.leiden_multiresolution(*empty, None, None, counts, None, 1, 0, 4) == (False, False)
    assert ld.leiden_multiresolution(*empty, None, None, counts, np.zeros(0, np.float32), 1, 0, 0) == (False, False)
    assert counts.tobytes() == garbage(1, np.uint32).tobytes()


@pytest.mark.parametrize("threads", [1, 2])
def test_one_resolution_fails_on_min_cluster_size(ld, rng, threads):
    G = nx.connected_caveman_graph(5, 8)
    G.add_edges_from([(0, 40), (40, 41)])
    graph = csr_of(G)
    table = np.zeros((42, 0), np.uint32)
    res = np.array([0.5, 8.0], np.float32)
    single = cluster(ld, graph, 0.5, 1, 3, table)
    counts = garbage(2, np.uint32)
    with pytest.raises(ValueError) as e:
        ld.leiden_multiresolution(*graph, table, garbage((2, 42), np.uint32), counts, res, 3, 1, threads)
    msg = str(e.value)
    assert msg.startswith("cell ") and msg.endswith(" and/or resolution (resolution = 8.0)")
    untouched = garbage(1, np.uint32)[0]
    assert counts[1] == untouched
    # One thread runs resolution 0 to its end first. With two, a resolution
    # whose thread starts after the other has failed is skipped, untouched.
    assert counts[0] == single[0][0] or (threads > 1 and counts[0] == untouched)


def test_multiresolution_flags_and_none_neighbors(ld):
    G = nx.disjoint_union_all([nx.complete_graph(5), nx.complete_graph(5), nx.complete_graph(2)])
    G.add_edges_from([(0, 5), (4, 10), (9, 11)])
    graph = csr_of(G)
    table = np.tile(np.arange(1, 4, dtype=np.uint32), (12, 1))
    table[10] = [12, 0, 1]
    counts = garbage(3, np.uint32)
    res = np.ones(3, np.float32)
    assert ld.leiden_multiresolution(*graph, table, garbage((3, 12), np.uint32), counts, res, 3, 0, 2) == (True, False)
    assert counts.tolist() == [2, 2, 2]
    table[10] = [10, 0, 1]
    assert ld.leiden_multiresolution(*graph, table, garbage((3, 12), np.uint32), counts, res, 3, 0, 2) == (False, True)
    with pytest.raises(TypeError, match="^'NoneType' is not iterable$"):
        ld.leiden_multiresolution(*graph, None, garbage((3, 12), np.uint32), counts, res, 3, 0, 2)
    assert ld.leiden_multiresolution(*graph, None, garbage((3, 12), np.uint32), counts, res, 1, 0, 2) == (False, False)


# ---------------------------------------------------------------------------
# Other Python threads writing the arguments while a call runs: wrong labels
# are the caller's fault then, but the call ends in a result or a ValueError.

CELLS = 480


def symmetrised_knn(index=np.int32, n=CELLS, k=8, seed=8):
    """The graph A + A.T of an 8-nearest-neighbor table of six blobs of
    points, and the table (as the labelling's neighbors)."""
    rng = np.random.default_rng(seed)
    centers = rng.normal(0, 6, (6, 5))
    x = centers[rng.integers(0, 6, n)] + rng.normal(0, 1, (n, 5))
    d = ((x[:, None] - x[None]) ** 2).sum(-1)
    np.fill_diagonal(d, np.inf)
    table = np.argsort(d, 1)[:, :k]
    A = sp.csr_matrix((np.ones(n * k, np.float32), (np.repeat(np.arange(n), k), table.ravel())),
                      shape=(n, n))
    A = (A + A.T).tocsr()
    A.sort_indices()
    return (A.data.astype(np.float32), A.indices.astype(index), A.indptr.astype(index)), table.astype(np.uint32)


class Call:
    """One call's arguments, `leiden` or `leiden_multiresolution` at 7
    resolutions and num_threads 0, min_cluster_size 3 over the kNN table."""

    def __init__(self, ld, name, index=np.int32):
        self.ld, self.name = ld, name
        (self.data, self.indices, self.indptr), self.neighbors = symmetrised_knn(index)
        self.resolutions = RESOLUTIONS.copy()
        rows = len(RESOLUTIONS) if name == "leiden_multiresolution" else None
        self.final_communities = garbage((rows, CELLS) if rows else CELLS, np.uint32)
        self.num_final_communities = garbage(rows, np.uint32) if rows else None

    def __call__(self, verbose=False):
        graph = (self.data, self.indices, self.indptr)
        if self.name == "leiden":
            return self.ld.leiden(*graph, self.neighbors, self.final_communities, 1.0, 3, 5, verbose)
        return self.ld.leiden_multiresolution(*graph, self.neighbors, self.final_communities,
                                              self.num_final_communities, self.resolutions, 3, 5, 0)

    def outputs(self):
        return [a.copy() for a in (self.final_communities, self.num_final_communities) if a is not None]


@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("name", ["leiden", "leiden_multiresolution"])
def test_threads_sharing_the_outputs(ld, name, index):
    # Each call works in labels of its own: two threads writing the same
    # outputs write the same labels, which a serial call gives.
    call = Call(ld, name, index)
    expected_result = call()
    expected = call.outputs()
    for o in (call.final_communities, call.num_final_communities):
        if o is not None:
            o.fill(0)
    outcomes = in_threads(call, threads=2, rounds=20)
    assert outcomes == [["ok"] * scaled(20)] * 2
    for got, want in zip(call.outputs(), expected):
        np.testing.assert_array_equal(got, want)
    assert call() == expected_result


# The first value out of range of each argument, for bad_contents.
def first_out_of_range(call, target):
    return {"data": None, "indices": CELLS, "indptr": len(call.indices) + 1, "neighbors": CELLS,
            "resolutions": None, "final_communities": CELLS, "num_final_communities": None}[target]


@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("target", ["data", "indices", "indptr", "neighbors", "resolutions",
                                    "final_communities", "num_final_communities"])
def test_multiresolution_while_an_argument_is_rewritten(ld, target, index):
    call = Call(ld, "leiden_multiresolution", index)
    a = getattr(call, target)
    # The graph check runs with the interpreter lock and sees whatever the
    # writer left; copies of the good contents among the variants let it pass
    # often enough that the runs then read the bad ones.
    variants = bad_contents(a, first_out_of_range(call, target)) + [a.copy()] * 4
    outcomes = while_rewritten(call, a, variants, rounds=30)
    assert set(outcomes) <= {"ok", "ValueError"}
    # Nothing of the runs outlived them: a call on the first contents is as before.
    expected = Call(ld, "leiden_multiresolution", index)
    assert call() == expected()
    for got, want in zip(call.outputs(), expected.outputs()):
        np.testing.assert_array_equal(got, want)


class EndlessLevels(Exception):
    pass


class RewritingStdout(io.StringIO):
    """A stdout whose progress line `line` of iteration 0 (the move,
    refinement or aggregation line) writes `bad` into `target`, and which
    stops the call with EndlessLevels past 100,000 lines."""

    def __init__(self, target, bad, line):
        super().__init__()
        self.target, self.bad, self.line, self.lines = target, bad, line, 0

    def write(self, text):
        if text.startswith("Leiden iteration"):
            self.lines += 1
            if self.lines > 100_000:
                raise EndlessLevels(text)
            if text.startswith(f"Leiden iteration 0, {self.line}"):
                np.copyto(self.target, self.bad)
        return super().write(text)


def leiden_while_rewritten(call, target, bad, line):
    """`call` (verbose) with `bad` written into `target` at progress line
    `line`; the outcome as while_rewritten gives it. `target` holds its first
    contents again afterwards."""
    good = target.copy()
    try:
        with contextlib.redirect_stdout(RewritingStdout(target, bad, line)):
            call(verbose=True)
        return "ok"
    except ValueError:
        return "ValueError"
    finally:
        np.copyto(target, good)


@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("line", ["move phase", "refinement", "aggregation"])
@pytest.mark.parametrize("target", ["data", "indices", "indptr", "neighbors"])
def test_leiden_when_an_argument_changes_between_passes(ld, target, line, index):
    # `leiden` holds the interpreter lock, but its progress lines call print,
    # and so whatever Python code stdout runs: here, code that rewrites an
    # argument after the graph check, before the pass the line announces.
    call = Call(ld, "leiden", index)
    a = getattr(call, target)
    bad = bad_contents(a, first_out_of_range(call, target))
    if target == "data":
        bad += [np.zeros_like(a), -a]  # sums that cancel to 0
    for b in bad:
        assert leiden_while_rewritten(call, a, b, line) in {"ok", "ValueError"}
    expected = Call(ld, "leiden", index)
    assert call() == expected()
    np.testing.assert_array_equal(call.final_communities, expected.final_communities)


@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("n, seed", [(12, 126), (20, 266), (30, 206)])
def test_leiden_ends_when_the_columns_change_within_range(ld, n, seed, index):
    # Random columns within range written after the check, on graphs found by
    # a search: a run over the rewritten graph (no longer symmetric, with self
    # entries) moves nodes level after level without end.
    (data, indices, indptr), _ = symmetrised_knn(index, n=n, k=4, seed=seed)
    bad = np.random.default_rng(seed).integers(0, n, indices.size).astype(index)
    labels = garbage(n, np.uint32)

    def call(verbose):
        return ld.leiden(data, indices, indptr, None, labels, 1.0, 1, 5, verbose)

    expected = call(False), labels.copy()
    assert leiden_while_rewritten(call, indices, bad, "move phase") in {"ok", "ValueError"}
    assert call(False) == expected[0]
    np.testing.assert_array_equal(labels, expected[1])


# ---------------------------------------------------------------------------
# The interrupt check, in fresh interpreters (signals reach the main thread).

LONG_RUN = """
import os, signal, socket, threading, time
import numpy as np
import scipy.sparse as sp
from sorvel.{level} import leiden as ld
rng = np.random.default_rng(0)
n = 140_000  # a first sweep passes a check point from 131,072 nodes on
rows = np.repeat(np.arange(n), 5)
cols = (rows + rng.integers(1, n, rows.size)) % n
A = sp.coo_matrix((np.ones(rows.size, np.float32), (rows, cols)), shape=(n, n)).tocsr()
A = (A + A.T).tocsr()
A.data[:] = 1
A.sort_indices()
graph = (A.data, A.indices, A.indptr)
res = np.linspace(0.5, 2.0, {num}).astype(np.float32)
F = np.empty((len(res), n), np.uint32)
counts = np.zeros(len(res), np.uint32)
def call():
    return ld.leiden_multiresolution(*graph, None, F, counts, res, 1, 0, {threads})
"""


def test_sigint_during_a_long_run_raises_one_keyboard_interrupt(level):
    result = run_python(LONG_RUN.format(level=level, num=64, threads=2) + """
from interrupts import held_region
a, b = socket.socketpair()
a.setblocking(False)
signal.set_wakeup_fd(a.fileno())
# SIGINT reaches the workers, which wait at their first check point for it.
# The 64 runs pass more check points than there are bytes after it: a run
# that SIGINT does not stop waits for ever.
with held_region(ld, [signal.SIGINT]) as held:
    try:
        call()
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
time.sleep(0.3)  # a second KeyboardInterrupt would surface here
print("restored", held.restored, signal.set_wakeup_fd(-1) == a.fileno())
""")
    assert result.stdout.split() == ["interrupted", "restored", "True", "True"], result.stderr


def test_other_signals_do_not_stop_the_run(level):
    result = run_python(LONG_RUN.format(level=level, num=3, threads=3) + """
from interrupts import held_region
seen = []
signal.signal(signal.SIGUSR1, lambda *a: seen.append(1))
# SIGUSR1 reaches the workers, which wait at their first check point for it.
with held_region(ld, [signal.SIGUSR1], stops=False) as held:
    print(call())
print(seen == [1], all(F[i].max() < counts[i] for i in range(3)), held.restored)
print(signal.set_wakeup_fd(-1))
""")
    assert result.stdout.split() == ["(False,", "False)", "True", "True", "True", "-1"], result.stderr


def test_calls_from_other_threads_leave_the_wakeup_descriptor(level):
    result = run_python(LONG_RUN.format(level=level, num=2, threads=2).replace("n = 140_000", "n = 3_000") + """
a, b = socket.socketpair()
a.setblocking(False)
signal.set_wakeup_fd(a.fileno())
out = []
t = threading.Thread(target=lambda: out.append(call()))
t.start(); t.join()
print(out, signal.set_wakeup_fd(-1) == a.fileno())
""")
    assert result.stdout.split() == ["[(False,", "False)]", "True"], result.stderr
