// The walk of a CSR matrix: rows are cells, so every stored value scatters
// into its gene's totals, over listed cells, rows or stored positions, serially
// or over T shares with private totals merged per gene.
#pragma once

#include <cstdint>
#include <new>
#include <vector>

#include "core/buffers.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "core/simd.hpp"
#include "varigene/rules.hpp"

namespace sorvel::varigene {
namespace {

// CSR: rows are cells, so every stored value scatters into its gene's totals.
//
// The scatter is bound by its read-modify-writes into the per-gene totals, so
// the AVX2 levels take eight stored values at a time where every count is
// below 2^12 and every gene in range: each value then makes one 128-bit add
// into packed partial totals, count + (tally << 32) in the low word and the
// square in the high one, in place of three 64-bit adds. A sink flushes its
// partials into its 64-bit totals after 2^17 blocks, before a 32-bit half
// could carry (a gene's partial sum stays below 2^20 * 2^12). Other blocks and
// the tails go one value at a time into the 64-bit totals; all sums are taken
// modulo 2^64, so the path a value takes never changes a result.

struct alignas(16) packed_totals {
  uint64_t sum_and_tally = 0;
  uint64_t sum_of_squares = 0;
};

// Where one walk's stored values go.
struct gene_sink {
  totals* acc;
  uint32_t num_genes;
  std::vector<packed_totals> partial;  // empty: every value goes one at a time
  uint32_t blocks = 0;                 // vector blocks since the last flush

  static constexpr uint32_t flush_blocks = 1u << 17;

  // Partials only pay for themselves over enough values; a failed allocation
  // just leaves the walk scalar.
  gene_sink(totals* acc, uint32_t num_genes, uint64_t expected_values)
      : acc(acc), num_genes(num_genes) {
#if defined(__AVX2__)
    // The gathered ceilings take gene numbers as signed 32-bit lanes.
    if (expected_values >= num_genes / 4 && num_genes <= (uint32_t(1) << 31)) try {
        partial.resize(num_genes);
      } catch (const std::bad_alloc&) {
      }
#else
    (void)expected_values;
#endif
  }
  gene_sink(const gene_sink&) = delete;
  ~gene_sink() { flush(); }

  void flush() {
    if (blocks == 0) return;
    for (uint32_t g = 0; g < num_genes; ++g) {
      packed_totals& p = partial[g];
      acc[g].sum += uint32_t(p.sum_and_tally);
      acc[g].tally += p.sum_and_tally >> 32;
      acc[g].sum_of_squares += p.sum_of_squares;
      p = packed_totals{};
    }
    blocks = 0;
  }
};

#if defined(__AVX2__)
// Eight counts in 32-bit lanes; true when every one is below 2^12, and then
// each lane is to_count of its value (floats truncated toward zero).
template <typename Value> inline bool small_counts(const Value* x, __m256i& c) {
  if constexpr (std::is_floating_point_v<Value>) {
    return truncated_between(x, Value(-1), Value(4096), c);
  } else if constexpr (sizeof(Value) == 4) {
    c = load256(x);  // negative signed values carry high bits too
    return _mm256_testz_si256(c, _mm256_set1_epi32(~4095));
  } else {
    const __m256i a = load256(x), b = load256(x + 4);
    c = low_halves(a, b);
    return _mm256_testz_si256(_mm256_or_si256(a, b), _mm256_set1_epi64x(~int64_t(4095)));
  }
}

// The tally lanes of a block, 0 or 1; may zero lanes of the counts c.
template <typename Rule> struct row_blocks {
  static constexpr bool enabled = false;
};

template <> struct row_blocks<moments_rule> {
  static constexpr bool enabled = true;
  static __m256i tallies(const moments_rule&, __m256i, __m256i&) { return _mm256_set1_epi32(1); }
};

// A count below 2^12 is its own float32 image, compared with the gathered
// ceilings of its genes (in range, checked before the gather).
template <> struct row_blocks<clip_rule> {
  static constexpr bool enabled = true;
  static __m256i tallies(const clip_rule& rule, __m256i genes, __m256i& c) {
    const __m256 ceiling = _mm256_i32gather_ps(rule.clip_val, genes, 4);
    const __m256i clipped =
        _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(c), ceiling, _CMP_GT_OQ));
    c = _mm256_andnot_si256(clipped, c);
    return _mm256_srli_epi32(clipped, 31);
  }
};

