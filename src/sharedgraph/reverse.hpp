// The reversed neighbor table: for every cell, the cells whose rows list it,
// once per occurrence and in increasing order of the listing cell. Built on
// the calling thread in three steps (count, offsets, fill); the counting step
// is also where every neighbor index of the table is checked, and where the
// table is copied into the call's own storage: another thread may write the
// caller's table while the call runs, so every later step reads the checked
// copy, never the caller's table again.
#pragma once

#include <cstdint>

namespace sorvel::sharedgraph {
namespace {

// Counts the listings of every cell into counts (n + 1 zeros) and copies the
// `total` entries into `own` as it checks them. False at the first entry, in
// row-major order, that is not below n.
inline bool count_listings(const uint32_t* neighbors, uint64_t total, uint32_t n, uint64_t* counts,
                           uint32_t* own) {
  for (uint64_t e = 0; e < total; ++e) {
    const uint32_t k = neighbors[e];
    if (k >= n) return false;
    own[e] = k;
    ++counts[k];
  }
  return true;
}

// Turns the counts into offsets and fills indices (n * K entries) row by row
// from the checked copy of the table, so each cell's listers ascend. Every
// offset runs past its group while it is filled and is moved back one cell
// afterwards.
inline void fill_reversed(const uint32_t* neighbors, uint32_t n, uint64_t K, uint64_t* indptr,
                          uint32_t* indices) {
  uint64_t sum = 0;
  for (uint32_t c = 0; c < n; ++c) {
    const uint64_t count = indptr[c];
    indptr[c] = sum;
    sum += count;
  }
  indptr[n] = sum;
  for (uint32_t i = 0; i < n; ++i)
    for (uint64_t j = 0; j < K; ++j) indices[indptr[neighbors[uint64_t(i) * K + j]]++] = i;
  for (uint32_t c = n; c > 0; --c) indptr[c] = indptr[c - 1];
  indptr[0] = 0;
}

}  // namespace
}  // namespace sorvel::sharedgraph
