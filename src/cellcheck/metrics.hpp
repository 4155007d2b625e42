// The metrics of every cell (total count, stored entries, mitochondrial
// fraction): over CSR one pass of row sums into staged outputs, over CSC the
// per-cell sums emitted straight into the caller's arrays.
#pragma once

#include <cstdint>

#include "cellcheck/cell_sums.hpp"
#include "cellcheck/counts.hpp"
#include "cellcheck/matrix.hpp"
#include "cellcheck/row_sums.hpp"
#include "core/parallel.hpp"

namespace sorvel::cellcheck {
namespace {

struct metrics_out {
  uint32_t* num_counts;
  uint32_t* num_genes_per_cell;
  float* mito_fraction;
};

// The pass kernels stay out of line: inlined into a binding, the compiler
// no longer vectorises their loops. One call per share costs nothing.
template <typename Value, typename Index>
[[gnu::noinline]] void metrics_rows(const matrix<Value, Index>& m, const gene_select<Index>& mt, uint32_t first,
                  uint32_t last, const metrics_out& out, faults& f) {
  for (uint32_t r = first; r < last; ++r) {
    uint64_t lo, hi;
    uint32_t row_sum = 0, mt_sum = 0, num_genes = 0;
    if (entries(m, r, lo, hi, f)) {
      row_counts(m, mt, lo, hi, row_sum, mt_sum, f);
      num_genes = uint32_t(hi - lo);
    }
    out.num_counts[r] = row_sum;
    out.num_genes_per_cell[r] = num_genes;
    out.mito_fraction[r] = fraction(mt_sum, row_sum);
  }
}

// Metrics of every row into `staged`, then, when no share met invalid input,
// into `out`; T shares (T <= 1: the calling thread).
template <typename Value, typename Index>
void metrics_csr_kernel(const matrix<Value, Index>& m, const gene_select<Index>& mt, uint32_t T,
                        const metrics_out& staged, const metrics_out& out, shared_faults& found) {
  staged_rows(
      m.indptr, m.major, T, found,
      [&](uint32_t first, uint32_t last, faults& f) { metrics_rows(m, mt, first, last, staged, f); },
      [&](uint64_t lo, uint64_t hi) {
        copy_block(staged.num_counts, out.num_counts, lo, hi);
        copy_block(staged.num_genes_per_cell, out.num_genes_per_cell, lo, hi);
        copy_block(staged.mito_fraction, out.mito_fraction, lo, hi);
      });
}

// Metrics of cells [0, num_cells) of a CSC matrix into `out`; false, with
// nothing written, as per_cell_sums.
template <typename Value, typename Index>
bool metrics_csc_kernel(const matrix<Value, Index>& m, const unsigned char* mt_genes,
                        uint64_t num_cells, share_sums<metric_sums>& thread_sums,
                        region_error& errors, shared_faults& found, const metrics_out& out) {
  return per_cell_sums(m, mt_genes, num_cells, thread_sums, errors, found,
                       [&](uint64_t c, uint32_t row_sum, uint32_t mt_sum, uint32_t num_genes) {
                         out.num_counts[c] = row_sum;
                         out.num_genes_per_cell[c] = num_genes;
                         out.mito_fraction[c] = fraction(mt_sum, row_sum);
                       });
}

}  // namespace
}  // namespace sorvel::cellcheck
