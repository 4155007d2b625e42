"""kernelkit: native table entries (called through ctypes) and the histograms."""
import ctypes
import heapq
import math

import numpy as np
import pytest

from conftest import INT_TYPES, THREADS, VALUE_TYPES, garbage, needs_throwing_new, run_python
from rewrites import bad_contents, while_rewritten
from natives import (Range, P_f32, P_u32, native, ptr, ref_rand, ref_randint, ref_srand,
                     ref_uniform, state_drawing, view)

libm = ctypes.CDLL("libm.so.6")
libm.logf.restype = libm.cosf.restype = ctypes.c_float
libm.logf.argtypes = libm.cosf.argtypes = [ctypes.c_float]


# --- random stream ---------------------------------------------------------

def test_srand_and_raw_draws(kernelkit):
    srand, rand = native(kernelkit, "srand"), native(kernelkit, "rand")
    assert srand(0) == 0x1A08EE1184BA6D32
    assert srand(42) == 0x977AFD8015414A94
    for seed in (0, 42, 2**64 - 1, 123456789):
        assert srand(seed) == ref_srand(seed)
    state = ctypes.c_uint64(srand(42))
    assert [rand(ctypes.byref(state)) for _ in range(4)] == [3270867926, 1795671209, 1924641435, 1143034755]
    s = ref_srand(7)
    state = ctypes.c_uint64(s)
    for _ in range(1000):
        expected, s = ref_rand(s)
        assert rand(ctypes.byref(state)) == expected
    assert state.value == s


def test_randint(kernelkit):
    srand, randint = native(kernelkit, "srand"), native(kernelkit, "randint")
    state = ctypes.c_uint64(srand(42))
    assert [randint(10, ctypes.byref(state)) for _ in range(5)] == [7, 4, 4, 2, 9]
    # Bounds 0 and 1 give 0 after exactly one step.
    for bound in (0, 1):
        state = ctypes.c_uint64(srand(5))
        after_one = ref_rand(state.value)[1]
        assert randint(bound, ctypes.byref(state)) == 0
        assert state.value == after_one
    # Large bounds reject often; every draw and the state must follow the reference.
    s = ref_srand(99)
    state = ctypes.c_uint64(s)
    for bound in [3, 2**31 + 1, 2**32 - 1, 2**31 + 12345, 1000] * 200:
        expected, s = ref_randint(bound, s)
        assert randint(bound, ctypes.byref(state)) == expected
        assert state.value == s


@pytest.mark.parametrize("raw, expected", [
    (2**32 - 1, 1.0), (2**32 - 128, 1.0), (2**32 - 129, np.float32(1) - np.float32(2.0**-24)),
    (0, 0.0), (1, 2.0**-32), (12345678, ref_uniform(12345678)),
])
def test_random_uniform_rounds_the_draw(kernelkit, raw, expected):
    uniform = native(kernelkit, "random_uniform")
    state = ctypes.c_uint64(state_drawing(raw))
    assert ref_rand(state.value)[0] == raw
    assert np.float32(uniform(ctypes.byref(state))) == np.float32(expected)


def ref_normal(s):
    while True:
        r, s = ref_rand(s)
        u1 = ref_uniform(r)
        if u1 != 0:
            break
    r2, s = ref_rand(s)
    radius = np.sqrt(np.float32(libm.logf(u1)) * np.float32(-2.0))
    angle = np.float32(r2) * np.float32(1.4629181e-9)
    return np.float32(libm.cosf(angle)) * radius, s


def test_random_normal(kernelkit):
    normal = native(kernelkit, "random_normal")
    s = ref_srand(2024)
    state = ctypes.c_uint64(s)
    draws = []
    for _ in range(2000):
        expected, s = ref_normal(s)
        got = np.float32(normal(ctypes.byref(state)))
        assert got == expected
        draws.append(got)
    assert state.value == s
    assert abs(np.mean(draws)) < 0.1 and abs(np.std(draws) - 1) < 0.1
    # A first draw of zero is drawn again; u1 = 1 gives a zero radius of negative sign.
    state = ctypes.c_uint64(state_drawing(0))
    expected, s = ref_normal(state.value)
    assert np.float32(normal(ctypes.byref(state))) == expected and state.value == s
    state = ctypes.c_uint64(state_drawing(2**32 - 1))
    expected, _ = ref_normal(state.value)
    got = np.float32(normal(ctypes.byref(state)))
    assert got == 0 and np.signbit(got) == np.signbit(expected)


