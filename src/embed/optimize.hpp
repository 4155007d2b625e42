// PaCMAP and LocalMAP optimisation: Adam steps through three phases of pair
// weights, neighbour and mid-near pairs attracting, further pairs repelling.
//
// Two formulations. The serial one scatters each stored pair into both of its
// cells. The parallel one gathers each cell's whole gradient from its own
// per-cell lists (every pair listed under both cells), so a cell's sum has one
// order whatever the thread count, and threads write disjoint rows. The two
// add the same terms in different orders and so differ in the last bits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/parallel.hpp"
#include "embed/pairs.hpp"

namespace sorvel::embed {
namespace {

// Rows of a float32 matrix of which the first two columns are used.
struct rows2 {
  float* data;
  uint64_t stride;
  uint64_t size;  // all elements, for the serial formulation's whole-array fills
  float* operator[](uint64_t i) const { return data + i * stride; }
};

// One pair kind: the stored array (row i = partners chosen by cell i) and its
// per-cell lists, in the call's own storage. They are read as row numbers and
// list bounds, so they are never the caller's arrays, which another thread may
// write while the call runs.
struct pair_kind {
  uint32_t* pairs;
  uint32_t width;
  uint32_t* indices;
  uint32_t* indptr;
};

struct phase_weights {
  float neighbor, mid_near;
};

// The three phases. Sums of iteration counts wrap as unsigned 32-bit numbers.
struct phase_schedule {
  uint32_t N1, N12, total;
  float r;  // 1 / N1, formed once
  phase_schedule(uint32_t n1, uint32_t n2, uint32_t n3)
      : N1(n1), N12(n1 + n2), total(n1 + n2 + n3), r(n1 ? 1.0f / float(n1) : 0.0f) {}
  phase_weights at(uint32_t t) const {
    if (t < N1) return {2.0f, 1000.0f + (-997.0f * float(t)) * r};
    if (t < N12) return {3.0f, 3.0f};
    return {1.0f, 0.0f};
  }
};

// Coefficients of the pair terms; `numerator` is 20·w_nb (times half the
// radius for LocalMAP's phase 3), or 20000·w_mn.
template <bool Scaled> inline float neighbor_coefficient(float dx, float dy, float numerator) {
  if constexpr (Scaled) {
    const float q = (1.0f + dx * dx) + dy * dy;
    const float s = 10.0f + q;
    return numerator * ((1.0f / std::sqrt(q)) / (s * s));
  } else {
    const float s = (11.0f + dx * dx) + dy * dy;
    return numerator / (s * s);
  }
}
inline float mid_near_coefficient(float dx, float dy, float numerator) {
  const float s = (10001.0f + dx * dx) + dy * dy;
  return numerator / (s * s);
}
inline float further_coefficient(float dx, float dy) {
  const float s = (dx * dx + 2.0f) + dy * dy;
  return 2.0f / (s * s);
}

struct numerators {
  float neighbor, mid_near;
};

template <bool Scaled>
inline numerators numerators_for(phase_weights w, float half_radius) {
  const float nb = 20.0f * w.neighbor;
  return {Scaled ? nb * half_radius : nb, 20000.0f * w.mid_near};
}

// Parallel formulation: the gradient of cells [lo, hi), gathered from their lists.
template <bool Scaled>
inline void gradient_rows(const rows2& e, const pair_kind& nb, const pair_kind& mn,
                          const pair_kind& fp, numerators num, const rows2& grad, uint64_t lo,
                          uint64_t hi) {
  for (uint64_t i = lo; i < hi; ++i) {
    const float px = e[i][0], py = e[i][1];
    float gx = 0.0f, gy = 0.0f;
    for (uint32_t k = nb.indptr[i]; k < nb.indptr[i + 1]; ++k) {
      const float* o = e[nb.indices[k]];
      const float dx = px - o[0], dy = py - o[1];
      const float c = neighbor_coefficient<Scaled>(dx, dy, num.neighbor);
      gx += c * dx;
      gy += c * dy;
    }
    for (uint32_t k = mn.indptr[i]; k < mn.indptr[i + 1]; ++k) {
      const float* o = e[mn.indices[k]];
      const float dx = px - o[0], dy = py - o[1];
      const float c = mid_near_coefficient(dx, dy, num.mid_near);
      gx += c * dx;
      gy += c * dy;
    }
    for (uint32_t k = fp.indptr[i]; k < fp.indptr[i + 1]; ++k) {
      const float* o = e[fp.indices[k]];
      const float dx = px - o[0], dy = py - o[1];
      const float c = further_coefficient(dx, dy);
      gx -= c * dx;
      gy -= c * dy;
    }
    grad[i][0] = gx;
    grad[i][1] = gy;
  }
}

// Serial formulation: every stored pair adds its term to both cells.
template <bool Scaled>
inline void gradient_serial(const rows2& e, const pair_kind& nb, const pair_kind& mn,
                            const pair_kind& fp, numerators num, const rows2& grad, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    const float px = e[i][0], py = e[i][1];
    float ax = 0.0f, ay = 0.0f;
    for (uint32_t k = 0; k < nb.width; ++k) {
      const uint32_t j = nb.pairs[i * nb.width + k];
      const float dx = px - e[j][0], dy = py - e[j][1];
      const float c = neighbor_coefficient<Scaled>(dx, dy, num.neighbor);
      ax += c * dx;
      ay += c * dy;
      grad[j][0] -= c * dx;
      grad[j][1] -= c * dy;
    }
    for (uint32_t k = 0; k < mn.width; ++k) {
      const uint32_t j = mn.pairs[i * mn.width + k];
      const float dx = px - e[j][0], dy = py - e[j][1];
      const float c = mid_near_coefficient(dx, dy, num.mid_near);
      ax += c * dx;
      ay += c * dy;
      grad[j][0] -= c * dx;
      grad[j][1] -= c * dy;
    }
    for (uint32_t k = 0; k < fp.width; ++k) {
      const uint32_t j = fp.pairs[i * fp.width + k];
      const float dx = px - e[j][0], dy = py - e[j][1];
      const float c = further_coefficient(dx, dy);
      grad[j][0] += c * dx;
      grad[j][1] += c * dy;
      ax -= c * dx;
      ay -= c * dy;
    }
    grad[i][0] += ax;
    grad[i][1] += ay;
  }
}

// Bias-corrected learning rate of the 1-based iteration k, with the powers of
// beta1 = 0.9 and beta2 = 0.999 taken as exp2(k · log2 beta).
inline float adam_rate(uint32_t t, float learning_rate) {
  const float k = float(uint64_t(t) + 1);
  const float beta1_k = std::exp2(k * -0.15200312f), beta2_k = std::exp2(k * -0.0014433983f);
  return (std::sqrt(1.0f - beta2_k) * learning_rate) / (1.0f - beta1_k);
}

inline void adam_rows(const rows2& e, const rows2& grad, const rows2& mom, const rows2& vel,
                      float lr_t, uint64_t lo, uint64_t hi) {
  for (uint64_t i = lo; i < hi; ++i) {
    for (int c = 0; c < 2; ++c) {
      const float g = grad[i][c];
      const float m = mom[i][c] + 0.100000024f * (g - mom[i][c]);
      const float v = vel[i][c] + 0.0009999871f * (g * g - vel[i][c]);
      mom[i][c] = m;
      vel[i][c] = v;
      e[i][c] -= lr_t * m / (std::sqrt(v) + 1e-7f);
    }
  }
}

inline void start_rows(const float* pcs, uint64_t pcs_stride, const rows2& e, const rows2& mom,
                       const rows2& vel, uint64_t lo, uint64_t hi) {
  for (uint64_t i = lo; i < hi; ++i) {
    for (int c = 0; c < 2; ++c) {
      e[i][c] = 0.01f * pcs[i * pcs_stride + c];
      mom[i][c] = 0.0f;
      vel[i][c] = 0.0f;
    }
  }
}

// Everything one optimisation run reads and writes.
struct pacmap_run {
  const float* pcs;
  uint64_t pcs_stride;
  rows2 embedding, momentum, velocity, gradients;
  uint32_t n;
  pair_kind neighbor, mid_near, further;
  phase_schedule schedule;
  float learning_rate;
  // LocalMAP's phase 3.
  bool local;
  float max_distance;
  uint64_t seed;

