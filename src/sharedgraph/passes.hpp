// The two passes over the cells: the first counts each cell's edges, the
// second rebuilds the same candidate multisets and writes the edges into
// arrays allocated at their exact size between them.
//
// A cell's candidate multiset holds every cell it shares a closed
// neighborhood member with, once per shared member; its runs give the shared
// counts, which a pass adds up per cell in a zeroed array instead of sorting
// the multiset. Every row depends only on its own multiset, so the graph is
// the same for every thread count.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "core/parallel.hpp"
#include "sharedgraph/sort.hpp"

namespace sorvel::sharedgraph {
namespace {

// A growable list of cell numbers whose new elements are left uninitialised:
// every element is written before it is read. Emptied, not freed, per cell.
class candidate_list {
 public:
  // Room for at least n elements (keeping none); throws std::bad_alloc.
  void reserve(size_t n) {
    if (n <= capacity_) return;
    data_.reset(new uint32_t[n]);
    capacity_ = n;
  }
  uint32_t* data() const { return data_.get(); }

 private:
  std::unique_ptr<uint32_t[]> data_;
  size_t capacity_ = 0;
};

// One thread's scratch: its candidate list and a zeroed count per cell.
struct workspace {
  candidate_list list;
  candidate_list spare;  // radix sort's second buffer
  std::unique_ptr<uint32_t[]> counts;
};

// The table, its reversed lists and what every pass reads. A table whose rows
// repeat a cell comes collapsed (reverse.hpp): each row and each reversed list
// holds a cell once, with how often it stands there in `row_times` and
// `reverse_times`; otherwise those are null, every entry stands once and the
// rows are the table's rows of K.
struct table {
  const uint32_t* row_cells;     // the call's copy: checked < num_cells
  const uint64_t* row_indptr;    // num_cells + 1 offsets, or null: rows of K
  const uint32_t* row_times;     // or null
  uint32_t num_cells;
  uint32_t K;
  const uint64_t* reverse_indptr;   // num_cells + 1 offsets
  const uint32_t* reverse_indices;  // cells listing each cell, ascending
  const uint32_t* reverse_times;    // or null
  const int64_t* map;  // the call's checked copy of each table cell's row, or null
  uint64_t min_shared;  // at least 1
  uint32_t cell_bits;   // bits of the largest cell number

  uint64_t row_of(uint32_t i) const { return map ? uint64_t(map[i]) : i; }
  uint32_t column_of(uint32_t l) const { return map ? uint32_t(uint64_t(map[l])) : l; }

  // The Jaccard weight of `shared` common members. A row that repeats a cell
  // can count more than K + 1; such counts, like K + 1 itself, weigh 1, so
  // every weight is finite and in (0, 1].
  float weight(uint64_t shared) const {
    if (shared >= uint64_t(K) + 1) return 1.0f;
    return float(uint32_t(shared)) / float(2 * uint64_t(K) + 2 - shared);
  }

  // Counts of a collapsed table stop here: a count at or past both
  // min_shared and K + 1 is an edge of weight 1 whatever its size, and
  // repeats could otherwise pass 2^32 (K^2 + 2K for a row of one cell).
  uint32_t count_cap() const { return uint32_t(std::max<uint64_t>(min_shared, uint64_t(K) + 1)); }

  template <bool Collapsed> uint64_t row_begin(uint32_t i) const {
    if constexpr (Collapsed) return row_indptr[i];
    else return uint64_t(i) * K;
  }
  template <bool Collapsed> uint64_t row_end(uint32_t i) const {
    if constexpr (Collapsed) return row_indptr[i + 1];
    else return uint64_t(i) * K + K;
  }
  // How often entry p of a list with these times stands there.
  template <bool Collapsed> static uint64_t times(const uint32_t* t, uint64_t p) {
    if constexpr (Collapsed) return t[p];
    else return 1;
  }

