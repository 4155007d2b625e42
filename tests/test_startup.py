"""What every module shares, exercised on kernelkit: start-up, the native
table and its binding rule, type-generic dispatch and argument binding."""
import importlib
import os
import pathlib
import sys
import textwrap

import numpy as np
import pytest

from conftest import garbage, load, run_python
from natives import capsule_tag

TABLE = ["norm", "random_normal", "random_uniform", "get_thread_offset_int32", "get_thread_offset_int64",
         "srand", "rand", "randint", "bin_count_nogil_int32", "bin_count_nogil_uint32",
         "bin_count_nogil_int64", "bin_count_nogil_uint64", "get_thread_offsets_int32",
         "get_thread_offsets_int64", "sgemm", "sgemv", "partial_distances", "max_heap_pop",
         "max_heap_sort", "min_heap_pop", "min_heap_sort", "max_heap_replace_top", "min_heap_replace_top"]


# --- start-up and the table ------------------------------------------------

def test_native_table(kernelkit):
    table = kernelkit.__native_table__
    assert list(table) == TABLE
    tags = {name: capsule_tag(c) for name, c in table.items()}
    assert tags["get_thread_offset_int32"] == tags["get_thread_offset_int64"]
    assert tags["random_normal"] == tags["random_uniform"]
    assert len({tags[f"bin_count_nogil_{t}"] for t in ("int32", "uint32", "int64", "uint64")}) == 1
    assert tags["max_heap_pop"] == tags["min_heap_sort"] != tags["max_heap_replace_top"]
    assert tags["srand"] != tags["rand"] != tags["randint"]


def test_module_identity_and_reimport(level, kernelkit):
    name = f"sorvel.{level}.kernelkit"
    assert kernelkit.__name__ == name and sys.modules[name] is kernelkit
    assert kernelkit.__builtins__ is __builtins__ or kernelkit.__builtins__ is importlib.import_module("builtins")
    assert kernelkit.np is np and kernelkit.threading is importlib.import_module("threading")
    assert kernelkit.socketpair is importlib.import_module("socket").socketpair
    # Dropped from the module table, it comes back as the same object.
    del sys.modules[name]
    try:
        assert importlib.import_module(name) is kernelkit
    finally:
        sys.modules[name] = kernelkit
    assert [k for k in dir(kernelkit) if not k.startswith("_") and callable(getattr(kernelkit, k))
            and k not in ("np", "threading", "set_wakeup_fd", "socketpair")] == [
        "bin_count", "concatenate_dense", "concatenate_indptrs_int32", "concatenate_indptrs_int64",
        "csr_hstack", "get_count_at_least_threshold_csr", "getnnz_at_least_threshold_csr", "getnnz_csr",
        "greater_than_or_equal", "has_all_zero_columns", "parallel_subset_1d_threadpar",
        "parallel_subset_2d_threadpar", "weighted_bin_count"]


def test_second_interpreter_is_refused(level):
    result = run_python(f"""
        import _xxsubinterpreters as interpreters
        import sorvel.{level}.kernelkit
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import sorvel.{level}.kernelkit")
        except interpreters.RunFailedError as e:
            print("refused:", e)
    """)
    assert "ImportError" in result.stdout and ("Interpreter change detected - this module can only be "
                                               "loaded into one interpreter per process.") in result.stdout, result.stderr


@pytest.fixture
def selftest_package(tmp_path):
    """A package tree holding the kernelkit built to claim the previous minor version."""
    built = os.environ.get("SORVEL_SELFTEST_DIR")
    if not built:
        pytest.skip("SORVEL_SELFTEST_DIR is set by ./dev test")
    source = pathlib.Path(built) / "sorvel" / "x86_64_v2"
    (tmp_path / "sorvel" / "x86_64_v2").mkdir(parents=True)
    (tmp_path / "sorvel" / "__init__.py").write_text("")
    (tmp_path / "sorvel" / "x86_64_v2" / "__init__.py").write_text("")
    for so in source.glob("kernelkit*.so"):
        (tmp_path / "sorvel" / "x86_64_v2" / so.name).symlink_to(so)
    return str(tmp_path)


def test_version_mismatch_warns(selftest_package):
    major, minor = sys.version_info[:2]
    expected = (f"compile time Python version {major}.{minor - 1} of module 'sorvel.x86_64_v2.kernelkit' "
                f"does not match runtime version {major}.{minor}")
    result = run_python("""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import sorvel.x86_64_v2.kernelkit as k
        print([(w.category.__name__, str(w.message)) for w in caught])
        print(len(k.__native_table__))
    """, selftest_package)
    assert result.stdout.splitlines() == [str([("RuntimeWarning", expected)]), "23"], result.stderr
    # Turned into an error, the warning fails the import; a later import runs again.
    result = run_python("""
        import warnings
        warnings.simplefilter("error", RuntimeWarning)
        try:
            import sorvel.x86_64_v2.kernelkit
        except RuntimeWarning as e:
            print("failed:", e)
        warnings.simplefilter("ignore", RuntimeWarning)
        import sorvel.x86_64_v2.kernelkit as k
        print(len(k.__native_table__))
    """, selftest_package)
    assert result.stdout.splitlines() == [f"failed: {expected}", "23"], result.stderr


