// normalize: per-cell totals and log1p-normalized values of a sparse count
// matrix, by three scaling methods (a fixed 10000 per cell, the mean total of
// the selected cells, and the mean total followed by a rescaling of each
// cell's log values to their mean sum).
//
// Every result is fixed by the inputs alone: totals are wrapping uint64 sums
// and every float32 sum runs in one fixed order, so any thread count gives the
// same bits.
//
// This file binds the entry points and starts the module; the stages live in
// normalize/*.hpp.
#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "core/startup.hpp"
#include "normalize/csc.hpp"
#include "normalize/csr.hpp"
#include "normalize/methods.hpp"

namespace sorvel::normalize {
namespace {

// ---------------------------------------------------------------------------
// Bindings.

constexpr auto normalize_csr_sig =
    make_signature("normalize_csr", "data", "indices", "indptr", "cellcheck_column",
                   "normalized_data", "row_sums", "num_cells", "method_number", "num_threads")
        .in_place("normalized_data", "data");
constexpr auto normalize_csc_sig =
    make_signature("normalize_csc", "data", "indices", "indptr", "cellcheck_column",
                   "normalized_data", "row_sums", "num_cells", "method_number", "num_threads")
        .in_place("normalized_data", "data");

// The arguments of one call, bound, acquired and converted in parameter order.
template <typename Value, typename Index> struct arguments {
  array<const Value> data;
  array<const Index> indices;
  array<const Index> indptr;
  array<char> cellcheck_column;
  array<float> normalized_data;
  array<uint64_t> row_sums;
  uint64_t num_cells = 0;
  uint32_t method_number = 0;
  uint32_t num_threads = 0;

  template <size_t N>
  bool bind_all(const signature<N>& sig, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return bind(sig, args, nargsf, kwnames, data, indices, indptr, cellcheck_column,
                normalized_data, row_sums, num_cells, method_number, num_threads);
  }

  // Checks shared by both layouts; the column is read only by the mean methods.
  bool check_common() const {
    if (method_number > 2) return value_error("method_number must be 0, 1 or 2");
    if (row_sums.size() < num_cells) return too_short("row_sums", "num_cells");
    if (method_number != 0 && cellcheck_column.size() != 0 && cellcheck_column.size() < num_cells)
      return too_short("cellcheck_column", "num_cells");
    return true;
  }

  problem<Value, Index> make_problem(uint64_t num_elements, uint32_t T) const {
    const bool column = method_number != 0 && cellcheck_column.size() != 0;
    return {data.data(),
            indices.data(),
            {indptr.data(), indptr.size()},
            {column ? cellcheck_column.data() : nullptr},
            normalized_data.data(),
            row_sums.data(),
            num_cells,
            num_elements,
            method_number,
            T};
  }
};

template <typename Value, typename Index>
PyObject* normalize_csr(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  arguments<Value, Index> a;
  if (!a.bind_all(normalize_csr_sig, args, nargsf, kwnames) || !a.check_common()) return nullptr;
  if (a.num_cells > UINT32_MAX) {
    value_error("num_cells must be below 2^32");
    return nullptr;
  }
  // Rows are cells: indptr must describe exactly num_cells rows (None or an
  // empty indptr stands for a matrix without rows).
  const size_t len = a.indptr.size();
  if (len != a.num_cells + 1 && !(len == 0 && a.num_cells == 0)) {
    value_error("indptr must hold num_cells + 1 entries");
    return nullptr;
  }
  if (a.num_cells == 0) Py_RETURN_NONE;
  const int64_t last = int64_t(a.indptr[len - 1]);
  if (last < 0 || uint64_t(last) > a.data.size()) {
    value_error("indptr[-1] lies outside data");
    return nullptr;
  }
  if (uint64_t(last) > a.normalized_data.size()) {
    too_short("normalized_data", "indptr[-1]");
    return nullptr;
  }
  const uint32_t T = uint32_t(std::max<uint64_t>(1, std::min<uint64_t>(a.num_cells, a.num_threads)));
  const problem<Value, Index> p = a.make_problem(uint64_t(last), T);
  std::optional<partial_totals> partials;
  std::vector<float> new_row_sums;
  try {
    partials.emplace(T);
    if (a.method_number == 2) new_row_sums.resize(a.num_cells);
  } catch (const std::bad_alloc&) {
    return memory_error("the call's per-cell scratch storage");
  }
  bool ok;
  {
    // Small calls stay on the calling thread with the lock held.
    nogil unlocked(T >= 2);
    ok = normalize_csr_kernel(p, *partials, new_row_sums);
  }
  if (!ok) {
    value_error("indptr holds an entry beyond indptr[-1]");
    return nullptr;
  }
  Py_RETURN_NONE;
}

template <typename Value, typename Index>
PyObject* normalize_csc(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  arguments<Value, Index> a;
  if (!a.bind_all(normalize_csc_sig, args, nargsf, kwnames) || !a.check_common()) return nullptr;
  const uint64_t n = a.data.size();
  if (a.indices.size() < n) {
    too_short("indices", "data");
    return nullptr;
  }
  if (a.normalized_data.size() < n) {
    too_short("normalized_data", "data");
    return nullptr;
  }
  const uint32_t T = uint32_t(
      std::max<uint64_t>(1, std::min({a.num_cells, n, uint64_t(a.num_threads)})));
  const problem<Value, Index> p = a.make_problem(n, T);
  csc_scratch scratch;
  // Exact totals: one vector per running thread, whatever num_threads says.
  if (!scratch.thread_row_sums.reserve_per_thread(T, a.num_cells))
    return memory_error("the threads' cell totals", running_threads(T),
                        a.num_cells * sizeof(uint64_t));
  if (!scratch_fits(a.num_cells, 2 * sizeof(float))) return nullptr;
  try {
    scratch.cell_factors.resize(a.num_cells);
    if (a.method_number == 2) scratch.new_row_sums.assign(a.num_cells, 0.0f);
  } catch (const std::bad_alloc&) {
    return memory_error("the call's per-cell scratch storage");
  }
  region_error errors;
  csc_status status;
  {
    nogil unlocked(T >= 2);
    status = normalize_csc_kernel(p, a.row_sums.size(), scratch, errors);
  }
  if (status == csc_status::no_memory) return errors.take(), nullptr;
  if (status == csc_status::bad_index)
    return value_error("indices holds a cell number outside [0, num_cells)");
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Start-up.

bool exec(PyObject* module) {
  if (!bind_kernelkit({request("get_thread_offset_int32", bound::get_thread_offset_int32),
                       request("get_thread_offset_int64", bound::get_thread_offset_int64)}))
    return false;
  return add_generic<value_types, index_types>(
             module, normalize_csr_sig, {probe_decl{0}, probe_decl{1}},
             []<typename Value, typename Index>() -> impl_t {
               return &normalize_csr<Value, Index>;
             },
             sparse_qualname{}) &&
         add_generic<value_types, index_types>(
             module, normalize_csc_sig, {probe_decl{0}, probe_decl{1}},
             []<typename Value, typename Index>() -> impl_t {
               return &normalize_csc<Value, Index>;
             },
             sparse_qualname{});
}

}  // namespace
}  // namespace sorvel::normalize

PyMODINIT_FUNC PyInit_normalize() { return sorvel::module_init("normalize", sorvel::normalize::exec); }
