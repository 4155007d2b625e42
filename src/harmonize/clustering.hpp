// Harmony's soft clustering: the row kernels (exp, normalisation, objective
// terms over one cell's clusters), the first assignment of the slabs, the
// block update in cell order with its tasks and waits, and the objective.
#pragma once

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <sched.h>

#include "harmonize/exp_log.hpp"
#include "harmonize/setup.hpp"

namespace sorvel::harmonize {
namespace {

// ---------------------------------------------------------------------------
// Clustering kernels.

// Row kernels over the K clusters of one cell. Their K-term sums may be
// associated freely, so each keeps `lanes` interleaved partial sums (combined
// pairwise): independent chains instead of one long dependency chain.
constexpr uint64_t lanes = 8;

// The `lanes` partial sums as one vector (GCC's vector extension: each lane
// takes exactly the scalar operations, so results are those of the scalar
// loop; the compiler would not vectorise that loop by itself).
typedef float lane_vector __attribute__((vector_size(lanes * sizeof(float))));

inline lane_vector load_lanes(const float* p) {
  lane_vector v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store_lanes(float* p, lane_vector v) { std::memcpy(p, &v, sizeof v); }

inline float fold_sum(float* acc) {
  for (uint64_t width = lanes / 2; width >= 1; width /= 2)
    for (uint64_t l = 0; l < width; ++l) acc[l] = acc[l] + acc[l + width];
  return acc[0];
}

inline float row_max(const float* __restrict d, uint64_t K) {
  float top[lanes];
  for (uint64_t l = 0; l < lanes; ++l) top[l] = d[0];
  uint64_t k = 0;
  for (; k + lanes <= K; k += lanes)
    for (uint64_t l = 0; l < lanes; ++l) top[l] = d[k + l] > top[l] ? d[k + l] : top[l];
  for (uint64_t l = 0; k < K; ++k, ++l) top[l] = d[k] > top[l] ? d[k] : top[l];
  for (uint64_t width = lanes / 2; width >= 1; width /= 2)
    for (uint64_t l = 0; l < width; ++l) top[l] = top[l + width] > top[l] ? top[l + width] : top[l];
  return top[0];
}

// r[k] = exp(d[k] - top) (times w[k] if given); returns the sum of the r[k].
template <bool Weighted>
inline float exp_row(const float* __restrict d, const float* __restrict w, float top,
                     float* __restrict r, uint64_t K) {
  if (matches_platform()) {
    expf_shifted(d, top, r, K);
  } else {
    for (uint64_t k = 0; k < K; ++k) r[k] = std::exp(d[k] - top);
  }
  lane_vector sum = {};
  uint64_t k = 0;
  for (; k + lanes <= K; k += lanes) {
    lane_vector e = load_lanes(r + k);
    if constexpr (Weighted) e *= load_lanes(w + k);
    store_lanes(r + k, e);
    sum += e;
  }
  float acc[lanes];
  store_lanes(acc, sum);
  for (uint64_t l = 0; k < K; ++k, ++l) {
    float e = r[k];
    if constexpr (Weighted) e *= w[k];
    r[k] = e;
    acc[l] += e;
  }
  return fold_sum(acc);
}

// The same row from the penalty bases q[k] in log form: r[k] = exp(a[k] -
// max a) with a[k] = d[k] + theta log q[k], the largest whole exponent
// argument taken out, so that a strong penalty cannot underflow every factor
// of the row. Returns the sum of the r[k].
inline float exp_row_log(const float* __restrict d, const float* __restrict q, float theta,
                         float* __restrict r, uint64_t K) {
  for (uint64_t k = 0; k < K; ++k) r[k] = d[k] + theta * std::log(q[k]);
  const float top = row_max(r, K);
  float sum = 0.0f;
  for (uint64_t k = 0; k < K; ++k) {
    r[k] = std::exp(r[k] - top);
    sum += r[k];
  }
  return sum;
}

// The objective partials of one cell: sums of R (1 - cos) and R log R, with
// 0 log 0 = 0 (an assignment that underflowed contributes nothing).
inline void objective_row(const float* __restrict d, const float* __restrict r, uint64_t K,
                          float half_sigma, float& kmeans, float& entropy) {
  lane_vector km = {}, ent = {};
  // The logarithms a tile at a time; the tile is a whole number of lanes, so
  // every k keeps lane k mod lanes, and only the last tile can have a tail.
  constexpr uint64_t tile = 8 * lanes;
  float logs[tile];
  const bool vectorised = matches_platform();
  for (uint64_t k0 = 0; k0 < K; k0 += tile) {
    const uint64_t m = std::min(tile, K - k0);
    const float* rt = r + k0;
    const float* dt = d + k0;
    if (vectorised) {
      logf_values(rt, logs, m);
    } else {
      for (uint64_t i = 0; i < m; ++i) logs[i] = rt[i] > 0.0f ? std::log(rt[i]) : 0.0f;
    }
    // Adding +0 for an entry that is not positive leaves the lane as it was
    // (a lane is never -0), and the loop stays free of branches.
    uint64_t i = 0;
    for (; i + lanes <= m; i += lanes) {
      const lane_vector dv = load_lanes(dt + i), rv = load_lanes(rt + i);
      km += (1.0f - dv * half_sigma) * rv;
      ent += rv > 0.0f ? load_lanes(logs + i) * rv : lane_vector{};
    }
    if (i < m) {
      float km_lanes[lanes], ent_lanes[lanes];
      store_lanes(km_lanes, km);
      store_lanes(ent_lanes, ent);
      for (uint64_t l = 0; i < m; ++i, ++l) {
        km_lanes[l] += (1.0f - dt[i] * half_sigma) * rt[i];
        ent_lanes[l] += rt[i] > 0.0f ? logs[i] * rt[i] : 0.0f;
      }
      km = load_lanes(km_lanes);
      ent = load_lanes(ent_lanes);
    }
  }
  float km_lanes[lanes], ent_lanes[lanes];
  store_lanes(km_lanes, km);
  store_lanes(ent_lanes, ent);
  kmeans += fold_sum(km_lanes);
  entropy += fold_sum(ent_lanes);
}

// Soft assignment of one cell from its scaled similarities `dist`: exp(dist -
// max) normalised, which is the assignment exp(-(2 / sigma)(1 - cos)) up to
// rounding but cannot overflow or underflow a whole row for small sigma. The
// row goes into `r` and `dist` and is added into the observed mass `o`.
template <bool Objective>
inline void assign_row(float* __restrict dist, float* __restrict r, float* __restrict o,
                       uint64_t K, float half_sigma, float& kmeans, float& entropy) {
  const float inv = 1.0f / exp_row<false>(dist, nullptr, row_max(dist, K), r, K);
  for (uint64_t k = 0; k < K; ++k) r[k] *= inv;
  if constexpr (Objective) objective_row(dist, r, K, half_sigma, kmeans, entropy);
  for (uint64_t k = 0; k < K; ++k) {
    o[k] += r[k];
    dist[k] = r[k];
  }
}

// Assigns one piece of slab s from its gathered Z rows: R, the slab's O_slab
// row of the piece's batch and the slab's centroid partial Y_chunk[s].
template <bool Objective>
inline void harmony_run::assign_piece(uint64_t s, const piece& q, const float* zc, float* dist,
                                      float& kmeans, float& entropy) {
  similarity(zc, q.n, dist);
  float* o = O_slab_.data() + (s * B_ + q.batch) * K_;
  if (q.starts_batch) std::fill_n(o, K_, 0.0f);
  for (uint64_t r = 0; r < q.n; ++r)
    assign_row<Objective>(dist + r * K_, a_.R + uint64_t(q.cells[r]) * K_, o, K_, half_sigma_,
                          kmeans, entropy);
  centroid_partial(zc, dist, q.n, q.starts_slab ? 0.0f : 1.0f, s);
}

inline void harmony_run::assign_slabs() {
  over(S_, T_, [&](uint32_t t, uint64_t s) {
    float kmeans = 0.0f, entropy = 0.0f;
    for_pieces(s, t, [&](const piece& q, float* zc, float* dist) {
      gather(a_.Z, d_, q.cells, q.n, zc);
      assign_piece<true>(s, q, zc, dist, kmeans, entropy);
    });
    kmeans_errors_[s] = kmeans;
    entropy_terms_[s] = entropy;
  });
}

inline void harmony_run::combine_Y_partials(uint64_t num_partials) {
  const uint32_t shares = uint32_t(std::min<uint64_t>(a_.num_threads, K_));
  over(K_, shares, [&](uint32_t, uint64_t k) {
    float* y = a_.Y + k * d_;
    const float* part = Y_chunk_.data() + k * d_;
    std::copy_n(part, d_, y);
    for (uint64_t p = 1; p < num_partials; ++p) {
      const float* q = part + p * K_ * d_;
      for (uint64_t j = 0; j < d_; ++j) y[j] += q[j];
    }
    float sq = 0.0f;
    for (uint64_t j = 0; j < d_; ++j) sq += y[j] * y[j];
    const float inv = sq == 0.0f ? 0.0f : 1.0f / std::sqrt(sq);
    for (uint64_t j = 0; j < d_; ++j) y[j] *= inv;
  });
}

// A block's update is split into tasks per chunk and per tile of rows, taken
// in turn by whichever share is free, and one launch runs the end of one
// block with the next block's update (see advance): a launch per block, and a
// share the host deschedules holds up one small task, not a fixed part of the
// work. Every per-chunk sum is still formed by one task in row order.

inline harmony_run::block_span harmony_run::block_at(uint64_t block) const {
  const uint64_t start = block * block_size_, rows = std::min(N_, start + block_size_) - start;
  return {block, start, rows, (rows + chunk_ - 1) / chunk_};
}

// Rows lo .. hi-1 of R added into the cluster totals `rs` and, taken out
// (Remove) or put back, into their batch's row of the mass changes `dO`.
template <bool Remove>
inline void harmony_run::sum_rows(const float* R, const uint32_t* labels, uint64_t lo, uint64_t hi,
                                  float* rs, float* dO) const {
  for (uint64_t r = lo; r < hi; ++r) {
    const float* __restrict rc = R + r * K_;
    float* __restrict rsum = rs;
    float* __restrict dOb = dO + uint64_t(labels[r]) * K_;
    for (uint64_t k = 0; k < K_; ++k) {
      rsum[k] += rc[k];
      if constexpr (Remove) dOb[k] -= rc[k];
      else dOb[k] += rc[k];
    }
  }
}

// Chunk j's own old assignments, to be taken out of the masses it is compared
// with (kept from the previous clustering iteration, if it ran, instead of
// reading the rows again), and its similarities.
inline void harmony_run::start_chunk(const block_span& s, uint64_t j) {
  const uint64_t lo = j * chunk_, hi = std::min(lo + chunk_, s.rows);
  const float* R = R_ordered_.data() + s.start * K_;
  const uint32_t* labels = labels_ordered_.data() + s.start;
  float* rs = chunk_R_sums(s, j);
  float* dO = chunk_delta_O(s, j);
  const uint64_t g = s.index * max_chunks_per_block_ + j;
  if (sums_kept_) {
    std::copy_n(kept_R_sums_.data() + g * K_, K_, rs);
    std::copy_n(kept_delta_O_.data() + g * B_ * K_, B_ * K_, dO);
  } else {
    std::fill_n(rs, K_, 0.0f);
    std::fill_n(dO, B_ * K_, 0.0f);
    sum_rows<true>(R, labels, lo, hi, rs, dO);
  }
  similarity(Z_ordered_.data() + (s.start + lo) * d_, hi - lo, block_distances_.data() + lo * K_);
}

// Rows lo .. hi-1 of the block, all of one chunk: the new assignment and, if
// asked, the row's objective terms.
inline void harmony_run::assign_rows(const block_span& s, uint64_t lo, uint64_t hi,
                                     bool compute_objective) {
  const uint64_t BK = B_ * K_, j = lo / chunk_;
  const uint32_t* labels = labels_ordered_.data() + s.start;
  for (uint64_t r = lo; r < hi; ++r) {
    const uint64_t b = labels[r];
    const float* d = block_distances_.data() + r * K_;
    float* __restrict rc = R_ordered_.data() + (s.start + r) * K_;
    const float* ratio = ratio_.data() + j * BK + b * K_;
    float sum = exp_row<true>(d, ratio, row_max(d, K_), rc, K_);
    // Only a row whose factors underflowed (or overflowed) takes the log
    // form, so every other row keeps the plain product exactly: with a sum
    // of at least 2^-64, factors lost below the normal range weigh nothing
    // at float32 precision.
    if (!(sum >= 0x1p-64f && sum <= FLT_MAX)) [[unlikely]]
      sum = exp_row_log(d, penalty_bases_.data() + j * BK + b * K_, theta_batch_[b], rc, K_);
    const float inv = 1.0f / sum;
    for (uint64_t k = 0; k < K_; ++k) rc[k] = rc[k] * inv;
    if (compute_objective) {
      float kmeans = 0.0f, entropy = 0.0f;
      objective_row(d, rc, K_, half_sigma_, kmeans, entropy);
      row_terms_[2 * r] = kmeans;
      row_terms_[2 * r + 1] = entropy;
    }
  }
}

// Chunk j, in row order: the changes of the cluster masses, the objective
// partials and the centroid partial.
inline void harmony_run::finish_chunk(const block_span& s, uint64_t j, bool compute_objective,
                                      bool compute_Y) {
  const uint64_t lo = j * chunk_, hi = std::min(lo + chunk_, s.rows);
  const uint64_t g = s.index * max_chunks_per_block_ + j;
  const float* R = R_ordered_.data() + s.start * K_;
  const uint32_t* labels = labels_ordered_.data() + s.start;
  float* rs = chunk_R_sums(s, j);
  float* dO = chunk_delta_O(s, j);
  if (compute_Y && can_keep_sums_) {
    // Another clustering iteration follows: its start of the chunk takes
    // these sums, formed exactly as it would form them from the rows.
    float* kept_rs = kept_R_sums_.data() + g * K_;
    float* kept_dO = kept_delta_O_.data() + g * B_ * K_;
    std::fill_n(kept_rs, K_, 0.0f);
    std::fill_n(kept_dO, B_ * K_, 0.0f);
    for (uint64_t r = lo; r < hi; ++r) {
      const float* __restrict rc = R + r * K_;
      float* __restrict rsum = rs;
      float* __restrict dOb = dO + uint64_t(labels[r]) * K_;
      float* __restrict ksum = kept_rs;
      float* __restrict kdOb = kept_dO + uint64_t(labels[r]) * K_;
      for (uint64_t k = 0; k < K_; ++k) {
        rsum[k] += rc[k];
        dOb[k] += rc[k];
        ksum[k] += rc[k];
        kdOb[k] -= rc[k];
      }
    }
  } else {
    sum_rows<false>(R, labels, lo, hi, rs, dO);
  }
  if (compute_objective) {
    float kmeans = 0.0f, entropy = 0.0f;
    for (uint64_t r = lo; r < hi; ++r) {
      kmeans += row_terms_[2 * r];
      entropy += row_terms_[2 * r + 1];
    }
    kmeans_errors_[g] = kmeans;
    entropy_terms_[g] = entropy;
  }
  if (compute_Y)
    centroid_partial(Z_ordered_.data() + (s.start + lo) * d_, R + lo * K_, hi - lo, 0.0f, g);
}

// Waits, briefly spinning and then yielding the processor, until `ready()`.
template <typename Ready> inline void wait_for(const Ready& ready) {
  for (unsigned spins = 0; !ready();)
    if (++spins < 64) __builtin_ia32_pause();
    else sched_yield();
}

// One launch finishes the chunks of block `done` and updates block `next`
// (either may have none). Its tasks, in the order they are taken: finishing
// each chunk of `done` (the task that finishes the last one folds the block's
// changes into O and E); starting each chunk of `next`; each chunk's penalty
// factors, after the fold and its start; the rows in tiles that stay within
// one chunk (small, so they spread evenly over the shares), after the chunk's
// factors. A task waits only for tasks taken before it, which are running or
// waiting for still earlier ones, so the waits always end; the sums each task
// forms are those of the fixed partition, whoever runs it.
inline void harmony_run::advance(const block_span& done, const block_span& next,
                                 bool compute_objective, bool compute_Y) {
  constexpr uint64_t tile_rows = 32;
  const uint64_t tiles_per_chunk = (chunk_ + tile_rows - 1) / tile_rows;
  const uint64_t tile = (chunk_ + tiles_per_chunk - 1) / tiles_per_chunk;
  const uint64_t nd = done.num_chunks, nn = next.num_chunks;
  const uint64_t generation = ++launch_generation_;
  uint64_t* started = started_ready_.data();
  uint64_t* penalised = penalty_ready_.data();
  std::atomic<uint64_t> finished{0};
  std::atomic<bool> folded{nd == 0};
  auto is = [generation](uint64_t& flag) {
    return std::atomic_ref<uint64_t>(flag).load(std::memory_order_acquire) == generation;
  };
  auto mark = [generation](uint64_t& flag) {
    std::atomic_ref<uint64_t>(flag).store(generation, std::memory_order_release);
  };
  claim(nd + nn * (2 + tiles_per_chunk), T_, [&](uint64_t i) {
    if (i < nd) {
      finish_chunk(done, i, compute_objective, compute_Y);
      if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == nd) {
        fold_block_deltas(done);
        folded.store(true, std::memory_order_release);
      }
      return;
    }
    i -= nd;
    if (i < nn) {
      start_chunk(next, i);
      mark(started[i]);
      return;
    }
    i -= nn;
    if (i < nn) {
      wait_for([&] { return folded.load(std::memory_order_acquire) && is(started[i]); });
      penalise_chunk(next, i);
      mark(penalised[i]);
      return;
    }
    i -= nn;
    const uint64_t j = i / tiles_per_chunk, lo = j * chunk_ + i % tiles_per_chunk * tile;
    const uint64_t hi = std::min({lo + tile, j * chunk_ + chunk_, next.rows});
    if (lo >= hi) return;
    wait_for([&] { return is(penalised[j]); });
    assign_rows(next, lo, hi, compute_objective);
  });
}

// Rows of Z and R (and the labels) copied into cell order before the clustering
// iterations of an outer iteration, and the assignments copied back after them.
inline void harmony_run::order_rows() {
  over(num_chunks_, T_, [&](uint32_t, uint64_t p) {
    const uint64_t lo = p * chunk_, hi = std::min(N_, lo + chunk_);
    for (uint64_t i = lo; i < hi; ++i) {
      const uint64_t c = cell_order_[i];
      std::copy_n(a_.Z + c * d_, d_, Z_ordered_.data() + i * d_);
      std::copy_n(a_.R + c * K_, K_, R_ordered_.data() + i * K_);
      labels_ordered_[i] = labels_[c];
    }
  });
}

inline void harmony_run::unorder_R() {
  over(num_chunks_, T_, [&](uint32_t, uint64_t p) {
    const uint64_t lo = p * chunk_, hi = std::min(N_, lo + chunk_);
    for (uint64_t i = lo; i < hi; ++i)
      std::copy_n(R_ordered_.data() + i * K_, K_, a_.R + uint64_t(cell_order_[i]) * K_);
  });
}

// ---------------------------------------------------------------------------
// Objective.

inline harmony_run::objective_terms harmony_run::evaluate(uint64_t num_partials, bool initial) {
  objective_terms o;
  float sum = 0.0f;
  for (uint64_t p = 0; p < num_partials; ++p) sum += kmeans_errors_[p];
  o.kmeans_error = 2.0f * sum;
  sum = 0.0f;
  for (uint64_t p = 0; p < num_partials; ++p) sum += entropy_terms_[p];
  o.entropy_term = a_.sigma * sum;
  o.diversity_penalty = diversity_penalty();
  o.objective = initial ? (o.kmeans_error + o.entropy_term) + o.diversity_penalty
                        : (o.kmeans_error + o.diversity_penalty) + o.entropy_term;
  return o;
}

}  // namespace
}  // namespace sorvel::harmonize
