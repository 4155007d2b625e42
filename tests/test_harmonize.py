"""Harmony batch correction, label transfer and row normalization (module harmonize)."""
import json
import random
import re
import time

import numpy as np
import pytest
import scipy.stats
from threadpoolctl import threadpool_limits

from conftest import garbage, load, run_python
from natives import ref_randint, ref_srand
from rewrites import bad_contents, in_threads, while_rewritten

NULL = "Cannot create threadpar.array from NULL pointer"


@pytest.fixture
def hz(level):
    return load(level, "harmonize")


@pytest.fixture(autouse=True)
def one_blas_thread():
    """Results must not depend on our thread count; BLAS must not vary them either."""
    with threadpool_limits(1, user_api="blas"):
        yield


def unit_rows(x):
    n = np.linalg.norm(x, axis=1, keepdims=True)
    return np.divide(x, n, out=np.zeros_like(x), where=n > 0)


# ---------------------------------------------------------------------------
# normalize_rows

def row_matrix(rng, rows=97, cols=50):
    x = rng.normal(size=(rows, cols)).astype(np.float32)
    x[5] = 0
    x[17, :3] = [3, 4, 0]
    return x


@pytest.mark.parametrize("num_threads,is_mac", [(0, False), (1, False), (2, False), (3, False),
                                                (8, False), (0, True), (1, True), (64, True)])
def test_normalize_rows(hz, rng, num_threads, is_mac):
    x = row_matrix(rng)
    out = garbage(x.shape, np.float32)
    hz.normalize_rows(x, out, num_threads, is_mac)
    np.testing.assert_allclose(out, unit_rows(x.astype(np.float64)), rtol=2e-6, atol=1e-7)
    assert not out[5].any() and np.isfinite(out).all()
    serial = np.empty_like(x)
    hz.normalize_rows(x, serial, 1, False)
    np.testing.assert_array_equal(out, serial)


def test_normalize_rows_exact_and_in_place(hz):
    x = np.array([[3, 4], [0, 0], [1e-3, 0]], np.float32)
    out = x.copy()
    hz.normalize_rows(out, out, 2, False)
    inv = np.float32(1) / np.sqrt(np.float32(25))
    np.testing.assert_array_equal(out[0], [np.float32(3) * inv, np.float32(4) * inv])
    np.testing.assert_array_equal(out[1:], [[0, 0], [1, 0]])


def test_normalize_rows_leaves_what_it_does_not_own(hz, rng):
    x = rng.normal(size=(6, 3)).astype(np.float32)
    wide = garbage((8, 5), np.float32)
    before = wide.copy()
    hz.normalize_rows(x, wide, 4, False)
    np.testing.assert_allclose(wide[:6, :3], unit_rows(x), rtol=2e-6)
    np.testing.assert_array_equal(wide[:, 3:].view(np.uint32), before[:, 3:].view(np.uint32))
    np.testing.assert_array_equal(wide[6:].view(np.uint32), before[6:].view(np.uint32))
    for empty in (np.empty((0, 3), np.float32), np.empty((4, 0), np.float32), None):
        hz.normalize_rows(empty, wide, 4, True)  # nothing to do, nothing written
    np.testing.assert_array_equal(wide[:, 3:].view(np.uint32), before[:, 3:].view(np.uint32))


def float32_square_sum(row):
    """The float32 sum of squares in 16 interleaved lanes combined pairwise,
    as the kernel forms it (rows of up to 16 columns)."""
    acc = np.zeros(16, np.float32)
    acc[:len(row)] = row * row
    for width in (8, 4, 2, 1):
        acc[:width] = acc[:width] + acc[width:2 * width]
    return acc[0]


@pytest.mark.parametrize("row", [
    [1e-30, 1e-30],          # squares underflow to 0
    [1e-45, 0],              # the smallest subnormal
    [3e-39, -4e-39],         # subnormal entries
    [1e-20, 2e-20, -2e-20],  # squares subnormal, sum below the normal range
    [1e30, 1e30],            # squares overflow
    [-3e20, 4e20],
    [3e38, 3e38, 1.0],
])
@pytest.mark.parametrize("num_threads,in_place", [(1, False), (3, False), (3, True)])
def test_normalize_rows_tiny_and_huge_rows(hz, row, num_threads, in_place):
    """Rows whose float32 squared sum leaves the normal range still come out
    with unit length; zero rows stay zero; ordinary rows keep the plain float32
    formula exactly."""
    n = len(row)
    ordinary = np.arange(1, n + 1, dtype=np.float32) * np.float32(0.3)
    x = np.array([row, np.zeros(n), ordinary], np.float32)
    out = x if in_place else garbage(x.shape, np.float32)
    want = unit_rows(x.astype(np.float64))
    want_ordinary = ordinary * (np.float32(1) / np.sqrt(float32_square_sum(ordinary)))
    hz.normalize_rows(x, out, num_threads, False)
    np.testing.assert_allclose(out[0], want[0], rtol=1e-6)
    np.testing.assert_array_equal(out[1], 0)
    np.testing.assert_array_equal(out[2], want_ordinary)


