// Sums and sums of squares of every gene's counts clipped at its ceiling,
// from the CSR scatter or the CSC column walk. No output is written when the
// walk met a fault.
#pragma once

#include <cstdint>
#include <vector>

#include "core/buffers.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "varigene/csc_columns.hpp"
#include "varigene/csr_scatter.hpp"
#include "varigene/rules.hpp"

namespace sorvel::varigene {
namespace {

// Where a gene's clipped sums go, and the ceilings they finish with.
struct clipped_out {
  const float* clip_val;
  float* batch_counts_sum;
  float* squared_batch_counts_sum;
  void set(uint32_t g, const totals& t) const {
    finish_clipped(t, clip_val[g], batch_counts_sum[g], squared_batch_counts_sum[g]);
  }
};

// The listed cells, or every row (num_cells of them), on the calling thread.
template <typename Value, typename Index>
bool clipped_csr_serial(const csr_pass<Value, Index, clip_rule>& pass, bool by_cells,
                            uint64_t num_items, const clipped_out& out) {
  const uint32_t G = pass.num_genes;
  std::vector<totals> acc;
  if (!serial_totals(acc, G)) return false;
  {
    gene_sink sink(acc.data(), G,
                   by_cells ? pass.values_in_cells(0, num_items) : pass.values_in_rows(0, num_items));
    if (by_cells) pass.cell_range(0, num_items, sink);
    else pass.row_range(0, num_items, sink);
  }
  if (pass.f->any()) return true;
  for (uint32_t g = 0; g < G; ++g) out.set(g, acc[g]);
  return true;
}

// The listed cells in T equal chunks, or else every row in T shares balanced
// by stored entries (T is at most num_cells, the row count).
template <typename Value, typename Index>
bool clipped_csr_parallel(const csr_pass<Value, Index, clip_rule>& pass, bool by_cells,
                              uint64_t num_listed, view<const Index> indptr, uint32_t T,
                              const clipped_out& out) {
  const uint32_t G = pass.num_genes;
  return parallel_scatter(
      T, G, *pass.f,
      [&](uint32_t t, totals* acc) {
        if (by_cells) {
          const chunk c = chunk_range(num_listed, T, t);
          gene_sink sink(acc, G, pass.values_in_cells(c.lo, c.hi));
          pass.cell_range(c.lo, c.hi, sink);
        } else {
          const thread_range r = bound::get_thread_offset<Index>(indptr, t, T);
          gene_sink sink(acc, G, pass.values_in_rows(r.start, r.end));
          pass.row_range(r.start, r.end, sink);
        }
      },
      [&](uint32_t g, const totals& t) { out.set(g, t); });
}

// Clipped sums of a CSR matrix; false with MemoryError set when the totals
// cannot be had. Both paths walk every listed cell, or without a list every
// row (num_cells of them).
template <typename Value, typename Index>
bool clipped_csr_sums(const csr_pass<Value, Index, clip_rule>& pass, bool by_cells,
                     uint64_t num_listed, uint64_t num_cells, view<const Index> indptr, uint32_t T,
                     const clipped_out& out) {
  if (T <= 1) return clipped_csr_serial(pass, by_cells, by_cells ? num_listed : num_cells, out);
  return clipped_csr_parallel(pass, by_cells, num_listed, indptr, T, out);
}

// Clipped sums of a CSC matrix, masked by cell_mask unless it is empty; false
// with MemoryError set when the totals cannot be had.
template <typename Value, typename Index>
bool clipped_csc_sums(const Value* data, const Index* indices, const array<const Index>& indptr,
                     uint64_t nnz, const array<char>& cell_mask, uint32_t num_genes, uint32_t T,
                     faults& f, const clipped_out& out) {
  return csc_totals(data, indices, indptr, nnz, cell_mask, num_genes, T, clip_rule{out.clip_val},
                    f, [&](uint32_t g, const totals& t) { out.set(g, t); });
}

}  // namespace
}  // namespace sorvel::varigene
