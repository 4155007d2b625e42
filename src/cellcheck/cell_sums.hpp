// Per-cell sums of a CSC matrix, shared by the CSC metrics and the CSC
// mitochondrial mask. A cell's entries lie in every column, so each running
// thread scatters its shares' columns into per-cell sums of its own (no
// atomics), and a second pass adds the threads' sums cell by cell.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "cellcheck/counts.hpp"
#include "cellcheck/matrix.hpp"
#include "core/buffers.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "core/simd.hpp"

namespace sorvel::cellcheck {
namespace {

// What a share adds up per cell besides the mitochondrial sums.
struct mask_sums {
  uint32_t row_sum;
};
struct metric_sums {
  uint32_t row_sum, num_genes;
};
template <typename Sums> constexpr bool counts_entries = std::is_same_v<Sums, metric_sums>;

// One share's per-cell sums. The mitochondrial sums sit apart: only the few
// mitochondrial columns touch them, so what every entry updates is one cache
// line in an array that stays within L2 for a few hundred thousand cells, and
// a share without mitochondrial columns has none.
template <typename Sums> struct share_sums {
  share_accumulators<Sums> cells;
  share_accumulators<uint32_t> mt_sums;  // made only by shares with mitochondrial columns
};

#if defined(__AVX2__)
// Eight counts of count_of in 32-bit lanes; false for a float block holding a
// magnitude of 2^31 or more (or NaN), which the packed conversion cannot take.
template <typename Value> inline bool block_counts(const Value* x, __m256i& c) {
  if constexpr (std::is_floating_point_v<Value>) {
    return truncated_between(x, Value(-0x1p31), Value(0x1p31), c);
  } else {
    c = low_words(x);
    return true;
  }
}

// Eight entries from j into the per-cell sums when every cell lies below
// limit (at most 2^31, so a negative 32-bit index fails the unsigned test);
// false, with nothing added, otherwise. The count and the entry tally of a
// cell are one 64-bit lane added as two 32-bit halves, so neither carries
// into the other.
template <typename Sums, typename Value, typename Index>
inline bool add_block(const Value* data, const Index* indices, __m256i last, Sums* cells) {
  const __m256i c = low_words(indices);
  if constexpr (sizeof(Index) == 8) {
    const __m256i high = _mm256_set1_epi64x(int64_t(0xffffffff00000000u));
    if (!_mm256_testz_si256(_mm256_or_si256(load256(indices), load256(indices + 4)), high))
      return false;
  }
  __m256i v;
  if (!block_counts(data, v) || _mm256_movemask_epi8(at_most(c, last)) != -1) return false;
  alignas(32) uint32_t cell[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(cell), c);
  if constexpr (counts_entries<Sums>) {
    static_assert(sizeof(Sums) == 8);
    const __m256i ones = _mm256_set1_epi32(1);
    alignas(32) uint64_t pair[8];  // lanes 0, 1, 4, 5, then 2, 3, 6, 7
    _mm256_store_si256(reinterpret_cast<__m256i*>(pair), _mm256_unpacklo_epi32(v, ones));
    _mm256_store_si256(reinterpret_cast<__m256i*>(pair + 4), _mm256_unpackhi_epi32(v, ones));
    constexpr int lane_of[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    for (int k = 0; k < 8; ++k) {
      Sums* slot = cells + cell[lane_of[k]];
      const __m128i sums = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(slot));
      const __m128i add = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pair + k));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(slot), _mm_add_epi32(sums, add));
    }
  } else {
    alignas(32) uint32_t count[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(count), v);
    for (int k = 0; k < 8; ++k) cells[cell[k]].row_sum += count[k];
  }
  return true;
}

// The blocks of entries [j, hi) that lie below limit, from j on; where they
// stop (at the first block that does not qualify). Mitochondrial columns
// never come here.
template <typename Sums, typename Value, typename Index>
inline uint64_t blocks_below(const matrix<Value, Index>& m, uint64_t j, uint64_t hi, uint64_t limit,
                             Sums* cells) {
  if (limit == 0 || limit > (uint64_t(1) << 31)) return j;
  const Value* const data = m.data;
  const Index* const indices = m.indices;
  const __m256i last = _mm256_set1_epi32(int(uint32_t(limit - 1)));
  for (; hi - j >= 8; j += 8)
    if (!add_block(data + j, indices + j, last, cells)) break;
  return j;
}
#endif