@pytest.mark.parametrize("arr,out,num_threads,error,message", [
    (np.ones((3, 2), np.float64), np.ones((3, 2), np.float32), 1, ValueError,
     "Buffer dtype mismatch, expected 'const float' but got 'double'"),
    (np.ones(3, np.float32), np.ones((3, 1), np.float32), 1, ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (np.ones((3, 2), np.float32), np.ones((2, 2), np.float32), 1, ValueError, "out has fewer rows than arr"),
    (np.ones((3, 2), np.float32), np.ones((3, 1), np.float32), 2, ValueError, "out has fewer columns than arr"),
    (np.ones((3, 2), np.float32), None, 2, ValueError, "out has fewer rows than arr"),
    (np.ones((3, 2), np.float32), np.ones((3, 2), np.float32), -1, OverflowError,
     "can't convert negative value to unsigned int"),
])
def test_normalize_rows_errors(hz, arr, out, num_threads, error, message):
    with pytest.raises(error, match=re.escape(message)):
        hz.normalize_rows(arr, out, num_threads, False)


# ---------------------------------------------------------------------------
# label_transfer

def vote_reference(neighbors, types, num_types):
    """Winner by scipy.stats.mode (lowest code on ties), runner-up the most voted
    other type (lowest code on ties), and their vote shares."""
    labels = types[neighbors]
    k = neighbors.shape[1]
    winner, count = scipy.stats.mode(labels, axis=1, keepdims=False)
    counts = np.stack([np.bincount(row, minlength=num_types) for row in labels])
    others = counts.copy()
    others[np.arange(len(labels)), winner] = -1
    second = np.argmax(others, axis=1)
    inv = np.float32(1) / np.float32(k)
    return (winner.astype(np.uint32), count.astype(np.float32) * inv, second.astype(np.uint32),
            counts[np.arange(len(labels)), second].astype(np.float32) * inv)


def vote_data(rng, num_cells=301, num_reference=500, k=6, num_types=4):
    types = rng.integers(0, num_types, num_reference).astype(np.uint32)
    neighbors = rng.integers(0, num_reference, (num_cells, k)).astype(np.uint32)
    return neighbors, types


def transfer(hz, neighbors, types, num_types, num_threads, runner_up=True):
    n = len(neighbors)
    out = [garbage(n, np.uint32), garbage(n, np.float32)]
    out += [garbage(n, np.uint32), garbage(n, np.float32)] if runner_up else [None, None]
    hz.label_transfer(neighbors, types, num_types, *out, num_threads)
    return out


@pytest.mark.parametrize("num_threads", [0, 1, 2, 3, 8, 1000])
@pytest.mark.parametrize("k,num_types", [(6, 4), (5, 3), (30, 50), (4, 2)])
def test_label_transfer_matches_mode(hz, rng, num_threads, k, num_types):
    neighbors, types = vote_data(rng, k=k, num_types=num_types)
    got = transfer(hz, neighbors, types, num_types, num_threads)
    for g, want in zip(got, vote_reference(neighbors, types, num_types)):
        np.testing.assert_array_equal(g, want)


@pytest.mark.parametrize("num_threads", [1, 4])
def test_label_transfer_spread_out_codes(hz, rng, num_threads):
    """Codes far apart (more of them possible than reference cells) vote as
    their dense ranks do, mapped back; a runner-up without votes is still the
    lowest other code."""
    neighbors, types = vote_data(rng, num_reference=50, k=5, num_types=6)
    neighbors[:20] = neighbors[:20, :1]  # one type only: no runner-up votes
    table = np.array([0, 7, 2**20, 2**31 + 5, 2**32 - 3, 2**32 - 2], np.uint32)
    got = transfer(hz, neighbors, table[types], 2**32 - 1, num_threads)
    winner, conf, second, second_conf = vote_reference(neighbors, types, 6)
    np.testing.assert_array_equal(got[0], table[winner])
    np.testing.assert_array_equal(got[1], conf)
    np.testing.assert_array_equal(got[2], np.where(second_conf > 0, table[second],
                                                   np.where(table[winner] == 0, 1, 0)))
    np.testing.assert_array_equal(got[3], second_conf)
    assert (second_conf == 0).any() and (second_conf > 0).any()


@pytest.mark.parametrize("votes,winner,second", [
    ([0, 0, 1, 1, 2], 0, 1),   # counts [2, 2, 1]
    ([0, 1, 1, 1, 2, 2, 2], 1, 2),  # counts [1, 3, 3]
    ([2, 2, 2, 3, 3, 3], 2, 3),  # counts [0, 0, 3, 3]
    ([1, 1, 0, 0], 0, 1),  # two types tied
    ([3] * 10, 3, 0),  # one type only: the runner-up has no votes
    ([0] * 41, 0, 1),
])
def test_label_transfer_ties(hz, votes, winner, second):
    k = len(votes)
    types = np.array(votes, np.uint32)
    neighbors = np.arange(k, dtype=np.uint32)[None, :].repeat(3, axis=0)
    got = transfer(hz, neighbors, types, 4, 2)
    counts = np.bincount(votes, minlength=4)
    inv = np.float32(1) / np.float32(k)
    np.testing.assert_array_equal(got[0], winner)
    np.testing.assert_array_equal(got[1], np.float32(counts[winner]) * inv)
    np.testing.assert_array_equal(got[2], second)
    np.testing.assert_array_equal(got[3], np.float32(counts[second]) * inv)
    if k == 41:
        assert got[1][0] == np.float32(0.99999994)


def test_label_transfer_confidence_is_a_product_with_the_reciprocal(hz):
    types = np.array([1] * 7 + [0] * 42, np.uint32)
    neighbors = np.arange(49, dtype=np.uint32)[None, :]
    got = transfer(hz, neighbors, types, 2, 1)
    assert got[3][0] == np.float32(0.14285713)


@pytest.mark.parametrize("num_threads", [1, 4])
def test_label_transfer_one_type_and_no_runner_up(hz, rng, num_threads):
    neighbors = rng.integers(0, 20, (9, 5)).astype(np.uint32)
    types = np.zeros(20, np.uint32)
    got = transfer(hz, neighbors, types, 1, num_threads)
    np.testing.assert_array_equal(got[0], 0)
    np.testing.assert_array_equal(got[1], 1)
    np.testing.assert_array_equal(got[2], 0)
    np.testing.assert_array_equal(got[3], 0)
    # Without the runner-up outputs only the first two are written.
    cell_types, conf = garbage(9, np.uint32), garbage(9, np.float32)
    hz.label_transfer(neighbors, types, 1, cell_types, conf, None, None, num_threads)
    np.testing.assert_array_equal(cell_types, 0)


@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("change,message", [
    (dict(num_types=0), NULL),
    (dict(bad_neighbor=(0, 0)), "neighbors holds an index outside [0, len(original_cell_type_column))"),
    (dict(bad_neighbor=(7, 2)), "neighbors holds an index outside [0, len(original_cell_type_column))"),
    (dict(bad_neighbor=(9, 5)), "neighbors holds an index outside [0, len(original_cell_type_column))"),
    (dict(bad_type=True), "original_cell_type_column holds a code not below num_cell_types"),
    (dict(short="cell_types"), "cell_types is shorter than neighbors"),
    (dict(short="confidences"), "confidences is shorter than neighbors"),
    (dict(short="next_best_confidences"), "next_best_confidences is shorter than neighbors"),
    (dict(only_one=True), "next_best_cell_types and next_best_confidences must both be given or both be None"),
    (dict(no_columns=True), "neighbors has no columns"),
])
def test_label_transfer_errors(hz, rng, num_threads, change, message):
    neighbors, types = vote_data(rng, num_cells=10, num_reference=30)
    num_types = change.get("num_types", 4)
    if "bad_neighbor" in change:
        neighbors[change["bad_neighbor"]] = 30
    if change.get("bad_type"):
        types[29] = 4
    if change.get("no_columns"):
        neighbors = np.empty((10, 0), np.uint32)
    lengths = {name: 10 for name in ("cell_types", "confidences", "next_best_cell_types",
                                     "next_best_confidences")}
    if "short" in change:
        lengths[change["short"]] = 9
    out = [garbage(lengths["cell_types"], np.uint32), garbage(lengths["confidences"], np.float32),
           garbage(lengths["next_best_cell_types"], np.uint32),
           garbage(lengths["next_best_confidences"], np.float32)]
    if change.get("only_one"):
        out[3] = None
    before = [o.copy() if o is not None else None for o in out]
    with pytest.raises(ValueError, match=re.escape(message)):
        hz.label_transfer(neighbors, types, num_types, *out, num_threads)
    for o, b in zip(out, before):
        if o is not None:
            np.testing.assert_array_equal(o.view(np.uint32), b.view(np.uint32))


@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("next_types,next_confidences,message", [
    (0, None, "next_best_cell_types is shorter than neighbors"),
    (0, 10, "next_best_cell_types is shorter than neighbors"),
    (9, 10, "next_best_cell_types is shorter than neighbors"),
    (10, 0, "next_best_confidences is shorter than neighbors"),
])
def test_label_transfer_only_none_means_no_runner_up(hz, rng, num_threads, next_types,
                                                     next_confidences, message):
    """An empty runner-up array is a short array, not an absent one."""
    neighbors, types = vote_data(rng, num_cells=10, num_reference=30)
    out = [garbage(10, np.uint32), garbage(10, np.float32), garbage(next_types, np.uint32),
           None if next_confidences is None else garbage(next_confidences, np.float32)]
    before = [o.copy() for o in out if o is not None]
    with pytest.raises(ValueError, match=re.escape(message)):
        hz.label_transfer(neighbors, types, 4, *out, num_threads)
    for o, b in zip([o for o in out if o is not None], before):
        np.testing.assert_array_equal(o.view(np.uint32), b.view(np.uint32))


@pytest.mark.parametrize("num_threads", [1, 4])
def test_label_transfer_runner_up_follows_next_best_cell_types_alone(hz, rng, num_threads):
    neighbors, types = vote_data(rng, num_cells=10, num_reference=30)
    cell_types, conf, next_conf = (garbage(10, np.uint32), garbage(10, np.float32),
                                   garbage(10, np.float32))
    before = next_conf.copy()
    hz.label_transfer(neighbors, types, 4, cell_types, conf, None, next_conf, num_threads)
    want = vote_reference(neighbors, types, 4)
    np.testing.assert_array_equal(cell_types, want[0])
    np.testing.assert_array_equal(conf, want[1])
    np.testing.assert_array_equal(next_conf.view(np.uint32), before.view(np.uint32))


@pytest.mark.parametrize("high", [2, 2**28, 2**32 - 2])
def test_label_transfer_counters_follow_the_codes_present(level, high):
    """Vote counters are sized by the codes in the reference, not by
    num_cell_types: in a child whose address space is capped 1 GiB above its
    start, 2^32 - 1 types (16 GiB per counter) and 2^29 (2 GiB) still vote,
    with a code far above the others too."""
    result = run_python(f"""
        import resource
        import numpy as np
        from sorvel.{level} import harmonize
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                limit = int(line.split()[1]) * 1024 + (1 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        types = np.array([0, {high}, {high}, 1], np.uint32)
        rows = [[1, 2, 0], [3, 3, 0], [0, 0, 3], [0, 3, 1], [1, 1, 2], [0, 0, 0]]
        neighbors = np.array(rows * 2, np.uint32)
        for num_types, num_threads in [(2**32 - 1, 1), (2**32 - 1, 12), (max(2**29, {high} + 1), 2)]:
            out = [np.empty(12, np.uint32), np.empty(12, np.float32),
                   np.empty(12, np.uint32), np.empty(12, np.float32)]
            harmonize.label_transfer(neighbors, types, num_types, *out, num_threads)
            print([out[0].tolist(), out[2].tolist(), (out[1] * 3).round().astype(int).tolist(),
                   (out[3] * 3).round().astype(int).tolist()])
    """)
    # Votes per row: winner, runner-up (the lowest other code when no other
    # has votes), and their vote counts of 3.
    want = [[high, 1, 0, 0, high, 0] * 2, [0, 0, 1, 1, 0, 1] * 2, [2, 2, 2, 1, 3, 3] * 2,
            [1, 1, 1, 1, 0, 0] * 2]
    assert [eval(line) for line in result.stdout.splitlines()] == [want] * 3, result.stderr


def test_label_transfer_no_cells(hz):
    types = np.zeros(3, np.uint32)
    hz.label_transfer(np.empty((0, 5), np.uint32), types, 2, None, None, None, None, 4)
    with pytest.raises(ValueError, match=NULL):
        hz.label_transfer(np.empty((0, 5), np.uint32), types, 0, None, None, None, None, 4)


# ---------------------------------------------------------------------------
# harmony

DEFAULTS = dict(max_iterations=10, max_clustering_iterations=20, block_proportion=0.05,
                tolerance=1e-4, early_stopping=True, clustering_tolerance=1e-5, theta=2.0,
                tau=0.0, alpha=0.2, sigma=0.1, chunk_size=64, seed=0, verbose=False, num_threads=4)


def simulate(seed=1, num_cells=3000, dim=12, num_types=4, num_batches=3):
    """Cell types as well separated centres, batches as additive offsets."""
    rng = np.random.default_rng(seed)
    cell_type = rng.integers(0, num_types, num_cells)
    batch = rng.integers(0, num_batches, num_cells).astype(np.uint32)
    centres = rng.normal(size=(num_types, dim)) * 4
    offsets = rng.normal(size=(num_batches, dim)) * 3
    pcs = centres[cell_type] + offsets[batch] + rng.normal(size=(num_cells, dim))
    return pcs.astype(np.float32), batch, cell_type


def start(pcs, K, seed=3):
    Z = unit_rows(pcs)
    rng = np.random.default_rng(seed)
    Y = Z[rng.choice(len(Z), K, replace=False)].copy()
    R = garbage((len(Z), K), np.float32)
    return Z, Y, R


def call(hz, pcs, Z, Y, R, labels, B, **changes):
    args = dict(DEFAULTS, **changes)
    hz.harmony(pcs, Z, Y, R, labels, B, *args.values())


def run_harmony(hz, pcs, labels, B, K=8, **changes):
    Z, Y, R = start(pcs, K)
    call(hz, pcs, Z, Y, R, labels, B, **changes)
    return Z, Y, R


def mixing_and_conservation(x, batch, cell_type, k=30):
    """Mixing: mean share of a cell's neighbours from other batches, over its
    expected share. Conservation: mean share of neighbours of its own type."""
    from sklearn.neighbors import NearestNeighbors
    idx = NearestNeighbors(n_neighbors=k + 1).fit(x).kneighbors(x, return_distance=False)[:, 1:]
    other = (batch[idx] != batch[:, None]).mean()
    expected = 1 - np.sum((np.bincount(batch) / len(batch)) ** 2)
    return other / expected, (cell_type[idx] == cell_type[:, None]).mean()


def test_harmony_mixes_batches_and_keeps_types(hz):
    pcs, batch, cell_type = simulate()
    Z, Y, R = run_harmony(hz, pcs, batch, 3)
    mix0, keep0 = mixing_and_conservation(unit_rows(pcs), batch, cell_type)
    mix1, keep1 = mixing_and_conservation(Z, batch, cell_type)
    assert mix0 < 0.2 and mix1 > 0.6, (mix0, mix1)
    assert keep0 > 0.99 and keep1 > 0.99, (keep0, keep1)
    np.testing.assert_allclose(R.sum(axis=1), 1, rtol=1e-5)
    np.testing.assert_allclose(np.linalg.norm(Y, axis=1), 1, rtol=1e-5)


@pytest.mark.parametrize("changes", [dict(), dict(early_stopping=False, max_iterations=3, max_clustering_iterations=4),
                                     dict(chunk_size=7, block_proportion=0.3, tau=5.0)])
def test_harmony_same_for_every_thread_count(hz, changes):
    pcs, batch, _ = simulate(num_cells=1500)
    outs = [run_harmony(hz, pcs, batch, 3, num_threads=t, **changes) for t in (1, 2, 3, 8, 200)]
    for other in outs[1:]:
        for a, b in zip(outs[0], other):
            np.testing.assert_array_equal(a, b)


# Outputs of the kernel before its clustering was reordered (rows in cell
# order, vectorised expf and logf, blocks split by rows): first 16 hex digits
# of the SHA-256 of Z, Y and R. The matrix products go through a gemm of
# fixed rounding in place of SciPy's (natives.use_fixed_order_sgemm), in a
# fresh interpreter, so the digests pin the kernel's own arithmetic on any CPU
# and BLAS release; they hold for the libm of the platform's C library, which
# the inputs' generator uses. The cases reach expf arguments below -80 and
# assignments that underflow (small sigma), log-form rows (large theta),
# partial chunks and blocks, and cluster counts on either side of the
# logarithm tiles.
SAVED_DIGESTS = [
    (8, dict(), "ddd3e63fa79d6695"),
    (8, dict(sigma=0.005), "0b5cae306374bc05"),
    (8, dict(theta=60.0), "753d8df31170a2e3"),
    (8, dict(chunk_size=7, block_proportion=0.3, tau=5.0), "d632016559375d26"),
    (8, dict(early_stopping=False, max_iterations=3, max_clustering_iterations=4), "fec4b6a54adef9b0"),
    (70, dict(), "6d991f9a7aa2f379"),
    (13, dict(sigma=0.02), "6bcb6e32c08d001b"),
    # Chunks of fewer cells than batches: their sums are formed from R anew
    # in every clustering iteration instead of being kept.
    (8, dict(chunk_size=2), "a13d1ba512f71053"),
]
DIGEST_THREADS = (1, 3)

_fixed_gemm_digests = {}


def fixed_gemm_digests(level):
    """{(case, num_threads): digest} of every saved case, computed once per level."""
    if level not in _fixed_gemm_digests:
        done = run_python(f"""
            import hashlib, importlib, json
            import numpy as np
            import natives
            natives.use_fixed_order_sgemm()
            import test_harmonize as t
            hz = importlib.import_module("sorvel.{level}.harmonize")
            pcs, batch, _ = t.simulate(num_cells=1500)
            out = {{}}
            for case, (K, changes, _) in enumerate(t.SAVED_DIGESTS):
                for num_threads in t.DIGEST_THREADS:
                    h = hashlib.sha256()
                    for a in t.run_harmony(hz, pcs, batch, 3, K=K, num_threads=num_threads, **changes):
                        h.update(np.ascontiguousarray(a).tobytes())
                    out[f"{{case}} {{num_threads}}"] = h.hexdigest()[:16]
            print(json.dumps(out))
            """)
        assert done.returncode == 0, done.stderr
        _fixed_gemm_digests[level] = json.loads(done.stdout.splitlines()[-1])
    return _fixed_gemm_digests[level]


@pytest.mark.recorded
@pytest.mark.parametrize("num_threads", DIGEST_THREADS)
@pytest.mark.parametrize("case", range(len(SAVED_DIGESTS)))
def test_harmony_matches_saved_outputs(level, case, num_threads):
    assert fixed_gemm_digests(level)[f"{case} {num_threads}"] == SAVED_DIGESTS[case][2]


def test_fixed_order_gemm_is_a_gemm():
    """The stand-in the saved outputs are taken with computes what SciPy's
    does, within rounding, for every transpose, leading dimension and beta."""
    done = run_python("""
        import ctypes
        import numpy as np
        import scipy.linalg.cython_blas as blas
        import natives
        natives.use_fixed_order_sgemm()
        address = natives._get_pointer(blas.__pyx_capi__["sgemm"], natives._get_name(blas.__pyx_capi__["sgemm"]))
        sgemm = natives._BLAS_SGEMM(address)
        rng = np.random.default_rng(0)
        ref = lambda x: ctypes.byref(x)
        for ta in "NT":
            for tb in "NT":
                for m, n, k, pad, beta in [(3, 4, 5, 0, 0.0), (1, 7, 2, 3, 0.5), (6, 1, 1, 1, -2.0),
                                           (4, 3, 0, 2, 1.0), (5, 5, 9, 0, 0.0)]:
                    a = rng.normal(size=(m, k) if ta == "N" else (k, m)).astype(np.float32)
                    b = rng.normal(size=(k, n) if tb == "N" else (n, k)).astype(np.float32)
                    c0 = rng.normal(size=(m, n)).astype(np.float32)
                    # Column-major storage with `pad` unused rows below each column.
                    def stored(x):
                        s = np.full((x.shape[1], x.shape[0] + pad), np.nan, np.float32)
                        s[:, :x.shape[0]] = x.T
                        return s
                    sa, sb, sc = stored(a), stored(b), stored(c0)
                    if beta == 0:
                        sc[:, :m] = np.nan  # not read
                    args = [ctypes.c_char(ta.encode()), ctypes.c_char(tb.encode())]
                    ints = [ctypes.c_int(v) for v in (m, n, k, sa.shape[1], sb.shape[1], sc.shape[1])]
                    alpha_, beta_ = ctypes.c_float(1.5), ctypes.c_float(beta)
                    p = lambda x: x.ctypes.data_as(natives.P_f32)
                    sgemm(ref(args[0]), ref(args[1]), ref(ints[0]), ref(ints[1]), ref(ints[2]), ref(alpha_),
                          p(sa), ref(ints[3]), p(sb), ref(ints[4]), ref(beta_), p(sc), ref(ints[5]))
                    op = lambda x, t: x.T if t == "T" else x
                    want = 1.5 * op(a, ta).astype(np.float64) @ op(b, tb) + (beta * c0 if beta else 0)
                    np.testing.assert_allclose(sc[:, :m].T, want, rtol=1e-5, atol=1e-5)
                    if pad:
                        assert np.isnan(sc[:, m:]).all()  # the padding is not written
        print("ok")
        """)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


# A float64 evaluation of the method on a tiny input, with the cell order
# drawn from the reference random stream.

def ref_cell_order(seed, n):
    state = ref_srand(seed)
    order = np.zeros(n, np.int64)
    for i in range(n):
        j, state = ref_randint(i + 1, state)
        order[i] = order[j]
        order[j] = i
    return order


def ref_harmony(pcs, Z, Y, labels, B, iterations, clustering, block_proportion, theta, tau, alpha,
                sigma, chunk, seed):
    pcs, Z, Y = (a.astype(np.float64) for a in (pcs, Z, Y))
    N, K = len(Z), len(Y)
    onehot = np.eye(B)[labels]                      # N x B
    N_b = onehot.sum(axis=0)
    Pr = N_b / N
    theta_b = theta * (1 - np.exp(-2 * N_b / (K * tau))) if tau else np.full(B, theta)

    def soft(Z, Y, log_ratio=0):
        # The penalty enters as a logarithm, so that the largest whole exponent
        # is taken out and a large theta cannot underflow a row.
        logits = 2 / sigma * Z @ Y.T + log_ratio
        e = np.exp(logits - logits.max(axis=1, keepdims=True))
        return e / e.sum(axis=1, keepdims=True)

    Y = unit_rows(Y)
    R = soft(Z, Y)
    order = ref_cell_order(seed, N)
    block = int(np.ceil(np.float32(N) * np.float32(block_proportion)))
    for it in range(1, iterations + 1):
        O = onehot.T @ R
        E = np.outer(Pr, R.sum(axis=0))
        for c in range(clustering):
            Y = unit_rows(R.T @ Z)
            for lo in range(0, N, block):
                cells_of_block = order[lo:lo + block]
                new_R = R.copy()
                for clo in range(0, len(cells_of_block), chunk):
                    cells = cells_of_block[clo:clo + chunk]
                    old = R[cells]
                    e = E - np.outer(Pr, old.sum(axis=0)) + 1
                    o = O - onehot[cells].T @ old
                    log_ratio = theta_b[:, None] * np.log(e / (e + o))  # B x K
                    new_R[cells] = soft(Z[cells], Y, log_ratio[labels[cells]])
                change = new_R[cells_of_block] - R[cells_of_block]
                O = O + onehot[cells_of_block].T @ change
                E = E + np.outer(Pr, change.sum(axis=0))
                R = new_R
        M = np.einsum("nb,nk,nd->bkd", onehot, R, pcs)
        keep = ~((N_b[:, None] * 1e-5 > O) | (N_b[:, None] == 0))
        lam = alpha * E
        factor = np.where(keep, lam / (lam + O), 0)
        den = (O * factor).sum(axis=0)
        icpt = np.einsum("bk,bkd->kd", factor, M)
        icpt = np.where(den[:, None] > 0, icpt / np.where(den > 0, den, 1)[:, None], icpt)
        W = np.where(keep[..., None], (M - O[..., None] * icpt[None]) / (lam + O)[..., None], 0)
        corrected = pcs - np.einsum("nk,nkd->nd", R, W[labels])
        Z = unit_rows(corrected)
        if it < iterations:
            R = soft(Z, Y)
    return Z, Y, R


@pytest.mark.parametrize("iterations,clustering,chunk,block_proportion,tau,alpha,theta", [
    (1, 1, 7, 0.3, 0.0, 0.2, 2.0),
    (2, 3, 7, 0.3, 3.0, 0.5, 2.0),
    (2, 2, 100, 1.0, 0.0, 0.0, 2.0),   # one chunk, one slab, one block; alpha 0
    (1, 2, 1, 0.05, 0.0, 0.1, 2.0),
    # Penalties strong enough that every factor of a row underflows float32
    # (and, at the largest, float64) on its own.
    (1, 1, 7, 0.3, 0.0, 0.2, 150.0),
    (1, 2, 7, 0.3, 0.0, 0.2, 1000.0),
    (1, 2, 7, 0.3, 3.0, 0.2, 10000.0),
])
def test_harmony_against_float64_reference(hz, iterations, clustering, chunk, block_proportion, tau,
                                           alpha, theta):
    pcs, batch, _ = simulate(seed=5, num_cells=60, dim=5, num_types=3, num_batches=3)
    Z0, Y0, R = start(pcs, 4)
    Z, Y = Z0.copy(), Y0.copy()
    params = dict(max_iterations=iterations, max_clustering_iterations=clustering, chunk_size=chunk,
                  block_proportion=block_proportion, tau=tau, alpha=alpha, sigma=0.5, theta=theta,
                  tolerance=-1e30, early_stopping=False, seed=11)
    call(hz, pcs, Z, Y, R, batch, 3, **params)
    want = ref_harmony(pcs, Z0, Y0, batch, 3, iterations, clustering, block_proportion, theta, tau,
                       alpha, 0.5, chunk, 11)
    for got, ref in zip((Z, Y, R), want):
        assert np.isfinite(ref).all()
        np.testing.assert_allclose(got, ref, atol=2e-5)


def test_harmony_progress_lines(hz, capsys):
    pcs, batch, _ = simulate(num_cells=400)
    run_harmony(hz, pcs, batch, 3, max_iterations=0, verbose=True)
    assert re.fullmatch(r"Initialization is complete: objective = \d+\.\d\d\n"
                        r"Failed to converge after 0 iterations\n", capsys.readouterr().out)
    run_harmony(hz, pcs, batch, 3, max_iterations=1, max_clustering_iterations=3, tolerance=-1e30,
                verbose=True)
    metrics = (r"objective = -?\d+\.\d\d \(k-means error = -?\d+\.\d\d, entropy term = -?\d+\.\d\d, "
               r"diversity penalty = -?\d+\.\d\d\)")
    lines = capsys.readouterr().out.splitlines()
    assert [re.sub(metrics, "M", line) for line in lines[1:]] == [
        "Clustering iteration 1: M", "Clustering iteration 2: M", "Clustering iteration 3: M",
        "Completed 1 of 1 iteration: M", "Failed to converge after 1 iteration"]
    assert lines[3].split(": ", 1)[1] == lines[4].split(": ", 1)[1]
    run_harmony(hz, pcs, batch, 3, max_iterations=2147483647, max_clustering_iterations=2,
                early_stopping=False, tolerance=1e30, verbose=True)
    assert [re.sub(metrics, "M", line) for line in capsys.readouterr().out.splitlines()[1:]] == [
        "Completed 1 iteration: M", "Reached convergence after 1 iteration"]


@pytest.mark.parametrize("clustering_tolerance,lines", [(10.0, 4), (-np.inf, 7), (np.nan, 4)])
def test_harmony_clustering_window(hz, capsys, clustering_tolerance, lines):
    """The clustering test first runs in the fourth clustering iteration."""
    pcs, batch, _ = simulate(num_cells=400)
    run_harmony(hz, pcs, batch, 3, max_iterations=1, max_clustering_iterations=7, verbose=True,
                clustering_tolerance=clustering_tolerance)
    out = capsys.readouterr().out
    assert re.findall(r"^Clustering iteration (\d+):", out, re.M) == [str(c) for c in range(1, lines + 1)]


@pytest.mark.parametrize("tolerance", [np.nan, np.inf])
def test_harmony_nan_comparison_counts_as_converged(hz, capsys, tolerance):
    """The outer test holds for a NaN tolerance (a comparison with a NaN operand
    counts as converged) as for an infinite one."""
    pcs, batch, _ = simulate(num_cells=400)
    run_harmony(hz, pcs, batch, 3, max_iterations=6, max_clustering_iterations=2,
                early_stopping=False, tolerance=tolerance, verbose=True)
    lines = capsys.readouterr().out.splitlines()
    assert lines[-1] == "Reached convergence after 1 iteration" and len(lines) == 3, lines


def test_harmony_exits(hz):
    """Unconverged runs end with unit rows; a converged one with the raw correction."""
    pcs, batch, _ = simulate(num_cells=500)
    Z, Y, R = run_harmony(hz, pcs, batch, 3, max_iterations=2, tolerance=-1e30)
    np.testing.assert_allclose(np.linalg.norm(Z, axis=1), 1, rtol=1e-5)
    Zc, Yc, Rc = run_harmony(hz, pcs, batch, 3, max_iterations=2, tolerance=1e30)
    norms = np.linalg.norm(Zc, axis=1)
    assert np.abs(norms - 1).max() > 0.5
    np.testing.assert_allclose(unit_rows(Zc), run_harmony(hz, pcs, batch, 3, max_iterations=1,
                                                          tolerance=-1e30)[0], rtol=1e-6, atol=1e-7)
    # No iteration: Z untouched, Y normalised input, R the first assignment.
    Z0, Y0, R0 = start(pcs, 8)
    Zin, Yin = Z0.copy(), Y0 * 3
    call(hz, pcs, Zin, Yin, R0, batch, 3, max_iterations=0)
    np.testing.assert_array_equal(Zin, Z0)
    np.testing.assert_allclose(Yin, Y0, rtol=1e-6)
    logits = 2 / 0.1 * Z0.astype(np.float64) @ Y0.T.astype(np.float64)
    want = np.exp(logits - logits.max(axis=1, keepdims=True))
    np.testing.assert_allclose(R0, want / want.sum(axis=1, keepdims=True), atol=2e-5)


def test_harmony_empty_batch_is_left_out(hz):
    """A label nobody carries changes nothing (one slab either way)."""
    pcs, batch, _ = simulate(num_cells=90)
    with_empty = run_harmony(hz, pcs, np.where(batch == 2, 3, batch).astype(np.uint32), 4, K=8)
    without = run_harmony(hz, pcs, batch, 3, K=8)
    assert np.isfinite(with_empty[0]).all()
    for a, b in zip(with_empty, without):
        np.testing.assert_array_equal(a, b)


def test_harmony_takes_as_many_batches_as_cells(hz):
    """num_batches = len(Z) is accepted; its batches without cells are left out."""
    pcs, batch, _ = simulate(num_cells=50)
    many = run_harmony(hz, pcs, batch, 50, K=4)
    few = run_harmony(hz, pcs, batch, 3, K=4)
    for a, b in zip(many, few):
        assert np.isfinite(a).all()
        np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-6)