// One block of eight at values/genes into the sink's partials; false, with
// nothing added, when it does not qualify.
template <typename Value, typename Index, typename Rule>
inline bool add_block(const Rule& rule, const Value* values, const Index* genes, __m256i last,
                      gene_sink& s) {
  __m256i c;
  const bool small = small_counts(values, c);
  // Genes are the low 32 bits of their indices entries, as in the scalar walk.
  const __m256i g = low_words(genes);
  const __m256i in = at_most(g, last);
  if (!small || _mm256_movemask_epi8(in) != -1) return false;
  const __m256i t = row_blocks<Rule>::tallies(rule, g, c);
  // Lanes 0, 1, 4, 5 and 2, 3, 6, 7 as 64-bit words count + (tally << 32);
  // the unsigned multiply squares their low halves, the counts.
  const __m256i wa = _mm256_unpacklo_epi32(c, t), wb = _mm256_unpackhi_epi32(c, t);
  const __m256i qa = _mm256_mul_epu32(wa, wa), qb = _mm256_mul_epu32(wb, wb);
  const __m256i p04 = _mm256_unpacklo_epi64(wa, qa), p15 = _mm256_unpackhi_epi64(wa, qa);
  const __m256i p26 = _mm256_unpacklo_epi64(wb, qb), p37 = _mm256_unpackhi_epi64(wb, qb);
  // The slots come from the lanes just checked: indices may change under the
  // call, so it is not read a second time.
  alignas(32) uint32_t gene[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(gene), g);
  packed_totals* const partial = s.partial.data();
  auto add = [&](int k, __m128i p) {
    __m128i* slot = reinterpret_cast<__m128i*>(partial + gene[k]);
    _mm_store_si128(slot, _mm_add_epi64(_mm_load_si128(slot), p));
  };
  add(0, _mm256_castsi256_si128(p04));
  add(1, _mm256_castsi256_si128(p15));
  add(2, _mm256_castsi256_si128(p26));
  add(3, _mm256_castsi256_si128(p37));
  add(4, _mm256_extracti128_si256(p04, 1));
  add(5, _mm256_extracti128_si256(p15, 1));
  add(6, _mm256_extracti128_si256(p26, 1));
  add(7, _mm256_extracti128_si256(p37, 1));
  if (++s.blocks == gene_sink::flush_blocks) [[unlikely]] s.flush();
  return true;
}
#endif

template <typename Value, typename Index, typename Rule> struct csr_pass {
  const Value* data;
  const Index* indices;
  const Index* indptr;
  uint64_t rows;  // len(indptr) - 1; 0 when indptr is not read
  uint64_t nnz;   // indptr[-1], checked to lie within data and indices
  const int64_t* cells;
  uint32_t num_genes;
  Rule rule;
  faults* f;

  // Locals, not members, in the loop: stores into the totals could alias them.
  void one_at_a_time(uint64_t lo, uint64_t hi, totals* acc) const {
    const Value* const values = data;
    const Index* const genes = indices;
    const uint32_t G = num_genes;
    const Rule add = rule;
    bool bad_gene = false;
    for (uint64_t j = lo; j < hi; ++j) {
      const uint32_t gene = uint32_t(genes[j]);
      if (gene >= G) [[unlikely]] {
        bad_gene = true;
        continue;
      }
      add(acc[gene], gene, values[j]);
    }
    if (bad_gene) f->gene.set();
  }
  void positions(uint64_t lo, uint64_t hi, gene_sink& s) const {
#if defined(__AVX2__)
    if constexpr (row_blocks<Rule>::enabled) {
      if (!s.partial.empty()) {
        const __m256i last = _mm256_set1_epi32(int(num_genes - 1));
        for (; hi - lo >= 8; lo += 8)
          if (!add_block(rule, data + lo, indices + lo, last, s)) one_at_a_time(lo, lo + 8, s.acc);
      }
    }
#endif
    one_at_a_time(lo, hi, s.acc);
  }
  void row(uint64_t r, gene_sink& s) const {
    uint64_t lo, hi;
    if (extent(indptr, r, nnz, f->offsets, lo, hi)) positions(lo, hi, s);
  }
  void row_range(uint64_t lo, uint64_t hi, gene_sink& s) const {
    for (uint64_t r = lo; r < hi; ++r) row(r, s);
  }
  // Cells are the low 32 bits of their cell_indices entries.
  void cell_range(uint64_t lo, uint64_t hi, gene_sink& s) const {
    for (uint64_t i = lo; i < hi; ++i) {
      const uint32_t cell = uint32_t(cells[i]);
      if (cell >= rows) [[unlikely]] {
        f->cell.set();
        continue;
      }
      row(cell, s);
    }
  }
  // Stored values a walk of rows [lo, hi) or of cells i in [lo, hi) visits,
  // for sizing its sink; cells are taken at the mean row length.
  uint64_t values_in_rows(uint64_t lo, uint64_t hi) const {
    return hi > lo ? uint64_t(int64_t(indptr[hi])) - uint64_t(int64_t(indptr[lo])) : 0;
  }
  uint64_t values_in_cells(uint64_t lo, uint64_t hi) const {
    return rows ? (hi - lo) * (nnz / rows) : 0;
  }
};

// Parallel scatter: each of T shares walks its part of the matrix into private
// per-gene totals (the shared scatter driver), one set per running thread,
// then every gene's totals over all of them go to finish(gene, totals);
// integer sums, so neither the grouping nor the merge order matters. The merge
// is skipped when a share failed or the walk found a fault. Runs without the
// interpreter lock; false with MemoryError set when the totals could not be had.
template <typename Walk, typename Finish>
bool parallel_scatter(uint32_t T, uint32_t num_genes, const faults& f, const Walk& walk,
                      const Finish& finish) {
  share_accumulators<totals> thread_totals;
  if (!thread_totals.reserve_per_thread(T, num_genes))
    return memory_error("the threads' gene totals", running_threads(T),
                        uint64_t(num_genes) * sizeof(totals));
  region_error errors;
  {
    nogil unlocked;
    scatter(thread_totals, errors, walk);
    if (!errors.failed() && !f.any())
      thread_totals.merge(
          merge_order::ascending, [](totals& total, const totals& part) { total.add(part); },
          [&](uint64_t g, const totals& total) { finish(uint32_t(g), total); });
  }
  return !errors.take();
}

}  // namespace
}  // namespace sorvel::varigene
