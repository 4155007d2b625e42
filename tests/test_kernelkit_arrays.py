"""kernelkit array utilities: concatenations, CSR stacking, per-row threshold
tests, gathers and the zero-column test, against numpy and scipy.sparse."""
import types

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import INDEX_TYPES, INT_TYPES, VALUE_TYPES, garbage, run_python
from rewrites import bad_contents, in_threads, misaligned, scaled, while_rewritten

THREADS = (1, 2, 3, 7, 64)
UNSIGNED = (np.uint32, np.uint64)


def test_registration_order(kernelkit):
    names = [k for k in vars(kernelkit) if k in {
        "bin_count", "weighted_bin_count", "concatenate_dense", "concatenate_indptrs_int32",
        "concatenate_indptrs_int64", "csr_hstack", "get_count_at_least_threshold_csr", "getnnz_csr",
        "getnnz_at_least_threshold_csr", "greater_than_or_equal", "has_all_zero_columns",
        "parallel_subset_1d_threadpar", "parallel_subset_2d_threadpar"}]
    assert names == [
        "bin_count", "concatenate_dense", "concatenate_indptrs_int32", "concatenate_indptrs_int64",
        "csr_hstack", "get_count_at_least_threshold_csr", "getnnz_csr", "getnnz_at_least_threshold_csr",
        "greater_than_or_equal", "has_all_zero_columns", "parallel_subset_1d_threadpar",
        "parallel_subset_2d_threadpar", "weighted_bin_count"]
    assert len(kernelkit.__native_table__) == 23
    expected_keys = {
        "csr_hstack": 4, "get_count_at_least_threshold_csr": 12, "getnnz_csr": 2,
        "getnnz_at_least_threshold_csr": 2, "greater_than_or_equal": 4, "has_all_zero_columns": 6,
        "parallel_subset_1d_threadpar": 8, "parallel_subset_2d_threadpar": 8}
    for name, count in expected_keys.items():
        assert len(getattr(kernelkit, name).__signatures__) == count
    assert list(kernelkit.csr_hstack.__signatures__) == [
        "int|unsigned int", "int|unsigned long long", "long long|unsigned int",
        "long long|unsigned long long"]
    assert list(kernelkit.parallel_subset_1d_threadpar.__signatures__)[:2] == [
        "unsigned int|int", "unsigned int|unsigned int"]


# --- dense concatenation -----------------------------------------------------

def dense_case(rng, dtype, lengths, cols=None):
    out = []
    for n in lengths:
        shape = (n,) if cols is None else (n, cols)
        raw = rng.integers(0, 256, int(np.prod(shape)) * np.dtype(dtype).itemsize, dtype=np.uint8)
        out.append(raw.view(dtype).reshape(shape))
    return out


@pytest.mark.parametrize("dtype, lengths, cols", [
    (np.float64, [5, 0, 17, 1000], None),
    (np.uint8, [63, 1, 65, 0, 130], None),          # byte counts off the 64-byte chunks
    (np.int32, [3, 5], 4),
    (np.complex128, [7, 0, 11], 3),
    (np.dtype([("a", "<i4"), ("b", "<f8")]), [9, 4], None),
    (np.bool_, [2000], None),
    (np.float32, [0, 0], 6),                        # no bytes at all
])
def test_concatenate_dense_matches_numpy(kernelkit, rng, dtype, lengths, cols):
    arrays = dense_case(rng, dtype, lengths, cols)
    expected = np.concatenate(arrays)
    total_chunks = (expected.nbytes + 63) // 64
    for num_threads in (0,) + THREADS + (total_chunks + 5,):
        got = kernelkit.concatenate_dense(arrays, num_threads)
        assert got.dtype == expected.dtype and got.shape == expected.shape
        assert got.tobytes() == expected.tobytes()
        assert got.flags.c_contiguous and not np.shares_memory(got, arrays[0])


def test_concatenate_dense_across_check_blocks(kernelkit, rng):
    # More than 32 MiB, so runs are cut at check points and inside arrays.
    arrays = [rng.integers(0, 2**32, n, dtype=np.uint32) for n in (5_000_001, 3, 7_000_000, 0, 123)]
    expected = np.concatenate(arrays)
    for num_threads in (1, 3, 8):
        np.testing.assert_array_equal(kernelkit.concatenate_dense(arrays, num_threads), expected)


def test_concatenate_dense_single_array_is_a_copy(kernelkit):
    a = np.arange(12, dtype=np.int64).reshape(3, 4)
    for num_threads in (1, 4):
        got = kernelkit.concatenate_dense([a], num_threads)
        assert got is not a and not np.shares_memory(got, a)
        np.testing.assert_array_equal(got, a)


class ListSubclass(list):
    pass


@pytest.mark.parametrize("arrays, num_threads, error, message", [
    ([], 2, ValueError, "Cannot create threadpar.array from NULL pointer"),
    (None, 2, TypeError, "'NoneType' object is not subscriptable"),
    ((np.zeros(3),), 2, TypeError, "Argument 'arrays' has incorrect type (expected list, got tuple)"),
    (ListSubclass([np.zeros(3)]), 2, TypeError,
     "Argument 'arrays' has incorrect type (expected list, got ListSubclass)"),
    ([np.zeros(3), [1.0, 2.0]], 2, TypeError, "Cannot convert list to numpy.ndarray"),
    ([[1.0], np.zeros(3)], 2, AttributeError, "itemsize"),
    ([np.zeros(3)], -1, OverflowError, "can't convert negative value to unsigned int"),
    ([np.zeros(3)], 2**32, OverflowError, "value too large to convert to unsigned int"),
    ([np.zeros((3, 4))[:, ::2]], 2, ValueError, "arrays[0] is not C-contiguous"),
    ([np.zeros(2), np.zeros(6)[::2]], 1, ValueError, "arrays[1] is not C-contiguous"),
    ([np.array([1, "a"], dtype=object)], 2, TypeError, "holds object references"),
    ([np.zeros(3, np.dtype([("a", "O")]))], 1, TypeError, "holds object references"),
    ([np.zeros(3, np.float32), np.zeros(3, np.int32)], 2, ValueError, "arrays[1] has dtype"),
    ([np.zeros(3, "<f8"), np.zeros(3, ">f8")], 2, ValueError, "arrays[1] has dtype"),
    ([np.zeros((2, 2, 2))], 2, ValueError, "arrays[0] has 3 dimensions, expected 1 or 2"),
    ([np.zeros(()), np.zeros(2)], 2, ValueError, "arrays[0] has 0 dimensions"),
    ([np.zeros(4), np.zeros((2, 2))], 2, ValueError, "arrays[1] has 2 dimensions, arrays[0] has 1"),
    ([np.zeros((2, 3)), np.zeros((2, 4))], 2, ValueError, "arrays[1] has 4 columns, arrays[0] has 3"),
])
def test_concatenate_dense_refuses(kernelkit, arrays, num_threads, error, message):
    with pytest.raises(error) as e:
        kernelkit.concatenate_dense(arrays, num_threads)
    assert message in str(e.value)


def test_concatenate_dense_arguments(kernelkit):
    a = np.arange(5.0)
    np.testing.assert_array_equal(kernelkit.concatenate_dense(num_threads=2, arrays=[a, a]),
                                  np.concatenate([a, a]))
    with pytest.raises(TypeError, match=r"concatenate_dense\(\) takes exactly 2 positional arguments \(1 given\)"):
        kernelkit.concatenate_dense([a])
    with pytest.raises(TypeError, match="unexpected keyword argument 'threads'"):
        kernelkit.concatenate_dense([a], threads=2)
    # Equivalent dtypes of another spelling join.
    got = kernelkit.concatenate_dense([np.zeros(2, "=i4"), np.ones(2, "<i4")], 2)
    np.testing.assert_array_equal(got, [0, 0, 1, 1])


