"""The binding layer's refusals: outputs that share memory with other
arguments, and arrays misaligned for their element type."""
import numpy as np
import pytest

from conftest import garbage, load
from embed_fixtures import knn, pacmap_kwargs
from rewrites import misaligned


def _pacmap(level, **changes):
    X = np.random.default_rng(2).normal(size=(40, 6)).astype(np.float32)
    nb, d = knn(X, 8)
    kw = pacmap_kwargs(X, nb, d, n_nb=4, n_mn=2, n_fp=3, iterations=(2, 2, 2), num_threads=4)
    kw.update({k: (kw[v] if isinstance(v, str) else v(kw)) for k, v in changes.items()})
    return load(level, "embed").pacmap, kw


def _simulate(level, **changes):
    indptr = np.array([0, 2, 3, 5], np.int32)
    kw = dict(data=np.array([1, 2, 3, 4, 5], np.int32), indices=np.array([0, 2, 1, 0, 1], np.int32),
              indptr=indptr, sim_indices=garbage(16, np.int32), sim_indptr=garbage(4, np.int32),
              num_cells=3, seed=1)
    kw.update({k: (kw[v] if isinstance(v, str) else v(kw)) for k, v in changes.items()})
    return load(level, "doublets").simulate_doublets, kw


def _bin_count(level, **changes):
    shared = np.zeros(8, np.uint32)
    kw = dict(arr=shared[:4], counts=shared[4:], num_threads=2)
    kw.update({k: v(kw, shared) for k, v in changes.items()})
    return load(level, "kernelkit").bin_count, kw


def _metrics(level, **changes):
    kw = dict(data=np.array([1, 2, 3], np.int32), indices=np.array([0, 1, 0], np.int32),
              indptr=np.array([0, 2, 3], np.int32), mt_genes=np.array([1, 0], np.uint8),
              num_counts=garbage(2, np.uint32), num_genes_per_cell=garbage(2, np.uint32),
              mito_fraction=garbage(2, np.float32), num_threads=1)
    kw.update({k: (kw[v] if isinstance(v, str) else v(kw)) for k, v in changes.items()})
    return load(level, "cellcheck").cellcheck_metrics_csr, kw


def _normalize_rows(level, **changes):
    arr = np.arange(1, 13, dtype=np.float32).reshape(4, 3)
    kw = dict(arr=arr, out=garbage((4, 3), np.float32), num_threads=2, is_mac=False)
    kw.update({k: v(kw) for k, v in changes.items()})
    return load(level, "harmonize").normalize_rows, kw


def _label_transfer(level, **changes):
    rng = np.random.default_rng(3)
    kw = dict(neighbors=rng.integers(0, 500, (301, 6)).astype(np.uint32),
              original_cell_type_column=(np.arange(500) % 4).astype(np.uint32), num_cell_types=4,
              cell_types=garbage(301, np.uint32), confidences=garbage(301, np.float32),
              next_best_cell_types=garbage(301, np.uint32),
              next_best_confidences=garbage(301, np.float32), num_threads=3)
    kw.update({k: v(kw) for k, v in changes.items()})
    return load(level, "harmonize").label_transfer, kw


def _leiden(level, **changes):
    # A ring of eight cells, each listing its two ring neighbours.
    n = 8
    cells = np.arange(n)
    neighbors = np.stack([(cells + 1) % n, (cells - 1) % n], axis=1).astype(np.uint32)
    indptr = np.arange(0, 2 * n + 1, 2, dtype=np.int32)
    kw = dict(data=np.ones(2 * n, np.float32), indices=neighbors.ravel().astype(np.int32),
              indptr=indptr, neighbors=neighbors, final_communities=garbage(n, np.uint32),
              resolution=1.0, min_cluster_size=1, seed=1, verbose=False)
    kw.update({k: v(kw) for k, v in changes.items()})
    return load(level, "leiden").leiden, kw


def _sharedgraph(level, **changes):
    neighbors = (np.arange(40).reshape(10, 4) % 10).astype(np.uint32)
    kw = dict(neighbors=neighbors, cellchecked_to_full_map=None, indptr=garbage(11, np.int64),
              min_shared_neighbors=1, neighbors_key=None, num_threads=2)
    kw.update({k: v(kw) for k, v in changes.items()})
    return load(level, "sharedgraph").sharedgraph, kw


def _normalize(layout):
    def make(level, **changes):
        kw = dict(data=np.arange(1, 7, dtype=np.float64), indices=np.array([0, 1, 2, 0, 2, 1], np.int32),
                  indptr=np.array([0, 2, 3, 6], np.int32), cellcheck_column=None,
                  normalized_data=garbage(6, np.float32), row_sums=garbage(3, np.uint64),
                  num_cells=3, method_number=0, num_threads=2)
        kw.update({k: v(kw) for k, v in changes.items()})
        return getattr(load(level, "normalize"), f"normalize_{layout}"), kw
    return make