// Adds the entries [lo, hi) of one column; false if a cell index lies outside
// [0, num_cells) (that entry is skipped).
template <bool Mito, typename Sums, typename Value, typename Index>
inline bool scatter_column(const matrix<Value, Index>& m, uint64_t lo, uint64_t hi, Sums* cells,
                           uint32_t* mt_sums, uint64_t num_cells) {
  bool known_all = true;
  auto one = [&](uint64_t j) {
    const uint64_t c = widen(m.indices[j]);
    if (c >= num_cells) [[unlikely]] {
      known_all = false;
      return;
    }
    const uint32_t v = scalar_count_of(m.data[j]);
    cells[c].row_sum += v;
    if constexpr (counts_entries<Sums>) cells[c].num_genes += 1;
    if constexpr (Mito) mt_sums[c] += v;
  };
#if defined(__AVX2__)
  if constexpr (!Mito) {
    // A block that does not qualify goes one entry at a time, then the
    // blocks resume.
    while (hi - lo >= 8) {
      lo = blocks_below(m, lo, hi, num_cells, cells);
      if (hi - lo < 8) break;
      for (const uint64_t end = lo + 8; lo < end; ++lo) one(lo);
    }
  }
#endif
  for (uint64_t j = lo; j < hi; ++j) one(j);
  return known_all;
}

// Adds the entries from j on of one column while their cell lies below
// `limit` (at most num_cells, so no check is needed); where it stopped.
template <bool Mito, typename Sums, typename Value, typename Index>
inline uint64_t scatter_below(const matrix<Value, Index>& m, uint64_t j, uint64_t hi,
                              uint64_t limit, Sums* cells, uint32_t* mt_sums) {
#if defined(__AVX2__)
  if constexpr (!Mito) j = blocks_below(m, j, hi, limit, cells);
#endif
  for (; j < hi; ++j) {
    const uint64_t c = widen(m.indices[j]);
    if (c >= limit) break;
    const uint32_t v = scalar_count_of(m.data[j]);
    cells[c].row_sum += v;
    if constexpr (counts_entries<Sums>) cells[c].num_genes += 1;
    if constexpr (Mito) mt_sums[c] += v;
  }
  return j;
}

template <typename Value, typename Index>
inline void prefetch_run(const matrix<Value, Index>& m, uint64_t j) {
  constexpr int lines = 8;
  // Addresses, not pointers: the lines asked for may lie past the arrays,
  // which a prefetch may name but a pointer may not.
  const uintptr_t data = reinterpret_cast<uintptr_t>(m.data) + j * sizeof(Value);
  const uintptr_t indices = reinterpret_cast<uintptr_t>(m.indices) + j * sizeof(Index);
  for (int l = 0; l < lines; ++l) {
    __builtin_prefetch(reinterpret_cast<const void*>(data + 64 * l));
    __builtin_prefetch(reinterpret_cast<const void*>(indices + 64 * l));
  }
}

