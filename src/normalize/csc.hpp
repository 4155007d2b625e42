// Normalization of a CSC matrix: columns are genes, so a cell's values are
// reached only through `indices`. Totals are scattered over equal chunks of
// stored positions into private vectors, one per running thread (uint64 sums,
// so the grouping changes nothing), and merged into `row_sums` once
// every cell number has been found in range; the value passes take contiguous
// blocks of positions. Each cell's quotient is formed once into
// `cell_factors`: the same operands give the same float32 as forming it per
// value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "normalize/methods.hpp"

namespace sorvel::normalize {
namespace {

struct csc_scratch {
  share_accumulators<uint64_t> thread_row_sums;  // per running thread, sized by their owner
  std::vector<float> cell_factors;
  std::vector<float> new_row_sums;
};

// Adds the counts of positions [lo, hi) into totals; false if some cell number
// lies outside [0, num_cells) (that position is skipped).
template <typename Value, typename Index>
bool scatter_counts(const problem<Value, Index>& p, uint64_t lo, uint64_t hi, uint64_t* totals) {
  const Value* data = p.data;
  const Index* indices = p.indices;
  const uint64_t num_cells = p.num_cells;
  bool in_range = true;
  for (uint64_t j = lo; j < hi; ++j) {
    const uint64_t cell = uint64_t(int64_t(indices[j]));
    if (cell >= num_cells) [[unlikely]] {
      in_range = false;
      continue;
    }
    totals[cell] += count(data[j]);
  }
  return in_range;
}

// normalized_data[j] = op(j, cell_factors[cell of j]) over positions [lo, hi).
// The factors are gathered block by block into a small buffer, so the heavy
// loop over the block vectorises. An out-of-range cell reads factor 0 and is
// reported; the block is written in full either way.
template <typename Value, typename Index, typename Op>
bool per_position(const problem<Value, Index>& p, const float* cell_factors, uint64_t lo,
                  uint64_t hi, Op op) {
  constexpr uint64_t block_length = 256;
  const Index* indices = p.indices;
  float* out = p.normalized_data;
  const uint64_t num_cells = p.num_cells;
  uint32_t out_of_range = 0;
  float factor[block_length];
  for (uint64_t start = lo; start < hi; start += block_length) {
    const uint64_t length = std::min(block_length, hi - start);
    for (uint64_t k = 0; k < length; ++k) {
      const uint64_t cell = uint64_t(int64_t(indices[start + k]));
      const bool ok = cell < num_cells;
      out_of_range |= !ok;
      factor[k] = cell_factors[ok ? cell : 0];
    }
    for (uint64_t k = 0; k < length; ++k) out[start + k] = op(start + k, factor[k]);
  }
  return !out_of_range;
}

// The status of a CSC call.
enum class csc_status { done, no_memory, bad_index };

// Every cell's total into the threads' private vectors.
template <typename Value, typename Index>
csc_status scatter_totals(const problem<Value, Index>& p, csc_scratch& scratch,
                          region_error& errors) {
  const uint32_t T = p.T;
  const uint64_t n = p.num_elements;
  shared_flag bad_index;
  scatter(scratch.thread_row_sums, errors, [&](uint32_t s, uint64_t* totals) {
    const chunk c = chunk_range(n, T, s);
    if (c.lo < c.hi && !scatter_counts(p, c.lo, c.hi, totals)) bad_index.set();
  });
  if (errors.failed()) return csc_status::no_memory;
  if (bad_index.is_set()) return csc_status::bad_index;
  return csc_status::done;
}

// Merges the private totals into row_sums and gathers each share's partial
// sums of the selection; method 0 forms its cell factors on the way. uint64
// additions, so neither order changes a result.
template <typename Value, typename Index>
void merge_totals(const problem<Value, Index>& p, csc_scratch& scratch, partial_totals& partials) {
  const uint32_t T = p.T;
  const uint64_t num_cells = p.num_cells;
  constexpr auto add = [](uint64_t& total, uint64_t part) { total += part; };
  const bool mean = p.method_number != 0;
  float* factors = scratch.cell_factors.data();
  run_shares(T, [&](uint32_t s) {
    const block b = block_of(num_cells, s, T);
    uint64_t thread_total_sum = 0, thread_num_cellchecked_cells = 0;
    for (uint64_t i = b.lo; i < b.hi; ++i) {
      const uint64_t row_sum = scratch.thread_row_sums.fold(i, merge_order::ascending, add);
      p.row_sums[i] = row_sum;
      if (!mean) {
        factors[i] = fixed_normalization_factor / float(row_sum);
      } else if (p.selected(i)) {
        thread_total_sum += row_sum;
        thread_num_cellchecked_cells += 1;
      }
    }
    partials.total_sums[s] = thread_total_sum;
    partials.nums_cellchecked_cells[s] = thread_num_cellchecked_cells;
  });
}

// factors[i] = factor(i) for every cell, over T blocks of cells.
template <typename Value, typename Index, typename Factor>
void cell_factors(const problem<Value, Index>& p, float* factors, Factor factor) {
  run_shares(p.T, [&](uint32_t s) {
    const block b = block_of(p.num_cells, s, p.T);
    for (uint64_t i = b.lo; i < b.hi; ++i) factors[i] = factor(i);
  });
}

// normalized_data[j] = op(j, factor of j's cell) over T blocks of positions.
template <typename Value, typename Index, typename Op>
bool positions(const problem<Value, Index>& p, const float* factors, Op op) {
  shared_flag bad_index;
  run_shares(p.T, [&](uint32_t s) {
    const block b = block_of(p.num_elements, s, p.T);
    if (!per_position(p, factors, b.lo, b.hi, op)) bad_index.set();
  });
  return !bad_index.is_set();
}

// Each cell's transformed values added from 0.0 in ascending position, on one
// thread: that order is part of the result.
template <typename Value, typename Index>
bool log_sums(const problem<Value, Index>& p, float* sums) {
  const uint64_t n = p.num_elements, num_cells = p.num_cells;
  const float* out = p.normalized_data;
  for (uint64_t j = 0; j < n; ++j) {
    const uint64_t cell = uint64_t(int64_t(p.indices[j]));
    if (cell >= num_cells) [[unlikely]] return false;
    sums[cell] = sums[cell] + out[j];
  }
  return true;
}

template <typename Value, typename Index>
csc_status normalize_csc_kernel(const problem<Value, Index>& p, size_t row_sums_size,
                                csc_scratch& scratch, region_error& errors) {
  const uint64_t num_cells = p.num_cells;
  if (const csc_status s = scatter_totals(p, scratch, errors); s != csc_status::done) return s;
  std::fill(p.row_sums + num_cells, p.row_sums + row_sums_size, uint64_t{0});
  partial_totals partials(p.T);
  merge_totals(p, scratch, partials);
  uint64_t total_sum, num_cellchecked_cells;
  partials.reduce(total_sum, num_cellchecked_cells);
  float* factors = scratch.cell_factors.data();
  if (p.method_number != 0) {
    const float normalization_factor = mean_factor(total_sum, num_cellchecked_cells);
    cell_factors(p, factors,
                 [&](uint64_t i) { return normalization_factor / float(p.row_sums[i]); });
  }

  const Value* data = p.data;
  auto value = [data](uint64_t j, float inverse_size_factor) {
    return fast_log1pf(operand(data[j]) * inverse_size_factor);
  };
  if (!positions(p, factors, value)) return csc_status::bad_index;
  if (p.method_number != 2) return csc_status::done;

  float* sums = scratch.new_row_sums.data();
  if (!log_sums(p, sums)) return csc_status::bad_index;
  const float new_normalization_factor =
      ordered_total(sums, num_cells, p.selected) / float(num_cellchecked_cells);
  cell_factors(p, factors, [&](uint64_t i) { return new_normalization_factor / sums[i]; });
  float* values = p.normalized_data;
  auto rescaled = [values](uint64_t j, float new_inverse_size_factor) {
    return values[j] * new_inverse_size_factor;
  };
  return positions(p, factors, rescaled) ? csc_status::done : csc_status::bad_index;
}

}  // namespace
}  // namespace sorvel::normalize
