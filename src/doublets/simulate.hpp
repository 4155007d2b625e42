// Doublet simulation: artificial doublets merged from random pairs of cells,
// whose scores give the threshold at which real cells are called doublets.
//
// Parents come from one stream (seeded with `seed`) and coins from another
// (`seed` + 1), so the parents depend on nothing but the seed and the cell
// count, and the bound on the doublets' entries replays them without the
// values.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/natives.hpp"

namespace sorvel::doublets {
namespace {

inline bool parents_fit(uint64_t num_cells, size_t indptr_size) {
  if (num_cells > UINT32_MAX) return value_error("num_cells must be below 2^32");
  if (num_cells > 0 && (indptr_size == 0 || num_cells > indptr_size - 1))
    return value_error("num_cells exceeds len(indptr) - 1");
  return true;
}

// True if every row a parent can be drawn from, rows [0, num_cells), starts
// at 0 or later, ends at `limit` or earlier and does not end before it
// starts; otherwise the ValueError, `outside` naming an offset out of range.
template <typename Index>
bool parent_rows_fit(const Index* indptr, uint64_t num_cells, uint64_t limit, const char* outside) {
  for (uint64_t r = 0; r < num_cells; ++r) {
    const Index lo = indptr[r], hi = indptr[r + 1];
    if (lo < 0 || uint64_t(int64_t(hi)) > limit) return value_error(outside);
    if (hi < lo) return value_error("indptr decreases");
  }
  return true;
}

// Draws both parents of every doublet (into `parents` when given) and returns
// the sum of their entry counts, UINT64_MAX if it passes 64 bits. Rows were
// checked by parent_rows_fit, so every count is exact.
template <typename Index>
uint64_t draw_parents(const Index* indptr, uint32_t num_cells, uint64_t seed, uint32_t* parents) {
  uint64_t state = bound::srand(seed), max_nnz = 0;
  bool overflow = false;
  auto count = [&](uint32_t c) { return uint64_t(int64_t(indptr[c + 1]) - int64_t(indptr[c])); };
  for (uint32_t s = 0; s < num_cells; ++s) {
    const uint32_t i = bound::randint(num_cells, &state), j = bound::randint(num_cells, &state);
    if (parents) parents[2 * uint64_t(s)] = i, parents[2 * uint64_t(s) + 1] = j;
    overflow |= __builtin_add_overflow(max_nnz, count(i) + count(j), &max_nnz);
  }
  return overflow ? UINT64_MAX : max_nnz;
}

template <typename Value> inline bool above_one(Value x) {
  if constexpr (std::is_floating_point_v<Value>) return !(x <= Value(1));  // NaN is kept
  else return x > Value(1);
}

enum class sim_status { done, full, too_many };

// Entries a pattern of Index can count: an int32 one cannot point past 2^31 - 1.
template <typename Index>
constexpr uint64_t index_limit = uint64_t(std::numeric_limits<Index>::max());

// Merges the parents' rows [i, i_end) and [j, j_end), both non-empty, genes
// ascending: a shared gene goes to append(p), a one-parent gene to keep(p).
// False as soon as either refuses.
template <typename Index, typename Append, typename Keep>
inline bool merge_rows(const Index* indices, uint64_t i, uint64_t i_end, uint64_t j, uint64_t j_end,
                       const Append& append, const Keep& keep) {
  bool ok = true;
  while (ok) {
    const Index gi = indices[i], gj = indices[j];
    if (gi == gj) {
      ok = append(i);  // a shared gene is always kept, without a coin
      ++i, ++j;
      if (i == i_end || j == j_end) break;
    } else if (gi < gj) {
      ok = keep(i);
      if (++i == i_end) break;
    } else {
      ok = keep(j);
      if (++j == j_end) break;
    }
  }
  for (; ok && i < i_end; ++i) ok = keep(i);
  for (; ok && j < j_end; ++j) ok = keep(j);
  return ok;
}

// Merges the drawn parents' rows into the doublets; `capacity` is the room in
// sim_indices. With Write false nothing is stored: the pass only finds
// whether the doublets fit, drawing the same coins.
template <bool Write, typename Value, typename Index>
sim_status simulate(const Value* data, const Index* indices, const Index* indptr,
                    const uint32_t* parents, Index* sim_indices, uint64_t capacity,
                    Index* sim_indptr, uint32_t num_cells, uint64_t seed) {
  uint64_t coinflip_state = bound::srand(seed + 1);
  uint64_t nnz = 0;
  sim_status status = sim_status::done;
  // False when sim_indices is full or the count would pass the index type.
  auto append = [&](uint64_t p) {
    if (nnz >= capacity || nnz >= index_limit<Index>) [[unlikely]] {
      status = nnz >= index_limit<Index> ? sim_status::too_many : sim_status::full;
      return false;
    }
    if constexpr (Write) sim_indices[nnz] = indices[p];
    ++nnz;
    return true;
  };
  // A one-parent gene: kept when its value is above 1, else by a coin.
  auto keep = [&](uint64_t p) {
    const bool kept = above_one(data[p]) || (bound::rand(&coinflip_state) & 1u);
    return !kept || append(p);
  };
  if constexpr (Write) sim_indptr[0] = 0;
  for (uint32_t s = 0; s < num_cells; ++s) {
    const uint32_t cell_i = parents[2 * uint64_t(s)], cell_j = parents[2 * uint64_t(s) + 1];
    const uint64_t i = uint64_t(indptr[cell_i]), i_end = uint64_t(indptr[cell_i + 1]);
    const uint64_t j = uint64_t(indptr[cell_j]), j_end = uint64_t(indptr[cell_j + 1]);
    if (i != i_end && j != j_end && !merge_rows(indices, i, i_end, j, j_end, append, keep))
      return status;
    if constexpr (Write) sim_indptr[s + 1] = Index(nnz);
  }
  return sim_status::done;
}

// The doublets of `num_cells` parent pairs into sim_indices[0, capacity) and
// sim_indptr; `offsets` is the call's copy of indptr[0, num_cells], checked by
// parent_rows_fit, so no offset can change between its check and its use.
// False with the error set, and then nothing written (unless another thread
// wrote data or indices during the call). The parents are drawn once, ahead
// of the merge: their entry counts bound the doublets, so a sim_indices at
// least that long cannot run out. Only a shorter one takes a counting pass
// first.
template <typename Value, typename Index>
bool simulate_doublets_into(const Value* data, const Index* indices, const Index* offsets,
                            Index* sim_indices, uint64_t capacity, Index* sim_indptr,
                            uint32_t num_cells, uint64_t seed) {
  scratch<uint32_t> parents;
  if (!parents.allocate(2 * uint64_t(num_cells))) return false;
  const uint64_t max_nnz = draw_parents(offsets, num_cells, seed, parents.data());
  sim_status status = sim_status::done;
  if (max_nnz > capacity || max_nnz >= index_limit<Index>)
    status = simulate<false>(data, indices, offsets, parents.data(), sim_indices, capacity,
                             sim_indptr, num_cells, seed);
  // The writing pass meets what the counting pass met, unless another thread
  // wrote data or indices in between: then it can stop at the end of room.
  if (status == sim_status::done)
    status = simulate<true>(data, indices, offsets, parents.data(), sim_indices, capacity,
                            sim_indptr, num_cells, seed);
  if (status == sim_status::too_many) {
    PyErr_SetString(PyExc_OverflowError,
                    "the simulated doublets hold more entries than int32 sim_indptr can count");
    return false;
  }
  if (status == sim_status::full)
    return value_error("sim_indices is shorter than the simulated doublets");
  return true;
}

}  // namespace
}  // namespace sorvel::doublets
