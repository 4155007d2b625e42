// kernelkit: the shared native kernels that other modules bind at import
// (row ranges, random stream, bounded heaps, dense front ends, histogram) and
// the interpreter-callable histograms.
//
// The kernels live in kernelkit/*.hpp: random (the stream), row_ranges,
// heaps, dense (BLAS front ends and the norm), histogram, and the array
// utilities: concatenate, hstack, thresholds and gathers, with the checks of
// their list arguments in listargs. This file publishes the native table,
// binds the interpreter-callable functions and registers them.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/interrupt.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "core/startup.hpp"
#include "kernelkit/concatenate.hpp"
#include "kernelkit/dense.hpp"
#include "kernelkit/gathers.hpp"
#include "kernelkit/heaps.hpp"
#include "kernelkit/histogram.hpp"
#include "kernelkit/hstack.hpp"
#include "kernelkit/listargs.hpp"
#include "kernelkit/random.hpp"
#include "kernelkit/row_ranges.hpp"
#include "kernelkit/thresholds.hpp"

namespace sorvel::kernelkit {
namespace {

// ---------------------------------------------------------------------------
// Interpreter-callable functions.

template <typename T> view<T> view_of(const array<T>& a) { return {a.data(), a.size()}; }

// Runs the histogram for an interpreter call and raises what it found.
template <typename Bin, typename Count, typename Weight>
PyObject* histogram_call(const array<const Bin>& arr, array<Count>& counts,
                         uint32_t num_threads, const Weight& weight) {
  region_error errors;
  histogram_outcome outcome;
  // The refuse rule means a bad bin number leaves counts as the caller had it: the serial path
  // restores its copy, the shared path returns before merging. The share count is min(len(arr),
  // num_threads), so 3 elements with num_threads 8 run as 3 shares. Both num_threads 0 and an
  // empty arr go to the serial path, and the empty arr still zeroes counts.
  histogram<out_of_range::refuse>(view_of(arr), view_of(counts), num_threads, weight, errors,
                                  outcome);
  // This test comes first because a failed reservation returns before any element is read, so
  // neither of the other two reports carries information. The byte count saturates at UINT64_MAX
  // if the product overflowed.
  if (outcome.scratch_failed)
    return memory_error("the histograms' scratch storage", 1, outcome.scratch_bytes);
  // A share that could not get its table has not looked at its elements, so the bin flag may be
  // incomplete here. The stored error is therefore raised ahead of any complaint about bins.
  if (errors.take()) return nullptr;
  if (outcome.bin_out_of_range.is_set())
    return value_error("arr holds a bin number outside [0, len(counts))");
  Py_RETURN_NONE;
}

// The order of names is the order in which bind() fills its targets, and the position that
// probe_decl refers to at registration. Moving a name means changing both places.
constexpr auto bin_count_sig = make_signature("bin_count", "arr", "counts", "num_threads");

template <typename Bin>
PyObject* bin_count(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Bin> arr;
  array<uint32_t> counts;
  uint32_t num_threads;
  if (!bind(bin_count_sig, args, nargsf, kwnames, arr, counts, num_threads)) return nullptr;
  // The weight is a uint32_t, as are the counts, so the additions take the integer path: they wrap
  // modulo 2^32 and the result does not depend on num_threads.
  return histogram_call(arr, counts, num_threads, unit_weight);
}

constexpr auto weighted_bin_count_sig =
    make_signature("weighted_bin_count", "arr", "weights", "counts", "num_threads");

// Weight sets the type of both weights and counts, so sums are accumulated in the type of the
// weights. With a floating type the result can change with the number of shares. For example,
// three float32 shares with partial sums 1e8, 1 and -1e8 for one bin are added as (-1e8 + 1e8) + 1
// = 1, whereas plain share order would lose the 1 and give 0.
template <typename Bin, typename Weight>
PyObject* weighted_bin_count(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Bin> arr;
  array<const Weight> weights;
  array<Weight> counts;
  uint32_t num_threads;
  if (!bind(weighted_bin_count_sig, args, nargsf, kwnames, arr, weights, counts, num_threads))
    return nullptr;
  // The lambda below reads w[i] for i up to len(arr) - 1 without a check of its own. Extra weights
  // are allowed and ignored.
  if (weights.size() < arr.size()) return too_short("weights", "arr");
  const Weight* w = weights.data();
  // The lambda holds a bare pointer and is called from several threads at once. That works because
  // it only reads, and because weights stays in this frame until the call is over.
  return histogram_call(arr, counts, num_threads,
                        [w](uint64_t i) { return w[i]; });
}

// ---------------------------------------------------------------------------
// Concatenations.

constexpr auto concatenate_dense_sig = make_signature("concatenate_dense", "arrays", "num_threads");

PyObject* concatenate_dense(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* list;
  uint32_t num_threads;
  if (!bind(concatenate_dense_sig, args, nargsf, kwnames, list, num_threads)) return nullptr;
  if (!list_argument(list, "'NoneType' object is not subscriptable")) return nullptr;
  // An empty list has no array to supply a shape or a dtype, so it must leave before
  // take_dense_arrays().
  if (PyList_GET_SIZE(list) == 0) return null_array();
  chunked_inputs<char> in;
  // The held references must last until copy_dense() has finished, which declaring them at
  // function scope ensures.
  held_references held;
  owned shape;
  PyObject* dtype;
  if (!take_dense_arrays(list, in, held, shape, dtype)) return nullptr;
  // The result is allocated only after the whole list has been accepted. It stays in an owned
  // handle while it is filled, so a failed copy drops the partly written array, and release()
  // hands the reference to the caller only on success.
  owned result(new_empty(shape.get(), dtype, in.total));
  if (!result) return nullptr;
  if (!copy_dense(in, PyArray_BYTES(reinterpret_cast<PyArrayObject*>(result.get())), num_threads))
    return nullptr;
  return result.release();
}

// Unlike the functions that choose an instance by probing an argument, the two index widths are
// registered under separate names. The argument is a list and has no dtype to probe, so the caller
// picks the width: a 4-byte Index gives the int32 name, otherwise the int64 one.
template <typename Index>
constexpr auto concatenate_indptrs_sig =
    make_signature(sizeof(Index) == 4 ? "concatenate_indptrs_int32" : "concatenate_indptrs_int64",
                   "arrays", "num_threads");

template <typename Index>
PyObject* concatenate_indptrs(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* list;
  uint32_t num_threads;
  if (!bind(concatenate_indptrs_sig<Index>, args, nargsf, kwnames, list, num_threads))
    return nullptr;
  if (!list_argument(list, "object of type 'NoneType' has no len()")) return nullptr;
  if (PyList_GET_SIZE(list) == 0) return null_array();
  chunked_inputs<Index> in;
  std::vector<Index> nnz_offset;
  held_references held;
  if (!take_indptrs(list, in, nnz_offset, held)) return nullptr;
  // A CSR indptr has one entry more than it has rows. Joining [0, 2, 5] and [0, 4] covers 2 + 1 =
  // 3 rows and needs 4 entries: [0, 2, 5, 9].
  npy_intp length = npy_intp(in.total + 1);
  // PyArray_EMPTY leaves the memory uninitialised, so fill_indptrs() has to write every entry,
  // including the extra one. It returns nothing, so anything that can be refused must be refused
  // before this point.
  owned result(PyArray_EMPTY(1, &length, indptr_names<Index>::typenum, 0));
  if (!result) return nullptr;
  fill_indptrs(in, nnz_offset,
               reinterpret_cast<Index*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get()))),
               num_threads);
  return result.release();
}