# --- thread row ranges -----------------------------------------------------

def ref_offsets(indptr, T):
    """Boundaries by the rule: share t > 0 starts at the first position whose
    offset reaches t * (nnz // T)."""
    n = len(indptr) - 1
    nnz = int(indptr[n])
    per = nnz // T
    def lb(v):
        return next((p for p, x in enumerate(indptr) if int(x) >= v), len(indptr))
    return [0] + [min(n, lb(t * per)) for t in range(1, T)] + [n]


@pytest.mark.parametrize("indptr, T, expected", [
    ([0, 5, 10], 1, [(0, 2)]),
    ([0, 5, 10], 4, [(0, 1), (1, 1), (1, 2), (2, 2)]),
    ([0, 1, 2], 4, [(0, 0), (0, 0), (0, 0), (0, 2)]),
    ([0, 0, 100, 100], 2, [(0, 2), (2, 3)]),
    ([0, 3, 3, 3, 6], 2, [(0, 1), (1, 4)]),
    ([0, 0, 0, 0], 3, [(0, 0), (0, 0), (0, 3)]),
    ([0], 3, [(0, 0), (0, 0), (0, 0)]),
    ([100, 110, 120], 2, [(0, 0), (0, 2)]),
])
@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_thread_offsets_cases(kernelkit, indptr, T, expected, dtype):
    suffix = "int32" if dtype == np.int32 else "int64"
    one, all_ = native(kernelkit, f"get_thread_offset_{suffix}"), native(kernelkit, f"get_thread_offsets_{suffix}")
    a = np.array(indptr, dtype)
    got = [one(view(a), t, T) for t in range(T)]
    assert [(r.start, r.end) for r in got] == expected
    offsets = garbage(T + 1, np.uint32)
    all_(view(a), ptr(offsets, ctypes.c_uint32), T)
    assert list(offsets) == [s for s, _ in expected] + [expected[-1][1]]


def test_thread_offsets_cover_rows_once(kernelkit, rng):
    one32, one64 = native(kernelkit, "get_thread_offset_int32"), native(kernelkit, "get_thread_offset_int64")
    for _ in range(30):
        n = int(rng.integers(0, 60))
        indptr = np.concatenate([[0], np.cumsum(rng.integers(0, 9, n))])
        for T in (1, 2, 3, 7, 64):
            expected = ref_offsets(indptr, T)
            for fn, dtype in ((one32, np.int32), (one64, np.int64)):
                a = indptr.astype(dtype)
                bounds = [fn(view(a), t, T) for t in range(T)]
                assert [b.start for b in bounds] + [bounds[-1].end] == expected
                assert all(bounds[t].end == bounds[t + 1].start for t in range(T - 1))


def test_thread_offsets_beyond_32_bit_entries(kernelkit):
    one = native(kernelkit, "get_thread_offset_int64")
    a = np.array([0, 2**32, 2**33, 3 * 2**32], np.int64)
    assert [(r.start, r.end) for r in (one(view(a), t, 3) for t in range(3))] == [(0, 1), (1, 2), (2, 3)]


# --- bounded heaps ---------------------------------------------------------

def heap_arrays(keys, indices=None):
    keys = np.array(keys, np.float32)
    indices = np.arange(len(keys), dtype=np.uint32) if indices is None else np.array(indices, np.uint32)
    return indices, keys


def call_heap(kernelkit, name, indices, keys, *extra):
    native(kernelkit, name)(ptr(indices, ctypes.c_uint32), ptr(keys, ctypes.c_float), *extra)