BLAS_SETUP = """
    import sys, types, traceback, ctypes
    from natives import make_capsule
    import scipy.linalg.cython_blas as real
    def fake(table):
        m = types.ModuleType("scipy.linalg.cython_blas")
        if table is not None:
            m.__pyx_capi__ = table
        sys.modules["scipy.linalg.cython_blas"] = m
    def attempt():
        try:
            import sorvel.{level}.kernelkit
            print("imported")
        except Exception as e:
            tb = "".join(traceback.format_tb(e.__traceback__))
            print(type(e).__name__ + ":", e, "|", "init sorvel.{level}.kernelkit" in tb)
"""


@pytest.mark.parametrize("table, expected", [
    ("None", "AttributeError: module 'scipy.linalg.cython_blas' has no attribute '__pyx_capi__' | True"),
    ("{}", "ImportError: scipy.linalg.cython_blas does not export expected C function sgemm | True"),
    ("{'sgemm': real.__pyx_capi__['sgemm']}",
     "ImportError: scipy.linalg.cython_blas does not export expected C function sgemv | True"),
    ("{'sgemm': make_capsule(1, 'void (float *)'), 'sgemv': real.__pyx_capi__['sgemv']}",
     "TypeError: C function scipy.linalg.cython_blas.sgemm has wrong signature (expected "
     + "void (char *, char *, int *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
     + "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
     + "int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, __pyx_t_5scipy_6linalg_11cython_blas_s *, int *), "
     + "got void (float *)) | True"),
])
def test_blas_binding_rule(level, table, expected):
    """A failed binding fails the import with the binding rule's error and the
    start-up's traceback entry; the next import, with SciPy back, succeeds."""
    result = run_python(textwrap.dedent(BLAS_SETUP.format(level=level)) + textwrap.dedent(f"""
        fake({table})
        attempt()
        sys.modules["scipy.linalg.cython_blas"] = real
        attempt()
    """))
    assert result.stdout.splitlines() == [expected, "imported"], result.stderr


def test_import_without_scipy_fails(level):
    result = run_python(f"""
        import sys
        sys.modules["scipy"] = None
        try:
            import sorvel.{level}.kernelkit
        except ImportError as e:
            print("ImportError", "scipy" in str(e))
    """)
    assert result.stdout.strip() == "ImportError True", result.stderr


# --- type-generic dispatch and binding -------------------------------------

def test_signatures_and_indexing(kernelkit):
    assert list(kernelkit.bin_count.__signatures__) == ["int", "unsigned int", "long long", "unsigned long long"]
    keys = list(kernelkit.weighted_bin_count.__signatures__)
    assert len(keys) == 24 and keys[:7] == ["int|int", "int|unsigned int", "int|long long",
                                            "int|unsigned long long", "int|float", "int|double",
                                            "unsigned int|int"]
    assert keys[-1] == "unsigned long long|double"
    with pytest.raises(TypeError):
        kernelkit.bin_count.__signatures__["x"] = None
    variant = kernelkit.weighted_bin_count["long long", "float"]
    assert variant is kernelkit.weighted_bin_count["long long|float"]
    assert variant.__signatures__ is None and variant.__name__ == "weighted_bin_count"
    assert variant.__qualname__ == "weighted_bin_count"
    with pytest.raises(TypeError, match="Function is not fused"):
        variant["int"]
    with pytest.raises(KeyError):
        kernelkit.bin_count["float"]
    with pytest.raises(KeyError):
        kernelkit.bin_count[np.int32]  # a type is joined by its __name__, 'int32'
    counts = garbage(3, np.uint32)
    kernelkit.bin_count[("unsigned int",)](np.array([2, 2], np.uint32), counts, 1)
    assert counts.tolist() == [0, 0, 2]


I32 = np.array([0, 1], np.int32)
C3 = np.zeros(3, np.uint32)
BIG = np.array([0, 1], ">i8")
RO = np.zeros(3, np.uint32)
RO.setflags(write=False)


