// UMAP: fuzzy membership weights of the neighbour graph, and the layout's
// stochastic gradient epochs.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/buffers.hpp"
#include "core/interrupt.hpp"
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

// Check points inside an epoch, which one edge with a huge negative rate or a
// few billion edges can make last minutes. A walk counts its work (edges
// visited, negative draws) at its check points (core/interrupt.hpp), which
// ask about once a millisecond: the serial path runs the interpreter's signal
// check there, a parallel worker polls the interrupt watch.

// Where a walk over an epoch's edges stopped: the next edge, and the negative
// draws already made for it (0 when it has not begun). Resuming there gives
// what the uninterrupted walk gives.
struct edge_cursor {
  uint64_t edge;
  uint64_t drawn;
};

// The negative draws of an edge with head u from the `drawn`-th on, pushing p
// away from each drawn vertex. They are drawn a few at a time, in stream
// order, and their rows fetched before they are read. False when `check`
// stops the walk before the last draw; `drawn` counts the draws made. The
// count is 64-bit: a rate near 2^32 must not wrap it.
template <bool Shared, typename Check>
inline bool push_from_negatives(const layout<Shared>& e, uint32_t u, point& p, const edge_rates& r,
                                uint64_t* state, uint64_t& drawn, Check& check) {
  constexpr uint32_t batch = 8;
  uint32_t w[batch];
  while (drawn < r.negative_sample_rate) {
    const uint32_t m = uint32_t(std::min<uint64_t>(batch, r.negative_sample_rate - drawn));
    for (uint32_t k = 0; k < m; ++k) {
      w[k] = randint(r.num_vertices, state);
      __builtin_prefetch(e.base + uint64_t(w[k]) * e.stride);
    }
    for (uint32_t k = 0; k < m; ++k) {
      if (w[k] == u) continue;
      const point o = e.load(w[k]);
      const float dx = p.x - o.x, dy = p.y - o.y;
      const float d2 = dx * dx + dy * dy;
      if (d2 == 0.0f) continue;
      const float c =
          r.two_gamma_b_alpha / ((d2 + 0.001f) * (r.a * std::pow(d2, r.b) + 1.0f));
      p.x += clip4(c * dx);
      p.y += clip4(c * dy);
    }
    drawn += m;
    if (check.stop_after(m) && drawn < r.negative_sample_rate) return false;
  }
  return true;
}

