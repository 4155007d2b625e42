// embed: two-dimensional layouts of the cells. PaCMAP and LocalMAP from
// principal components and a nearest-neighbour table, and UMAP's fuzzy
// weights and layout optimisation.
//
// The stages live in embed/: the PaCMAP and LocalMAP runs and their checks
// (pacmap.hpp), pair construction (pairs.hpp), the per-cell pair lists and the
// optimisation (optimize.hpp) and UMAP (umap.hpp). This file holds the
// bindings, which check every argument against the others before any output
// is written, and the module's start-up.
#include <array>
#include <cstdint>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/interrupt.hpp"
#include "core/startup.hpp"
#include "embed/pacmap.hpp"
#include "embed/random.hpp"
#include "embed/umap.hpp"

namespace sorvel::embed {
namespace {

// ---------------------------------------------------------------------------
// pacmap and localmap

#define SORVEL_PACMAP_PARAMS                                                                    \
  "PCs", "embedding", "momentum", "velocity", "gradients", "total_distances", "neighbor_pairs", \
      "mid_near_pairs", "further_pairs", "neighbor_pair_indices", "neighbor_pair_indptr",      \
      "mid_near_pair_indices", "mid_near_pair_indptr", "further_pair_indices",                 \
      "further_pair_indptr", "neighbors", "distances", "num_neighbors", "num_extra_neighbors",  \
      "num_mid_near_pairs", "num_further_pairs", "num_phase_1_iterations",                     \
      "num_phase_2_iterations", "num_phase_3_iterations", "learning_rate"
constexpr auto pacmap_sig = make_signature("pacmap", SORVEL_PACMAP_PARAMS, "seed", "match_parallel",
                                           "neighbors_key", "num_threads");
constexpr auto localmap_sig =
    make_signature("localmap", SORVEL_PACMAP_PARAMS, "max_distance", "seed", "match_parallel",
                   "neighbors_key", "num_threads");
#undef SORVEL_PACMAP_PARAMS
constexpr size_t num_array_params = 17;

// The array parameters come first; the higher layer always passes arrays, so
// None (which binds as an empty array) is refused rather than guessed at.
template <size_t N>
bool no_none_arrays(const signature<N>& sig, PyObject* const* args, size_t nargsf,
                    PyObject* kwnames) {
  std::array<PyObject*, N> a;
  if (!collect(sig, args, nargsf, kwnames, a)) return false;
  for (size_t i = 0; i < num_array_params; ++i)
    if (a[i] == Py_None) {
      PyErr_Format(PyExc_ValueError, "%s must be an array, not None", sig.params[i]);
      return false;
    }
  return true;
}

inline bool text_or_none(PyObject* key) {
  return exact_or_none(key, PyUnicode_Type, "neighbors_key");
}

PyObject* pacmap(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  pacmap_args A;
  if (!bind(pacmap_sig, args, nargsf, kwnames, A.PCs, A.embedding, A.momentum, A.velocity,
            A.gradients, A.total_distances, A.neighbor_pairs, A.mid_near_pairs, A.further_pairs,
            A.neighbor_pair_indices, A.neighbor_pair_indptr, A.mid_near_pair_indices,
            A.mid_near_pair_indptr, A.further_pair_indices, A.further_pair_indptr, A.neighbors,
            A.distances, A.num_neighbors, A.num_extra_neighbors, A.num_mid_near_pairs,
            A.num_further_pairs, A.num_phase_1_iterations, A.num_phase_2_iterations,
            A.num_phase_3_iterations, A.learning_rate, A.seed, A.match_parallel, A.neighbors_key,
            A.num_threads))
    return nullptr;
  if (!text_or_none(A.neighbors_key) || !no_none_arrays(pacmap_sig, args, nargsf, kwnames))
    return nullptr;
  return run_pacmap(A, false, "pacmap");
}

PyObject* localmap(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  pacmap_args A;
  if (!bind(localmap_sig, args, nargsf, kwnames, A.PCs, A.embedding, A.momentum, A.velocity,
            A.gradients, A.total_distances, A.neighbor_pairs, A.mid_near_pairs, A.further_pairs,
            A.neighbor_pair_indices, A.neighbor_pair_indptr, A.mid_near_pair_indices,
            A.mid_near_pair_indptr, A.further_pair_indices, A.further_pair_indptr, A.neighbors,
            A.distances, A.num_neighbors, A.num_extra_neighbors, A.num_mid_near_pairs,
            A.num_further_pairs, A.num_phase_1_iterations, A.num_phase_2_iterations,
            A.num_phase_3_iterations, A.learning_rate, A.max_distance, A.seed, A.match_parallel,
            A.neighbors_key, A.num_threads))
    return nullptr;
  if (!text_or_none(A.neighbors_key) || !no_none_arrays(localmap_sig, args, nargsf, kwnames))
    return nullptr;
  return run_pacmap(A, true, "localmap");
}

// ---------------------------------------------------------------------------
// umap_fuzzy_weights

constexpr auto umap_fuzzy_weights_sig =
    make_signature("umap_fuzzy_weights", "distances", "data", "num_threads");

PyObject* umap_fuzzy_weights(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const float, 2> distances;
  array<float> data;
  uint32_t num_threads;
  if (!bind(umap_fuzzy_weights_sig, args, nargsf, kwnames, distances, data, num_threads))
    return nullptr;
  const uint64_t N = distances.shape(0), K = distances.shape(1);
  if (N > UINT32_MAX || K > UINT32_MAX)
    return value_error("distances has more than 2^32 - 1 rows or columns");
  if (!holds(data, N * K, "data", "distances.shape[0] * distances.shape[1]")) return nullptr;
  if (!fuzzy_weights(distances.data(), N, uint32_t(K), num_threads, data.data()))
    return value_error("distances holds a value that is NaN or infinite");
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// umap_optimize

constexpr auto umap_optimize_sig =
    make_signature("umap_optimize", "embedding", "head", "tail", "weights", "num_iterations", "a",
                   "b", "gamma", "initial_alpha", "negative_sample_rate", "seed", "num_threads");

// True if every vertex index lies in [0, n).
template <typename Index> bool all_vertices(const Index* v, uint64_t count, uint64_t n) {
  bool ok = true;
  for (uint64_t i = 0; i < count; ++i) ok &= v[i] >= 0 && uint64_t(v[i]) < n;
  return ok;
}

template <typename Index>
PyObject* umap_optimize(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<float, 2> embedding;
  array<const Index> head, tail;
  array<const float> weights;
  umap_settings s;
  if (!bind(umap_optimize_sig, args, nargsf, kwnames, embedding, head, tail, weights,
            s.num_iterations, s.a, s.b, s.gamma, s.initial_alpha, s.negative_sample_rate, s.seed,
            s.num_threads))
    return nullptr;
  if (embedding.shape(0) == 0) return null_array();
  if (embedding.shape(0) > UINT32_MAX) return value_error("embedding has more than 2^32 - 1 rows");
  if (embedding.shape(1) < 2) return value_error("embedding must have at least 2 columns");
  if (head.size() > UINT32_MAX) return value_error("head has more than 2^32 - 1 edges");
  const uint32_t num_vertices = uint32_t(embedding.shape(0));
  const uint64_t num_edges = head.size();
  if (!holds(tail, num_edges, "tail", "head") || !holds(weights, num_edges, "weights", "head"))
    return nullptr;
  if (!all_vertices(head.data(), num_edges, num_vertices))
    return value_error("head holds a vertex index that is not a row of embedding");
  if (!all_vertices(tail.data(), num_edges, num_vertices))
    return value_error("tail holds a vertex index that is not a row of embedding");
  // One point that is NaN or infinite spreads to every point it meets.
  if (!layout_finite(embedding.data(), embedding.shape(1), num_vertices))
    return value_error("embedding holds a value that is NaN or infinite");
  if (!umap_layout(embedding.data(), embedding.shape(1), num_vertices, head.data(), tail.data(),
                   weights.data(), num_edges, s))
    return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Start-up.

bool exec(PyObject* module) {
  if (!bind_random() || !import_interrupt_names(module)) return false;
  return add_function(module, pacmap_sig, &pacmap) && add_function(module, localmap_sig, &localmap) &&
         add_function(module, umap_fuzzy_weights_sig, &umap_fuzzy_weights) &&
         add_generic<index_types>(module, umap_optimize_sig, {probe_decl{1}},
                                  []<typename I>() -> impl_t { return &umap_optimize<I>; });
}

}  // namespace
}  // namespace sorvel::embed

PyMODINIT_FUNC PyInit_embed() { return sorvel::module_init("embed", sorvel::embed::exec); }