@pytest.mark.parametrize("call, error, message", [
    (lambda k: k.bin_count(), TypeError, "Expected at least 3 arguments, got 0"),
    (lambda k: k.weighted_bin_count(I32), TypeError, "Expected at least 4 arguments, got 1"),
    (lambda k: k.weighted_bin_count(I32, np.ones(2)), TypeError,
     "weighted_bin_count() takes exactly 4 positional arguments (2 given)"),
    (lambda k: k.bin_count(I32, C3, 1, 1), TypeError, "bin_count() takes exactly 3 positional arguments (4 given)"),
    (lambda k: k.bin_count(I32, C3, 1, arr=I32), TypeError, "bin_count() got multiple values for keyword argument 'arr'"),
    (lambda k: k.bin_count(I32, C3, bins=1), TypeError, "bin_count() got an unexpected keyword argument 'bins'"),
    (lambda k: k.bin_count(I32, num_threads=1), TypeError, "bin_count() takes exactly 3 positional arguments (1 given)"),
    (lambda k: k.bin_count(np.zeros(2, np.float32), C3, 1), TypeError, "No matching signature found"),
    (lambda k: k.bin_count(np.zeros((2, 2), np.int32), C3, 1), TypeError, "No matching signature found"),
    (lambda k: k.bin_count([0, 1], C3, 1), TypeError, "No matching signature found"),
    (lambda k: k.weighted_bin_count(I32, [1.0, 2.0], C3, 1), TypeError, "Function call with ambiguous argument types"),
    (lambda k: k.weighted_bin_count([0, 1], np.ones(2), C3, 1), TypeError, "Function call with ambiguous argument types"),
    (lambda k: k.weighted_bin_count(np.zeros(2), np.ones(2), C3, 1), TypeError, "Function call with ambiguous argument types"),
    (lambda k: k.bin_count(I32, C3.reshape(1, 3), 1), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (lambda k: k.bin_count(I32, np.zeros(3, np.int32), 1), ValueError,
     "Buffer dtype mismatch, expected 'unsigned int' but got 'int'"),
    (lambda k: k.bin_count["unsigned int"](I32, C3, 1), ValueError,
     "Buffer dtype mismatch, expected 'const unsigned int' but got 'int'"),
    (lambda k: k.bin_count(np.zeros(4, np.int32)[::2], C3, 1), ValueError, "ndarray is not C-contiguous"),
    (lambda k: k.bin_count(I32, RO, 1), ValueError, "buffer source array is read-only"),
    (lambda k: k.bin_count(BIG, C3, 1), ValueError, "Big-endian buffer not supported on little-endian compiler"),
    (lambda k: k.bin_count(I32, C3, -1), OverflowError, "can't convert negative value to unsigned int"),
    (lambda k: k.bin_count(I32, C3, 2**32), OverflowError, "value too large to convert to unsigned int"),
    (lambda k: k.bin_count(I32, C3, 2**64 - 1), OverflowError, "value too large to convert to unsigned int"),
    (lambda k: k.bin_count(I32, C3, "2"), TypeError, "an integer is required"),
    (lambda k: k.bin_count(I32, C3, None), TypeError, "an integer is required"),
])
def test_selection_and_binding_errors(kernelkit, call, error, message):
    with pytest.raises(error) as info:
        call(kernelkit)
    assert str(info.value) == message


def test_overflow_beyond_64_bits_is_the_interpreter_own(kernelkit):
    with pytest.raises(OverflowError) as info:
        kernelkit.bin_count(I32, C3, 2**64)
    assert "value too large" not in str(info.value)


def test_binding_converts_in_parameter_order(kernelkit):
    # Both counts (dimensions) and num_threads are wrong: counts, earlier, is reported.
    with pytest.raises(ValueError, match="dimensions"):
        kernelkit.bin_count(I32, C3.reshape(3, 1), -1)


@pytest.mark.parametrize("num_threads", [True, 2.9, np.uint8(3), np.float32(1.5)])
def test_num_threads_through_int(kernelkit, num_threads):
    counts = garbage(3, np.uint32)
    kernelkit.bin_count(I32, counts, num_threads)
    assert counts.tolist() == [1, 1, 0]


class Exporter:
    """An object that is not a numpy array but exports a buffer."""

    def __init__(self, array):
        self._view = memoryview(array)

    def __buffer__(self, flags):  # only for interpreters that support it
        return self._view


@pytest.mark.parametrize("arr", [memoryview(np.array([2, 0, 2], np.int64)),
                                 memoryview(np.array([2, 0, 2], np.uint32)),
                                 np.array([2, 0, 2], np.int64).data,
                                 bytearray(np.array([2, 0, 2], np.int32).tobytes())])
def test_buffer_trial_names_non_numpy_arguments(kernelkit, arr):
    counts = garbage(3, np.uint32)
    if isinstance(arr, bytearray):
        # Item size 1 fits no integer name.
        with pytest.raises(TypeError, match="No matching signature found"):
            kernelkit.bin_count(arr, counts, 1)
        return
    kernelkit.bin_count(arr, counts, 2)
    assert counts.tolist() == [1, 0, 2]


def test_all_levels_bind_their_own_kernelkit(level):
    k = load(level, "kernelkit")
    assert k.__file__.split(os.sep)[-2] == level


@pytest.mark.parametrize("call", [
    lambda k: k.bin_count(),                                   # selection
    lambda k: k.bin_count(I32, C3, -1),                        # binding
    lambda k: k.bin_count(np.array([7], np.int32), C3, 1),      # the kernel
    lambda k: k.bin_count["int"](I32, C3, -1),                 # a variant called directly
])
def test_errors_carry_one_entry_naming_the_function(level, kernelkit, call):
    with pytest.raises(Exception) as info:
        call(kernelkit)
    entries = [(e.name, e.filename) for e in __import__("traceback").extract_tb(info.value.__traceback__)]
    assert entries[-1] == (f"sorvel.{level}.kernelkit.bin_count", f"sorvel/{level}/kernelkit")
    assert [e for e in entries if e[0].startswith("sorvel.")] == entries[-1:]