def test_heap_ties(kernelkit):
    # Equal keys: the new element sinks down the right children to a leaf.
    indices, keys = heap_arrays([1.0] * 7)
    call_heap(kernelkit, "max_heap_replace_top", indices, keys, 9, 1.0, 7)
    assert list(indices) == [2, 1, 6, 3, 4, 5, 9]
    # Popping [5, 3, 3]: the last element, as the right child, is taken on the tie.
    indices, keys = heap_arrays([5, 3, 3], [10, 11, 12])
    call_heap(kernelkit, "max_heap_pop", indices, keys, 3)
    assert list(keys[:2]) == [3, 3] and list(indices[:2]) == [12, 11]
    indices, keys = heap_arrays([5, 3, 3], [10, 11, 12])
    call_heap(kernelkit, "max_heap_sort", indices, keys, 3)
    assert list(keys) == [3, 3, 5] and list(indices) == [11, 12, 10]
    # Size 1: replace overwrites, pop leaves it alone.
    indices, keys = heap_arrays([4.0])
    call_heap(kernelkit, "max_heap_replace_top", indices, keys, 7, 2.5, 1)
    assert (indices[0], keys[0]) == (7, 2.5)
    call_heap(kernelkit, "max_heap_pop", indices, keys, 1)
    assert (indices[0], keys[0]) == (7, 2.5)


@pytest.mark.parametrize("largest", [False, True])
def test_bounded_heap_keeps_best_and_sorts(kernelkit, rng, largest):
    """A max-heap fed by the root test keeps the k smallest keys and sorts them
    ascending; the min-heap keeps the largest and sorts them descending."""
    kind = "min" if largest else "max"
    k = 16
    fill = -np.finfo(np.float32).max if largest else np.finfo(np.float32).max
    indices, keys = np.zeros(k, np.uint32), np.full(k, fill, np.float32)
    stream = rng.standard_normal(500).astype(np.float32)
    for i, x in enumerate(stream[:10]):  # fewer than k: placeholders stay behind
        if (x > keys[0]) if largest else (x < keys[0]):
            call_heap(kernelkit, f"{kind}_heap_replace_top", indices, keys, i, x, k)
    call_heap(kernelkit, f"{kind}_heap_sort", indices, keys, k)
    order = sorted(range(10), key=lambda i: -stream[i] if largest else stream[i])
    assert list(indices[:10]) == order and np.all(keys[10:] == fill)

    indices, keys = np.zeros(k, np.uint32), np.full(k, fill, np.float32)
    for i, x in enumerate(stream):
        if (x > keys[0]) if largest else (x < keys[0]):
            call_heap(kernelkit, f"{kind}_heap_replace_top", indices, keys, i, x, k)
    best = (heapq.nlargest if largest else heapq.nsmallest)(k, range(len(stream)), key=lambda i: stream[i])
    assert sorted(indices) == sorted(best)
    # Pops come out from the root: worst kept key first.
    popped = []
    for size in range(k, 0, -1):
        popped.append(keys[0])
        call_heap(kernelkit, f"{kind}_heap_pop", indices, keys, size)
    assert popped == sorted(popped, reverse=not largest)


def test_min_heap_nan_rules(kernelkit):
    # With a NaN child the min-heap takes the left child and stops at a NaN key.
    indices, keys = heap_arrays([0.0, np.nan, 1.0], [0, 1, 2])
    call_heap(kernelkit, "min_heap_replace_top", indices, keys, 9, 5.0, 3)
    assert list(indices) == [9, 1, 2]
    indices, keys = heap_arrays([0.0, 2.0, 1.0], [0, 1, 2])
    call_heap(kernelkit, "min_heap_replace_top", indices, keys, 9, np.nan, 3)
    assert list(indices) == [9, 1, 2]
    # The max-heap takes the right child on NaN and is not stopped by it.
    indices, keys = heap_arrays([9.0, np.nan, 1.0], [0, 1, 2])
    call_heap(kernelkit, "max_heap_replace_top", indices, keys, 9, 0.5, 3)
    assert list(indices) == [2, 1, 9]


# --- dense front ends ------------------------------------------------------

