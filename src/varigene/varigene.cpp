// varigene: per-gene statistics for highly-variable-gene selection over CSR
// and CSC count matrices: stored-value counts, means and sample variances over
// selected cells, and sums and sums of squares of counts clipped at a per-gene
// ceiling.
//
// Every per-gene partial is an unsigned 64-bit integer sum taken modulo 2^64,
// so the order of accumulation, the split among threads and the thread count
// never change a result; floating point enters once per gene, at the end.
//
// This file binds the entry points and starts the module; the stages live in
// varigene/*.hpp.
#include <algorithm>
#include <cstdint>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "core/startup.hpp"
#include "varigene/clipped_sums.hpp"
#include "varigene/csc_columns.hpp"
#include "varigene/csr_scatter.hpp"
#include "varigene/gene_stats.hpp"
#include "varigene/rules.hpp"

namespace sorvel::varigene {
namespace {

// ---------------------------------------------------------------------------
// Interpreter-callable functions.

inline PyObject* raise_faults(const faults& f, const char* cell_message) {
  // Callers come here only once f.any() is true, so the last return needs no test: with offsets
  // and cell unset, gene must be the flag that is set. When several are set, offsets wins over
  // cell and cell over gene, so the message does not depend on which thread met its fault first.
  if (f.offsets.is_set()) return value_error("indptr holds an offset outside data or indices");
  if (f.cell.is_set()) return value_error(cell_message);
  return value_error("indices holds a gene number outside [0, num_dataset_genes)");
}

// The cell flag means something different in each layout, hence two texts: a CSR walk takes rows
// from cell_indices, a masked CSC walk takes cells from indices. With 4 entries in indptr there
// are 3 rows, so the valid rows are 0 to 2.
constexpr const char* bad_cell_index = "cell_indices holds a row outside [0, len(indptr) - 1)";
constexpr const char* bad_mask_cell = "indices holds a cell outside [0, len(cell_mask))";

// The names stand in the same order as the variables handed to bind below; a change to one list
// must be made in the other.
constexpr auto gene_mean_and_variance_csr_sig = make_signature(
    "gene_mean_and_variance_csr", "data", "indices", "indptr", "cell_indices", "num_cells",
    "num_dataset_genes", "mean", "var", "nonzero_count", "num_threads");

// Binds the arguments, proves the array lengths the walk relies on, then lets gene_stats_csr fill
// the outputs. Index types both indices and indptr, so the two arrays must share one integer type.
template <typename Value, typename Index>
PyObject* gene_mean_and_variance_csr(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Value> data;
  array<const Index> indices, indptr;
  array<const int64_t> cell_indices;
  uint64_t num_cells;
  uint32_t num_dataset_genes, num_threads;
  array<float> mean, var;
  array<uint32_t> nonzero_count;
  if (!bind(gene_mean_and_variance_csr_sig, args, nargsf, kwnames,
            data, indices, indptr, cell_indices, num_cells, num_dataset_genes, mean, var,
            nonzero_count, num_threads))
    return nullptr;

  // Items to share out: the listed cells, or else every stored position.
  const bool by_cells = cell_indices.size() != 0;
  // Without listed cells, num_cells does not limit the walk and serves only as the divisor of the
  // mean and variance.
  const uint64_t num_elements = by_cells ? num_cells : indices.size();
  // No share is left without an item: 8 threads over 3 cells give T = 3. The minimum is taken in
  // 64 bits, so a large item count is not cut before the comparison, and the result fits because
  // num_threads is 32 bits wide.
  const uint32_t T = uint32_t(std::min<uint64_t>(num_threads, num_elements));
  const uint32_t G = num_dataset_genes;
  if (T <= 1 && G == 0) return null_array();
  if (!holds(mean, G, "mean", "num_dataset_genes") || !holds(var, G, "var", "num_dataset_genes") ||
      !holds(nonzero_count, G, "nonzero_count", "num_dataset_genes"))
    return nullptr;
  uint64_t nnz = 0, rows = 0;
  if (by_cells) {
    // Only the first num_cells entries of cell_indices are walked, so a longer array is accepted
    // and its tail ignored.
    if (num_cells > cell_indices.size()) return value_error("num_cells exceeds len(cell_indices)");
    // With zero cells asked for no row is visited, so indptr goes unchecked and rows and nnz stay
    // 0.
    if (num_cells > 0) {
      if (!check_compressed(indptr, data.size(), indices.size(), nnz)) return nullptr;
      rows = indptr.size() - 1;
    }
  } else if (data.size() < indices.size()) {
    // The walk over stored positions runs to indices.size() and needs a value at each one. A
    // longer data array passes, and its extra values are not counted.
    too_short("data", "indices");
    return nullptr;
  }

  faults f;
  const csr_pass<Value, Index, moments_rule> pass{data.data(), indices.data(), indptr.data(),
                                                  rows, nnz, cell_indices.data(), G,
                                                  moments_rule{}, &f};
  // False here means only that the totals could not be allocated, with the Python error already
  // set. As an example of the result, 4 cells with stored counts 1 and 3 give sum 4 and sum of
  // squares 10, so the mean is 1 and the variance (4 * 10 - 16) / (4 * 3) = 2. With num_cells = 1
  // the divisor is zero and the variance comes out as NaN for an ordinary count.
  if (!gene_stats_csr(pass, by_cells, num_elements, num_cells, T,
                      {mean.data(), var.data(), nonzero_count.data(), nonzero_count.size()}))
    return nullptr;
  // A walk that met a bad index still returns true, so the flags must be tested before None is
  // returned.
  if (f.any()) return raise_faults(f, bad_cell_index);
  Py_RETURN_NONE;
}

constexpr auto gene_mean_and_variance_csc_sig = make_signature(
    "gene_mean_and_variance_csc", "data", "indices", "indptr", "cell_mask", "num_cells",
    "num_dataset_genes", "mean", "var", "nonzero_count", "num_threads");

// The columns are the genes here, so threads share out columns and indices holds cell numbers.
template <typename Value, typename Index>
PyObject* gene_mean_and_variance_csc(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Value> data;
  array<const Index> indices, indptr;
  array<char> cell_mask;
  uint64_t num_cells;
  uint32_t num_dataset_genes, num_threads;
  array<float> mean, var;
  array<uint32_t> nonzero_count;
  if (!bind(gene_mean_and_variance_csc_sig, args, nargsf, kwnames,
            data, indices, indptr, cell_mask, num_cells, num_dataset_genes, mean, var,
            nonzero_count, num_threads))
    return nullptr;

  const uint32_t G = num_dataset_genes;
  if (G == 0) return null_array();
  // The serial walk visits num_dataset_genes columns, the thread split
  // len(indptr) - 1: they must agree.
  if (indptr.size() == 0 || indptr.size() - 1 != G)
    return value_error("num_dataset_genes does not match len(indptr) - 1");
  if (!holds(mean, G, "mean", "num_dataset_genes") || !holds(var, G, "var", "num_dataset_genes") ||
      !holds(nonzero_count, G, "nonzero_count", "num_dataset_genes"))
    return nullptr;
  const bool masked = cell_mask.size() != 0;
  uint64_t nnz;
  // Row numbers matter only for looking cells up in the mask. Without one, SIZE_MAX lifts the
  // bound that indices would set, and the offsets are held to the length of data alone.
  if (!check_compressed(indptr, data.size(), masked ? indices.size() : SIZE_MAX, nnz))
    return nullptr;
  const uint32_t T = std::min(num_threads, G);
  faults f;
  // num_cells is not compared with the mask; it only sets the divisors, so the caller must pass
  // the number of selected cells. For a gene sum of 8 over 4 selected cells out of 10, passing 4
  // gives a mean of 2, while passing 10 would give 0.8.
  if (!gene_stats_csc(data.data(), indices.data(), indptr, nnz, cell_mask, G, T, num_cells, f,
                      {mean.data(), var.data(), nonzero_count.data(), nonzero_count.size()}))
    return nullptr;
  if (f.any()) return raise_faults(f, bad_mask_cell);
  Py_RETURN_NONE;
}

constexpr auto clipped_sum_csr_sig = make_signature(
    "clipped_sum_csr", "data", "indices", "indptr", "num_cells", "num_dataset_genes",
    "cell_indices", "clip_val", "batch_counts_sum", "squared_batch_counts_sum", "num_threads");

template <typename Value, typename Index>
PyObject* clipped_sum_csr(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Value> data;
  array<const Index> indices, indptr;
  uint64_t num_cells;
  uint32_t num_dataset_genes, num_threads;
  array<const int64_t> cell_indices;
  array<const float> clip_val;
  array<float> batch_counts_sum, squared_batch_counts_sum;
  if (!bind(clipped_sum_csr_sig, args, nargsf, kwnames,
            data, indices, indptr, num_cells, num_dataset_genes, cell_indices, clip_val,
            batch_counts_sum, squared_batch_counts_sum, num_threads))
    return nullptr;

  // The thread count is bounded by num_cells even when cell_indices is longer: num_cells = 2 with
  // 6 listed cells and 8 threads gives T = 2.
  const uint32_t T = uint32_t(std::min<uint64_t>(num_cells, num_threads));
  const uint32_t G = num_dataset_genes;
  const bool by_cells = cell_indices.size() != 0;
  if (T <= 1 && G == 0) return null_array();
  if (!holds(clip_val, G, "clip_val", "num_dataset_genes") ||
      !holds(batch_counts_sum, G, "batch_counts_sum", "num_dataset_genes") ||
      !holds(squared_batch_counts_sum, G, "squared_batch_counts_sum", "num_dataset_genes"))
    return nullptr;
  if (by_cells && num_cells > cell_indices.size())
    return value_error("num_cells exceeds len(cell_indices)");
  // The walk reads indptr unless it visits no row at all.
  uint64_t nnz = 0;
  // A selection needs a checked indptr even when num_cells is 0, because its entries are walked
  // regardless of that number.
  if ((by_cells || num_cells > 0) && !check_compressed(indptr, data.size(), indices.size(), nnz))
    return nullptr;
  // An empty indptr can get this far when there is no selection and num_cells is 0; subtracting 1
  // from its size would wrap to a huge row count.
  const uint64_t rows = indptr.size() == 0 ? 0 : indptr.size() - 1;
  // Both paths walk every entry of cell_indices. Without a selection the rows
  // are the cells, on every path: indptr must describe exactly num_cells rows
  // (None or an empty indptr stands for a matrix without rows).
  if (!by_cells && num_cells > rows) return value_error("num_cells exceeds len(indptr) - 1");
  if (!by_cells && num_cells < rows) return value_error("indptr must hold num_cells + 1 entries");

  faults f;
  // clip_rule keeps a bare pointer and reads clip_val[gene] for each value, which is why clip_val
  // had to hold G entries above. The pass also points at f, so both must outlive the walk.
  const csr_pass<Value, Index, clip_rule> pass{data.data(), indices.data(), indptr.data(),
                                               rows, nnz, cell_indices.data(), G,
                                               clip_rule{clip_val.data()}, &f};
  // With a ceiling of 2.5 and counts 1, 2 and 7, the 7 is only tallied. The kept sum 3 and sum of
  // squares 5 then become 3 + 2.5 = 5.5 and 5 + 6.25 = 11.25.
  if (!clipped_csr_sums(pass, by_cells, cell_indices.size(), num_cells,
                        {indptr.data(), indptr.size()}, T,
                        {clip_val.data(), batch_counts_sum.data(), squared_batch_counts_sum.data()}))
    return nullptr;
  if (f.any()) return raise_faults(f, bad_cell_index);
  Py_RETURN_NONE;
}

// Neither num_cells nor a gene count is taken: clipped sums have no divisor, and the genes are
// counted from indptr.
constexpr auto clipped_sum_csc_sig =
    make_signature("clipped_sum_csc", "data", "indices", "indptr", "cell_mask", "clip_val",
                   "batch_counts_sum", "squared_batch_counts_sum", "num_threads");

template <typename Value, typename Index>
PyObject* clipped_sum_csc(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Value> data;
  array<const Index> indices, indptr;
  array<char> cell_mask;
  array<const float> clip_val;
  array<float> batch_counts_sum, squared_batch_counts_sum;
  uint32_t num_threads;
  if (!bind(clipped_sum_csc_sig, args, nargsf, kwnames,
            data, indices, indptr, cell_mask, clip_val, batch_counts_sum, squared_batch_counts_sum,
            num_threads))
    return nullptr;

  // The gene count comes from indptr; an empty one has none to give.
  if (indptr.size() == 0) return value_error("indptr must hold at least one entry");
  const uint32_t G = uint32_t(indptr.size() - 1);
  if (G == 0) return null_array();
  // Stands in for the argument name in the length errors, as this function has no
  // num_dataset_genes to point to.
  const char* genes = "len(indptr) - 1";
  if (!holds(clip_val, G, "clip_val", genes) ||
      !holds(batch_counts_sum, G, "batch_counts_sum", genes) ||
      !holds(squared_batch_counts_sum, G, "squared_batch_counts_sum", genes))
    return nullptr;
  const bool masked = cell_mask.size() != 0;
  uint64_t nnz;
  if (!check_compressed(indptr, data.size(), masked ? indices.size() : SIZE_MAX, nnz))
    return nullptr;
  const uint32_t T = std::min(G, num_threads);
  faults f;
  if (!clipped_csc_sums(data.data(), indices.data(), indptr, nnz, cell_mask, G, T, f,
                        {clip_val.data(), batch_counts_sum.data(), squared_batch_counts_sum.data()}))
    return nullptr;
  if (f.any()) return raise_faults(f, bad_mask_cell);
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Start-up.

template <size_t N, typename Make>
bool add_variants(PyObject* module, const signature<N>& sig, Make make) {
  // Positions 0 and 1 are data and indices in all four signatures, the arguments that carry Value
  // and Index. A new entry point registered through here must keep those two first.
  return add_generic<value_types, index_types>(module, sig, {probe_decl{0}, probe_decl{1}}, make,
                                               sparse_qualname{});
}

// The kernelkit functions are bound before anything is registered, so a failure there leaves the
// module without entry points.
bool exec(PyObject* module) {
  if (!bind_kernelkit({request("get_thread_offset_int32", bound::get_thread_offset_int32),
                       request("get_thread_offset_int64", bound::get_thread_offset_int64)}))
    return false;
  // The chain stops at the first failed registration, and the test table is added only after all
  // four succeed. Each lambda is a template so that one object can yield the function pointer for
  // any value and index type pair.
  const bool ok =
      add_variants(module, gene_mean_and_variance_csr_sig,
                   []<typename V, typename I>() -> impl_t { return &gene_mean_and_variance_csr<V, I>; }) &&
      add_variants(module, gene_mean_and_variance_csc_sig,
                   []<typename V, typename I>() -> impl_t { return &gene_mean_and_variance_csc<V, I>; }) &&
      add_variants(module, clipped_sum_csr_sig,
                   []<typename V, typename I>() -> impl_t { return &clipped_sum_csr<V, I>; }) &&
      add_variants(module, clipped_sum_csc_sig,
                   []<typename V, typename I>() -> impl_t { return &clipped_sum_csc<V, I>; });
  return ok && add_test_table(module);
}

}  // namespace
}  // namespace sorvel::varigene

// Python finds this function by its name, PyInit_ followed by the module name, so the suffix and
// the "varigene" string must change together.
PyMODINIT_FUNC PyInit_varigene() { return sorvel::module_init("varigene", sorvel::varigene::exec); }
