// Checked CSR rows of the chosen genes: rows are cells, columns chosen genes.
//
// Offsets and gene numbers come from the caller. The exclusive counts and the
// scores both read each row once and check it in that same pass, before any
// gene becomes a position; a fault is recorded in shared flags and raised once
// the threads are done.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/binding.hpp"
#include "core/parallel.hpp"

namespace sorvel::doublets {
namespace {

// Whether every gene of [lo, hi) lies in [0, G) (false: `bad_gene` set), and
// whether they ascend strictly.
template <typename Index>
inline bool scan_row(const Index* indices, uint64_t lo, uint64_t hi, uint64_t G,
                     shared_flag& bad_gene, bool& ascending) {
  // Negative genes become huge, so one unsigned bound catches both ends.
  uint64_t previous = uint64_t(int64_t(indices[lo])), largest = previous;
  bool sorted = true;
  for (uint64_t p = lo + 1; p < hi; ++p) {
    const uint64_t g = uint64_t(int64_t(indices[p]));
    sorted &= int64_t(g) > int64_t(previous);
    largest = std::max(largest, g);
    previous = g;
  }
  ascending = sorted;
  if (largest >= G) [[unlikely]] {
    bad_gene.set();
    return false;
  }
  return true;
}

struct pattern_faults {
  shared_flag offset;
  shared_flag gene;
  shared_flag unsorted;
  bool any() const { return offset.is_set() || gene.is_set(); }
};

inline failed raise_faults(const pattern_faults& f, const char* gene_message) {
  if (f.offset.is_set()) return value_error("indptr holds an offset outside indices");
  return value_error(gene_message);
}

}  // namespace
}  // namespace sorvel::doublets
