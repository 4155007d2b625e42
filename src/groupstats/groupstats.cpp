// groupstats: pseudobulk group kernels over CSR and CSC count matrices
// (stored-entry counts, float64 totals and 32-bit count sums per group of
// cells and gene) and marker statistics per cell type (detection rates, fold
// changes, Pareto candidates and fronts).
//
// Offsets, group members, group maps and gene maps usually come straight from
// a file: they are checked once per call, before any output is zeroed or
// written; a stored entry's column or cell is checked where a walk reads it,
// and that walk writes only staged outputs or follows a check pass of its
// own, so a refused call leaves every output as it was.
#include <algorithm>
#include <cstdint>
#include <new>
#include <numeric>
#include <vector>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "core/startup.hpp"
#include "groupstats/csc.hpp"
#include "groupstats/csr.hpp"
#include "groupstats/markers.hpp"

namespace sorvel::groupstats {
namespace {

// ---------------------------------------------------------------------------
// Checks shared by the bindings. Each returns false with ValueError set.

// Offsets of a compressed matrix: at least one entry, starting at 0 or above,
// non-decreasing, ending within indices and data (no_array: not read).
template <typename Index>
bool check_offsets(const array<const Index>& indptr, size_t data_size, size_t indices_size) {
  if (!check_compressed(indptr, data_size, indices_size)) return false;
  const Index* p = indptr.data();
  if (p[0] < 0) return value_error("indptr[0] is negative");
  bool ordered = true;
  for (size_t i = 0; i + 1 < indptr.size(); ++i) ordered &= p[i] <= p[i + 1];
  return ordered || value_error("indptr must be non-decreasing");
}

inline bool rows_error(const char* name, const char* what) {
  PyErr_Format(PyExc_ValueError, "%s has fewer rows than %s", name, what);
  return false;
}

template <typename T> uint32_t max_of(const T* a, uint64_t n) {
  T m = 0;
  for (uint64_t i = 0; i < n; ++i) m = std::max(m, a[i]);
  return m;
}

// CSR groups: group_ends non-decreasing and within group_indices, the output
// holding a row per group, and, when any cell is listed, the matrix offsets
// and every listed row. Gives the groups.
template <typename Index>
bool check_csr_groups(const array<const Index>& indices, const array<const Index>& indptr,
                      size_t data_size, const array<const uint32_t>& group_indices,
                      const array<const uint32_t>& group_ends, size_t out_rows,
                      const char* out_name, cell_groups& groups) {
  const uint32_t* ends = group_ends.data();
  const uint64_t G = group_ends.size();
  if (G > UINT32_MAX) return value_error("group_ends holds more than 2^32 - 1 groups");
  bool ordered = true;
  for (uint64_t g = 1; g < G; ++g) ordered &= ends[g - 1] <= ends[g];
  const uint64_t listed = G ? ends[G - 1] : 0;
  if (!ordered || listed > group_indices.size())
    return value_error("group_ends must be non-decreasing and end within group_indices");
  if (out_rows < G) return rows_error(out_name, "len(group_ends)");
  groups = {group_indices.data(), ends, uint32_t(G)};
  if (listed == 0) return true;
  if (data_size != no_array && data_size != indices.size())
    return value_error("data and indices differ in length");
  if (!check_offsets(indptr, data_size, indices.size())) return false;
  if (max_of(group_indices.data(), listed) >= indptr.size() - 1)
    return value_error("group_indices holds a row outside [0, len(indptr) - 1)");
  return true;
}

// CSR gene map: every entry -1 or an output column.
inline bool check_csr_gene_map(const array<const int32_t>& gene_map, uint64_t width,
                               const char* out_name) {
  bool ok = true;
  for (size_t k = 0; k < gene_map.size(); ++k)
    ok &= gene_map[k] >= -1 && int64_t(gene_map[k]) < int64_t(width);
  if (ok) return true;
  PyErr_Format(PyExc_ValueError, "gene_map holds a column outside [-1, number of columns of %s)",
               out_name);
  return false;
}

// A refused call leaves its outputs as they were, yet a stored entry's column
// or cell is only checked where a walk reads it. So either the walk goes into
// scratch of the outputs' size, copied out once it found nothing wrong, or
// the entries are checked in a pass of their own before the walk writes the
// outputs: whichever costs less. The check streams every walked index once;
// fresh scratch costs a fault and a clear of every page on top of the copy,
// several times its bytes' worth of reading.
inline bool stage_outputs(uint64_t output_bytes, uint64_t walked_index_bytes) {
  return output_bytes <= walked_index_bytes / 8;
}

// One output of a kernel: the caller's array, or its stand-in while staged.
template <typename T> class staged {
 public:
  staged(T* out, uint64_t size) : out_(out), size_(size) {}
  uint64_t bytes() const { return size_ * sizeof(T); }
  // False with MemoryError set.
  bool stage() { return buffer_.allocate(size_); }
  T* target() const { return buffer_.data() ? buffer_.data() : out_; }
  // Copies the staged values out, on `shares` shares.
  void commit(uint32_t shares) const {
    if (!buffer_.data()) return;
    run_shares(shares, [&](uint32_t t) {
      const chunk c = chunk_range(size_, shares, t);
      std::copy(buffer_.data() + c.lo, buffer_.data() + c.hi, out_ + c.lo);
    });
  }

 private:
  T* out_;
  uint64_t size_;
  scratch<T> buffer_;
};

// Whether fits(lo, hi) holds for every chunk of [0, n) on `shares` shares:
// the check passes that come before a walk writes the caller's outputs.
template <typename Fits> bool every_chunk_fits(uint64_t n, uint32_t shares, const Fits& fits) {
  shared_flag bad;
  run_shares(shares, [&](uint32_t t) {
    const chunk c = chunk_range(n, shares, t);
    if (!fits(c.lo, c.hi)) bad.set();
  });
  return !bad.is_set();
}

// Stages every output, or runs `check` (false: refuse with `bad`) before any
// is written; false with the error set.
template <typename Check, typename... Out>
bool stage_or_check(uint64_t walked_index_bytes, const Check& check, const char* bad,
                    staged<Out>&... outs) {
  if (stage_outputs((outs.bytes() + ...), walked_index_bytes)) return (outs.stage() && ...);
  return check() || value_error(bad);
}

// Group-parallel order: the largest groups first, so a big group does not
// start last.
inline bool largest_first(const cell_groups& groups, std::vector<uint32_t>& order) {
  if (!allocated([&] { order.resize(groups.count); })) return false;
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return groups.end(a) - groups.start(a) > groups.end(b) - groups.start(b);
  });
  return true;
}

