// Group kernels over CSC matrices: the cells of each stored entry of a column
// go to their group's row of the outputs through `group_map`. Every output
// column is walked by one thread, in ascending stored order, so counts, sums
// and float64 totals are the same for every thread count, and every output
// element is written.
//
// The caller has checked offsets, the group map and the gene map; only the
// cell of each stored entry is checked here, where it becomes a position.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/parallel.hpp"
#include "groupstats/csr.hpp"

namespace sorvel::groupstats {
namespace {

// Outputs: what one output element accumulates (acc), how a stored entry adds
// to it, and where the finished value goes (put, at a row-major position).
struct count_cells {
  using acc = uint32_t;
  uint32_t* nnz;
  void add(acc& a, uint64_t) const { ++a; }
  void put(uint64_t at, const acc& a) const { nnz[at] = a; }
};

template <typename Value> struct sum_cells {
  using acc = uint32_t;
  const Value* data;
  uint32_t* result;
  void add(acc& a, uint64_t j) const { a += count_addend(data[j]); }
  void put(uint64_t at, const acc& a) const { result[at] = a; }
};

template <typename Value> struct total_cells {
  using acc = count_total;
  const Value* data;
  uint32_t* nnz;
  double* total;
  void add(acc& a, uint64_t j) const {
    ++a.count;
    a.total += double(data[j]);
  }
  void put(uint64_t at, const acc& a) const {
    nnz[at] = a.count;
    total[at] = a.total;
  }
};

// Output columns are walked a block at a time into a group-major block of
// `block` columns (one cache line of counts per group), then copied out. A
// group's output row lies a whole row apart from the next one's: adding into
// the outputs directly would touch a page per group for every stored entry.
constexpr uint64_t column_block = 16;

template <typename Index> struct csc_groups {
  const Index* indices;
  const Index* indptr;
  const int32_t* group_map;
  uint64_t num_cells;   // len(group_map)
  uint64_t num_groups;  // output rows
  uint64_t width;       // output columns

  // Output columns [lo, hi) into `local` (num_groups x column_block);
  // gene_map null: output column = matrix column. With HasMissing, cells of
  // group -1 are skipped; otherwise the map holds no -1 (checked beforehand).
  // Every output element of these columns is written.
  template <bool HasMissing, typename Out>
  void columns(uint64_t lo, uint64_t hi, const uint32_t* gene_map, const Out& out,
               typename Out::acc* local, shared_flag& bad_cell) const {
    using acc = typename Out::acc;
    const uint64_t chains = num_chains<Out>();
    const uint64_t block = num_groups * column_block;
    acc* const second = local + block;
    bool bad = false;
    auto entry = [&](uint64_t j, acc* into, uint64_t b) {
      const uint64_t cell = uint64_t(int64_t(indices[j]));
      if (cell >= num_cells) [[unlikely]] {
        bad = true;
        return;
      }
      const int32_t g = group_map[cell];
      if constexpr (HasMissing) {
        if (g < 0) return;
      }
      out.add(into[uint64_t(g) * column_block + b], j);
    };
    for (uint64_t i0 = lo; i0 < hi; i0 += column_block) {
      const uint64_t n = std::min(column_block, hi - i0);
      std::fill_n(local, chains * block, acc{});
      for (uint64_t b = 0; b < n; ++b) {
        const uint64_t gene = gene_map ? gene_map[i0 + b] : i0 + b;
        const uint64_t start = uint64_t(indptr[gene]), end = uint64_t(indptr[gene + 1]);
        uint64_t j = start;
        if (chains == 2) {
          for (; j + 1 < end; j += 2) {
            entry(j, local, b);
            entry(j + 1, second, b);
          }
        }
        for (; j < end; ++j) entry(j, local, b);
      }
      for (uint64_t g = 0; g < num_groups; ++g) {
        const uint64_t at = g * column_block;
        for (uint64_t b = 0; b < n; ++b) {
          acc a = local[at + b];
          if constexpr (std::is_integral_v<acc>) {
            if (chains == 2) a += second[at + b];
          }
          out.put(g * width + i0 + b, a);
        }
      }
    }
    if (bad) bad_cell.set();
  }

  // Integer counts and sums take alternate entries into two blocks, so that
  // a column's entries of one group do not wait on each other's additions,
  // while the blocks stay small; float64 totals keep one block, as each
  // element adds in stored order.
  template <typename Out> uint64_t num_chains() const {
    return std::is_integral_v<typename Out::acc> && num_groups <= 256 ? 2 : 1;
  }

  // Scratch of one share: its blocks.
  template <typename Out> uint64_t block_elements() const {
    return num_chains<Out>() * num_groups * column_block;
  }

  // All output columns: serially when T <= 1, else T shares, split by stored
  // entries (whole matrix) or in equal chunks (gene subset). False with the
  // error set (serial) or kept in `errors` when a block cannot be had.
  template <bool HasMissing, typename Out>
  bool run(uint32_t T, const uint32_t* gene_map, uint64_t indptr_size, const Out& out,
           shared_flag& bad_cell, region_error& errors) const {
    using acc = typename Out::acc;
    const uint64_t block_size = block_elements<Out>();
    if (T <= 1) {
      std::vector<acc> local;
      if (!errors.guard([&] { local.resize(block_size); })) return false;
      columns<HasMissing>(0, width, gene_map, out, local.data(), bad_cell);
      return true;
    }
    nogil unlocked;
    auto share = [&](uint64_t lo, uint64_t hi) {
      std::vector<acc> local;
      if (lo < hi && errors.guard([&] { local.resize(block_size); }))
        columns<HasMissing>(lo, hi, gene_map, out, local.data(), bad_cell);
    };
    if (gene_map) {
      run_shares(T, [&](uint32_t t) {
        const chunk c = chunk_range(width, T, t);
        share(c.lo, c.hi);
      });
    } else {
      run_row_shares<Index>({indptr, indptr_size}, T, share);
    }
    return !errors.failed();
  }
};

}  // namespace
}  // namespace sorvel::groupstats