def test_harmony_small_sigma_and_zero_rows_stay_finite(hz):
    pcs, batch, _ = simulate(num_cells=600)
    Z, Y, R = run_harmony(hz, pcs, batch, 3, sigma=0.005)
    assert np.isfinite(Z).all() and np.isfinite(Y).all() and np.isfinite(R).all()
    assert (R == 0).any()  # underflowed entries, whose entropy terms are 0
    np.testing.assert_allclose(R.sum(axis=1), 1, rtol=1e-5)
    pcs[10] = 0
    Z, Y, R = start(pcs, 8)
    Y[3] = 0
    call(hz, pcs, Z, Y, R, batch, 3)
    assert np.isfinite(Z).all() and np.isfinite(Y).all() and np.isfinite(R).all()


def test_harmony_non_finite_objective_is_an_error(hz):
    pcs, batch, _ = simulate(num_cells=300)
    Z, Y, R = start(pcs, 8)
    Z[4] = 1e38  # finite, but its similarities overflow
    with pytest.raises(ValueError, match="the objective is not finite after initialization"):
        call(hz, pcs, Z, Y, R, batch, 3)
    Z, Y, R = start(pcs, 8)
    # Finite, but the weighted sums of the first correction overflow.
    with pytest.raises(ValueError, match=re.escape(
            "the objective became non-finite in iteration 2 (clustering iteration 1)")):
        call(hz, pcs * np.float32(1e36), Z, Y, R, batch, 3, tolerance=-1e30)


