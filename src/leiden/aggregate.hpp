// Aggregation of one level: the cells follow their nodes into the refined
// communities, the nodes are grouped by refined community, and each group
// becomes one node of the next level's graph, its entries the summed weights
// towards the other groups (and itself) in the order first reached.
//
// The next graph goes into the buffer set of the level's parity, sized the
// first time it is written; nodes and entries never grow from level to
// level, so the two sets serve every later level.
//
// Level 0 reads the caller's columns and weights, which another thread may
// rewrite after the graph check. A column is read once here and checked where
// it is read; one out of range is skipped. The bounds of the buffers and of a
// group's touched list (the ring) rest on positive weights, under which a
// touched sum never returns to 0: with rewritten ones they need not hold, so
// an entry past either is dropped.
#pragma once

#include <algorithm>
#include <cstdint>

#include "leiden/state.hpp"

namespace sorvel::leiden {
namespace {

// From level 1 on the cells' ids are nodes of this level; they become its
// refined communities. (At level 0 `refined` is the cells' array itself.)
inline void map_cells(uint32_t* const final_communities, uint32_t num_cells,
                      const uint32_t* const refined) {
  for (uint32_t cell = 0; cell < num_cells; ++cell)
    final_communities[cell] = refined[final_communities[cell]];
}

// Groups the nodes by refined community into node_order (a counting sort,
// ascending within a group); community_node_indptr turns from member counts
// into each group's first position.
template <typename Index>
inline void group_members(run_state<Index>& st, uint32_t num_nodes, const uint32_t* const refined,
                          uint32_t num_refined) {
  uint32_t* const cni = st.community_node_indptr.get();
  uint32_t* const members = st.node_order.get();
  uint32_t sum = 0;
  for (uint32_t c = 0; c < num_refined; ++c) {
    sum += cni[c];
    cni[c] = sum;
  }
  cni[num_refined] = num_nodes;
  for (uint32_t i = num_nodes; i-- > 0;) members[--cni[refined[i]]] = i;
}

// The next level's graph, one row per refined community. A member's self
// entry counts twice, as an edge between two members does through its two
// directions, and the group's self entry is halved back.
template <typename Index>
csr<Index> aggregate(run_state<Index>& st, const csr<Index>& g, uint32_t level, uint32_t num_nodes,
                     const uint32_t* const refined, uint32_t num_refined) {
  double* const w = st.ntcw.get();
  const uint32_t* const cni = st.community_node_indptr.get();
  const uint32_t* const members = st.node_order.get();
  graph_buffers<Index>& out = st.sets[level & 1];
  if (!out.indptr) {
    const uint64_t E = uint64_t(g.indptr[num_nodes]);
    const uint64_t size = std::min(uint64_t(num_refined) * num_refined, E);
    out.data = uninit<float>(size);
    out.indices = uninit<Index>(size);
    out.indptr = uninit<Index>(uint64_t(num_refined) + 1);
    out.capacity = size;
  }
  const uint64_t capacity = out.capacity;
  const uint64_t touch_capacity = uint64_t(st.mask) + 1;
  float* const next_data = out.data.get();
  Index* const next_indices = out.indices.get();
  Index* const next_indptr = out.indptr.get();
  uint32_t* const touched = st.queue.get();
  next_indptr[0] = 0;
  uint64_t written = 0;
  for (uint32_t c = 0; c < num_refined; ++c) {
    uint32_t num_touched = 0;
    for (uint32_t p = cni[c]; p < cni[c + 1]; ++p) {
      if (p + 8 < cni[c + 1]) __builtin_prefetch(&g.indptr[members[p + 8]]);
      if (p + 4 < cni[c + 1]) {
        const Index s4 = g.indptr[members[p + 4]];
        __builtin_prefetch(&g.indices[s4]);
        __builtin_prefetch(&g.data[s4]);
      }
      const uint32_t node = members[p];
      uint64_t s = uint64_t(g.indptr[node]);
      const uint64_t e = uint64_t(g.indptr[node + 1]);
      if (level > 0 && s < e && uint64_t(g.indices[s]) == node) {
        if (w[c] == 0.0 && num_touched < touch_capacity) touched[num_touched++] = c;
        w[c] += 2.0 * double(g.data[s]);
        ++s;
      }
      for (uint64_t j = s; j < e; ++j) {
        if (j + 16 < e) __builtin_prefetch(&refined[uint32_t(g.indices[j + 16])]);
        const uint64_t x = uint64_t(g.indices[j]);
        if (x >= num_nodes) continue;
        const uint32_t d = refined[x];
        if (w[d] == 0.0 && num_touched < touch_capacity) touched[num_touched++] = d;
        w[d] += double(g.data[j]);
      }
    }
    w[c] = 0.5 * w[c];
    if (w[c] != 0.0) {
      if (written < capacity) {
        next_indices[written] = Index(c);
        next_data[written] = float(w[c]);
        ++written;
      }
      w[c] = 0.0;
    }
    for (uint32_t q = 0; q < num_touched; ++q) {
      const uint32_t d = touched[q];
      if (d == c) continue;
      if (written < capacity) {
        next_indices[written] = Index(d);
        next_data[written] = float(w[d]);
        ++written;
      }
      w[d] = 0.0;
    }
    next_indptr[c + 1] = Index(written);
  }
  return {next_data, next_indices, next_indptr};
}

}  // namespace
}  // namespace sorvel::leiden
