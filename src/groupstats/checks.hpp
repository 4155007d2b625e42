// The argument checks of the group and marker kernels, run before anything
// is zeroed or written.
//
// Offsets, group members, group maps and gene maps usually come straight from
// a file, so every one is checked once per call here; a stored entry's column
// or cell is left to the walk that reads it (csr.hpp, csc.hpp), which checks
// again what it reads of the others, as another thread may have rewritten
// them since. Each check returns false with ValueError set.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "groupstats/csr.hpp"

namespace sorvel::groupstats {
namespace {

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
// and every listed row. Gives the groups, their ends in `ends_copy`: the
// walks sort the groups by size and cut them into shares, reading every end
// again and again, so they read the copy checked here, which no other thread
// can rewrite during the call.
template <typename Index>
bool check_csr_groups(const array<const Index>& indices, const array<const Index>& indptr,
                      size_t data_size, const array<const uint32_t>& group_indices,
                      const array<const uint32_t>& group_ends, size_t out_rows,
                      const char* out_name, scratch<uint32_t>& ends_copy, cell_groups& groups) {
  const uint64_t G = group_ends.size();
  if (G > UINT32_MAX) return value_error("group_ends holds more than 2^32 - 1 groups");
  if (!ends_copy.allocate(G)) return false;
  uint32_t* ends = ends_copy.data();
  std::copy_n(group_ends.data(), G, ends);
  bool ordered = true;
  for (uint64_t g = 1; g < G; ++g) ordered &= ends[g - 1] <= ends[g];
  const uint64_t listed = G ? ends[G - 1] : 0;
  if (!ordered || listed > group_indices.size())
    return value_error("group_ends must be non-decreasing and end within group_indices");
  if (out_rows < G) return rows_error(out_name, "len(group_ends)");
  groups = {group_indices.data(), ends, uint32_t(G), matrix_rows(indptr), indices.size()};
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

// The CSC frame's checks, before anything is written: the output columns
// against indptr (whole matrix) or gene_map (subset), the offsets, and every
// group_map entry against the output rows, checked in the copy `groups` the
// walk reads: every stored entry's cell reads the map again. Nothing is read
// without columns.
template <typename Index>
bool check_csc(const array<const Index>& indices, const array<const Index>& indptr,
               size_t data_size, const array<const int32_t>& group_map, bool has_missing,
               const array<const uint32_t>* gene_map, uint64_t num_groups, uint64_t num_columns,
               const char* out_name, scratch<int32_t>& groups) {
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
  if (!groups.allocate(group_map.size())) return false;
  const int32_t* map = group_map.data();
  int32_t* copy = groups.data();
  const int64_t lowest = has_missing ? -1 : 0;
  bool ok = true;
  for (size_t c = 0; c < group_map.size(); ++c) {
    const int32_t g = map[c];
    copy[c] = g;
    ok &= g >= lowest && int64_t(g) < int64_t(num_groups);
  }
  if (ok) return true;
  PyErr_Format(PyExc_ValueError, "group_map holds a group outside [%d, number of rows of %s)",
               int(lowest), out_name);
  return false;
}

// True if `a` has at least T_ rows and G columns; otherwise the ValueError
// saying it is smaller than `of`.
template <typename T>
bool covers(const array<T, 2>& a, uint64_t T_, uint64_t G, const char* name, const char* of) {
  if (a.shape(0) >= T_ && a.shape(1) >= G) return true;
  PyErr_Format(PyExc_ValueError, "%s is smaller than %s", name, of);
  return false;
}

}  // namespace
}  // namespace sorvel::groupstats
