// doublets: co-expression doublet detection. Genes whose detection rate is
// closest to one half are chosen; for every pair of them the cells that
// detect exactly one of the two are counted and compared with a binomial
// model of independent detection; a cell scores high when it carries pairs
// that are normally exclusive. Artificial doublets simulated from random cell
// pairs give the threshold at which cells are called doublets.
//
// The stages live in doublets/*.hpp: genes (gene choice), pairs (exclusive
// counts, pair statistics), scores, simulate and call. This file binds their
// arguments, checks sizes against each other and registers the functions.
//
// Pair tables are read and written at [min(g, h)][max(g, h)] and a repeated
// gene pairs with nothing, so a row that is not sorted never touches the
// triangle the other functions leave unset. Every count is an exact integer
// and every score one thread's fixed sequence of float32 operations, so
// results are the same for every thread count.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "core/startup.hpp"
#include "doublets/call.hpp"
#include "doublets/genes.hpp"
#include "doublets/pairs.hpp"
#include "doublets/scores.hpp"
#include "doublets/simulate.hpp"

namespace sorvel::doublets {
namespace {

// ---------------------------------------------------------------------------
// Gene pairs.

constexpr auto compute_obs_sig =
    make_signature("compute_obs", "detection_counts", "indices", "indptr", "obs", "num_threads");

template <typename Index>
PyObject* compute_obs(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const uint32_t> detection_counts;
  array<const Index> indices, indptr;
  array<uint32_t, 2> obs;
  uint32_t num_threads;
  if (!bind(compute_obs_sig, args, nargsf, kwnames, detection_counts, indices, indptr, obs,
            num_threads))
    return nullptr;

  const uint32_t K = uint32_t(detection_counts.size());
  uint64_t nnz;
  if (!check_compressed(indptr, no_array, indices.size(), nnz)) return nullptr;
  if (!holds_square(obs, K, "obs")) return nullptr;
  if (!exclusive_counts(detection_counts.data(), K, indices.data(), indptr.data(),
                        indptr.size() - 1, nnz, obs.data(), obs.shape(1), num_threads))
    return nullptr;
  Py_RETURN_NONE;
}

constexpr auto compute_S_sig =
    make_signature("compute_S", "obs", "detection_counts", "num_cells", "S", "num_threads");

PyObject* compute_S(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const uint32_t, 2> obs;
  array<const uint32_t> detection_counts;
  uint64_t num_cells;
  array<float, 2> S;
  uint32_t num_threads;
  if (!bind(compute_S_sig, args, nargsf, kwnames, obs, detection_counts, num_cells, S,
            num_threads))
    return nullptr;

  const uint32_t G = uint32_t(detection_counts.size());
  if (!holds_square(obs, G, "obs") || !holds_square(S, G, "S")) return nullptr;
  const uint64_t N = num_cells;
  fill_pair_statistics({obs.data(), obs.shape(1), detection_counts.data(), G, N,
                        1.0 / double(N * N), S.data(), S.shape(1)},
                       num_threads);
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Co-expression scores.

constexpr auto compute_cxds_sig =
    make_signature("compute_cxds", "indices", "indptr", "S", "cxds_scores", "num_threads");

template <typename Index>
PyObject* compute_cxds(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Index> indices, indptr;
  array<const float, 2> S;
  array<float> cxds_scores;
  uint32_t num_threads;
  if (!bind(compute_cxds_sig, args, nargsf, kwnames, indices, indptr, S, cxds_scores, num_threads))
    return nullptr;

  uint64_t nnz;
  if (!check_compressed(indptr, no_array, indices.size(), nnz)) return nullptr;
  const uint64_t N = indptr.size() - 1;
  if (!holds(cxds_scores, N, "cxds_scores", "len(indptr) - 1")) return nullptr;
  // Scores go to the call's own scratch and reach cxds_scores only when no
  // row was faulty: a refused call leaves it as it was. The copy costs far
  // less than a checking pass over the rows would.
  scratch<float, pages::huge> own;
  if (!own.allocate(N)) return nullptr;
  const uint64_t G = std::min(S.size(), S.shape(1));
  scratch<Index> row_copies;  // each running thread's copy of the row it scores
  if (!row_copies.allocate(uint64_t(scoring_threads(num_threads, N)) * G)) return nullptr;
  pattern_faults f;
  score_cells(indices.data(), {indptr.data(), indptr.size()}, nnz, S.data(), G, S.shape(1),
              own.data(), num_threads, f, row_copies.data());
  if (f.any())
    return raise_faults(f, "indices holds a gene outside the rows and columns of S",
                        "indices holds a row longer than the rows and columns of S, which "
                        "repeats a gene");
  if (N > 0) std::memcpy(cxds_scores.data(), own.data(), size_t(N) * sizeof(float));
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Doublet simulation.

constexpr auto max_nnz_sig =
    make_signature("get_simulated_doublets_max_nnz", "indptr", "num_cells", "seed");

template <typename Index>
PyObject* get_simulated_doublets_max_nnz(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Index> indptr;
  uint64_t num_cells, seed;
  if (!bind(max_nnz_sig, args, nargsf, kwnames, indptr, num_cells, seed)) return nullptr;
  if (!parents_fit(num_cells, indptr.size())) return nullptr;
  if (!parent_rows_fit(indptr.data(), num_cells, UINT64_MAX, "indptr holds a negative offset"))
    return nullptr;
  const uint64_t max_nnz = draw_parents(indptr.data(), uint32_t(num_cells), seed, nullptr);
  if (max_nnz == UINT64_MAX) {
    PyErr_SetString(PyExc_OverflowError, "the parents hold 2^64 or more entries in all");
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(max_nnz);
}

constexpr auto simulate_doublets_sig =
    make_signature("simulate_doublets", "data", "indices", "indptr", "sim_indices", "sim_indptr",
                   "num_cells", "seed");

template <typename Value, typename Index>
PyObject* simulate_doublets(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Value> data;
  array<const Index> indices, indptr;
  array<Index> sim_indices, sim_indptr;
  uint64_t num_cells, seed;
  if (!bind(simulate_doublets_sig, args, nargsf, kwnames, data, indices, indptr, sim_indices,
            sim_indptr, num_cells, seed))
    return nullptr;

  if (!parents_fit(num_cells, indptr.size())) return nullptr;
  if (!holds(sim_indptr, num_cells + 1, "sim_indptr", "num_cells + 1")) return nullptr;
  // The offsets of every row a parent can be drawn from, copied once and
  // checked before anything is written: the merge reads only the copy.
  scratch<Index> offsets;
  if (num_cells > 0) {
    uint64_t nnz;
    if (!check_compressed(indptr, data.size(), indices.size(), nnz)) return nullptr;
    if (!offsets.allocate(num_cells + 1)) return nullptr;
    std::copy_n(indptr.data(), num_cells + 1, offsets.data());
    if (!parent_rows_fit(offsets.data(), num_cells, nnz,
                         "indptr holds an offset outside data or indices"))
      return nullptr;
  }
  if (!simulate_doublets_into(data.data(), indices.data(), offsets.data(), sim_indices.data(),
                              sim_indices.size(), sim_indptr.data(), uint32_t(num_cells), seed))
    return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Doublet calling.

constexpr auto call_doublets_sig =
    make_signature("call_doublets", "cxds_scores", "median_cxds_score_sim", "batch_indices",
                   "doublet_indices", "singlets", "doublet_scores", "doublet_fraction",
                   "num_threads");

PyObject* call_doublets(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const float> cxds_scores;
  float median;
  array<const uint32_t> batch_indices;
  array<uint32_t> doublet_indices;
  array<char> singlets;
  array<float> doublet_scores;
  float doublet_fraction;
  uint32_t num_threads;
  if (!bind(call_doublets_sig, args, nargsf, kwnames, cxds_scores, median, batch_indices,
            doublet_indices, singlets, doublet_scores, doublet_fraction, num_threads))
    return nullptr;

  const uint64_t N = cxds_scores.size();
  const bool threshold_mode = std::isnan(doublet_fraction) || doublet_fraction == -1.0f;
  if (!threshold_mode && !(doublet_fraction >= 0.0f && doublet_fraction <= 1.0f))
    return value_error("doublet_fraction must lie in [0, 1], or be -1");
  if (N > UINT32_MAX) return value_error("cxds_scores holds 2^32 or more cells");
  const bool batched = batch_indices.size() != 0;
  const bool copy_scores = batched && doublet_scores.size() != 0;
  if (!threshold_mode && !holds(doublet_indices, N, "doublet_indices", "cxds_scores"))
    return nullptr;
  scratch<uint32_t> batch;  // batch_indices as checked
  if (batched) {
    if (!holds(batch_indices, N, "batch_indices", "cxds_scores")) return nullptr;
    if (!batch.allocate(N)) return nullptr;
    if (!batches_fit(batch_indices.data(), N, singlets.size(), copy_scores, doublet_scores.size(),
                     batch.data()))
      return nullptr;
  } else if (!holds(singlets, N, "singlets", "cxds_scores")) {
    return nullptr;
  }

  const call_targets targets{cxds_scores.data(),
                             N,
                             batched ? batch.data() : nullptr,
                             singlets.data(),
                             copy_scores ? doublet_scores.data() : nullptr,
                             num_threads};
  if (threshold_mode) {
    call_by_threshold(targets, median);
  } else {
    scratch<ranked_cell> cells;
    if (!cells.allocate(N)) return nullptr;
    call_by_fraction(targets, num_doublets_of(N, doublet_fraction), cells.data(),
                     doublet_indices.data());
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Gene choice.

constexpr auto get_varigenes_sig =
    make_signature("get_varigenes", "all_detection_counts", "detection_counts", "varigenes",
                   "distances", "num_cells", "num_total_genes", "num_genes");

PyObject* get_varigenes(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  // All four arrays are requested writable, the input counts too.
  array<uint32_t> all_detection_counts, detection_counts, varigenes;
  array<float> distances;
  uint64_t num_cells;
  uint32_t num_total_genes, num_genes;
  if (!bind(get_varigenes_sig, args, nargsf, kwnames, all_detection_counts, detection_counts,
            varigenes, distances, num_cells, num_total_genes, num_genes))
    return nullptr;

  const uint32_t G = num_total_genes, K = num_genes;
  if (num_cells == 0) return value_error("num_cells must be at least 1");
  if (K == 0) return value_error("num_genes must be at least 1");
  if (K > G) return value_error("num_genes exceeds num_total_genes");
  if (!holds(all_detection_counts, G, "all_detection_counts", "num_total_genes") ||
      !holds(detection_counts, K, "detection_counts", "num_genes") ||
      !holds(varigenes, K, "varigenes", "num_genes") ||
      !holds(distances, K, "distances", "num_genes"))
    return nullptr;
  // The heap lives in the call's own storage and reaches varigenes and
  // distances whole at the end: what is written there is never read back as
  // a gene number.
  scratch<uint32_t> genes;
  scratch<float> keys;
  if (!genes.allocate(K) || !keys.allocate(K)) return nullptr;
  const uint32_t* counts = all_detection_counts.data();
  const uint32_t n = choose_genes(counts, G, num_cells, K, genes.data(), keys.data());
  std::copy_n(genes.data(), K, varigenes.data());
  std::copy_n(keys.data(), K, distances.data());
  if (n == 0) return value_error("all genes are present in either 0% or 100% of cells");
  for (uint32_t i = 0; i < n; ++i) detection_counts[i] = counts[genes[i]];
  return PyLong_FromUnsignedLong(n);
}

// ---------------------------------------------------------------------------
// Start-up.

bool exec(PyObject* module) {
  if (!bind_kernelkit({request("get_thread_offset_int32", bound::get_thread_offset_int32),
                       request("get_thread_offset_int64", bound::get_thread_offset_int64),
                       request("srand", bound::srand), request("rand", bound::rand),
                       request("randint", bound::randint),
                       request("max_heap_pop", bound::max_heap_pop),
                       request("max_heap_replace_top", bound::max_heap_replace_top)}))
    return false;
  const std::array<probe_decl, 1> first{probe_decl{0}};
  return add_function(module, get_varigenes_sig, &get_varigenes) &&
         add_generic<index_types>(module, compute_obs_sig, {probe_decl{1}},
                                  []<typename I>() -> impl_t { return &compute_obs<I>; }) &&
         add_function(module, compute_S_sig, &compute_S) &&
         add_generic<index_types>(module, compute_cxds_sig, first,
                                  []<typename I>() -> impl_t { return &compute_cxds<I>; }) &&
         add_generic<index_types>(
             module, max_nnz_sig, first,
             []<typename I>() -> impl_t { return &get_simulated_doublets_max_nnz<I>; }) &&
         add_generic<value_types, index_types>(
             module, simulate_doublets_sig, {probe_decl{0}, probe_decl{1}},
             []<typename V, typename I>() -> impl_t { return &simulate_doublets<V, I>; }) &&
         add_function(module, call_doublets_sig, &call_doublets);
}

}  // namespace
}  // namespace sorvel::doublets

PyMODINIT_FUNC PyInit_doublets() { return sorvel::module_init("doublets", sorvel::doublets::exec); }