@pytest.mark.parametrize("make, changes, first, second", [
    # One array given for two outputs of the parallel path.
    (_pacmap, dict(further_pair_indptr="mid_near_pair_indptr"),
     "mid_near_pair_indptr", "further_pair_indptr"),
    # An output that is an input the kernel still reads.
    (_simulate, dict(sim_indptr="indptr"), "indptr", "sim_indptr"),
    (_simulate, dict(sim_indices=lambda kw: kw["data"].view(np.int32)[1:]), "data", "sim_indices"),
    # Two views of one buffer that only partly overlap.
    (_bin_count, dict(counts=lambda kw, s: s[3:]), "arr", "counts"),
    (_metrics, dict(num_genes_per_cell=lambda kw: kw["num_counts"]),
     "num_counts", "num_genes_per_cell"),
    # The in-place pair may be one array, but not an overlapping part of one.
    (_normalize_rows, dict(out=lambda kw: kw["arr"][1:]), "arr", "out"),
    # Nor the same bytes seen as another element type or shape.
    (_normalize("csr"), dict(normalized_data=lambda kw: kw["data"].view(np.float32)),
     "data", "normalized_data"),
    (_normalize("csc"), dict(normalized_data=lambda kw: kw["data"].view(np.float32)),
     "data", "normalized_data"),
    (_normalize_rows, dict(out=lambda kw: kw["arr"].reshape(3, 4)), "arr", "out"),
    # Optional arrays, given, count like any other.
    (_label_transfer, dict(next_best_confidences=lambda kw: kw["original_cell_type_column"][1:302]
                           .view(np.float32)), "original_cell_type_column", "next_best_confidences"),
    (_label_transfer, dict(cell_types=lambda kw: kw["next_best_cell_types"]),
     "cell_types", "next_best_cell_types"),
    (_leiden, dict(final_communities=lambda kw: kw["neighbors"].ravel()[:8]),
     "neighbors", "final_communities"),
    (_sharedgraph, dict(indptr=lambda kw: kw["neighbors"].view(np.int64).ravel()[:11]),
     "neighbors", "indptr"),
])
def test_outputs_sharing_memory_are_refused(level, make, changes, first, second):
    function, kw = make(level, **changes)
    before = {k: v.copy() for k, v in kw.items() if isinstance(v, np.ndarray)}
    with pytest.raises(ValueError, match=f"^{first} and {second} overlap in memory$"):
        function(**kw)
    for k, v in before.items():
        np.testing.assert_array_equal(kw[k], v, err_msg=k)


def test_disjoint_views_of_one_buffer_are_accepted(level):
    function, kw = _bin_count(level)
    kw["arr"][:] = [0, 1, 1, 3]
    function(**kw)
    np.testing.assert_array_equal(kw["counts"], [1, 2, 0, 1])


def test_in_place_pairs_give_the_separate_result(level):
    normalize = load(level, "normalize")
    data = np.array([1, 2, 3, 4, 5, 6], np.float32)
    args = (np.array([0, 1, 2, 0, 2, 1], np.int32), np.array([0, 2, 3, 6], np.int32), None)
    separate, row_sums = garbage(6, np.float32), garbage(3, np.uint64)
    normalize.normalize_csr(data, *args, separate, row_sums, 3, 0, 2)
    normalize.normalize_csr(data, *args, data, garbage(3, np.uint64), 3, 0, 2)
    np.testing.assert_array_equal(data, separate)

    function, kw = _normalize_rows(level, out=lambda kw: kw["arr"])
    expected = kw["arr"] / np.linalg.norm(kw["arr"].astype(np.float64), axis=1)[:, None]
    function(**kw)
    np.testing.assert_allclose(kw["arr"], expected, rtol=1e-6)


def _clipped_sum(level, **changes):
    kw = dict(data=np.array([1.0, 2.0, 3.0]), indices=np.array([0, 1, 0], np.int32),
              indptr=np.array([0, 2, 3], np.int32), num_cells=2, num_dataset_genes=2, cell_indices=None,
              clip_val=np.array([10.0, 10.0], np.float32), batch_counts_sum=garbage(2, np.float32),
              squared_batch_counts_sum=garbage(2, np.float32), num_threads=2)
    kw.update({k: v(kw) for k, v in changes.items()})
    return load(level, "varigene").clipped_sum_csr, kw


def _groupby_sum(level, **changes):
    kw = dict(data=np.array([1, 2, 3, 4], np.uint32), indices=np.array([0, 1, 1, 2], np.int64),
              indptr=np.array([0, 2, 3, 4], np.int64), group_indices=np.array([0, 2, 1], np.uint32),
              group_ends=np.array([2, 3], np.uint32), result=garbage((2, 3), np.uint32), num_threads=2)
    kw.update({k: v(kw) for k, v in changes.items()})
    return load(level, "groupstats").groupby_sum_csr, kw


@pytest.mark.parametrize("make", [
    _pacmap, _simulate, _bin_count, _metrics, _normalize_rows, _label_transfer, _leiden,
    _sharedgraph, _normalize("csr"), _normalize("csc"), _clipped_sum, _groupby_sum])
def test_misaligned_arrays_are_refused(level, make):
    """Every array argument of more than one byte per element, at an odd address
    and (8-byte elements) at one only 4-byte aligned: refused naming it, with no
    argument written."""
    _, kw = make(level)
    names = [k for k, v in kw.items() if isinstance(v, np.ndarray) and v.itemsize > 1 and v.size]
    assert names
    for name in names:
        for offset in (1, 4) if kw[name].itemsize == 8 else (1,):
            function, kw = make(level)
            kw[name] = misaligned(kw[name], offset)
            assert kw[name].ctypes.data % kw[name].itemsize == offset % kw[name].itemsize
            before = {k: v.copy() for k, v in kw.items() if isinstance(v, np.ndarray)}
            with pytest.raises(ValueError, match=f"^{name} is not aligned to its "
                                                 f"{kw[name].itemsize}-byte elements$"):
                function(**kw)
            for k, v in before.items():
                np.testing.assert_array_equal(kw[k], v, err_msg=f"{name} misaligned: {k} written")
