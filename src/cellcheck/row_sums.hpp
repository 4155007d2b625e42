// Count sums of one CSR row, all genes and the mitochondrial ones, as the
// metrics and the mitochondrial mask read them: one branch-free loop that
// vectorises, with the full count rule only for rows that need it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "cellcheck/counts.hpp"
#include "cellcheck/matrix.hpp"

namespace sorvel::cellcheck {
namespace {

// CSR: one pass over each row, each row written by one share.

// Count sums of the entries [lo, hi) of one row, with `count` converting
// each value: all in row_sum, those of mitochondrial genes in mt_sum. The
// gene's word selects the value, so the loop has no branch and vectorises.
template <typename Value, typename Index, typename Count>
inline void sum_row(const matrix<Value, Index>& m, const gene_select<Index>& mt, uint64_t lo,
                    uint64_t hi, const Count& count, uint32_t& row_sum, uint32_t& mt_sum,
                    faults& f) {
  using position = typename gene_select<Index>::position;
  const uint32_t* words = mt.words.data();
  const position size = mt.size;
  uint32_t all = 0, mito = 0, unknown = 0;
  for (uint64_t j = lo; j < hi; ++j) {
    const uint32_t v = count(m.data[j]);
    const position g = position(m.indices[j]);
    unknown |= g >= size;
    const position k = std::min(g, size);
    all += v;
    mito += v & words[k];
  }
  if (unknown) f.index = true;
  row_sum = all;
  mt_sum = mito;
}

// For floats, a value below 2^31 in magnitude counts as its int32 truncation,
// which one conversion of the clamped value gives; a row holding any other
// value (rare in counts) is summed again by the full rule.
template <typename Value, typename Index>
inline void row_counts(const matrix<Value, Index>& m, const gene_select<Index>& mt, uint64_t lo,
                       uint64_t hi, uint32_t& row_sum, uint32_t& mt_sum, faults& f) {
  if constexpr (std::is_floating_point_v<Value>) {
    uint32_t large = 0;
    sum_row(m, mt, lo, hi, [&large](Value v) {
      large |= !(std::fabs(v) < Value(0x1p31));
      // max/min in this order turn NaN into -2^31; the upper bound is the
      // largest value of the type below 2^31.
      const Value clamped = std::min(std::nextafter(Value(0x1p31), Value(0)),
                                     std::max(Value(-0x1p31), v));
      return uint32_t(int32_t(clamped));
    }, row_sum, mt_sum, f);
    if (!large) return;
  }
  sum_row(m, mt, lo, hi, [](Value v) { return count_of(v); }, row_sum, mt_sum, f);
}

}  // namespace
}  // namespace sorvel::cellcheck
