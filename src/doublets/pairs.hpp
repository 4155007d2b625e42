// Gene pairs: how many cells detect exactly one gene of each pair of chosen
// genes (the exclusive counts, obs), and how unlikely that many would be if
// the two genes were detected independently (the pair statistics, S).
//
// Both tables are read and written at [min(g, h)][max(g, h)]: a row of obs
// or S belongs to one share, so no two shares write one element, and every
// count is an exact integer and every statistic one thread's fixed float64
// sequence: the tables are the same for every thread count.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/parallel.hpp"
#include "doublets/rows.hpp"
#include "doublets/tails.hpp"

namespace sorvel::doublets {
namespace {

// True if the gene-by-gene table `a` holds at least K rows and K columns;
// otherwise the ValueError naming it.
template <typename T> bool holds_square(const array<T, 2>& a, uint64_t K, const char* name) {
  if (a.size() >= K && a.shape(1) >= K) return true;
  PyErr_Format(PyExc_ValueError, "%s must hold at least len(detection_counts) rows and columns",
               name);
  return false;
}

// ---------------------------------------------------------------------------
// Exclusive-detection counts: obs[i][j] = c_i + c_j - 2 * (cells detecting
// both). Row g of obs belongs to one share, which applies every pair whose
// smaller gene is g. Shares own contiguous blocks of genes balanced by their
// pairs: in a sorted row a block's genes are one run, found by halving, so a
// share reads little more than its own entries.

// First position of [lo, hi) whose gene is not below g (genes ascending).
template <typename Index>
inline uint64_t first_at_least(const Index* indices, uint64_t lo, uint64_t hi, uint64_t g) {
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (uint64_t(indices[mid]) < g) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Copies the m genes of `genes` into own and counts in `run` those below
// `last`; false if one is not below K (K < 2^31: obs holds K x K entries, and
// a negative gene compares as one of 2^31 or more). Without branches on the
// genes, so that it vectorises.
template <typename Index>
inline bool copy_genes(const Index* genes, uint64_t m, uint32_t K, uint32_t last, Index* own,
                       uint32_t& run) {
  using Unsigned = std::make_unsigned_t<Index>;
  Unsigned largest = 0;
  uint32_t below = 0;
  for (uint64_t p = 0; p < m; ++p) {
    const Index g = genes[p];
    own[p] = g;
    largest = std::max(largest, Unsigned(g));
    below += Unsigned(g) < last;
  }
  run = below;
  return largest < K;
}

// The checking pass found every row in range, but another thread may have
// written indptr or indices since: the pair loops check each offset and gene
// again where it becomes a position, raising the faults of `f`.
template <typename Index> struct codetection {
  const Index* indices;
  const Index* indptr;
  uint64_t rows;
  uint64_t nnz;  // bound of every row's end, at most len(indices)
  uint32_t K;    // genes, each below it: obs has K rows of `stride` >= K entries
  uint32_t* obs;
  size_t stride;
  const uint32_t* block;  // gene blocks: share t owns genes [block[t], block[t + 1])
  pattern_faults* f;

  // Sorted rows: the first gene of a pair is the smaller one. A share copies
  // the part of a row it pairs, from its first gene on, into `own` (room for
  // K: a row of ascending genes below K holds no more), checking it as it
  // copies; the pair loops read only the copy. Called once per share, so
  // keeping it out of line costs nothing; its own loop alignment keeps the
  // innermost loop (a few instructions, most of the time) within one 32-byte
  // block wherever the surrounding code lands.
  [[gnu::noinline, gnu::optimize("align-loops=32")]] void sorted_rows(uint32_t t,
                                                                      Index* own) const {
    const uint64_t first = block[t], last = block[t + 1];
    for (uint64_t r = 0; r < rows; ++r) {
      const uint64_t lo = uint64_t(int64_t(indptr[r])), hi = uint64_t(int64_t(indptr[r + 1]));
      if (hi <= lo || hi - lo < 2) continue;  // empty rows include those starting below 0
      if (hi > nnz) [[unlikely]] {
        f->offset.set();
        continue;
      }
      const uint64_t a = first_at_least(indices, lo, hi, first);
      if (a + 1 >= hi) continue;
      const uint64_t m = hi - a;
      // More than K genes cannot ascend below K: the row was written since
      // it was checked.
      if (m > K) [[unlikely]] {
        f->long_row.set();
        continue;
      }
      uint32_t run;  // the share's own genes: the first `run` of the copy, the row ascending
      if (!copy_genes(indices + a, m, K, uint32_t(last), own, run)) [[unlikely]] {
        f->gene.set();
        continue;
      }
      for (uint64_t p = 0; p < run && p + 1 < m; ++p) {
        uint32_t* row = obs + size_t(own[p]) * stride;
        for (uint64_t q = p + 1; q < m; ++q) row[size_t(own[q])] -= 2u;
      }
    }
  }
  // Any order: pairs go to [min][max], repeats pair with nothing.
  void any_rows(uint32_t t) const {
    const size_t first = block[t], last = block[t + 1];
    for (uint64_t r = 0; r < rows; ++r) {
      const uint64_t lo = uint64_t(int64_t(indptr[r])), hi = uint64_t(int64_t(indptr[r + 1]));
      if (hi <= lo) continue;
      if (hi > nnz) [[unlikely]] {
        f->offset.set();
        continue;
      }
      if (hi - lo > K) [[unlikely]] {
        f->long_row.set();
        continue;
      }
      for (uint64_t p = lo; p + 1 < hi; ++p) {
        const size_t g = size_t(indices[p]);
        for (uint64_t q = p + 1; q < hi; ++q) {
          const size_t h = size_t(indices[q]);
          if (g == h) continue;
          const size_t a = std::min(g, h), b = std::max(g, h);
          if (a < first || a >= last) continue;
          if (b >= K) [[unlikely]] {
            f->gene.set();
            continue;
          }
          obs[a * stride + b] -= 2u;
        }
      }
    }
  }
};

// Splits genes [0, K) into T contiguous blocks of about equal pair counts.
inline void balance_blocks(const uint64_t* pairs, uint32_t K, uint32_t T, uint32_t* block) {
  uint64_t total = 0;
  for (uint32_t g = 0; g < K; ++g) total += pairs[g];
  block[0] = 0;
  uint64_t before = 0;
  uint32_t g = 0;
  for (uint32_t t = 1; t < T; ++t) {
    const unsigned __int128 target = (unsigned __int128)total * t / T;
    while (g < K && before + pairs[g] <= target) before += pairs[g++];
    block[t] = g;
  }
  block[T] = K;
}

// The checking pass, before anything is written: every row's offsets
// (against nnz), genes and length (at most K), and on `shares` shares the
// pairs per first gene into pairs[share * K + g] (any number of shares gives
// the same totals). Each gene is read once, checked, then counted.
template <typename Index>
inline void count_pairs(const Index* ind, const Index* ptr, uint64_t N, uint64_t nnz, uint32_t K,
                        uint32_t shares, uint64_t* pairs, pattern_faults& f) {
  run_shares(shares, [&](uint32_t t) {
    const chunk c = chunk_range(N, shares, t);
    uint64_t* const mine = pairs + size_t(t) * K;
    bool unsorted = false;
    for (uint64_t r = c.lo; r < c.hi; ++r) {
      uint64_t lo, hi;
      if (!extent(ptr, r, nnz, f.offset, lo, hi)) continue;
      // Genes are below K < 2^32 once checked: -1 is below every one of them.
      int64_t previous = -1;
      bool ascending = true, in_range = true;
      for (uint64_t p = lo; p < hi; ++p) {
        const uint64_t g = uint64_t(int64_t(ind[p]));
        if (g >= K) [[unlikely]] {
          f.gene.set();
          in_range = false;
          break;
        }
        ascending &= int64_t(g) > previous;
        previous = int64_t(g);
        mine[size_t(g)] += hi - 1 - p;
      }
      if (in_range && hi - lo > K) [[unlikely]] f.long_row.set();
      unsorted |= !ascending;
    }
    if (unsorted) f.unsorted.set();
  });
}

// Adds the later shares' pair counts into the first share's.
inline void total_pairs(uint64_t* pairs, uint32_t K, uint32_t shares) {
  for (uint32_t s = 1; s < shares; ++s)
    for (uint32_t g = 0; g < K; ++g) pairs[g] += pairs[size_t(s) * K + g];
}

// obs over the blocks of `pass`. A share's pair sums and subtractions touch
// only its own rows, so one region does both in order. `own` holds K entries
// for each thread that can run a share at once.
template <typename Index>
inline void fill_obs(const uint32_t* counts, uint32_t K, const codetection<Index>& pass,
                     uint32_t shares, bool sorted, Index* own) {
  uint32_t* const out = pass.obs;
  const size_t stride = pass.stride;
  const uint32_t* const block = pass.block;
  run_shares_on_threads(shares, [&](uint32_t slot, uint32_t t) {
    for (uint64_t i = block[t]; i < block[t + 1]; ++i)
      for (uint64_t j = i + 1; j < K; ++j) out[i * stride + j] = counts[i] + counts[j];
    if (sorted) pass.sorted_rows(t, own + size_t(slot) * K);
    else pass.any_rows(t);
  });
}

// obs[i][j] for i < j < K from the N rows of ind/ptr (nnz: the indptr[-1]
// that check_compressed read and checked, the bound of every row's end); false
// with the error set (MemoryError, or the ValueError of a faulty row, in which
// case obs is untouched unless another thread wrote the rows during the call).
template <typename Index>
bool exclusive_counts(const uint32_t* counts, uint32_t K, const Index* ind, const Index* ptr,
                      uint64_t N, uint64_t nnz, uint32_t* obs, size_t stride,
                      uint32_t num_threads) {
  const uint32_t T = uint32_t(std::min<uint64_t>({K, N, num_threads}));
  const uint32_t shares = std::max<uint32_t>(T, 1);
  // Pair counts per first gene, for the blocks, from a few shares of the
  // checking pass.
  const uint32_t counting_shares = shares < 2 ? 1 : std::min<uint32_t>(shares, 16);
  std::vector<uint64_t> pairs;
  std::vector<uint32_t> block;
  if (!scratch_fits(uint64_t(counting_shares) * K, sizeof(uint64_t))) return false;
  if (!allocated([&] {
        pairs.assign(size_t(counting_shares) * K, 0);
        block.resize(size_t(shares) + 1);
      }))
    return false;
  scratch<Index> own;  // the sorted pass's row copies
  if (!own.allocate(uint64_t(running_threads(shares)) * K)) return false;

  pattern_faults f;
  {
    nogil unlocked(T >= 2);
    // Checked before anything is written; the pair loops check again as they read.
    count_pairs(ind, ptr, N, nnz, K, counting_shares, pairs.data(), f);
    if (!f.any()) {
      total_pairs(pairs.data(), K, counting_shares);
      balance_blocks(pairs.data(), K, shares, block.data());
      const codetection<Index> pass{ind, ptr, N, nnz, K, obs, stride, block.data(), &f};
      fill_obs(counts, K, pass, shares, !f.unsorted.is_set(), own.data());
    }
  }
  if (f.any())
    return raise_faults(f, "indices holds a gene outside [0, len(detection_counts))",
                        "indices holds a row longer than len(detection_counts), which repeats "
                        "a gene");
  return true;
}

// ---------------------------------------------------------------------------
// Pair statistics: S[i][j] = ln P[X >= obs[i][j]], X ~ Binomial(N, p) with p
// the chance that exactly one of two independent genes is detected in a cell.

struct pair_statistics {
  const uint32_t* obs;
  size_t obs_stride;
  const uint32_t* counts;
  uint32_t G;
  uint64_t N;
  double inverse_num_cells_squared;
  float* S;
  size_t S_stride;

  void row(uint32_t i) const {
    const uint64_t ci = counts[i];
    for (uint32_t j = i + 1; j < G; ++j) {
      const uint32_t H = obs[size_t(i) * obs_stride + j];
      float s = 0.0f;
      if (H != 0) {
        const uint64_t cj = counts[j];
        const double p = double((N - cj) * ci + (N - ci) * cj) * inverse_num_cells_squared;
        s = float(binom_logsf(H - 1, uint32_t(N), p));
      }
      S[size_t(i) * S_stride + j] = s;
    }
  }
};

// Every row of `pass`: on the calling thread below two threads, else without
// the lock, rows handed out in order as shares finish: early rows hold the
// most pairs, and a pair on the exact path costs far more than one on the
// normal.
inline void fill_pair_statistics(const pair_statistics& pass, uint32_t num_threads) {
  const uint32_t G = pass.G;
  const uint32_t T = std::min(num_threads, G);
  if (T < 2) {
    for (uint32_t i = 0; i < G; ++i) pass.row(i);
    return;
  }
  std::atomic<uint32_t> next{0};
  nogil unlocked;
  run_shares(T, [&](uint32_t) {
    for (uint32_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < G;) pass.row(i);
  });
}

}  // namespace
}  // namespace sorvel::doublets
