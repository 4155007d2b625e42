// The reads of fixed-size data: the large fixed arrays, in pieces claimed by
// every thread, and the chunks, each share reading the caller's range of them
// to the caller's addresses. They run last, after the strings, so that a file
// whose strings are refused leaves the caller's memory as it was.
#pragma once

#include <cstdint>

#include "hdf5/plan.hpp"
#include "hdf5/pread.hpp"
#include "hdf5/region.hpp"

namespace sorvel::hdf5 {
namespace {

void fixed_region(plan& p, const read_context& c) {
  const uint32_t T = p.num_threads;
  uint64_t work = 0;
  for (size_t i = 0; i < p.large_fixed_file_offsets.size(); ++i) work += p.large_fixed.size(i);
  for (uint64_t j = p.chunk_thread_boundaries[0]; j < p.chunk_thread_boundaries[T]; ++j)
    work += p.chunk_byte_sizes[j];
  run_region(T, work, bytes_per_thread, [&](uint32_t t) {
    if (c.stopped()) return;
    blocks::block k;
    while (p.pieces.claim(k)) {
      pread_all(c, p.large_fixed.data(k.part) + k.lo, k.hi - k.lo, p.large_fixed_file_offsets[k.part] + k.lo);
      if (c.stopped()) return;
    }
    for (uint64_t j = p.chunk_thread_boundaries[t]; j < p.chunk_thread_boundaries[t + 1]; ++j) {
      pread_all(c, reinterpret_cast<uint8_t*>(uintptr_t(p.chunk_destinations[j])),
                p.chunk_byte_sizes[j], p.chunk_file_offsets[j]);
      if (c.stopped()) return;
    }
  });
}

}  // namespace
}  // namespace sorvel::hdf5
