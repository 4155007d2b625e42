// Harmony's diversity penalty: the observed and expected cluster masses per
// batch (O and E), their update by each block's changes, and the penalty
// factors a chunk's rows are weighted with.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "harmonize/setup.hpp"

namespace sorvel::harmonize {
namespace {

inline void harmony_run::sum_O_slabs() {
  over(B_ * K_, T_, [&](uint32_t, uint64_t i) {
    const uint64_t b = i / K_, k = i % K_;
    float total = 0.0f;
    for (uint64_t s = 0; s < S_; ++s)
      if (slab_counts_[s * B_ + b] != 0) total += O_slab_[(s * B_ + b) * K_ + k];
    O_[i] = total;
  });
}

inline void harmony_run::compute_E() {
  over(K_, T_, [&](uint32_t, uint64_t k) {
    float total = 0.0f;
    for (uint64_t b = 0; b < B_; ++b) total += O_[b * K_ + k];
    for (uint64_t b = 0; b < B_; ++b) E_[b * K_ + k] = Pr_b_[b] * total;
  });
}

// Chunk j's penalty factors, from the masses after the previous block's fold.
inline void harmony_run::penalise_chunk(const block_span& s, uint64_t j) {
  const uint64_t BK = B_ * K_;
  float* rs = chunk_R_sums(s, j);
  const float* dO = chunk_delta_O(s, j);
  float* ratio = ratio_.data() + j * BK;
  float* base = penalty_bases_.data() + j * BK;
  // The penalty's constant factor exp(-2 / sigma) cancels in the
  // normalisation and underflows for small sigma, so it is left out. The
  // bases q are kept for rows whose factors all underflow (a large theta).
  for (uint64_t b = 0; b < B_; ++b) {
    const float pr = Pr_b_[b], th = theta_batch_[b];
    for (uint64_t k = 0; k < K_; ++k) {
      const uint64_t i = b * K_ + k;
      const float e = E_[i] - pr * rs[k];
      const float q = (e + 1.0f) / ((e + 1.0f) + (dO[i] + O_[i]));
      base[i] = q;
      ratio[i] = std::pow(q, th);
    }
  }
  for (uint64_t k = 0; k < K_; ++k) rs[k] = -rs[k];
}

// B x K x chunks additions, by one task: fewer than a launch would cost. The
// cluster totals' changes are added chunk by chunk into chunk 0's, then every
// element of O and E takes the block's changes in chunk order.
inline void harmony_run::fold_block_deltas(const block_span& s) {
  float* rs = chunk_R_sums(s, 0);
  for (uint64_t j = 1; j < s.num_chunks; ++j) {
    const float* part = chunk_R_sums(s, j);
    for (uint64_t k = 0; k < K_; ++k) rs[k] += part[k];
  }
  for (uint64_t b = 0; b < B_; ++b) {
    float* o = O_.data() + b * K_;
    float* e = E_.data() + b * K_;
    for (uint64_t j = 0; j < s.num_chunks; ++j) {
      const float* dO = chunk_delta_O(s, j) + b * K_;
      for (uint64_t k = 0; k < K_; ++k) o[k] += dO[k];
    }
    const float pr = Pr_b_[b];
    for (uint64_t k = 0; k < K_; ++k) e[k] = e[k] + rs[k] * pr;
  }
}

// The objective's diversity term: per batch and cluster O log((E + 1 + O) /
// (E + 1)), weighted by the batches' exponents and summed over the clusters.
inline float harmony_run::diversity_penalty() {
  for (uint64_t i = 0; i < B_ * K_; ++i) {
    const float O = O_[i], E = E_[i];
    diversity_[i] = O * std::log(((E + 1.0f) + O) / (E + 1.0f));
  }
  char trans = 'N';
  int m = int(K_), n = int(B_), lda = int(K_), inc = 1;
  float one = 1.0f, zero = 0.0f;
  blas_sgemv(&trans, &m, &n, &one, diversity_.data(), &lda, theta_batch_.data(), &inc, &zero,
             cluster_diversity_penalty_.data(), &inc);
  float sum = 0.0f;
  for (uint64_t k = 0; k < K_; ++k) sum += cluster_diversity_penalty_[k];
  return a_.sigma * sum;
}

}  // namespace
}  // namespace sorvel::harmonize