// Which way a CSR kernel spreads its groups over threads.
enum class csr_way { serial, by_group, split };

// num_threads 1 runs serially; up to the number of groups (0 included:
// OpenMP's default team) by group; beyond it the split. The sum kernel runs
// serially for 0 too, and splits like the count kernels: its sums are exact
// modulo 2^32, so the way never shows in its results.
inline csr_way choose_way(uint32_t num_threads, uint32_t G, bool zero_is_serial) {
  if (num_threads == 1 || (zero_is_serial && num_threads == 0)) return csr_way::serial;
  return num_threads <= G ? csr_way::by_group : csr_way::split;
}

// Bytes of `indices` that the walk of the listed cells reads, taking each
// listed row as an average one: only the choice of stage_outputs uses it.
template <typename Index, typename Columns>
uint64_t walked_index_bytes(const csr_groups<Index, Columns>& m, uint64_t rows) {
  const uint64_t listed = m.groups.end(m.groups.count - 1);
  if (listed == 0 || rows == 0) return 0;
  const double entries = double(m.indptr[rows] - m.indptr[0]) / double(rows) * double(listed);
  return uint64_t(std::min(entries * sizeof(Index), 1.8e19));
}

// Rows (CSR) or columns (CSC) of a compressed matrix of checked offsets.
template <typename Index> uint64_t matrix_rows(const array<const Index>& indptr) {
  return indptr.size() ? indptr.size() - 1 : 0;
}

