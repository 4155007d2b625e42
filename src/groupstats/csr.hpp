// Group kernels over CSR matrices: for every group of cells (rows listed group
// after group in `group_indices`, closed by `group_ends`) and every output
// column, the stored-entry count, the float64 total or the 32-bit count sum.
//
// Three ways to spread the groups over threads. Serial and group-parallel
// runs give every group to one thread, which writes its output rows alone.
// With more threads than groups the count kernels cut each group's cells
// into T equal shares that scatter into private rows, merged in share order;
// the sum kernel never does, and keeps no scratch. Counts and sums wrap
// modulo 2^32, so they never depend on the way; float64 totals do, and the
// merge order is fixed so they depend only on T.
//
// The caller has checked offsets, rows and gene-map entries before anything
// is written, and the column of each stored entry is checked here, where it
// becomes a position. Another thread may rewrite any argument while the walk
// runs, so every row, offset and mapped column is checked again where the
// walk reads it; one that no longer fits was rewritten during the call and is
// skipped.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/buffers.hpp"
#include "core/parallel.hpp"

namespace sorvel::groupstats {
namespace {

// A stored value as a 32-bit count addend: integers keep their low 32 bits,
// floats truncate toward zero through int64. A float outside the int64 range
// (NaN and the infinities too) adds 0; the test comes first, so no level
// relies on what its conversion does out of range.
template <typename Value> inline uint32_t count_addend(Value v) {
  static_assert(std::is_arithmetic_v<Value> && sizeof(Value) >= 4);
  if constexpr (std::is_floating_point_v<Value>) {
    constexpr Value two_to_63 = Value(9223372036854775808.0);
    return std::fabs(v) < two_to_63 ? uint32_t(uint64_t(int64_t(v))) : 0u;
  } else {
    return uint32_t(v);
  }
}

// Count and float64 total of one output cell of a share's private row.
struct count_total {
  uint32_t count;
  double total;
};

// The check passes before a walk: the largest of stored indices [lo, hi) in
// the unsigned type of their own width, where a negative index is a huge one.
// A plain maximum of that width vectorises (a 64-bit one does not below
// AVX-512).
template <typename Index>
std::make_unsigned_t<Index> largest_index(const Index* indices, uint64_t lo, uint64_t hi) {
  std::make_unsigned_t<Index> top = 0;
  for (uint64_t j = lo; j < hi; ++j) top = std::max(top, std::make_unsigned_t<Index>(indices[j]));
  return top;
}

// Whether such a maximum is an index below `limit`. A non-negative Index is
// below 2^(bits - 1), a negative one not, so the limit is capped there.
template <typename Index> bool index_below(std::make_unsigned_t<Index> top, uint64_t limit) {
  constexpr uint64_t signed_end = uint64_t(std::numeric_limits<Index>::max()) + 1;
  return uint64_t(top) < std::min(limit, signed_end);
}

// Rows (CSR) or columns (CSC) of a compressed matrix of checked offsets.
template <typename Index> uint64_t matrix_rows(const array<const Index>& indptr) {
  return indptr.size() ? indptr.size() - 1 : 0;
}

// The stored entries [lo, hi) of the major positions [a, b), a < b, each
// offset read once: false when there are none, or when the offsets were
// rewritten during the call to fall outside the `stored` entries (skipped,
// not raised).
template <typename Index>
bool stored_entries(const Index* indptr, uint64_t a, uint64_t b, uint64_t stored, uint64_t& lo,
                    uint64_t& hi) {
  bool rewritten = false;
  return extent(indptr, a, b, stored, rewritten, lo, hi);
}

// The cells of every group (`ends`: the call's own checked copy), and the
// bounds a walk checks what it reads of the matrix against: its rows and
// stored entries.
struct cell_groups {
  const uint32_t* cells;
  const uint32_t* ends;
  uint32_t count;
  uint64_t rows;
  uint64_t stored;
  uint64_t start(uint32_t g) const { return g ? ends[g - 1] : 0; }
  uint64_t end(uint32_t g) const { return ends[g]; }