def harmony_case(**changes):
    """Arguments of a small valid call, with `changes` applied."""
    pcs, batch, _ = simulate(num_cells=50)
    Z, Y, R = start(pcs, 4)
    args = dict(PCs=pcs, Z=Z, Y=Y, R=R, batch_labels=batch, num_batches=3, **DEFAULTS)
    args.update(changes)
    return args


BAD_HARMONY = [
    (dict(Z=np.empty((0, 12), np.float32)), "Z has no rows"),
    (dict(Y=np.empty((0, 12), np.float32)), "Y has no rows"),
    (dict(num_batches=0), "num_batches is 0"),
    (dict(num_batches=2), "batch_labels holds a label not below num_batches"),
    # More batches than cells: the per-batch tables would follow the argument.
    (dict(num_batches=51), "num_batches must not exceed len(Z), the number of cells"),
    (dict(num_batches=2**31 - 1), "num_batches must not exceed len(Z), the number of cells"),
    (dict(PCs=np.zeros((50, 11), np.float32)), "PCs and Z differ in shape"),
    (dict(Y=np.zeros((4, 11), np.float32)), "Y and Z differ in number of columns"),
    (dict(R=np.zeros((50, 5), np.float32)), "R must have len(Z) rows and len(Y) columns"),
    (dict(batch_labels=np.zeros(49, np.uint32)), "batch_labels must have len(Z) entries"),
    (dict(chunk_size=0), "chunk_size is 0"),
    (dict(block_proportion=0.0), "block_proportion must be finite and above 0"),
    (dict(block_proportion=float("nan")), "block_proportion must be finite and above 0"),
    (dict(max_clustering_iterations=0), "max_clustering_iterations is 0"),
    (dict(sigma=0.0), "sigma must be finite and above 0"),
    (dict(sigma=float("inf")), "sigma must be finite and above 0"),
    (dict(alpha=-0.5), "alpha must be finite and not negative"),
    (dict(alpha=float("nan")), "alpha must be finite and not negative"),
    (dict(num_threads=0), NULL),
    (dict(sigma=1e-39), "sigma is so small that 2 / sigma is not finite"),
    (dict(theta=float("inf")), "theta and tau give a batch a penalty exponent that is not finite"),
    (dict(theta=float("nan")), "theta and tau give a batch a penalty exponent that is not finite"),
    (dict(tau=float("nan")), "theta and tau give a batch a penalty exponent that is not finite"),
    (dict(tau=-1e-30), "theta and tau give a batch a penalty exponent that is not finite"),
]


