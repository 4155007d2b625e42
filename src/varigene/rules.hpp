// What a stored value adds to its gene's totals under each statistic (every
// value for the gene statistics, values within the gene's ceiling for the
// clipped sums) and how a gene's integer totals become its float results.
// Every total is taken modulo 2^64, so no order of accumulation changes a
// result.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "core/parallel.hpp"

namespace sorvel::varigene {
namespace {

// Counts. A stored value becomes an unsigned 64-bit count: integers keep their
// bit pattern (signed ones sign-extended, so -1 counts as 2^64 - 1), floats
// truncate toward zero, and a float whose truncation leaves [0, 2^64) (NaN and
// the infinities too) saturates at 2^64 - 1. The float bounds are compared
// before converting, so no level relies on what its conversion instruction
// does with out-of-range input.
template <typename Value> inline uint64_t to_count(Value x) {
  static_assert(std::is_arithmetic_v<Value> && sizeof(Value) >= 4);
  if constexpr (std::is_floating_point_v<Value>) {
    // Counts below 2^63 take the signed conversion, one instruction on every level.
    constexpr Value two_to_63 = Value(9223372036854775808.0), two_to_64 = 2 * two_to_63;
    if (x > Value(-1) && x < two_to_63) [[likely]] return uint64_t(int64_t(x));
    return (x >= two_to_63 && x < two_to_64) ? uint64_t(int64_t(x - two_to_63)) + (uint64_t(1) << 63)
                                             : std::numeric_limits<uint64_t>::max();
  } else if constexpr (std::is_signed_v<Value>) {
    return uint64_t(int64_t(x));
  } else {
    return uint64_t(x);
  }
}

// The float32 image of to_count(x), rounded to nearest, which the clip test
// compares. Equal to float(to_count(x)) for every x; the forms below spare the
// unsigned 64-bit conversion where the value type allows.
template <typename Value> inline float test_value(Value x, uint64_t count) {
  constexpr float two_to_64 = 18446744073709551616.0f;
  if constexpr (std::is_floating_point_v<Value>) {
    // A count in range is the truncated value itself (exact as a Value).
    return (x > Value(-1) && x < Value(two_to_64)) ? float(std::trunc(x)) : two_to_64;
  } else if constexpr (std::is_same_v<Value, int32_t>) {
    return x >= 0 ? float(x) : two_to_64;  // 2^64 + x rounds to 2^64
  } else if constexpr (std::is_same_v<Value, uint32_t>) {
    return float(int64_t(x));
  } else {
    return float(count);
  }
}

// One gene's three totals, all modulo 2^64. `tally` is the stored-value count
// of the gene statistics and the clipped-value count of the clipped sums.
struct totals {
  uint64_t sum = 0;
  uint64_t sum_of_squares = 0;
  uint64_t tally = 0;
  void add(const totals& o) {
    sum += o.sum;
    sum_of_squares += o.sum_of_squares;
    tally += o.tally;
  }
};

// Gene statistics: every accepted value is counted and summed.
struct moments_rule {
  template <typename Value> void operator()(totals& t, uint32_t, Value x) const {
    const uint64_t v = to_count(x);
    t.sum += v;
    t.sum_of_squares += v * v;
    t.tally += 1;
  }
};

// Clipped sums: a count whose float32 image exceeds the gene's ceiling is only
// counted (it enters as the ceiling when the gene is finished); the others are
// summed exactly. Written without a branch: the clip decision is data-dependent
// and a mispredicted branch per value costs more than the arithmetic.
struct clip_rule {
  const float* clip_val;
  template <typename Value> void operator()(totals& t, uint32_t gene, Value x) const {
    const uint64_t v = to_count(x);
    const uint64_t clipped = test_value(x, v) > clip_val[gene];
    const uint64_t kept = v & (clipped - 1);  // clipped values often mix with kept ones
    t.sum += kept;
    t.sum_of_squares += kept * kept;
    t.tally += clipped;
  }
};

// Mean and sample variance (divisor n - 1) over n cells from a gene's integer
// sum S and sum of squares Q; cells without a stored value count as zeros.
struct moment_formulas {
  double n;
  float inv_num_cells;
  double inv_num_pairs_of_cells;
  explicit moment_formulas(uint64_t num_cells)
      : n(double(num_cells)),
        inv_num_cells(1.0f / float(num_cells)),
        inv_num_pairs_of_cells(1.0 / double(num_cells * (num_cells - 1))) {}
  void operator()(const totals& t, float& mean, float& var) const {
    mean = float(t.sum) * inv_num_cells;
    const double s = double(t.sum);
    const double d = std::fma(n, double(t.sum_of_squares), -(s * s));
    var = float(d * inv_num_pairs_of_cells);
  }
};

// The clipped counts enter as the ceiling, one fused multiply-add per output;
// it runs also when nothing was clipped, so a NaN ceiling always shows.
inline void finish_clipped(const totals& t, float ceiling, float& sum, float& sum_of_squares) {
  const float clipped = float(t.tally);
  sum = std::fma(clipped, ceiling, float(t.sum));
  const float ceiling_squared = ceiling * ceiling;
  sum_of_squares = std::fma(clipped, ceiling_squared, float(t.sum_of_squares));
}

// Input faults found while walking: an index from the input that would be a
// read position outside its array. The entry is skipped and the call raises
// before any output is written.
struct faults {
  shared_flag offsets;
  shared_flag cell;
  shared_flag gene;
  bool any() const { return offsets.is_set() || cell.is_set() || gene.is_set(); }
};

// Zeroed per-gene totals for a serial walk; false with MemoryError set when
// they cannot be had.
inline bool serial_totals(std::vector<totals>& acc, uint32_t num_genes) {
  if (!scratch_fits(num_genes, sizeof(totals))) return false;
  try {
    acc.resize(num_genes);
  } catch (const std::bad_alloc&) {
    return memory_error("the gene totals", num_genes, sizeof(totals));
  }
  return true;
}

}  // namespace
}  // namespace sorvel::varigene
