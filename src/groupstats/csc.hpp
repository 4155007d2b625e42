// Group kernels over CSC matrices: the cells of each stored entry of a column
// go to their group's row of the outputs through `group_map`. Every output
// column is walked by one thread, in ascending stored order, so counts, sums
// and float64 totals are the same for every thread count, and every output
// element is written.
//
// The caller has checked offsets, the gene map and the group map before
// anything is written, and the cell of each stored entry is checked here,
// where it becomes a position. Another thread may rewrite any argument while
// the walk runs, so every mapped column and offset is checked again where the
// walk reads it; one that no longer fits was rewritten during the call and is
// skipped. Groups are read from the call's checked copy of the group map,
// which no other thread can rewrite: a check of every stored entry's group
// costs more than copying a map of one entry per cell.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "core/buffers.hpp"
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

// Output columns are walked a block at a time into a group-major block of up
// to `column_block` columns (one cache line of counts per group), then copied
// out. A group's output row lies a whole row apart from the next one's: adding
// into the outputs directly would touch a page per group for every stored
// entry.
constexpr uint64_t column_block = 16;

template <typename Index> struct csc_groups {
  const Index* indices;
  const Index* indptr;
  const int32_t* group_map;  // the call's checked copy
  uint64_t num_cells;        // len(group_map)
  uint64_t num_groups;       // output rows
  uint64_t width;            // output columns
  uint64_t genes;            // matrix columns
  uint64_t stored;           // len(indices)

  // The stored entries [lo, hi) of output column i, its matrix column
  // gene_map[i] (i itself without a map) and offsets each read once: false
  // when there are none, or when the map or offsets were rewritten during the
  // call to fall outside the matrix (skipped).
  bool entries(const uint32_t* gene_map, uint64_t i, uint64_t& lo, uint64_t& hi) const {
    const uint64_t gene = gene_map ? gene_map[i] : i;
    if (gene >= genes) [[unlikely]] return false;
    return stored_entries(indptr, gene, gene + 1, stored, lo, hi);
  }

  // Output columns [lo, hi) through `local` (chains x num_groups x B, B the
  // block width); gene_map null: output column = matrix column. With
  // HasMissing, cells of group -1 are skipped; otherwise the map holds no -1
  // (checked beforehand). Every output element of these columns is written.
  // B comes as a uint64_t or, for blocks of the full width, as the constant
  // column_block, which spares the walk a multiplication per entry.
  template <bool HasMissing, typename Out, typename Width>
  void columns(uint64_t lo, uint64_t hi, const uint32_t* gene_map, const Out& out,
               typename Out::acc* local, Width width_of_block, shared_flag& bad_cell) const {
    using acc = typename Out::acc;
    const uint64_t B = width_of_block;
    const uint64_t chains = num_chains<Out>();
    const uint64_t block = num_groups * B;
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
      out.add(into[uint64_t(g) * B + b], j);
    };
    for (uint64_t i0 = lo; i0 < hi; i0 += B) {
      const uint64_t n = std::min(B, hi - i0);
      std::fill_n(local, chains * block, acc{});
      for (uint64_t b = 0; b < n; ++b) {
        uint64_t start, end;
        if (!entries(gene_map, i0 + b, start, end)) continue;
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
        const uint64_t at = g * B;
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

  // Whether every stored entry of the output columns [lo, hi) names a cell of
  // group_map: the check that comes before a walk into the caller's outputs.
  bool cells_fit(uint64_t lo, uint64_t hi, const uint32_t* gene_map) const {
    bool any = false;
    std::make_unsigned_t<Index> top = 0;
    auto range = [&](uint64_t start, uint64_t end) {
      any = true;
      top = std::max(top, largest_index(indices, start, end));
    };
    uint64_t start, end;
    if (gene_map) {
      for (uint64_t i = lo; i < hi; ++i)
        if (entries(gene_map, i, start, end)) range(start, end);
    } else if (lo < hi && stored_entries(indptr, lo, hi, stored, start, end)) {
      range(start, end);
    }
    return !any || index_below<Index>(top, num_cells);
  }

  // Bytes of `indices` that a walk of every output column reads.
  uint64_t walked_index_bytes(const uint32_t* gene_map) const {
    uint64_t start, end, n = 0;
    if (!gene_map)
      return width && stored_entries(indptr, 0, width, stored, start, end)
                 ? (end - start) * sizeof(Index)
                 : 0;
    for (uint64_t i = 0; i < width; ++i)
      if (entries(gene_map, i, start, end)) n += end - start;
    return n * sizeof(Index);
  }

  // Integer counts and sums take alternate entries into two blocks, so that
  // a column's entries of one group do not wait on each other's additions,
  // while the blocks stay small; float64 totals keep one block, as each
  // element adds in stored order.
  template <typename Out> uint64_t num_chains() const {
    return std::is_integral_v<typename Out::acc> && num_groups <= 256 ? 2 : 1;
  }

  // Shares of a walk on T threads: no more than can run at once, each with a
  // block of its own.
  static uint32_t num_shares(uint32_t T) { return T <= 1 ? 1 : team_request(T); }

  // Block width for `shares` shares: narrower where the columns are few for
  // the shares, so that all blocks together hold at most twice the outputs'
  // elements (times the chains) whatever the number of groups.
  uint64_t block_width(uint32_t shares) const {
    return std::max<uint64_t>(1, std::min({column_block, width, 2 * width / shares}));
  }

  // Elements from one share's block to the next: whole pairs of cache lines,
  // so that the small blocks of few groups are not shared between threads.
  template <typename Out> uint64_t share_stride(uint32_t shares) const {
    constexpr uint64_t lines = 128 / sizeof(typename Out::acc);
    const uint64_t n = num_chains<Out>() * num_groups * block_width(shares);
    return (n + lines - 1) / lines * lines;
  }

  // Elements of the blocks of every share of a walk on T threads, with room
  // to start them on a 128-byte boundary.
  template <typename Out> uint64_t block_elements(uint32_t T) const {
    const uint32_t shares = num_shares(T);
    return uint64_t(shares) * share_stride<Out>(shares) + 128 / sizeof(typename Out::acc);
  }

  // The first 128-byte boundary of the blocks' scratch.
  template <typename Acc> static Acc* aligned_blocks(Acc* blocks) {
    const uintptr_t at = (reinterpret_cast<uintptr_t>(blocks) + 127) & ~uintptr_t(127);
    return reinterpret_cast<Acc*>(at);
  }

  // All output columns: serially when T <= 1, else on the shares of T
  // threads, split by stored entries (whole matrix) or in equal chunks (gene
  // subset), with the interpreter lock released. `blocks` holds
  // block_elements<Out>(T) elements and `bounds` num_shares(T) + 1, had
  // before anything is written.
  template <bool HasMissing, typename Out>
  void run(uint32_t T, const uint32_t* gene_map, uint64_t indptr_size, const Out& out,
           typename Out::acc* blocks, uint64_t* bounds, shared_flag& bad_cell) const {
    const uint32_t shares = num_shares(T);
    const uint64_t B = block_width(shares);
    const uint64_t per_share = share_stride<Out>(shares);
    blocks = aligned_blocks(blocks);
    auto walk = [&](uint64_t lo, uint64_t hi, typename Out::acc* local) {
      if (B == column_block)
        columns<HasMissing>(lo, hi, gene_map, out, local,
                            std::integral_constant<uint64_t, column_block>{}, bad_cell);
      else
        columns<HasMissing>(lo, hi, gene_map, out, local, B, bad_cell);
    };
    if (T <= 1) {
      walk(0, width, blocks);
      return;
    }
    if (!gene_map) {
      // Share t takes the columns [bounds[t], bounds[t + 1]), found once for
      // all shares: shares each searching indptr for their own would overlap
      // where another thread rewrote it in between, and write the same
      // output elements at once.
      bounds[0] = 0;
      for (uint32_t t = 1; t < shares; ++t)
        bounds[t] = std::max<uint64_t>(
            bounds[t - 1], bound::get_thread_offset<Index>({indptr, indptr_size}, t, shares).start);
      bounds[shares] = width;
    }
    nogil unlocked;
    run_shares(shares, [&](uint32_t t) {
      uint64_t lo, hi;
      if (gene_map) {
        const chunk c = chunk_range(width, shares, t);
        lo = c.lo, hi = c.hi;
      } else {
        lo = bounds[t], hi = bounds[t + 1];
      }
      if (lo < hi) walk(lo, hi, blocks + t * per_share);
    });
  }
};

}  // namespace
}  // namespace sorvel::groupstats