def test_partial_distances(kernelkit, rng):
    pd = native(kernelkit, "partial_distances")
    X = np.array([[1, 0]], np.float32)
    Y = np.array([[1, 0], [0, 1]], np.float32)
    out = garbage((1, 2), np.float32)
    pd(ptr(X, ctypes.c_float), ptr(Y, ctypes.c_float), ptr(np.ones(2, np.float32), ctypes.c_float),
       ptr(out, ctypes.c_float), 1, 2, 2, 2)
    assert out.tolist() == [[-1, 1]]
    X = rng.standard_normal((5, 7)).astype(np.float32)
    Y = rng.standard_normal((4, 7)).astype(np.float32)
    norms = (Y * Y).sum(1).astype(np.float32)
    out = garbage((5, 6), np.float32)
    before = out.copy()
    pd(ptr(X, ctypes.c_float), ptr(Y, ctypes.c_float), ptr(norms, ctypes.c_float),
       ptr(out, ctypes.c_float), 5, 4, 6, 7)
    np.testing.assert_allclose(out[:, :4], norms - 2 * X @ Y.T, rtol=1e-5, atol=1e-5)
    assert out[:, 4:].tobytes() == before[:, 4:].tobytes()


def test_blas_front_ends(kernelkit, rng):
    sgemm, sgemv = native(kernelkit, "sgemm"), native(kernelkit, "sgemv")
    # Column-major m x k times k x n; numpy's row-major arrays are the transposes.
    m, n, k = 5, 3, 4
    A = rng.standard_normal((k, m)).astype(np.float32)  # column-major m x k
    B = rng.standard_normal((n, k)).astype(np.float32)  # column-major k x n
    Cm = rng.standard_normal((n, m)).astype(np.float32)
    expected = 2.0 * (A.T @ B.T) + 0.5 * Cm.T
    sgemm(b"N", b"N", m, n, k, 2.0, ptr(A, ctypes.c_float), m, ptr(B, ctypes.c_float), k, 0.5,
          ptr(Cm, ctypes.c_float), m)
    np.testing.assert_allclose(Cm.T, expected, rtol=1e-5, atol=1e-5)
    x = rng.standard_normal(m).astype(np.float32)
    y = rng.standard_normal(k).astype(np.float32)
    expected = 1.5 * (A @ x) - y  # op(a) = a^T over the column-major m x k matrix
    sgemv(b"T", m, k, 1.5, ptr(A, ctypes.c_float), m, ptr(x, ctypes.c_float), 1, -1.0,
          ptr(y, ctypes.c_float), 1)
    np.testing.assert_allclose(y, expected, rtol=1e-5, atol=1e-5)


def test_norm(kernelkit, rng):
    norm = native(kernelkit, "norm")
    assert norm(view(np.zeros(0, np.float32))) == 0
    assert norm(view(np.array([3, 4], np.float32))) == 5
    for n in (1, 15, 16, 17, 100, 1001):
        x = rng.standard_normal(n).astype(np.float32)
        assert math.isclose(norm(view(x)), np.linalg.norm(x.astype(np.float64)), rel_tol=1e-5)


# --- histograms ------------------------------------------------------------

@pytest.mark.parametrize("dtype", INT_TYPES)
@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("n, num_bins", [(0, 0), (0, 7), (1, 3), (5, 4), (1000, 1), (20000, 300)])
def test_bin_count_against_numpy(kernelkit, rng, dtype, num_threads, n, num_bins):
    arr = rng.integers(0, max(num_bins, 1), n).astype(dtype)
    counts = garbage(num_bins, np.uint32)
    assert kernelkit.bin_count(arr, counts, num_threads) is None
    np.testing.assert_array_equal(counts, np.bincount(arr.astype(np.int64), minlength=num_bins))


def test_bin_count_none_and_keywords(kernelkit):
    counts = garbage(6, np.uint32)
    kernelkit.bin_count(None, counts, 4)
    assert not counts.any()
    arr = np.array([5, 0, 5], np.uint64)
    kernelkit.bin_count(counts=counts, num_threads=2, arr=arr)
    assert counts.tolist() == [1, 0, 0, 0, 0, 2]


@pytest.mark.parametrize("num_threads", [1, 2, 3, 8])
@pytest.mark.parametrize("bad", [-1, 6, 2**40])
def test_bin_count_refuses_bins_out_of_range(kernelkit, num_threads, bad):
    """The refusal leaves counts as it was, with and without weights."""
    dtype = np.int64
    arr = np.array([0, 1, 2, bad, 3, 4, 5, 5], dtype)
    counts = garbage(6, np.uint32)
    with pytest.raises(ValueError, match="arr holds a bin number outside"):
        kernelkit.bin_count(arr, counts, num_threads)
    assert (counts.view(np.uint8) == 0xA5).all()
    weighted = garbage(6, np.float64)
    with pytest.raises(ValueError, match="arr holds a bin number outside"):
        kernelkit.weighted_bin_count(arr, np.ones(8), weighted, num_threads)
    assert (weighted.view(np.uint8) == 0xA5).all()
    with pytest.raises(ValueError, match="arr holds a bin number outside"):
        kernelkit.bin_count(arr, None, num_threads)


