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

// Marks rows [lo, hi). Their ends passed rows_within_data(), but another
// thread may have written indptr since: each end is checked again where the
// row is read, a row outside data counts as empty and the result is false.
template <typename Value, typename Index>
bool threshold_rows(const Value* data, uint64_t data_size, const Index* indptr, uint64_t lo,
                    uint64_t hi, typename row_sum<Value>::type threshold, char* output) {
  using U = std::make_unsigned_t<Index>;
  bool inside = true;
  for (uint64_t i = lo; i < hi; ++i) {
    const uint64_t a = U(indptr[i]), b = U(indptr[i + 1]);
    const bool held = b <= data_size;
    inside &= b <= a || held;
    const typename row_sum<Value>::type sum =
        b > a && held ? row_sum<Value>::of(data + a, b - a) : 0;
    output[i] = sum >= threshold;
  }
  return inside;
}

// Marks every row over T shares of rows (serially for T <= 1); the row ends
// must have passed rows_within_data(). False when some row's end no longer
// lies within data (then `output` holds what the rows read gave).
template <typename Value, typename Index>
bool threshold_csr(const Value* data, uint64_t data_size, view<const Index> indptr,
                   uint64_t num_major, typename row_sum<Value>::type threshold, char* output,
                   uint32_t T) {
  if (T <= 1) return threshold_rows(data, data_size, indptr.data, 0, num_major, threshold, output);
  shared_flag outside;
  nogil unlocked;
  run_shares(T, [&](uint32_t s) {
    const thread_range r = get_thread_offset<Index>(indptr, s, T);
    if (!threshold_rows(data, data_size, indptr.data, r.start, r.end, threshold, output))
      outside.set();
  });
  return !outside.is_set();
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

// out[i] = indptr[i + 1] - indptr[i] for i < n.
template <typename Index>
void row_counts(const Index* indptr, uint32_t* out, uint64_t n, uint32_t num_threads) {
  per_element(n, num_threads, [=](uint64_t lo, uint64_t hi) {
    for (uint64_t i = lo; i < hi; ++i) out[i] = uint32_t(row_difference(indptr, i));
  });
}

// out[i] = indptr[i + 1] - indptr[i] >= threshold for i < n.
template <typename Index>
void flag_row_counts(const Index* indptr, Index threshold, char* out, uint64_t n,
                     uint32_t num_threads) {
  per_element(n, num_threads,
              [=](uint64_t lo, uint64_t hi) { flag_rows(indptr, threshold, out, lo, hi); });
}

// out[i] = nnz[i] >= threshold for i < n.
template <typename Count>
void flag_counts(const Count* nnz, Count threshold, char* out, uint64_t n, uint32_t num_threads) {
  per_element(n, num_threads,
              [=](uint64_t lo, uint64_t hi) { flag_elements(nnz, threshold, out, lo, hi); });
}

// ---------------------------------------------------------------------------
// Zero-column test: columns in order, each walked down until its first
// nonzero element, stopping at the first column that has none. Floats count
// as zero when neither above nor below 0, so -0.0 and NaN are zero.

template <typename Value> bool is_zero(Value v) {
  if constexpr (std::is_floating_point_v<Value>) return !(v > 0) && !(v < 0);
  else return v == 0;
}

// True if some column of the rows x cols matrix x holds only zeros.
template <typename Value> bool has_zero_column(const Value* x, uint64_t rows, uint64_t cols) {
  for (uint64_t j = 0; j < cols; ++j) {
    uint64_t i = 0;
    while (i < rows && is_zero(x[i * cols + j])) ++i;
    if (i == rows) return true;
  }
  return false;
}

}  // namespace
}  // namespace sorvel::kernelkit
