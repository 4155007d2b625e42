// Parallel gathers: output[i] = input[indices[i]] for elements (1-D) or rows
// (2-D), one contiguous block of i per share. Every position is checked
// against the input before anything is copied; the first position out of
// range (in the order of `indices`) is raised as numpy names it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/parallel.hpp"

namespace sorvel::kernelkit {
namespace {

// Positions widen with their sign, so a negative one is out of range.
template <typename Pos> uint64_t position(Pos p) {
  if constexpr (std::is_signed_v<Pos>) return uint64_t(int64_t(p));
  else return uint64_t(p);
}

// Offers the first i of [lo, hi) whose position is not below `size`, a block
// at a time so the test stays vectorised.
template <typename Pos>
void check_range(const Pos* indices, uint64_t lo, uint64_t hi, uint64_t size, first_failure& bad) {
  constexpr uint64_t block = 2048;
  for (uint64_t b = lo; b < hi; b += block) {
    const uint64_t e = std::min(hi, b + block);
    bool inside = true;
    for (uint64_t i = b; i < e; ++i) inside &= position(indices[i]) < size;
    if (!inside) [[unlikely]] {
      // Looked for again within the block: another thread may have written
      // it back in range since.
      uint64_t i = b;
      while (i < e && position(indices[i]) < size) ++i;
      if (i < e) {
        bad.offer(i);
        return;
      }
    }
  }
}

// Every position is checked in a pass of its own before the gather, so a
// refused call leaves output_arr as it was. copy(lo, hi) gathers [lo, hi),
// checking each position again where it reads it (another thread may have
// written `indices` since): it stops at the first one out of range, which
// raises as the check pass would, and returns where it stopped (hi when it
// did not).
template <typename Pos, typename Copy>
PyObject* run_gather(const Pos* indices, uint64_t n, uint64_t size, uint32_t num_threads,
                     const Copy& copy) {
  first_failure bad;
  {
    const uint32_t T = num_threads ? num_threads : uint32_t(std::max(1, omp_get_max_threads()));
    // Shares beyond the positions would get none.
    const uint32_t S = uint32_t(std::min<uint64_t>(T, n));
    nogil unlocked;
    run_shares(S, [&](uint32_t t) {
      const chunk c = chunk_range(n, S, t);
      check_range(indices, c.lo, c.hi, size, bad);
    });
    if (!bad.any())
      run_shares(S, [&](uint32_t t) {
        const chunk c = chunk_range(n, S, t);
        const uint64_t stop = copy(c.lo, c.hi);
        if (stop < c.hi) [[unlikely]] bad.offer(stop);
      });
  }
  if (bad.any()) {
    const Pos p = indices[bad.index()];
    if constexpr (std::is_signed_v<Pos>)
      PyErr_Format(PyExc_IndexError, "index %lld is out of bounds for axis 0 with size %llu",
                   (long long)p, (unsigned long long)size);
    else
      PyErr_Format(PyExc_IndexError, "index %llu is out of bounds for axis 0 with size %llu",
                   (unsigned long long)p, (unsigned long long)size);
    return nullptr;
  }
  Py_RETURN_NONE;
}

// out[i] = in[pos[i]] for i in [lo, hi) while pos[i] lies below `size`;
// where it stopped. The pointers come in as arguments, so the loop keeps them
// in registers.
template <typename Value, typename Pos>
uint64_t gather_element_run(const Value* in, uint64_t size, const Pos* pos, Value* out, uint64_t lo,
                            uint64_t hi) {
  for (uint64_t i = lo; i < hi; ++i) {
    const uint64_t p = position(pos[i]);
    if (p >= size) [[unlikely]] return i;
    out[i] = in[p];
  }
  return hi;
}

// Element gather: out[i] = in[pos[i]] for i < n, positions below `size`.
template <typename Value, typename Pos>
PyObject* gather_elements(const Value* in, uint64_t size, const Pos* pos, uint64_t n, Value* out,
                          uint32_t num_threads) {
  return run_gather(pos, n, size, num_threads, [=](uint64_t lo, uint64_t hi) {
    return gather_element_run(in, size, pos, out, lo, hi);
  });
}

// Row gather: row i of out (out_cols wide) takes row pos[i] of in (rows x
// cols) in its first cols elements.
template <typename Value, typename Pos>
PyObject* gather_rows(const Value* in, uint64_t rows, uint64_t cols, const Pos* pos, uint64_t n,
                      Value* out, uint64_t out_cols, uint32_t num_threads) {
  const size_t row_bytes = cols * sizeof(Value);
  return run_gather(pos, n, rows, num_threads, [=](uint64_t lo, uint64_t hi) {
    for (uint64_t i = lo; i < hi; ++i) {
      const uint64_t p = position(pos[i]);
      if (p >= rows) [[unlikely]] return i;
      std::memcpy(out + i * out_cols, in + p * cols, row_bytes);
    }
    return hi;
  });
}

}  // namespace
}  // namespace sorvel::kernelkit
