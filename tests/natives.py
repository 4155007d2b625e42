"""Calls kernelkit's native table entries through ctypes, and reference
implementations of the random stream to check them against."""
import ctypes

import numpy as np

_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]
_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_new_capsule = ctypes.pythonapi.PyCapsule_New
_new_capsule.restype = ctypes.py_object
_new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]


class View(ctypes.Structure):
    """The table's array view: element pointer and element count, by value."""
    _fields_ = [("data", ctypes.c_void_p), ("size", ctypes.c_size_t)]


class Range(ctypes.Structure):
    _fields_ = [("start", ctypes.c_uint32), ("end", ctypes.c_uint32)]


def view(a):
    return View(a.ctypes.data if a.size else None, a.size)


def ptr(a, ctype):
    return a.ctypes.data_as(ctypes.POINTER(ctype))


def capsule_tag(capsule):
    return _get_name(capsule).decode()


def make_capsule(address, tag):
    """A capsule as a provider's table holds them (the tag must outlive it)."""
    keep = ctypes.create_string_buffer(tag.encode())
    cap = _new_capsule(address, ctypes.addressof(keep), None)
    _keepalive.append(keep)
    return cap


_keepalive = []

u32, u64, f32 = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_float
P_u32, P_u64, P_f32 = ctypes.POINTER(u32), ctypes.POINTER(u64), ctypes.POINTER(f32)

SIGNATURES = {
    "norm": (f32, View),
    "random_normal": (f32, P_u64),
    "random_uniform": (f32, P_u64),
    "get_thread_offset_int32": (Range, View, u32, u32),
    "get_thread_offset_int64": (Range, View, u32, u32),
    "srand": (u64, u64),
    "rand": (u32, P_u64),
    "randint": (u32, u32, P_u64),
    "get_thread_offsets_int32": (None, View, P_u32, u32),
    "get_thread_offsets_int64": (None, View, P_u32, u32),
    "sgemm": (None, ctypes.c_char, ctypes.c_char, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, f32,
              P_f32, ctypes.c_int32, P_f32, ctypes.c_int32, f32, P_f32, ctypes.c_int32),
    "sgemv": (None, ctypes.c_char, ctypes.c_int32, ctypes.c_int32, f32, P_f32, ctypes.c_int32, P_f32,
              ctypes.c_int32, f32, P_f32, ctypes.c_int32),
    "partial_distances": (None, P_f32, P_f32, P_f32, P_f32, u32, u32, u32, u32),
    "max_heap_pop": (None, P_u32, P_f32, u32),
    "max_heap_sort": (None, P_u32, P_f32, u32),
    "min_heap_pop": (None, P_u32, P_f32, u32),
    "min_heap_sort": (None, P_u32, P_f32, u32),
    "max_heap_replace_top": (None, P_u32, P_f32, u32, f32, u32),
    "min_heap_replace_top": (None, P_u32, P_f32, u32, f32, u32),
}
for _t in ("int32", "uint32", "int64", "uint64"):
    SIGNATURES[f"bin_count_nogil_{_t}"] = (None, View, View, u32)


def native(kernelkit, name, keep_lock=False):
    """The entry `name` as a ctypes function; called with the interpreter lock
    released unless `keep_lock`."""
    capsule = kernelkit.__native_table__[name]
    address = _get_pointer(capsule, _get_name(capsule))
    proto = ctypes.PYFUNCTYPE if keep_lock else ctypes.CFUNCTYPE
    return proto(*SIGNATURES[name])(address)


# Reference random stream, written from the generator's definition.
M, C = 6364136223846793005, 1442695040888963407
MASK64 = (1 << 64) - 1


def ref_srand(seed):
    state = 0
    state = (state * M + C) & MASK64
    state = (state + seed) & MASK64
    return (state * M + C) & MASK64


def ref_rand(state):
    """Returns (draw, new state)."""
    x = ((((state >> 18) ^ state) >> 27) & 0xFFFFFFFF)
    r = state >> 59
    out = ((x >> r) | (x << ((-r) & 31))) & 0xFFFFFFFF
    return out, (state * M + C) & MASK64


def ref_randint(bound, state):
    r, state = ref_rand(state)
    m = r * bound
    low = m & 0xFFFFFFFF
    if low < bound:
        t = ((1 << 32) - bound) % bound
        while low < t:
            r, state = ref_rand(state)
            m = r * bound
            low = m & 0xFFFFFFFF
    return m >> 32, state


def state_drawing(x):
    """A state whose next raw draw is x (top five bits zero, so no rotation)."""
    y = x ^ (x >> 18)
    return y << 27


def ref_uniform(r):
    return np.float32(r) * np.float32(2.0 ** -32)


# A single-precision gemm whose rounding is fixed by its definition: every
# product and sum is one float32 operation, taken in the order of the inner
# index, so it gives the same bits on any CPU and library release. Put in
# place of SciPy's export before a module binds it, it leaves only the
# module's own arithmetic in what a recorded output pins.
_P_int = ctypes.POINTER(ctypes.c_int)
_P_char = ctypes.POINTER(ctypes.c_char)
_BLAS_SGEMM = ctypes.CFUNCTYPE(None, _P_char, _P_char, _P_int, _P_int, _P_int, P_f32, P_f32, _P_int,
                               P_f32, _P_int, P_f32, P_f32, _P_int)


def _column_major(pointer, rows, cols, ld):
    """The rows x cols column-major matrix at `pointer`, as a numpy view."""
    size = (cols - 1) * ld + rows
    buf = (f32 * size).from_address(ctypes.addressof(pointer.contents))
    return np.ndarray((rows, cols), np.float32, buffer=buf, strides=(4, 4 * ld))


def _fixed_order_sgemm(transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc):
    m, n, k, alpha, beta = m[0], n[0], k[0], np.float32(alpha[0]), np.float32(beta[0])
    if m == 0 or n == 0:
        return
    acc = np.zeros((m, n), np.float32)
    if k:
        ta, tb = transa[0].upper() == b"T", transb[0].upper() == b"T"
        op_a = _column_major(a, k, m, lda[0]).T if ta else _column_major(a, m, k, lda[0])
        op_b = _column_major(b, n, k, ldb[0]).T if tb else _column_major(b, k, n, ldb[0])
        # The products, then one sum after another along the inner index
        # (accumulate adds in order, where a reduction may pair terms up).
        acc = np.add.accumulate(op_a[:, :, None] * op_b[None, :, :], axis=1)[:, -1]
    acc *= alpha
    out = _column_major(c, m, n, ldc[0])
    if beta != 0:  # with beta 0, C is not read (it may hold anything)
        acc += beta * out
    out[...] = acc


_fixed_order_sgemm_fn = _BLAS_SGEMM(_fixed_order_sgemm)


def use_fixed_order_sgemm():
    """Puts the fixed-order gemm in SciPy's export table for native callers;
    modules imported afterwards bind it. For a fresh interpreter only."""
    import sys
    import scipy.linalg.cython_blas as blas
    bound = [name for name in sys.modules if name.startswith("sorvel.x86_64")]
    assert not bound, f"{bound} imported before the gemm was replaced"
    tag = capsule_tag(blas.__pyx_capi__["sgemm"])
    address = ctypes.cast(_fixed_order_sgemm_fn, ctypes.c_void_p).value
    blas.__pyx_capi__["sgemm"] = make_capsule(address, tag)
