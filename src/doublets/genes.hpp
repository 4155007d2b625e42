// Gene choice: the genes whose detection rate is closest to one half, the
// ones that split the cells most evenly and so say most about co-detection.
//
// A bounded max-heap keyed by the distance from one half keeps the best K
// while the genes stream past once; the heap's tie rule (kernelkit's) decides
// which of equally distant genes stay, so the choice is fixed for given
// counts.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/natives.hpp"

namespace sorvel::doublets {
namespace {

// Keeps in genes[0, K) the K genes whose detection rate is closest to one
// half; keys holds their distances, a max-heap, so the worst kept gene is at
// the root.
inline void keep_nearest_half(const uint32_t* counts, uint32_t G, uint64_t N, uint32_t K,
                              uint32_t* genes, float* keys) {
  constexpr float largest = std::numeric_limits<float>::max();
  std::fill_n(keys, K, largest);
  float worst = largest;
  const float inverse_num_cells = 1.0f / float(N);
  for (uint32_t g = 0; g < G; ++g) {
    const float distance = std::fabs(std::fma(float(counts[g]), inverse_num_cells, -0.5f));
    if (distance >= worst) continue;  // a tie with the worst kept gene does not enter
    bound::max_heap_replace_top(genes, keys, g, distance, K);
    worst = keys[0];
  }
}

// Drops from the heap genes[0, K) the genes detected in no cell or in every
// cell and sorts the rest; returns how many remain.
inline uint32_t drop_uninformative(const uint32_t* counts, uint64_t N, uint32_t K, uint32_t* genes,
                                   float* keys) {
  auto uninformative = [&](uint32_t g) {
    const uint64_t c = counts[g];
    return c == 0 || c == N;
  };
  // Below 2^22 cells these genes have the largest distances, so they are at
  // the top of the heap.
  uint32_t n = K;
  while (uninformative(genes[0])) {
    bound::max_heap_pop(genes, keys, n);
    if (--n == 0) return 0;
  }
  // With more cells a gene detected everywhere can rank below informative
  // ones (its distance rounds under 0.5); drop any left.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (uninformative(genes[i])) continue;
    genes[kept] = genes[i];
    keys[kept] = keys[i];
    ++kept;
  }
  std::sort(genes, genes + kept);
  return kept;
}

// The chosen genes in genes[0, n), ascending; returns n, 0 when no gene is
// informative. Needs 1 <= K <= G and N >= 1: the first K genes then replace
// every placeholder and no distance is NaN.
inline uint32_t choose_genes(const uint32_t* counts, uint32_t G, uint64_t N, uint32_t K,
                             uint32_t* genes, float* keys) {
  keep_nearest_half(counts, G, N, K, genes, keys);
  return drop_uninformative(counts, N, K, genes, keys);
}

}  // namespace
}  // namespace sorvel::doublets
