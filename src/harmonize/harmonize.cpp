// harmonize: Harmony batch correction of principal components, label transfer
// by a majority vote over nearest reference neighbours, and scaling of rows to
// unit length.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include <dlfcn.h>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "core/startup.hpp"
#include "harmonize/harmony.hpp"

namespace sorvel::harmonize {
namespace {

// Bound for import only: harmony counts its batches from its own slab counts.
native_fn<natives::bin_count_nogil_t<int32_t>> bin_count_nogil_int32;
native_fn<natives::bin_count_nogil_t<uint32_t>> bin_count_nogil_uint32;
native_fn<natives::bin_count_nogil_t<int64_t>> bin_count_nogil_int64;
native_fn<natives::bin_count_nogil_t<uint64_t>> bin_count_nogil_uint64;

// ---------------------------------------------------------------------------
// Label transfer. Each cell's vote touches only the counters of its own
// neighbours' types, and resets just those, so a cell costs O(num_neighbors)
// whatever the number of types.

struct vote_table {
  const uint32_t* neighbors;
  uint64_t num_neighbors;
  const uint32_t* types;      // type of every reference cell
  const uint32_t* codes;      // null: the types are the codes; else the ascending codes they index
  uint64_t num_reference;
  uint32_t num_types;
  float inv_num_neighbors;
  uint32_t* cell_types;
  float* confidences;
  uint32_t* next_types;       // null: no runner-up
  float* next_confidences;

  // Cells [lo, hi), with `counts` (a zero for every code present, left zeroed) and
  // `row_types` (num_neighbors entries). The caller has checked every neighbour
  // index against the reference before the first vote; the clamp only keeps a
  // table changed meanwhile by another thread inside the reference.
  uint32_t code(uint32_t type) const { return codes ? codes[type] : type; }

