// Harmony's ridge correction: per batch and cluster the weighted sums of the
// principal components, the clusters' intercepts and the ridge factors W, and
// the corrected rows of Z (with, on a cold start, their new assignment).
#pragma once

#include <algorithm>
#include <cstdint>

#include "harmonize/clustering.hpp"
#include "harmonize/setup.hpp"

namespace sorvel::harmonize {
namespace {

// ---------------------------------------------------------------------------
// Ridge correction.

inline void harmony_run::sum_weighted_PCs() {
  over(S_, T_, [&](uint32_t t, uint64_t s) {
    for_pieces(s, t, [&](const piece& q, float* zc, float* dist) {
      const uint64_t b = q.batch;
      gather(a_.PCs, d_, q.cells, q.n, zc);
      gather(a_.R, K_, q.cells, q.n, dist);
      const float beta = q.starts_batch ? 0.0f : 1.0f;
      // Slab 0 sums straight into W; later slabs into rows of Z inside their
      // own cells (each slab holds at least K x B cells when S > 1).
      float* into = s == 0 ? W_.data() + b * K_ * d_ : a_.Z + (slab_starts_[s] + b * K_) * d_;
      sgemm('N', 'T', d_, K_, q.n, 1.0f, zc, d_, dist, K_, beta, into, d_);
    });
  });
}

inline void harmony_run::combine_W_slabs() {
  over(B_ * K_, T_, [&](uint32_t, uint64_t i) {
    const uint64_t b = i / K_;
    float* w = W_.data() + i * d_;
    if (slab_counts_[b] == 0) std::fill_n(w, d_, 0.0f);
    for (uint64_t s = 1; s < S_; ++s) {
      if (slab_counts_[s * B_ + b] == 0) continue;
      const float* part = a_.Z + (slab_starts_[s] + i) * d_;
      for (uint64_t j = 0; j < d_; ++j) w[j] += part[j];
    }
  });
}

inline void harmony_run::compute_intercepts() {
  over(K_, T_, [&](uint32_t, uint64_t k) {
    float* icpt = intercepts_.data() + k * d_;
    std::fill_n(icpt, d_, 0.0f);
    float denominator = 0.0f;
    for (uint64_t b = 0; b < B_; ++b) {
      if (excluded(b, k)) continue;
      const float O = O_[b * K_ + k];
      const float lambda = a_.alpha * E_[b * K_ + k];
      const float factor = lambda / (lambda + O);
      denominator += O * factor;
      const float* w = W_.data() + (b * K_ + k) * d_;
      for (uint64_t j = 0; j < d_; ++j) icpt[j] += w[j] * factor;
    }
    if (denominator > 0.0f) {
      const float inv = 1.0f / denominator;
      for (uint64_t j = 0; j < d_; ++j) icpt[j] *= inv;
    }
  });
}

inline void harmony_run::compute_W() {
  over(B_, T_, [&](uint32_t, uint64_t b) {
    for (uint64_t k = 0; k < K_; ++k) {
      float* w = W_.data() + (b * K_ + k) * d_;
      if (excluded(b, k)) {
        std::fill_n(w, d_, 0.0f);
        continue;
      }
      const float O = O_[b * K_ + k];
      const float inv = 1.0f / (a_.alpha * E_[b * K_ + k] + O);
      const float* icpt = intercepts_.data() + k * d_;
      for (uint64_t j = 0; j < d_; ++j) w[j] = (w[j] - icpt[j] * O) * inv;
    }
  });
}

inline void harmony_run::correct_slabs(bool converged, bool cold_start) {
  over(S_, T_, [&](uint32_t t, uint64_t s) {
    float unused = 0.0f;
    for_pieces(s, t, [&](const piece& q, float* zc, float* dist) {
      const uint64_t n = q.n;
      gather(a_.PCs, d_, q.cells, n, zc);
      gather(a_.R, K_, q.cells, n, dist);
      sgemm('N', 'N', d_, n, K_, -1.0f, W_.data() + q.batch * K_ * d_, d_, dist, K_, 1.0f, zc, d_);
      if (!converged) scale_rows(zc, d_, zc, d_, d_, 0, n);
      if (cold_start) assign_piece<false>(s, q, zc, dist, unused, unused);
      for (uint64_t r = 0; r < n; ++r)
        std::copy_n(zc + r * d_, d_, a_.Z + uint64_t(q.cells[r]) * d_);
    });
  });
}

}  // namespace
}  // namespace sorvel::harmonize
