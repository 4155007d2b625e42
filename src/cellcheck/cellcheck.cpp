// cellcheck: per-cell quality-control metrics (total count, stored entries,
// mitochondrial fraction) and masks (mitochondrial fraction, MALAT1 presence,
// with a check of the sparse format) over CSR and CSC count matrices.
//
// Counts are unsigned 32-bit and wrap, so both paths and every thread count
// give the same results to the bit, and the CSR and CSC forms of one matrix
// agree. Offsets and indices read from the caller's arrays are checked in the
// pass that uses them. Kernels write into call-owned scratch and the caller's
// outputs are filled only once the pass found its input sound, so invalid
// input raises ValueError and leaves every output as it was.
//
// This file binds the entry points and starts the module; the stages live in
// cellcheck/*.hpp.
#include <algorithm>
#include <cstdint>

#include "cellcheck/cell_sums.hpp"
#include "cellcheck/counts.hpp"
#include "cellcheck/masks.hpp"
#include "cellcheck/matrix.hpp"
#include "cellcheck/metrics.hpp"
#include "cellcheck/row_sums.hpp"
#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "core/startup.hpp"

namespace sorvel::cellcheck {
namespace {

// ---------------------------------------------------------------------------
// Bindings: bind and convert the arguments in parameter order, check lengths
// once, run the kernel, then fill the outputs from its scratch.

constexpr auto metrics_csr_sig =
    make_signature("cellcheck_metrics_csr", "data", "indices", "indptr", "mt_genes", "num_counts",
                   "num_genes_per_cell", "mito_fraction", "num_threads");
constexpr auto metrics_csc_sig =
    make_signature("cellcheck_metrics_csc", "data", "indices", "indptr", "mt_genes", "num_counts",
                   "num_genes_per_cell", "mito_fraction", "num_threads");
constexpr auto mito_csr_sig = make_signature("mito_mask_csr", "data", "indices", "indptr", "mt_genes",
                                             "max_mito_fraction", "mito_mask", "num_threads");
constexpr auto mito_csc_sig = make_signature("mito_mask_csc", "data", "indices", "indptr", "mt_genes",
                                             "max_mito_fraction", "mito_mask", "num_threads");
constexpr auto malat1_search_sig = make_signature("malat1_mask_csr", "indices", "indptr",
                                                  "MALAT1_index", "MALAT1_mask", "num_threads");
constexpr auto malat1_check_sig = make_signature("malat1_mask_csr_check", "indices", "indptr",
                                                 "MALAT1_index", "MALAT1_mask", "num_threads");
constexpr auto malat1_scan_sig = make_signature("malat1_mask_csr_scan", "indices", "indptr",
                                                "MALAT1_index", "MALAT1_mask", "num_threads");

constexpr const char* offset_message = "indptr holds an offset outside [0, indptr[-1]]";

// indptr of a compressed matrix: at least one entry, its last within data and
// indices, and fewer than 2^32 major positions (rows or columns). `nnz`, the
// bound of every row's entries, is the indptr[-1] the check read; a row that
// reaches past it is an offset fault.
template <typename Index>
bool check_indptr(const array<const Index>& indptr, size_t data_size, size_t indices_size,
                  uint32_t& major, uint64_t& nnz) {
  if (!check_compressed(indptr, data_size, indices_size, nnz)) return false;
  if (indptr.size() - 1 > UINT32_MAX) {
    PyErr_SetString(PyExc_ValueError, "indptr holds 2^32 or more rows or columns");
    return false;
  }
  major = uint32_t(indptr.size() - 1);
  return true;
}

template <typename Value, typename Index>
matrix<Value, Index> matrix_of(const Value* data, const array<const Index>& indices,
                               const array<const Index>& indptr, uint32_t major, uint64_t nnz) {
  return {data, indices.data(), indptr.data(), major, nnz};
}

// With the interpreter lock held, after a pass: the ValueError for the
// invalid input it met, if any.
inline bool raise_faults(const shared_faults& found, const char* index_message) {
  if (found.offset.is_set()) {
    PyErr_SetString(PyExc_ValueError, offset_message);
    return false;
  }
  if (found.index.is_set()) {
    PyErr_SetString(PyExc_ValueError, index_message);
    return false;
  }
  return true;
}

// Releases the interpreter lock for a parallel run (T >= 2) and keeps it for
// a serial one.
template <typename Sums>
bool size_shares(share_sums<Sums>& thread_sums, uint32_t T, uint64_t num_cells) {
  const uint32_t S = std::max<uint32_t>(T, 1);
  return (thread_sums.cells.reserve_per_thread(S, num_cells) &&
          thread_sums.mt_sums.reserve_per_thread(S, num_cells)) ||
         memory_error("the threads' cell sums", running_threads(S),
                      num_cells * (sizeof(Sums) + sizeof(uint32_t)));
}

// Releases the interpreter lock for a parallel run (T >= 2) and keeps it for
// a serial one.
template <typename Value, typename Index>
PyObject* metrics_csr(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Value> data;
  array<const Index> indices, indptr;
  array<char> mt_genes;
  array<uint32_t> num_counts, num_genes_per_cell;
  array<float> mito_fraction;
  uint32_t num_threads, num_cells;
  uint64_t nnz;
  if (!bind(metrics_csr_sig, args, nargsf, kwnames,
            data, indices, indptr, mt_genes, num_counts, num_genes_per_cell, mito_fraction,
            num_threads))
    return nullptr;
  if (!check_indptr(indptr, data.size(), indices.size(), num_cells, nnz) ||
      !holds(num_counts, num_cells, "num_counts", "len(indptr) - 1") ||
      !holds(num_genes_per_cell, num_cells, "num_genes_per_cell", "len(indptr) - 1") ||
      !holds(mito_fraction, num_cells, "mito_fraction", "len(indptr) - 1"))
    return nullptr;
  const auto m = matrix_of(data.data(), indices, indptr, num_cells, nnz);
  gene_select<Index> mt;
  if (!mt.build(mt_genes)) return nullptr;
  const uint32_t T = std::min(num_threads, num_cells);
  auto row_sums = scratch<uint32_t>(num_cells), entry_counts = scratch<uint32_t>(num_cells);
  auto fractions = scratch<float>(num_cells);
  if (!row_sums || !entry_counts || !fractions) return nullptr;
  shared_faults found;
  {
    nogil unlocked(T >= 2);
    metrics_csr_kernel(m, mt, T, {row_sums.get(), entry_counts.get(), fractions.get()},
                       {num_counts.data(), num_genes_per_cell.data(), mito_fraction.data()}, found);
  }
  if (!raise_faults(found, "indices holds a gene index outside [0, len(mt_genes))"))
    return nullptr;
  Py_RETURN_NONE;
}

template <typename Value, typename Index>
PyObject* mito_mask_csr(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Value> data;
  array<const Index> indices, indptr;
  array<char> mt_genes, mito_mask;
  float max_mito_fraction;
  uint32_t num_threads, num_cells;
  uint64_t nnz;
  if (!bind(mito_csr_sig, args, nargsf, kwnames,
            data, indices, indptr, mt_genes, max_mito_fraction, mito_mask, num_threads))
    return nullptr;
  if (!check_indptr(indptr, data.size(), indices.size(), num_cells, nnz) ||
      !holds(mito_mask, num_cells, "mito_mask", "len(indptr) - 1"))
    return nullptr;
  const auto m = matrix_of(data.data(), indices, indptr, num_cells, nnz);
  gene_select<Index> mt;
  if (!mt.build(mt_genes)) return nullptr;
  const uint32_t T = std::min(num_threads, num_cells);
  auto mask = scratch<char>(num_cells);
  if (!mask) return nullptr;
  shared_faults found;
  {
    nogil unlocked(T >= 2);
    mito_mask_csr_kernel(m, mt, max_mito_fraction, T, mask.get(), mito_mask.data(), found);
  }
  if (!raise_faults(found, "indices holds a gene index outside [0, len(mt_genes))"))
    return nullptr;
  Py_RETURN_NONE;
}

template <typename Value, typename Index>
PyObject* metrics_csc(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Value> data;
  array<const Index> indices, indptr;
  array<char> mt_genes;
  array<uint32_t> num_counts, num_genes_per_cell;
  array<float> mito_fraction;
  uint32_t num_threads, num_genes;
  uint64_t nnz;
  if (!bind(metrics_csc_sig, args, nargsf, kwnames,
            data, indices, indptr, mt_genes, num_counts, num_genes_per_cell, mito_fraction,
            num_threads))
    return nullptr;
  const uint64_t num_cells = num_counts.size();
  if (!check_indptr(indptr, data.size(), indices.size(), num_genes, nnz) ||
      !holds(mt_genes, num_genes, "mt_genes", "len(indptr) - 1") ||
      !holds(num_genes_per_cell, num_cells, "num_genes_per_cell", "num_counts") ||
      !holds(mito_fraction, num_cells, "mito_fraction", "num_counts"))
    return nullptr;
  const auto m = matrix_of(data.data(), indices, indptr, num_genes, nnz);
  const auto* mt = reinterpret_cast<const unsigned char*>(mt_genes.data());
  const uint32_t T = std::min(num_threads, num_genes);
  share_sums<metric_sums> thread_sums;
  if (!size_shares(thread_sums, T, num_cells)) return nullptr;
  region_error errors;
  shared_faults found;
  bool clean;
  {
    nogil unlocked(T >= 2);
    clean = metrics_csc_kernel(m, mt, num_cells, thread_sums, errors, found,
                               {num_counts.data(), num_genes_per_cell.data(), mito_fraction.data()});
  }
  if (!clean) {
    if (!errors.take())
      raise_faults(found, "indices holds a cell index outside [0, len(num_counts))");
    return nullptr;
  }
  // The serial form counts into the whole of num_genes_per_cell, so entries
  // past the cells end up 0 there.
  if (T <= 1 && num_cells > 0)
    std::fill(num_genes_per_cell.data() + num_cells,
              num_genes_per_cell.data() + num_genes_per_cell.size(), 0u);
  Py_RETURN_NONE;
}

template <typename Value, typename Index>
PyObject* mito_mask_csc(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Value> data;
  array<const Index> indices, indptr;
  array<char> mt_genes, mito_mask;
  float max_mito_fraction;
  uint32_t num_threads, num_genes;
  uint64_t nnz;
  if (!bind(mito_csc_sig, args, nargsf, kwnames,
            data, indices, indptr, mt_genes, max_mito_fraction, mito_mask, num_threads))
    return nullptr;
  const uint64_t num_cells = mito_mask.size();
  if (!check_indptr(indptr, data.size(), indices.size(), num_genes, nnz) ||
      !holds(mt_genes, num_genes, "mt_genes", "len(indptr) - 1"))
    return nullptr;
  const auto m = matrix_of(data.data(), indices, indptr, num_genes, nnz);
  const auto* mt = reinterpret_cast<const unsigned char*>(mt_genes.data());
  const uint32_t T = std::min(num_threads, num_genes);
  share_sums<mask_sums> thread_sums;
  if (!size_shares(thread_sums, T, num_cells)) return nullptr;
  region_error errors;
  shared_faults found;
  bool clean;
  {
    nogil unlocked(T >= 2);
    clean = mito_mask_csc_kernel(m, mt, num_cells, max_mito_fraction, thread_sums, errors, found,
                                 mito_mask.data());
  }
  if (!clean) {
    if (!errors.take())
      raise_faults(found, "indices holds a cell index outside [0, len(mito_mask))");
    return nullptr;
  }
  Py_RETURN_NONE;
}

template <find Mode, typename Index>
PyObject* malat1_mask(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const auto& sig = Mode == find::search ? malat1_search_sig
                    : Mode == find::scan ? malat1_scan_sig
                                         : malat1_check_sig;
  array<const Index> indices, indptr;
  Index MALAT1_index;
  array<char> MALAT1_mask;
  uint32_t num_threads, num_cells;
  uint64_t nnz;
  if (!bind(sig, args, nargsf, kwnames,
            indices, indptr, MALAT1_index, MALAT1_mask, num_threads))
    return nullptr;
  if (!check_indptr(indptr, no_array, indices.size(), num_cells, nnz) ||
      !holds(MALAT1_mask, num_cells, "MALAT1_mask", "len(indptr) - 1"))
    return nullptr;
  const auto m = matrix_of<void>(nullptr, indices, indptr, num_cells, nnz);
  const uint32_t T = std::min(num_threads, num_cells);
  auto mask = scratch<char>(num_cells);
  if (!mask) return nullptr;
  shared_faults found;
  shared_format_faults format;
  {
    nogil unlocked(T >= 2);
    malat1_mask_kernel<Mode>(m, MALAT1_index, T, mask.get(), MALAT1_mask.data(), found, format);
  }
  if (!raise_faults(found, "")) return nullptr;
  if constexpr (Mode == find::check) {
    return PyTuple_Pack(2, format.not_canonical.is_set() ? Py_False : Py_True,
                        format.not_sorted.is_set() ? Py_False : Py_True);
  } else {
    Py_RETURN_NONE;
  }
}

// ---------------------------------------------------------------------------
// Start-up.

bool exec(PyObject* module) {
  if (!bind_kernelkit({request("get_thread_offset_int32", bound::get_thread_offset_int32),
                       request("get_thread_offset_int64", bound::get_thread_offset_int64)}))
    return false;
  // Variants for every value type (slowest) and index type; `data` and
  // `indices` choose.
  const std::array<probe_decl, 2> by_data_and_indices{probe_decl{0}, probe_decl{1}};
  const std::array<probe_decl, 1> by_indices{probe_decl{0}};
  return add_generic<index_types>(
             module, malat1_search_sig, by_indices,
             []<typename Index>() -> impl_t { return &malat1_mask<find::search, Index>; }) &&
         add_generic<index_types>(
             module, malat1_check_sig, by_indices,
             []<typename Index>() -> impl_t { return &malat1_mask<find::check, Index>; }) &&
         add_generic<index_types>(
             module, malat1_scan_sig, by_indices,
             []<typename Index>() -> impl_t { return &malat1_mask<find::scan, Index>; }) &&
         add_generic<value_types, index_types>(
             module, mito_csr_sig, by_data_and_indices,
             []<typename Value, typename Index>() -> impl_t { return &mito_mask_csr<Value, Index>; }) &&
         add_generic<value_types, index_types>(
             module, mito_csc_sig, by_data_and_indices,
             []<typename Value, typename Index>() -> impl_t { return &mito_mask_csc<Value, Index>; }) &&
         add_generic<value_types, index_types>(
             module, metrics_csr_sig, by_data_and_indices,
             []<typename Value, typename Index>() -> impl_t { return &metrics_csr<Value, Index>; }) &&
         add_generic<value_types, index_types>(
             module, metrics_csc_sig, by_data_and_indices,
             []<typename Value, typename Index>() -> impl_t { return &metrics_csc<Value, Index>; });
}

}  // namespace
}  // namespace sorvel::cellcheck

PyMODINIT_FUNC PyInit_cellcheck() { return sorvel::module_init("cellcheck", sorvel::cellcheck::exec); }