// Runs a CSR kernel over its checked groups. `width` is the number of output
// columns, `rows` the matrix rows; with no columns or no groups there is
// nothing to write. make_rule(targets...) gives the kernel's rule writing
// into the outputs' targets.
template <typename Index, typename Columns, typename MakeRule, typename... Out>
PyObject* run_csr(const csr_groups<Index, Columns>& m, uint64_t rows, uint64_t width,
                  uint32_t num_threads, bool zero_is_serial, const char* bad_column,
                  const MakeRule& make_rule, staged<Out>&... outs) {
  const uint32_t G = m.groups.count;
  if (G == 0 || width == 0) Py_RETURN_NONE;
  const csr_way way = choose_way(num_threads, G, zero_is_serial);
  const uint32_t T = num_threads ? num_threads : default_team();
  // The check and the copy-out run on the threads that can run the walk.
  const uint32_t helpers =
      way == csr_way::serial ? 1 : team_request(way == csr_way::by_group ? std::min(T, G) : T);
  const uint64_t listed = m.groups.end(G - 1);
  // With at least as many cells listed as the matrix has rows, a streaming
  // pass over all stored entries is cheaper than the walk's gathers; only
  // where it finds a bad column do the listed cells decide.
  auto check = [&] {
    if (listed == 0) return true;
    nogil unlocked(helpers >= 2);
    const uint64_t first = uint64_t(m.indptr[0]), entries = uint64_t(m.indptr[rows]) - first;
    if (listed >= rows &&
        every_chunk_fits(entries, helpers,
                         [&](uint64_t lo, uint64_t hi) { return m.entries_fit(first + lo, first + hi); }))
      return true;
    return every_chunk_fits(listed, helpers,
                            [&](uint64_t lo, uint64_t hi) { return m.cells_fit(lo, hi); });
  };
  if (!stage_or_check(walked_index_bytes(m, rows), check, bad_column, outs...)) return nullptr;
  const auto rule = make_rule(outs.target()...);
  shared_flag bad;
  switch (way) {
    case csr_way::serial:
      m.serial(rule, bad);
      break;
    case csr_way::by_group: {
      std::vector<uint32_t> order;
      if (!largest_first(m.groups, order)) return nullptr;
      nogil unlocked;
      m.by_group(std::min(T, G), order.data(), rule, bad);
      break;
    }
    case csr_way::split: {
      // Exact integer sums: the split may stop at the threads that can run,
      // so its scratch follows the team, not num_threads.
      share_accumulators<typename std::remove_cvref_t<decltype(rule)>::acc> parts;
      if (!parts.reserve(helpers, width)) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return nullptr;
      }
      region_error errors;
      if (!m.split(parts, rule, errors, bad)) {
        errors.take();
        return nullptr;
      }
      break;
    }
  }
  if (bad.is_set()) return value_error(bad_column);
  {
    nogil unlocked(helpers >= 2);
    (outs.commit(helpers), ...);
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// CSR group kernels.

constexpr auto groupby_getnnz_csr_sig =
    make_signature("groupby_getnnz_csr", "indices", "indptr", "group_indices", "group_ends", "nnz",
                   "num_threads");

template <typename Index>
PyObject* groupby_getnnz_csr(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Index> indices, indptr;
  array<const uint32_t> group_indices, group_ends;
  array<uint32_t, 2> nnz;
  uint32_t num_threads;
  if (!bind(groupby_getnnz_csr_sig, args, nargsf, kwnames,
            indices, indptr, group_indices, group_ends, nnz, num_threads))
    return nullptr;
  cell_groups groups;
  if (!check_csr_groups(indices, indptr, no_array, group_indices, group_ends, nnz.shape(0), "nnz",
                        groups))
    return nullptr;
  const uint64_t width = nnz.shape(1);
  const csr_groups<Index, own_columns> m{indices.data(), indptr.data(), groups, {width}};
  staged<uint32_t> nnz_out(nnz.data(), groups.count * width);
  return run_csr(m, matrix_rows(indptr), width, num_threads, false,
                 "indices holds a column outside [0, number of columns of nnz)",
                 [&](uint32_t* n) { return count_rule{n, width}; }, nnz_out);
}

constexpr auto groupby_getnnz_csr_for_gene_subset_sig =
    make_signature("groupby_getnnz_csr_for_gene_subset", "indices", "indptr", "group_indices",
                   "group_ends", "gene_map", "nnz", "num_threads");

constexpr const char* bad_mapped_column = "indices holds a column outside [0, len(gene_map))";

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
  cell_groups groups;
  const uint64_t width = nnz.shape(1);
  if (!check_csr_groups(indices, indptr, no_array, group_indices, group_ends, nnz.shape(0), "nnz",
                        groups) ||
      !check_csr_gene_map(gene_map, width, "nnz"))
    return nullptr;
  const csr_groups<Index, mapped_columns> m{indices.data(), indptr.data(), groups,
                                            {gene_map.data(), gene_map.size()}};
  staged<uint32_t> nnz_out(nnz.data(), groups.count * width);
  return run_csr(m, matrix_rows(indptr), width, num_threads, false, bad_mapped_column,
                 [&](uint32_t* n) { return count_rule{n, width}; }, nnz_out);
}

