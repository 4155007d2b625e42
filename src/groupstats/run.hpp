// Running a group kernel over its checked arguments: the check pass or the
// staging of the outputs, the way the groups or columns are spread over
// threads, and the copy-out of staged outputs.
//
// The kernels themselves (csr.hpp, csc.hpp) only walk; everything here
// decides how many threads walk, on what, and when the interpreter lock is
// released.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <type_traits>
#include <vector>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/parallel.hpp"
#include "groupstats/csc.hpp"
#include "groupstats/csr.hpp"
#include "groupstats/staging.hpp"

namespace sorvel::groupstats {
namespace {

// ---------------------------------------------------------------------------
// CSR kernels.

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
  uint64_t first, end;
  if (listed == 0 || rows == 0 || !stored_entries(m.indptr, 0, rows, m.groups.stored, first, end))
    return 0;
  const double entries = double(end - first) / double(rows) * double(listed);
  return uint64_t(std::min(entries * sizeof(Index), 1.8e19));
}

// The check pass of a CSR kernel whose outputs are not staged: whether every
// column the walk will read fits, on `helpers` threads. With at least as many
// cells listed as the matrix has rows, a streaming pass over all stored
// entries is cheaper than the walk's gathers; only where it finds a bad
// column do the listed cells decide.
template <typename Index, typename Columns>
bool csr_columns_fit(const csr_groups<Index, Columns>& m, uint64_t rows, uint32_t helpers) {
  const uint64_t listed = m.groups.end(m.groups.count - 1);
  if (listed == 0) return true;
  nogil unlocked(helpers >= 2);
  uint64_t first, end;
  auto entries_fit = [&](uint64_t lo, uint64_t hi) {
    return m.entries_fit(first + lo, first + hi);
  };
  if (listed >= rows && stored_entries(m.indptr, 0, rows, m.groups.stored, first, end) &&
      every_chunk_fits(end - first, helpers, entries_fit))
    return true;
  return every_chunk_fits(listed, helpers,
                          [&](uint64_t lo, uint64_t hi) { return m.cells_fit(lo, hi); });
}

// The walk of a CSR kernel the chosen way, T threads asked for, `helpers`
// able to run; a bad column sets `bad`. False with the error set when its
// scratch cannot be had.
template <typename Index, typename Columns, typename Rule>
bool walk_csr(const csr_groups<Index, Columns>& m, csr_way way, uint32_t T, uint32_t helpers,
              uint64_t width, const Rule& rule, shared_flag& bad) {
  const uint32_t G = m.groups.count;
  switch (way) {
    case csr_way::serial:
      m.serial(rule, bad);
      break;
    case csr_way::by_group: {
      std::vector<uint32_t> order;
      if (!largest_first(m.groups, order)) return false;
      nogil unlocked;
      m.by_group(std::min(T, G), order.data(), rule, bad);
      break;
    }
    case csr_way::split: {
      // Exact integer sums: the split may stop at the threads that can run,
      // so its scratch follows the team, not num_threads.
      share_accumulators<typename Rule::acc> parts;
      if (!parts.reserve(helpers, width)) {
        if (!PyErr_Occurred())
          memory_error("the shares' group sums", helpers, width * sizeof(typename Rule::acc));
        return false;
      }
      region_error errors;
      if (!m.split(parts, rule, errors, bad)) {
        errors.take();
        return false;
      }
      break;
    }
  }
  return true;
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
  auto check = [&] { return csr_columns_fit(m, rows, helpers); };
  if (!stage_or_check(walked_index_bytes(m, rows), check, bad_column, outs...)) return nullptr;
  const auto rule = make_rule(outs.target()...);
  shared_flag bad;
  if (!walk_csr(m, way, T, helpers, width, rule, bad)) return nullptr;
  if (bad.is_set()) return value_error(bad_column);
  {
    nogil unlocked(helpers >= 2);
    (outs.commit(helpers), ...);
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// CSC kernels.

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
  scratch<uint64_t> bounds;
  if (!blocks.allocate(m.template block_elements<out_t>(T)) ||
      !bounds.allocate(m.num_shares(T) + 1) ||
      !stage_or_check(m.walked_index_bytes(gene_map), check, bad_cell, outs...))
    return nullptr;
  const out_t out = make_out(outs.target()...);
  shared_flag bad;
  if (has_missing)
    m.template run<true>(T, gene_map, indptr_size, out, blocks.data(), bounds.data(), bad);
  else
    m.template run<false>(T, gene_map, indptr_size, out, blocks.data(), bounds.data(), bad);
  if (bad.is_set()) return value_error(bad_cell);
  {
    nogil unlocked(helpers >= 2);
    (outs.commit(helpers), ...);
  }
  Py_RETURN_NONE;
}

}  // namespace
}  // namespace sorvel::groupstats