@pytest.mark.parametrize("changes,message", BAD_HARMONY)
def test_harmony_refuses_before_writing(hz, changes, message):
    args = harmony_case(**changes)
    before = {k: args[k].copy() for k in ("Z", "Y", "R")}
    with pytest.raises(ValueError, match=re.escape(message)):
        hz.harmony(**args)
    for k, v in before.items():
        np.testing.assert_array_equal(args[k].view(np.uint32), v.view(np.uint32))


@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("name,position,value", [
    ("PCs", 0, np.nan), ("PCs", -1, np.inf), ("Z", 0, -np.inf), ("Z", -1, np.nan),
    ("Y", 0, np.inf), ("Y", -1, np.nan),
])
def test_harmony_refuses_non_finite_input_before_writing(hz, num_threads, name, position, value):
    args = harmony_case(num_threads=num_threads)
    args[name].reshape(-1)[position] = value
    before = {k: args[k].copy() for k in ("Z", "Y", "R")}
    with pytest.raises(ValueError, match=f"{name} holds a value that is not finite"):
        hz.harmony(**args)
    for k, v in before.items():
        np.testing.assert_array_equal(args[k].view(np.uint32), v.view(np.uint32))


def test_harmony_refuses_overlap_and_no_columns(hz):
    args = harmony_case()
    with pytest.raises(ValueError, match="PCs and Z overlap in memory"):
        hz.harmony(**dict(args, PCs=args["Z"]))
    flat = np.zeros(50 * 12 + 50 * 4 - 1, np.float32)
    Z, R = flat[:600].reshape(50, 12), flat[599:].reshape(50, 4)
    with pytest.raises(ValueError, match="Z and R overlap in memory"):
        hz.harmony(**dict(args, Z=Z, R=R))
    pcs = np.zeros((50, 0), np.float32)
    with pytest.raises(ValueError, match=NULL):
        hz.harmony(**dict(args, PCs=pcs, Z=pcs.copy(), Y=np.zeros((4, 0), np.float32)))