// ---------------------------------------------------------------------------
// Horizontal CSR stacking.

constexpr auto csr_hstack_sig = make_signature("csr_hstack", "arrays", "offsets", "data",
                                               "indices", "indptr", "num_major", "num_threads");

// Works in three stages: take_matrices() collects and checks the inputs, the sizes of the outputs
// are then checked against what was collected, and stack_csr() checks the rows and writes. The
// caller's outputs are untouched until the last stage, so every refusal leaves them as they were.
template <typename Index, typename Value>
PyObject* csr_hstack(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* list;
  array<const Index> offsets;
  array<Value> data;
  array<Index> indices, indptr;
  uint32_t num_major, num_threads;
  if (!bind(csr_hstack_sig, args, nargsf, kwnames, list, offsets, data, indices, indptr, num_major,
            num_threads))
    return nullptr;
  if (!list_argument(list, "object of type 'NoneType' has no len()")) return nullptr;
  csr_inputs<Index, Value> in;
  held_references held;
  uint64_t total;
  // The byte ranges of the outputs are needed before any matrix is taken, since each input array
  // is compared with all three as it is read.
  const stacked_outputs outputs{{memory_of(data), memory_of(indices), memory_of(indptr)}};
  if (!take_matrices(list, num_major, outputs, in, held, total)) return nullptr;
  // There must be one offset per matrix, although offsets[0] is not applied: the first input's
  // columns are copied unshifted. The row count is widened before 1 is added, because in 32 bits a
  // num_major of 4294967295 would wrap to 0 and pass with an empty indptr.
  if (!holds(offsets, in.size(), "offsets", "arrays") ||
      !holds(indptr, uint64_t(num_major) + 1, "indptr", "num_major + 1"))
    return nullptr;
  // Positions are stored in indptr as Index, and the cast there would wrap without notice. Two
  // int32 inputs of 1500000000 entries each are valid alone, but their total of 3000000000 exceeds
  // 2147483647.
  if (total > uint64_t(std::numeric_limits<Index>::max()))
    return value_error("the stacked entries do not fit in int32 positions; use int64 indices");
  if (!holds(data, total, "data", "the stacked entries") ||
      !holds(indices, total, "indices", "the stacked entries"))
    return nullptr;
  // Here num_threads 0 means the OpenMP maximum, while for the histograms it means one thread.
  // Decreasing rows and columns shifted out of range are found inside this call, before it writes.
  if (!stack_csr(in, offsets.data(), num_major, data.data(), indices.data(), indptr.data(),
                 num_threads))
    return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Per-row tests.

constexpr auto get_count_at_least_threshold_csr_sig = make_signature(
    "get_count_at_least_threshold_csr", "data", "indptr", "threshold", "output", "num_threads");

template <typename Value, typename Index>
PyObject* get_count_at_least_threshold_csr(PyObject* const* args, size_t nargsf,
                                           PyObject* kwnames) {
  array<const Value> data;
  array<const Index> indptr;
  uint32_t threshold, num_threads;
  array<char> output;
  if (!bind(get_count_at_least_threshold_csr_sig, args, nargsf, kwnames, data, indptr, threshold,
            output, num_threads))
    return nullptr;
  // The output's length decides how many rows are tested. With an empty output the call succeeds
  // without looking at indptr, so the length check below applies only to one row or more.
  const uint64_t num_major = output.size();
  if (num_major == 0) Py_RETURN_NONE;
  // The serial loop counts rows by output, the shares by indptr: they must agree.
  if (indptr.size() != num_major + 1) return value_error("len(indptr) must be len(output) + 1");
  // Row ranges are 32-bit positions; more rows than that go serially.
  const uint32_t T =
      num_major > UINT32_MAX ? 1 : uint32_t(std::min<uint64_t>(num_major, num_threads));
  if (!rows_within_data(indptr.data(), num_major, data.size(), T))
    return value_error("indptr holds a position outside data");
  // The threshold is converted once, by the row-sum type for Value, before the rows are compared.
  // This call can refuse as well, and it raises the same message as the check before it, so
  // callers see one error for either.
  if (!threshold_csr(data.data(), data.size(), view_of(indptr), num_major,
                     row_sum<Value>::threshold(threshold), output.data(), T))
    return value_error("indptr holds a position outside data");
  Py_RETURN_NONE;
}

constexpr auto getnnz_csr_sig = make_signature("getnnz_csr", "indptr", "output", "num_threads");

template <typename Index>
PyObject* getnnz_csr(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Index> indptr;
  array<uint32_t> output;
  uint32_t num_threads;
  if (!bind(getnnz_csr_sig, args, nargsf, kwnames, indptr, output, num_threads)) return nullptr;
  const uint64_t n = output.size();
  if (n == 0) Py_RETURN_NONE;
  // Row r's count is indptr[r + 1] - indptr[r], so n rows need n + 1 entries: [0, 3, 3, 7] gives
  // the counts 3, 0 and 4.
  if (!holds(indptr, n + 1, "indptr", "len(output) + 1")) return nullptr;
  row_counts(indptr.data(), output.data(), n, num_threads);
  Py_RETURN_NONE;
}

constexpr auto getnnz_at_least_threshold_csr_sig = make_signature(
    "getnnz_at_least_threshold_csr", "indptr", "threshold", "output", "num_threads");

template <typename Index>
PyObject* getnnz_at_least_threshold_csr(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Index> indptr;
  // The threshold is bound in the type of indptr, so it covers the same range as the row lengths
  // it is compared with.
  Index threshold;
  array<char> output;
  uint32_t num_threads;
  if (!bind(getnnz_at_least_threshold_csr_sig, args, nargsf, kwnames, indptr, threshold, output,
            num_threads))
    return nullptr;
  const uint64_t n = output.size();
  if (n == 0) Py_RETURN_NONE;
  if (!holds(indptr, n + 1, "indptr", "len(output) + 1")) return nullptr;
  flag_row_counts(indptr.data(), threshold, output.data(), n, num_threads);
  Py_RETURN_NONE;
}

constexpr auto greater_than_or_equal_sig =
    make_signature("greater_than_or_equal", "nnz", "threshold", "output", "num_threads");

template <typename Count>
PyObject* greater_than_or_equal(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Count> nnz;
  Count threshold;
  array<char> output;
  uint32_t num_threads;
  if (!bind(greater_than_or_equal_sig, args, nargsf, kwnames, nnz, threshold, output, num_threads))
    return nullptr;
  const uint64_t n = output.size();
  if (n == 0) Py_RETURN_NONE;
  // One count per row is needed here, not n + 1, since nnz already holds counts and not row
  // positions.
  if (!holds(nnz, n, "nnz", "output")) return nullptr;
  flag_counts(nnz.data(), threshold, output.data(), n, num_threads);
  Py_RETURN_NONE;
}

constexpr auto has_all_zero_columns_sig = make_signature("has_all_zero_columns", "X");

template <typename Value>
PyObject* has_all_zero_columns(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Value, 2> X;
  if (!bind(has_all_zero_columns_sig, args, nargsf, kwnames, X)) return nullptr;
  return PyBool_FromLong(has_zero_column(X.data(), X.shape(0), X.shape(1)));
}

// ---------------------------------------------------------------------------
// Gathers.

constexpr auto parallel_subset_1d_threadpar_sig = make_signature(
    "parallel_subset_1d_threadpar", "input_arr", "indices", "output_arr", "num_threads");

template <typename Value, typename Pos>
PyObject* parallel_subset_1d_threadpar(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Value> input;
  array<const Pos> indices;
  array<Value> output;
  uint32_t num_threads;
  if (!bind(parallel_subset_1d_threadpar_sig, args, nargsf, kwnames, input, indices, output,
            num_threads))
    return nullptr;
  const uint64_t n = indices.size();
  if (n == 0) Py_RETURN_NONE;
  if (!holds(output, n, "output_arr", "indices")) return nullptr;
  // The gather returns the call's result itself, null included, so it can still raise after the
  // size check. It is given the input's length along with the positions for that reason.
  return gather_elements(input.data(), input.size(), indices.data(), n, output.data(), num_threads);
}

constexpr auto parallel_subset_2d_threadpar_sig = make_signature(
    "parallel_subset_2d_threadpar", "input_arr", "indices", "output_arr", "num_threads");

template <typename Value, typename Pos>
PyObject* parallel_subset_2d_threadpar(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Value, 2> input;
  array<const Pos> indices;
  array<Value, 2> output;
  uint32_t num_threads;
  if (!bind(parallel_subset_2d_threadpar_sig, args, nargsf, kwnames, input, indices, output,
            num_threads))
    return nullptr;
  const uint64_t n = indices.size();
  if (n == 0) Py_RETURN_NONE;
  // Rows and columns are compared separately because a matching element count is not enough: a 2 x
  // 10 output has room for 20 values but cannot take 4 rows of 5. The output may be wider than the
  // input, so its own column count is passed on as well as the input's.
  if (output.shape(0) < n) return value_error("output_arr has fewer rows than len(indices)");
  if (output.shape(1) < input.shape(1))
    return value_error("output_arr has fewer columns than input_arr");
  return gather_rows(input.data(), input.shape(0), input.shape(1), indices.data(), n,
                     output.data(), output.shape(1), num_threads);
}

// ---------------------------------------------------------------------------
// Start-up.

// The array utilities, in the module's order.
bool add_array_utilities(PyObject* module) {
  // The && chain stops at the first registration that fails and leaves its exception for exec() to
  // pass on. In each generic entry the type lists, the probes and the lambda's template parameters
  // must stay in the same order: csr_hstack probes offsets for the index type and data for the
  // value type, whereas the threshold test takes its value type first.
  return add_function(module, concatenate_dense_sig, &concatenate_dense) &&
         add_function(module, concatenate_indptrs_sig<int32_t>, &concatenate_indptrs<int32_t>) &&
         add_function(module, concatenate_indptrs_sig<int64_t>, &concatenate_indptrs<int64_t>) &&
         add_generic<index_types, unsigned_types>(
             module, csr_hstack_sig, {probe_decl{1}, probe_decl{2}},
             []<typename I, typename V>() -> impl_t { return &csr_hstack<I, V>; }) &&
         add_generic<value_types, index_types>(
             module, get_count_at_least_threshold_csr_sig, {probe_decl{0}, probe_decl{1}},
             []<typename V, typename I>() -> impl_t {
               return &get_count_at_least_threshold_csr<V, I>;
             }) &&
         add_generic<index_types>(module, getnnz_csr_sig, {probe_decl{0}},
                                  []<typename I>() -> impl_t { return &getnnz_csr<I>; }) &&
         add_generic<index_types>(
             module, getnnz_at_least_threshold_csr_sig, {probe_decl{0}},
             []<typename I>() -> impl_t { return &getnnz_at_least_threshold_csr<I>; }) &&
         add_generic<integer_types>(module, greater_than_or_equal_sig, {probe_decl{0}},
                                    []<typename C>() -> impl_t { return &greater_than_or_equal<C>; }) &&
         add_generic<value_types>(module, has_all_zero_columns_sig, {probe_decl{0, 2}},
                                  []<typename V>() -> impl_t { return &has_all_zero_columns<V>; }) &&
         add_generic<unsigned_types, integer_types>(
             module, parallel_subset_1d_threadpar_sig, {probe_decl{0}, probe_decl{1}},
             []<typename V, typename P>() -> impl_t {
               return &parallel_subset_1d_threadpar<V, P>;
             }) &&
         add_generic<unsigned_types, integer_types>(
             module, parallel_subset_2d_threadpar_sig, {probe_decl{0, 2}, probe_decl{1}},
             []<typename V, typename P>() -> impl_t {
               return &parallel_subset_2d_threadpar<V, P>;
             });
}

// Native callers get one entry per concrete type, since no probing takes place on this route. The
// names and function signatures together are what other modules bind to, so changing either
// affects them. In the heap entries, true selects the max-heap and false the min-heap.
bool publish(PyObject* module) {
  return publish_natives(
      module,
      {entry("norm", &norm), entry("random_normal", &random_normal),
       entry("random_uniform", &random_uniform),
       entry("get_thread_offset_int32", &get_thread_offset<int32_t>),
       entry("get_thread_offset_int64", &get_thread_offset<int64_t>), entry("srand", &srand),
       entry("rand", &rand), entry("randint", &randint),
       entry("bin_count_nogil_int32", &bin_count_nogil<int32_t>),
       entry("bin_count_nogil_uint32", &bin_count_nogil<uint32_t>),
       entry("bin_count_nogil_int64", &bin_count_nogil<int64_t>),
       entry("bin_count_nogil_uint64", &bin_count_nogil<uint64_t>),
       entry("get_thread_offsets_int32", &get_thread_offsets<int32_t>),
       entry("get_thread_offsets_int64", &get_thread_offsets<int64_t>), entry("sgemm", &sgemm),
       entry("sgemv", &sgemv), entry("partial_distances", &partial_distances),
       entry("max_heap_pop", &heap_pop<true>), entry("max_heap_sort", &heap_sort<true>),
       entry("min_heap_pop", &heap_pop<false>), entry("min_heap_sort", &heap_sort<false>),
       entry("max_heap_replace_top", &heap_replace_top<true>),
       entry("min_heap_replace_top", &heap_replace_top<false>)});
}

bool exec(PyObject* module) {
  if (!publish(module)) return false;
  PyObject* numpy = PyImport_ImportModule("numpy");
  if (!numpy) return false;
  PyObject* dtype = PyObject_GetAttrString(numpy, "dtype");
  // If dtype is missing, ndarray is not looked up, so the first exception stays pending and the
  // single null test below covers both lookups. The references are dropped at once: only the
  // presence of the names matters, and the pointer is tested afterwards but not followed.
  PyObject* ndarray = dtype ? PyObject_GetAttrString(numpy, "ndarray") : nullptr;
  Py_XDECREF(dtype);
  Py_XDECREF(ndarray);
  Py_DECREF(numpy);
  if (!ndarray) return false;
  if (!bind_scipy_blas()) return false;

  if (!import_as(module, "np", "numpy")) return false;
  // This fills the table through which NumPy's C functions, such as PyArray_Check, are called. It
  // has to succeed before any function that uses them can run, so it precedes the registrations.
  if (PyArray_ImportNumPyAPI() < 0) return false;
  if (!import_interrupt_names(module)) return false;
  return add_generic<integer_types>(module, bin_count_sig, {probe_decl{0}},
                                    []<typename Bin>() -> impl_t { return &bin_count<Bin>; }) &&
         add_array_utilities(module) &&
         add_generic<integer_types, value_types>(
             module, weighted_bin_count_sig, {probe_decl{0}, probe_decl{1}},
             []<typename Bin, typename Weight>() -> impl_t {
               // Position 1 is weights. The counts argument is not probed, because its type
               // follows from Weight.
               return &weighted_bin_count<Bin, Weight>;
             });
}

}  // namespace
}  // namespace sorvel::kernelkit

// The interpreter finds this symbol by name, PyInit_ followed by the module's name, so the suffix
// and the string passed on must change together.
PyMODINIT_FUNC PyInit_kernelkit() { return sorvel::module_init("kernelkit", sorvel::kernelkit::exec); }
