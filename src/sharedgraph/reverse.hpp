// The reversed neighbor table: for every cell, the cells whose rows list it,
// once per occurrence and in increasing order of the listing cell. Built on
// the calling thread in three steps (count, offsets, fill); the counting step
// is also where every neighbor index of the table is checked, and where the
// table is copied into the call's own storage: another thread may write the
// caller's table while the call runs, so every later step reads the checked
// copy, never the caller's table again. The table also bounds the graph's
// size from below before any pass counts it (first_clique_beyond). A table
// whose rows repeat a cell is then collapsed, its reversed lists and its rows
// into (cell, times) pairs, so that the passes count a repeated cell once with
// its multiplicity instead of once per occurrence.
#pragma once

#include <cmath>
#include <cstdint>

namespace sorvel::sharedgraph {
namespace {

// Counts the listings of every cell into counts (n + 1 zeros) and copies the
// `total` entries into `own` as it checks them. False at the first entry, in
// row-major order, that is not below n.
inline bool count_listings(const uint32_t* neighbors, uint64_t total, uint32_t n, uint64_t* counts,
                           uint32_t* own) {
  for (uint64_t e = 0; e < total; ++e) {
    const uint32_t k = neighbors[e];
    if (k >= n) return false;
    own[e] = k;
    ++counts[k];
  }
  return true;
}

// Counting and placing: `place(indptr)` stores each entry of group c at
// indptr[c]++, after the n counts in indptr have become the groups' starts;
// every offset then runs past its group and is moved back one group.
template <typename Place> void count_and_place(uint64_t* indptr, uint32_t n, Place&& place) {
  uint64_t sum = 0;
  for (uint32_t c = 0; c < n; ++c) {
    const uint64_t count = indptr[c];
    indptr[c] = sum;
    sum += count;
  }
  indptr[n] = sum;
  place(indptr);
  for (uint32_t c = n; c > 0; --c) indptr[c] = indptr[c - 1];
  indptr[0] = 0;
}

// Turns the counts into offsets and fills indices (n * K entries) row by row
// from the checked copy of the table, so each cell's listers ascend.
inline void fill_reversed(const uint32_t* neighbors, uint32_t n, uint64_t K, uint64_t* indptr,
                          uint32_t* indices) {
  count_and_place(indptr, n, [&](uint64_t* next) {
    for (uint32_t i = 0; i < n; ++i)
      for (uint64_t j = 0; j < K; ++j) indices[next[neighbors[uint64_t(i) * K + j]]++] = i;
  });
}

// Cells that all list one cell, and so are all joined to one another.
struct clique {
  uint32_t cell;     // the cell they list
  uint64_t listers;  // how many list it at least `times` times
  uint64_t times;
};

// Two cells that list cell k, m and m' times, share k m * m' times over (each
// listing of k by one meets each listing by the other), so the D cells that
// list k at least r times, r * r >= min_shared, join one another in
// D (D - 1) entries. The first cell k whose D (D - 1) exceeds `limit`, or a
// clique of cell n if there is none. A cell's listers are runs in its group
// (they ascend), and only a cell listed more than about sqrt(limit) times is
// walked: on a usual table the check is one pass over the offsets.
inline clique first_clique_beyond(const uint64_t* indptr, const uint32_t* indices, uint32_t n,
                                  uint64_t min_shared, uint64_t limit) {
  uint64_t r = uint64_t(std::sqrt(double(min_shared)));
  if (r * r < min_shared) ++r;
  // d (d - 1) > limit, without forming the product.
  auto beyond = [&](uint64_t d) { return d >= 2 && d - 1 > limit / d; };
  for (uint32_t k = 0; k < n; ++k) {
    const uint64_t lo = indptr[k], hi = indptr[k + 1];
    if (!beyond(hi - lo)) continue;
    uint64_t d = 0;
    for (uint64_t p = lo; p < hi;) {
      uint64_t q = p + 1;
      while (q < hi && indices[q] == indices[p]) ++q;
      d += q - p >= r;
      p = q;
    }
    if (beyond(d)) return {k, d, r};
  }
  return {n, 0, r};
}

// The number of distinct entries of the reversed table: each cell's listers
// ascend, so a row listing a cell m times is a run of m in its list. Fewer
// than the table's entries exactly when some row repeats a cell.
inline uint64_t distinct_listings(const uint64_t* indptr, const uint32_t* indices, uint32_t n) {
  uint64_t distinct = 0;
  for (uint32_t c = 0; c < n; ++c) {
    const uint64_t lo = indptr[c], hi = indptr[c + 1];
    if (lo == hi) continue;
    uint64_t runs = 1;
    for (uint64_t p = lo + 1; p < hi; ++p) runs += indices[p] != indices[p - 1];
    distinct += runs;
  }
  return distinct;
}

// Collapses every run of the reversed table in place into one entry and its
// length, into `times` (room for distinct_listings()): a cell's list then
// holds each lister once with how often it lists the cell, still ascending.
inline void collapse_runs(uint64_t* indptr, uint32_t* indices, uint32_t n, uint32_t* times) {
  uint64_t out = 0, lo = indptr[0];
  for (uint32_t c = 0; c < n; ++c) {
    const uint64_t hi = indptr[c + 1];
    indptr[c] = out;
    for (uint64_t p = lo; p < hi;) {
      uint64_t q = p + 1;
      while (q < hi && indices[q] == indices[p]) ++q;
      indices[out] = indices[p];
      times[out++] = uint32_t(q - p);  // at most K
      p = q;
    }
    lo = hi;
  }
  indptr[n] = out;
}

// The rows of the table as (cell, times listed) pairs, each row's cells once
// and ascending, from the collapsed reversed table by counting and placing:
// row_indptr (n + 1 zeros) becomes the offsets, row_cells and row_times take
// indptr[n] entries.
inline void collapsed_rows(const uint64_t* indptr, const uint32_t* indices, const uint32_t* times,
                           uint32_t n, uint64_t* row_indptr, uint32_t* row_cells,
                           uint32_t* row_times) {
  const uint64_t entries = indptr[n];
  for (uint64_t p = 0; p < entries; ++p) ++row_indptr[indices[p]];
  count_and_place(row_indptr, n, [&](uint64_t* next) {
    for (uint32_t c = 0; c < n; ++c)
      for (uint64_t p = indptr[c]; p < indptr[c + 1]; ++p) {
        const uint64_t at = next[indices[p]]++;
        row_cells[at] = c;
        row_times[at] = times[p];
      }
  });
}

}  // namespace
}  // namespace sorvel::sharedgraph
