// What both layouts share: the count a stored value adds to its cell's total,
// the float32 it is scaled as, the branch-free log1p, the cell totals of the
// three methods, and the call-wide inputs as the bindings checked them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/natives.hpp"

namespace sorvel::normalize {
namespace {

// Arithmetic shared by both layouts.

// A stored value as the unsigned 64-bit count that enters its cell's total.
// Signed integers wrap (a negative value subtracts); floating values truncate
// toward zero, negative ones modulo 2^64 like the signed integers, and values
// no integer of 64 bits holds (NaN, infinities, beyond [-2^63, 2^64)) count
// as 2^63. Those cases are spelled out: a plain conversion leaves them undefined.
template <typename Value> inline uint64_t count(Value v) {
  if constexpr (std::is_floating_point_v<Value>) {
    constexpr Value two63 = Value(0x1p63), two64 = Value(0x1p64);
    if (v >= -two63 && v < two63) return uint64_t(int64_t(v));
    if (v >= two63 && v < two64) return uint64_t(int64_t(v - two63)) + (uint64_t(1) << 63);
    return uint64_t(1) << 63;
  } else if constexpr (std::is_signed_v<Value>) {
    return uint64_t(int64_t(v));
  } else {
    return uint64_t(v);
  }
}

// A stored value as the float32 that is scaled: the nearest float32 (the
// conversions of every type round to nearest, uint64 included).
template <typename Value> inline float operand(Value v) { return float(v); }

// log1p in float32 without branches or calls, so value loops vectorise: the
// reduction and polynomial of the usual single-precision log1p with every range
// branch removed and the rounding correction always formed. Its bits are part
// of the results; the build forbids contracting the multiply-adds.
inline float fast_log1pf(float x) {
  constexpr float A1 = std::bit_cast<float>(0x3F2AAAAAu);
  constexpr float A2 = std::bit_cast<float>(0x3ECCCE13u);
  constexpr float A3 = std::bit_cast<float>(0x3E91E9EEu);
  constexpr float A4 = std::bit_cast<float>(0x3E789E26u);
  constexpr float L2HI = std::bit_cast<float>(0x3F317180u);
  constexpr float L2LO = std::bit_cast<float>(0x3717F7D1u);
  constexpr uint32_t sqrt_half = 0x3F3504F3u;  // float32 sqrt(2)/2
  const float u = x + 1.0f;
  const float cn = (1.0f - u) + x;  // what u lost of x
  const uint32_t iu = std::bit_cast<uint32_t>(u) + (0x3F800000u - sqrt_half);
  const int32_t k = int32_t(iu >> 23) - 127;
  const float f = std::bit_cast<float>((iu & 0x007FFFFFu) + sqrt_half) - 1.0f;
  const float c = cn / u;
  const float s = f / (f + 2.0f);
  const float z = s * s;
  const float w = z * z;
  const float t2 = (w * A4 + A2) * w;
  const float t1 = (w * A3 + A1) * z;
  const float R = t2 + t1;
  const float hfsq = (f * f) * 0.5f;
  const float dk = float(k);
  float r = s * (R + hfsq);
  r = r + (dk * L2LO + c);
  r = r - hfsq;
  r = r + f;
  return dk * L2HI + r;
}

constexpr float fixed_normalization_factor = 10000.0f;

// The common cell total of methods 1 and 2: the mean total of the selected
// cells, both sums rounded to float32 first (0/0 = NaN without a selected cell).
inline float mean_factor(uint64_t total_sum, uint64_t num_cellchecked_cells) {
  return float(total_sum) / float(num_cellchecked_cells);
}

// Selection for the means: every cell without a column.
struct selection {
  const char* column;  // null: no column
  bool operator()(uint64_t cell) const { return !column || column[cell] != 0; }
};

// Contiguous block [lo, hi) of share s of T over n items.
struct block {
  uint64_t lo, hi;
};
inline block block_of(uint64_t n, uint32_t s, uint32_t T) {
  const uint64_t chunk = n / T, extra = n % T;
  const uint64_t lo = s * chunk + std::min<uint64_t>(s, extra);
  return {lo, lo + chunk + (s < extra ? 1 : 0)};
}

// Per-share partial totals of the selected cells, combined in share order.
struct partial_totals {
  std::vector<uint64_t> total_sums, nums_cellchecked_cells;
  explicit partial_totals(uint32_t T) : total_sums(T), nums_cellchecked_cells(T) {}
  void reduce(uint64_t& total_sum, uint64_t& num_cellchecked_cells) const {
    total_sum = num_cellchecked_cells = 0;
    for (size_t s = 0; s < total_sums.size(); ++s) {
      total_sum += total_sums[s];
      num_cellchecked_cells += nums_cellchecked_cells[s];
    }
  }
};

// Sum of the selected cells' values, from 0.0 in ascending cell order.
inline float ordered_total(const float* new_row_sums, uint64_t num_cells, selection selected) {
  float new_total_sum = 0.0f;
  for (uint64_t i = 0; i < num_cells; ++i)
    if (selected(i)) new_total_sum = new_total_sum + new_row_sums[i];
  return new_total_sum;
}

// Call-wide inputs of both layouts, as the bindings checked them.
template <typename Value, typename Index> struct problem {
  const Value* data;
  const Index* indices;
  view<const Index> indptr;
  selection selected;
  float* normalized_data;
  uint64_t* row_sums;
  uint64_t num_cells;
  uint64_t num_elements;  // CSR: indptr[-1]; CSC: len(data)
  uint32_t method_number;
  uint32_t T;  // shares of every region
};

}  // namespace
}  // namespace sorvel::normalize