// A share's columns, a group at a time, in bands of cells: every column of the
// group adds its entries of one band before the next band starts, so the
// band's slice of the per-cell sums stays in L2 instead of every entry landing
// anywhere in a table of all cells. Columns in ascending cell order (the usual
// form) stop exactly at each band's end; any other order only stops earlier,
// and the last band, unbounded, takes whatever is left, invalid cells
// included. Each entry is added once and the sums are integers that wrap, so
// the results are those of one walk per column.
template <typename Sums, typename Value, typename Index>
[[gnu::noinline]] void scatter_columns(const matrix<Value, Index>& m,
                                       const unsigned char* mt_genes, uint32_t first,
                                       uint32_t last, Sums* cells, uint32_t* mt_sums,
                                       uint64_t num_cells, faults& f) {
  constexpr uint64_t band = (uint64_t(1) << 18) / sizeof(Sums);  // 256 KiB of sums
  constexpr uint32_t group = 256;
  uint64_t next[group], end[group];
  bool mito[group];
  for (uint32_t g0 = first; g0 < last; g0 += group) {
    const uint32_t n = std::min(group, last - g0);
    // mt_genes is read once per column, and a column counts as mitochondrial
    // only where the share has the sums for it: another thread may have
    // written mt_genes since the share looked for mitochondrial columns.
    for (uint32_t k = 0; k < n; ++k) {
      if (!entries(m, g0 + k, next[k], end[k], f)) next[k] = end[k] = 0;
      mito[k] = mt_sums && mt_genes[g0 + k];
    }
    for (uint64_t limit = band; limit < num_cells; limit += band)
      for (uint32_t k = 0; k < n; ++k) {
        // A band holds a short run of each column, too short for the
        // hardware prefetcher to pick up: the start of the run two columns on
        // is asked for ahead.
        if (k + 2 < n) prefetch_run(m, next[k + 2]);
        next[k] = mito[k] ? scatter_below<true>(m, next[k], end[k], limit, cells, mt_sums)
                          : scatter_below<false>(m, next[k], end[k], limit, cells, mt_sums);
      }
    for (uint32_t k = 0; k < n; ++k) {
      const bool known = mito[k]
          ? scatter_column<true>(m, next[k], end[k], cells, mt_sums, num_cells)
          : scatter_column<false>(m, next[k], end[k], cells, mt_sums, num_cells);
      if (!known) f.index = true;
    }
  }
}

// Per-cell sums of a CSC matrix over the shares `thread_sums` was sized for
// (one share runs on the calling thread), handed to emit(c, row_sum, mt_sum,
// num_genes) cell by cell in contiguous blocks once every share has finished
// cleanly; false when a share failed (kept in `errors`) or met invalid input
// (in `found`), and then nothing is emitted. Touches no interpreter object but through `errors`.
template <typename Sums, typename Value, typename Index, typename Emit>
bool per_cell_sums(const matrix<Value, Index>& m, const unsigned char* mt_genes,
                   uint64_t num_cells, share_sums<Sums>& thread_sums,
                   region_error& errors, shared_faults& found, Emit&& emit) {
  const uint32_t S = thread_sums.cells.shares();
  run_shares_on_threads(S, [&](uint32_t slot, uint32_t thread_index) {
    const thread_range col_range =
        S == 1 ? thread_range{0, m.major}
               : bound::get_thread_offset<Index>(view<const Index>{m.indptr, size_t(m.major) + 1},
                                                 thread_index, S);
    const bool has_mito = std::any_of(mt_genes + col_range.start, mt_genes + col_range.end,
                                      [](unsigned char b) { return b != 0; });
    // One table per running thread, zero-filled by that thread, so its pages
    // are first touched where they are used; integer sums do not depend on
    // how the shares are grouped.
    Sums* cells = thread_sums.cells.thread_table(slot, errors);
    uint32_t* mt_sums = cells && has_mito ? thread_sums.mt_sums.thread_table(slot, errors) : nullptr;
    if (!cells || (has_mito && !mt_sums)) return;
    faults f;
    scatter_columns(m, mt_genes, col_range.start, col_range.end, cells, mt_sums, num_cells, f);
    found.publish(f);
  });
  if (errors.failed() || found.any()) return false;
  if (num_cells == 0) return true;
  // Integer sums: the order of the shares does not matter.
  std::vector<const Sums*> cells;
  std::vector<const uint32_t*> mt_sums;
  if (!errors.guard([&] {
        cells = thread_sums.cells.made(merge_order::ascending);
        mt_sums = thread_sums.mt_sums.made(merge_order::ascending);
      }))
    return false;
  run_blocks(num_cells, S, [&](uint64_t lo, uint64_t hi) {
    for (uint64_t c = lo; c < hi; ++c) {
      uint32_t row_sum = 0, mt_sum = 0, num_genes = 0;
      for (const Sums* part : cells) {
        row_sum += part[c].row_sum;
        if constexpr (counts_entries<Sums>) num_genes += part[c].num_genes;
      }
      for (const uint32_t* part : mt_sums) mt_sum += part[c];
      emit(c, row_sum, mt_sum, num_genes);
    }
  });
  return true;
}

}  // namespace
}  // namespace sorvel::cellcheck