constexpr auto groupby_getnnz_and_total_csr_for_gene_subset_sig =
    make_signature("groupby_getnnz_and_total_csr_for_gene_subset", "data", "indices", "indptr",
                   "group_indices", "group_ends", "gene_map", "nnz", "total", "num_threads");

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
  cell_groups groups;
  const uint64_t width = nnz.shape(1);
  if (total.shape(0) != nnz.shape(0) || total.shape(1) != width)
    return value_error("total must have the shape of nnz");
  if (!check_csr_groups(indices, indptr, data.size(), group_indices, group_ends, nnz.shape(0),
                        "nnz", groups) ||
      !check_csr_gene_map(gene_map, width, "nnz"))
    return nullptr;
  const csr_groups<Index, mapped_columns> m{indices.data(), indptr.data(), groups,
                                            {gene_map.data(), gene_map.size()}};
  staged<uint32_t> nnz_out(nnz.data(), groups.count * width);
  staged<double> total_out(total.data(), groups.count * width);
  return run_csr(m, matrix_rows(indptr), width, num_threads, false, bad_mapped_column,
                 [&](uint32_t* n, double* t) { return total_rule<Value>{data.data(), n, t, width}; },
                 nnz_out, total_out);
}

constexpr auto groupby_sum_csr_sig =
    make_signature("groupby_sum_csr", "data", "indices", "indptr", "group_indices", "group_ends",
                   "result", "num_threads");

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
  cell_groups groups;
  if (!check_csr_groups(indices, indptr, data.size(), group_indices, group_ends, result.shape(0),
                        "result", groups))
    return nullptr;
  const uint64_t width = result.shape(1);
  const csr_groups<Index, own_columns> m{indices.data(), indptr.data(), groups, {width}};
  staged<uint32_t> result_out(result.data(), groups.count * width);
  return run_csr(m, matrix_rows(indptr), width, num_threads, true,
                 "indices holds a column outside [0, number of columns of result)",
                 [&](uint32_t* r) { return sum_rule<Value>{data.data(), r, width}; }, result_out);
}

// ---------------------------------------------------------------------------
// CSC group kernels.

// The CSC frame's checks, before anything is written: the output columns
// against indptr (whole matrix) or gene_map (subset), the offsets, and every
// group_map entry against the output rows. Nothing is read without columns.
template <typename Index>
bool check_csc(const array<const Index>& indices, const array<const Index>& indptr,
               size_t data_size, const array<const int32_t>& group_map, bool has_missing,
               const array<const uint32_t>* gene_map, uint64_t num_groups, uint64_t num_columns,
               const char* out_name) {
  if (!gene_map && (num_columns > 0 || indptr.size() > 0) && indptr.size() != num_columns + 1) {
    PyErr_Format(PyExc_ValueError, "%s must have len(indptr) - 1 columns", out_name);
    return false;
  }
  if (num_columns == 0) return true;
  if (data_size != no_array && data_size != indices.size())
    return value_error("data and indices differ in length");
  if (!check_offsets(indptr, data_size, indices.size())) return false;
  if (gene_map) {
    if (!holds(*gene_map, num_columns, "gene_map", "the columns of nnz")) return false;
    if (max_of(gene_map->data(), num_columns) >= indptr.size() - 1)
      return value_error("gene_map holds a column outside [0, len(indptr) - 1)");
  }
  const int64_t lowest = has_missing ? -1 : 0;
  bool ok = true;
  for (size_t c = 0; c < group_map.size(); ++c)
    ok &= group_map[c] >= lowest && int64_t(group_map[c]) < int64_t(num_groups);
  if (ok) return true;
  PyErr_Format(PyExc_ValueError, "group_map holds a group outside [%d, number of rows of %s)",
               int(lowest), out_name);
  return false;
}

