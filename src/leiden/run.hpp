// One run of the Leiden core: set-up, levels until a first sweep moves
// nothing, the read-out of each cell's community, then the final labels.
//
// Both entry points run this one template, over the index type and the
// check-point policy (checks.hpp), so a row of the multi-resolution result is
// bit for bit the single run at that resolution. A run owns all its arrays and
// its random stream; nothing is shared between runs but the read-only input
// and the stop flags.
#pragma once

#include <cstdint>
#include <new>
#include <string>

#include "core/binding.hpp"
#include "leiden/aggregate.hpp"
#include "leiden/labels.hpp"
#include "leiden/move.hpp"
#include "leiden/refine.hpp"
#include "leiden/state.hpp"

namespace sorvel::leiden {
namespace {

// Throws std::bad_alloc when an array cannot be had. `Checks` supplies stop()
// at check points and line(text) for progress lines; both return true to stop
// the run.
template <typename Index, typename Checks> class run {
 public:
  run(const csr<Index>& g, uint32_t num_cells, float resolution, uint64_t seed,
      uint32_t* final_communities, Checks& checks)
      : input_(g), n_(num_cells), resolution_(resolution), seed_(seed), final_(final_communities),
        checks_(checks) {}

  // The levels; at status::done final_communities holds each cell's community id.
  //
  // The levels end by themselves on an undirected graph, each level that moves
  // a node raising the quality the moves compare. A graph another thread
  // rewrote during level 0 is no longer undirected, nor is the graph
  // aggregated from it, and its levels may move nodes without end. As a guard,
  // the levels after the first (level 0 has its queue phase's bound) may walk
  // at most queue_sweeps times the entries and nodes of level 0 in all, each
  // counting its entries and nodes once for the first sweep and what its
  // queue phase walked; settling runs walk a few times level 0's.
  status cluster() {
    set_up(st_, input_, n_, resolution_, seed_);
    csr<Index> graph = input_;
    uint32_t num_nodes = n_;
    const uint64_t bound = queue_sweeps * (uint64_t(input_.indptr[n_]) + n_);
    uint64_t walked = 0;
    for (uint32_t level = 0;; ++level) {
      if (checks_.line([&] {
            return "Leiden iteration " + with_commas(level) + ", move phase: " +
                   with_commas(num_nodes) + " nodes";
          }))
        return status::stopped;
      shuffle(st_, num_nodes);
      bool any_moved = false;
      if (!first_sweep(st_, graph, level, num_nodes, checks_, any_moved)) return status::stopped;
      if (!any_moved) {
        if (level == 0) return status::all_singletons;
        break;
      }
      if (const status s = queue_phase(st_, graph, level, num_nodes, checks_); s != status::done) {
        if (s == status::unsettled) unsettled_level_ = level;
        return s;
      }
      if (level > 0) walked += uint64_t(graph.indptr[num_nodes]) + num_nodes + st_.walked;
      if (walked > bound) {
        unsettled_level_ = level;
        return status::endless;
      }
      if (checks_.line([&] { return "Leiden iteration " + with_commas(level) + ", refinement"; }))
        return status::stopped;
      if (!refine_and_aggregate(graph, level, num_nodes)) return status::stopped;
    }
    read_out();
    return status::done;
  }

  // The level whose queue phase passed its bound (status::unsettled), or at
  // which the levels passed theirs (status::endless).
  uint32_t unsettled_level() const { return unsettled_level_; }

  // Final labels from the read-out's community ids, in final_communities;
  // the run's ring and shuffle order serve as the scratch.
  label_outcome label(const uint32_t* neighbors, uint64_t k, uint32_t min_cluster_size) {
    return final_labels(final_, n_, neighbors, k, min_cluster_size, st_.node_order.get(),
                        st_.queue.get());
  }

 private:
  // Refinement, renumbering and aggregation; the aggregated graph replaces g.
  // At level 0 the cells' array holds the refined communities, so the cells
  // need no map there; later levels refine into a buffer of their own.
  bool refine_and_aggregate(csr<Index>& g, uint32_t level, uint32_t& num_nodes) {
    uint32_t* const refined = level == 0 ? final_ : st_.refined_buffer.get();
    uint32_t num_refined;
    if (!refine(st_, g, level, num_nodes, refined, checks_, num_refined)) return false;
    renumber(st_, level, num_nodes, refined, num_refined);
    if (checks_.line([&] { return "Leiden iteration " + with_commas(level) + ", aggregation"; }))
      return false;
    if (level > 0) map_cells(final_, n_, refined);
    group_members(st_, num_nodes, refined, num_refined);
    g = aggregate(st_, g, level, num_nodes, refined, num_refined);
    num_nodes = num_refined;
    return true;
  }

  // Each cell's node of the last level to that node's community.
  void read_out() {
    const uint32_t* const comm = st_.communities.get();
    for (uint32_t cell = 0; cell < n_; ++cell) final_[cell] = comm[final_[cell]];
  }

  const csr<Index> input_;
  const uint32_t n_;
  const float resolution_;
  const uint64_t seed_;
  uint32_t* const final_;
  Checks& checks_;

  run_state<Index> st_;
  uint32_t unsettled_level_ = 0;
};

// How a run and its labelling ended, as both entry points report it.
struct outcome {
  enum kind_t {
    labelled,
    too_large,       // labelling met a neighbour index of num_cells or more
    self_neighbor,   // labelling met a cell listed among its own neighbours
    stopped,         // a check point or a progress line stopped the run
    singletons,
    unsettled,
    endless,
    no_neighbors,    // a small community but no neighbour table
    unlabelled,
    no_memory,
  };
  kind_t kind;
  uint32_t where = 0;  // the level that did not settle, or the unlabelled cell
  uint32_t num_final_communities = 0;
  bool failed() const { return kind >= stopped; }
};

// Runs the core into final_communities (n entries) and labels the result.
template <typename Index, typename Checks>
outcome cluster_and_label(const csr<Index>& g, uint32_t n, float resolution, uint64_t seed,
                          uint32_t* final_communities, Checks& checks, const uint32_t* neighbors,
                          uint64_t k, uint32_t min_cluster_size) {
  try {
    run<Index, Checks> one(g, n, resolution, seed, final_communities, checks);
    switch (one.cluster()) {
      case status::stopped: return {outcome::stopped};
      case status::all_singletons: return {outcome::singletons};
      case status::unsettled: return {outcome::unsettled, one.unsettled_level()};
      case status::endless: return {outcome::endless, one.unsettled_level()};
      case status::done: break;
    }
    const label_outcome l = one.label(neighbors, k, min_cluster_size);
    switch (l.status) {
      case label_status::no_neighbors: return {outcome::no_neighbors};
      case label_status::unlabelled: return {outcome::unlabelled, l.cell};
      case label_status::too_large: return {outcome::too_large, 0, l.num_final_communities};
      case label_status::self_neighbor: return {outcome::self_neighbor, 0, l.num_final_communities};
      case label_status::labelled: break;
    }
    return {outcome::labelled, 0, l.num_final_communities};
  } catch (const std::bad_alloc&) {
    return {outcome::no_memory};
  }
}

}  // namespace
}  // namespace sorvel::leiden
