// Normalization of a CSR matrix: rows are cells. Shares take nonzero-balanced
// row ranges; every write goes to a share's own rows (rows that overlap, as a
// falling indptr lets them, are walked by one share), and per-share partials
// are combined in share order. Each method is a sequence of passes over the
// rows, one named step each.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "normalize/methods.hpp"

namespace sorvel::normalize {
namespace {

// Stored positions [lo, hi) of row r; a row whose end does not pass its start
// is empty. False when the row ends beyond the last entry of indptr.
template <typename Index>
inline bool csr_row(const Index* indptr, uint64_t r, uint64_t nnz, uint64_t& lo, uint64_t& hi) {
  lo = uint64_t(int64_t(indptr[r]));
  hi = uint64_t(int64_t(indptr[r + 1]));
  if (hi <= lo) {
    hi = lo;
    return true;
  }
  return hi <= nnz;
}

template <typename Value> inline uint64_t row_total(const Value* data, uint64_t lo, uint64_t hi) {
  uint64_t row_sum = 0;
  if constexpr (std::is_floating_point_v<Value>) {
    // Counts are almost always in [0, 2^31), where a 32-bit truncation (which
    // vectorises) gives the same count; a row with any other value is summed
    // again by the full rule.
    uint32_t unusual = 0;
    for (uint64_t j = lo; j < hi; ++j) {
      const Value v = data[j];
      const bool in_range = v >= Value(0) && v < Value(0x1p31);
      unusual |= !in_range;
      row_sum += uint32_t(int32_t(in_range ? v : Value(0)));
    }
    if (!unusual) [[likely]] return row_sum;
    row_sum = 0;
  }
  for (uint64_t j = lo; j < hi; ++j) row_sum += count(data[j]);
  return row_sum;
}

template <typename Value>
inline void transform(const Value* data, float* out, uint64_t lo, uint64_t hi,
                      float inverse_size_factor) {
  for (uint64_t j = lo; j < hi; ++j) out[j] = fast_log1pf(operand(data[j]) * inverse_size_factor);
}

// One value after the other from 0.0, in storage order.
inline float ordered_sum(const float* values, uint64_t lo, uint64_t hi) {
  float sum = 0.0f;
  for (uint64_t j = lo; j < hi; ++j) sum = sum + values[j];
  return sum;
}

inline void scale(float* out, uint64_t lo, uint64_t hi, float factor) {
  for (uint64_t j = lo; j < hi; ++j) out[j] = out[j] * factor;
}

// Runs row(r, lo, hi) for every row of share s; a row reaching beyond the
// stored entries is skipped. False if there was one.
template <typename Value, typename Index, typename Row>
bool share_rows(const problem<Value, Index>& p, uint32_t s, Row&& row) {
  const thread_range range = bound::get_thread_offset<Index>(p.indptr, s, p.T);
  bool ok = true;
  for (uint64_t r = range.start; r < range.end; ++r) {
    uint64_t lo, hi;
    if (!csr_row(p.indptr.data, r, p.num_elements, lo, hi)) [[unlikely]] {
      ok = false;
      continue;
    }
    row(r, lo, hi);
  }
  return ok;
}

template <typename Value, typename Index, typename Row>
void csr_region(const problem<Value, Index>& p, shared_flag& bad_indptr, Row&& row) {
  run_shares(p.T, [&](uint32_t s) {
    if (!share_rows(p, s, row)) bad_indptr.set();
  });
}

// How the rows of indptr lie: in order, with some row that ends before it
// starts (it holds nothing, but the rows after it may then cover entries of
// earlier rows, which other shares would write at the same time), or with
// some row that reaches beyond the stored entries.
enum class row_order { rising, falling, beyond };

// Checked over T shares of rows before anything is written, so a refused call
// leaves every output as it was; one read of indptr, little next to the
// passes over the values. Rows that never fall end at or below indptr[-1], so
// only a falling indptr is searched for rows beyond it. The index's unsigned
// type orders entries as their sign-widened 64-bit values do.
template <typename Value, typename Index> row_order order_of_rows(const problem<Value, Index>& p) {
  using U = std::make_unsigned_t<Index>;
  const Index* indptr = p.indptr.data;
  shared_flag falling;
  run_shares(p.T, [&](uint32_t s) {
    const chunk c = chunk_range(p.num_cells, p.T, s);
    bool fell = false;
    for (uint64_t r = c.lo; r < c.hi; ++r) fell |= U(indptr[r + 1]) < U(indptr[r]);
    if (fell) falling.set();
  });
  if (!falling.is_set()) [[likely]] return row_order::rising;
  uint64_t lo, hi;
  for (uint64_t r = 0; r < p.num_cells; ++r)
    if (!csr_row(indptr, r, p.num_elements, lo, hi)) return row_order::beyond;
  return row_order::falling;
}

// False (nothing more written) when indptr proved invalid.
// Method 0: no global total is needed, so totals and values take one pass.
template <typename Value, typename Index> bool csr_fixed(const problem<Value, Index>& p) {
  shared_flag bad_indptr;
  const Value* data = p.data;
  float* out = p.normalized_data;
  csr_region(p, bad_indptr, [&](uint64_t r, uint64_t lo, uint64_t hi) {
    const uint64_t row_sum = row_total(data, lo, hi);
    p.row_sums[r] = row_sum;
    if (hi > lo) transform(data, out, lo, hi, fixed_normalization_factor / float(row_sum));
  });
  return !bad_indptr.is_set();
}

// Every row's total into row_sums, and each share's partial totals of the
// selected cells into `partials`.
template <typename Value, typename Index>
bool csr_totals(const problem<Value, Index>& p, partial_totals& partials) {
  shared_flag bad_indptr;
  const Value* data = p.data;
  run_shares(p.T, [&](uint32_t s) {
    uint64_t thread_total_sum = 0, thread_num_cellchecked_cells = 0;
    const bool ok = share_rows(p, s, [&](uint64_t r, uint64_t lo, uint64_t hi) {
      const uint64_t row_sum = row_total(data, lo, hi);
      p.row_sums[r] = row_sum;
      if (p.selected(r)) {
        thread_total_sum += row_sum;
        thread_num_cellchecked_cells += 1;
      }
    });
    if (!ok) bad_indptr.set();
    partials.total_sums[s] = thread_total_sum;
    partials.nums_cellchecked_cells[s] = thread_num_cellchecked_cells;
  });
  return !bad_indptr.is_set();
}

// Every row's values scaled to normalization_factor over the row's total and
// transformed; with Sum, each row's transformed values summed into sums.
template <bool Sum, typename Value, typename Index>
bool csr_transform(const problem<Value, Index>& p, float normalization_factor, float* sums) {
  shared_flag bad_indptr;
  const Value* data = p.data;
  float* out = p.normalized_data;
  csr_region(p, bad_indptr, [&](uint64_t r, uint64_t lo, uint64_t hi) {
    if (hi > lo) transform(data, out, lo, hi, normalization_factor / float(p.row_sums[r]));
    if constexpr (Sum) sums[r] = ordered_sum(out, lo, hi);
  });
  return !bad_indptr.is_set();
}

// Method 2: every row's log values rescaled to new_normalization_factor over
// their sum.
template <typename Value, typename Index>
bool csr_rescale(const problem<Value, Index>& p, const float* sums, float new_normalization_factor) {
  shared_flag bad_indptr;
  float* out = p.normalized_data;
  csr_region(p, bad_indptr, [&](uint64_t r, uint64_t lo, uint64_t hi) {
    if (hi > lo) scale(out, lo, hi, new_normalization_factor / sums[r]);
  });
  return !bad_indptr.is_set();
}

// False (nothing more written) when indptr proved invalid.
template <typename Value, typename Index>
bool normalize_csr_passes(const problem<Value, Index>& p, partial_totals& partials,
                          std::vector<float>& new_row_sums) {
  if (p.method_number == 0) return csr_fixed(p);
  if (!csr_totals(p, partials)) return false;
  uint64_t total_sum, num_cellchecked_cells;
  partials.reduce(total_sum, num_cellchecked_cells);
  const float normalization_factor = mean_factor(total_sum, num_cellchecked_cells);
  if (p.method_number == 1) return csr_transform<false>(p, normalization_factor, nullptr);
  float* sums = new_row_sums.data();
  if (!csr_transform<true>(p, normalization_factor, sums)) return false;
  const float new_normalization_factor =
      ordered_total(sums, p.num_cells, p.selected) / float(num_cellchecked_cells);
  return csr_rescale(p, sums, new_normalization_factor);
}

// False (nothing written) when indptr proved invalid. Rows that overlap, which
// only a falling indptr makes, are written in row order by one share: the
// result of a single thread, whatever T, also in place, where a later row
// reads what an earlier one wrote. The partial totals beyond the first share
// then stay zero.
template <typename Value, typename Index>
bool normalize_csr_kernel(const problem<Value, Index>& p, partial_totals& partials,
                          std::vector<float>& new_row_sums) {
  const row_order order = order_of_rows(p);
  if (order == row_order::rising) [[likely]] return normalize_csr_passes(p, partials, new_row_sums);
  if (order == row_order::beyond) return false;
  problem<Value, Index> one_share = p;
  one_share.T = 1;
  return normalize_csr_passes(one_share, partials, new_row_sums);
}

}  // namespace
}  // namespace sorvel::normalize