// Runs a CSC kernel over its checked arguments: T = min(num_threads, columns).
// The walk writes every output element, zeros included. make_out(targets...)
// gives the kernel's output functor writing into the outputs' targets.
template <typename Index, typename MakeOut, typename... Out>
PyObject* run_csc(const csc_groups<Index>& m, bool has_missing, uint32_t num_threads,
                  const uint32_t* gene_map, uint64_t indptr_size, const MakeOut& make_out,
                  staged<Out>&... outs) {
  if (m.width == 0 || m.num_groups == 0) Py_RETURN_NONE;
  using out_t = decltype(make_out(outs.target()...));
  using acc = typename out_t::acc;
  const uint32_t T = uint32_t(std::min<uint64_t>(num_threads, m.width));
  const uint32_t helpers = T <= 1 ? 1 : team_request(T);
  const char* bad_cell = "indices holds a cell outside [0, len(group_map))";
  auto check = [&] {
    nogil unlocked(helpers >= 2);
    return every_chunk_fits(m.width, helpers,
                            [&](uint64_t lo, uint64_t hi) { return m.cells_fit(lo, hi, gene_map); });
  };
  scratch<acc> blocks;
  if (!blocks.allocate(m.template block_elements<out_t>(T)) ||
      !stage_or_check(m.walked_index_bytes(gene_map), check, bad_cell, outs...))
    return nullptr;
  const out_t out = make_out(outs.target()...);
  shared_flag bad;
  if (has_missing) m.template run<true>(T, gene_map, indptr_size, out, blocks.data(), bad);
  else m.template run<false>(T, gene_map, indptr_size, out, blocks.data(), bad);
  if (bad.is_set()) return value_error(bad_cell);
  {
    nogil unlocked(helpers >= 2);
    (outs.commit(helpers), ...);
  }
  Py_RETURN_NONE;
}

constexpr auto groupby_getnnz_csc_sig =
    make_signature("groupby_getnnz_csc", "indices", "indptr", "group_map", "has_missing", "nnz",
                   "num_threads");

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
  if (!check_csc(indices, indptr, no_array, group_map, has_missing, nullptr, nnz.shape(0), width,
                 "nnz"))
    return nullptr;
  const csc_groups<Index> m{indices.data(), indptr.data(), group_map.data(), group_map.size(),
                            nnz.shape(0), width};
  staged<uint32_t> nnz_out(nnz.data(), nnz.shape(0) * width);
  return run_csc(m, has_missing, num_threads, nullptr, indptr.size(),
                 [](uint32_t* n) { return count_cells{n}; }, nnz_out);
}

constexpr auto groupby_getnnz_csc_for_gene_subset_sig =
    make_signature("groupby_getnnz_csc_for_gene_subset", "indices", "indptr", "group_map",
                   "gene_map", "has_missing", "nnz", "num_threads");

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
  if (!check_csc(indices, indptr, no_array, group_map, has_missing, &gene_map, nnz.shape(0), width,
                 "nnz"))
    return nullptr;
  const csc_groups<Index> m{indices.data(), indptr.data(), group_map.data(), group_map.size(),
                            nnz.shape(0), width};
  staged<uint32_t> nnz_out(nnz.data(), nnz.shape(0) * width);
  return run_csc(m, has_missing, num_threads, gene_map.data(), indptr.size(),
                 [](uint32_t* n) { return count_cells{n}; }, nnz_out);
}

constexpr auto groupby_getnnz_and_total_csc_for_gene_subset_sig =
    make_signature("groupby_getnnz_and_total_csc_for_gene_subset", "data", "indices", "indptr",
                   "group_map", "gene_map", "has_missing", "nnz", "total", "num_threads");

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
  if (total.shape(0) != nnz.shape(0) || total.shape(1) != width)
    return value_error("total must have the shape of nnz");
  if (!check_csc(indices, indptr, data.size(), group_map, has_missing, &gene_map, nnz.shape(0),
                 width, "nnz"))
    return nullptr;
  const csc_groups<Index> m{indices.data(), indptr.data(), group_map.data(), group_map.size(),
                            nnz.shape(0), width};
  staged<uint32_t> nnz_out(nnz.data(), nnz.shape(0) * width);
  staged<double> total_out(total.data(), nnz.shape(0) * width);
  return run_csc(m, has_missing, num_threads, gene_map.data(), indptr.size(),
                 [&](uint32_t* n, double* t) { return total_cells<Value>{data.data(), n, t}; },
                 nnz_out, total_out);
}

constexpr auto groupby_sum_csc_sig =
    make_signature("groupby_sum_csc", "data", "indices", "indptr", "group_map", "has_missing",
                   "result", "num_threads");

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
  if (!check_csc(indices, indptr, data.size(), group_map, has_missing, nullptr, result.shape(0),
                 width, "result"))
    return nullptr;
  const csc_groups<Index> m{indices.data(), indptr.data(), group_map.data(), group_map.size(),
                            result.shape(0), width};
  staged<uint32_t> result_out(result.data(), result.shape(0) * width);
  return run_csc(m, has_missing, num_threads, nullptr, indptr.size(),
                 [&](uint32_t* r) { return sum_cells<Value>{data.data(), r}; }, result_out);
}

// ---------------------------------------------------------------------------
// Marker statistics.

