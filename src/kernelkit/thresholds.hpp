// Per-row tests of CSR matrices and count vectors: row sums at a threshold,
// stored-entry counts and their threshold flags, and the zero-column test.
// Each output element depends on its own row only, so every path and team
// size gives the same result.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"

namespace sorvel::kernelkit {
namespace {

// Defined with the native table entries.
template <typename Index>
thread_range get_thread_offset(view<const Index> indptr, uint32_t thread_index,
                               uint32_t num_threads);

// ---------------------------------------------------------------------------
// Row sums at a threshold. Integer rows are summed in 64 bits (wrapping only
// past 64 bits) and compared with the threshold as a 64-bit number, so int32
// data cannot wrap into a wrong mask; float rows are summed in their own type
// over interleaved lanes, the same way on every path.

template <typename Value> struct row_sum {
  static_assert(std::is_arithmetic_v<Value>);
  using type = std::conditional_t<std::is_floating_point_v<Value>, Value,
                                  std::conditional_t<std::is_signed_v<Value>, int64_t, uint64_t>>;

  static type threshold(uint32_t t) { return type(t); }  // exact, or nearest float

  static type of(const Value* x, uint64_t n) {
    if constexpr (std::is_floating_point_v<Value>) {
      constexpr uint64_t lanes = 64 / sizeof(Value);
      Value acc[lanes] = {};
      uint64_t i = 0;
      for (; i + lanes <= n; i += lanes)
        for (uint64_t j = 0; j < lanes; ++j) acc[j] = acc[j] + x[i + j];
      for (uint64_t j = 0; i < n; ++i, ++j) acc[j] = acc[j] + x[i];
      for (uint64_t width = lanes / 2; width >= 1; width /= 2)
        for (uint64_t j = 0; j < width; ++j) acc[j] = acc[j] + acc[j + width];
      return acc[0];
    } else {
      uint64_t sum = 0;  // unsigned, so wrapping past 64 bits is defined
      for (uint64_t i = 0; i < n; ++i) sum += uint64_t(type(x[i]));
      return type(sum);
    }
  }
};

// True if every row that holds entries ends within data. Checked over the
// shares before anything is written, so a refused call leaves output as it
// was; one read of indptr, little next to the pass over the values.
template <typename Index>
bool rows_within_data(const Index* indptr, uint64_t num_major, uint64_t data_size, uint32_t T) {
  using U = std::make_unsigned_t<Index>;
  shared_flag outside;
  auto check = [&](uint64_t lo, uint64_t hi) {
    bool ok = true;
    for (uint64_t i = lo; i < hi; ++i) {
      const uint64_t a = U(indptr[i]), b = U(indptr[i + 1]);
      ok &= b <= a || b <= data_size;
    }
    if (!ok) outside.set();
  };
  if (T <= 1) {
    check(0, num_major);
  } else {
    nogil unlocked;
    run_shares(T, [&](uint32_t s) {
      const chunk c = chunk_range(num_major, T, s);
      check(c.lo, c.hi);
    });
  }
  return !outside.is_set();
}

// Marks rows [lo, hi), whose ends rows_within_data() has checked.
template <typename Value, typename Index>
void threshold_rows(const Value* data, const Index* indptr, uint64_t lo, uint64_t hi,
                    typename row_sum<Value>::type threshold, char* output) {
  using U = std::make_unsigned_t<Index>;
  for (uint64_t i = lo; i < hi; ++i) {
    const uint64_t a = U(indptr[i]), b = U(indptr[i + 1]);
    const typename row_sum<Value>::type sum = b > a ? row_sum<Value>::of(data + a, b - a) : 0;
    output[i] = sum >= threshold;
  }
}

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
  const uint64_t num_major = output.size();
  if (num_major == 0) Py_RETURN_NONE;
  // The serial loop counts rows by output, the shares by indptr: they must agree.
  if (indptr.size() != num_major + 1) return value_error("len(indptr) must be len(output) + 1");
  const auto t = row_sum<Value>::threshold(threshold);
  // Row ranges are 32-bit positions; more rows than that go serially.
  const uint32_t T =
      num_major > UINT32_MAX ? 1 : uint32_t(std::min<uint64_t>(num_major, num_threads));
  if (!rows_within_data(indptr.data(), num_major, data.size(), T))
    return value_error("indptr holds a position outside data");
  if (T <= 1) {
    threshold_rows(data.data(), indptr.data(), 0, num_major, t, output.data());
  } else {
    const view<const Index> rows{indptr.data(), indptr.size()};
    nogil unlocked;
    run_shares(T, [&](uint32_t s) {
      const thread_range r = get_thread_offset<Index>(rows, s, T);
      threshold_rows(data.data(), indptr.data(), r.start, r.end, t, output.data());
    });
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Stored-entry counts and threshold flags: output[i] from input element i
// (and i + 1), serially below two threads' worth of work, otherwise one
// contiguous block of i per share.

template <typename Block> void per_element(uint64_t n, uint32_t num_threads, const Block& block) {
  const uint64_t T = std::min<uint64_t>(n, num_threads);
  if (T <= 1) {
    block(0, n);
    return;
  }
  nogil unlocked;
  run_shares(uint32_t(T), [&](uint32_t t) {
    const chunk c = chunk_range(n, uint32_t(T), t);
    block(c.lo, c.hi);
  });
}

// The difference indptr[i + 1] - indptr[i], wrapping in the index width.
template <typename Index> Index row_difference(const Index* indptr, uint64_t i) {
  using U = std::make_unsigned_t<Index>;
  return Index(U(indptr[i + 1]) - U(indptr[i]));
}

// The loops take their pointers as restrict parameters: a one-byte store
// could otherwise alias everything and keep them from vectorising.
template <typename Index>
void flag_rows(const Index* __restrict indptr, Index threshold, char* __restrict out, uint64_t lo,
               uint64_t hi) {
  for (uint64_t i = lo; i < hi; ++i) out[i] = row_difference(indptr, i) >= threshold;
}

template <typename Count>
void flag_elements(const Count* __restrict nnz, Count threshold, char* __restrict out, uint64_t lo,
                   uint64_t hi) {
  for (uint64_t i = lo; i < hi; ++i) out[i] = nnz[i] >= threshold;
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
  if (!holds(indptr, n + 1, "indptr", "len(output) + 1")) return nullptr;
  const Index* p = indptr.data();
  uint32_t* out = output.data();
  per_element(n, num_threads, [=](uint64_t lo, uint64_t hi) {
    for (uint64_t i = lo; i < hi; ++i) out[i] = uint32_t(row_difference(p, i));
  });
  Py_RETURN_NONE;
}

constexpr auto getnnz_at_least_threshold_csr_sig = make_signature(
    "getnnz_at_least_threshold_csr", "indptr", "threshold", "output", "num_threads");

template <typename Index>
PyObject* getnnz_at_least_threshold_csr(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Index> indptr;
  Index threshold;
  array<char> output;
  uint32_t num_threads;
  if (!bind(getnnz_at_least_threshold_csr_sig, args, nargsf, kwnames, indptr, threshold, output,
            num_threads))
    return nullptr;
  const uint64_t n = output.size();
  if (n == 0) Py_RETURN_NONE;
  if (!holds(indptr, n + 1, "indptr", "len(output) + 1")) return nullptr;
  const Index* p = indptr.data();
  char* out = output.data();
  const Index t = threshold;
  per_element(n, num_threads, [=](uint64_t lo, uint64_t hi) { flag_rows(p, t, out, lo, hi); });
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
  if (!holds(nnz, n, "nnz", "output")) return nullptr;
  const Count* x = nnz.data();
  char* out = output.data();
  const Count t = threshold;
  per_element(n, num_threads, [=](uint64_t lo, uint64_t hi) { flag_elements(x, t, out, lo, hi); });
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Zero-column test: columns in order, each walked down until its first
// nonzero element, stopping at the first column that has none. Floats count
// as zero when neither above nor below 0, so -0.0 and NaN are zero.

template <typename Value> bool is_zero(Value v) {
  if constexpr (std::is_floating_point_v<Value>) return !(v > 0) && !(v < 0);
  else return v == 0;
}

constexpr auto has_all_zero_columns_sig = make_signature("has_all_zero_columns", "X");

template <typename Value>
PyObject* has_all_zero_columns(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Value, 2> X;
  if (!bind(has_all_zero_columns_sig, args, nargsf, kwnames, X)) return nullptr;
  const uint64_t rows = X.shape(0), cols = X.shape(1);
  if (cols == 0) Py_RETURN_FALSE;
  const Value* x = X.data();
  for (uint64_t j = 0; j < cols; ++j) {
    uint64_t i = 0;
    while (i < rows && is_zero(x[i * cols + j])) ++i;
    if (i == rows) Py_RETURN_TRUE;
  }
  Py_RETURN_FALSE;
}

}  // namespace
}  // namespace sorvel::kernelkit
