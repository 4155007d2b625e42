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
#include "harmonize/label_transfer.hpp"
#include "harmonize/normalize_rows.hpp"

namespace sorvel::harmonize {
namespace {

// Bound for import only: harmony counts its batches from its own slab counts.
native_fn<natives::bin_count_nogil_t<int32_t>> bin_count_nogil_int32;
native_fn<natives::bin_count_nogil_t<uint32_t>> bin_count_nogil_uint32;
native_fn<natives::bin_count_nogil_t<int64_t>> bin_count_nogil_int64;
native_fn<natives::bin_count_nogil_t<uint64_t>> bin_count_nogil_uint64;

constexpr auto label_transfer_sig = make_signature(
    "label_transfer", "neighbors", "original_cell_type_column", "num_cell_types", "cell_types",
    "confidences", "next_best_cell_types", "next_best_confidences", "num_threads");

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

  if (num_cell_types == 0) return null_array();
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
  // The votes index their counters by the types, and another thread may write
  // the caller's column while the lock is released: the types are copied, and
  // the copy is what is checked and voted with.
  const uint64_t num_reference = original_cell_type_column.size();
  std::vector<uint32_t> types;
  if (!scratch_fits(num_reference, sizeof(uint32_t))) return nullptr;
  if (!allocated([&] {
        types.assign(original_cell_type_column.data(),
                     original_cell_type_column.data() + num_reference);
      }))
    return nullptr;
  const uint32_t top = largest(types.data(), num_reference);
  if (num_reference > 0 && top >= num_cell_types)
    return value_error("original_cell_type_column holds a code not below num_cell_types");

  // Votes only ever land on codes present in the reference: counters go up to
  // the largest of them, however many types there are. Codes more spread out
  // than there are reference cells are voted on by their rank among the codes
  // present, so the counters never outgrow the reference.
  uint64_t num_counts = uint64_t(top) + 1;
  std::vector<uint32_t> codes;
  if (!rank_codes(types, codes, num_counts)) return nullptr;
  const vote_table table{neighbors.data(), k, types.data(),
                         codes.empty() ? nullptr : codes.data(), num_reference, num_cell_types,
                         1.0f / float(uint32_t(k)), cell_types.data(), confidences.data(),
                         runner_up ? next_best_cell_types.a.data() : nullptr,
                         runner_up ? next_best_confidences.a.data() : nullptr};
  return vote_cells(table, num_cells, num_counts, num_threads);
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
  if (num_threads == 0 || d == 0) return null_array();

  const harmony_args a{PCs.data(), Z.data(), Y.data(), R.data(), batch_labels.data(), N, d, K, B,
                       max_iterations, max_clustering_iterations, block_proportion, tolerance,
                       early_stopping, clustering_tolerance, theta, tau, alpha, sigma, chunk_size,
                       seed, verbose, num_threads};
  harmony_run run(a);
  try {
    // The progress lines are built as strings with the lock held.
    if (!run.prepare() || !run.run()) return nullptr;
  } catch (const std::bad_alloc&) {
    return memory_error("the correction's storage");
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
