// Group kernels over CSC matrices: the cells of each stored entry of a column
// go to their group's row of the outputs through `group_map`. Every output
// column is walked by one thread, in ascending stored order, so counts, sums
// and float64 totals are the same for every thread count.
//
// The caller has checked offsets, the group map and the gene map; only the
// cell of each stored entry is checked here, where it becomes a position.
#pragma once

#include <cstdint>

#include "core/parallel.hpp"
#include "groupstats/csr.hpp"

namespace sorvel::groupstats {
namespace {

// Targets: add(group, output column, stored position) into row-major outputs
// of `width` columns.
struct count_cells {
  uint32_t* nnz;
  uint64_t width;
  void add(uint32_t g, uint64_t column, uint64_t) const { ++nnz[g * width + column]; }
};

template <typename Value> struct sum_cells {
  const Value* data;
  uint32_t* result;
  uint64_t width;
  void add(uint32_t g, uint64_t column, uint64_t j) const {
    result[g * width + column] += count_addend(data[j]);
  }
};

template <typename Value> struct total_cells {
  const Value* data;
  uint32_t* nnz;
  double* total;
  uint64_t width;
  void add(uint32_t g, uint64_t column, uint64_t j) const {
    const uint64_t at = g * width + column;
    ++nnz[at];
    total[at] += double(data[j]);
  }
};

template <typename Index> struct csc_groups {
  const Index* indices;
  const Index* indptr;
  const int32_t* group_map;
  uint64_t num_cells;  // len(group_map)

  // Output column `column` from matrix column `gene`. With HasMissing, cells of
  // group -1 are skipped; otherwise the map holds no -1 (checked beforehand).
  template <bool HasMissing, typename Target>
  void column(uint64_t gene, uint64_t column, const Target& target, bool& bad) const {
    const uint64_t start = uint64_t(indptr[gene]), end = uint64_t(indptr[gene + 1]);
    for (uint64_t j = start; j < end; ++j) {
      const uint64_t cell = uint64_t(int64_t(indices[j]));
      if (cell >= num_cells) [[unlikely]] {
        bad = true;
        continue;
      }
      const int32_t g = group_map[cell];
      if constexpr (HasMissing) {
        if (g < 0) continue;
      }
      target.add(uint32_t(g), column, j);
    }
  }

  // Output columns [lo, hi); gene_map null: output column = matrix column.
  template <bool HasMissing, typename Target>
  void columns(uint64_t lo, uint64_t hi, const uint32_t* gene_map, const Target& target,
               shared_flag& bad_cell) const {
    bool bad = false;
    for (uint64_t i = lo; i < hi; ++i)
      column<HasMissing>(gene_map ? gene_map[i] : i, i, target, bad);
    if (bad) bad_cell.set();
  }

  // All `num_columns` output columns: serially when T <= 1, else T shares,
  // split by stored entries (whole matrix) or in equal chunks (gene subset).
  template <bool HasMissing, typename Target>
  void run(uint32_t T, uint64_t num_columns, const uint32_t* gene_map, uint64_t indptr_size,
           const Target& target, shared_flag& bad_cell) const {
    if (T <= 1) {
      columns<HasMissing>(0, num_columns, gene_map, target, bad_cell);
      return;
    }
    nogil unlocked;
    if (gene_map) {
      run_shares(T, [&](uint32_t t) {
        const chunk c = chunk_range(num_columns, T, t);
        columns<HasMissing>(c.lo, c.hi, gene_map, target, bad_cell);
      });
    } else {
      run_row_shares<Index>({indptr, indptr_size}, T, [&](uint32_t lo, uint32_t hi) {
        columns<HasMissing>(lo, hi, nullptr, target, bad_cell);
      });
    }
  }
};

}  // namespace
}  // namespace sorvel::groupstats
