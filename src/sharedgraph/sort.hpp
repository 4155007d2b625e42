// The sort of a cell's candidates: a least-significant-digit radix sort by
// bytes for cell numbers, since a comparison sort of a few hundred values
// mispredicts where the radix passes do not branch on the data.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace sorvel::sharedgraph {
namespace {

// Sorts cell numbers below 2^bits ascending: least-significant-digit radix
// sort by bytes through `spare` (room for n), short lists by insertion.
// Branch-free where a comparison sort of a few hundred values mispredicts.
void sort_cells(uint32_t* a, size_t n, uint32_t bits, uint32_t* spare) {
  if (n <= 32) {
    for (size_t i = 1; i < n; ++i) {
      const uint32_t v = a[i];
      size_t j = i;
      for (; j > 0 && a[j - 1] > v; --j) a[j] = a[j - 1];
      a[j] = v;
    }
    return;
  }
  const uint32_t passes = (bits + 7) / 8;
  uint32_t count[4][256] = {};
  for (size_t i = 0; i < n; ++i)
    for (uint32_t d = 0; d < passes; ++d) ++count[d][(a[i] >> (8 * d)) & 255];
  uint32_t* from = a;
  uint32_t* to = spare;
  for (uint32_t d = 0; d < passes; ++d) {
    if (count[d][(from[0] >> (8 * d)) & 255] == n) continue;  // one digit value: already in order
    uint32_t sum = 0;
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t c = count[d][b];
      count[d][b] = sum;
      sum += c;
    }
    for (size_t i = 0; i < n; ++i) to[count[d][(from[i] >> (8 * d)) & 255]++] = from[i];
    std::swap(from, to);
  }
  if (from != a) std::copy_n(from, n, a);
}

}  // namespace
}  // namespace sorvel::sharedgraph
