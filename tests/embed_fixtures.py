"""Argument sets for the embedding functions, allocated as the higher layer
does (every output and scratch array pre-filled with garbage)."""
import numpy as np

from conftest import garbage


def knn(points, k):
    """The k nearest other points of each point and their squared distances
    (float32), from scikit-learn's exact search."""
    from sklearn.neighbors import NearestNeighbors
    nn = NearestNeighbors(n_neighbors=k + 1).fit(points)
    dist, ind = nn.kneighbors(points)
    return ind[:, 1:].astype(np.uint32), (dist[:, 1:] ** 2).astype(np.float32)


def pacmap_kwargs(PCs, neighbors, distances, n_nb=10, n_mn=5, n_fp=20, iterations=(100, 100, 250),
                  learning_rate=1.0, seed=0, match_parallel=False, num_threads=1,
                  neighbors_key="neighbors", max_distance=None):
    n = PCs.shape[0]
    kw = dict(
        PCs=np.ascontiguousarray(PCs, dtype=np.float32),
        embedding=garbage((n, 2), np.float32), momentum=garbage((n, 2), np.float32),
        velocity=garbage((n, 2), np.float32), gradients=garbage((n, 2), np.float32),
        total_distances=garbage(n, np.float32),
        neighbor_pairs=garbage((n, n_nb), np.uint32), mid_near_pairs=garbage((n, n_mn), np.uint32),
        further_pairs=garbage((n, n_fp), np.uint32))
    for kind, width in (("neighbor", n_nb), ("mid_near", n_mn), ("further", n_fp)):
        kw[f"{kind}_pair_indices"] = garbage(2 * n * width, np.uint32)
        kw[f"{kind}_pair_indptr"] = garbage(n + 1, np.uint32)
    kw.update(neighbors=neighbors, distances=distances, num_neighbors=n_nb,
              num_extra_neighbors=max(0, neighbors.shape[1] - n_nb), num_mid_near_pairs=n_mn,
              num_further_pairs=n_fp, num_phase_1_iterations=iterations[0],
              num_phase_2_iterations=iterations[1], num_phase_3_iterations=iterations[2],
              learning_rate=learning_rate)
    if max_distance is not None:
        kw["max_distance"] = max_distance
    kw.update(seed=seed, match_parallel=match_parallel, neighbors_key=neighbors_key,
              num_threads=num_threads)
    return kw
