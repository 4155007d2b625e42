// Horizontal stacking of CSR matrices with the same rows: row r of the result
// holds row r of every input in list order, column indices shifted by each
// input's column offset. Every input's arrays are checked and its indptr
// copied once into the call's own storage, where the rows are walked (with
// int32 indices, the shifted columns too) before anything is written. The
// copy then trusts those runs, which no other thread can change, and writes
// at row offsets kept in the call's storage too: the caller's indptr is only
// ever written.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <numpy/arrayobject.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "core/binding.hpp"
#include "core/parallel.hpp"
#include "kernelkit/listargs.hpp"

namespace sorvel::kernelkit {
namespace {

template <typename Index, typename Value> struct csr_inputs {
  // The caller's arrays. Data are moved as bytes only, so they are kept as
  // bytes: they need not be aligned to their elements.
  std::vector<const char*> data;
  std::vector<const Index*> indices, indptr;
  // indptr[0] and indptr[num_major] as take_matrix() read and checked them.
  std::vector<Index> start, end;
  // Entries [0, rows] of every indptr, input k's from k * stride on, ends as
  // checked: what the checks and the copy read.
  scratch<Index> runs;
  uint64_t stride = 0;

  bool reserve(size_t n) {
    try {
      data.reserve(n);
      indices.reserve(n);
      indptr.reserve(n);
      start.reserve(n);
      end.reserve(n);
      return true;
    } catch (const std::bad_alloc&) {
      memory_error("the stacking plan");
      return false;
    }
  }
  size_t size() const { return data.size(); }

  // Room for the copies of `rows` rows; false with MemoryError set.
  bool allocate_runs(uint64_t rows) {
    stride = rows + 1;
    uint64_t n;
    if (__builtin_mul_overflow(uint64_t(size()), stride, &n))
      return memory_error("the copies of indptr", size(), stride * sizeof(Index));
    return runs.allocate(n);
  }
  Index* runs_of(size_t k) { return runs.data() + k * stride; }
  const Index* runs_of(size_t k) const { return runs.data() + k * stride; }

  // Copies entries [lo, hi) of every indptr (hi <= stride).
  void copy_runs(uint64_t lo, uint64_t hi) {
    for (size_t k = 0; k < size(); ++k)
      std::memcpy(runs_of(k) + lo, indptr[k] + lo, (hi - lo) * sizeof(Index));
  }
  // Puts back the checked ends, once copy_runs() has covered [0, stride).
  void set_ends() {
    for (size_t k = 0; k < size(); ++k) {
      runs_of(k)[0] = start[k];
      runs_of(k)[stride - 1] = end[k];
    }
  }

  // Stored entries of row r over all inputs.
  uint64_t row_count(uint64_t r) const {
    uint64_t n = 0;
    for (size_t k = 0; k < size(); ++k) {
      const Index* p = runs_of(k);
      n += uint64_t(p[r + 1] - p[r]);
    }
    return n;
  }

  // Copies row r of every input to positions from `at` on.
  void copy_row(uint64_t r, const Index* offsets, Value* out_data, Index* out_indices,
                uint64_t at) const {
    using U = std::make_unsigned_t<Index>;
    for (size_t k = 0; k < size(); ++k) {
      const Index* p = runs_of(k);
      const Index start = p[r];
      const uint64_t n = uint64_t(p[r + 1] - start);
      std::memcpy(out_data + at, data[k] + uint64_t(start) * sizeof(Value), n * sizeof(Value));
      const Index* from = indices[k] + start;
      Index* to = out_indices + at;
      if (k == 0) {
        std::memcpy(to, from, n * sizeof(Index));
      } else {
        const U shift = U(offsets[k]);
        for (uint64_t j = 0; j < n; ++j) to[j] = Index(U(from[j]) + shift);
      }
      at += n;
    }
  }
};

// The outputs, which take_matrix() compares with every input array: the
// copy would read what it overwrites.
struct stacked_outputs {
  std::array<byte_range, 3> ranges;
  static constexpr const char* names[3] = {"data", "indices", "indptr"};
};

// Fetches matrix k's data, indices and indptr, checks them and keeps them
// alive; adds its stored entries to `total`.
template <typename Index, typename Value>
bool take_matrix(PyObject* matrix, Py_ssize_t k, uint32_t num_major, csr_inputs<Index, Value>& in,
                 held_references& held, uint64_t& total, const stacked_outputs& out) {
  constexpr const char* index_dtype = sizeof(Index) == 4 ? "int32" : "int64";
  constexpr const char* value_dtype =
      sizeof(Value) == 4 ? "a 4-byte integer or float type" : "an 8-byte integer or float type";
  PyArrayObject* arrays[3];
  const char* attributes[3] = {"data", "indices", "indptr"};
  for (int i = 0; i < 3; ++i) {
    PyObject* obj = PyObject_GetAttrString(matrix, attributes[i]);
    if (!obj) return false;
    held.keep(obj);
    if (!PyArray_Check(obj)) return cannot_convert(obj, PyArray_Type);
    arrays[i] = reinterpret_cast<PyArrayObject*>(obj);
  }
  char what[48];
  std::snprintf(what, sizeof what, "arrays[%zd].data", k);
  if (!check_raw_1d<Value, element_rule::bits>(arrays[0], what, value_dtype)) return false;
  std::snprintf(what, sizeof what, "arrays[%zd].indices", k);
  if (!check_raw_1d<Index, element_rule::ints>(arrays[1], what, index_dtype)) return false;
  std::snprintf(what, sizeof what, "arrays[%zd].indptr", k);
  if (!check_raw_1d<Index, element_rule::ints>(arrays[2], what, index_dtype)) return false;
  const Index* indptr = reinterpret_cast<const Index*>(PyArray_DATA(arrays[2]));
  if (uint64_t(PyArray_DIM(arrays[2], 0)) < uint64_t(num_major) + 1) {
    PyErr_Format(PyExc_ValueError, "arrays[%zd].indptr is shorter than num_major + 1", k);
    return false;
  }
  const Index start = indptr[0], end = indptr[num_major];
  if (start < 0 || end < start) {
    PyErr_Format(PyExc_ValueError, "arrays[%zd].indptr starts below 0 or ends below its start", k);
    return false;
  }
  if (uint64_t(end) > uint64_t(PyArray_DIM(arrays[0], 0)) ||
      uint64_t(end) > uint64_t(PyArray_DIM(arrays[1], 0))) {
    PyErr_Format(PyExc_ValueError, "arrays[%zd].indptr[num_major] lies outside its data or indices",
                 k);
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    const byte_range r{static_cast<const char*>(PyArray_DATA(arrays[i])),
                       size_t(PyArray_NBYTES(arrays[i]))};
    for (int o = 0; o < 3; ++o)
      if (share_memory(r, out.ranges[o])) {
        PyErr_Format(PyExc_ValueError, "arrays[%zd].%s and %s overlap in memory", k, attributes[i],
                     stacked_outputs::names[o]);
        return false;
      }
  }
  total += uint64_t(end - start);
  in.data.push_back(static_cast<const char*>(PyArray_DATA(arrays[0])));
  in.indices.push_back(reinterpret_cast<const Index*>(PyArray_DATA(arrays[1])));
  in.indptr.push_back(indptr);
  in.start.push_back(start);
  in.end.push_back(end);
  return true;
}

// Checks rows [lo, hi) of every input's copied runs before anything is
// written: the lowest k whose indptr falls there goes to `falling`; with int32
// indices, the lowest k >= 1 with a column that offsets[k] shifts out of the
// int32 range goes to `shifted_out`. A run of rows that does not fall lies
// within the input's entries [indptr[0], indptr[num_major]] unless some other
// row falls; when none falls, every run lies there, within data and indices.
template <typename Index, typename Value>
void check_rows(const csr_inputs<Index, Value>& in, const Index* offsets, uint64_t num_major,
                uint64_t lo, uint64_t hi, first_failure& falling, first_failure& shifted_out) {
  for (size_t k = 0; k < in.size() && k < falling.index(); ++k) {
    const Index* p = in.runs_of(k);
    bool falls = false;
    for (uint64_t r = lo; r < hi; ++r) falls |= p[r + 1] < p[r];
    if (falls) {
      falling.offer(k);
      return;
    }
    if constexpr (sizeof(Index) == 4) {
      if (k == 0 || k >= shifted_out.index()) continue;
      const Index a = p[lo], b = p[hi];
      if (a < p[0] || b > p[num_major]) continue;  // another run falls
      const Index* col = in.indices[k];
      Index smallest = std::numeric_limits<Index>::max(), largest = std::numeric_limits<Index>::min();
      for (Index j = a; j < b; ++j) {
        smallest = std::min(smallest, col[j]);
        largest = std::max(largest, col[j]);
      }
      const int64_t shift = offsets[k];
      if (a < b && (shift + largest > std::numeric_limits<Index>::max() ||
                    shift + smallest < std::numeric_limits<Index>::min()))
        shifted_out.offer(k);
    }
  }
}

// Takes every matrix of `list` into `in`, kept alive by `held`, and gives
// their stored entries in `total`.
template <typename Index, typename Value>
bool take_matrices(PyObject* list, uint32_t num_major, const stacked_outputs& outputs,
                   csr_inputs<Index, Value>& in, held_references& held, uint64_t& total) {
  const Py_ssize_t num_arrays = PyList_GET_SIZE(list);
  if (!in.reserve(size_t(num_arrays)) || !held.reserve(3 * size_t(num_arrays) + 1)) return false;
  // Attribute lookups may run code that changes the list: walk a hold of it.
  held.keep(Py_NewRef(list));
  total = 0;
  for (Py_ssize_t k = 0; k < num_arrays; ++k) {
    if (k >= PyList_GET_SIZE(list)) return value_error("arrays changed while it was read");
    owned matrix(Py_NewRef(PyList_GET_ITEM(list, k)));
    if (!take_matrix(matrix.get(), k, num_major, in, held, total, outputs)) return false;
  }
  return true;
}

// Raises the first fault in the order of the list, falling rows before
// columns; false when there is none.
inline bool refuse_stacking(const first_failure& falling, const first_failure& shifted_out) {
  if (falling.any()) {
    PyErr_Format(PyExc_ValueError, "arrays[%llu].indptr decreases",
                 (unsigned long long)falling.index());
    return true;
  }
  if (shifted_out.any()) {
    const unsigned long long k = shifted_out.index();
    PyErr_Format(PyExc_ValueError,
                 "arrays[%llu].indices shifted by offsets[%llu] leaves the int32 range; use "
                 "int64 indices",
                 k, k);
    return true;
  }
  return false;
}

// Copies every input's indptr, checks the rows of the copies, then writes the
// stacked matrix; false with the fault raised and nothing written when a
// check fails.
template <typename Index, typename Value>
bool stack_csr(csr_inputs<Index, Value>& in, const Index* shift, uint64_t rows, Value* out_data,
               Index* out_indices, Index* out_indptr, uint32_t num_threads) {
  if (!in.allocate_runs(rows)) return false;
  first_failure falling, shifted_out;
  if (num_threads == 1) {
    in.copy_runs(0, rows + 1);
    in.set_ends();
    check_rows(in, shift, rows, 0, rows, falling, shifted_out);
    if (refuse_stacking(falling, shifted_out)) return false;
    out_indptr[0] = 0;
    uint64_t at = 0;
    for (uint64_t r = 0; r < rows; ++r) {
      in.copy_row(r, shift, out_data, out_indices, at);
      at += in.row_count(r);
      out_indptr[r + 1] = Index(at);
    }
    return true;
  }
  // Rows are split by count; shares beyond the rows would get none.
  const uint32_t T = num_threads ? num_threads : uint32_t(std::max(1, omp_get_max_threads()));
  const uint32_t S = uint32_t(std::min<uint64_t>(T, std::max<uint64_t>(rows, 1)));
  // Where each row starts in the outputs, 0 ... total.
  scratch<uint64_t> row_start;
  if (!row_start.allocate(rows + 1)) return false;
  {
    nogil unlocked;
    run_shares(S, [&](uint32_t t) {
      const chunk c = chunk_range(rows + 1, S, t);
      in.copy_runs(c.lo, c.hi);
    });
    in.set_ends();
    run_shares(S, [&](uint32_t t) {
      const chunk c = chunk_range(rows, S, t);
      check_rows(in, shift, rows, c.lo, c.hi, falling, shifted_out);
    });
  }
  if (refuse_stacking(falling, shifted_out)) return false;
  nogil unlocked;
  run_shares(S, [&](uint32_t t) {
    const chunk c = chunk_range(rows, S, t);
    for (uint64_t r = c.lo; r < c.hi; ++r) row_start[r + 1] = in.row_count(r);
  });
  row_start[0] = 0;
  out_indptr[0] = 0;
  for (uint64_t r = 0; r < rows; ++r) {
    row_start[r + 1] += row_start[r];
    out_indptr[r + 1] = Index(row_start[r + 1]);
  }
  run_shares(S, [&](uint32_t t) {
    const chunk c = chunk_range(rows, S, t);
    for (uint64_t r = c.lo; r < c.hi; ++r)
      in.copy_row(r, shift, out_data, out_indices, row_start[r]);
  });
  return true;
}

}  // namespace
}  // namespace sorvel::kernelkit
