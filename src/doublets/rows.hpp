// Checked CSR rows of the chosen genes: rows are cells, columns chosen genes.
//
// Offsets and gene numbers come from the caller, and another thread may write
// them while a call runs. So an offset or a gene is checked in the pass that
// reads it, where it becomes a position: never trusted because an earlier pass
// found it in range. A fault is recorded in shared flags and raised once the
// threads are done.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "core/binding.hpp"
#include "core/parallel.hpp"

namespace sorvel::doublets {
namespace {

// Whether every gene of [lo, hi) lies in [0, G) (false: `bad_gene` set), read
// in place: only for a row refused whatever its genes, to name its fault.
template <typename Index>
inline bool genes_in_range(const Index* indices, uint64_t lo, uint64_t hi, uint64_t G,
                           shared_flag& bad_gene) {
  using Unsigned = std::make_unsigned_t<Index>;
  Unsigned largest = 0;
  for (uint64_t p = lo; p < hi; ++p) largest = std::max(largest, Unsigned(indices[p]));
  if (largest >= G) [[unlikely]] {
    bad_gene.set();
    return false;
  }
  return true;
}

// Copies the genes of [lo, hi) into own[0, hi - lo) and checks the copy:
// whether every gene lies in [0, G) (false: `bad_gene` set) and whether they
// ascend strictly. No other thread can change the copy, so whatever reads the
// row after the check reads the copy. A negative gene compares as one of 2^31
// or more, above G (S holds G x G entries). Two loops without branches on the
// genes, so that both vectorise.
template <typename Index>
inline bool copy_row(const Index* indices, uint64_t lo, uint64_t hi, uint64_t G,
                     shared_flag& bad_gene, bool& ascending, Index* own) {
  using Unsigned = std::make_unsigned_t<Index>;
  const uint64_t m = hi - lo;
  Unsigned largest = 0;
  for (uint64_t p = 0; p < m; ++p) {
    const Index g = indices[lo + p];
    own[p] = g;
    largest = std::max(largest, Unsigned(g));
  }
  if (largest >= G) [[unlikely]] {
    bad_gene.set();
    return false;
  }
  bool sorted = true;
  for (uint64_t p = 1; p < m; ++p) sorted &= own[p] > own[p - 1];
  ascending = sorted;
  return true;
}

// A row of more entries than there are genes, each in range, stores a gene
// twice, which no compressed matrix does. The checking passes refuse it
// (`long_row`) after one read of its genes, and the pair loops skip it, so no
// row costs them more than the genes squared, whatever indptr holds.
struct pattern_faults {
  shared_flag offset;
  shared_flag gene;
  shared_flag long_row;
  shared_flag unsorted;
  bool any() const { return offset.is_set() || gene.is_set() || long_row.is_set(); }
};

inline failed raise_faults(const pattern_faults& f, const char* gene_message,
                           const char* long_row_message) {
  if (f.offset.is_set()) return value_error("indptr holds an offset outside indices");
  if (f.gene.is_set()) return value_error(gene_message);
  return value_error(long_row_message);
}

}  // namespace
}  // namespace sorvel::doublets
