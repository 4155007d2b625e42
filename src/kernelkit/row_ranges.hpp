// Thread row ranges: contiguous major-axis ranges holding about nnz / T
// stored entries each, found by binary search so every share computes its own.
//
// Published in the native function table for every module that splits a
// compressed matrix over threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "core/natives.hpp"

namespace sorvel::kernelkit {
namespace {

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

// The points ascend with t over an indptr that holds still; one that another
// thread writes meanwhile may give any, so a range never ends before it
// starts and the table never falls.
template <typename Index>
thread_range get_thread_offset(view<const Index> indptr, uint32_t thread_index, uint32_t num_threads) {
  const split<Index> s(indptr, num_threads);
  const uint32_t start = thread_index == 0 ? 0u : s.point(thread_index);
  const uint32_t end = thread_index == num_threads - 1 ? s.n : s.point(thread_index + 1);
  return {start, std::max(start, end)};
}

template <typename Index>
void get_thread_offsets(view<const Index> indptr, uint32_t* thread_offsets, uint32_t num_threads) {
  const split<Index> s(indptr, num_threads);
  uint32_t point = 0;
  thread_offsets[0] = 0;
  for (uint32_t t = 1; t < num_threads; ++t) thread_offsets[t] = point = std::max(point, s.point(t));
  thread_offsets[num_threads] = s.n;
}

}  // namespace
}  // namespace sorvel::kernelkit
