// Marker statistics per cell type and gene: detection rates, fold changes of
// the rate against all other cells, Pareto candidates, and the Pareto front
// of each cell type. Single precision throughout; each pair is computed on
// its own, so the thread count never changes a result.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/parallel.hpp"

namespace sorvel::groupstats {
namespace {

// Row-major 2-D array of `width` columns.
template <typename T> struct rows {
  T* data;
  uint64_t width;
  T* operator[](uint64_t r) const { return data + r * width; }
};

struct marker_counts {
  rows<const uint32_t> detection_count;
  const uint32_t* total_detection_count;
  const uint32_t* num_cells_per_cell_type;
  uint32_t total_num_cells;
  uint64_t num_genes;
};

// What to write besides the rates.
enum class marker_outputs { rate, fold_change, candidates };

template <marker_outputs Out> struct marker_rows {
  rows<float> detection_rate, fold_change;
  rows<char> is_pareto;
  float min_detection_rate, min_fold_change;

  // Cell type t. The differences wrap modulo 2^32 where a total is smaller
  // than its part; divisions keep their IEEE results (inf, NaN).
  void operator()(const marker_counts& m, uint64_t t) const {
    const uint32_t* count = m.detection_count[t];
    const uint32_t num_cells = m.num_cells_per_cell_type[t];
    const float cells = float(num_cells);
    float* rate = detection_rate[t];
    if constexpr (Out == marker_outputs::rate) {
      for (uint64_t g = 0; g < m.num_genes; ++g) rate[g] = float(count[g]) / cells;
    } else {
      const float background_cells = float(uint32_t(m.total_num_cells - num_cells));
      float* fold = fold_change[t];
      char* flag = is_pareto[t];
      for (uint64_t g = 0; g < m.num_genes; ++g) {
        const float r = float(count[g]) / cells;
        const float background_count = float(uint32_t(m.total_detection_count[g] - count[g]));
        const float f = (r * background_cells) / background_count;
        rate[g] = r;
        fold[g] = f;
        if constexpr (Out == marker_outputs::candidates)
          flag[g] = char(f >= min_fold_change && r >= min_detection_rate);
      }
    }
  }
};

// Pareto front of one row of G genes. `other` is no worse than `gene` unless
// it is lower in a value (NaN compares false, so counts as no worse).
struct pareto_row {
  const float* rate;
  const float* fold;
  char* flag;
  uint64_t num_genes;

  bool no_worse(uint64_t other, uint64_t gene) const {
    return !(rate[gene] > rate[other]) && !(fold[gene] > fold[other]);
  }

  // Whether a gene keeps its flag depends only on whether some competitor
  // clears it, never on which one is found first. So each scan first tries
  // the competitor that cleared the previous gene: within a row the same few
  // strong genes clear most of the others.

  // Serial rule: only genes still flagged compete, and a flag cleared earlier
  // in the pass is out of the competition from then on.
  void serial() const {
    uint64_t last = num_genes;  // none yet
    for (uint64_t gene = 0; gene < num_genes; ++gene) {
      if (!flag[gene]) continue;
      if (last != num_genes && last != gene && flag[last] && no_worse(last, gene)) {
        flag[gene] = 0;
        continue;
      }
      for (uint64_t other = 0; other < num_genes; ++other) {
        if (other == gene || !flag[other]) continue;
        if (no_worse(other, gene)) {
          flag[gene] = 0;
          last = other;
          break;
        }
      }
    }
  }

  // Parallel rule: every gene competes, flagged or not; a lower-numbered one
  // must beat the gene in a value, so ties keep the highest index. No flag of
  // a competitor is read, so the clearing order cannot matter.
  bool clears(uint64_t other, uint64_t gene) const {
    const float r = rate[gene], f = fold[gene], other_r = rate[other], other_f = fold[other];
    return !(r > other_r) && !(f > other_f) && (other > gene || r < other_r || f < other_f);
  }

  void parallel() const {
    uint64_t last = num_genes;
    for (uint64_t gene = 0; gene < num_genes; ++gene) {
      if (!flag[gene]) continue;
      if (last != num_genes && last != gene && clears(last, gene)) {
        flag[gene] = 0;
        continue;
      }
      for (uint64_t other = 0; other < num_genes; ++other) {
        if (other != gene && clears(other, gene)) {
          flag[gene] = 0;
          last = other;
          break;
        }
      }
    }
  }
};

// ---------------------------------------------------------------------------
// Spreading the cell types over threads.

// Cell types [0, T) on `team` shares in contiguous blocks; a team of 1 runs on
// the calling thread.
template <typename Row> void by_cell_type(uint64_t T, uint32_t team, const Row& row) {
  run_shares(team, [&](uint32_t s) {
    const chunk c = chunk_range(T, team, s);
    for (uint64_t t = c.lo; t < c.hi; ++t) row(t);
  });
}

// The fold-change functions release the lock whatever the work; num_threads 0
// asks for OpenMP's default team. Extra threads beyond the cell types would
// have nothing to do.
inline uint32_t marker_team(uint32_t num_threads, uint64_t T) {
  return uint32_t(std::min<uint64_t>(num_threads ? num_threads : default_team(), T));
}

// Every cell type's row of `out`. The rates alone release the lock from two
// threads on; the fold-change functions always do.
template <marker_outputs Out>
void marker_table(const marker_counts& m, const marker_rows<Out>& out, uint64_t T,
                  uint32_t num_threads) {
  auto row = [&](uint64_t t) { out(m, t); };
  if (Out == marker_outputs::rate) {
    const uint32_t n = uint32_t(std::min<uint64_t>(num_threads, T));
    nogil unlocked(n >= 2);
    by_cell_type(T, std::max(n, 1u), row);
  } else {
    nogil unlocked;
    by_cell_type(T, marker_team(num_threads, T), row);
  }
}

// The Pareto front of rows [0, T), row(t) giving row t's pareto_row:
// num_threads 1 keeps the serial rule on the calling thread. Otherwise rows
// differ widely in work (their flagged genes), so each share claims the next
// row; the parallel rule reads no competitor's flag, so the claiming order
// never shows.
template <typename Row> void pareto_fronts(uint64_t T, uint32_t num_threads, const Row& row) {
  if (num_threads == 1) {
    for (uint64_t t = 0; t < T; ++t) row(t).serial();
    return;
  }
  nogil unlocked;
  std::atomic<uint64_t> next{0};
  run_shares(marker_team(num_threads, T), [&](uint32_t) {
    for (uint64_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < T;) row(t).parallel();
  });
}

}  // namespace
}  // namespace sorvel::groupstats