  // The stored entries [lo, hi) of listed cell `cell`, each value read once:
  // false when there are none, or when its row or offsets were rewritten
  // during the call to fall outside the matrix (skipped).
  template <typename Index>
  bool entries(const Index* indptr, uint64_t cell, uint64_t& lo, uint64_t& hi) const {
    const uint32_t row = cells[cell];
    if (row >= rows) [[unlikely]] return false;
    return stored_entries(indptr, row, uint64_t(row) + 1, stored, lo, hi);
  }
};

// Where a stored entry's column lands: column k itself, below `limit`...
struct own_columns {
  uint64_t limit;
};
// ... or gene_map[k] for k below the map's length, nowhere for -1 (nor for
// an entry rewritten during the call beyond the `width` output columns).
struct mapped_columns {
  const int32_t* gene_map;
  uint64_t limit;
  uint64_t width;
};

// Walks the stored entries of the cells [lo, hi) of `groups.cells` and hands
// each entry's output column and position to `target`. A column index outside
// its range is skipped and reported through `bad_column`. Always inlined: out
// of line, the count walks reload their output row's address for every entry.
template <typename Index, typename Columns, typename Target>
[[gnu::always_inline]] inline void walk_cells(const Index* indices, const Index* indptr,
                                              const cell_groups& groups, uint64_t lo, uint64_t hi,
                                              const Columns& columns, Target& target,
                                              shared_flag& bad_column) {
  bool bad = false;
  const uint64_t limit = columns.limit;
  for (uint64_t cell = lo; cell < hi; ++cell) {
    uint64_t start, end;
    if (!groups.entries(indptr, cell, start, end)) continue;
    for (uint64_t j = start; j < end; ++j) {
      const uint64_t k = uint64_t(int64_t(indices[j]));
      if (k >= limit) [[unlikely]] {
        bad = true;
        continue;
      }
      if constexpr (std::is_same_v<Columns, mapped_columns>) {
        const int32_t column = columns.gene_map[k];
        if (uint64_t(int64_t(column)) >= columns.width) continue;
        target.add(uint64_t(column), j);
      } else {
        target.add(k, j);
      }
    }
  }
  if (bad) bad_column.set();
}

// Targets: output rows written in place, or a share's private row.
struct count_row {
  uint32_t* nnz;
  void add(uint64_t column, uint64_t) { ++nnz[column]; }
};

// The sum walk is kept out of line (out_of_line): inlined into its entry
// point, its inner loop came out a third slower on the benchmark host.
template <typename Index, typename Columns, typename Target>
[[gnu::noinline]] void walk_cells_apart(const Index* indices, const Index* indptr,
                                        const cell_groups& groups, uint64_t lo, uint64_t hi,
                                        const Columns& columns, Target& target,
                                        shared_flag& bad_column) {
  walk_cells(indices, indptr, groups, lo, hi, columns, target, bad_column);
}

template <typename Value> struct sum_row {
  static constexpr bool out_of_line = true;
  const Value* data;
  uint32_t* sums;
  void add(uint64_t column, uint64_t j) { sums[column] += count_addend(data[j]); }
};

template <typename Value> struct total_rows {
  const Value* data;
  uint32_t* nnz;
  double* total;
  void add(uint64_t column, uint64_t j) {
    ++nnz[column];
    total[column] += double(data[j]);
  }
};

template <typename Value> struct total_share {
  const Value* data;
  count_total* part;
  void add(uint64_t column, uint64_t j) {
    ++part[column].count;
    part[column].total += double(data[j]);
  }
};

// What each kernel keeps per output cell and how its rows are written.
struct count_rule {
  using acc = uint32_t;
  uint32_t* nnz;
  uint64_t width;
  void clear(uint32_t g) const { std::fill_n(nnz + g * width, width, 0u); }
  count_row row(uint32_t g) const { return {nnz + g * width}; }
  count_row share(acc* part) const { return {part}; }
  static void add(acc& total, const acc& part) { total += part; }
  void finish(uint32_t g, uint64_t column, const acc& total) const { nnz[g * width + column] = total; }
};

template <typename Value> struct sum_rule {
  using acc = uint32_t;
  const Value* data;
  uint32_t* result;
  uint64_t width;
  void clear(uint32_t g) const { std::fill_n(result + g * width, width, 0u); }
  sum_row<Value> row(uint32_t g) const { return {data, result + g * width}; }
  sum_row<Value> share(acc* part) const { return {data, part}; }
  static void add(acc& total, const acc& part) { total += part; }
  void finish(uint32_t g, uint64_t column, const acc& total) const {
    result[g * width + column] = total;
  }
};

template <typename Value> struct total_rule {
  using acc = count_total;
  const Value* data;
  uint32_t* nnz;
  double* total;
  uint64_t width;
  void clear(uint32_t g) const {
    std::fill_n(nnz + g * width, width, 0u);
    std::fill_n(total + g * width, width, 0.0);
  }
  total_rows<Value> row(uint32_t g) const { return {data, nnz + g * width, total + g * width}; }
  total_share<Value> share(acc* part) const { return {data, part}; }
  // Shares fold in ascending order: the totals depend on T, never on the team.
  static void add(acc& sum, const acc& part) {
    sum.count += part.count;
    sum.total = sum.total + part.total;
  }
  void finish(uint32_t g, uint64_t column, const acc& sum) const {
    nnz[g * width + column] = sum.count;
    total[g * width + column] = sum.total;
  }
};

// One CSR matrix and its groups, as the three ways walk them.
template <typename Index, typename Columns> struct csr_groups {
  const Index* indices;
  const Index* indptr;
  cell_groups groups;
  Columns columns;

  template <typename Target>
  void walk(uint64_t lo, uint64_t hi, Target& target, shared_flag& bad) const {
    if constexpr (requires { Target::out_of_line; })
      walk_cells_apart(indices, indptr, groups, lo, hi, columns, target, bad);
    else
      walk_cells(indices, indptr, groups, lo, hi, columns, target, bad);
  }

  // Whether every stored entry of the listed cells [lo, hi) lands in a column
  // of `columns`: the check that comes before a walk into the caller's outputs.
  bool cells_fit(uint64_t lo, uint64_t hi) const {
    bool any = false;
    std::make_unsigned_t<Index> top = 0;
    for (uint64_t cell = lo; cell < hi; ++cell) {
      uint64_t start, end;
      if (!groups.entries(indptr, cell, start, end)) continue;
      any = true;
      top = std::max(top, largest_index(indices, start, end));
    }
    return !any || index_below<Index>(top, columns.limit);
  }

  // Whether the stored entries [lo, hi) of the whole matrix all land in a
  // column: a streaming pass that settles the check above for every cell at
  // once when it holds.
  bool entries_fit(uint64_t lo, uint64_t hi) const {
    return lo >= hi || index_below<Index>(largest_index(indices, lo, hi), columns.limit);
  }

  // Serial: groups in order on the calling thread.
  template <typename Rule> void serial(const Rule& rule, shared_flag& bad) const {
    for (uint32_t g = 0; g < groups.count; ++g) {
      rule.clear(g);
      auto target = rule.row(g);
      walk(groups.start(g), groups.end(g), target, bad);
    }
  }

  // Group-parallel: T shares take whole groups, the largest first (`order`),
  // each claimed by the next free share. A group's rows are written by its
  // one thread, so the assignment never shows in the results.
  template <typename Rule>
  void by_group(uint32_t T, const uint32_t* order, const Rule& rule, shared_flag& bad) const {
    std::atomic<uint32_t> next{0};
    run_shares(T, [&](uint32_t) {
      for (uint32_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < groups.count;) {
        const uint32_t g = order[i];
        rule.clear(g);
        auto target = rule.row(g);
        walk(groups.start(g), groups.end(g), target, bad);
      }
    });
  }

  // Split: for each group in turn, T shares count equal runs of its cells into
  // private rows (zeroed by the share's own thread), then a parallel merge
  // folds them in share order into the group's output rows. False when a
  // share's row could not be had (the error is in `errors`).
  template <typename Rule>
  bool split(share_accumulators<typename Rule::acc>& parts, const Rule& rule, region_error& errors,
             shared_flag& bad) const {
    const uint32_t T = parts.shares();
    for (uint32_t g = 0; g < groups.count; ++g) {
      const uint64_t first = groups.start(g), end = groups.end(g);
      const uint64_t size = end > first ? end - first : 0;
      nogil unlocked;
      scatter(parts, errors, [&](uint32_t t, typename Rule::acc* mine) {
        const chunk c = chunk_range(size, T, t);
        auto target = rule.share(mine);
        walk(first + c.lo, first + c.hi, target, bad);
      });
      if (errors.failed()) return false;
      parts.merge(merge_order::ascending, Rule::add,
                  [&](uint64_t column, const typename Rule::acc& total) {
                    rule.finish(g, column, total);
                  });
    }
    return true;
  }
};

}  // namespace
}  // namespace sorvel::groupstats
