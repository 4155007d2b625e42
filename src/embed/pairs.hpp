// PaCMAP pairs: neighbour pairs picked from the nearest-neighbour table by a
// scaled distance, random mid-near pairs, random further pairs, and the
// per-cell lists that hold every pair under both of its cells.
//
// Every cell draws from a stream of its own, seeded from the caller's seed and
// the cell's index, so the arrays depend only on the inputs and the seed,
// never on the thread count or the path. The callers have checked that every
// sampler can finish (enough cells for its draws).
//
// The pairs are built in the call's own arrays, which later passes read back
// as cell numbers; each finished row is copied to the caller's array, which
// another thread may write while the call runs and which is never read.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "core/parallel.hpp"
#include "embed/random.hpp"

namespace sorvel::embed {
namespace {

// Faults of a nearest-neighbour table, raised by the caller in this order.
struct table_faults {
  shared_flag too_large;       // an index not below the number of cells
  shared_flag self_neighbors;  // a cell listed among its own neighbours
  shared_flag not_finite;      // a distance that is NaN or infinite
};

// Faults of rows [lo, hi) of the nearest-neighbour table, tested before
// anything is written so that a refused table leaves every output as it was.
// Each row is first tested as a whole without branches; a faulty row is then
// walked entry by entry in the order the neighbour pass reads it (index too
// large, the cell itself, a distance that is NaN or infinite), and the share
// stops at its first fault, as the neighbour pass would.
inline void check_table_rows(const uint32_t* neighbors, const float* distances, uint64_t k,
                             uint32_t num_cells, uint64_t lo, uint64_t hi, table_faults& f) {
  for (uint64_t i = lo; i < hi; ++i) {
    const uint32_t* nb = neighbors + i * k;
    const float* d = distances + i * k;
    const uint32_t cell = uint32_t(i);
    uint32_t bad = 0;  // an integer, so that the test vectorises
    for (uint64_t j = 0; j < k; ++j)
      bad |= uint32_t(nb[j] >= num_cells) | uint32_t(nb[j] == cell) |
             uint32_t(!std::isfinite(d[j]));
    if (!bad) continue;
    for (uint64_t j = 0; j < k; ++j) {
      if (nb[j] >= num_cells) {
        f.too_large.set();
        return;
      }
      if (nb[j] == cell) {
        f.self_neighbors.set();
        return;
      }
      if (!std::isfinite(d[j])) {
        f.not_finite.set();
        return;
      }
    }
  }
}

// Scale of each cell: the sum of the square roots of its 4th to 6th squared
// distances, at least 3e-10. Duplicate points can give squared distances a
// little below 0: they count as 0.
inline void scale_rows(const float* distances, uint64_t k, uint64_t lo, uint64_t hi, float* total) {
  constexpr float floor = 3e-10f;
  for (uint64_t i = lo; i < hi; ++i) {
    const float* d = distances + i * k;
    const float sum = std::sqrt(std::max(d[3], 0.0f)) + std::sqrt(std::max(d[4], 0.0f)) +
                      std::sqrt(std::max(d[5], 0.0f));
    total[i] = sum > floor ? sum : floor;
  }
}

// Neighbour pairs of cells [lo, hi) of a checked table: per cell the P
// candidates of smallest distance / scale of the neighbour, ascending, kept in
// a bounded max-heap whose indices are the cell's row of `pairs`, then copied
// to `out`. Keys are held below the heap's initial key, so with k >= P every
// slot receives a candidate. The caller's table may have changed since the
// check: the index bound is tested again where it guards the read of the
// neighbour's scale, and a row whose heap kept an empty slot (a distance or a
// scale turned NaN) is refused, so that every stored pair is a cell.
inline bool neighbor_rows(const uint32_t* neighbors, const float* distances, uint64_t k,
                          uint64_t num_cells, const float* total, uint32_t* pairs, uint32_t* out,
                          uint32_t P, float* keys, uint64_t lo, uint64_t hi, table_faults& f) {
  constexpr float empty = std::numeric_limits<float>::max();
  const float largest_key = std::nextafter(empty, 0.0f);
  for (uint64_t i = lo; i < hi; ++i) {
    uint32_t* row = pairs + i * P;
    std::fill_n(keys, P, empty);
    std::fill_n(row, P, 0u);  // the heap moves the indices of empty slots too
    float top = empty;
    const uint32_t* nb = neighbors + i * k;
    const float* d = distances + i * k;
    for (uint64_t j = 0; j < k; ++j) {
      const uint32_t c = nb[j];
      if (c >= num_cells) {
        f.too_large.set();
        return false;
      }
      const float key = std::min(d[j] / total[c], largest_key);
      if (key < top) {
        max_heap_replace_top(row, keys, c, key, P);
        top = keys[0];
      }
    }
    if (top == empty) {
      f.not_finite.set();
      return false;
    }
    max_heap_sort(row, keys, P);
    std::copy_n(row, P, out + i * P);
  }
  return true;
}

inline bool holds_value(const uint32_t* v, uint64_t count, uint32_t x) {
  for (uint64_t i = 0; i < count; ++i)
    if (v[i] == x) return true;
  return false;
}

inline float squared_distance(const float* a, const float* b, uint64_t dims) {
  float sum = 0.0f;
  for (uint64_t c = 0; c < dims; ++c) {
    const float d = a[c] - b[c];
    sum += d * d;
  }
  return sum;
}

// Mid-near pairs of cells [lo, hi): per slot, the second closest of six
// distinct random cells (ties ranked by draw) that are neither the cell nor
// one of its earlier partners. Each row is copied to `out`.
inline void mid_near_rows(const float* pcs, uint64_t dims, uint32_t num_cells, uint32_t* pairs,
                          uint32_t* out, uint32_t M, uint64_t seed, uint64_t lo, uint64_t hi) {
  for (uint64_t i = lo; i < hi; ++i) {
    uint64_t state = srand(seed + i);
    uint32_t* row = pairs + i * M;
    const float* p = pcs + i * dims;
    for (uint32_t s = 0; s < M; ++s) {
      uint32_t candidates[6];
      for (uint32_t q = 0; q < 6; ++q) {
        uint32_t c;
        do c = randint(num_cells, &state);
        while (c == i || holds_value(candidates, q, c) || holds_value(row, s, c));
        candidates[q] = c;
      }
      // Unordered distances (NaN) leave the first two draws in place.
      float best = std::numeric_limits<float>::infinity(), second = best;
      uint32_t best_index = candidates[0], second_index = candidates[1];
      for (uint32_t q = 0; q < 6; ++q) {
        const float dd = squared_distance(p, pcs + uint64_t(candidates[q]) * dims, dims);
        if (dd < best) {
          second = best;
          second_index = best_index;
          best = dd;
          best_index = candidates[q];
        } else if (dd < second) {
          second = dd;
          second_index = candidates[q];
        }
      }
      row[s] = second_index;
    }
    std::copy_n(row, M, out + i * M);
  }
}

// Further pairs of cells [lo, hi): random cells other than the cell, its
// neighbour pairs and its earlier further partners. Each row is copied to `out`.
inline void further_rows(const uint32_t* neighbor_pairs, uint32_t P, uint32_t num_cells,
                         uint32_t* pairs, uint32_t* out, uint32_t F, uint64_t seed, uint64_t lo,
                         uint64_t hi) {
  for (uint64_t i = lo; i < hi; ++i) {
    uint64_t state = srand(seed + i);
    uint32_t* row = pairs + i * F;
    const uint32_t* nb = neighbor_pairs + i * P;
    for (uint32_t s = 0; s < F; ++s) {
      uint32_t c;
      do c = randint(num_cells, &state);
      while (c == i || holds_value(nb, P, c) || holds_value(row, s, c));
      row[s] = c;
    }
    std::copy_n(row, F, out + i * F);
  }
}

// LocalMAP's resampling of cells [lo, hi): further partners drawn anew among
// the cells within the radius in the current layout, 100 attempts per slot;
// a slot without an acceptable draw keeps its partner.
inline void further_rows_nearby(const float* embedding, uint64_t stride, const uint32_t* neighbor_pairs,
                                uint32_t P, uint32_t num_cells, uint32_t* pairs, uint32_t F,
                                float radius_squared, uint64_t seed, uint64_t lo, uint64_t hi) {
  for (uint64_t i = lo; i < hi; ++i) {
    uint64_t state = srand(seed + i);
    uint32_t* row = pairs + i * F;
    const uint32_t* nb = neighbor_pairs + i * P;
    const float* p = embedding + i * stride;
    for (uint32_t j = 0; j < F; ++j) {
      for (int attempt = 0; attempt < 100; ++attempt) {
        const uint32_t c = randint(num_cells, &state);
        if (c == i || holds_value(nb, P, c) || holds_value(row, j, c)) continue;
        const float* o = embedding + uint64_t(c) * stride;
        const float dy = p[1] - o[1], dx = p[0] - o[0];
        if (dy * dy + dx * dx > radius_squared) continue;
        row[j] = c;
        break;
      }
    }
  }
}

// Per-cell lists of one pair array in compressed-row form: the pair (i, c)
// stands in the list of i and in the list of c, in the order of one pass over
// the rows. Lists of different cells never share a gradient row, so the
// parallel gradient needs no atomics. `indices` holds 2·n·P entries, which the
// caller has checked fit uint32 offsets. `pairs` and the lists are the call's
// own: the second pass trusts the counts of the first. Returns false (nothing
// written) if the row cursor cannot be allocated.
inline bool reformat_for_parallel(const uint32_t* pairs, uint32_t n, uint32_t P, uint32_t* indices,
                                  uint32_t* indptr, uint32_t T) {
  std::unique_ptr<uint32_t[]> cursor(new (std::nothrow) uint32_t[std::max<uint32_t>(n, 1)]);
  if (!cursor) return false;
  const uint64_t entries = uint64_t(n) * P;
  if (T >= 2) {
    // First touch of the lists by the threads that will read them.
    run_shares(T, [&](uint32_t t) {
      const chunk c = chunk_range(2 * entries, T, t);
      std::fill(indices + c.lo, indices + c.hi, 0u);
    });
  }
  indptr[0] = 0;
  std::fill(indptr + 1, indptr + uint64_t(n) + 1, P);
  for (uint64_t e = 0; e < entries; ++e) ++indptr[uint64_t(pairs[e]) + 1];
  for (uint64_t m = 2; m <= n; ++m) indptr[m] += indptr[m - 1];
  std::copy_n(indptr, n, cursor.get());
  for (uint64_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < P; ++j) {
      const uint32_t c = pairs[i * P + j];
      indices[cursor[i]++] = c;
      indices[cursor[c]++] = uint32_t(i);
    }
  }
  return true;
}

}  // namespace
}  // namespace sorvel::embed
