// The per-cell masks: the mitochondrial one (a nonzero total whose fraction
// stays within the bound) over CSR and CSC, and MALAT1 presence over CSR by
// binary search, by scan, or by a scan that also checks the format (columns
// strictly increasing within each row).
#pragma once

#include <algorithm>
#include <cstdint>

#include "cellcheck/cell_sums.hpp"
#include "cellcheck/counts.hpp"
#include "cellcheck/matrix.hpp"
#include "cellcheck/row_sums.hpp"
#include "core/parallel.hpp"

namespace sorvel::cellcheck {
namespace {

template <typename Value, typename Index>
[[gnu::noinline]] void mito_rows(const matrix<Value, Index>& m, const gene_select<Index>& mt, float max_mito_fraction,
               uint32_t first, uint32_t last, char* mito_mask, faults& f) {
  for (uint32_t r = first; r < last; ++r) {
    uint64_t lo, hi;
    uint32_t row_sum = 0, mt_sum = 0;
    if (entries(m, r, lo, hi, f)) row_counts(m, mt, lo, hi, row_sum, mt_sum, f);
    mito_mask[r] = passes(row_sum, mt_sum, max_mito_fraction);
  }
}

// How the MALAT1 kernels find the gene in a row.
enum class find { search, scan, check };

// Flags of the format check, cleared by any share that meets a violating pair.
struct format_faults {
  bool not_canonical = false;  // some pair does not strictly increase
  bool not_sorted = false;     // some pair decreases
};

// Lower-bound search over a row whose columns ascend. On an unsorted row it
// still never leaves the row, but may miss the gene.
template <typename Index>
inline char search_row(const Index* indices, uint64_t lo, uint64_t hi, Index MALAT1_index) {
  uint64_t pos = lo, count = hi - lo;
  while (count > 0) {
    const uint64_t half = count / 2;
    if (indices[pos + half] < MALAT1_index) {
      pos += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return pos < hi && indices[pos] == MALAT1_index;
}

// Reads the whole row, comparing every pair of neighbours as it goes.
template <typename Index>
inline char check_row(const Index* indices, uint64_t lo, uint64_t hi, Index MALAT1_index,
                      format_faults& fmt) {
  // Unsigned rather than bool accumulators, which the compiler vectorises.
  uint32_t found = indices[lo] == MALAT1_index, repeat_or_drop = 0, drop = 0;
  for (uint64_t j = lo + 1; j < hi; ++j) {
    const Index prev = indices[j - 1], next = indices[j];
    repeat_or_drop |= prev >= next;
    drop |= prev > next;
    found |= next == MALAT1_index;
  }
  fmt.not_canonical |= repeat_or_drop != 0;
  fmt.not_sorted |= drop != 0;
  return found != 0;
}

template <find Mode, typename Index>
[[gnu::noinline]] void malat1_rows(const matrix<void, Index>& m, Index MALAT1_index, uint32_t first, uint32_t last,
                 char* MALAT1_mask, faults& f, format_faults& fmt) {
  for (uint32_t r = first; r < last; ++r) {
    uint64_t lo, hi;
    char found = 0;
    if (entries(m, r, lo, hi, f)) {
      if constexpr (Mode == find::search) found = search_row(m.indices, lo, hi, MALAT1_index);
      else if constexpr (Mode == find::check) found = check_row(m.indices, lo, hi, MALAT1_index, fmt);
      else found = std::find(m.indices + lo, m.indices + hi, MALAT1_index) != m.indices + hi;
    }
    MALAT1_mask[r] = found;
  }
}

// The mitochondrial mask of every row into `staged`, then, when no share met
// invalid input, into `mito_mask`.
template <typename Value, typename Index>
void mito_mask_csr_kernel(const matrix<Value, Index>& m, const gene_select<Index>& mt,
                          float max_mito_fraction, uint32_t T, char* staged, char* mito_mask,
                          shared_faults& found) {
  staged_rows(
      m.indptr, m.major, T, found,
      [&](uint32_t first, uint32_t last, faults& f) {
        mito_rows(m, mt, max_mito_fraction, first, last, staged, f);
      },
      [&](uint64_t lo, uint64_t hi) { copy_block(staged, mito_mask, lo, hi); });
}

// The mitochondrial mask of cells [0, num_cells) of a CSC matrix; false,
// with nothing written, as per_cell_sums.
template <typename Value, typename Index>
bool mito_mask_csc_kernel(const matrix<Value, Index>& m, const unsigned char* mt_genes,
                          uint64_t num_cells, float max_mito_fraction,
                          share_sums<mask_sums>& thread_sums, region_error& errors,
                          shared_faults& found, char* mito_mask) {
  return per_cell_sums(m, mt_genes, num_cells, thread_sums, errors, found,
                       [&](uint64_t c, uint32_t row_sum, uint32_t mt_sum, uint32_t) {
                         mito_mask[c] = passes(row_sum, mt_sum, max_mito_fraction);
                       });
}

// Cleared flags of the format check, published once per share.
struct shared_format_faults {
  shared_flag not_canonical, not_sorted;
  void publish(const format_faults& fmt) {
    if (fmt.not_canonical) not_canonical.set();
    if (fmt.not_sorted) not_sorted.set();
  }
};

// The MALAT1 mask of every row into `staged`, then, when no share met
// invalid input, into `MALAT1_mask`.
template <find Mode, typename Index>
void malat1_mask_kernel(const matrix<void, Index>& m, Index MALAT1_index, uint32_t T, char* staged,
                        char* MALAT1_mask, shared_faults& found, shared_format_faults& format) {
  staged_rows(
      m.indptr, m.major, T, found,
      [&](uint32_t first, uint32_t last, faults& f) {
        format_faults fmt;
        malat1_rows<Mode>(m, MALAT1_index, first, last, staged, f, fmt);
        format.publish(fmt);
      },
      [&](uint64_t lo, uint64_t hi) { copy_block(staged, MALAT1_mask, lo, hi); });
}

}  // namespace
}  // namespace sorvel::cellcheck
