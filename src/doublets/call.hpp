// Doublet calling: which cells are singlets, by a score threshold (the
// simulated doublets' median) or by a fixed fraction of the highest scores,
// written at the cells' own positions or at their batch positions.
//
// Every mark depends only on its cell's score and the selection, so the
// marking loops may run on any number of shares.
//
// Another thread may write the arguments while a call runs, so what becomes a
// position or steers the selection is the call's own: the batch positions are
// copied as they are checked, and the selection permutes (score, cell) pairs
// of its own (a comparison that changes under std::nth_element can walk it
// out of its range); doublet_indices only receives the cells.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/binding.hpp"
#include "core/parallel.hpp"

namespace sorvel::doublets {
namespace {

// A cell and its score, as the selection moves them: the moves and
// comparisons are those of a selection over cell numbers that reads the
// scores, so the order of the cells is the same.
struct ranked_cell {
  float score;
  uint32_t cell;
};

// Scores in descending order, NaN last: a total order, so the selection
// stays within its range whatever the scores hold.
struct CompareGreater {
  bool operator()(const ranked_cell& a, const ranked_cell& b) const {
    const float x = a.score, y = b.score;
    if (std::isnan(y)) return !std::isnan(x);
    return x > y;  // false when x is NaN
  }
};

// trunc(float32(N) * fraction) in float32 arithmetic, clamped to N: from
// 2^24 cells on float32(N) may round above N.
inline uint64_t num_doublets_of(uint64_t N, float fraction) {
  const float product = float(N) * fraction;
  if (!(product > 0.0f)) return 0;
  if (product >= float(N)) return N;  // float(N) >= N, and below 2^32
  return std::min(uint64_t(product), N);
}

// Runs body(lo, hi) over [0, n) in `shares` contiguous chunks, in parallel
// without the interpreter lock when `parallel`, else on the calling thread.
template <typename Body> void loop(uint64_t n, bool parallel, uint32_t shares, const Body& body) {
  if (!parallel) {
    body(uint64_t{0}, n);
    return;
  }
  nogil unlocked;
  run_shares(shares, [&](uint32_t t) {
    const chunk c = chunk_range(n, shares, t);
    body(c.lo, c.hi);
  });
}

// True if every batch position lies within singlets (and doublet_scores when
// the scores are copied); otherwise the ValueError. The positions are copied
// into own[0, N) as they are read: the marks go by the checked copy.
inline bool batches_fit(const uint32_t* batch, uint64_t N, uint64_t singlets_size,
                        bool copy_scores, uint64_t scores_size, uint32_t* own) {
  uint32_t largest = 0;
  for (uint64_t j = 0; j < N; ++j) {
    const uint32_t b = batch[j];
    own[j] = b;
    largest = std::max(largest, b);
  }
  if (N > 0 && largest >= singlets_size)
    return value_error("batch_indices holds a position outside singlets");
  if (copy_scores && N > 0 && largest >= scores_size)
    return value_error("batch_indices holds a position outside doublet_scores");
  return true;
}

// The cells' scores and where their marks go: cell j's at batch[j] when
// batched, else at j; scores_out (batched only) takes the scores at the same
// positions.
struct call_targets {
  const float* scores;
  uint64_t N;
  const uint32_t* batch;  // the call's checked copy; null: not batched
  char* flags;
  float* scores_out;      // null: scores not copied
  uint32_t num_threads;

  uint64_t parallel_threshold() const { return std::max<uint64_t>(10000, num_threads); }
  bool threads() const { return num_threads >= 2; }
};

// Singlets are the cells scoring below `median`.
inline void call_by_threshold(const call_targets& c, float median) {
  const uint32_t* const batch = c.batch;
  const bool batched = batch != nullptr, copy_scores = c.scores_out != nullptr;
  const float* const scores = c.scores;
  char* const flags = c.flags;
  float* const scores_out = c.scores_out;
  loop(c.N, c.threads() && c.N >= c.parallel_threshold(), c.num_threads,
       [&](uint64_t lo, uint64_t hi) {
         if (!batched) {  // a loop of its own, which vectorises
           for (uint64_t j = lo; j < hi; ++j) flags[j] = scores[j] >= median ? 0 : 1;
           return;
         }
         for (uint64_t j = lo; j < hi; ++j) {
           flags[batch[j]] = scores[j] >= median ? 0 : 1;
           if (copy_scores) scores_out[batch[j]] = scores[j];
         }
       });
}

// The k highest-scoring cells are doublets, the rest singlets; out[0, N)
// receives the cells, the doublets first. The selection permutes the call's
// own cells[0, N); out is written from them and never read.
inline void call_by_fraction(const call_targets& c, uint64_t k, ranked_cell* cells,
                             uint32_t* out) {
  const uint64_t N = c.N;
  const uint32_t* const batch = c.batch;
  const float* const scores = c.scores;
  float* const scores_out = c.scores_out;
  const bool batched = batch != nullptr, copy_scores = scores_out != nullptr;
  const uint64_t parallel_threshold = c.parallel_threshold();
  const bool threads = c.threads();
  const uint32_t num_threads = c.num_threads;
  char* const flags = c.flags;
  auto position = [&](uint64_t j) -> uint64_t { return batched ? batch[j] : j; };
  if (k != N) {
    for (uint64_t p = 0; p < N; ++p) cells[p] = {scores[p], uint32_t(p)};
    std::nth_element(cells, cells + k, cells + N, CompareGreater{});
  } else {
    for (uint64_t p = 0; p < N; ++p) cells[p].cell = uint32_t(p);
  }
  for (uint64_t p = 0; p < N; ++p) out[p] = cells[p].cell;
  loop(k, threads && k >= parallel_threshold, num_threads, [&](uint64_t lo, uint64_t hi) {
    for (uint64_t p = lo; p < hi; ++p) flags[position(cells[p].cell)] = 0;
  });
  // The singlet marks take as many threads as there are doublets.
  const uint64_t singles = N - k;
  const bool parallel_singles =
      threads && singles >= parallel_threshold && (batched || k >= 2);
  const uint32_t single_shares =
      k == 0 ? uint32_t(std::max(1, omp_get_max_threads())) : uint32_t(std::min<uint64_t>(num_threads, k));
  loop(singles, parallel_singles, single_shares, [&](uint64_t lo, uint64_t hi) {
    for (uint64_t p = k + lo; p < k + hi; ++p) flags[position(cells[p].cell)] = 1;
  });
  if (copy_scores)
    loop(N, threads && N >= parallel_threshold, num_threads, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t j = lo; j < hi; ++j) scores_out[batch[j]] = scores[j];
    });
}

}  // namespace
}  // namespace sorvel::doublets
