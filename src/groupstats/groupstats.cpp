// groupstats: pseudobulk group kernels over CSR and CSC count matrices
// (stored-entry counts, float64 totals and 32-bit count sums per group of
// cells and gene) and marker statistics per cell type (detection rates, fold
// changes, Pareto candidates and fronts).
//
// Offsets, group members, group maps and gene maps usually come straight from
// a file: they are checked once per call, before any output is zeroed or
// written; a stored entry's column or cell is checked where a walk reads it,
// and that walk writes only staged outputs or follows a check pass of its
// own, so a refused call leaves every output as it was. Another Python thread
// may write any argument while a kernel runs: the walks check each offset,
// row and map entry again where they read it, or read the call's own checked
// copy (the group ends of CSR, the group map of CSC).
//
// The kernels and their drivers live in groupstats/*.hpp: checks (argument
// checks), csr and csc (the walks), staging (outputs a refused call keeps),
// run (check or stage, spread over threads, copy out) and markers. This file
// binds the arguments and registers the functions.
#include <algorithm>
#include <cstdint>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "core/startup.hpp"
#include "groupstats/checks.hpp"
#include "groupstats/csc.hpp"
#include "groupstats/csr.hpp"
#include "groupstats/markers.hpp"
#include "groupstats/run.hpp"
#include "groupstats/staging.hpp"