// One edge (u, v): kept with probability `weight`; pulls u and v together,
// then pushes u away from negative_sample_rate random vertices. The head point
// stays local through its negative draws and is written once at the end, or
// where `check` stops the walk among them (false; `drawn` says where).
template <bool Shared, typename Check>
inline bool umap_single_edge_gradient_update(const layout<Shared>& e, uint32_t u, uint32_t v,
                                             float weight, const edge_rates& r, uint64_t* state,
                                             uint64_t& drawn, Check& check) {
  if (weight < random_uniform(state)) return true;
  point p = e.load(u), q = e.load(v);
  const float dx = p.x - q.x, dy = p.y - q.y;
  const float d2 = dx * dx + dy * dy;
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
  const bool done = push_from_negatives(e, u, p, r, state, drawn, check);
  e.store(u, p);
  return done;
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

// ---------------------------------------------------------------------------
// Edge lanes. One edge update is a chain of dependent steps (distance, powf,
// division, clip) through the head point, so a walk one edge at a time waits on
// latency. A stream's draws never depend on the layout, so the draws of a run
// of edges can be taken ahead, which tells every row those edges will touch.
// Consecutive runs that touch disjoint rows (none writes a row another reads
// or writes) commute; up to `lanes` of them are then updated side by side, step
// by step, and the result is the one of the walk in edge order, bit for bit.

constexpr uint32_t lanes = 4;          // runs updated side by side
constexpr uint32_t lane_edges = 16;     // processed edges per run
constexpr uint32_t lane_draws = 16;    // larger negative rates take the plain walk
constexpr uint64_t lane_scan = 4096;   // edges one run may look at, skipped ones included

// A run of consecutive edges, with the draws of its processed ones.
struct lane {
  uint32_t count;                      // processed edges
  uint32_t u[lane_edges], v[lane_edges];
  uint32_t w[lane_edges][lane_draws];  // negative vertices, in draw order
};

// The rows touched by the runs of one group: a small open-addressing set,
// emptied in O(1) by moving to the next token.
class touched_rows {
 public:
  static constexpr uint32_t read = 1, written = 2;

  void clear() {
    if (++token_ == (1u << 30)) {
      std::fill(std::begin(stamp_), std::end(stamp_), 0u);
      token_ = 1;
    }
  }
  uint32_t flags(uint32_t row) const {
    for (uint32_t h = hash(row);; h = (h + 1) & mask) {
      if (stamp_[h] >> 2 != token_) return 0;
      if (key_[h] == row) return stamp_[h] & 3;
    }
  }
  void add(uint32_t row, uint32_t f) {
    for (uint32_t h = hash(row);; h = (h + 1) & mask) {
      if (stamp_[h] >> 2 != token_) {
        key_[h] = row;
        stamp_[h] = token_ << 2 | f;
        return;
      }
      if (key_[h] == row) {
        stamp_[h] |= f;
        return;
      }
    }
  }

 private:
  // A group holds at most lanes * lane_edges * (2 + lane_draws) rows: the set
  // stays under a third full.
  static constexpr uint32_t bits = 12, mask = (1u << bits) - 1;
  static uint32_t hash(uint32_t row) { return (row * 0x9E3779B1u) >> (32 - bits); }
  uint32_t key_[1u << bits];
  uint32_t stamp_[1u << bits] = {};
  uint32_t token_ = 0;
};

// Takes the draws of the edges from `i` on into `l`: the run ends before an
// edge whose head differs from its first processed one (that edge would write
// another row) or when lane_edges edges are processed. Returns the next edge.
template <bool Shared>
inline uint64_t fill_lane(lane& l, const layout<Shared>& e, const uint32_t* head,
                          const uint32_t* tail, const float* weights, uint64_t i, uint64_t hi,
                          const edge_rates& r, uint64_t* states, bool per_head) {
  l.count = 0;
  for (; i < hi && l.count < lane_edges; ++i) {
    const uint32_t u = head[i];
    if (l.count > 0 && u != l.u[0]) break;
    uint64_t* S = per_head ? &states[u] : states;
    if (weights[i] < random_uniform(S)) continue;
    const uint32_t v = tail[i], s = l.count++;
    l.u[s] = u;
    l.v[s] = v;
    __builtin_prefetch(e.base + uint64_t(u) * e.stride, 1);
    __builtin_prefetch(e.base + uint64_t(v) * e.stride, 1);
    for (uint32_t k = 0; k < r.negative_sample_rate; ++k) {
      const uint32_t w = randint(r.num_vertices, S);
      l.w[s][k] = w;
      __builtin_prefetch(e.base + uint64_t(w) * e.stride);
    }
  }
  return i;
}

// True if `l` touches no row that the group's runs write and writes no row
// they touch.
inline bool lane_fits(const lane& l, const touched_rows& t, uint32_t rate) {
  uint32_t clash = 0;
  for (uint32_t s = 0; s < l.count; ++s) {
    clash |= t.flags(l.u[s]) | t.flags(l.v[s]);
    for (uint32_t k = 0; k < rate; ++k) clash |= t.flags(l.w[s][k]) & touched_rows::written;
  }
  return clash == 0;
}

inline void add_lane(const lane& l, touched_rows& t, uint32_t rate) {
  constexpr uint32_t both = touched_rows::read | touched_rows::written;
  for (uint32_t s = 0; s < l.count; ++s) {
    t.add(l.u[s], both);
    t.add(l.v[s], both);
    for (uint32_t k = 0; k < rate; ++k) t.add(l.w[s][k], touched_rows::read);
  }
}

// The runs g[0], ..., g[n - 1], side by side: step s of every run, the
// attraction first, then each negative draw in turn. Each run's own steps stay
// in its edge order, so each run computes exactly what the walk would. Kept
// out of the walk: inlined there, its registers crowd the walk's loop.
template <bool Shared>
[[gnu::noinline]] void update_lanes(const layout<Shared>& e, lane* const* g, uint32_t n,
                                    const edge_rates& r) {
  uint32_t steps = 0;
  for (uint32_t j = 0; j < n; ++j) steps = std::max(steps, g[j]->count);
  for (uint32_t s = 0; s < steps; ++s) {
    point p[lanes];
    bool on[lanes];
    for (uint32_t j = 0; j < lanes; ++j) {
      on[j] = j < n && s < g[j]->count;
      if (!on[j]) continue;
      const uint32_t u = g[j]->u[s], v = g[j]->v[s];
      p[j] = e.load(u);
      point q = e.load(v);
      const float dx = p[j].x - q.x, dy = p[j].y - q.y;
      const float d2 = dx * dx + dy * dy;
      if (d2 != 0.0f) {
        const float gd = std::pow(d2, r.b_minus_1);
        const float c = (r.minus_2_a_b_alpha * gd) / ((r.a * d2) * gd + 1.0f);
        const float delta_x = clip4(c * dx), delta_y = clip4(c * dy);
        p[j].x += delta_x;
        p[j].y += delta_y;
        q.x -= delta_x;
        q.y -= delta_y;
      }
      e.store(v, q);
    }
    // Each draw in three passes over the runs, so that their powf calls,
    // which do not depend on one another, follow each other. The lane values
    // start at 0: lanes without a push never read them, which the compiler
    // cannot see through push[j] (zeroing them costs nothing measurable).
    for (uint32_t k = 0; k < r.negative_sample_rate; ++k) {
      float dx[lanes] = {}, dy[lanes] = {}, d2[lanes] = {}, pw[lanes] = {};
      bool push[lanes];
      for (uint32_t j = 0; j < lanes; ++j) {
        push[j] = false;
        if (!on[j]) continue;
        const uint32_t w = g[j]->w[s][k];
        if (w == g[j]->u[s]) continue;
        const point o = e.load(w);
        dx[j] = p[j].x - o.x;
        dy[j] = p[j].y - o.y;
        d2[j] = dx[j] * dx[j] + dy[j] * dy[j];
        push[j] = d2[j] != 0.0f;
      }
      for (uint32_t j = 0; j < lanes; ++j)
        if (push[j]) pw[j] = std::pow(d2[j], r.b);
      for (uint32_t j = 0; j < lanes; ++j) {
        if (!push[j]) continue;
        const float c = r.two_gamma_b_alpha / ((d2[j] + 0.001f) * (r.a * pw[j] + 1.0f));
        p[j].x += clip4(c * dx[j]);
        p[j].y += clip4(c * dy[j]);
      }
    }
    for (uint32_t j = 0; j < lanes; ++j)
      if (on[j]) e.store(g[j]->u[s], p[j]);
  }
}

// The edges [at, hi) of one epoch, in order, drawing from `state`, or from
// each head's own stream when `per_head` (the serial path). Returns where the
// walk stopped: hi, or an earlier place when `check` stopped it. `head` and
// `tail` are the call's checked copies.
template <bool Shared, typename Check>
inline edge_cursor umap_edges(const layout<Shared>& e, const uint32_t* head, const uint32_t* tail,
                              const float* weights, edge_cursor at, uint64_t hi,
                              const edge_rates& r, uint64_t* states, bool per_head,
                              Check& check) {
  if (r.negative_sample_rate > lane_draws) {
    uint64_t i = at.edge;
    if (at.drawn > 0) {
      // An edge stopped among its negative draws goes on from its head row,
      // where the stop left the point.
      const uint32_t u = head[i];
      point p = e.load(u);
      uint64_t drawn = at.drawn;
      const bool done = push_from_negatives(e, u, p, r, per_head ? &states[u] : states, drawn, check);
      e.store(u, p);
      if (!done) return {i, drawn};
      ++i;
    }
    // Rows of later edges are fetched ahead: the walk is in edge order, the
    // rows it touches are anywhere in the layout.
    constexpr uint64_t ahead = 16;
    for (; i < hi; ++i) {
      if (check.stop_after(1)) return {i, 0};
      if (i + ahead < hi) {
        const uint32_t pu = head[i + ahead], pv = tail[i + ahead];
        __builtin_prefetch(e.base + uint64_t(pu) * e.stride, 1);
        __builtin_prefetch(e.base + uint64_t(pv) * e.stride, 1);
        if (per_head) __builtin_prefetch(&states[pu], 1);
      }
      const uint32_t u = head[i], v = tail[i];
      uint64_t drawn = 0;
      if (!umap_single_edge_gradient_update(e, u, v, weights[i], r,
                                            per_head ? &states[u] : states, drawn, check))
        return {i, drawn};
    }
    return {hi, 0};
  }
  // Runs are drawn in edge order into a ring of lanes + 1 slots: a run that
  // clashes with the group opens the next one, its draws kept. A run looks at
  // no more than lane_scan edges, so that edges of weight 0 reach the check
  // points too; where runs end does not change the result.
  lane ring[lanes + 1];
  lane* g[lanes];
  touched_rows touched;
  const uint32_t rate = r.negative_sample_rate;
  uint64_t i = at.edge;
  uint64_t work = 0;
  uint32_t next_slot = 0;
  lane* carried = nullptr;
  while (i < hi || carried) {
    if (check.stop_after(work)) {
      // The carried run's draws are taken: it is updated, and the walk stops
      // with the edges before i done.
      if (carried) update_lanes(e, &carried, 1, r);
      return {i, 0};
    }
    work = 0;
    touched.clear();
    uint32_t n = 0;
    while (n < lanes) {
      lane* l = carried;
      carried = nullptr;
      if (!l) {
        if (i >= hi) break;
        // A run with no processed edge leaves its slot free for the next.
        l = &ring[next_slot];
        const uint64_t from = i;
        i = fill_lane(*l, e, head, tail, weights, i, std::min(hi, i + lane_scan), r, states,
                      per_head);
        work += (i - from) + uint64_t(l->count) * rate;
        if (l->count == 0) continue;
        next_slot = next_slot == lanes ? 0 : next_slot + 1;
      }
      if (n > 0 && !lane_fits(*l, touched, rate)) {
        carried = l;
        break;
      }
      add_lane(*l, touched, rate);
      g[n++] = l;
    }
    if (n > 0) update_lanes(e, g, n, r);
  }
  return {hi, 0};
}

// ---------------------------------------------------------------------------
// Drivers, called by the bindings once every argument is checked.

// Fuzzy weights of N rows of K distances into `out`. A distance that is NaN
// or infinite leaves its row without a bandwidth (an infinite one makes the
// row's weights NaN): the rows are all checked before the first is written,
// and false, with nothing written, if one fails. Rows without neighbours have
// no weight to write, and no nearest distance to read.
inline bool fuzzy_weights(const float* d, uint64_t N, uint32_t K, uint32_t num_threads, float* out) {
  if (N == 0 || K == 0) return true;
  const float target = std::log2(float(K));
  if (num_threads == 1) {
    if (!all_finite(d, 0, N * K)) return false;
    fuzzy_weights_rows(d, 0, N, K, target, out);
    return true;
  }
  // Threads beyond the rows would get none: they are not started.
  const uint32_t T = uint32_t(std::min<uint64_t>(num_threads == 0 ? default_team() : num_threads, N));
  shared_flag faulty;
  nogil unlocked;
  run_shares(T, [&](uint32_t t) {
    const chunk c = chunk_range(N, T, t);
    if (!all_finite(d, c.lo * K, c.hi * K)) faulty.set();
  });
  if (faulty.is_set()) return false;
  run_shares(T, [&](uint32_t t) {
    const chunk c = chunk_range(N, T, t);
    fuzzy_weights_rows(d, c.lo, c.hi, K, target, out);
  });
  return true;
}

// The layout's settings, as the caller gives them.
struct umap_settings {
  uint32_t num_iterations;
  float a, b, gamma, initial_alpha;
  uint32_t negative_sample_rate, seed, num_threads;
};

// The whole layout: the start, then every epoch over the edges, with the
// interpreter's signal check after each. Inside an epoch the serial path,
// which holds the lock, checks for signals at its check points; the parallel
// workers poll an interrupt watch there. After an interrupt the embedding
// holds the finished epochs and the part of the current one done before the
// check points. `h` and `tl` are the call's own checked copies of the edges'
// vertices. False with the exception set.
inline bool umap_layout(float* base, uint64_t stride, uint32_t num_vertices, const uint32_t* h,
                        const uint32_t* tl, const float* w, uint64_t num_edges,
                        const umap_settings& s) {
  if (!scratch_fits(num_vertices, sizeof(uint64_t))) return false;
  std::vector<uint64_t> rng_state;
  if (!allocated([&] { rng_state.resize(num_vertices); })) return false;
  umap_prepare(base, stride, num_vertices, s.seed, rng_state.data());

  // With 0 threads the default team runs, one stream per thread as for any
  // other team, and never more threads than there are streams.
  const uint32_t T = s.num_threads == 0 ? std::min(default_team(), num_vertices)
                                        : std::min(num_vertices, s.num_threads);
  const bool serial = s.num_threads != 0 && T == 1;
  if (!serial)
    for (uint32_t t = 0; t < T; ++t) rng_state[t] = srand(uint64_t(uint32_t(s.seed + t)));
  const bool parallel = !serial && num_edges > 0 && s.num_iterations > 0;
  // Where each share of the parallel path stands in its chunk of the epoch.
  std::vector<edge_cursor> cursors;
  std::optional<interrupt_watch> watch;
  if (parallel) {
    if (!scratch_fits(T, sizeof(edge_cursor)) || !allocated([&] { cursors.resize(T); }))
      return false;
    watch.emplace();
    if (!watch->start()) return false;
  }
  for (uint32_t epoch = 0; epoch < s.num_iterations; ++epoch) {
    const float alpha = s.initial_alpha * (1.0f - float(epoch) / float(s.num_iterations));
    const edge_rates r(s.a, s.b, s.gamma, alpha, s.negative_sample_rate, num_vertices);
    if (serial) {
      signal_checks signals;
      umap_edges(layout<false>{base, stride}, h, tl, w, {0, 0}, num_edges, r, rng_state.data(),
                 true, signals);
      if (signals.stopped()) return false;
    } else if (parallel) {
      for (uint32_t t = 0; t < T; ++t) cursors[t] = {chunk_range(num_edges, T, t).lo, 0};
      for (;;) {
        {
          nogil unlocked;
          const layout<true> e{base, stride};
          run_shares(T, [&](uint32_t t) {
            if (watch->interrupted()) return;
            // The streams of all threads share cache lines: each draws from a
            // local copy of its own.
            uint64_t state = rng_state[t];
            check_points poll([&] { return watch->poll(); });
            cursors[t] = umap_edges(e, h, tl, w, cursors[t], chunk_range(num_edges, T, t).hi, r,
                                    &state, false, poll);
            rng_state[t] = state;
          });
        }
        if (!watch->interrupted()) break;
        // A handler that does not raise lets the epoch go on from where each
        // share stopped, under a fresh watch.
        if (!watch->stop() || !interrupt_watch::check_signals()) return false;
        watch.emplace();
        if (!watch->start()) return false;
      }
    }
    if (PyErr_CheckSignals() < 0) return false;
  }
  return !watch || watch->stop();
}

}  // namespace
}  // namespace sorvel::embed
