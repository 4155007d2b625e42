// The walk of a CSC matrix: columns are genes, so each column's totals are
// complete within one thread and written once; float32 columns take vector
// blocks while their values allow.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/buffers.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "core/simd.hpp"
#include "varigene/rules.hpp"

namespace sorvel::varigene {
namespace {

// Vector blocks of a float32 column. x86 has no packed float-to-64-bit
// conversion below AVX-512, but a block of 8 values all in (-1, 2^31) converts
// exactly through 32 bits: there the count is the 32-bit truncation, its square
// fits 62 bits (one unsigned 32x32 multiply), and its float32 image is the
// 32-bit integer converted back. Sums are taken modulo 2^64 as in the scalar
// loop, so the lane split changes nothing. A block holding any other value
// (negative, NaN, infinite, 2^31 or more) stops the blocks and the scalar loop
// takes the rest of the column.
#if defined(__AVX2__)
template <typename Rule> struct column_blocks {
  static constexpr bool enabled = false;
};

template <> struct column_blocks<moments_rule> {
  static constexpr bool enabled = true;
  static uint64_t run(const moments_rule&, uint32_t, const float* x, uint64_t j, uint64_t end,
                      totals& t) {
    return walk(x, j, end, t, [](__m256i c, totals& t) {
      t.tally += 8;
      return c;
    });
  }
  template <typename Keep>
  static uint64_t walk(const float* x, uint64_t j, uint64_t end, totals& t, const Keep& keep) {
    const __m256i low_half = _mm256_set1_epi64x(0xffffffff);
    __m256i sum = _mm256_setzero_si256(), squares = _mm256_setzero_si256();
    for (; end - j >= 8; j += 8) {
      __m256i truncated;
      if (!truncated_between(x + j, -1.0f, 2147483648.0f, truncated)) break;
      const __m256i c = keep(truncated, t);
      const __m256i even = _mm256_and_si256(c, low_half), odd = _mm256_srli_epi64(c, 32);
      sum = _mm256_add_epi64(sum, _mm256_add_epi64(even, odd));
      squares = _mm256_add_epi64(squares, _mm256_add_epi64(_mm256_mul_epu32(even, even),
                                                           _mm256_mul_epu32(odd, odd)));
    }
    t.sum += horizontal_sum(sum);
    t.sum_of_squares += horizontal_sum(squares);
    return j;
  }
  static uint64_t horizontal_sum(__m256i v) {
    const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return uint64_t(_mm_cvtsi128_si64(h)) + uint64_t(_mm_extract_epi64(h, 1));
  }
};

// Clipped sums: the column's ceiling is one value, compared in float32 with
// the block's counts converted back (exact below 2^31); clipped lanes are
// zeroed and counted.
template <> struct column_blocks<clip_rule> {
  static constexpr bool enabled = true;
  static uint64_t run(const clip_rule& rule, uint32_t gene, const float* x, uint64_t j,
                      uint64_t end, totals& t) {
    const __m256 ceiling = _mm256_set1_ps(rule.clip_val[gene]);
    return column_blocks<moments_rule>::walk(x, j, end, t, [&](__m256i c, totals& t) {
      const __m256 clipped = _mm256_cmp_ps(_mm256_cvtepi32_ps(c), ceiling, _CMP_GT_OQ);
      t.tally += uint64_t(__builtin_popcount(unsigned(_mm256_movemask_ps(clipped))));
      return _mm256_andnot_si256(_mm256_castps_si256(clipped), c);
    });
  }
};
#endif

// The blocks a column of this value type and rule may take; j where they stop.
template <typename Value, typename Rule>
inline uint64_t vector_blocks(const Rule& rule, uint32_t gene, const Value* x, uint64_t j,
                              uint64_t end, totals& t) {
#if defined(__AVX2__)
  if constexpr (std::is_same_v<Value, float> && column_blocks<Rule>::enabled)
    return column_blocks<Rule>::run(rule, gene, x, j, end, t);
#endif
  (void)rule, (void)gene, (void)x, (void)end, (void)t;
  return j;
}

template <bool Masked, typename Value, typename Index, typename Rule> struct csc_pass {
  const Value* data;
  const Index* indices;
  const Index* indptr;
  uint64_t nnz;
  const char* mask;
  uint64_t mask_size;
  Rule rule;
  faults* f;

  void columns(uint32_t lo, uint32_t hi, totals* out) const {
    const Value* const values = data;
    const Index* const cells = indices;
    const char* const selected = mask;
    const uint64_t num_mask_cells = mask_size;
    const Rule add = rule;
    bool bad_cell = false;
    for (uint32_t g = lo; g < hi; ++g) {
      totals t;
      uint64_t start, end;
      if (extent(indptr, g, nnz, f->offsets, start, end)) {
        if constexpr (!Masked) start = vector_blocks<Value>(add, g, values, start, end, t);
        for (uint64_t j = start; j < end; ++j) {
          if constexpr (Masked) {
            const uint32_t cell = uint32_t(cells[j]);
            if (cell >= num_mask_cells) [[unlikely]] {
              bad_cell = true;
              continue;
            }
            if (!selected[cell]) continue;
          }
          add(t, g, values[j]);
        }
      }
      out[g] = t;
    }
    if (bad_cell) f->cell.set();
  }
};

// Fills out[0, num_genes) from the columns, serially (T <= 1, lock held) or
// over T shares balanced by stored entries (lock released).
template <typename Value, typename Index, typename Rule>
void walk_csc(const Value* data, const Index* indices, const array<const Index>& indptr,
              uint64_t nnz, const array<char>& cell_mask, uint32_t num_genes, uint32_t T,
              Rule rule, faults& f, totals* out) {
  auto run = [&](const auto& pass) {
    if (T <= 1) {
      pass.columns(0, num_genes, out);
      return;
    }
    nogil unlocked;
    run_row_shares<Index>({indptr.data(), indptr.size()}, T,
                          [&](uint32_t lo, uint32_t hi) { pass.columns(lo, hi, out); });
  };
  if (cell_mask.size() != 0)
    run(csc_pass<true, Value, Index, Rule>{data, indices, indptr.data(), nnz, cell_mask.data(),
                                           cell_mask.size(), rule, &f});
  else
    run(csc_pass<false, Value, Index, Rule>{data, indices, indptr.data(), nnz, nullptr, 0, rule,
                                            &f});
}


// Every column's totals under rule, handed to finish(gene, totals) unless the
// walk met a fault (left in f); false with MemoryError set when the totals
// cannot be had.
template <typename Value, typename Index, typename Rule, typename Finish>
bool csc_totals(const Value* data, const Index* indices, const array<const Index>& indptr,
                uint64_t nnz, const array<char>& cell_mask, uint32_t num_genes, uint32_t T,
                Rule rule, faults& f, const Finish& finish) {
  std::vector<totals> acc;
  if (!serial_totals(acc, num_genes)) return false;
  walk_csc(data, indices, indptr, nnz, cell_mask, num_genes, T, rule, f, acc.data());
  if (f.any()) return true;
  for (uint32_t g = 0; g < num_genes; ++g) finish(g, acc[g]);
  return true;
}
}  // namespace
}  // namespace sorvel::varigene
