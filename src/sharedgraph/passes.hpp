// The two passes over the cells: the first counts each cell's edges, the
// second rebuilds the same candidate multisets and writes the edges into
// arrays allocated at their exact size between them.
//
// A cell's candidate multiset holds every cell it shares a closed
// neighborhood member with, once per shared member; its runs give the shared
// counts. Every row depends only on its own multiset, so the graph is the
// same for every thread count.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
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

// One thread's scratch: its candidate list and, for tables of up to
// table::dense_limit columns, a zeroed count per cell.
struct workspace {
  candidate_list list;
  candidate_list spare;  // radix sort's second buffer
  std::unique_ptr<uint32_t[]> counts;
};

// The reversed table and what every pass reads.
struct table {
  const uint32_t* neighbors;  // the call's copy: num_cells rows of K, each checked < num_cells
  uint32_t num_cells;
  uint32_t K;
  const uint64_t* reverse_indptr;   // num_cells + 1 offsets
  const uint32_t* reverse_indices;  // cells listing each cell, ascending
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

  // The size of cell i's candidate multiset (below).
  uint64_t multiset_size(uint32_t i) const {
    const uint32_t* row = neighbors + uint64_t(i) * K;
    uint64_t size = reverse_indptr[i + 1] - reverse_indptr[i] + K;
    for (uint32_t j = 0; j < K; ++j) size += reverse_indptr[row[j] + 1] - reverse_indptr[row[j]];
    return size;
  }

  // The candidate multiset of cell i into list: the cells that list i, then
  // for each cell k that i lists, k and the cells other than i that list k.
  // Returns its end.
  uint32_t* gather(uint32_t i, candidate_list& list) const {
    const uint32_t* row = neighbors + uint64_t(i) * K;
    list.reserve(multiset_size(i));
    uint32_t* end = std::copy(reverse_indices + reverse_indptr[i],
                              reverse_indices + reverse_indptr[i + 1], list.data());
    for (uint32_t j = 0; j < K; ++j) {
      const uint32_t k = row[j];
      *end++ = k;
      for (uint64_t p = reverse_indptr[k]; p < reverse_indptr[k + 1]; ++p) {
        const uint32_t l = reverse_indices[p];
        *end = l;
        end += l != i;
      }
    }
    return end;
  }

  // Counts cell i's candidate multiset into `counts` and lists each distinct
  // candidate once into list; returns the end of that list. The multiset is
  // never stored: rows repeating a cell that most rows list make it K times
  // the table, while the distinct candidates are at most the cells. The order
  // of the counting is free (the passes sort the edges or only count them).
  uint32_t* count_distinct(uint32_t i, candidate_list& list, uint32_t* counts) const {
    const uint32_t* row = neighbors + uint64_t(i) * K;
    // Each candidate is stored at the end of the list before the end moves
    // past it: one slot beyond the distinct cells.
    list.reserve(std::min<uint64_t>(multiset_size(i), uint64_t(num_cells) + 1));
    uint32_t* distinct = list.data();
    auto add = [&](uint32_t l) {
      *distinct = l;
      distinct += counts[l]++ == 0;
    };
    for (uint64_t p = reverse_indptr[i]; p < reverse_indptr[i + 1]; ++p) add(reverse_indices[p]);
    for (uint32_t j = 0; j < K; ++j) add(row[j]);
    // The listers of i's neighbors hold i, which the multiset leaves out: its
    // count is set aside, and a nonzero count keeps it off the list meanwhile.
    const uint32_t own = counts[i];
    counts[i] = 1;
    for (uint32_t j = 0; j < K; ++j) {
      const uint32_t k = row[j];
      for (uint64_t p = reverse_indptr[k]; p < reverse_indptr[k + 1]; ++p) add(reverse_indices[p]);
    }
    counts[i] = own;
    return distinct;
  }

  // Calls edge(l, shared) for every edge of cell i in ascending order of l.
  // Tables of up to dense_limit columns count in `counts` (num_cells zeros
  // between cells, a count never reaching 2^32 there) and sort only the
  // edges; wider ones sort the whole multiset. Both give the runs of the
  // sorted multiset.
  static constexpr uint32_t dense_limit = 65534;
  template <bool Sorted, typename Edge>
  void edges(uint32_t i, candidate_list& list, candidate_list& spare, uint32_t* counts,
             Edge&& edge) const {
    if (K <= dense_limit) {
      uint32_t* const distinct = count_distinct(i, list, counts);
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
      return;
    }
    uint32_t* const end = gather(i, list);
    uint32_t* const out = list.data();
    std::sort(out, end);
    for (const uint32_t* run = out; run != end;) {
      const uint32_t l = *run;
      const uint32_t* next = run + 1;
      while (next != end && *next == l) ++next;
      const uint64_t shared = uint64_t(next - run);
      if (shared >= min_shared) edge(l, shared);
      run = next;
    }
  }

  // Pass 1: the edge count of each cell, into indptr[row + 1].
  void count(uint32_t lo, uint32_t hi, workspace& w, int64_t* indptr) const {
    for (uint32_t i = lo; i < hi; ++i) {
      int64_t n = 0;
      edges<false>(i, w.list, w.spare, w.counts.get(), [&](uint32_t, uint64_t) { ++n; });
      indptr[row_of(i) + 1] = n;
    }
  }

  // Pass 2: the edges of each cell, from its row's offset on.
  void write(uint32_t lo, uint32_t hi, workspace& w, const int64_t* indptr, uint32_t* indices,
             float* data) const {
    for (uint32_t i = lo; i < hi; ++i) {
      int64_t p = indptr[row_of(i)];
      edges<true>(i, w.list, w.spare, w.counts.get(), [&](uint32_t l, uint64_t shared) {
        indices[p] = column_of(l);
        data[p] = weight(shared);
        ++p;
      });
    }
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
    if (g.K <= table::dense_limit && !w.counts) w.counts.reset(new uint32_t[g.num_cells]());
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
                  [&](uint32_t lo, uint32_t hi, workspace& w) { g.count(lo, hi, w, offsets); });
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
    g.write(lo, hi, w, offsets, indices, data);
  });
}

}  // namespace
}  // namespace sorvel::sharedgraph