template <typename T>
bool covers(const array<T, 2>& a, uint64_t T_, uint64_t G, const char* name, const char* of) {
  if (a.shape(0) >= T_ && a.shape(1) >= G) return true;
  PyErr_Format(PyExc_ValueError, "%s is smaller than %s", name, of);
  return false;
}

// Cell types [0, T) on `team` shares in contiguous blocks; a team of 1 runs on
// the calling thread.
template <typename Row> void by_cell_type(uint64_t T, uint32_t team, const Row& row) {
  run_shares(team, [&](uint32_t s) {
    const chunk c = chunk_range(T, team, s);
    for (uint64_t t = c.lo; t < c.hi; ++t) row(t);
  });
}

// The fold-change functions release the lock whatever the work; num_threads 0
// asks for OpenMP's default team. Extra threads beyond the cell types would
// have nothing to do.
inline uint32_t marker_team(uint32_t num_threads, uint64_t T) {
  return uint32_t(std::min<uint64_t>(num_threads ? num_threads : default_team(), T));
}

template <marker_outputs Out>
PyObject* run_markers(const array<const uint32_t, 2>& detection_count,
                      const array<const uint32_t>& total_detection_count,
                      const array<const uint32_t>& num_cells_per_cell_type,
                      uint32_t total_num_cells, const marker_rows<Out>& out,
                      const array<float, 2>& detection_rate, const array<float, 2>* fold_change,
                      const array<char, 2>* is_pareto, uint32_t num_threads) {
  const uint64_t T = detection_count.shape(0), G = detection_count.shape(1);
  if (Out == marker_outputs::rate) {
    if (T == 0 || G == 0) Py_RETURN_NONE;
  } else if (T == 0 || G == 0) {
    { nogil unlocked; }
    Py_RETURN_NONE;
  }
  if (!holds(num_cells_per_cell_type, T, "num_cells_per_cell_type",
             "the rows of detection_count") ||
      (Out != marker_outputs::rate &&
       !holds(total_detection_count, G, "total_detection_count",
              "the columns of detection_count")) ||
      !covers(detection_rate, T, G, "detection_rate", "detection_count") ||
      (fold_change && !covers(*fold_change, T, G, "fold_change", "detection_count")) ||
      (is_pareto && !covers(*is_pareto, T, G, "is_pareto", "detection_count")))
    return nullptr;
  const marker_counts m{{detection_count.data(), G}, total_detection_count.data(),
                        num_cells_per_cell_type.data(), total_num_cells, G};
  auto row = [&](uint64_t t) { out(m, t); };
  if (Out == marker_outputs::rate) {
    const uint32_t n = uint32_t(std::min<uint64_t>(num_threads, T));
    nogil unlocked(n >= 2);
    by_cell_type(T, std::max(n, 1u), row);
  } else {
    nogil unlocked;
    by_cell_type(T, marker_team(num_threads, T), row);
  }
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
  const uint64_t T = detection_rate.shape(0), G = detection_rate.shape(1);
  const bool serial = num_threads == 1;
  if (T == 0 || G == 0) Py_RETURN_NONE;
  if (!covers(fold_change, T, G, "fold_change", "detection_rate") ||
      !covers(is_pareto, T, G, "is_pareto", "detection_rate"))
    return nullptr;
  auto row = [&](uint64_t t) {
    return pareto_row{detection_rate.data() + t * detection_rate.shape(1),
                      fold_change.data() + t * fold_change.shape(1),
                      is_pareto.data() + t * is_pareto.shape(1), G};
  };
  if (serial) {
    for (uint64_t t = 0; t < T; ++t) row(t).serial();
    Py_RETURN_NONE;
  }
  // Rows differ widely in work (their flagged genes): each share claims the
  // next row. The parallel rule reads no competitor's flag, so the claiming
  // order never shows.
  {
    nogil unlocked;
    std::atomic<uint64_t> next{0};
    run_shares(marker_team(num_threads, T), [&](uint32_t) {
      for (uint64_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < T;) row(t).parallel();
    });
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Start-up.

bool exec(PyObject* module) {
  if (!bind_kernelkit({request("get_thread_offset_int32", bound::get_thread_offset_int32),
                       request("get_thread_offset_int64", bound::get_thread_offset_int64)}))
    return false;
  const std::array<probe_decl, 1> by_indices{probe_decl{0}};
  const std::array<probe_decl, 2> by_data_and_indices{probe_decl{0}, probe_decl{1}};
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

PyMODINIT_FUNC PyInit_groupstats() {
  return sorvel::module_init("groupstats", sorvel::groupstats::exec);
}
