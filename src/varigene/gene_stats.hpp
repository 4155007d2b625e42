// Stored-value counts, means and sample variances of every gene over the
// selected cells, from the CSR scatter or the CSC column walk. No output is
// written when the walk met a fault.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/buffers.hpp"
#include "core/parallel.hpp"
#include "varigene/csc_columns.hpp"
#include "varigene/csr_scatter.hpp"
#include "varigene/rules.hpp"

namespace sorvel::varigene {
namespace {

// Where a gene's statistics go; nonzero_count may hold more than the genes.
struct moments_out {
  float* mean;
  float* var;
  uint32_t* nonzero_count;
  size_t nonzero_count_size;
  void set(uint32_t g, const moment_formulas& formulas, const totals& t) const {
    formulas(t, mean[g], var[g]);
    nonzero_count[g] = uint32_t(t.tally);
  }
};

// The listed cells (by_cells) or else every stored position, on the calling
// thread.
template <typename Value, typename Index>
bool gene_stats_csr_serial(const csr_pass<Value, Index, moments_rule>& pass, bool by_cells,
                           uint64_t num_elements, const moment_formulas& formulas,
                           const moments_out& out) {
  const uint32_t G = pass.num_genes;
  std::vector<totals> acc;
  if (!serial_totals(acc, G)) return false;
  {
    gene_sink sink(acc.data(), G, by_cells ? pass.values_in_cells(0, num_elements) : num_elements);
    if (by_cells) pass.cell_range(0, num_elements, sink);
    else pass.positions(0, num_elements, sink);
  }
  if (pass.f->any()) return true;
  for (uint32_t g = 0; g < G; ++g) out.set(g, formulas, acc[g]);
  std::fill(out.nonzero_count + G, out.nonzero_count + out.nonzero_count_size, 0u);
  return true;
}

// The same items in T equal chunks, one per share.
template <typename Value, typename Index>
bool gene_stats_csr_parallel(const csr_pass<Value, Index, moments_rule>& pass, bool by_cells,
                             uint64_t num_elements, uint32_t T, const moment_formulas& formulas,
                             const moments_out& out) {
  const uint32_t G = pass.num_genes;
  return parallel_scatter(
      T, G, *pass.f,
      [&](uint32_t t, totals* acc) {
        const chunk c = chunk_range(num_elements, T, t);
        gene_sink sink(acc, G, by_cells ? pass.values_in_cells(c.lo, c.hi) : c.hi - c.lo);
        if (by_cells) pass.cell_range(c.lo, c.hi, sink);
        else pass.positions(c.lo, c.hi, sink);
      },
      [&](uint32_t g, const totals& total) { out.set(g, formulas, total); });
}

// Gene statistics of a CSR matrix over num_elements items (listed cells or
// stored positions); false with MemoryError set when the totals cannot be had.
template <typename Value, typename Index>
bool gene_stats_csr(const csr_pass<Value, Index, moments_rule>& pass, bool by_cells,
                    uint64_t num_elements, uint64_t num_cells, uint32_t T, const moments_out& out) {
  const moment_formulas formulas(num_cells);
  if (T <= 1) return gene_stats_csr_serial(pass, by_cells, num_elements, formulas, out);
  return gene_stats_csr_parallel(pass, by_cells, num_elements, T, formulas, out);
}

// Gene statistics of a CSC matrix, masked by cell_mask unless it is empty;
// false with MemoryError set when the totals cannot be had.
template <typename Value, typename Index>
bool gene_stats_csc(const Value* data, const Index* indices, const array<const Index>& indptr,
                    uint64_t nnz, const array<char>& cell_mask, uint32_t num_genes, uint32_t T,
                    uint64_t num_cells, faults& f, const moments_out& out) {
  const moment_formulas formulas(num_cells);
  return csc_totals(data, indices, indptr, nnz, cell_mask, num_genes, T, moments_rule{}, f,
                    [&](uint32_t g, const totals& t) { out.set(g, formulas, t); });
}

}  // namespace
}  // namespace sorvel::varigene