  void vote(uint64_t lo, uint64_t hi, uint32_t* counts, uint32_t* row_types) const {
    const uint64_t k = num_neighbors;
    const uint32_t last = uint32_t(num_reference - 1);
    for (uint64_t i = lo; i < hi; ++i) {
      const uint32_t* row = neighbors + i * k;
      for (uint64_t j = 0; j < k; ++j) row_types[j] = types[std::min(row[j], last)];
      for (uint64_t j = 0; j < k; ++j) ++counts[row_types[j]];
      // The most votes, the lowest code on ties.
      uint32_t best = row_types[0], best_count = counts[best];
      for (uint64_t j = 1; j < k; ++j) {
        const uint32_t t = row_types[j], c = counts[t];
        if (c > best_count || (c == best_count && t < best)) best = t, best_count = c;
      }
      const uint32_t best_code = code(best);
      cell_types[i] = best_code;
      confidences[i] = float(best_count) * inv_num_neighbors;
      if (next_types) {
        // Among the other types; with no votes for any, the lowest other code.
        // With a single type there is no other: type 0 with no votes. Any type
        // with votes displaces that default, so the ties compared are between
        // types that have votes.
        uint32_t second = 0, second_count = 0;
        for (uint64_t j = 0; j < k; ++j) {
          const uint32_t t = row_types[j], c = counts[t];
          if (t == best) continue;
          if (c > second_count || (c == second_count && t < second)) second = t, second_count = c;
        }
        next_types[i] = second_count ? code(second) : (best_code == 0 && num_types > 1) ? 1 : 0;
        next_confidences[i] = float(second_count) * inv_num_neighbors;
      }
      for (uint64_t j = 0; j < k; ++j) counts[row_types[j]] = 0;
    }
  }
};

constexpr auto label_transfer_sig = make_signature(
    "label_transfer", "neighbors", "original_cell_type_column", "num_cell_types", "cell_types",
    "confidences", "next_best_cell_types", "next_best_confidences", "num_threads");

constexpr const char* null_view = "Cannot create threadpar.array from NULL pointer";

// The largest of n entries (0 for none); an integer reduction that vectorises.
inline uint32_t largest(const uint32_t* x, uint64_t n) {
  uint32_t top = 0;
  for (uint64_t i = 0; i < n; ++i) top = std::max(top, x[i]);
  return top;
}

constexpr const char* outside_reference =
    "neighbors holds an index outside [0, len(original_cell_type_column))";

PyObject* label_transfer(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const uint32_t, 2> neighbors;
  array<const uint32_t> original_cell_type_column;
  uint32_t num_cell_types, num_threads;
  array<uint32_t> cell_types;
  array<float> confidences;
  nullable<array<uint32_t>> next_best_cell_types;
  nullable<array<float>> next_best_confidences;
  if (!bind(label_transfer_sig, args, nargsf, kwnames, neighbors, original_cell_type_column,
            num_cell_types, cell_types, confidences, next_best_cell_types, next_best_confidences,
            num_threads))
    return nullptr;

  if (num_cell_types == 0) return value_error(null_view);
  const uint64_t num_cells = neighbors.size(), k = neighbors.shape(1);
  if (num_cells == 0) Py_RETURN_NONE;
  if (k == 0) return value_error("neighbors has no columns");
  if (k > UINT32_MAX) return value_error("neighbors has 2^32 or more columns");
  if (!holds(cell_types, num_cells, "cell_types", "neighbors") ||
      !holds(confidences, num_cells, "confidences", "neighbors"))
    return nullptr;
  // Only None means absent, and next_best_cell_types alone decides: an empty
  // array is too short like any other.
  const bool runner_up = !next_best_cell_types.none;
  if (runner_up) {
    if (!holds(next_best_cell_types.a, num_cells, "next_best_cell_types", "neighbors"))
      return nullptr;
    if (next_best_confidences.none)
      return value_error("next_best_cell_types and next_best_confidences must both be given or both be None");
    if (!holds(next_best_confidences.a, num_cells, "next_best_confidences", "neighbors"))
      return nullptr;
  }
  const uint32_t* types = original_cell_type_column.data();
  const uint64_t num_reference = original_cell_type_column.size();
  const uint32_t top = largest(types, num_reference);
  if (num_reference > 0 && top >= num_cell_types)
    return value_error("original_cell_type_column holds a code not below num_cell_types");

  // Votes only ever land on codes present in the reference: counters go up to
  // the largest of them, however many types there are. Codes more spread out
  // than there are reference cells are voted on by their rank among the codes
  // present, so the counters never outgrow the reference.
  uint64_t num_counts = uint64_t(top) + 1;
  std::vector<uint32_t> codes, ranks;
  if (num_counts > num_reference) {
    if (!allocated([&] {
          codes.assign(types, types + num_reference);
          std::sort(codes.begin(), codes.end());
          codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
          ranks.resize(num_reference);
        }))
      return nullptr;
    for (uint64_t i = 0; i < num_reference; ++i)
      ranks[i] = uint32_t(std::lower_bound(codes.begin(), codes.end(), types[i]) - codes.begin());
    num_counts = codes.size();
  }
  const vote_table table{neighbors.data(), k, ranks.empty() ? types : ranks.data(),
                         codes.empty() ? nullptr : codes.data(), num_reference, num_cell_types,
                         1.0f / float(uint32_t(k)), cell_types.data(), confidences.data(),
                         runner_up ? next_best_cell_types.a.data() : nullptr,
                         runner_up ? next_best_confidences.a.data() : nullptr};
  const uint64_t counter_size = num_counts + k;
  const uint32_t T = uint32_t(std::min<uint64_t>(num_threads, num_cells));
  if (T <= 1) {
    if (largest(neighbors.data(), num_cells * k) >= num_reference)
      return value_error(outside_reference);
    std::vector<uint32_t> counter;
    if (!scratch_fits(counter_size, sizeof(uint32_t))) return nullptr;
    if (!allocated([&] { counter.assign(counter_size, 0u); })) return nullptr;
    table.vote(0, num_cells, counter.data(), counter.data() + num_counts);
    Py_RETURN_NONE;
  }
  // Cells are independent, so the split does not change the result: one
  // counter per thread that can run, not per requested thread.
  const uint32_t shares = team_request(T);
  share_accumulators<uint32_t> counters;
  if (!counters.reserve(shares, counter_size)) return PyErr_NoMemory();
  std::vector<uint32_t*> counter(shares, nullptr);
  std::vector<uint32_t> highest(shares, 0);
  region_error errors;
  bool checked;
  {
    nogil unlocked;
    // First every counter and the neighbour indices, so that a refusal comes
    // before any output is written.
    run_shares(shares, [&](uint32_t t) {
      counter[t] = counters.share(t, errors);
      const chunk c = chunk_range(num_cells, shares, t);
      highest[t] = largest(table.neighbors + c.lo * k, (c.hi - c.lo) * k);
    });
    checked = *std::max_element(highest.begin(), highest.end()) < num_reference;
    if (checked && !errors.failed())
      run_shares(shares, [&](uint32_t t) {
        const chunk c = chunk_range(num_cells, shares, t);
        table.vote(c.lo, c.hi, counter[t], counter[t] + num_counts);
      });
  }
  if (errors.take()) return nullptr;
  if (!checked) return value_error(outside_reference);
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Row normalization.

constexpr auto normalize_rows_sig =
    make_signature("normalize_rows", "arr", "out", "num_threads", "is_mac")
        .in_place("out", "arr");

PyObject* normalize_rows(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const float, 2> arr;
  array<float, 2> out;
  uint32_t num_threads;
  bool is_mac;
  if (!bind(normalize_rows_sig, args, nargsf, kwnames, arr, out, num_threads, is_mac))
    return nullptr;
  const uint64_t rows = arr.size(), cols = arr.shape(1);
  if (rows == 0 || cols == 0) Py_RETURN_NONE;
  if (out.size() < rows) return value_error("out has fewer rows than arr");
  if (out.shape(1) < cols) return value_error("out has fewer columns than arr");
  const float* in = arr.data();
  float* to = out.data();
  const uint64_t out_stride = out.shape(1);
  const uint32_t T = uint32_t(std::min<uint64_t>(num_threads, rows));
  if (!is_mac && T <= 1) {
    scale_rows(in, cols, to, out_stride, cols, 0, rows);
    Py_RETURN_NONE;
  }
  // num_threads 0 here (is_mac): the runtime's default team.
  const uint32_t shares =
      num_threads ? T : uint32_t(std::min<uint64_t>(uint64_t(omp_get_max_threads()), rows));
  nogil unlocked;
  run_shares(shares, [&](uint32_t t) {
    const chunk c = chunk_range(rows, shares, t);
    scale_rows(in, cols, to, out_stride, cols, c.lo, c.hi);
  });
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Harmony.

constexpr auto harmony_sig = make_signature(
    "harmony", "PCs", "Z", "Y", "R", "batch_labels", "num_batches", "max_iterations",
    "max_clustering_iterations", "block_proportion", "tolerance", "early_stopping",
    "clustering_tolerance", "theta", "tau", "alpha", "sigma", "chunk_size", "seed", "verbose",
    "num_threads");

PyObject* harmony(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const float, 2> PCs;
  array<float, 2> Z, Y, R;
  array<const uint32_t> batch_labels;
  uint32_t num_batches, max_iterations, max_clustering_iterations, chunk_size, num_threads;
  float block_proportion, tolerance, clustering_tolerance, theta, tau, alpha, sigma;
  bool early_stopping, verbose;
  uint64_t seed;
  if (!bind(harmony_sig, args, nargsf, kwnames, PCs, Z, Y, R, batch_labels, num_batches,
            max_iterations, max_clustering_iterations, block_proportion, tolerance,
            early_stopping, clustering_tolerance, theta, tau, alpha, sigma, chunk_size, seed,
            verbose, num_threads))
    return nullptr;

  const uint64_t N = Z.size(), d = Z.shape(1), K = Y.size(), B = num_batches;
  if (N == 0) return value_error("Z has no rows");
  if (N > UINT32_MAX) return value_error("Z has 2^32 or more rows");
  if (K == 0) return value_error("Y has no rows");
  if (B == 0) return value_error("num_batches is 0");
  if (PCs.size() != N || PCs.shape(1) != d) return value_error("PCs and Z differ in shape");
  if (Y.shape(1) != d) return value_error("Y and Z differ in number of columns");
  if (R.size() != N || R.shape(1) != K) return value_error("R must have len(Z) rows and len(Y) columns");
  if (batch_labels.size() != N) return value_error("batch_labels must have len(Z) entries");
  if (d > INT32_MAX || K > INT32_MAX || B > INT32_MAX)
    return value_error("Z's columns, Y's rows and num_batches must each be below 2^31");
  // With more batches than cells some batch has no cell, and the per-batch
  // tables (B x K, B x K x d, ...) would follow the argument, not the data.
  if (B > N) return value_error("num_batches must not exceed len(Z), the number of cells");
  if (chunk_size == 0) return value_error("chunk_size is 0");
  if (!std::isfinite(block_proportion) || !(block_proportion > 0.0f))
    return value_error("block_proportion must be finite and above 0");
  if (max_clustering_iterations == 0) return value_error("max_clustering_iterations is 0");
  if (!std::isfinite(sigma) || !(sigma > 0.0f)) return value_error("sigma must be finite and above 0");
  if (!std::isfinite(2.0f / sigma)) return value_error("sigma is so small that 2 / sigma is not finite");
  if (!std::isfinite(alpha) || alpha < 0.0f) return value_error("alpha must be finite and not negative");
  if (num_threads == 0 || d == 0) return value_error(null_view);

  const harmony_args a{PCs.data(), Z.data(), Y.data(), R.data(), batch_labels.data(), N, d, K, B,
                       max_iterations, max_clustering_iterations, block_proportion, tolerance,
                       early_stopping, clustering_tolerance, theta, tau, alpha, sigma, chunk_size,
                       seed, verbose, num_threads};
  harmony_run run(a);
  try {
    // The progress lines are built as strings with the lock held.
    if (!run.prepare() || !run.run()) return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Start-up.

bool exec(PyObject* module) {
  if (!builtin_print) {
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* print = builtins ? PyDict_GetItemString(builtins, "print") : nullptr;
    if (!print) {
      PyErr_Format(PyExc_NameError, "name '%s' is not defined", "print");
      return false;
    }
    builtin_print = Py_NewRef(print);
  }
  if (!bind_scipy_blas()) return false;
  if (!blas_set_threads_local) {
    // The export module is loaded now; its BLAS is among its dependencies.
    PyObject* blas = PyImport_ImportModule("scipy.linalg.cython_blas");
    PyObject* file = blas ? PyObject_GetAttrString(blas, "__file__") : nullptr;
    Py_XDECREF(blas);
    const char* path = file && PyUnicode_Check(file) ? PyUnicode_AsUTF8(file) : nullptr;
    if (void* handle = path ? dlopen(path, RTLD_LAZY | RTLD_NOLOAD) : nullptr)
      blas_set_threads_local = reinterpret_cast<blas_set_threads_local_t*>(
          dlsym(handle, "openblas_set_num_threads_local"));
    Py_XDECREF(file);
    PyErr_Clear();  // without the setting the products simply run as the library decides
  }
  if (!bind_kernelkit({request("srand", kernelkit_srand), request("randint", kernelkit_randint),
                       request("bin_count_nogil_int32", bin_count_nogil_int32),
                       request("bin_count_nogil_uint32", bin_count_nogil_uint32),
                       request("bin_count_nogil_int64", bin_count_nogil_int64),
                       request("bin_count_nogil_uint64", bin_count_nogil_uint64)}))
    return false;
  return add_function(module, label_transfer_sig, &label_transfer) &&
         add_function(module, normalize_rows_sig, &normalize_rows) &&
         add_function(module, harmony_sig, &harmony);
}

}  // namespace
}  // namespace sorvel::harmonize

PyMODINIT_FUNC PyInit_harmonize() { return sorvel::module_init("harmonize", sorvel::harmonize::exec); }
