// Local moving of one level: the shuffle, the first sweep over every node in
// shuffled order, and the queue phase that revisits the neighbours a move left
// outside the mover's new community until none is waiting.
//
// The loops are bound by memory latency: the row, the entries and the
// community weights of the node a few visits ahead are prefetched. Check
// points come every 2^17 visits; `Checks` supplies stop(), true to stop.
//
// Level 0 is the caller's graph, whose columns and weights another thread may
// rewrite after the graph check, so there a column is checked against the
// node count where it is read, and a row is read once for the sums: the
// first-occurrence list below stands in for a second read. A prefetch address
// takes the caller's column as 32 bits, so that a rewritten one stays an
// address near the array.
#pragma once

#include <cmath>
#include <cstdint>

#include "leiden/state.hpp"

namespace sorvel::leiden {
namespace {

// Check points every 2^17 steps.
constexpr uint32_t check_mask = 0x1ffff;

// A queue phase ends by itself on an undirected graph; as a guard against one
// that never does, it may walk at most this many times the level's entries
// and nodes (settling runs walk a few times them).
constexpr uint64_t queue_sweeps = 256;

// Inside-out Fisher-Yates with bounds 1, 2, ..., num_nodes.
template <typename Index> inline void shuffle(run_state<Index>& st, uint32_t num_nodes) {
  uint32_t* order = st.node_order.get();
  for (uint32_t i = 0; i < num_nodes; ++i) {
    const uint32_t j = randint_fn(i + 1, &st.state);
    if (j != i) order[i] = order[j];
    order[j] = i;
  }
}

template <typename Index>
inline void prefetch_node(const run_state<Index>& st, const csr<Index>& g, uint32_t u, int stage) {
  if (stage == 0) {
    __builtin_prefetch(&g.indptr[u]);
  } else if (stage == 1) {
    const Index s = g.indptr[u];
    __builtin_prefetch(&g.indices[s]);
    __builtin_prefetch(&g.data[s]);
    __builtin_prefetch(&st.communities[u]);
  } else {
    const Index s = g.indptr[u];
    if (s < g.indptr[u + 1]) __builtin_prefetch(&st.communities[uint32_t(g.indices[s])]);
    __builtin_prefetch(&st.weighted_degrees[u]);
    __builtin_prefetch(&st.community_weights[st.communities[u]]);
  }
}

// Row [s, e)'s weights summed into w by the label of each column. At level 0,
// the caller's graph, a column is checked against the node count where it is
// read (one out of range is skipped), and the column at which each label's
// sum was still 0.0 goes to `first` (num_nodes entries): returns how many
// were listed, 0 at the other levels, whose rows are walked again instead.
template <typename Index>
[[gnu::always_inline]] inline uint32_t sum_by_label(const csr<Index>& g, uint32_t level, uint64_t s,
                                                    uint64_t e, const uint32_t* label, double* w,
                                                    uint32_t num_nodes, uint32_t* first) {
  uint32_t listed = 0;
  if (level > 0) {
    for (uint64_t j = s; j < e; ++j) {
      if (j + 16 < e) __builtin_prefetch(&label[g.indices[j + 16]]);
      w[label[g.indices[j]]] += double(g.data[j]);
    }
  } else {
    for (uint64_t j = s; j < e; ++j) {
      if (j + 16 < e) __builtin_prefetch(&label[uint32_t(g.indices[j + 16])]);
      const uint64_t x = uint64_t(g.indices[j]);
      if (x >= num_nodes) continue;
      double& sum = w[label[x]];
      if (sum == 0.0 && listed < num_nodes) first[listed++] = uint32_t(x);
      sum += double(g.data[j]);
    }
  }
  return listed;
}

// The gain of a move to each neighbouring community d other than c, in the
// order the row first reaches them: best and best_community follow the first
// of the highest. A community's sum in ntcw is reset at its first occurrence,
// so later occurrences, which find 0.0 there, change nothing.
struct move_candidates {
  double* w;
  const double* cw;
  double t, best;
  uint32_t best_community;
  void offer(uint32_t d) {
    const double v = w[d];
    if (v > 0.0) {
      w[d] = 0.0;
      const double delta = std::fma(-t, cw[d], v);
      if (delta > best) {
        best = delta;
        best_community = d;
      }
    }
  }
};

// Local move of u to the neighbouring community of the best gain; queues
// the neighbours left outside u's new community. True when u moved.
//
// At level 0 the row is read once for the sums (sum_by_label), each column
// checked there; the first column to reach each community goes to a list in
// refined_buffer, and the offers walk that list: positive weights make those
// exactly the occurrences a second walk of the row would act on. (Under
// rewritten weights a sum may return to 0.0 and list a community again;
// the list stops at num_nodes.) Inlined into the sweeps: with its two forms
// the function passes the compiler's limit, and a call per visit costs.
template <typename Index>
[[gnu::always_inline]] inline bool evaluate(run_state<Index>& st, const csr<Index>& g, uint32_t level,
                                            uint32_t num_nodes, uint32_t u) {
  uint32_t* const comm = st.communities.get();
  double* const w = st.ntcw.get();
  double* const cw = st.community_weights.get();
  const uint32_t c = comm[u];
  const double k = st.weighted_degrees[u];
  const double Kc = cw[c];
  uint64_t s, e;
  row_of(g, level, u, s, e);
  st.walked += e - s;
  const double t = k * st.scaled_resolution;
  uint32_t* const first = st.refined_buffer.get();
  const uint32_t listed = sum_by_label(g, level, s, e, comm, w, num_nodes, first);
  const double base = std::fma(t, k - Kc, w[c]);
  w[c] = 0.0;
  move_candidates m{w, cw, t, base, c};
  if (level > 0)
    for (uint64_t j = s; j < e; ++j) m.offer(comm[g.indices[j]]);
  else
    for (uint32_t q = 0; q < listed; ++q) m.offer(comm[first[q]]);
  if (!(m.best > base)) return false;
  const uint32_t to = m.best_community;
  comm[u] = to;
  cw[to] = cw[to] + k;
  cw[c] = cw[c] - k;
  for (uint64_t j = s; j < e; ++j) {
    const uint64_t x = uint64_t(g.indices[j]);
    if (x >= num_nodes) continue;
    if (comm[x] != to && !st.queued(uint32_t(x))) {
      st.set_bit(uint32_t(x));
      st.queue[st.tail & st.mask] = uint32_t(x);
      ++st.tail;
    }
  }
  return true;
}

// Every node once, in the shuffled order; any_moved tells whether one moved.
// False when a check point stops the run.
template <typename Index, typename Checks>
bool first_sweep(run_state<Index>& st, const csr<Index>& g, uint32_t level, uint32_t num_nodes,
                 Checks& checks, bool& any_moved) {
  st.tail = 0;
  const uint32_t* order = st.node_order.get();
  for (uint32_t i = 0; i < num_nodes; ++i) {
    if (i + 24 < num_nodes) prefetch_node(st, g, order[i + 24], 0);
    if (i + 16 < num_nodes) prefetch_node(st, g, order[i + 16], 1);
    if (i + 8 < num_nodes) prefetch_node(st, g, order[i + 8], 2);
    if (evaluate(st, g, level, num_nodes, order[i])) any_moved = true;
    if ((i & check_mask) == check_mask && checks.stop()) return false;
  }
  return true;
}

// The queued nodes until the ring is empty (status::done), a check point
// stops the run, or the walk passes its bound (status::unsettled).
template <typename Index, typename Checks>
status queue_phase(run_state<Index>& st, const csr<Index>& g, uint32_t level, uint32_t num_nodes,
                   Checks& checks) {
  uint32_t head = 0;
  st.walked = 0;
  const uint64_t bound = queue_sweeps * (uint64_t(g.indptr[num_nodes]) + num_nodes);
  while (head != st.tail) {
    if (st.walked > bound) return status::unsettled;
    if (uint32_t(st.tail - head) > 24) prefetch_node(st, g, st.queue[(head + 24) & st.mask], 0);
    if (uint32_t(st.tail - head) > 16) prefetch_node(st, g, st.queue[(head + 16) & st.mask], 1);
    if (uint32_t(st.tail - head) > 8) prefetch_node(st, g, st.queue[(head + 8) & st.mask], 2);
    const uint32_t u = st.queue[head & st.mask];
    st.clear_bit(u);
    evaluate(st, g, level, num_nodes, u);
    ++head;
    if ((head & check_mask) == check_mask && checks.stop()) return status::stopped;
  }
  return status::done;
}

}  // namespace
}  // namespace sorvel::leiden
