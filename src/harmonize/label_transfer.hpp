// Label transfer: each cell takes the type most of its nearest reference
// neighbours have (and, if asked, the runner-up), with the share of votes as
// its confidence. Each cell's vote touches only the counters of its own
// neighbours' types, and resets just those, so a cell costs O(num_neighbors)
// whatever the number of types.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/parallel.hpp"

namespace sorvel::harmonize {
namespace {

struct vote_table {
  const uint32_t* neighbors;
  uint64_t num_neighbors;
  const uint32_t* types;      // type of every reference cell
  const uint32_t* codes;      // null: the types are the codes; else the ascending codes they index
  uint64_t num_reference;
  uint32_t num_types;
  float inv_num_neighbors;
  uint32_t* cell_types;
  float* confidences;
  uint32_t* next_types;       // null: no runner-up
  float* next_confidences;

  uint32_t code(uint32_t type) const { return codes ? codes[type] : type; }

  // A type's votes and the type as one key: more votes rank higher, and on
  // equal votes the lower type, so the best type is the largest key. Taking
  // the maximum of keys leaves no data-dependent branch in the loops below.
  static uint64_t rank_key(uint32_t type, uint32_t votes) { return uint64_t(votes) << 32 | ~type; }

  // Cells [lo, hi), with `counts` (a zero for every code present, left zeroed) and
  // `row_types` (num_neighbors entries). The caller has checked every neighbour
  // index against the reference before the first vote; the clamp only keeps a
  // table changed meanwhile by another thread inside the reference.
  void vote(uint64_t lo, uint64_t hi, uint32_t* counts, uint32_t* row_types) const {
    const uint64_t k = num_neighbors;
    const uint32_t last = uint32_t(num_reference - 1);
    for (uint64_t i = lo; i < hi; ++i) {
      const uint32_t* row = neighbors + i * k;
      // Each index read once into a value: std::min on the element itself
      // would hand back a reference and read it again after the compare.
      for (uint64_t j = 0; j < k; ++j) {
        const uint32_t n = row[j];
        row_types[j] = types[n < last ? n : last];
      }
      for (uint64_t j = 0; j < k; ++j) ++counts[row_types[j]];
      // The most votes, the lowest code on ties. Every type met has a vote, so
      // any key beats 0.
      uint64_t best_key = 0;
      for (uint64_t j = 0; j < k; ++j)
        best_key = std::max(best_key, rank_key(row_types[j], counts[row_types[j]]));
      const uint32_t best = ~uint32_t(best_key), best_count = uint32_t(best_key >> 32);
      const uint32_t best_code = code(best);
      cell_types[i] = best_code;
      confidences[i] = float(best_count) * inv_num_neighbors;
      if (next_types) {
        // Among the other types; with no votes for any, the lowest other code.
        // With a single type there is no other: type 0 with no votes, the key
        // to beat. Any type with votes displaces that default, so the ties
        // compared are between types that have votes; the winner's key counts
        // as 0.
        uint64_t second_key = rank_key(0, 0);
        for (uint64_t j = 0; j < k; ++j) {
          const uint32_t t = row_types[j];
          second_key = std::max(second_key, t == best ? uint64_t(0) : rank_key(t, counts[t]));
        }
        const uint32_t second = ~uint32_t(second_key), second_count = uint32_t(second_key >> 32);
        next_types[i] = second_count ? code(second) : (best_code == 0 && num_types > 1) ? 1 : 0;
        next_confidences[i] = float(second_count) * inv_num_neighbors;
      }
      for (uint64_t j = 0; j < k; ++j) counts[row_types[j]] = 0;
    }
  }
};

// The largest of n entries (0 for none); an integer reduction that vectorises.
inline uint32_t largest(const uint32_t* x, uint64_t n) {
  uint32_t top = 0;
  for (uint64_t i = 0; i < n; ++i) top = std::max(top, x[i]);
  return top;
}

constexpr const char* outside_reference =
    "neighbors holds an index outside [0, len(original_cell_type_column))";

// Codes more spread out than there are reference cells: `codes` gets the
// ascending codes present, each of `types` becomes its rank among them, and
// `num_counts` their number. False with the interpreter's error set.
inline bool rank_codes(std::vector<uint32_t>& types, std::vector<uint32_t>& codes,
                       uint64_t& num_counts) {
  if (num_counts > types.size()) {
    if (!allocated([&] {
          codes = types;
          std::sort(codes.begin(), codes.end());
          codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        }))
      return false;
    for (uint32_t& t : types)
      t = uint32_t(std::lower_bound(codes.begin(), codes.end(), t) - codes.begin());
    num_counts = codes.size();
  }
  return true;
}

// Every cell's vote, after checking every neighbour index against the
// reference: one counter table for `num_counts` codes per share. None, or null
// with the interpreter's error set.
inline PyObject* vote_cells(const vote_table& table, uint64_t num_cells, uint64_t num_counts,
                            uint32_t num_threads) {
  const uint64_t k = table.num_neighbors, num_reference = table.num_reference;
  const uint64_t counter_size = num_counts + k;
  const uint32_t T = uint32_t(std::min<uint64_t>(num_threads, num_cells));
  if (T <= 1) {
    if (largest(table.neighbors, num_cells * k) >= num_reference)
      return value_error(outside_reference);
    std::vector<uint32_t> counter;
    if (!scratch_fits(counter_size, sizeof(uint32_t))) return nullptr;
    if (!allocated([&] { counter.assign(counter_size, 0u); })) return nullptr;
    table.vote(0, num_cells, counter.data(), counter.data() + num_counts);
    Py_RETURN_NONE;
  }
  // Cells are independent, so the split does not change the result: one
  // counter per thread that can run, not per requested thread.
  const uint32_t shares = team_request(T);
  share_accumulators<uint32_t> counters;
  if (!counters.reserve(shares, counter_size))
    return memory_error("the vote counters", shares, counter_size * sizeof(uint32_t));
  std::vector<uint32_t*> counter(shares, nullptr);
  std::vector<uint32_t> highest(shares, 0);
  region_error errors;
  bool checked;
  {
    nogil unlocked;
    // First every counter and the neighbour indices, so that a refusal comes
    // before any output is written.
    run_shares(shares, [&](uint32_t t) {
      counter[t] = counters.share(t, errors);
      const chunk c = chunk_range(num_cells, shares, t);
      highest[t] = largest(table.neighbors + c.lo * k, (c.hi - c.lo) * k);
    });
    checked = *std::max_element(highest.begin(), highest.end()) < num_reference;
    if (checked && !errors.failed())
      run_shares(shares, [&](uint32_t t) {
        const chunk c = chunk_range(num_cells, shares, t);
        table.vote(c.lo, c.hi, counter[t], counter[t] + num_counts);
      });
  }
  if (errors.take()) return nullptr;
  if (!checked) return value_error(outside_reference);
  Py_RETURN_NONE;
}

}  // namespace
}  // namespace sorvel::harmonize