  bool phase_3(uint32_t t) const { return local && t >= schedule.N12; }
  bool resamples_after(uint32_t t) const { return phase_3(t) && t % 10 == 0; }
  float half_radius() const { return 0.5f * max_distance; }
  float radius_squared() const { return max_distance * max_distance; }

  void resample(uint32_t t, uint32_t T) const {
    run_shares(T, [&](uint32_t s) {
      const chunk c = chunk_range(n, T, s);
      further_rows_nearby(embedding.data, embedding.stride, neighbor.pairs, neighbor.width, n,
                          further.pairs, further.width, radius_squared(), seed + t, c.lo, c.hi);
    });
  }
};

enum class run_status { done, interrupted, no_memory };

// The serial formulation, on the calling thread with the interpreter lock
// held (released only around LocalMAP's resamplings).
inline run_status optimize_serial(const pacmap_run& r) {
  for (uint64_t i = 0; i < r.n; ++i) {
    r.embedding[i][0] = 0.01f * r.pcs[i * r.pcs_stride];
    r.embedding[i][1] = 0.01f * r.pcs[i * r.pcs_stride + 1];
  }
  std::fill_n(r.momentum.data, r.momentum.size, 0.0f);
  std::fill_n(r.velocity.data, r.velocity.size, 0.0f);
  for (uint32_t t = 0; t < r.schedule.total; ++t) {
    const phase_weights w = r.schedule.at(t);
    std::fill_n(r.gradients.data, r.gradients.size, 0.0f);
    if (r.phase_3(t))
      gradient_serial<true>(r.embedding, r.neighbor, r.mid_near, r.further,
                            numerators_for<true>(w, r.half_radius()), r.gradients, r.n);
    else
      gradient_serial<false>(r.embedding, r.neighbor, r.mid_near, r.further,
                             numerators_for<false>(w, 0.0f), r.gradients, r.n);
    adam_rows(r.embedding, r.gradients, r.momentum, r.velocity, adam_rate(t, r.learning_rate), 0,
              r.n);
    if (r.resamples_after(t) && r.n > 0) {
      nogil unlocked;
      r.resample(t, 1);
    }
    if ((t & 7) == 7 && PyErr_CheckSignals() < 0) return run_status::interrupted;
  }
  return run_status::done;
}

// The parallel formulation with T shares in every region. Runs with the
// interpreter lock released, taking it only for the interrupt checks; returns
// with it held. A failed rebuild of LocalMAP's further lists leaves the
// previous lists in use and is reported once the iterations are over.
inline run_status optimize_parallel(const pacmap_run& r, uint32_t T) {
  PyThreadState* unlocked = PyEval_SaveThread();
  const uint64_t n = r.n;
  auto rows = [&](auto&& body) {
    if (n == 0) return;
    run_shares(T, [&](uint32_t s) {
      const chunk c = chunk_range(n, T, s);
      body(c.lo, c.hi);
    });
  };
  rows([&](uint64_t lo, uint64_t hi) {
    start_rows(r.pcs, r.pcs_stride, r.embedding, r.momentum, r.velocity, lo, hi);
  });
  bool rebuild_failed = false;
  for (uint32_t t = 0; t < r.schedule.total; ++t) {
    const phase_weights w = r.schedule.at(t);
    if (r.phase_3(t)) {
      const numerators num = numerators_for<true>(w, r.half_radius());
      rows([&](uint64_t lo, uint64_t hi) {
        gradient_rows<true>(r.embedding, r.neighbor, r.mid_near, r.further, num, r.gradients, lo,
                            hi);
      });
    } else {
      const numerators num = numerators_for<false>(w, 0.0f);
      rows([&](uint64_t lo, uint64_t hi) {
        gradient_rows<false>(r.embedding, r.neighbor, r.mid_near, r.further, num, r.gradients, lo,
                             hi);
      });
    }
    const float lr_t = adam_rate(t, r.learning_rate);
    rows([&](uint64_t lo, uint64_t hi) {
      adam_rows(r.embedding, r.gradients, r.momentum, r.velocity, lr_t, lo, hi);
    });
    if (r.resamples_after(t) && n > 0) {
      r.resample(t, T);
      if (!reformat_for_parallel(r.further.pairs, r.n, r.further.width, r.further.indices,
                                 r.further.indptr, T))
        rebuild_failed = true;
    }
    if ((t & 7) == 7) {
      PyEval_RestoreThread(unlocked);
      if (PyErr_CheckSignals() < 0) return run_status::interrupted;
      unlocked = PyEval_SaveThread();
    }
  }
  PyEval_RestoreThread(unlocked);
  return rebuild_failed ? run_status::no_memory : run_status::done;
}

}  // namespace
}  // namespace sorvel::embed
