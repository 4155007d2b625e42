// kernelkit: the shared native kernels that other modules bind at import
// (row ranges, random stream, bounded heaps, dense front ends, histogram) and
// the interpreter-callable histograms.
//
// The kernels live in kernelkit/*.hpp: random (the stream), row_ranges,
// heaps, dense (BLAS front ends and the norm), histogram, and the array
// utilities (arrays.hpp and what it gathers). This file publishes the native
// table, binds the interpreter-callable functions and registers them.
#include <cstdint>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/interrupt.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "core/startup.hpp"
#include "kernelkit/arrays.hpp"
#include "kernelkit/dense.hpp"
#include "kernelkit/heaps.hpp"
#include "kernelkit/histogram.hpp"
#include "kernelkit/random.hpp"
#include "kernelkit/row_ranges.hpp"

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
  histogram<out_of_range::refuse>(view_of(arr), view_of(counts), num_threads, weight, errors,
                                  outcome);
  if (outcome.scratch_failed) return PyErr_NoMemory();
  if (errors.take()) return nullptr;
  if (outcome.bin_out_of_range.is_set())
    return value_error("arr holds a bin number outside [0, len(counts))");
  Py_RETURN_NONE;
}

constexpr auto bin_count_sig = make_signature("bin_count", "arr", "counts", "num_threads");

template <typename Bin>
PyObject* bin_count(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Bin> arr;
  array<uint32_t> counts;
  uint32_t num_threads;
  if (!bind(bin_count_sig, args, nargsf, kwnames, arr, counts, num_threads)) return nullptr;
  return histogram_call(arr, counts, num_threads, unit_weight);
}

constexpr auto weighted_bin_count_sig =
    make_signature("weighted_bin_count", "arr", "weights", "counts", "num_threads");

template <typename Bin, typename Weight>
PyObject* weighted_bin_count(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Bin> arr;
  array<const Weight> weights;
  array<Weight> counts;
  uint32_t num_threads;
  if (!bind(weighted_bin_count_sig, args, nargsf, kwnames, arr, weights, counts, num_threads))
    return nullptr;
  if (weights.size() < arr.size()) return too_short("weights", "arr");
  const Weight* w = weights.data();
  return histogram_call(arr, counts, num_threads,
                        [w](uint64_t i) { return w[i]; });
}

// ---------------------------------------------------------------------------
// Start-up.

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
  PyObject* ndarray = dtype ? PyObject_GetAttrString(numpy, "ndarray") : nullptr;
  Py_XDECREF(dtype);
  Py_XDECREF(ndarray);
  Py_DECREF(numpy);
  if (!ndarray) return false;
  if (!bind_scipy_blas()) return false;

  if (!import_as(module, "np", "numpy")) return false;
  if (PyArray_ImportNumPyAPI() < 0) return false;
  if (!import_interrupt_names(module)) return false;
  return add_generic<integer_types>(module, bin_count_sig, {probe_decl{0}},
                                    []<typename Bin>() -> impl_t { return &bin_count<Bin>; }) &&
         add_array_utilities(module) &&
         add_generic<integer_types, value_types>(
             module, weighted_bin_count_sig, {probe_decl{0}, probe_decl{1}},
             []<typename Bin, typename Weight>() -> impl_t {
               return &weighted_bin_count<Bin, Weight>;
             });
}

}  // namespace
}  // namespace sorvel::kernelkit

PyMODINIT_FUNC PyInit_kernelkit() { return sorvel::module_init("kernelkit", sorvel::kernelkit::exec); }