def test_harmony_argument_binding(hz):
    args = harmony_case()
    with pytest.raises(TypeError, match=re.escape("harmony() takes exactly 20 positional arguments (5 given)")):
        hz.harmony(*list(args.values())[:5])
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned PY_LONG_LONG"):
        hz.harmony(**dict(args, seed=-1))
    with pytest.raises(OverflowError, match="value too large to convert to unsigned int"):
        hz.harmony(**dict(args, chunk_size=2**32))
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'const unsigned int' but got 'long'"):
        hz.harmony(**dict(args, batch_labels=args["batch_labels"].astype(np.int64)))
    try:
        hz.harmony(**dict(args, sigma=-1.0))
    except ValueError as e:
        tb = e.__traceback__
        while tb.tb_next:
            tb = tb.tb_next
        assert tb.tb_frame.f_code.co_name.endswith(".harmonize.harmony")


def test_harmony_interrupt():
    """10^9 iterations last far longer than the script's time limit: a signal
    check inside them stops the call. A host that stalls the script for the
    0.5 s the timer waits may let SIGINT come before the call: it is then
    made again."""
    code = """
        import os, signal, threading, time, traceback
        import numpy as np
        from sorvel.{level} import harmonize
        rng = np.random.default_rng(0)
        pcs = rng.normal(size=(20000, 20)).astype(np.float32)
        Z = pcs / np.linalg.norm(pcs, axis=1, keepdims=True)
        Y = Z[:20].copy(); R = np.empty((20000, 20), np.float32)
        labels = rng.integers(0, 4, 20000).astype(np.uint32)

        def attempt():
            timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
            try:
                timer.start()
                harmonize.harmony(pcs, Z, Y, R, labels, 4, 10**9, 20, 0.05, -1e30, False, 0.0, 2.0,
                                  0.0, 0.2, 0.1, 256, 0, False, 2)
                return "finished"
            except KeyboardInterrupt as error:
                timer.join()
                return traceback.extract_tb(error.__traceback__)[-1].name

        for _ in range(20):
            where = attempt()
            if where == harmonize.__name__ + ".harmony":
                break
        print("interrupted", where == harmonize.__name__ + ".harmony")
        time.sleep(0.2)  # a second KeyboardInterrupt would surface here
        print("after")
    """
    from conftest import runnable_levels
    level = runnable_levels()[0]
    result = run_python(code.replace("{level}", level))
    assert result.stdout.split() == ["interrupted", "True", "after"], result.stderr


