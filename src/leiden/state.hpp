// What one Leiden run owns: the graph of its current level, its arrays (one
// entry per cell, reused level after level), its random stream and the set-up
// that fills them, and the memory check that sizes them before any run.
//
// The stages (move.hpp, refine.hpp, aggregate.hpp) are free functions over a
// run_state: a run is single-threaded and shares nothing but the read-only
// input, so every stage reads and writes its run's arrays directly.
#pragma once

#include <cstdint>
#include <memory>

#include "core/natives.hpp"
#include "core/parallel.hpp"

namespace sorvel::leiden {
namespace {

// Bound from kernelkit at start-up; the set-up seeds the stream, the shuffle
// is its only draw.
native_fn<natives::srand_t> srand_fn;
native_fn<natives::randint_t> randint_fn;

// A CSR graph of one level: level 0 is the caller's, later levels are the
// aggregated graphs the run builds.
template <typename Index> struct csr {
  const float* data;
  const Index* indices;
  const Index* indptr;
};

// Uninitialised storage of a run; every element is written before it is read.
template <typename T> std::unique_ptr<T[]> uninit(uint64_t n) {
  return std::unique_ptr<T[]>(new T[n]);
}
template <typename T> std::unique_ptr<T[]> zeroed(uint64_t n) {
  return std::unique_ptr<T[]>(new T[n]());
}

enum class status {
  done,            // at least one level completed; final_communities holds community ids
  all_singletons,  // the first sweep of level 0 moved nothing
  stopped,         // a check point (or a progress line) asked to stop
  unsettled,       // a queue phase walked past its bound
  endless,         // the levels walked past the run's bound
};

// One aggregated graph's storage: written at every other level.
template <typename Index> struct graph_buffers {
  std::unique_ptr<float[]> data;
  std::unique_ptr<Index[]> indices;
  std::unique_ptr<Index[]> indptr;
  uint64_t capacity = 0;  // entries of data and indices
};

template <typename Index> struct run_state {
  uint64_t state = 0;  // the random stream
  double scaled_resolution = 0.0;
  uint32_t mask = 0;  // ring size - 1
  uint32_t tail = 0;  // of the ring; the queue phase keeps its head
  uint64_t walked = 0;  // entries evaluated since the queue phase began
  std::unique_ptr<uint32_t[]> communities, node_order, queue;
  std::unique_ptr<double[]> weighted_degrees, community_weights, refined_weights, ntcw;
  std::unique_ptr<uint64_t[]> bitset;
  std::unique_ptr<uint32_t[]> community_node_indptr, refined_buffer;
  graph_buffers<Index> sets[2];  // by the parity of the level

  bool queued(uint32_t u) const { return (bitset[u >> 6] >> (u & 63)) & 1; }
  void set_bit(uint32_t u) { bitset[u >> 6] |= uint64_t(1) << (u & 63); }
  void clear_bit(uint32_t u) { bitset[u >> 6] &= ~(uint64_t(1) << (u & 63)); }
};

// Row of u without its self entry (present from level 1 on).
template <typename Index>
inline void row_of(const csr<Index>& g, uint32_t level, uint32_t u, uint64_t& s, uint64_t& e) {
  s = uint64_t(g.indptr[u]);
  e = uint64_t(g.indptr[u + 1]);
  if (level > 0 && s < e && uint64_t(g.indices[s]) == u) ++s;
}

// The stream, the arrays, every node its own community, the weighted degrees
// (float64 sums of each row in stored order) and the scaled resolution.
// refined_buffer is had here too: the moves and the refinement of level 0
// keep a list in it (move.hpp) before it holds refined ids from level 1 on.
// Throws std::bad_alloc when an array cannot be had.
template <typename Index>
void set_up(run_state<Index>& st, const csr<Index>& input, uint32_t n, float resolution,
            uint64_t seed) {
  st.state = srand_fn(seed);
  st.communities = uninit<uint32_t>(n);
  st.node_order = uninit<uint32_t>(n);
  // The ring is the smallest power of two above n, so masking the wrapping
  // counters indexes it and it never overflows: a node waits at most once.
  uint32_t fill = n;
  for (int s = 1; s < 32; s <<= 1) fill |= fill >> s;
  st.mask = fill;
  st.queue = uninit<uint32_t>(uint64_t(fill) + 1);
  st.weighted_degrees = uninit<double>(n);
  st.community_weights = uninit<double>(n);
  st.refined_weights = uninit<double>(n);
  st.ntcw = zeroed<double>(n);
  st.bitset = zeroed<uint64_t>((uint64_t(n) + 63) / 64);
  double total = 0.0;
  for (uint32_t u = 0; u < n; ++u) {
    double k = 0.0;
    for (Index j = input.indptr[u]; j < input.indptr[u + 1]; ++j) k += double(input.data[j]);
    st.weighted_degrees[u] = k;
    st.communities[u] = u;
    st.community_weights[u] = k;
    total += k;
  }
  st.scaled_resolution = double(resolution) / total;
  st.refined_buffer = uninit<uint32_t>(n);
}

// Memory of `runs` runs at once, checked before they start: per cell the
// uint32 and float64 arrays, the ring (at most twice n) and the two offset
// buffers; per stored entry the two aggregated graphs at most.
template <typename Index> bool run_fits(uint64_t runs, uint64_t n, uint64_t nnz) {
  const uint64_t per_cell = 4 * 5 + 8 * 4 + 8 + 1 + 2 * sizeof(Index);
  const uint64_t per_entry = 2 * (sizeof(float) + sizeof(Index));
  uint64_t cells, entries, bytes;
  if (__builtin_mul_overflow(n, per_cell, &cells) || __builtin_mul_overflow(nnz, per_entry, &entries) ||
      __builtin_add_overflow(cells, entries, &bytes))
    return scratch_fits(UINT64_MAX, 2);
  return scratch_fits(runs, bytes);
}

}  // namespace
}  // namespace sorvel::leiden
