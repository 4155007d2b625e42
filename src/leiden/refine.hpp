// Refinement of one level's communities: every node that is still alone in
// its refined community may join the refined community of the best gain
// inside its own community; the refined communities, numbered in order of
// their roots, become the nodes of the next level.
//
// The numbering reuses the ring (original to contiguous) and the shuffle order
// (contiguous to original); the bitset, clear after the queue phase, marks the
// refined communities that have received a member before their root's turn.
// Level 0 reads a row once, as the moves do (move.hpp): the offers walk the
// list of first occurrences kept in refined_buffer, free until level 1.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "leiden/move.hpp"
#include "leiden/state.hpp"

namespace sorvel::leiden {
namespace {

// Refines the level into `refined` (a refined community id per node) and
// numbers the refined communities into num_refined. False when a check point
// stops the run.
template <typename Index, typename Checks>
bool refine(run_state<Index>& st, const csr<Index>& g, uint32_t level, uint32_t num_nodes,
            uint32_t* const refined, Checks& checks, uint32_t& num_refined) {
  uint32_t* const comm = st.communities.get();
  double* const w = st.ntcw.get();
  double* const rcw = st.refined_weights.get();
  uint32_t* const to_contiguous = st.queue.get();
  uint32_t* const to_original = st.node_order.get();
  for (uint32_t i = 0; i < num_nodes; ++i) {
    refined[i] = i;
    rcw[i] = st.weighted_degrees[i];
  }
  uint32_t count = 0;
  auto number = [&](uint32_t r) {
    to_contiguous[r] = count;
    to_original[count] = r;
    ++count;
  };
  // A refined community that has received a member is marked in the bitset
  // while its root's turn is still to come; the root clears the mark at its
  // turn, so the bitset ends clear.
  for (uint32_t i = 0; i < num_nodes; ++i) {
    if (st.queued(i)) {
      st.clear_bit(i);
      number(i);
      continue;
    }
    uint64_t s, e;
    row_of(g, level, i, s, e);
    const uint32_t community = comm[i];
    const double k = st.weighted_degrees[i];
    uint32_t* const first = st.refined_buffer.get();
    const uint32_t listed = sum_by_label(g, level, s, e, refined, w, num_nodes, first);
    bool joined = false;
    if (s < e) {
      const double t = k * st.scaled_resolution;
      double best = 0.0;
      uint32_t candidate = i;
      // Column x's refined community, acted on at its first occurrence.
      auto offer = [&](uint32_t x) {
        const uint32_t d = refined[x];
        const double v = w[d];
        if (v > 0.0) {
          w[d] = 0.0;
          // Never i itself, which would then be numbered by nobody: only a
          // column rewritten at level 0 puts i in its own row.
          if (comm[x] == community && x != i) {
            const double delta = std::fma(-t, rcw[d], v);
            if (delta > best) {
              best = delta;
              candidate = d;
            }
          }
        }
      };
      if (level > 0)
        for (uint64_t j = s; j < e; ++j) offer(uint32_t(g.indices[j]));
      else
        for (uint32_t q = 0; q < listed; ++q) offer(first[q]);
      if (best > 0.0) {
        refined[i] = candidate;
        rcw[candidate] = k + rcw[candidate];
        if (candidate > i) st.set_bit(candidate);
        joined = true;
      }
    }
    if (!joined) number(i);
    if ((i & check_mask) == check_mask && checks.stop()) return false;
  }
  num_refined = count;
  return true;
}

// Contiguous refined ids in `refined`, the member count of each in
// community_node_indptr (sized at level 0: later levels have no more), and
// the community and weighted degree of each next-level node.
template <typename Index>
inline void renumber(run_state<Index>& st, uint32_t level, uint32_t num_nodes, uint32_t* const refined,
                     uint32_t num_refined) {
  uint32_t* const comm = st.communities.get();
  const double* const rcw = st.refined_weights.get();
  const uint32_t* const to_contiguous = st.queue.get();
  const uint32_t* const to_original = st.node_order.get();
  if (level == 0) st.community_node_indptr = uninit<uint32_t>(uint64_t(num_refined) + 1);
  uint32_t* const cni = st.community_node_indptr.get();
  std::fill_n(cni, num_refined, 0);
  for (uint32_t i = 0; i < num_nodes; ++i) {
    refined[i] = to_contiguous[refined[i]];
    ++cni[refined[i]];
  }
  for (uint32_t k = 0; k < num_refined; ++k) {
    const uint32_t o = to_original[k];
    comm[k] = comm[o];
    st.weighted_degrees[k] = rcw[o];
  }
}

}  // namespace
}  // namespace sorvel::leiden