@pytest.mark.parametrize("tamper,error", [
    ("del table['randint']", "ImportError: sorvel.{level}.kernelkit does not export expected C function randint"),
    ("del table['bin_count_nogil_uint64']",
     "ImportError: sorvel.{level}.kernelkit does not export expected C function bin_count_nogil_uint64"),
    ("table['srand'] = table['rand']", "TypeError: C function sorvel.{level}.kernelkit.srand has wrong signature"),
])
def test_start_up_binds_kernelkit(level, tamper, error):
    result = run_python(f"""
        import traceback
        import sorvel.{level}.kernelkit as kk
        table = kk.__native_table__
        {tamper}
        try:
            import sorvel.{level}.harmonize
        except Exception as e:
            print(type(e).__name__ + ": " + str(e))
            print(traceback.format_tb(e.__traceback__)[-1].strip())
    """)
    lines = result.stdout.splitlines()
    assert lines and lines[0].startswith(error.format(level=level)), result.stdout + result.stderr
    assert f"init sorvel.{level}.harmonize" in result.stdout


def test_module_namespace(hz):
    assert [k for k in dir(hz) if not k.startswith("_")] == ["harmony", "label_transfer", "normalize_rows"]


def test_harmony_restores_the_callers_blas_threads(hz):
    """Each share asks the BLAS for one thread of its own and gives the setting back."""
    import ctypes
    import scipy.linalg.cython_blas as cython_blas
    lib = ctypes.CDLL(cython_blas.__file__)
    try:
        get = lib.scipy_openblas_get_num_threads
    except AttributeError:
        pytest.skip("SciPy's BLAS is not its bundled OpenBLAS")
    get.restype = ctypes.c_int
    pcs, batch, _ = simulate(num_cells=300)
    with threadpool_limits(3, user_api="blas"):
        run_harmony(hz, pcs, batch, 3, num_threads=1)
        assert get() == 3



