// UMAP: fuzzy membership weights of the neighbour graph, and the layout's
// stochastic gradient epochs.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/parallel.hpp"
#include "embed/random.hpp"

namespace sorvel::embed {
namespace {

// True if the values [lo, hi) are all finite. No early exit, and an integer
// accumulator: the test of a valid input, the common case, vectorises.
inline bool all_finite(const float* v, uint64_t lo, uint64_t hi) {
  uint32_t bad = 0;
  for (uint64_t i = lo; i < hi; ++i) bad |= uint32_t(!std::isfinite(v[i]));
  return !bad;
}

// ---------------------------------------------------------------------------
// Fuzzy weights. Each row is summed in column order on both paths, so the
// weights do not depend on the thread count.

inline void fuzzy_weights_row(const float* row, uint32_t K, float target, float* out) {
  constexpr float huge = std::numeric_limits<float>::max();
  const float rho = row[0];
  float ith_sum = 0.0f;
  for (uint32_t j = 0; j < K; ++j) ith_sum += row[j];
  const float mean_ith = ith_sum / float(K);
  float lo = 0.0f, mid = 1.0f, hi = huge;
  for (int n = 0; n < 64; ++n) {
    float psum = 0.0f;
    for (uint32_t j = 0; j < K; ++j) {
      const float d = row[j] - rho;
      psum += d > 0.0f ? std::exp(-d / mid) : 1.0f;
    }
    if (std::fabs(psum - target) < 1e-5f) break;
    if (psum > target) {
      hi = mid;
      mid = (lo + hi) / 2.0f;
    } else {
      lo = mid;
      mid = hi == huge ? mid * 2.0f : (lo + hi) / 2.0f;
    }
  }
  // A bandwidth far below the row's scale would make every weight 0.
  const float floor = 0.001f * mean_ith;
  if (floor > mid) mid = floor;
  for (uint32_t j = 0; j < K; ++j) {
    const float d = row[j] - rho;
    out[j] = d > 0.0f ? std::exp(-d / mid) : 1.0f;
  }
}

inline void fuzzy_weights_rows(const float* distances, uint64_t lo, uint64_t hi, uint32_t K,
                               float target, float* data) {
  for (uint64_t i = lo; i < hi; ++i) fuzzy_weights_row(distances + i * K, K, target, data + i * K);
}

// ---------------------------------------------------------------------------
// Layout. A point is the first two coordinates of a row. On the parallel path
// threads share the embedding without locks, so every access to a coordinate
// is a relaxed atomic (plain moves on x86): updates may overwrite one another,
// as the method allows, but no read is torn or undefined.

struct point {
  float x, y;
};

template <bool Shared> struct layout {
  float* base;
  uint64_t stride;

  point load(uint32_t i) const {
    float* p = base + uint64_t(i) * stride;
    if constexpr (Shared)
      return {std::atomic_ref<float>(p[0]).load(std::memory_order_relaxed),
              std::atomic_ref<float>(p[1]).load(std::memory_order_relaxed)};
    else
      return {p[0], p[1]};
  }
  void store(uint32_t i, point v) const {
    float* p = base + uint64_t(i) * stride;
    if constexpr (Shared) {
      std::atomic_ref<float>(p[0]).store(v.x, std::memory_order_relaxed);
      std::atomic_ref<float>(p[1]).store(v.y, std::memory_order_relaxed);
    } else {
      p[0] = v.x;
      p[1] = v.y;
    }
  }
};

// Per-epoch constants of the edge update.
struct edge_rates {
  float a, b, b_minus_1, minus_2_a_b_alpha, two_gamma_b_alpha;
  uint32_t negative_sample_rate, num_vertices;