namespace sorvel::groupstats {
namespace {

// ---------------------------------------------------------------------------
// CSR group kernels.

constexpr auto groupby_getnnz_csr_sig =
    make_signature("groupby_getnnz_csr", "indices", "indptr", "group_indices", "group_ends", "nnz",
                   "num_threads");

// Binds, checks and only then sets up the outputs: a failure in `bind` or in the check returns
// nullptr, Python's sign for a raised exception, before `staged` is built. The walk counts stored
// entries without looking at their values, so this kernel takes no data array and an explicitly
// stored zero would count like any other entry.
template <typename Index>
PyObject* groupby_getnnz_csr(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Index> indices, indptr;
  array<const uint32_t> group_indices, group_ends;
  array<uint32_t, 2> nnz;
  uint32_t num_threads;
  // The targets must stand in the order of the names in the signature, because the two lists are
  // matched by position.
  if (!bind(groupby_getnnz_csr_sig, args, nargsf, kwnames,
            indices, indptr, group_indices, group_ends, nnz, num_threads))
    return nullptr;
  // `groups` keeps bare pointers and is copied into `m`, so the memory behind `ends` has to live
  // until `run_csr` returns. Declaring it here, at function scope, gives it that lifetime; moving
  // it into a helper or an inner block would leave `cell_groups::ends` dangling.
  scratch<uint32_t> ends;
  cell_groups groups;
  // `no_array` takes the place of the data length that the kernels with values pass. `groups` is
  // filled here and may be used only after the check has succeeded.
  if (!check_csr_groups(indices, indptr, no_array, group_indices, group_ends, nnz.shape(0), "nnz",
                        ends, groups))
    return nullptr;
  const uint64_t width = nnz.shape(1);
  // The limit is the output width because stored column k is also output column k. With width 3,
  // columns 0 to 2 are counted and 3 is reported as bad; a stored -1 becomes 2^64 - 1 in the walk
  // and fails the same single comparison.
  const csr_groups<Index, own_columns> m{indices.data(), indptr.data(), groups, {width}};
  // `groups.count` is 32 bits wide but `width` is 64, so the product is formed in 64 bits: 70000
  // groups by 70000 columns gives 4900000000 cells, which would not fit in 32. The length matches
  // the layout that `count_rule` writes, where cell (g, column) is at g * width + column.
  staged<uint32_t> nnz_out(nnz.data(), groups.count * width);
  // The rule is built from the pointer handed to the lambda, not from `nnz.data()`, so the same
  // walk can write to whichever buffer the run chooses. Capturing `nnz.data()` instead would
  // defeat the staging.
  return run_csr(m, matrix_rows(indptr), width, num_threads, false,
                 "indices holds a column outside [0, number of columns of nnz)",
                 [&](uint32_t* n) { return count_rule{n, width}; }, nnz_out);
}

constexpr auto groupby_getnnz_csr_for_gene_subset_sig =
    make_signature("groupby_getnnz_csr_for_gene_subset", "indices", "indptr", "group_indices",
                   "group_ends", "gene_map", "nnz", "num_threads");

// The bound named here is the length of the map, not the output width, because a stored column is
// first used as a position in `gene_map`. A column whose map entry is -1 is dropped without an
// error.
constexpr const char* bad_mapped_column = "indices holds a column outside [0, len(gene_map))";

// Counts like `groupby_getnnz_csr`, but sends each stored column through `gene_map`. With a map of
// {1, -1, 0} and two output columns, stored column 0 is counted in output column 1, column 1 is
// dropped, column 2 goes to output column 0, and column 3 is outside the map and reported as bad.
template <typename Index>
PyObject* groupby_getnnz_csr_for_gene_subset(PyObject* const* args, size_t nargsf,
                                             PyObject* kwnames) {
  array<const Index> indices, indptr;
  array<const uint32_t> group_indices, group_ends;
  array<const int32_t> gene_map;
  array<uint32_t, 2> nnz;
  uint32_t num_threads;
  if (!bind(groupby_getnnz_csr_for_gene_subset_sig, args, nargsf, kwnames,
            indices, indptr, group_indices, group_ends, gene_map, nnz, num_threads))
    return nullptr;
  scratch<uint32_t> ends;
  cell_groups groups;
  // Read ahead of the checks, since the gene map has to be checked against the number of output
  // columns.
  const uint64_t width = nnz.shape(1);
  // The group check runs first and `||` stops at the first failure, so at most one of the two
  // checks reports an error, and neither the view nor the staging is built after a refusal.
  if (!check_csr_groups(indices, indptr, no_array, group_indices, group_ends, nnz.shape(0), "nnz",
                        ends, groups) ||
      !check_csr_gene_map(gene_map, width, "nnz"))
    return nullptr;
  // The last two values of `mapped_columns` are both 64-bit counts, so the compiler would not
  // notice a swap. The map length limits the stored column before the map is read; the width
  // limits the mapped column before the output is written. Exchanged, they could let the walk read
  // past the end of the map.
  const csr_groups<Index, mapped_columns> m{indices.data(), indptr.data(), groups,
                                            {gene_map.data(), gene_map.size(), width}};
  staged<uint32_t> nnz_out(nnz.data(), groups.count * width);
  return run_csr(m, matrix_rows(indptr), width, num_threads, false, bad_mapped_column,
                 [&](uint32_t* n) { return count_rule{n, width}; }, nnz_out);
}

constexpr auto groupby_getnnz_and_total_csr_for_gene_subset_sig =
    make_signature("groupby_getnnz_and_total_csr_for_gene_subset", "data", "indices", "indptr",
                   "group_indices", "group_ends", "gene_map", "nnz", "total", "num_threads");

// Fills two tables in one walk: each mapped entry adds one to `nnz` and its value, converted to
// double, to `total`. The counts are the same for any thread count, but the totals can differ when
// a group is split: 1e16 + 1 + 1 added one by one stays 1e16, whereas 1e16 in one share and the
// two ones in the next give 1e16 + 2.
template <typename Value, typename Index>
PyObject* groupby_getnnz_and_total_csr_for_gene_subset(PyObject* const* args, size_t nargsf,
                                                       PyObject* kwnames) {
  array<const Value> data;
  array<const Index> indices, indptr;
  array<const uint32_t> group_indices, group_ends;
  array<const int32_t> gene_map;
  array<uint32_t, 2> nnz;
  array<double, 2> total;
  uint32_t num_threads;
  if (!bind(groupby_getnnz_and_total_csr_for_gene_subset_sig, args, nargsf, kwnames,
            data, indices, indptr, group_indices, group_ends, gene_map, nnz, total, num_threads))
    return nullptr;
  scratch<uint32_t> ends;
  cell_groups groups;
  const uint64_t width = nnz.shape(1);
  // `total_rule` uses the one position g * width + column for both tables, so they must agree
  // exactly in both dimensions. At width 3, cell (1, 0) is position 3; in a `total` with four
  // columns that position would belong to row 0.
  if (total.shape(0) != nnz.shape(0) || total.shape(1) != width)
    return value_error("total must have the shape of nnz");
  // The data length is passed here because the walk reads `data[j]` at the same position j as
  // `indices[j]`.
  if (!check_csr_groups(indices, indptr, data.size(), group_indices, group_ends, nnz.shape(0),
                        "nnz", ends, groups) ||
      !check_csr_gene_map(gene_map, width, "nnz"))
    return nullptr;
  const csr_groups<Index, mapped_columns> m{indices.data(), indptr.data(), groups,
                                            {gene_map.data(), gene_map.size(), width}};
  staged<uint32_t> nnz_out(nnz.data(), groups.count * width);
  staged<double> total_out(total.data(), groups.count * width);
  // The pointers reach the lambda in the order of the staged outputs that follow it, counts first
  // and totals second. `data` is only read, so it is taken straight from the argument and not
  // staged.
  return run_csr(m, matrix_rows(indptr), width, num_threads, false, bad_mapped_column,
                 [&](uint32_t* n, double* t) { return total_rule<Value>{data.data(), n, t, width}; },
                 nnz_out, total_out);
}

constexpr auto groupby_sum_csr_sig =
    make_signature("groupby_sum_csr", "data", "indices", "indptr", "group_indices", "group_ends",
                   "result", "num_threads");

// Each value is turned into a 32-bit addend before it is added, so fractions are lost per entry
// and not once at the end: 2.7 and 2.7 sum to 4, not 5. Negative values wrap, so -1.5 adds
// 4294967295, which lowers a sum of 10 to 9.
template <typename Value, typename Index>
PyObject* groupby_sum_csr(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Value> data;
  array<const Index> indices, indptr;
  array<const uint32_t> group_indices, group_ends;
  array<uint32_t, 2> result;
  uint32_t num_threads;
  if (!bind(groupby_sum_csr_sig, args, nargsf, kwnames,
            data, indices, indptr, group_indices, group_ends, result, num_threads))
    return nullptr;
  scratch<uint32_t> ends;
  cell_groups groups;
  if (!check_csr_groups(indices, indptr, data.size(), group_indices, group_ends, result.shape(0),
                        "result", ends, groups))
    return nullptr;
  const uint64_t width = result.shape(1);
  const csr_groups<Index, own_columns> m{indices.data(), indptr.data(), groups, {width}};
  staged<uint32_t> result_out(result.data(), groups.count * width);
  // `sum_rule` reads `data` inside the walk, so `data` must stay bound until the run returns. Its
  // row target is marked `out_of_line`, which makes `csr_groups::walk` take the `walk_cells_apart`
  // path for this kernel alone.
  return run_csr(m, matrix_rows(indptr), width, num_threads, true,
                 "indices holds a column outside [0, number of columns of result)",
                 [&](uint32_t* r) { return sum_rule<Value>{data.data(), r, width}; }, result_out);
}

// ---------------------------------------------------------------------------
// CSC group kernels.

constexpr auto groupby_getnnz_csc_sig =
    make_signature("groupby_getnnz_csc", "indices", "indptr", "group_map", "has_missing", "nnz",
                   "num_threads");

// The CSC form takes a group number per cell in `group_map` instead of cells listed group after
// group. The number of groups therefore comes from the rows of the output, not from a list of
// group ends.
template <typename Index>
PyObject* groupby_getnnz_csc(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Index> indices, indptr;
  array<const int32_t> group_map;
  bool has_missing;
  array<uint32_t, 2> nnz;
  uint32_t num_threads;
  if (!bind(groupby_getnnz_csc_sig, args, nargsf, kwnames,
            indices, indptr, group_map, has_missing, nnz, num_threads))
    return nullptr;
  const uint64_t width = nnz.shape(1);
  scratch<int32_t> groups;
  // The nullptr stands for the gene map, which this kernel does not have; the subset kernels pass
  // the address of theirs. `groups` is filled by the check and has to outlive `m`, which holds
  // only its pointer.
  if (!check_csc(indices, indptr, no_array, group_map, has_missing, nullptr, nnz.shape(0), width,
                 "nnz", groups))
    return nullptr;
  // The walk is given `groups.data()`, not `group_map.data()`, so that a write to the argument by
  // another Python thread cannot change a group number between its check and its use.
  // `matrix_rows` yields the number of matrix columns here, because CSC offsets run over columns:
  // five offsets describe four.
  const csc_groups<Index> m{indices.data(), indptr.data(), groups.data(), group_map.size(),
                            nnz.shape(0), width, matrix_rows(indptr), indices.size()};
  staged<uint32_t> nnz_out(nnz.data(), nnz.shape(0) * width);
  return run_csc(m, has_missing, num_threads, nullptr, indptr.size(),
                 [](uint32_t* n) { return count_cells{n}; }, nnz_out);
}

constexpr auto groupby_getnnz_csc_for_gene_subset_sig =
    make_signature("groupby_getnnz_csc_for_gene_subset", "indices", "indptr", "group_map",
                   "gene_map", "has_missing", "nnz", "num_threads");

// The map is unsigned here, while the CSR subset kernels take an int32 map in which -1 drops a
// gene. It has no such marker, so a map made for one layout cannot be handed to the other
// unchanged.
template <typename Index>
PyObject* groupby_getnnz_csc_for_gene_subset(PyObject* const* args, size_t nargsf,
                                             PyObject* kwnames) {
  array<const Index> indices, indptr;
  array<const int32_t> group_map;
  array<const uint32_t> gene_map;
  bool has_missing;
  array<uint32_t, 2> nnz;
  uint32_t num_threads;
  if (!bind(groupby_getnnz_csc_for_gene_subset_sig, args, nargsf, kwnames,
            indices, indptr, group_map, gene_map, has_missing, nnz, num_threads))
    return nullptr;
  const uint64_t width = nnz.shape(1);
  scratch<int32_t> groups;
  if (!check_csc(indices, indptr, no_array, group_map, has_missing, &gene_map, nnz.shape(0), width,
                 "nnz", groups))
    return nullptr;
  const csc_groups<Index> m{indices.data(), indptr.data(), groups.data(), group_map.size(),
                            nnz.shape(0), width, matrix_rows(indptr), indices.size()};
  staged<uint32_t> nnz_out(nnz.data(), nnz.shape(0) * width);
  // Unlike the group map, the gene map is passed as the caller's own memory, so its contents can
  // still change during the run.
  return run_csc(m, has_missing, num_threads, gene_map.data(), indptr.size(),
                 [](uint32_t* n) { return count_cells{n}; }, nnz_out);
}

constexpr auto groupby_getnnz_and_total_csc_for_gene_subset_sig =
    make_signature("groupby_getnnz_and_total_csc_for_gene_subset", "data", "indices", "indptr",
                   "group_map", "gene_map", "has_missing", "nnz", "total", "num_threads");

// Carries `data` beside `indices` and fills two outputs, as the CSR kernel of the same kind does,
// with the cells grouped through `group_map`.
template <typename Value, typename Index>
PyObject* groupby_getnnz_and_total_csc_for_gene_subset(PyObject* const* args, size_t nargsf,
                                                       PyObject* kwnames) {
  array<const Value> data;
  array<const Index> indices, indptr;
  array<const int32_t> group_map;
  array<const uint32_t> gene_map;
  bool has_missing;
  array<uint32_t, 2> nnz;
  array<double, 2> total;
  uint32_t num_threads;
  if (!bind(groupby_getnnz_and_total_csc_for_gene_subset_sig, args, nargsf, kwnames,
            data, indices, indptr, group_map, gene_map, has_missing, nnz, total, num_threads))
    return nullptr;
  const uint64_t width = nnz.shape(1);
  // `m` carries a single width and group count for both outputs, so `total` cannot have a shape of
  // its own.
  if (total.shape(0) != nnz.shape(0) || total.shape(1) != width)
    return value_error("total must have the shape of nnz");
  scratch<int32_t> groups;
  if (!check_csc(indices, indptr, data.size(), group_map, has_missing, &gene_map, nnz.shape(0),
                 width, "nnz", groups))
    return nullptr;
  const csc_groups<Index> m{indices.data(), indptr.data(), groups.data(), group_map.size(),
                            nnz.shape(0), width, matrix_rows(indptr), indices.size()};
  staged<uint32_t> nnz_out(nnz.data(), nnz.shape(0) * width);
  staged<double> total_out(total.data(), nnz.shape(0) * width);
  return run_csc(m, has_missing, num_threads, gene_map.data(), indptr.size(),
                 [&](uint32_t* n, double* t) { return total_cells<Value>{data.data(), n, t}; },
                 nnz_out, total_out);
}

constexpr auto groupby_sum_csc_sig =
    make_signature("groupby_sum_csc", "data", "indices", "indptr", "group_map", "has_missing",
                   "result", "num_threads");

// Takes every matrix column as an output column, hence the nullptr for the gene map both in the
// check and in the run. The output is uint32, as in `groupby_sum_csr`, and floating-point input is
// accepted only as far as `value_types` lists it.
template <typename Value, typename Index>
PyObject* groupby_sum_csc(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Value> data;
  array<const Index> indices, indptr;
  array<const int32_t> group_map;
  bool has_missing;
  array<uint32_t, 2> result;
  uint32_t num_threads;
  if (!bind(groupby_sum_csc_sig, args, nargsf, kwnames,
            data, indices, indptr, group_map, has_missing, result, num_threads))
    return nullptr;
  const uint64_t width = result.shape(1);
  scratch<int32_t> groups;
  if (!check_csc(indices, indptr, data.size(), group_map, has_missing, nullptr, result.shape(0),
                 width, "result", groups))
    return nullptr;
  const csc_groups<Index> m{indices.data(), indptr.data(), groups.data(), group_map.size(),
                            result.shape(0), width, matrix_rows(indptr), indices.size()};
  staged<uint32_t> result_out(result.data(), result.shape(0) * width);
  return run_csc(m, has_missing, num_threads, nullptr, indptr.size(),
                 [&](uint32_t* r) { return sum_cells<Value>{data.data(), r}; }, result_out);
}

// ---------------------------------------------------------------------------
// Marker statistics.

template <marker_outputs Out>
PyObject* run_markers(const array<const uint32_t, 2>& detection_count,
                      const array<const uint32_t>& total_detection_count,
                      const array<const uint32_t>& num_cells_per_cell_type,
                      uint32_t total_num_cells, const marker_rows<Out>& out,
                      const array<float, 2>& detection_rate, const array<float, 2>* fold_change,
                      const array<char, 2>* is_pareto, uint32_t num_threads) {
  const uint64_t T = detection_count.shape(0), G = detection_count.shape(1);
  // An empty table ends the call before any other shape is compared, so with zero genes even a
  // `num_cells_per_cell_type` of the wrong length is accepted. `Out` is a template argument, so
  // each caller has its branch fixed at compile time.
  if (Out == marker_outputs::rate) {
    if (T == 0 || G == 0) Py_RETURN_NONE;
  } else if (T == 0 || G == 0) {
    { nogil unlocked; }
    Py_RETURN_NONE;
  }
  // The checks run in order and stop at the first failure. `total_detection_count` is not measured
  // when only rates are wanted, although its pointer still goes into `marker_counts`; code that
  // starts to read it on the rate path must extend this condition first. The two optional outputs
  // are checked only when their pointers are given.
  if (!holds(num_cells_per_cell_type, T, "num_cells_per_cell_type",
             "the rows of detection_count") ||
      (Out != marker_outputs::rate &&
       !holds(total_detection_count, G, "total_detection_count",
              "the columns of detection_count")) ||
      !covers(detection_rate, T, G, "detection_rate", "detection_count") ||
      (fold_change && !covers(*fold_change, T, G, "fold_change", "detection_count")) ||
      (is_pareto && !covers(*is_pareto, T, G, "is_pareto", "detection_count")))
    return nullptr;
  // The step between rows of `detection_count` is G, its own second dimension. The outputs bring
  // their own steps in `out`.
  const marker_counts m{{detection_count.data(), G}, total_detection_count.data(),
                        num_cells_per_cell_type.data(), total_num_cells, G};
  marker_table(m, out, T, num_threads);
  Py_RETURN_NONE;
}

constexpr auto get_detection_rate_sig =
    make_signature("get_detection_rate", "detection_count", "total_detection_count",
                   "num_cells_per_cell_type", "total_num_cells", "detection_rate", "num_threads");

PyObject* get_detection_rate(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const uint32_t, 2> detection_count;
  array<const uint32_t> total_detection_count, num_cells_per_cell_type;
  uint32_t total_num_cells, num_threads;
  array<float, 2> detection_rate;
  if (!bind(get_detection_rate_sig, args, nargsf, kwnames,
            detection_count, total_detection_count, num_cells_per_cell_type, total_num_cells,
            detection_rate, num_threads))
    return nullptr;
  // The empty rows and zero thresholds fill the members that this variant has no arguments for.
  // They must agree with the two nullptrs passed below: an array placed in `out` but not passed to
  // `run_markers` would be written without its shape having been compared.
  const marker_rows<marker_outputs::rate> out{
      {detection_rate.data(), detection_rate.shape(1)}, {}, {}, 0.0f, 0.0f};
  return run_markers(detection_count, total_detection_count, num_cells_per_cell_type,
                     total_num_cells, out, detection_rate, nullptr, nullptr, num_threads);
}

constexpr auto get_detection_rate_and_fold_change_sig = make_signature(
    "get_detection_rate_and_fold_change", "detection_count", "total_detection_count",
    "num_cells_per_cell_type", "total_num_cells", "detection_rate", "fold_change", "num_threads");

PyObject* get_detection_rate_and_fold_change(PyObject* const* args, size_t nargsf,
                                             PyObject* kwnames) {
  array<const uint32_t, 2> detection_count;
  array<const uint32_t> total_detection_count, num_cells_per_cell_type;
  uint32_t total_num_cells, num_threads;
  array<float, 2> detection_rate, fold_change;
  if (!bind(get_detection_rate_and_fold_change_sig, args, nargsf, kwnames,
            detection_count, total_detection_count, num_cells_per_cell_type, total_num_cells,
            detection_rate, fold_change, num_threads))
    return nullptr;
  // Each output is paired with its own second dimension as row step, so neither borrows the step
  // of the other.
  const marker_rows<marker_outputs::fold_change> out{
      {detection_rate.data(), detection_rate.shape(1)},
      {fold_change.data(), fold_change.shape(1)}, {}, 0.0f, 0.0f};
  return run_markers(detection_count, total_detection_count, num_cells_per_cell_type,
                     total_num_cells, out, detection_rate, &fold_change, nullptr, num_threads);
}

constexpr auto get_detection_rate_and_fold_change_and_pareto_candidates_sig = make_signature(
    "get_detection_rate_and_fold_change_and_pareto_candidates", "detection_count",
    "total_detection_count", "num_cells_per_cell_type", "total_num_cells", "min_detection_rate",
    "min_fold_change", "detection_rate", "fold_change", "is_pareto", "num_threads");

PyObject* get_detection_rate_and_fold_change_and_pareto_candidates(PyObject* const* args,
                                                                   size_t nargsf,
                                                                   PyObject* kwnames) {
  array<const uint32_t, 2> detection_count;
  array<const uint32_t> total_detection_count, num_cells_per_cell_type;
  uint32_t total_num_cells, num_threads;
  float min_detection_rate, min_fold_change;
  array<float, 2> detection_rate, fold_change;
  array<char, 2> is_pareto;
  if (!bind(get_detection_rate_and_fold_change_and_pareto_candidates_sig, args, nargsf, kwnames,
            detection_count, total_detection_count, num_cells_per_cell_type, total_num_cells,
            min_detection_rate, min_fold_change, detection_rate, fold_change, is_pareto,
            num_threads))
    return nullptr;
  // The two thresholds are both floats and are told apart only by position, detection rate before
  // fold change, in the signature, the `bind` call and here.
  const marker_rows<marker_outputs::candidates> out{
      {detection_rate.data(), detection_rate.shape(1)},
      {fold_change.data(), fold_change.shape(1)},
      {is_pareto.data(), is_pareto.shape(1)}, min_detection_rate, min_fold_change};
  return run_markers(detection_count, total_detection_count, num_cells_per_cell_type,
                     total_num_cells, out, detection_rate, &fold_change, &is_pareto, num_threads);
}

constexpr auto pareto_front_sig =
    make_signature("pareto_front", "detection_rate", "fold_change", "is_pareto", "num_threads");

PyObject* pareto_front(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<float, 2> detection_rate, fold_change;
  array<char, 2> is_pareto;
  uint32_t num_threads;
  if (!bind(pareto_front_sig, args, nargsf, kwnames,
            detection_rate, fold_change, is_pareto, num_threads))
    return nullptr;
  // `detection_rate` sets the size, and the other two arrays are measured against it. With no rows
  // or no columns the call returns None without comparing them.
  const uint64_t T = detection_rate.shape(0), G = detection_rate.shape(1);
  if (T == 0 || G == 0) Py_RETURN_NONE;
  if (!covers(fold_change, T, G, "fold_change", "detection_rate") ||
      !covers(is_pareto, T, G, "is_pareto", "detection_rate"))
    return nullptr;
  // Row starts are worked out from each array's own width, not from G: for t = 2, a width of 3
  // starts at 6 and a width of 5 at 10. G says only how many entries of the row are used. The
  // lambda captures the arrays by reference, so it must not be kept beyond this call.
  auto row = [&](uint64_t t) {
    return pareto_row{detection_rate.data() + t * detection_rate.shape(1),
                      fold_change.data() + t * fold_change.shape(1),
                      is_pareto.data() + t * is_pareto.shape(1), G};
  };
  pareto_fronts(T, num_threads, row);
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Start-up.

bool exec(PyObject* module) {
  // Runs first, so that a failed request stops start-up before any function has been added to the
  // module.
  if (!bind_kernelkit({request("get_thread_offset_int32", bound::get_thread_offset_int32),
                       request("get_thread_offset_int64", bound::get_thread_offset_int64)}))
    return false;
  // The probes are argument positions in the signatures, and their order follows the type lists:
  // position 0 is `indices` for the kernels without values; for the others, 0 is `data` and 1 is
  // `indices`. Moving an argument in a signature means changing these too, or the type would be
  // taken from the wrong array.
  const std::array<probe_decl, 1> by_indices{probe_decl{0}};
  const std::array<probe_decl, 2> by_data_and_indices{probe_decl{0}, probe_decl{1}};
  // The chain stops at the first registration that fails and returns false; functions added before
  // that point are not removed here.
  return add_function(module, get_detection_rate_sig, &get_detection_rate) &&
         add_function(module, get_detection_rate_and_fold_change_sig,
                      &get_detection_rate_and_fold_change) &&
         add_function(module, get_detection_rate_and_fold_change_and_pareto_candidates_sig,
                      &get_detection_rate_and_fold_change_and_pareto_candidates) &&
         add_generic<index_types>(
             module, groupby_getnnz_csc_sig, by_indices,
             []<typename Index>() -> impl_t { return &groupby_getnnz_csc<Index>; }) &&
         add_generic<index_types>(
             module, groupby_getnnz_csc_for_gene_subset_sig, by_indices,
             []<typename Index>() -> impl_t { return &groupby_getnnz_csc_for_gene_subset<Index>; }) &&
         add_generic<value_types, index_types>(
             module, groupby_getnnz_and_total_csc_for_gene_subset_sig, by_data_and_indices,
             []<typename Value, typename Index>() -> impl_t {
               // The order of the template parameters, Value then Index, has to match the two type
               // lists and the two probes. The explicit `impl_t` return type gives the lambda one
               // result type for all instantiations.
               return &groupby_getnnz_and_total_csc_for_gene_subset<Value, Index>;
             },
             sparse_qualname{}) &&
         add_generic<index_types>(
             module, groupby_getnnz_csr_sig, by_indices,
             []<typename Index>() -> impl_t { return &groupby_getnnz_csr<Index>; }) &&
         add_generic<index_types>(
             module, groupby_getnnz_csr_for_gene_subset_sig, by_indices,
             []<typename Index>() -> impl_t { return &groupby_getnnz_csr_for_gene_subset<Index>; }) &&
         add_generic<value_types, index_types>(
             module, groupby_getnnz_and_total_csr_for_gene_subset_sig, by_data_and_indices,
             []<typename Value, typename Index>() -> impl_t {
               return &groupby_getnnz_and_total_csr_for_gene_subset<Value, Index>;
             },
             sparse_qualname{}) &&
         add_generic<value_types, index_types>(
             module, groupby_sum_csr_sig, by_data_and_indices,
             []<typename Value, typename Index>() -> impl_t { return &groupby_sum_csr<Value, Index>; },
             sparse_qualname{}) &&
         add_generic<value_types, index_types>(
             module, groupby_sum_csc_sig, by_data_and_indices,
             []<typename Value, typename Index>() -> impl_t { return &groupby_sum_csc<Value, Index>; },
             sparse_qualname{}) &&
         add_function(module, pareto_front_sig, &pareto_front);
}

}  // namespace
}  // namespace sorvel::groupstats

// Stands outside the namespaces because Python looks the entry point up by its plain name,
// `PyInit_` followed by the module name. Renaming the module means changing this name and the
// string together.
PyMODINIT_FUNC PyInit_groupstats() {
  return sorvel::module_init("groupstats", sorvel::groupstats::exec);
}