def split_sums(arr, weights, num_bins, T, dtype):
    """The parallel order: each share sums its chunk, then counts = last share's
    partial plus shares 0 .. T-2 in order."""
    n = len(arr)
    T = min(n, T)
    parts = []
    chunks = [(0, n)] if T <= 1 else [(t * (-(-n // T)), n if t == T - 1 else min(n, (t + 1) * (-(-n // T))))
                                      for t in range(T)]
    for lo, hi in chunks:
        p = np.zeros(num_bins, dtype)
        np.add.at(p, arr[lo:hi].astype(np.int64), weights[lo:hi])
        parts.append(p)
    total = parts[-1].copy()
    for p in parts[:-1]:
        total += p
    return total


@pytest.mark.parametrize("bin_type", INT_TYPES)
@pytest.mark.parametrize("weight_type", VALUE_TYPES)
def test_weighted_bin_count_against_numpy(kernelkit, rng, bin_type, weight_type):
    num_bins = 37
    arr = rng.integers(0, num_bins, 5001).astype(bin_type)
    if np.issubdtype(weight_type, np.integer):
        info = np.iinfo(weight_type)
        weights = rng.integers(info.min, info.max, len(arr), dtype=weight_type, endpoint=True)
    else:
        weights = rng.standard_normal(len(arr)).astype(weight_type)
    for T in (0, 1, 2, 3, 8):
        counts = garbage(num_bins, weight_type)
        with np.errstate(over="ignore"):
            expected = split_sums(arr, weights, num_bins, T, weight_type)
        kernelkit.weighted_bin_count(arr, weights, counts, T)
        assert counts.tobytes() == expected.tobytes(), T


def test_weighted_bin_count_arithmetic(kernelkit):
    # Float32 sums stay float32: 2^24 + 1 rounds back to 2^24.
    arr = np.zeros(2, np.int32)
    counts = garbage(1, np.float32)
    kernelkit.weighted_bin_count(arr, np.array([2.0**24, 1.0], np.float32), counts, 1)
    assert counts[0] == 2.0**24
    # Int32 sums wrap.
    counts = garbage(1, np.int32)
    kernelkit.weighted_bin_count(arr, np.array([2**31 - 1, 5], np.int32), counts, 2)
    assert counts[0] == -(2**31) + 4
    # Extra weights beyond len(arr) are ignored; None is empty.
    counts = garbage(3, np.float64)
    kernelkit.weighted_bin_count(np.array([2], np.uint32), np.array([1.5, 99.0]), counts, 1)
    assert counts.tolist() == [0, 0, 1.5]
    # None weights select the int32-weights variant.
    counts = garbage(3, np.int32)
    kernelkit.weighted_bin_count(np.zeros(0, np.int64), None, counts, 4)
    assert counts.tolist() == [0, 0, 0]


def test_weighted_bin_count_errors(kernelkit):
    arr = np.array([0, 1, 1], np.int32)
    with pytest.raises(ValueError, match="weights is shorter than arr"):
        kernelkit.weighted_bin_count(arr, np.ones(2), np.zeros(2), 1)
    counts = garbage(2, np.float64)
    before = counts.tobytes()
    with pytest.raises(ValueError, match=r"Buffer dtype mismatch, expected 'double' but got 'float'"):
        kernelkit.weighted_bin_count(arr, np.ones(3), counts.astype(np.float32), 1)
    with pytest.raises(ValueError, match="arr holds a bin number outside"):
        kernelkit.weighted_bin_count(np.array([0, 2], np.int32), np.ones(2), counts, 2)
    counts[:] = np.frombuffer(before, np.float64)
    with pytest.raises(TypeError, match="ambiguous"):
        kernelkit.weighted_bin_count(arr, [1.0, 2.0, 3.0], counts, 1)
    assert counts.tobytes() == before


@pytest.mark.parametrize("dtype", [np.int32, np.uint64])
@pytest.mark.parametrize("weighted, num_threads, num_bins", [
    (False, 1, 300), (False, 4, 300), (True, 1, 300), (True, 4, 300),
    (True, 64, 2000),  # below 16 processors, more shares than run at once: the partials' path
])
def test_bin_numbers_rewritten_during_the_call(kernelkit, rng, dtype, weighted, num_threads, num_bins):
    """Another thread writes arr while the histogram runs (the interpreter lock
    is released): each call ends in counts or ValueError, and once the writes
    stop the counts are numpy's again."""
    arr = rng.integers(0, num_bins, 20000).astype(dtype)
    weights = rng.standard_normal(len(arr))
    counts = garbage(num_bins, np.float64 if weighted else np.uint32)
    if weighted:
        def call():
            kernelkit.weighted_bin_count(arr, weights, counts, num_threads)
    else:
        def call():
            kernelkit.bin_count(arr, counts, num_threads)
    outcomes = while_rewritten(call, arr, bad_contents(arr, num_bins), rounds=40)
    assert set(outcomes) <= {"ok", "ValueError"}
    call()
    if weighted:
        np.testing.assert_allclose(counts, np.bincount(arr.astype(np.int64), weights, minlength=num_bins))
    else:
        np.testing.assert_array_equal(counts, np.bincount(arr.astype(np.int64), minlength=num_bins))


# --- the native histogram entries ------------------------------------------

@pytest.mark.parametrize("suffix, dtype", [("int32", np.int32), ("uint32", np.uint32),
                                           ("int64", np.int64), ("uint64", np.uint64)])
@pytest.mark.parametrize("keep_lock", [False, True])
def test_bin_count_nogil(kernelkit, rng, suffix, dtype, keep_lock):
    fn = native(kernelkit, f"bin_count_nogil_{suffix}", keep_lock=keep_lock)
    arr = rng.integers(0, 50, 10007).astype(dtype)
    for T in (0, 1, 3, 8):
        counts = garbage(50, np.uint32)
        fn(view(arr), view(counts), T)
        np.testing.assert_array_equal(counts, np.bincount(arr.astype(np.int64), minlength=50))


def test_bin_count_nogil_reports_bad_bins_as_unraisable(kernelkit, monkeypatch, capsys):
    seen = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: seen.append(u))
    fn = native(kernelkit, "bin_count_nogil_int32")
    arr = np.array([0, 1, 9, 1], np.int32)
    counts = garbage(2, np.uint32)
    fn(view(arr), view(counts), 2)
    assert counts.tolist() == [1, 2]
    assert len(seen) == 1 and seen[0].exc_type is ValueError
    assert seen[0].object == f"{kernelkit.__name__}.bin_count_nogil"


@needs_throwing_new
def test_share_allocation_failure(level):
    """Scratch that cannot be had: bin_count raises MemoryError naming itself
    and leaves counts as it was; the native entry reports it as unraisable and
    still counts everything, serially."""
    result = run_python(f"""
        import ctypes, resource, sys, traceback
        import numpy as np
        from natives import native, view
        from sorvel.{level} import kernelkit as k
        k.bin_count(np.zeros(64, np.int32), np.zeros(1, np.uint32), 4)  # start the team
        nogil = native(k, "bin_count_nogil_int32")
        seen = []
        sys.unraisablehook = lambda u: seen.append((u.exc_type.__name__, u.object))
        num_bins = 100_000_000
        counts = np.full(num_bins, 7, np.uint32)
        arr = (np.arange(1000) % 50).astype(np.int32)
        vm = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm + 600_000_000, resource.RLIM_INFINITY))
        try:
            k.bin_count(arr, counts, 4)
        except MemoryError:
            print("MemoryError", "bin_count" in traceback.format_exc())
        print(np.all(counts == 7))
        nogil(view(arr), view(counts), 4)
        print(seen, np.array_equal(counts[:50], np.bincount(arr, minlength=50)),
              np.count_nonzero(counts[50:]))
    """)
    assert result.stdout.splitlines() == [
        "MemoryError True", "True",
        f"[('MemoryError', 'sorvel.{level}.kernelkit.bin_count_nogil')] True 0"], result.stderr
