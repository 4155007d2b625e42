// leiden: Leiden community detection on a cell graph, at one resolution on
// the calling thread (`leiden`) or at many resolutions at once, one whole run
// per worker thread (`leiden_multiresolution`), followed by final labels in
// which communities smaller than `min_cluster_size` are dissolved into
// neighboring ones through the nearest-neighbor table.
//
// The stages live in leiden/: a run's arrays and set-up (state.hpp), local
// moving (move.hpp), refinement (refine.hpp), aggregation (aggregate.hpp),
// the driver over the levels (run.hpp), final labels (labels.hpp), the graph
// check (graph_check.hpp), check points (checks.hpp), failure texts
// (messages.hpp) and the multi-resolution region (multiresolution.hpp). This
// file holds the bindings and the module's start-up.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/interrupt.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "core/startup.hpp"
#include "leiden/checks.hpp"
#include "leiden/graph_check.hpp"
#include "leiden/messages.hpp"
#include "leiden/multiresolution.hpp"
#include "leiden/run.hpp"
#include "leiden/state.hpp"

namespace sorvel::leiden {
namespace {

constexpr auto leiden_sig =
    make_signature("leiden", "data", "indices", "indptr", "neighbors", "final_communities",
                   "resolution", "min_cluster_size", "seed", "verbose");

template <typename Index>
PyObject* leiden(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  // The graph is only read, but it is requested writable, as callers expect.
  array<float> data;
  array<Index> indices, indptr;
  nullable<array<const uint32_t, 2>> neighbors;
  array<uint32_t> final_communities;
  double resolution_arg;
  uint32_t min_cluster_size;
  uint64_t seed;
  bool verbose;
  if (!bind(leiden_sig, args, nargsf, kwnames, data, indices, indptr, neighbors,
            final_communities, resolution_arg, min_cluster_size, seed, verbose))
    return nullptr;
  const float resolution = float(resolution_arg);
  if (indptr.size() == 1) return null_array();
  // The offsets as the check read them; the run takes its rows from this copy.
  scratch<Index> offsets;
  if (!check_graph<Index>(data, indices, indptr, offsets)) return nullptr;
  const uint64_t num_cells = indptr.size() - 1;
  if (!holds(final_communities, num_cells, "final_communities", "len(indptr) - 1")) return nullptr;
  if (!neighbors.none && !holds(neighbors.a, num_cells, "neighbors", "len(indptr) - 1"))
    return nullptr;
  if (!run_fits<Index>(1, num_cells, uint64_t(offsets[num_cells]))) return nullptr;
  const csr<Index> g{data.data(), indices.data(), offsets.data()};

  const uint32_t n = uint32_t(num_cells);
  const uint64_t k = neighbors.a.shape(1);
  // The run works in storage of its own; final_communities is written once
  // the call has a result, so a call that raises leaves it as it was.
  std::unique_ptr<uint32_t[]> labels;
  if (!allocated([&] { labels = uninit<uint32_t>(n); })) return nullptr;
  signal_checks checks{verbose};
  const outcome o = cluster_and_label(g, n, resolution, seed, labels.get(), checks,
                                      neighbors.none ? nullptr : neighbors.a.data(), k,
                                      min_cluster_size);
  if (o.failed()) return raise_failure(o, k, min_cluster_size, resolution);
  std::copy_n(labels.get(), n, final_communities.data());
  return Py_BuildValue("(kOO)", (unsigned long)o.num_final_communities,
                       o.kind == outcome::too_large ? Py_True : Py_False,
                       o.kind == outcome::self_neighbor ? Py_True : Py_False);
}

constexpr auto leiden_multiresolution_sig = make_signature(
    "leiden_multiresolution", "data", "indices", "indptr", "neighbors", "final_communities",
    "num_final_communities", "resolutions", "min_cluster_size", "seed", "num_threads");

template <typename Index>
PyObject* leiden_multiresolution(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<float> data;
  array<Index> indices, indptr;
  nullable<array<const uint32_t, 2>> neighbors;
  array<uint32_t, 2> final_communities;
  array<uint32_t> num_final_communities;
  array<const float> resolutions;
  uint32_t min_cluster_size, num_threads;
  uint64_t seed;
  if (!bind(leiden_multiresolution_sig, args, nargsf, kwnames, data, indices, indptr, neighbors,
            final_communities, num_final_communities, resolutions, min_cluster_size, seed,
            num_threads))
    return nullptr;
  if (resolutions.size() > UINT32_MAX) return value_error("resolutions has too many entries");
  const uint32_t num_resolutions = uint32_t(resolutions.size());
  uint64_t num_cells = 0;
  // The offsets as the check read them; the runs take their rows from this copy.
  scratch<Index> offsets;
  if (num_resolutions > 0) {
    if (!check_graph<Index>(data, indices, indptr, offsets)) return nullptr;
    num_cells = indptr.size() - 1;
    if (!holds(final_communities, num_resolutions, "final_communities", "len(resolutions) rows") ||
        !holds(num_final_communities, num_resolutions, "num_final_communities", "len(resolutions)"))
      return nullptr;
    if (final_communities.shape(1) < num_cells)
      return value_error("final_communities has rows shorter than len(indptr) - 1");
    if (!neighbors.none && !holds(neighbors.a, num_cells, "neighbors", "len(indptr) - 1"))
      return nullptr;
  }
  const resolution_runs<Index> in{{data.data(), indices.data(), offsets.data()},
                                  uint32_t(num_cells),
                                  resolutions.data(),
                                  seed,
                                  neighbors.none ? nullptr : neighbors.a.data(),
                                  neighbors.a.shape(1),
                                  min_cluster_size,
                                  final_communities.data(),
                                  final_communities.shape(1),
                                  num_final_communities.data()};
  // Threads beyond the resolutions would get no work: no more shares than resolutions.
  const uint32_t T = std::min(num_threads ? num_threads : default_team(), std::max(num_resolutions, 1u));
  // Every thread running at once holds one run's arrays.
  if (num_resolutions > 0 &&
      !run_fits<Index>(std::min(T, team_request(T)), num_cells, uint64_t(offsets[num_cells])))
    return nullptr;

  label_flags flags;
  first_failure failure;
  interrupt_watch watch;
  if (!watch.start()) return nullptr;
  {
    nogil unlocked;
    if (num_resolutions > 0) run_resolutions(in, num_resolutions, T, watch, failure, flags);
  }
  if (!watch.stop()) return nullptr;
  if (failure.failed()) return failure.raise(resolutions, in.k, min_cluster_size);
  return Py_BuildValue("(OO)", flags.too_large.load() ? Py_True : Py_False,
                       flags.self_neighbors.load() ? Py_True : Py_False);
}

// ---------------------------------------------------------------------------
// Start-up.

// Variant names spell the index type of indices and indptr.
struct index_qualname {
  template <typename Index> std::string operator()(const char* name) const {
    const std::string t = std::string(c_type_name<Index>()) + "[::1]";
    return std::string(name) + "[" + t + "," + t + "]";
  }
};

bool exec(PyObject* module) {
  if (!bind_kernelkit({request("srand", srand_fn), request("randint", randint_fn)})) return false;
  if (!import_interrupt_names(module)) return false;
  const bool ok =
      add_generic<index_types>(
          module, leiden_sig, {probe_decl{1}},
          []<typename I>() -> impl_t { return &leiden<I>; }, index_qualname{}) &&
      add_generic<index_types>(
          module, leiden_multiresolution_sig, {probe_decl{1}},
          []<typename I>() -> impl_t { return &leiden_multiresolution<I>; }, index_qualname{});
  return ok && add_test_table(module);
}

}  // namespace
}  // namespace sorvel::leiden

PyMODINIT_FUNC PyInit_leiden() { return sorvel::module_init("leiden", sorvel::leiden::exec); }