  // The number of candidates counted for cell i (below): a bound on its
  // distinct candidates.
  template <bool Collapsed> uint64_t candidates(uint32_t i) const {
    const uint64_t lo = row_begin<Collapsed>(i), hi = row_end<Collapsed>(i);
    uint64_t size = reverse_indptr[i + 1] - reverse_indptr[i] + (hi - lo);
    for (uint64_t p = lo; p < hi; ++p) {
      const uint32_t k = row_cells[p];
      size += reverse_indptr[k + 1] - reverse_indptr[k];
    }
    return size;
  }

  // Counts cell i's candidate multiset into `counts` and lists each distinct
  // candidate once into list; returns the end of that list. The multiset is
  // the cells that list i, then for each cell k that i lists, k and the cells
  // other than i that list k, each once per occurrence; a collapsed table adds
  // each (cell, times) pair at once, times the multiplicity of the k it came
  // through, so that the work follows the distinct entries. The multiset is
  // never stored, and the order of the counting is free (the passes sort the
  // edges or only count them).
  template <bool Collapsed>
  uint32_t* count_distinct(uint32_t i, candidate_list& list, uint32_t* counts) const {
    const uint64_t lo = row_begin<Collapsed>(i), hi = row_end<Collapsed>(i);
    // Each candidate is stored at the end of the list before the end moves
    // past it: one slot beyond the distinct cells.
    list.reserve(std::min<uint64_t>(candidates<Collapsed>(i), uint64_t(num_cells) + 1));
    uint32_t* distinct = list.data();
    [[maybe_unused]] const uint64_t cap = count_cap();
    auto add = [&](uint32_t l, uint64_t many) {
      *distinct = l;
      if constexpr (Collapsed) {
        const uint32_t c = counts[l];
        distinct += c == 0;
        counts[l] = uint32_t(std::min(c + many, cap));
      } else {
        distinct += counts[l]++ == 0;
      }
    };
    for (uint64_t p = reverse_indptr[i]; p < reverse_indptr[i + 1]; ++p)
      add(reverse_indices[p], times<Collapsed>(reverse_times, p));
    for (uint64_t p = lo; p < hi; ++p) add(row_cells[p], times<Collapsed>(row_times, p));
    // The listers of i's neighbors hold i, which the multiset leaves out: its
    // count is set aside, and a nonzero count keeps it off the list meanwhile.
    const uint32_t own = counts[i];
    counts[i] = 1;
    for (uint64_t p = lo; p < hi; ++p) {
      const uint32_t k = row_cells[p];
      const uint64_t m = times<Collapsed>(row_times, p);
      for (uint64_t q = reverse_indptr[k]; q < reverse_indptr[k + 1]; ++q)
        add(reverse_indices[q], m * times<Collapsed>(reverse_times, q));
    }
    counts[i] = own;
    return distinct;
  }

  // Calls edge(l, shared) for every edge of cell i, in ascending order of l
  // when Sorted. The counts (num_cells zeros between cells) give the runs of
  // the sorted multiset; only the edges are sorted.
  template <bool Sorted, bool Collapsed, typename Edge>
  void edges(uint32_t i, candidate_list& list, candidate_list& spare, uint32_t* counts,
             Edge&& edge) const {
    uint32_t* const distinct = count_distinct<Collapsed>(i, list, counts);
    uint32_t* const out = list.data();
    if constexpr (!Sorted) {  // counting needs no order
      for (const uint32_t* p = out; p != distinct; ++p) {
        const uint32_t l = *p;
        if (counts[l] >= min_shared) edge(l, uint64_t(counts[l]));
        counts[l] = 0;
      }
      return;
    }
    uint32_t* kept = out;
    for (uint32_t* p = out; p != distinct; ++p) {
      const uint32_t l = *p;
      if (counts[l] >= min_shared) *kept++ = l;
      else counts[l] = 0;
    }
    spare.reserve(size_t(kept - out));
    sort_cells(out, size_t(kept - out), cell_bits, spare.data());
    for (const uint32_t* p = out; p != kept; ++p) {
      edge(*p, uint64_t(counts[*p]));
      counts[*p] = 0;
    }
  }

