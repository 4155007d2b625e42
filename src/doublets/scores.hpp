// Co-expression scores: minus the float32 sum of S over the pairs of a
// cell's genes, so a cell scores high when it carries pairs that are
// normally exclusive.
//
// Each first gene's run is summed in eight fixed lanes, added in a fixed
// order, so every level and thread count gives the same bits.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/buffers.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "doublets/rows.hpp"

namespace sorvel::doublets {
namespace {

constexpr int lanes = 8;

inline float fold(const float (&lane)[lanes]) {
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

template <typename Index>
float sorted_score(const Index* genes, uint64_t m, const float* S, size_t stride) {
  float score = 0.0f;
  for (uint64_t i = 0; i + 1 < m; ++i) {
    const float* row = S + size_t(genes[i]) * stride;
    float lane[lanes] = {};
    const Index* later = genes + i + 1;
    const uint64_t n = m - i - 1;
    uint64_t j = 0;
    for (; j + lanes <= n; j += lanes)
      for (int l = 0; l < lanes; ++l) lane[l] += row[size_t(later[j + l])];
    for (int l = 0; j < n; ++j, ++l) lane[l] += row[size_t(later[j])];
    score -= fold(lane);
  }
  return score;
}

// Rows in any order: pairs read at [min][max], a repeated gene adds nothing.
// On a sorted row this is the same arithmetic as sorted_score.
template <typename Index>
float any_score(const Index* genes, uint64_t m, const float* S, size_t stride) {
  float score = 0.0f;
  for (uint64_t i = 0; i + 1 < m; ++i) {
    const size_t g = size_t(genes[i]);
    float lane[lanes] = {};
    for (uint64_t j = i + 1; j < m; ++j) {
      const size_t h = size_t(genes[j]);
      if (h == g) continue;
      lane[(j - i - 1) % lanes] += S[std::min(g, h) * stride + std::max(g, h)];
    }
    score -= fold(lane);
  }
  return score;
}

// scores[c] for every row c of indptr (the genes index the G x G table S of
// row stride `stride`; nnz, the indptr[-1] check_compressed checked, bounds
// every row's end), each row checked where it is read; faults land in `f` and
// leave their rows' scores unset. A row is copied as it is checked and scored
// from the copy: `own` has room for G entries per thread that can run at
// once, and a longer row is refused unscored. Releases the lock from two
// threads on.
template <typename Index>
void score_cells(const Index* ind, view<const Index> indptr, uint64_t nnz, const float* S,
                 uint64_t G, size_t stride, float* scores, uint32_t num_threads,
                 pattern_faults& f, Index* own) {
  const uint64_t N = indptr.size - 1;
  const Index* const ptr = indptr.data;
  auto cells = [&](uint64_t first, uint64_t last, Index* row) {
    for (uint64_t c = first; c < last; ++c) {
      uint64_t lo, hi;
      bool ascending;
      if (!extent(ptr, c, nnz, f.offset, lo, hi)) {
        if (hi <= lo) scores[c] = 0.0f;  // holds nothing (else a fault, raised by the caller)
        continue;
      }
      const uint64_t m = hi - lo;
      if (m > G) [[unlikely]] {
        if (genes_in_range(ind, lo, hi, G, f.gene)) f.long_row.set();
        continue;
      }
      if (!copy_row(ind, lo, hi, G, f.gene, ascending, row)) continue;
      scores[c] = ascending ? sorted_score(row, m, S, stride) : any_score(row, m, S, stride);
    }
  };
  const uint32_t T = uint32_t(std::min<uint64_t>(num_threads, N));
  if (T < 2) {
    cells(0, N, own);
  } else {
    nogil unlocked;
    run_shares_on_threads(T, [&](uint32_t slot, uint32_t t) {
      const thread_range r = bound::get_thread_offset<Index>(indptr, t, T);
      cells(r.start, r.end, own + size_t(slot) * G);
    });
  }
}

// Threads that score rows at once for `num_threads` over N rows: the copies
// of score_cells are sized by it.
inline uint32_t scoring_threads(uint32_t num_threads, uint64_t N) {
  return running_threads(uint32_t(std::min<uint64_t>(num_threads, N)));
}

}  // namespace
}  // namespace sorvel::doublets