INTERRUPT_SCRIPT = """
    import os, signal, socket, threading, time, traceback, types
    import numpy as np
    import sorvel.{level}.kernelkit as kk
    from interrupts import held_region

    rng = np.random.default_rng(5)
    # 480 MB: each run of 8 threads reaches a check point (one per 32 MiB of
    # the output) before its end.
    arrays = [rng.integers(0, 2**63, 6_000_000, dtype=np.uint64) for _ in range(10)]
    expected = np.concatenate(arrays)
    name = kk.__name__ + ".concatenate_dense"

    # The output the call asks the module's np for, zeroed so that a part the
    # copy did not write shows, and kept to be read after an interrupt. Its
    # making is the call's last Python code before the copy: `arm` runs there.
    outputs, arm = [], [lambda: None]
    def empty(shape, dtype):
        outputs.append(np.zeros(shape, dtype))
        arm[0]()
        return outputs[-1]
    kk.np = types.SimpleNamespace(empty=empty)

    def open_fds():
        return len(os.listdir("/proc/self/fd"))

    def frames(error):
        return [f.name for f in traceback.extract_tb(error.__traceback__)]

    def parallel(sig, stops):
        # The signal reaches the copy's region however fast it would be.
        outputs.clear()
        result, caught = None, None
        with held_region(kk, [sig], stops=stops) as held:
            try:
                result = kk.concatenate_dense(arrays, 8)
            except KeyboardInterrupt as e:
                # Raised inside the call (its frame is on the traceback).
                caught = [f for f in frames(e) if f == name]
        time.sleep(0.05)  # a signal left pending would be raised here
        complete = result is not None and np.array_equal(result, expected)
        return result, caught, complete, held.restored

    # The serial copy keeps the lock, so no thread of ours can run during it:
    # a timer armed once the output is made fires SIGALRM, whose handler, run
    # at one of the copy's signal checks, sends SIGINT. A try that the timer
    # meets in np.empty (the host stalled the call there) or after the copy
    # (it copied faster) must end as such a call does; the next try then
    # arms the timer again, sooner after one that came too late.
    signal.signal(signal.SIGALRM, lambda *a: os.kill(os.getpid(), signal.SIGINT))

    def serial():
        delay, others_correct = 1e-3, True
        for _ in range(20):
            outputs.clear()
            arm[0] = lambda: signal.setitimer(signal.ITIMER_REAL, delay)
            try:
                try:
                    kk.concatenate_dense(arrays, 1)
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    arm[0] = lambda: None
            except KeyboardInterrupt as e:
                where = frames(e)
                inner = where[where.index(name) + 1:] if name in where else None
                if inner in ([], ["<lambda>"]):  # from the copy's check, maybe in the handler
                    return [name], others_correct
                # After the call all of the output is copied; in np.empty none yet.
                if inner is None:
                    others_correct &= np.array_equal(outputs[0], expected)
                    delay /= 2
                else:
                    others_correct &= not outputs[0].any()
            else:
                others_correct &= np.array_equal(outputs[0], expected)
                delay /= 2
        return None, others_correct

    # The wake-up descriptor installed before each call is restored after it.
    mine_r, mine_w = socket.socketpair()
    mine_w.setblocking(False)
    signal.set_wakeup_fd(mine_w.fileno())
    fds = open_fds()
    interrupts = 0
    try:
        result, caught, complete, restored = parallel(signal.SIGINT, stops=True)
        # Stopped at a check point: part of the output was never written.
        print("sigint 8", caught, "stopped", not np.array_equal(outputs[0], expected),
              "restored", restored)
    except KeyboardInterrupt:
        interrupts += 1
    try:
        caught, others_correct = serial()
        print("sigint 1", caught, "others", others_correct)
    except KeyboardInterrupt:
        interrupts += 1
    outputs.clear()
    print("interrupts outside", interrupts)
    print("fd restored", signal.set_wakeup_fd(mine_w.fileno()) == mine_w.fileno(), open_fds() == fds)

    handled = []
    signal.signal(signal.SIGUSR1, lambda *a: handled.append("usr1"))
    result, caught, complete, restored = parallel(signal.SIGUSR1, stops=False)
    print("sigusr1", caught, handled, complete, "restored", restored)

    # A SIGINT handler that does not raise: the copy is finished.
    handled.clear()
    signal.signal(signal.SIGINT, lambda *a: handled.append("int"))
    result, caught, complete, restored = parallel(signal.SIGINT, stops=False)
    print("quiet sigint", caught, handled, complete, "restored", restored)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    result = None
    outputs.clear()

    # Off the main thread the wake-up descriptor is left alone.
    box = []
    worker = threading.Thread(target=lambda: box.append(kk.concatenate_dense(arrays, 8)))
    worker.start(); worker.join()
    print("thread", np.array_equal(box[0], expected),
          signal.set_wakeup_fd(mine_w.fileno()) == mine_w.fileno(), open_fds() == fds)
"""


def test_concatenate_dense_interrupts(level):
    result = run_python(INTERRUPT_SCRIPT.format(level=level))
    assert result.returncode == 0, result.stderr
    name = f"sorvel.{level}.kernelkit.concatenate_dense"
    assert result.stdout.splitlines() == [
        f"sigint 8 ['{name}'] stopped True restored True",
        f"sigint 1 ['{name}'] others True",
        "interrupts outside 0",
        "fd restored True True",
        "sigusr1 None ['usr1'] True restored True",
        "quiet sigint None ['int'] True restored True",
        "thread True True True",
    ]


# --- row-pointer concatenation ---------------------------------------------

FUNCS = {np.int32: "concatenate_indptrs_int32", np.int64: "concatenate_indptrs_int64"}