# ---------------------------------------------------------------------------
# Arguments written by another thread while a call runs

def after_a_yield(call):
    """`call` after a pause of up to half a millisecond without the interpreter
    lock, so that what the writer has left when the call checks its arguments
    varies from call to call instead of falling into step with it."""
    pauses = random.Random(0)

    def run():
        time.sleep(pauses.uniform(0, 5e-4))
        call()
    return run


def harmony_storm_args(num_threads):
    pcs, batch, _ = simulate(num_cells=3000)
    Z, Y, R = start(pcs, 8)
    return dict(PCs=pcs, Z=Z, Y=Y, R=R, batch_labels=batch, num_batches=3,
                **dict(DEFAULTS, max_iterations=1, max_clustering_iterations=1,
                       num_threads=num_threads))


def transfer_storm_args(spread, num_threads):
    neighbors, types = vote_data(np.random.default_rng(11), num_cells=20000, num_reference=5000,
                                 k=30, num_types=6)
    num_types = 6
    if spread:
        # More codes possible than reference cells: the votes go by rank.
        types = np.array([0, 7, 2**20, 2**31 + 5, 2**32 - 3, 2**32 - 2], np.uint32)[types]
        num_types = 2**32 - 1
    return dict(neighbors=neighbors, original_cell_type_column=types, num_cell_types=num_types,
                cell_types=garbage(20000, np.uint32), confidences=garbage(20000, np.float32),
                next_best_cell_types=garbage(20000, np.uint32),
                next_best_confidences=garbage(20000, np.float32), num_threads=num_threads)


def normalize_storm_args(num_threads):
    x = row_matrix(np.random.default_rng(12), rows=4000, cols=50)
    return dict(arr=x, out=garbage(x.shape, np.float32), num_threads=num_threads, is_mac=False)


def copied(args):
    return {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in args.items()}


def relabelled(labels):
    """Other labels that pass the check: the labels reversed, shifted by one
    batch, and all in batch 0. Counts taken from one set and cells sorted by
    another no longer agree."""
    return [labels[::-1].copy(), (labels + 1) % 3, np.zeros_like(labels)]


def storm(function, make, argument, variants, rounds, name):
    return pytest.param(function, make, argument, variants, rounds,
                        id=f"{function}-{argument}-{name}")


# Per case: the function, its arguments, the argument rewritten, what is
# written into it besides its own contents, and the number of calls.
STORMS = [
    storm("harmony", lambda: harmony_storm_args(2), "batch_labels",
          lambda a: bad_contents(a, 3), 20, "out-of-range-2threads"),
    storm("harmony", lambda: harmony_storm_args(1), "batch_labels",
          lambda a: bad_contents(a, 3), 20, "out-of-range-1thread"),
    storm("harmony", lambda: harmony_storm_args(2), "batch_labels", relabelled, 20,
          "relabelled-2threads"),
    storm("harmony", lambda: harmony_storm_args(1), "batch_labels", relabelled, 20,
          "relabelled-1thread"),
    storm("harmony", lambda: harmony_storm_args(2), "PCs", bad_contents, 20, "non-finite"),
    storm("label_transfer", lambda: transfer_storm_args(False, 4), "original_cell_type_column",
          lambda a: bad_contents(a, 6), 40, "dense-codes"),
    storm("label_transfer", lambda: transfer_storm_args(True, 4), "original_cell_type_column",
          bad_contents, 40, "spread-codes"),
    storm("label_transfer", lambda: transfer_storm_args(False, 4), "neighbors",
          lambda a: bad_contents(a, 5000), 40, "dense-codes-4threads"),
    storm("label_transfer", lambda: transfer_storm_args(True, 1), "neighbors",
          lambda a: bad_contents(a, 5000), 40, "spread-codes-1thread"),
    storm("normalize_rows", lambda: normalize_storm_args(4), "arr", bad_contents, 20,
          "non-finite"),
]


@pytest.mark.parametrize("function,make,argument,variants,rounds", STORMS)
def test_argument_rewritten_during_the_call(hz, function, make, argument, variants, rounds):
    """Another thread writes one argument, in turn with other contents and with
    its own, while the call runs: every call ends in a result or a ValueError,
    and with the argument restored the result is the first."""
    fn = getattr(hz, function)
    args = make()
    first = copied(args)
    fn(**first)
    live = copied(args)
    outcomes = while_rewritten(after_a_yield(lambda: fn(**live)), live[argument],
                               variants(live[argument]), rounds=rounds)
    assert set(outcomes) <= {"ok", "ValueError"}, outcomes
    again = dict(copied(args), **{argument: live[argument]})
    fn(**again)
    for name, value in first.items():
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(again[name].view(np.uint8), value.view(np.uint8))


@pytest.mark.parametrize("function,make", [
    pytest.param("harmony", lambda: harmony_storm_args(2), id="harmony"),
    pytest.param("label_transfer", lambda: transfer_storm_args(False, 4), id="label_transfer-dense"),
    pytest.param("label_transfer", lambda: transfer_storm_args(True, 4), id="label_transfer-spread"),
    pytest.param("normalize_rows", lambda: normalize_storm_args(4), id="normalize_rows"),
])
def test_threads_sharing_every_argument(hz, function, make):
    """Three threads make the same call at once with the same arrays, outputs
    included (harmony's Z is also its input)."""
    fn = getattr(hz, function)
    args = make()
    for outcomes in in_threads(lambda: fn(**args), threads=3, rounds=10):
        assert set(outcomes) <= {"ok", "ValueError"}, outcomes
