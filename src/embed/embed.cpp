// embed: two-dimensional layouts of the cells. PaCMAP and LocalMAP from
// principal components and a nearest-neighbour table, and UMAP's fuzzy
// weights and layout optimisation.
//
// The stages live in embed/: the PaCMAP and LocalMAP runs and their checks
// (pacmap.hpp), pair construction (pairs.hpp), the per-cell pair lists and the
// optimisation (optimize.hpp) and UMAP (umap.hpp). This file holds the
// bindings, which check every argument against the others before any output
// is written, and the module's start-up.
#include <algorithm>
#include <array>
#include <cstdint>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"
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

// Copies the vertex indices into `out`; true if every one lies in [0, n).
template <typename Index>
bool copy_vertices(const Index* v, uint64_t count, uint64_t n, uint32_t* out) {
  bool ok = true;
  for (uint64_t i = 0; i < count; ++i) {
    const Index x = v[i];
    ok &= x >= 0 && uint64_t(x) < n;
    out[i] = uint32_t(x);
  }
  return ok;
}

// The vertices of the m edges copied into the call's own `heads` and `tails`
// and checked in the same pass; false with ValueError set. The epochs take
// rows from the copies only: another thread may write the caller's arrays
// while they run. A layout that runs in parallel copies in shares of at
// least 2^16 edges, with the lock released.
template <typename Index>
bool copy_edges(const Index* head, const Index* tail, uint64_t m, uint32_t n,
                uint32_t num_threads, uint32_t* heads, uint32_t* tails) {
  const uint64_t most = std::max<uint64_t>(1, m >> 16);
  const uint32_t T = num_threads == 1 ? 1
                     : uint32_t(std::min<uint64_t>(num_threads == 0 ? default_team() : num_threads,
                                                   most));
  shared_flag bad_head, bad_tail;
  {
    nogil unlocked(T >= 2);
    run_shares(T, [&](uint32_t t) {
      const chunk c = chunk_range(m, T, t);
      if (!copy_vertices(head + c.lo, c.hi - c.lo, n, heads + c.lo)) bad_head.set();
      if (!copy_vertices(tail + c.lo, c.hi - c.lo, n, tails + c.lo)) bad_tail.set();
    });
  }
  if (bad_head.is_set())
    return value_error("head holds a vertex index that is not a row of embedding");
  if (bad_tail.is_set())
    return value_error("tail holds a vertex index that is not a row of embedding");
  return true;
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
  // The heads, then the tails, on huge pages: the first touch of fresh small
  // pages would cost more than the copy.
  scratch<uint32_t, pages::huge> vertices;
  if (!vertices.allocate(2 * num_edges)) return nullptr;
  uint32_t* const heads = vertices.data();
  uint32_t* const tails = heads + num_edges;
  if (!copy_edges(head.data(), tail.data(), num_edges, num_vertices, s.num_threads, heads, tails))
    return nullptr;
  // One point that is NaN or infinite spreads to every point it meets.
  if (!layout_finite(embedding.data(), embedding.shape(1), num_vertices))
    return value_error("embedding holds a value that is NaN or infinite");
  if (!umap_layout(embedding.data(), embedding.shape(1), num_vertices, heads, tails,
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