  edge_rates(float a_, float b_, float gamma, float alpha, uint32_t rate, uint32_t n)
      : a(a_), b(b_), b_minus_1(b_ - 1.0f), negative_sample_rate(rate), num_vertices(n) {
    const float b_alpha = b * alpha;
    minus_2_a_b_alpha = (-2.0f * a) * b_alpha;
    two_gamma_b_alpha = (2.0f * gamma) * b_alpha;
  }
};

inline float clip4(float v) { return std::clamp(v, -4.0f, 4.0f); }

// One edge (u, v): kept with probability `weight`; pulls u and v together,
// then pushes u away from negative_sample_rate random vertices. The head point
// stays local through its negative draws and is written once at the end.
template <bool Shared>
inline void umap_single_edge_gradient_update(const layout<Shared>& e, uint32_t u, uint32_t v,
                                             float weight, const edge_rates& r, uint64_t* state) {
  if (weight < random_uniform(state)) return;
  point p = e.load(u), q = e.load(v);
  float dx = p.x - q.x, dy = p.y - q.y;
  float d2 = dx * dx + dy * dy;
  if (d2 != 0.0f) {
    const float g = std::pow(d2, r.b_minus_1);
    const float c = (r.minus_2_a_b_alpha * g) / ((r.a * d2) * g + 1.0f);
    const float delta_x = clip4(c * dx), delta_y = clip4(c * dy);
    p.x += delta_x;
    p.y += delta_y;
    q.x -= delta_x;
    q.y -= delta_y;
  }
  e.store(v, q);
  // The negative vertices are drawn a few at a time, in stream order, and
  // their rows fetched before they are read. The count is 64-bit: a rate near
  // 2^32 must not wrap it.
  constexpr uint32_t batch = 8;
  uint32_t drawn[batch];
  for (uint64_t first = 0; first < r.negative_sample_rate; first += batch) {
    const uint32_t m = uint32_t(std::min<uint64_t>(batch, r.negative_sample_rate - first));
    for (uint32_t k = 0; k < m; ++k) {
      drawn[k] = randint(r.num_vertices, state);
      __builtin_prefetch(e.base + uint64_t(drawn[k]) * e.stride);
    }
    for (uint32_t k = 0; k < m; ++k) {
      const uint32_t w = drawn[k];
      if (w == u) continue;
      const point o = e.load(w);
      dx = p.x - o.x;
      dy = p.y - o.y;
      d2 = dx * dx + dy * dy;
      if (d2 == 0.0f) continue;
      const float c =
          r.two_gamma_b_alpha / ((d2 + 0.001f) * (r.a * std::pow(d2, r.b) + 1.0f));
      p.x += clip4(c * dx);
      p.y += clip4(c * dy);
    }
  }
  e.store(u, p);
}

// True if the points (first two coordinates) of all n rows are finite.
inline bool layout_finite(const float* embedding, uint64_t stride, uint32_t n) {
  uint32_t bad = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const float* p = embedding + uint64_t(i) * stride;
    bad |= uint32_t(!std::isfinite(p[0])) | uint32_t(!std::isfinite(p[1]));
  }
  return !bad;
}

// Start-up of the layout: scale the largest coordinate to 10, add noise from
// each row's own stream, then fit each coordinate into [0, 10].
inline void umap_prepare(float* embedding, uint64_t stride, uint32_t n, uint32_t seed,
                         uint64_t* rng_state) {
  for (uint32_t i = 0; i < n; ++i) rng_state[i] = srand(uint64_t(uint32_t(seed + i)));
  float m = 0.0f;
  for (uint32_t i = 0; i < n; ++i) {
    const float* p = embedding + uint64_t(i) * stride;
    m = std::max(m, std::max(std::fabs(p[0]), std::fabs(p[1])));
  }
  // An all-zero start has no scale to take, and one whose largest coordinate
  // is below 10 / FLT_MAX would be scaled to infinity: keep either as it is.
  const float scale = m > 0.0f ? 10.0f / m : 1.0f;
  const float s = std::isfinite(scale) ? scale : 1.0f;
  float lo[2] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
  float hi[2] = {-lo[0], -lo[1]};
  for (uint32_t i = 0; i < n; ++i) {
    float* p = embedding + uint64_t(i) * stride;
    for (int c = 0; c < 2; ++c) {
      p[c] = p[c] * s + 0.0001f * random_normal(&rng_state[i]);
      lo[c] = std::min(lo[c], p[c]);
      hi[c] = std::max(hi[c], p[c]);
    }
  }
  float f[2];
  for (int c = 0; c < 2; ++c) f[c] = lo[c] < hi[c] ? 10.0f / (hi[c] - lo[c]) : 0.0f;
  for (uint32_t i = 0; i < n; ++i) {
    float* p = embedding + uint64_t(i) * stride;
    for (int c = 0; c < 2; ++c) p[c] = (p[c] - lo[c]) * f[c];
  }
}

// The edges [lo, hi) of one epoch, in order, drawing from `state`, or from
// each head's own stream when `per_head` (the serial path).
template <bool Shared, typename Index>
inline void umap_edges(const layout<Shared>& e, const Index* head, const Index* tail,
                       const float* weights, uint64_t lo, uint64_t hi, const edge_rates& r,
                       uint64_t* states, bool per_head) {
  // Rows of later edges are fetched ahead: the walk is in edge order, the
  // rows it touches are anywhere in the layout.
  constexpr uint64_t ahead = 16;
  for (uint64_t i = lo; i < hi; ++i) {
    if (i + ahead < hi) {
      const uint32_t pu = uint32_t(head[i + ahead]), pv = uint32_t(tail[i + ahead]);
      __builtin_prefetch(e.base + uint64_t(pu) * e.stride, 1);
      __builtin_prefetch(e.base + uint64_t(pv) * e.stride, 1);
      if (per_head) __builtin_prefetch(&states[pu], 1);
    }
    const uint32_t u = uint32_t(head[i]), v = uint32_t(tail[i]);
    umap_single_edge_gradient_update(e, u, v, weights[i], r, per_head ? &states[u] : states);
  }
}

}  // namespace
}  // namespace sorvel::embed
