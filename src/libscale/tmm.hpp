// The TMM factor of one sample against the reference row: the kept genes
// (counted in both, average expression past the cutoff), their log ratios and
// expressions ranked and trimmed at both ends, and two to the inverse-variance
// weighted mean of what remains. All float32, in one fixed order per sample.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "libscale/ranking.hpp"

namespace sorvel::libscale {
namespace {

// Counts.

// What differs between count types. A count is zero when it equals 0 (for
// floats also -0 and NaN), tested in its own type before any conversion; it
// enters the arithmetic rounded to the nearest float32. The variance of a gene
// is summed as 1/c + 1/r - t for int32 and float64 counts and as
// (1/c - t) + 1/r for the others: both orders are part of the results the
// variants have always given.
template <typename Count> struct count_rule {
  static_assert(std::is_same_v<Count, int32_t> || std::is_same_v<Count, uint32_t> ||
                std::is_same_v<Count, int64_t> || std::is_same_v<Count, uint64_t> ||
                std::is_same_v<Count, float> || std::is_same_v<Count, double>);

  static bool is_zero(Count x) {
    if constexpr (std::is_floating_point_v<Count>) return !(x < 0 || x > 0);
    else return x == 0;
  }
  // Integer and float64 conversions round to nearest (x86-64 converts 64-bit
  // unsigned values of 2^63 and above correctly too).
  static float to_float(Count x) { return float(x); }

  static constexpr bool reference_last =
      !(std::is_same_v<Count, int32_t> || std::is_same_v<Count, double>);
  static float variance(float count, float ref_count, float total_inverse_library_size) {
    if constexpr (reference_last)
      return (1.0f / count - total_inverse_library_size) + 1.0f / ref_count;
    else
      return 1.0f / count + 1.0f / ref_count - total_inverse_library_size;
  }
};

// The factor of one sample.

// What every sample reads and nothing writes while factors are computed.
template <typename Count> struct reference {
  const Count* X;
  uint32_t num_genes;
  const Count* ref_row;
  const uint32_t* ref_genes;  // genes whose reference count is not zero, ascending
  uint32_t num_ref_genes;
  const float* log_normalized_X_ref;
  const float* inverse_relative_library_size;
  const float* library_size;  // as float32
  float inverse_ref_library_size;
  float logratio_trim, sum_trim, A_cutoff;
};

// One worker's scratch, sized once and reused for each of its samples:
// position k holds the k-th kept gene of the sample at hand.
template <typename Count> struct scratch {
  std::vector<float> logR, absE, logR_rank, absE_rank;
  std::vector<Count> counts, ref_counts;
  std::vector<uint64_t> items;  // the ranking's sort, twice num_genes

  static constexpr uint64_t bytes_per_gene = 4 * sizeof(float) + 2 * sizeof(Count) + 2 * 8;

  void size(uint32_t num_genes) {
    logR.resize(num_genes);
    absE.resize(num_genes);
    logR_rank.resize(num_genes);
    absE_rank.resize(num_genes);
    counts.resize(num_genes);
    ref_counts.resize(num_genes);
    items.resize(2 * size_t(num_genes));
  }
};

// Packs the sample's kept genes into s in gene order: their log ratios,
// average expressions and both counts. The number kept; any_logR tells
// whether some log ratio reaches 1e-6 in magnitude.
template <typename Count>
inline uint32_t keep_genes(const reference<Count>& in, uint32_t i, float inverse_library_size,
                           scratch<Count>& s, bool& any_logR) {
  using rule = count_rule<Count>;
  const float inverse_relative_library_size_i = in.inverse_relative_library_size[i];
  const Count* row = in.X + size_t(i) * in.num_genes;
  const float A_cutoff = in.A_cutoff;
  float* const logR = s.logR.data();
  float* const absE = s.absE.data();
  Count* const counts = s.counts.data();
  Count* const ref_counts = s.ref_counts.data();
  uint32_t n = 0;
  bool large_enough_logR = false;
  for (uint32_t k = 0; k < in.num_ref_genes; ++k) {
    const uint32_t g = in.ref_genes[k];
    const Count count = row[g];
    if (rule::is_zero(count)) continue;
    const float c = rule::to_float(count);
    const float absE_ = (log2f(inverse_library_size * c) + in.log_normalized_X_ref[g]) * 0.5f;
    if (!(absE_ > A_cutoff)) continue;
    const Count ref_count = in.ref_row[g];
    const float logR_ = log2f((c * inverse_relative_library_size_i) / rule::to_float(ref_count));
    logR[n] = logR_;
    absE[n] = absE_;
    counts[n] = count;
    ref_counts[n] = ref_count;
    ++n;
    large_enough_logR |= std::fabs(logR_) >= 1e-6f;
  }
  any_logR = large_enough_logR;
  return n;
}

// Two to the inverse-variance weighted mean of the log ratios of the n kept
// genes that lie within both trims; 1 where that mean is undefined.
template <typename Count>
inline float trimmed_factor(const reference<Count>& in, float inverse_library_size, uint32_t n,
                            scratch<Count>& s) {
  using rule = count_rule<Count>;
  const float* const logR = s.logR.data();
  const Count* const counts = s.counts.data();
  const Count* const ref_counts = s.ref_counts.data();
  float* const logR_rank = s.logR_rank.data();
  float* const absE_rank = s.absE_rank.data();
  rankdata(logR, logR_rank, n, s.items.data());
  rankdata(s.absE.data(), absE_rank, n, s.items.data());

  const uint32_t loL = trim_bound(in.logratio_trim * float(n)), hiL = n - loL;
  const uint32_t loS = trim_bound(float(n) * in.sum_trim), hiS = n - loS;
  const float lo_logR = float(loL + 1), hi_logR = float(hiL);
  const float lo_absE = float(loS + 1), hi_absE = float(hiS);
  const float total_inverse_library_size = inverse_library_size + in.inverse_ref_library_size;
  float weighted_sum = 0.0f, total_weight = 0.0f;
  for (uint32_t l = 0; l < n; ++l) {
    if (!(lo_logR <= logR_rank[l] && logR_rank[l] <= hi_logR && lo_absE <= absE_rank[l] &&
          absE_rank[l] <= hi_absE))
      continue;
    const float variance = rule::variance(rule::to_float(counts[l]), rule::to_float(ref_counts[l]),
                                          total_inverse_library_size);
    const float weight = 1.0f / variance;
    weighted_sum += logR[l] * weight;
    total_weight += weight;
  }
  if (total_weight == 0.0f || total_weight != total_weight) return 1.0f;
  // A weighted mean without a finite value (an infinite weight from a variance
  // of exactly 0, a NaN log ratio) is as undefined as no weight at all.
  const float mean = weighted_sum / total_weight;
  if (!std::isfinite(mean)) return 1.0f;
  return exp2f(mean);
}

template <typename Count>
float tmm_factor(const reference<Count>& in, uint32_t i, scratch<Count>& s) {
  const float inverse_library_size = 1.0f / in.library_size[i];
  bool large_enough_logR;
  const uint32_t n = keep_genes(in, i, inverse_library_size, s, large_enough_logR);
  if (!large_enough_logR) return 1.0f;
  return trimmed_factor(in, inverse_library_size, n, s);
}

}  // namespace
}  // namespace sorvel::libscale