  // Pass 1: the edge count of each cell, into indptr[row + 1].
  template <bool Collapsed> void count(uint32_t lo, uint32_t hi, workspace& w, int64_t* indptr) const {
    for (uint32_t i = lo; i < hi; ++i) {
      int64_t n = 0;
      edges<false, Collapsed>(i, w.list, w.spare, w.counts.get(), [&](uint32_t, uint64_t) { ++n; });
      indptr[row_of(i) + 1] = n;
    }
  }

  // Pass 2: the edges of each cell, from its row's offset on.
  template <bool Collapsed>
  void write(uint32_t lo, uint32_t hi, workspace& w, const int64_t* indptr, uint32_t* indices,
             float* data) const {
    for (uint32_t i = lo; i < hi; ++i) {
      int64_t p = indptr[row_of(i)];
      edges<true, Collapsed>(i, w.list, w.spare, w.counts.get(), [&](uint32_t l, uint64_t shared) {
        indices[p] = column_of(l);
        data[p] = weight(shared);
        ++p;
      });
    }
  }

  // Calls body(bool_constant<collapsed>) for this table's form.
  template <typename Body> void by_form(Body&& body) const {
    if (row_times) body(std::true_type{});
    else body(std::false_type{});
  }
};

// Runs pass(lo, hi, workspace) serially with the lock held (T <= 1) or over T
// contiguous blocks of cells with the lock released. `spaces` holds one
// workspace per thread that can run at once (running_threads(T) of them): a
// thread reuses its own across its blocks and makes it when it first needs it,
// since a pass leaves the counts zero after every cell. False with the error set.
template <typename Pass>
bool run_pass(const table& g, uint32_t T, uint64_t reserve_size, std::vector<workspace>& spaces,
              const Pass& pass) {
  auto prepare = [&](workspace& w) {
    w.list.reserve(reserve_size);
    if (!w.counts) w.counts.reset(new uint32_t[g.num_cells]());
  };
  if (T <= 1) {
    try {
      prepare(spaces[0]);
      pass(0, g.num_cells, spaces[0]);
    } catch (const std::bad_alloc&) {
      memory_error("the pass's scratch storage");
      return false;
    }
    return true;
  }
  region_error errors;
  {
    nogil unlocked;
    run_shares_on_threads(T, [&](uint32_t slot, uint32_t t) {
      // A failed block may leave counts behind: once one failed, the rest are skipped.
      if (errors.failed()) return;
      workspace& w = spaces[slot];
      const chunk c = chunk_range(g.num_cells, T, t);
      errors.guard([&] {
        prepare(w);
        pass(uint32_t(c.lo), uint32_t(c.hi), w);
      });
    });
  }
  return !errors.take();
}

// Pass 1: the edge count of each row into offsets[row + 1]; the other entries
// stay 0. False with the error set.
inline bool count_edges(const table& g, uint32_t T, uint64_t reserve_size,
                        std::vector<workspace>& spaces, int64_t* offsets) {
  return run_pass(g, T, reserve_size, spaces,
                  [&](uint32_t lo, uint32_t hi, workspace& w) {
    g.by_form([&](auto collapsed) { g.count<collapsed>(lo, hi, w, offsets); });
  });
}

// The counts of pass 1 summed into row offsets in place; returns the edge count.
inline uint64_t sum_offsets(int64_t* offsets, uint64_t rows) {
  for (uint64_t p = 2; p <= rows; ++p) offsets[p] += offsets[p - 1];
  return uint64_t(offsets[rows]);
}

// Pass 2: the edges of every row at its offset. False with the error set.
inline bool write_edges(const table& g, uint32_t T, uint64_t reserve_size,
                        std::vector<workspace>& spaces, const int64_t* offsets, uint32_t* indices,
                        float* data) {
  return run_pass(g, T, reserve_size, spaces, [&](uint32_t lo, uint32_t hi, workspace& w) {
    g.by_form([&](auto collapsed) { g.write<collapsed>(lo, hi, w, offsets, indices, data); });
  });
}

}  // namespace
}  // namespace sorvel::sharedgraph
