// kernelkit: the shared native kernels that other modules bind at import
// (row ranges, random stream, bounded heaps, dense front ends, histogram) and
// the interpreter-callable histograms.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/interrupt.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "core/startup.hpp"
#include "kernelkit/arrays.hpp"

namespace sorvel::kernelkit {
namespace {

// ---------------------------------------------------------------------------
// Random stream: PCG32 (XSH-RR output) with the reference multiplier and
// increment. The state belongs to the caller; there is no hidden state.

constexpr uint64_t pcg_multiplier = 6364136223846793005ULL;
constexpr uint64_t pcg_increment = 1442695040888963407ULL;

uint64_t srand(uint64_t seed) {
  // Reference seeding from state 0: step, add seed, step (0x1a08... = C * M + C).
  return seed * pcg_multiplier + 0x1a08ee1184ba6d32ULL;
}

uint32_t rand(uint64_t* state) {
  const uint64_t old = *state;
  *state = old * pcg_multiplier + pcg_increment;
  const uint32_t x = uint32_t(((old >> 18) ^ old) >> 27);
  const uint32_t r = uint32_t(old >> 59);
  return std::rotr(x, int(r));
}

// Unbiased draw in [0, bound) by multiply-and-reject; divides only in the
// rare rejection zone.
uint32_t randint(uint32_t bound, uint64_t* state) {
  uint64_t m = uint64_t(rand(state)) * bound;
  uint32_t low = uint32_t(m);
  if (low < bound) {
    const uint32_t t = (0u - bound) % bound;
    while (low < t) {
      m = uint64_t(rand(state)) * bound;
      low = uint32_t(m);
    }
  }
  return uint32_t(m >> 32);
}

float random_uniform(uint64_t* state) {
  // The conversion rounds to nearest, so draws of 2^32 - 128 and above give 1.0.
  return float(rand(state)) * std::bit_cast<float>(0x2f800000u);
}

// Box-Muller, cosine branch only.
float random_normal(uint64_t* state) {
  float u1;
  do u1 = random_uniform(state);
  while (u1 == 0.0f);
  const uint32_t r2 = rand(state);
  const float radius = std::sqrt(std::log(u1) * -2.0f);
  const float angle = float(r2) * std::bit_cast<float>(0x30c90fdbu);  // float(2 pi) * 2^-32
  return std::cos(angle) * radius;
}

// ---------------------------------------------------------------------------
// Thread row ranges: contiguous major-axis ranges holding about nnz / T
// stored entries each, found by binary search so every share computes its own.

// Smallest p in [0, size] with indptr[p] >= v; entries widen with their sign
// and compare as unsigned 64-bit numbers.
template <typename Index> uint64_t split_search(const Index* indptr, uint64_t size, uint64_t v) {
  uint64_t lo = 0, hi = size;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (uint64_t(int64_t(indptr[mid])) < v) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

template <typename Index> struct split {
  const Index* indptr;
  uint64_t length;
  uint32_t n;
  uint64_t per;

  split(view<const Index> v, uint32_t num_threads)
      : indptr(v.data), length(v.size), n(uint32_t(v.size - 1)) {
    if constexpr (std::is_same_v<Index, int32_t>)
      per = uint32_t(indptr[n]) / num_threads;
    else
      per = uint64_t(int64_t(indptr[n]) / int64_t(num_threads));
  }
  uint32_t point(uint32_t t) const {
    return uint32_t(std::min<uint64_t>(n, split_search(indptr, length, uint64_t(t) * per)));
  }
};

template <typename Index>
thread_range get_thread_offset(view<const Index> indptr, uint32_t thread_index, uint32_t num_threads) {
  const split<Index> s(indptr, num_threads);
  return {thread_index == 0 ? 0u : s.point(thread_index),
          thread_index == num_threads - 1 ? s.n : s.point(thread_index + 1)};
}

template <typename Index>
void get_thread_offsets(view<const Index> indptr, uint32_t* thread_offsets, uint32_t num_threads) {
  const split<Index> s(indptr, num_threads);
  thread_offsets[0] = 0;
  for (uint32_t t = 1; t < num_threads; ++t) thread_offsets[t] = s.point(t);
  thread_offsets[num_threads] = s.n;
}

// ---------------------------------------------------------------------------
// Bounded heaps over parallel (index, key) arrays, root at array index 0. The
// max-heap keeps the smallest keys. The tie and NaN rules decide where equal
// keys end up, which callers' results depend on.

template <bool Max>
void sift_down(uint32_t* indices, float* keys, float x, uint32_t v, uint32_t size) {
  const uint64_t n = size;
  uint64_t pos = 1, c = 2;  // positions count from 1
  while (c <= n) {
    uint64_t child = c;
    if (c < n) {
      if constexpr (Max) child = keys[c - 1] > keys[c] ? c : c + 1;
      else child = keys[c - 1] >= keys[c] ? c + 1 : c;
    }
    const float k = keys[child - 1];
    if constexpr (Max) {
      if (x > k) break;
    } else {
      if (!(x >= k)) break;  // x below the child, or either is NaN
    }
    keys[pos - 1] = k;
    indices[pos - 1] = indices[child - 1];
    pos = child;
    c = 2 * child;
  }
  keys[pos - 1] = x;
  indices[pos - 1] = v;
}

template <bool Max>
void heap_replace_top(uint32_t* indices, float* keys, uint32_t new_index, float new_key, uint32_t size) {
  sift_down<Max>(indices, keys, new_key, new_index, size);
}

// Sifts the last element from the root over all `size` positions: the last slot
// still takes part as a child, which decides ties at the last parent.
template <bool Max> void heap_pop(uint32_t* indices, float* keys, uint32_t size) {
  if (size == 0) return;
  sift_down<Max>(indices, keys, keys[size - 1], indices[size - 1], size);
}

template <bool Max> void heap_sort(uint32_t* indices, float* keys, uint32_t size) {
  for (uint32_t n = size; n >= 1; --n) {
    const float root_key = keys[0];
    const uint32_t root_index = indices[0];
    heap_pop<Max>(indices, keys, n);
    keys[n - 1] = root_key;
    indices[n - 1] = root_index;
  }
}

// ---------------------------------------------------------------------------
// Dense single-precision front ends over SciPy's BLAS, which takes every
// argument by address.

void sgemm(char transa, char transb, int32_t m, int32_t n, int32_t k, float alpha, const float* a,
           int32_t lda, const float* b, int32_t ldb, float beta, float* c, int32_t ldc) {
  blas_sgemm(&transa, &transb, &m, &n, &k, &alpha, const_cast<float*>(a), &lda,
             const_cast<float*>(b), &ldb, &beta, c, &ldc);
}

void sgemv(char trans, int32_t m, int32_t n, float alpha, const float* a, int32_t lda,
           const float* x, int32_t incx, float beta, float* y, int32_t incy) {
  blas_sgemv(&trans, &m, &n, &alpha, const_cast<float*>(a), &lda, const_cast<float*>(x), &incx,
             &beta, y, &incy);
}

// out[i][j] = y_squared_norms[j] - 2 X_i . Y_j: squared distances less |X_i|^2,
// which ranks the rows of Y by distance to X_i.
void partial_distances(const float* X, const float* Y, const float* y_squared_norms, float* out,
                       uint32_t num_x, uint32_t num_y, uint32_t out_stride, uint32_t dim) {
  if (num_x > 0 && num_y > 0)
    for (uint32_t i = 0; i < num_x; ++i)
      std::copy_n(y_squared_norms, num_y, out + uint32_t(i * out_stride));
  char transa = 'T', transb = 'N';
  int m = int(num_y), n = int(num_x), k = int(dim), lda = int(dim), ldb = int(dim),
      ldc = int(out_stride);
  float alpha = -2.0f, beta = 1.0f;
  blas_sgemm(&transa, &transb, &m, &n, &k, &alpha, const_cast<float*>(Y), &lda,
             const_cast<float*>(X), &ldb, &beta, out, &ldc);
}

float norm(view<const float> x) {
  if (x.size == 0) return 0.0f;
  // Interleaved fused partial sums, combined pairwise, so the loop vectorises.
  constexpr size_t lanes = 16;
  float acc[lanes] = {};
  size_t i = 0;
  for (; i + lanes <= x.size; i += lanes)
    for (size_t j = 0; j < lanes; ++j) acc[j] = std::fma(x.data[i + j], x.data[i + j], acc[j]);
  for (size_t j = 0; i < x.size; ++i, ++j) acc[j] = std::fma(x.data[i], x.data[i], acc[j]);
  for (size_t width = lanes / 2; width >= 1; width /= 2)
    for (size_t j = 0; j < width; ++j) acc[j] = acc[j] + acc[j + width];
  return std::sqrt(acc[0]);
}

// ---------------------------------------------------------------------------
// Histograms. Share t of T counts elements [t * chunk, (t + 1) * chunk) into a
// private histogram it allocates and zeroes itself. The shares are then added
// bin by bin starting from the last share's and continuing in share order,
// which fixes the order of float additions for a given T. `counts` is written
// only once every bin number has been found in range.

template <typename T> T wrapping_add(T a, T b) {
  if constexpr (std::is_integral_v<T>)
    return T(std::make_unsigned_t<T>(a) + std::make_unsigned_t<T>(b));
  else
    return a + b;
}

// Bin numbers widen with their sign, so a negative one is out of range.
template <typename Bin> uint64_t widen(Bin b) {
  if constexpr (std::is_signed_v<Bin>) return uint64_t(int64_t(b));
  else return uint64_t(b);
}

// Adds weight(i) to counts[arr[i]] for i in [lo, hi); false if some bin number
// lies outside [0, num_bins) (that element is skipped).
template <typename Bin, typename Count, typename Weight>
bool count_range(const Bin* arr, uint64_t lo, uint64_t hi, Count* counts, uint64_t num_bins,
                 const Weight& weight) {
  bool in_range = true;
  for (uint64_t i = lo; i < hi; ++i) {
    const uint64_t b = widen(arr[i]);
    if (b >= num_bins) [[unlikely]] {
      in_range = false;
      continue;
    }
    counts[b] = wrapping_add(counts[b], weight(i));
  }
  return in_range;
}

struct histogram_outcome {
  bool scratch_failed = false;  // the per-share histograms could not be had
  shared_flag bin_out_of_range;
};

// What a bin number out of range does: refuse the call, leaving `counts` as it
// was (interpreter calls), or skip the element and count the rest (the native
// entry, which cannot raise).
enum class out_of_range { refuse, skip };

// Releases the interpreter lock if the caller holds it. When a share cannot
// get its histogram, `errors` holds MemoryError and `counts` is left as it was.
template <out_of_range Rule, typename Bin, typename Count, typename Weight>
void histogram(view<const Bin> arr, view<Count> counts, uint32_t num_threads, const Weight& weight,
               region_error& errors, histogram_outcome& outcome) {
  const uint64_t n = arr.size, num_bins = counts.size;
  const uint32_t T = uint32_t(std::min<uint64_t>(n, num_threads));
  constexpr bool refuse = Rule == out_of_range::refuse;
  if (T <= 1) {
    // Counts in place; a refusal puts back a copy taken first, which costs
    // what the zero-fill costs, instead of a second pass over arr.
    std::vector<Count> saved;
    if (refuse) {
      try {
        saved.assign(counts.data, counts.data + num_bins);
      } catch (const std::bad_alloc&) {
        outcome.scratch_failed = true;
        return;
      }
    }
    std::fill_n(counts.data, num_bins, Count{});
    if (!count_range(arr.data, 0, n, counts.data, num_bins, weight)) {
      outcome.bin_out_of_range.set();
      if (refuse) std::copy(saved.begin(), saved.end(), counts.data);
    }
    return;
  }
  share_accumulators<Count> thread_counts;
  if (!thread_counts.reserve(T, num_bins)) {
    outcome.scratch_failed = true;
    return;
  }
  nogil unlocked(PyGILState_Check());
  scatter(thread_counts, errors, [&](uint32_t t, Count* into) {
    const chunk c = chunk_range(n, T, t);
    if (!count_range(arr.data, c.lo, c.hi, into, num_bins, weight)) outcome.bin_out_of_range.set();
  });
  if (errors.failed() || (refuse && outcome.bin_out_of_range.is_set())) return;
  thread_counts.merge(
      merge_order::last_first, [](Count& total, Count part) { total = wrapping_add(total, part); },
      [&](uint64_t b, Count total) { counts.data[b] = total; });
}

constexpr auto unit_weight = [](uint64_t) { return uint32_t{1}; };

// Native entry: cannot raise. Failures are reported as unraisable errors;
// when scratch cannot be had, the histogram is counted serially instead, which
// needs no allocation, so `counts` is always right for in-range bins.
template <typename Bin>
void bin_count_nogil(view<const Bin> arr, view<uint32_t> counts, uint32_t num_threads) {
  region_error errors;
  histogram_outcome outcome;
  histogram<out_of_range::skip>(arr, counts, num_threads, unit_weight, errors, outcome);
  const bool no_memory = outcome.scratch_failed || errors.failed();
  if (!no_memory && !outcome.bin_out_of_range.is_set()) return;
  if (no_memory) {
    region_error serial_errors;
    histogram_outcome serial;
    histogram<out_of_range::skip>(arr, counts, 1, unit_weight, serial_errors, serial);
  }
  PyGILState_STATE g = PyGILState_Ensure();
  char context[128];
  std::snprintf(context, sizeof context, "%s.bin_count_nogil", qualified_name());
  if (no_memory) {
    if (!errors.take()) PyErr_NoMemory();
    report_unraisable(context);
  }
  if (outcome.bin_out_of_range.is_set()) {
    PyErr_SetString(PyExc_ValueError, "arr holds a bin number outside [0, len(counts))");
    report_unraisable(context);
  }
  PyGILState_Release(g);
}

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