@pytest.mark.parametrize("inputs, expected", [
    ([[0, 2, 5], [0, 1, 1, 4]], [0, 2, 5, 6, 6, 9]),
    ([[0, 3], [0], [0, 2]], [0, 3, 5]),
    ([[0, 4], [7, 9]], [0, 4, 13]),
    ([[5, 7, 9]], [0, 7, 9]),
    ([[0], [0]], [0]),
])
@pytest.mark.parametrize("dtype", INDEX_TYPES)
def test_concatenate_indptrs_cases(kernelkit, inputs, expected, dtype):
    arrays = [np.array(a, dtype) for a in inputs]
    for num_threads in (0, 1, 4):
        got = getattr(kernelkit, FUNCS[dtype])(arrays, num_threads)
        assert got.dtype == dtype
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("dtype", INDEX_TYPES)
def test_concatenate_indptrs_matches_vstack(kernelkit, rng, dtype):
    # Row counts around the 64-byte chunks (16 int32 or 8 int64 entries).
    rows = [0, 1, 7, 8, 15, 16, 17, 20, 33, 1000, 0, 5]
    mats = [sp.random(n, 30, density=0.2, format="csr", random_state=rng) for n in rows]
    arrays = [m.indptr.astype(dtype) for m in mats]
    expected = sp.vstack(mats, format="csr").indptr
    chunks = sum((n + 64 // np.dtype(dtype).itemsize - 1) // (64 // np.dtype(dtype).itemsize) for n in rows)
    for num_threads in (0,) + THREADS + (chunks, chunks + 9):
        np.testing.assert_array_equal(getattr(kernelkit, FUNCS[dtype])(arrays, num_threads), expected)


@pytest.mark.parametrize("dtype", INDEX_TYPES)
@pytest.mark.parametrize("arrays, error, message", [
    ([], ValueError, "Cannot create threadpar.array from NULL pointer"),
    (None, TypeError, "object of type 'NoneType' has no len()"),
    ((np.zeros(2, np.int32),), TypeError, "Argument 'arrays' has incorrect type (expected list, got tuple)"),
    ([[0, 1]], TypeError, "Cannot convert list to numpy.ndarray"),
    ([np.zeros(0, np.int32)], IndexError, "out of bounds"),
    ([np.zeros((2, 2), np.int32)], ValueError, "arrays[0] must be one-dimensional, not 2-dimensional"),
    ([np.zeros(2, np.float64)], ValueError, "arrays[0] has dtype"),
    ([np.zeros(2, np.uint64)], ValueError, "arrays[0] has dtype"),
    ([np.zeros(2, ">i8")], ValueError, "arrays[0] has dtype"),
])
def test_concatenate_indptrs_refuses(kernelkit, dtype, arrays, error, message):
    if isinstance(arrays, list) and arrays and isinstance(arrays[0], np.ndarray) and arrays[0].size == 0:
        arrays = [np.zeros(0, dtype)]
    with pytest.raises(error) as e:
        getattr(kernelkit, FUNCS[dtype])(arrays, 2)
    assert message in str(e.value)


def test_concatenate_indptrs_checks_each_element(kernelkit):
    ok = np.array([0, 1], np.int32)
    with pytest.raises(ValueError, match=r"arrays\[1\] has dtype"):
        kernelkit.concatenate_indptrs_int32([ok, np.array([0, 1], np.int64)], 2)
    with pytest.raises(ValueError, match=r"arrays\[1\] is not C-contiguous"):
        kernelkit.concatenate_indptrs_int32([ok, np.arange(6, dtype=np.int32)[::2]], 2)


@pytest.mark.parametrize("dtype, lasts, error, message", [
    (np.int32, [2**31 - 1, 1], OverflowError, "value too large to convert to int"),
    (np.int32, [2**30, 2**30], OverflowError, "value too large to convert to int"),
    (np.int32, [5, -6], OverflowError, "can't convert negative value to unsigned int"),
    (np.int64, [2**63 - 1, 1], OverflowError, "value too large to convert to long long"),
    (np.int64, [-2**63, -1], OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
    (np.int64, [3, -4], OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
])
def test_concatenate_indptrs_totals_stay_in_range(kernelkit, dtype, lasts, error, message):
    arrays = [np.array([0, n], dtype) for n in lasts]
    with pytest.raises(error, match=message):
        getattr(kernelkit, FUNCS[dtype])(arrays, 2)
    # The largest total that fits is fine, and no entry goes negative.
    top = np.iinfo(dtype).max
    got = getattr(kernelkit, FUNCS[dtype])([np.array([0, top - 5], dtype), np.array([0, 5], dtype)], 1)
    np.testing.assert_array_equal(got, [0, top - 5, top])


# --- horizontal stacking of CSR matrices -----------------------------------

def stack_inputs(rng, index_dtype, value_dtype, shapes, densities):
    mats = []
    for (rows, cols), density in zip(shapes, densities):
        m = sp.random(rows, cols, density=density, format="csr", random_state=rng)
        bits = rng.integers(0, np.iinfo(value_dtype).max, m.nnz, dtype=value_dtype, endpoint=True)
        mats.append(sp.csr_matrix((bits, m.indices.astype(index_dtype), m.indptr.astype(index_dtype)),
                                  shape=(rows, cols)))
        mats[-1].indices = mats[-1].indices.astype(index_dtype)
        mats[-1].indptr = mats[-1].indptr.astype(index_dtype)
    return mats


def call_hstack(kernelkit, mats, index_dtype, value_dtype, num_threads, spare=3):
    rows = mats[0].shape[0] if mats else 0
    offsets = np.concatenate([[0], np.cumsum([m.shape[1] for m in mats])[:-1]]).astype(index_dtype)
    nnz = sum(m.nnz for m in mats)
    data, indices = garbage(nnz + spare, value_dtype), garbage(nnz + spare, index_dtype)
    indptr = garbage(rows + 1, index_dtype)
    assert kernelkit.csr_hstack(mats, offsets, data, indices, indptr, rows, num_threads) is None
    return data, indices, indptr


@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
@pytest.mark.parametrize("value_dtype", UNSIGNED)
def test_csr_hstack_matches_scipy(kernelkit, rng, index_dtype, value_dtype):
    shapes = [(40, 13), (40, 1), (40, 200), (40, 0), (40, 57)]
    mats = stack_inputs(rng, index_dtype, value_dtype, shapes, [0.3, 0.5, 0.05, 0.0, 0.9])
    expected = sp.hstack(mats, format="csr")
    nnz = expected.nnz
    for num_threads in (0,) + THREADS + (45,):
        data, indices, indptr = call_hstack(kernelkit, mats, index_dtype, value_dtype, num_threads)
        np.testing.assert_array_equal(indptr, expected.indptr)
        np.testing.assert_array_equal(indices[:nnz], expected.indices)
        np.testing.assert_array_equal(data[:nnz], expected.data)
        # Positions past the stacked entries are left as they were.
        assert (data[nnz:].view(np.uint8) == 0xA5).all() and (indices[nnz:].view(np.uint8) == 0xA5).all()


def test_csr_hstack_keeps_stored_order_and_offsets(kernelkit):
    # Unsorted and duplicate columns pass through; offsets[0] is never read;
    # matrix 1's indptr starts above 0 and its leading entries are never read.
    a = types.SimpleNamespace(data=np.array([7, 8, 9], np.uint32), indices=np.array([2, 0, 2], np.int32),
                              indptr=np.array([0, 2, 3], np.int32))
    b = types.SimpleNamespace(data=np.array([99, 99, 1, 2], np.uint32), indices=np.array([-5, -5, 1, 0], np.int32),
                              indptr=np.array([2, 3, 4], np.int32))
    offsets = np.array([1000, 10], np.int32)
    offsets.flags.writeable = False
    for num_threads in (1, 2, 0):
        data, indices, indptr = garbage(5, np.uint32), garbage(5, np.int32), garbage(3, np.int32)
        kernelkit.csr_hstack([a, b], offsets, data, indices, indptr, 2, num_threads)
        np.testing.assert_array_equal(indptr, [0, 3, 5])
        np.testing.assert_array_equal(data, [7, 8, 1, 9, 2])
        np.testing.assert_array_equal(indices, [2, 0, 11, 2, 10])


@pytest.mark.parametrize("num_threads", [1, 3])
def test_csr_hstack_without_rows_or_matrices(kernelkit, num_threads):
    m = types.SimpleNamespace(data=np.zeros(0, np.uint32), indices=np.zeros(0, np.int32),
                              indptr=np.zeros(1, np.int32))
    data, indices, indptr = garbage(2, np.uint32), garbage(2, np.int32), garbage(3, np.int32)
    kernelkit.csr_hstack([m, m], np.zeros(2, np.int32), data, indices, indptr, 0, num_threads)
    assert indptr[0] == 0 and (indptr[1:].view(np.uint8) == 0xA5).all()
    assert (data.view(np.uint8) == 0xA5).all() and (indices.view(np.uint8) == 0xA5).all()
    # No matrices: every row is empty.
    kernelkit.csr_hstack([], None, data, indices, indptr, 2, num_threads)
    np.testing.assert_array_equal(indptr, [0, 0, 0])


def hstack_error(kernelkit, mats, offsets=None, data=None, indices=None, indptr=None, num_major=2,
                 num_threads=2):
    offsets = np.zeros(4, np.int32) if offsets is None else offsets
    data = np.zeros(20, np.uint32) if data is None else data
    indices = np.zeros(20, np.int32) if indices is None else indices
    indptr = np.zeros(3, np.int32) if indptr is None else indptr
    kernelkit.csr_hstack(mats, offsets, data, indices, indptr, num_major, num_threads)


SHARED_INDICES = np.array([0, 2, 3] + [0] * 14 + [0, 1, 0], np.int32)


def good_matrix(**change):
    parts = dict(data=np.array([1, 2, 3], np.uint32), indices=np.array([0, 1, 0], np.int32),
                 indptr=np.array([0, 2, 3], np.int32))
    parts.update(change)
    return types.SimpleNamespace(**parts)


@pytest.mark.parametrize("call, error, message", [
    (dict(offsets=np.zeros(2, np.uint32)), TypeError, "Function call with ambiguous argument types"),
    (dict(data=np.zeros(20, np.float32)), TypeError, "Function call with ambiguous argument types"),
    (dict(data=np.zeros(20, np.int64)), TypeError, "Function call with ambiguous argument types"),
    (dict(indices=np.zeros(20, np.int64)), ValueError,
     "Buffer dtype mismatch, expected 'int' but got 'long'"),
    (dict(mats=(good_matrix(),)), TypeError, "Argument 'arrays' has incorrect type (expected list, got tuple)"),
    (dict(mats=None), TypeError, "object of type 'NoneType' has no len()"),
    (dict(mats=[good_matrix(data=[1, 2, 3])]), TypeError, "Cannot convert list to numpy.ndarray"),
    (dict(mats=[good_matrix(indptr=None)]), TypeError, "Cannot convert NoneType to numpy.ndarray"),
    (dict(mats=[types.SimpleNamespace(data=np.zeros(1, np.uint32))]), AttributeError, "indices"),
    (dict(num_threads=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(num_major=2**32), OverflowError, "value too large to convert to unsigned int"),
    # Each matrix's arrays are checked before anything is written.
    (dict(mats=[good_matrix(), good_matrix(indices=np.array([0, 1, 0], np.int64))]), ValueError,
     "arrays[1].indices has dtype"),
    (dict(mats=[good_matrix(indptr=np.array([0, 2, 3], np.int64))]), ValueError, "arrays[0].indptr has dtype"),
    (dict(mats=[good_matrix(data=np.zeros(3, np.uint64))]), ValueError, "arrays[0].data has dtype"),
    (dict(mats=[good_matrix(data=np.zeros(3, object))]), ValueError, "arrays[0].data has dtype"),
    (dict(mats=[good_matrix(data=np.zeros(6, np.uint32)[::2])]), ValueError, "arrays[0].data is not C-contiguous"),
    (dict(mats=[good_matrix(indices=np.zeros((3, 1), np.int32))]), ValueError,
     "arrays[0].indices must be one-dimensional"),
    (dict(mats=[good_matrix(indptr=np.array([0, 2], np.int32))]), ValueError,
     "arrays[0].indptr is shorter than num_major + 1"),
    (dict(mats=[good_matrix(indptr=np.array([0, 2, 4], np.int32))]), ValueError,
     "arrays[0].indptr[num_major] lies outside its data or indices"),
    (dict(mats=[good_matrix(indptr=np.array([-1, 2, 3], np.int32))]), ValueError, "arrays[0].indptr starts below 0"),
    (dict(mats=[good_matrix(), good_matrix(indptr=np.array([0, 3, 2], np.int32))]), ValueError,
     "arrays[1].indptr decreases"),
    (dict(offsets=np.zeros(1, np.int32), mats=[good_matrix(), good_matrix()]), ValueError,
     "offsets is shorter than arrays"),
    (dict(indptr=np.zeros(2, np.int32)), ValueError, "indptr is shorter than num_major + 1"),
    (dict(data=np.zeros(2, np.uint32)), ValueError, "data is shorter than the stacked entries"),
    (dict(indices=np.zeros(2, np.int32)), ValueError, "indices is shorter than the stacked entries"),
    # An output that is (part of) an input the copy still reads.
    (dict(indices=SHARED_INDICES, mats=[good_matrix(), good_matrix(indices=SHARED_INDICES[17:])]), ValueError,
     "arrays[1].indices and indices overlap in memory"),
    (dict(data=SHARED_INDICES.view(np.uint32), mats=[good_matrix(indptr=SHARED_INDICES[:3])]), ValueError,
     "arrays[0].indptr and data overlap in memory"),
])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_csr_hstack_refuses(kernelkit, call, error, message, num_threads):
    call = dict(call)
    mats = call.pop("mats", [good_matrix()])
    outputs = {k: call[k] for k in ("data", "indices", "indptr") if k in call}
    sentinel = {k: garbage(20 if k != "indptr" else 3, np.uint32 if k == "data" else np.int32)
                for k in ("data", "indices", "indptr") if k not in outputs}
    with pytest.raises(error) as e:
        hstack_error(kernelkit, mats, **{"num_threads": num_threads, **sentinel, **call})
    assert message in str(e.value)
    for arr in sentinel.values():
        assert (arr.view(np.uint8) == 0xA5).all()


def test_csr_hstack_int32_total_overflow(kernelkit, tmp_path):
    # Two matrices of 2^30 + 1 entries in a sparse file: their 2^31 + 2 stacked
    # entries do not fit int32 positions. Nothing of the file is read.
    n = 2**30 + 1
    path = tmp_path / "big"
    with open(path, "wb") as f:
        f.truncate(4 * n)
    big = np.memmap(path, dtype=np.uint32, mode="r", shape=(n,))
    m = types.SimpleNamespace(data=big, indices=big.view(np.int32), indptr=np.array([0, n], np.int32))
    with pytest.raises(ValueError, match="do not fit in int32 positions"):
        kernelkit.csr_hstack([m, m], np.zeros(2, np.int32), np.zeros(1, np.uint32), np.zeros(1, np.int32),
                             np.zeros(2, np.int32), 1, 2)


@pytest.mark.parametrize("shift, column, fits", [
    (2**31 - 3, 5, False), (2**31 - 3, 2, True), (-2**31 + 1, -2, False), (-2**31 + 1, -1, True),
])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_csr_hstack_int32_shifted_columns_stay_in_range(kernelkit, shift, column, fits, num_threads):
    # Few entries, but one shifted column passes the int32 range: refused before anything is
    # written; at the bound the column arrives as numpy's int64 sum has it.
    a = good_matrix()
    b = good_matrix(indices=np.array([0, column, 0], np.int32))
    offsets = np.array([0, shift], np.int32)
    data, indices, indptr = garbage(6, np.uint32), garbage(6, np.int32), garbage(3, np.int32)
    if fits:
        kernelkit.csr_hstack([a, b], offsets, data, indices, indptr, 2, num_threads)
        expected = np.array([0, 1, 0, column, 0, 0], np.int64) + np.array([0, 0, shift, shift, 0, shift], np.int64)
        np.testing.assert_array_equal(indices.astype(np.int64), expected)
        np.testing.assert_array_equal(indptr, [0, 4, 6])
        return
    with pytest.raises(ValueError, match=r"arrays\[1\]\.indices shifted by offsets\[1\] leaves the int32 range"):
        kernelkit.csr_hstack([a, b], offsets, data, indices, indptr, 2, num_threads)
    for arr in (data, indices, indptr):
        assert (arr.view(np.uint8) == 0xA5).all()


def test_csr_hstack_reports_a_falling_indptr_before_shifted_columns(kernelkit):
    falling = good_matrix(indptr=np.array([0, 3, 2], np.int32))
    wide = good_matrix(indices=np.array([0, 9, 0], np.int32))
    with pytest.raises(ValueError, match=r"arrays\[2\]\.indptr decreases"):
        kernelkit.csr_hstack([good_matrix(), wide, falling], np.array([0, 2**31 - 5, 0], np.int32),
                             garbage(9, np.uint32), garbage(9, np.int32), garbage(3, np.int32), 2, 3)


# --- row sums at a threshold -------------------------------------------------

def row_sums(data, indptr):
    """Exact row sums as Python numbers (integers unbounded)."""
    values = data.tolist()
    return [sum(values[indptr[i]:indptr[i + 1]]) for i in range(len(indptr) - 1)]


@pytest.mark.parametrize("value_dtype", VALUE_TYPES)
@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
def test_count_at_least_threshold_matches_row_sums(kernelkit, rng, value_dtype, index_dtype):
    m = sp.random(300, 50, density=0.1, format="csr", random_state=rng,
                  data_rvs=lambda k: rng.integers(1, 30, k))
    data, indptr = m.data.astype(value_dtype), m.indptr.astype(index_dtype)
    data.flags.writeable = indptr.flags.writeable = False
    sums = np.asarray(m.sum(axis=1)).ravel()  # scipy's own route
    for threshold in (0, 1, int(np.median(sums)), 10**6):
        expected = (sums >= threshold).astype(np.uint8)
        for num_threads in (0,) + THREADS:
            output = garbage(300, np.uint8)
            kernelkit.get_count_at_least_threshold_csr(data, indptr, threshold, output, num_threads)
            np.testing.assert_array_equal(output, expected)


F32_2_24 = float(2**24)


@pytest.mark.parametrize("dtype, rows, threshold", [
    # Integer rows are summed and compared in 64 bits: no wrap at 2^31 or 2^32.
    (np.int32, [[2**30, 2**30, 2**30], [2**31 - 1, 1], [-5, 3], []], 2**31),
    (np.int32, [[], [1], [2**31 - 1, 2**31 - 1, 2**31 - 1]], 3 * 10**9),
    (np.int32, [[], [-1], [0]], 0),
    (np.uint32, [[2**31, 2**31, 5], [2**32 - 1], []], 2**32 - 1),
    (np.int64, [[-2**40, 2**40], [-1], [2**62, 2**62 - 1]], 0),
    (np.uint64, [[2**63, 2**63 - 1], [], [3]], 2**32 - 1),
    # Floats: the threshold rounds to the nearest float; NaN rows never pass.
    (np.float32, [[F32_2_24], [F32_2_24 - 1], [np.nan, 5.0]], 2**24 + 1),
    (np.float64, [[0.5, 0.25], [1.0], [np.nan], [-np.inf, np.inf], [-0.0]], 1),
    (np.float64, [[-0.0], [], [-1e-300]], 0),
])
def test_count_at_least_threshold_edges(kernelkit, dtype, rows, threshold):
    data = np.array([v for r in rows for v in r], dtype)
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int64)
    sums = row_sums(data, indptr)
    limit = float(np.float32(threshold)) if dtype == np.float32 else threshold
    if np.issubdtype(dtype, np.unsignedinteger) and dtype == np.uint64:
        sums = [s % 2**64 for s in sums]
    expected = [int(s >= limit) for s in sums]
    for num_threads in (1, 2, 8):
        output = garbage(len(rows), np.uint8)
        kernelkit.get_count_at_least_threshold_csr(data, indptr, threshold, output, num_threads)
        assert output.tolist() == expected


def test_count_at_least_threshold_few_entries_many_threads(kernelkit):
    # Fewer stored entries than threads: the balanced split still covers every row.
    data = np.array([4.0, 1.0], np.float32)
    indptr = np.array([0, 0, 1, 1, 1, 2, 2], np.int32)
    for num_threads in (1, 3, 6, 50):
        output = garbage(6, np.bool_)
        kernelkit.get_count_at_least_threshold_csr(data, indptr, 1, output, num_threads)
        assert output.view(np.uint8).tolist() == [0, 1, 0, 0, 1, 0]


@pytest.mark.parametrize("args, error, message", [
    ((np.zeros(3, np.float32), np.array([0, 1, 3], np.int32), 1, np.zeros(3, np.uint8)), ValueError,
     "len(indptr) must be len(output) + 1"),
    ((np.zeros(3, np.float32), None, 1, np.zeros(2, np.uint8)), ValueError, "len(indptr) must be len(output) + 1"),
    ((np.zeros(3, np.float32), np.array([0, 1, 4], np.int32), 1, np.zeros(2, np.uint8)), ValueError,
     "indptr holds a position outside data"),
    ((None, np.array([0, 1, 1], np.int32), 1, np.zeros(2, np.uint8)), ValueError,
     "indptr holds a position outside data"),
    ((np.ones(20, np.float32), np.r_[np.arange(20), 21].astype(np.int64), 1, np.zeros(20, np.uint8)),
     ValueError, "indptr holds a position outside data"),
    ((np.zeros(3, np.float16), np.array([0, 1, 3], np.int32), 1, np.zeros(2, np.uint8)), TypeError,
     "Function call with ambiguous argument types"),
    ((np.zeros(3, np.float32), np.array([0, 1, 3], np.uint32), 1, np.zeros(2, np.uint8)), TypeError,
     "Function call with ambiguous argument types"),
    ((np.zeros((3, 1), np.float32), np.array([0, 1, 3], np.int32), 1, np.zeros(2, np.uint8)), TypeError,
     "Function call with ambiguous argument types"),
    ((np.zeros(6, np.float32)[::2], np.array([0, 1, 3], np.int32), 1, np.zeros(2, np.uint8)), ValueError,
     "contiguous"),
    ((np.zeros(3, np.float32), np.array([0, 1, 3], np.int32), 1, np.zeros(2, np.uint16)), ValueError,
     "Buffer dtype mismatch"),
    ((np.zeros(3, np.float32), np.array([0, 1, 3], np.int32), -1, np.zeros(2, np.uint8)), OverflowError,
     "can't convert negative value to unsigned int"),
    ((np.zeros(3, np.float32), np.array([0, 1, 3], np.int32), 2**32, np.zeros(2, np.uint8)), OverflowError,
     "value too large to convert to unsigned int"),
])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_count_at_least_threshold_refuses(kernelkit, args, error, message, num_threads):
    output = args[3]
    if output.dtype == np.uint8:
        output = garbage(output.shape, np.uint8)
    with pytest.raises(error) as e:
        kernelkit.get_count_at_least_threshold_csr(*args[:3], output, num_threads)
    assert message in str(e.value)
    if output.dtype == np.uint8:
        assert (output == 0xA5).all()  # a refused call writes nothing


def test_count_at_least_threshold_output_rules(kernelkit):
    f = kernelkit.get_count_at_least_threshold_csr
    assert f(None, None, 0, None, 4) is None                  # no rows: nothing is read
    out = np.zeros(1, np.uint8)
    out.flags.writeable = False
    with pytest.raises(ValueError):
        f(np.zeros(1), np.array([0, 1]), 0, out, 1)
    with pytest.raises(TypeError, match="Expected at least 5 arguments, got 1"):
        f(np.zeros(1))


# --- stored-entry counts and threshold flags ---------------------------------

@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
def test_getnnz_matches_diff(kernelkit, rng, index_dtype):
    m = sp.random(500, 80, density=0.1, format="csr", random_state=rng)
    indptr = m.indptr.astype(index_dtype)
    counts = np.diff(m.indptr)
    for num_threads in (0,) + THREADS:
        output = garbage(500, np.uint32)
        kernelkit.getnnz_csr(indptr, output, num_threads)
        np.testing.assert_array_equal(output, counts)
        for threshold in (-3, 0, 1, int(np.median(counts)), 10**9):
            flags = garbage(500, np.int8)
            kernelkit.getnnz_at_least_threshold_csr(indptr, threshold, flags, num_threads)
            np.testing.assert_array_equal(flags, counts >= threshold)
    # A shorter output takes the first rows only.
    output = garbage(7, np.uint32)
    kernelkit.getnnz_csr(indptr, output, 3)
    np.testing.assert_array_equal(output, counts[:7])


@pytest.mark.parametrize("indptr, dtype, counts, threshold, flags", [
    ([0, 2**32 + 5], np.int64, [5], 2**32, [1]),
    ([10, 7], np.int64, [2**32 - 3], -3, [1]),
    ([10, 7], np.int64, [2**32 - 3], -2, [0]),
    ([10, 7], np.int32, [2**32 - 3], -3, [1]),
    ([5, 5, 6], np.int32, [0, 1], 1, [0, 1]),
    ([-2**31, 2**31 - 1], np.int32, [2**32 - 1], 0, [0]),   # the difference wraps in 32 bits
])
def test_getnnz_arithmetic(kernelkit, indptr, dtype, counts, threshold, flags):
    a = np.array(indptr, dtype)
    for num_threads in (1, 2):
        output = garbage(len(counts), np.uint32)
        kernelkit.getnnz_csr(a, output, num_threads)
        assert output.tolist() == counts
        mask = garbage(len(counts), np.bool_)
        kernelkit.getnnz_at_least_threshold_csr(a, threshold, mask, num_threads)
        assert mask.view(np.uint8).tolist() == flags


@pytest.mark.parametrize("dtype", INT_TYPES)
def test_greater_than_or_equal_matches_numpy(kernelkit, rng, dtype):
    info = np.iinfo(dtype)
    nnz = rng.integers(info.min, info.max, 1000, dtype=dtype, endpoint=True)
    nnz[:4] = [info.min, info.max, 0, 1]
    for threshold in (info.min, 0, 1, int(nnz[10]), info.max):
        expected = nnz >= dtype(threshold)
        for num_threads in (0,) + THREADS:
            output = garbage(1000, np.uint8)
            kernelkit.greater_than_or_equal(nnz, threshold, output, num_threads)
            np.testing.assert_array_equal(output, expected)


def test_greater_than_or_equal_signedness(kernelkit):
    out = garbage(3, np.uint8)
    kernelkit.greater_than_or_equal(np.array([-1, 0, 5], np.int32), 0, out, 1)
    assert out.tolist() == [0, 1, 1]
    kernelkit.greater_than_or_equal(np.array([2**32 - 1, 0, 5], np.uint32), 0, out, 2)
    assert out.tolist() == [1, 1, 1]


@pytest.mark.parametrize("fn, args, error, message", [
    ("getnnz_at_least_threshold_csr", (np.array([0, 1], np.int32), 2**31, "out"), OverflowError,
     "value too large to convert to int"),
    ("getnnz_at_least_threshold_csr", (np.array([0, 1], np.int32), -2**31 - 1, "out"), OverflowError,
     "value too large to convert to int"),
    ("getnnz_at_least_threshold_csr", (np.array([0, 1], np.int64), 2**63, "out"), OverflowError, ""),
    ("greater_than_or_equal", (np.array([0], np.uint32), -1, "out"), OverflowError,
     "can't convert negative value to unsigned int"),
    ("greater_than_or_equal", (np.array([0], np.uint32), 2**32, "out"), OverflowError,
     "value too large to convert to unsigned int"),
    ("greater_than_or_equal", (np.array([0], np.uint64), -1, "out"), OverflowError,
     "can't convert negative value to unsigned PY_LONG_LONG"),
    ("greater_than_or_equal", (np.array([0], np.float32), 0, "out"), TypeError, "No matching signature found"),
    ("greater_than_or_equal", (np.array([[0]], np.int32), 0, "out"), TypeError, "No matching signature found"),
    ("greater_than_or_equal", (np.array([0], np.int32), 0, np.zeros(1, np.int16)), ValueError,
     "Buffer dtype mismatch"),
    ("getnnz_csr", (np.array([0, 1], np.uint32), "out32"), TypeError, "No matching signature found"),
    ("getnnz_csr", (np.array([0, 1], np.int32), np.zeros(1, np.int32)), ValueError,
     "Buffer dtype mismatch, expected 'unsigned int' but got 'int'"),
    ("getnnz_csr", (np.array([0, 1], np.int32), np.zeros((1, 1), np.uint32)), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    # Inputs shorter than the output are refused.
    ("getnnz_csr", (np.array([0, 1], np.int32), "out32"), ValueError, "indptr is shorter than len(output) + 1"),
    ("getnnz_csr", (None, "out32"), ValueError, "indptr is shorter than len(output) + 1"),
    ("getnnz_at_least_threshold_csr", (np.array([0, 1], np.int64), 0, "out"), ValueError,
     "indptr is shorter than len(output) + 1"),
    ("greater_than_or_equal", (np.array([0], np.int64), 0, "out"), ValueError, "nnz is shorter than output"),
])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_counts_and_flags_refuse(kernelkit, fn, args, error, message, num_threads):
    outputs = {"out": garbage(2, np.uint8), "out32": garbage(2, np.uint32)}
    args = [outputs.get(a, a) if isinstance(a, str) else a for a in args]
    with pytest.raises(error) as e:
        getattr(kernelkit, fn)(*args, num_threads)
    assert message in str(e.value)
    for out in outputs.values():
        assert (out.view(np.uint8) == 0xA5).all()


def test_counts_and_flags_empty_output(kernelkit):
    # An empty output reads nothing, not even indptr[0].
    for num_threads in (0, 1, 8):
        assert kernelkit.getnnz_csr(None, np.zeros(0, np.uint32), num_threads) is None
        assert kernelkit.getnnz_at_least_threshold_csr(None, 5, None, num_threads) is None
        assert kernelkit.greater_than_or_equal(None, 5, None, num_threads) is None


# --- parallel gathers --------------------------------------------------------

GATHER_PAIRS = [(v, i) for v in UNSIGNED for i in INT_TYPES]


@pytest.mark.parametrize("value_dtype, index_dtype", GATHER_PAIRS)
def test_gathers_match_numpy(kernelkit, rng, value_dtype, index_dtype):
    values = rng.integers(0, np.iinfo(value_dtype).max, 5000, dtype=value_dtype, endpoint=True)
    rows = rng.integers(0, np.iinfo(value_dtype).max, (700, 9), dtype=value_dtype, endpoint=True)
    values.flags.writeable = rows.flags.writeable = False
    for positions in (rng.integers(0, 5000, 3000), np.sort(rng.integers(0, 5000, 3000)), [2, 0, 2]):
        idx = np.asarray(positions).astype(index_dtype)
        idx.flags.writeable = False
        row_idx = (idx % 700).astype(index_dtype)
        for num_threads in (0,) + THREADS + (len(idx) + 10,):
            out = garbage(len(idx) + 4, value_dtype)       # longer than needed
            kernelkit.parallel_subset_1d_threadpar(values, idx, out, num_threads)
            np.testing.assert_array_equal(out[:len(idx)], values[idx])
            assert (out[len(idx):].view(np.uint8) == 0xA5).all()
            out2 = garbage((len(idx) + 2, 11), value_dtype)  # more rows and columns
            kernelkit.parallel_subset_2d_threadpar(rows, row_idx, out2, num_threads)
            np.testing.assert_array_equal(out2[:len(idx), :9], rows[row_idx, :])
            assert (out2[:, 9:].view(np.uint8) == 0xA5).all() and (out2[len(idx):].view(np.uint8) == 0xA5).all()


def test_gathers_without_columns_or_positions(kernelkit):
    rows = np.zeros((4, 0), np.uint32)
    out = garbage((2, 0), np.uint32)
    kernelkit.parallel_subset_2d_threadpar(rows, np.array([3, 1], np.int32), out, 2)
    for num_threads in (0, 1, 5):
        # Nothing to take: nothing is read or written, None outputs included.
        assert kernelkit.parallel_subset_1d_threadpar(None, np.zeros(0, np.int64), None, num_threads) is None
        assert kernelkit.parallel_subset_2d_threadpar(np.zeros((3, 4), np.uint64), None, None, num_threads) is None


@pytest.mark.parametrize("index_dtype, bad, shown", [
    (np.int32, -1, "-1"), (np.int64, -2**40, str(-2**40)), (np.int32, 50, "50"),
    (np.uint32, 2**32 - 1, str(2**32 - 1)), (np.uint64, 2**63, str(2**63)), (np.int64, 50, "50"),
])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_gathers_refuse_positions_out_of_range(kernelkit, index_dtype, bad, shown, num_threads):
    idx = np.arange(40).astype(index_dtype)
    idx[25] = bad
    idx[33] = 49 if index_dtype != np.uint64 else 2**64 - 1   # later failures are not the one named
    with pytest.raises(IndexError, match=rf"^index {shown} is out of bounds for axis 0 with size 50$"):
        kernelkit.parallel_subset_1d_threadpar(np.zeros(50, np.uint32), idx, np.zeros(40, np.uint32), num_threads)
    with pytest.raises(IndexError, match=rf"^index {shown} is out of bounds for axis 0 with size 50$"):
        kernelkit.parallel_subset_2d_threadpar(np.zeros((50, 3), np.uint64), idx, np.zeros((40, 3), np.uint64),
                                               num_threads)
    # numpy refuses the same position.
    if bad >= 0:
        with pytest.raises(IndexError):
            np.zeros(50)[np.array([bad], dtype=index_dtype)]


@pytest.mark.parametrize("bad_at", [0, 21, 39])
@pytest.mark.parametrize("num_threads", [1, 3, 8])
@pytest.mark.parametrize("two_d", [False, True])
def test_refused_gathers_leave_output_untouched(kernelkit, bad_at, num_threads, two_d):
    # One position out of range first, after good ones in the same and other shares, or last.
    idx = np.arange(40, dtype=np.int64)[::-1].copy()
    idx[bad_at] = 50
    if two_d:
        table = np.arange(150, dtype=np.uint64).reshape(50, 3)
        out = garbage((40, 3), np.uint64)
        call = kernelkit.parallel_subset_2d_threadpar
    else:
        table = np.arange(50, dtype=np.uint32)
        out = garbage(40, np.uint32)
        call = kernelkit.parallel_subset_1d_threadpar
    with pytest.raises(IndexError, match="^index 50 is out of bounds for axis 0 with size 50$"):
        call(table, idx, out, num_threads)
    assert (out.view(np.uint8) == 0xA5).all()
    idx[bad_at] = 49
    call(table, idx, out, num_threads)
    np.testing.assert_array_equal(out, table[idx])


@pytest.mark.parametrize("fn, args, error, message", [
    ("parallel_subset_1d_threadpar", (None, np.array([0]), np.zeros(1, np.uint32)), IndexError,
     "index 0 is out of bounds for axis 0 with size 0"),
    ("parallel_subset_1d_threadpar", (np.zeros(3, np.uint32), np.array([0, 1]), None), ValueError,
     "output_arr is shorter than indices"),
    ("parallel_subset_1d_threadpar", (np.zeros(3, np.uint32), np.array([0, 1]), np.zeros(1, np.uint32)),
     ValueError, "output_arr is shorter than indices"),
    ("parallel_subset_2d_threadpar", (None, np.array([0]), np.zeros((1, 0), np.uint32)), IndexError,
     "index 0 is out of bounds for axis 0 with size 0"),
    ("parallel_subset_2d_threadpar", (np.zeros((3, 2), np.uint32), np.array([0, 1]), np.zeros((1, 2), np.uint32)),
     ValueError, "output_arr has fewer rows than len(indices)"),
    ("parallel_subset_2d_threadpar", (np.zeros((3, 2), np.uint32), np.array([0, 1]), np.zeros((2, 1), np.uint32)),
     ValueError, "output_arr has fewer columns than input_arr"),
    ("parallel_subset_1d_threadpar", (np.zeros(3, np.uint32), np.array([0]), np.zeros(1, np.uint64)), ValueError,
     "Buffer dtype mismatch, expected 'unsigned int' but got 'unsigned long'"),
    ("parallel_subset_1d_threadpar", (np.zeros(3, np.float32), np.array([0]), np.zeros(1, np.uint32)), TypeError,
     "Function call with ambiguous argument types"),
    ("parallel_subset_1d_threadpar", (np.zeros((3, 1), np.uint32), np.array([0]), np.zeros(1, np.uint32)),
     TypeError, "Function call with ambiguous argument types"),
    ("parallel_subset_2d_threadpar", (np.zeros(3, np.uint32), np.array([0]), np.zeros((1, 1), np.uint32)),
     TypeError, "Function call with ambiguous argument types"),
    ("parallel_subset_2d_threadpar", (np.zeros((3, 1), np.uint32), np.array([0], np.int16),
                                      np.zeros((1, 1), np.uint32)), TypeError,
     "Function call with ambiguous argument types"),
    ("parallel_subset_2d_threadpar", (np.zeros((3, 2), np.uint32, order="F"), np.array([0]),
                                      np.zeros((1, 2), np.uint32)), ValueError, "contiguous"),
    ("parallel_subset_1d_threadpar", (np.zeros(3, np.uint32), np.array([0]), np.zeros(1, np.uint32), -1),
     OverflowError, "can't convert negative value to unsigned int"),
    ("parallel_subset_1d_threadpar", (np.zeros(3, np.uint32),), TypeError, "Expected at least 4 arguments, got 1"),
])
def test_gathers_refuse(kernelkit, fn, args, error, message):
    if len(args) == 3:
        args = args + (2,)
    with pytest.raises(error) as e:
        getattr(kernelkit, fn)(*args)
    assert message in str(e.value)


def test_gathers_refuse_read_only_output(kernelkit):
    out = np.zeros(1, np.uint32)
    out.flags.writeable = False
    with pytest.raises(ValueError):
        kernelkit.parallel_subset_1d_threadpar(np.zeros(3, np.uint32), np.array([0]), out, 1)


# --- zero-column test --------------------------------------------------------

def ref_all_zero_column(X):
    X = np.asarray(X)
    if X.shape[1] == 0:
        return False
    zero = X == 0
    if np.issubdtype(X.dtype, np.floating):
        zero |= np.isnan(X)
    return bool(zero.all(axis=0).any())


@pytest.mark.parametrize("dtype", VALUE_TYPES)
def test_has_all_zero_columns_matches_numpy(kernelkit, rng, dtype):
    for trial in range(40):
        rows, cols = int(rng.integers(0, 8)), int(rng.integers(0, 8))
        X = (rng.random((rows, cols)) < 0.6).astype(dtype) * rng.integers(1, 5, (rows, cols)).astype(dtype)
        if trial % 3 == 0 and cols:
            X[:, rng.integers(0, cols)] = 0
        X.flags.writeable = trial % 2 == 0
        assert kernelkit.has_all_zero_columns(X) is ref_all_zero_column(X)


tiny = np.nextafter(np.float32(0), np.float32(1))


@pytest.mark.parametrize("X, expected", [
    (np.zeros((0, 0), np.float64), False),
    (np.zeros((5, 0), np.int32), False),
    (np.zeros((0, 3), np.uint64), True),
    (None, False),
    (np.array([[1, 2, 0], [3, 4, 0]], np.int32), True),        # only the last column
    (np.array([[0, 1], [0, 1], [7, 1]], np.int64), False),     # zero but for the last row
    (np.array([[-0.0, 1.0], [-0.0, 2.0]], np.float32), True),
    (np.array([[np.nan, 1.0], [np.nan, 2.0]], np.float64), True),
    (np.array([[np.nan, 1.0], [0.0, 2.0]], np.float64), True),
    (np.array([[tiny, 1.0], [0.0, 2.0]], np.float32), False),
    (np.array([[0, 1], [-3, 1]], np.int32), False),
    (np.array([[0, 1], [2**63, 1]], np.uint64), False),
    (np.array([[np.inf, 1.0], [0.0, 1.0]], np.float64), False),
])
def test_has_all_zero_columns_cases(kernelkit, X, expected):
    assert kernelkit.has_all_zero_columns(X) is expected
    if X is not None:
        assert kernelkit.has_all_zero_columns(X=X) is expected


@pytest.mark.parametrize("X, error, message", [
    (np.zeros((2, 2), np.float64, order="F"), ValueError, "contiguous"),
    (np.zeros(3, np.float64), TypeError, "No matching signature found"),
    (np.zeros((2, 2, 2), np.float64), TypeError, "No matching signature found"),
    (np.zeros((2, 2), np.bool_), TypeError, "No matching signature found"),
    (np.zeros((2, 2), np.int8), TypeError, "No matching signature found"),
    (np.zeros((2, 2), np.int16), TypeError, "No matching signature found"),
    (np.zeros((2, 2), np.float16), TypeError, "No matching signature found"),
    ([[0, 1]], TypeError, "No matching signature found"),
])
def test_has_all_zero_columns_refuses(kernelkit, X, error, message):
    with pytest.raises(error, match=message):
        kernelkit.has_all_zero_columns(X)
    with pytest.raises(TypeError):
        kernelkit.has_all_zero_columns(np.zeros((2, 2)), np.zeros((2, 2)))


# --- arguments another thread writes during the call --------------------------
# The kernels run without the interpreter lock: whatever another thread writes
# to an argument meanwhile, a call ends in a result or an exception. Once the
# writes stop, the same call gives the reference result again.

def test_csr_hstack_threads_sharing_outputs(kernelkit, rng):
    # Two threads stacking into the same outputs: neither reads back what the
    # other writes there.
    mats = stack_inputs(rng, np.int32, np.uint32, [(2000, 50)] * 3, [0.2] * 3)
    offsets = np.array([0, 50, 100], np.int32)
    nnz = sum(m.nnz for m in mats)
    data, indices, indptr = garbage(nnz, np.uint32), garbage(nnz, np.int32), garbage(2001, np.int32)
    outcomes = in_threads(lambda: kernelkit.csr_hstack(mats, offsets, data, indices, indptr, 2000, 4),
                          threads=2, rounds=100)
    assert outcomes == [["ok"] * scaled(100)] * 2
    expected = sp.hstack(mats, format="csr")
    np.testing.assert_array_equal(data, expected.data)
    np.testing.assert_array_equal(indices, expected.indices)
    np.testing.assert_array_equal(indptr, expected.indptr)


def hstack_rewrite(kernelkit, rng, num_threads, index_dtype, part):
    mats = stack_inputs(rng, index_dtype, np.uint32, [(2000, 50)] * 3, [0.2] * 3)
    offsets = np.array([0, 50, 100], index_dtype)
    nnz = sum(m.nnz for m in mats)
    out = garbage(nnz, np.uint32), garbage(nnz, index_dtype), garbage(2001, index_dtype)
    expected = sp.hstack(mats, format="csr")
    target, high = {"indptr": (mats[1].indptr, mats[1].nnz + 1), "indices": (mats[2].indices, None),
                    "first indptr": (mats[0].indptr, mats[0].nnz + 1), "offsets": (offsets, None)}[part]

    def call():
        kernelkit.csr_hstack(mats, offsets, *out, 2000, num_threads)
        return out
    return call, target, high, (expected.data, expected.indices, expected.indptr)


def threshold_rewrite(kernelkit, rng, num_threads, index_dtype, part):
    data, indices, indptr = random_csr_arrays(rng, 3000, 200, 0.05, index_dtype)
    output = garbage(3000, np.uint8)
    sums = np.asarray(sp.csr_matrix((data, indices, indptr), shape=(3000, 200)).sum(axis=1)).ravel()

    def call():
        kernelkit.get_count_at_least_threshold_csr(data, indptr, 30, output, num_threads)
        return output
    return call, indptr, len(data) + 1, (sums >= 30).astype(np.uint8)


def gather_rewrite(kernelkit, rng, num_threads, index_dtype, part):
    values = rng.integers(0, 2**32, 5000, dtype=np.uint32)
    idx = rng.integers(0, 5000, 20000).astype(index_dtype)
    if part == "rows":
        values = values.reshape(1000, 5)
        idx %= 1000
        out = garbage((20000, 5), np.uint32)
        fn = kernelkit.parallel_subset_2d_threadpar
    else:
        out = garbage(20000, np.uint32)
        fn = kernelkit.parallel_subset_1d_threadpar

    def call():
        fn(values, idx, out, num_threads)
        return out
    return call, idx, len(values), values[idx]


def indptrs_rewrite(kernelkit, rng, num_threads, index_dtype, part):
    arrays = [np.concatenate([[0], np.cumsum(rng.integers(0, 9, n))]).astype(index_dtype)
              for n in (3000, 17, 2500)]
    shifts = np.cumsum([0] + [a[-1] for a in arrays[:-1]])
    expected = np.concatenate([[0]] + [a[1:] + shift for a, shift in zip(arrays, shifts)])
    fn = getattr(kernelkit, FUNCS[index_dtype])
    return lambda: fn(arrays, num_threads), arrays[1 if part == "short" else 2], None, expected


def counts_rewrite(kernelkit, rng, num_threads, index_dtype, part):
    indptr = np.concatenate([[0], np.cumsum(rng.integers(0, 9, 5000))]).astype(index_dtype)
    output = garbage(5000, np.uint32 if part == "getnnz" else np.uint8)
    diff = np.diff(indptr)

    def call():
        if part == "getnnz":
            kernelkit.getnnz_csr(indptr, output, num_threads)
        elif part == "flags":
            kernelkit.getnnz_at_least_threshold_csr(indptr, index_dtype(4), output, num_threads)
        else:
            kernelkit.greater_than_or_equal(indptr[:-1], index_dtype(9), output, num_threads)
        return output
    expected = {"getnnz": diff, "flags": diff >= 4, "greater": indptr[:-1] >= 9}[part]
    return call, indptr, None, expected.astype(output.dtype)


def random_csr_arrays(rng, rows, cols, density, index_dtype):
    m = sp.random(rows, cols, density=density, format="csr", random_state=rng,
                  data_rvs=lambda k: rng.integers(1, 20, k))
    return m.data.astype(np.float32), m.indices.astype(index_dtype), m.indptr.astype(index_dtype)


@pytest.mark.parametrize("case, part", [
    (hstack_rewrite, "indptr"), (hstack_rewrite, "first indptr"), (hstack_rewrite, "indices"),
    (hstack_rewrite, "offsets"), (threshold_rewrite, "indptr"), (gather_rewrite, "elements"),
    (gather_rewrite, "rows"), (indptrs_rewrite, "short"), (indptrs_rewrite, "long"),
    (counts_rewrite, "getnnz"), (counts_rewrite, "flags"), (counts_rewrite, "greater"),
])
@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
@pytest.mark.parametrize("num_threads", [1, 4])
def test_arguments_rewritten_during_the_call(kernelkit, rng, case, part, index_dtype, num_threads):
    call, target, high, expected = case(kernelkit, rng, num_threads, index_dtype, part)
    outcomes = while_rewritten(call, target, bad_contents(target, high), rounds=40)
    assert len(outcomes) == scaled(40)
    got = call()
    for g, e in zip(got, expected) if isinstance(got, tuple) else [(got, expected)]:
        np.testing.assert_array_equal(g, e)


# --- misaligned arrays in list arguments -------------------------------------

@pytest.mark.parametrize("dtype, by", [(np.int32, 1), (np.int32, 2), (np.int64, 4), (np.int64, 1)])
def test_concatenate_indptrs_refuses_misaligned_arrays(kernelkit, dtype, by):
    ok = np.array([0, 2, 5], dtype)
    size = np.dtype(dtype).itemsize
    for num_threads in (1, 4):
        with pytest.raises(ValueError, match=rf"^arrays\[1\] is not aligned to its {size}-byte elements$"):
            getattr(kernelkit, FUNCS[dtype])([ok, misaligned(np.array([0, 1, 4], dtype), by)], num_threads)


@pytest.mark.parametrize("index_dtype, which, k", [
    (np.int32, "indptr", 2), (np.int64, "indptr", 0), (np.int32, "indices", 0), (np.int64, "indices", 1),
])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_csr_hstack_refuses_misaligned_index_arrays(kernelkit, index_dtype, which, k, num_threads):
    mats = [good_matrix(indices=np.array([0, 1, 0], index_dtype), indptr=np.array([0, 2, 3], index_dtype))
            for _ in range(3)]
    setattr(mats[k], which, misaligned(getattr(mats[k], which), 2))
    size = np.dtype(index_dtype).itemsize
    data, indices, indptr = garbage(9, np.uint32), garbage(9, index_dtype), garbage(3, index_dtype)
    with pytest.raises(ValueError, match=rf"^arrays\[{k}\]\.{which} is not aligned to its {size}-byte elements$"):
        kernelkit.csr_hstack(mats, np.zeros(3, index_dtype), data, indices, indptr, 2, num_threads)
    for arr in (data, indices, indptr):
        assert (arr.view(np.uint8) == 0xA5).all()


@pytest.mark.parametrize("num_threads", [1, 4])
def test_list_arguments_moved_as_bytes_may_be_misaligned(kernelkit, rng, num_threads):
    # Data the stacking only moves bit for bit, dense arrays the concatenation
    # copies as bytes, and arrays without elements are taken at any address.
    mats = stack_inputs(rng, np.int32, np.uint64, [(30, 7), (30, 5)], [0.4, 0.3])
    mats = [types.SimpleNamespace(data=misaligned(m.data, 4), indices=m.indices, indptr=m.indptr) for m in mats]
    mats.append(types.SimpleNamespace(data=np.zeros(1, np.uint8)[1:].view(np.uint64),
                                      indices=np.zeros(1, np.uint8)[1:].view(np.int32),
                                      indptr=np.zeros(31, np.int32)))
    nnz = mats[0].data.size + mats[1].data.size
    data, indices, indptr = garbage(nnz, np.uint64), garbage(nnz, np.int32), garbage(31, np.int32)
    kernelkit.csr_hstack(mats, np.array([0, 7, 12], np.int32), data, indices, indptr, 30, num_threads)
    expected = sp.hstack([sp.csr_matrix((m.data, m.indices, m.indptr), shape=(30, c))
                          for m, c in zip(mats, (7, 5, 1))], format="csr")
    np.testing.assert_array_equal(data, expected.data)
    np.testing.assert_array_equal(indices, expected.indices)
    np.testing.assert_array_equal(indptr, expected.indptr)
    arrays = [misaligned(rng.standard_normal((40, 3)), 1), rng.standard_normal((5, 3))]
    np.testing.assert_array_equal(kernelkit.concatenate_dense(arrays, num_threads), np.concatenate(arrays))
