// sharedgraph: the shared-nearest-neighbor graph of the cells, built from a
// nearest-neighbor table. Each cell with the K cells its row lists forms a
// closed neighborhood of K + 1 cells; two cells are joined when their closed
// neighborhoods share at least `min_shared_neighbors` members, with the
// Jaccard index c / (2K + 2 - c) of the two neighborhoods as the weight.
//
// The shared counts come from a reversed table: for cell i, every cell that
// lists i, every cell i lists, and every other cell listing one of those, each
// once per occurrence. Counting that candidate multiset per cell gives each
// neighbor's count; a table whose rows repeat a cell is collapsed first into
// (cell, times) pairs, so that a repeat costs one multiply instead of a walk
// per occurrence. A first pass counts each row's edges, a second
// rebuilds the same multisets and writes the edges into arrays allocated at
// their exact size; every row depends only on its own sorted multiset, so the
// graph is the same for every thread count. A graph beyond the machine's
// physical memory is refused before those arrays exist: from the reversed
// table when the cells listing one cell are too many, else from the count.
//
// The stages live in sharedgraph/: the reversed table (reverse.hpp), the sort
// of a cell's candidates (sort.hpp) and the two passes (passes.hpp). This file
// holds the binding, which checks every argument before any work, and the
// module's start-up.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "core/startup.hpp"
#include "sharedgraph/passes.hpp"
#include "sharedgraph/reverse.hpp"

namespace sorvel::sharedgraph {
namespace {

// ---------------------------------------------------------------------------
// Binding.

// A str (not a subclass) or None, borrowed.
struct str_or_none {
  PyObject* obj = nullptr;
};
bool convert(PyObject* obj, str_or_none& out) {
  out.obj = obj;
  return exact_or_none(obj, PyUnicode_Type, "neighbors_key");
}

PyObject* index_error(PyObject* neighbors_key, uint64_t num_cells) {
  PyObject* key = PyObject_Repr(neighbors_key);
  if (!key) return nullptr;
  PyErr_Format(PyExc_ValueError,
               "some nearest-neighbor indices in obsm[%U] are >= the total number of cells, %s. "
               "This may happen if you subset this VedozaDaru dataset between neighbors() and "
               "shared_neighbors(); if so, make sure to run neighbors() after, not before, subsetting.",
               key, with_commas(num_cells).c_str());
  Py_DECREF(key);
  return nullptr;
}

// The map must send the table's cells to distinct rows of the graph. Each
// entry is read once, into `own`: the passes index the call's offsets with the
// checked copy, never with the caller's map, which another thread may write.
bool check_map(const array<const int64_t>& map, uint64_t rows, int64_t* own) {
  std::vector<uint64_t> seen;
  try {
    seen.assign(rows / 64 + 1, 0);
  } catch (const std::bad_alloc&) {
    memory_error("the map's row bits", rows / 64 + 1, sizeof(uint64_t));
    return false;
  }
  for (size_t i = 0; i < map.size(); ++i) {
    const int64_t r = map[i];
    if (r < 0 || uint64_t(r) >= rows)
      return value_error("cellchecked_to_full_map holds a row outside [0, len(indptr) - 1)");
    uint64_t& word = seen[uint64_t(r) / 64];
    const uint64_t bit = uint64_t(1) << (uint64_t(r) % 64);
    if (word & bit) return value_error("cellchecked_to_full_map holds a row twice");
    word |= bit;
    own[i] = r;
  }
  return true;
}

// An entry of the graph: its column and its weight.
constexpr uint64_t entry_bytes = sizeof(uint32_t) + sizeof(float);

// The MemoryError of a graph the machine cannot hold, raised before its
// arrays are made: filling them would run the process out of memory instead.
// `why` follows the message when the count is a lower bound.
PyObject* graph_too_large(uint64_t entries, const std::string& why = {}) {
  PyErr_Format(PyExc_MemoryError,
               "the shared-neighbor graph would hold %s%s entries (%llu bytes each), more than this "
               "machine's %s bytes of physical memory%s",
               why.empty() ? "" : "at least ", with_commas(entries).c_str(),
               (unsigned long long)entry_bytes, with_commas(physical_memory()).c_str(), why.c_str());
  return nullptr;
}

PyObject* new_vector(uint64_t n, int type) {
  npy_intp dims[1] = {npy_intp(n)};
  return PyArray_SimpleNew(1, dims, type);
}

constexpr auto sharedgraph_sig =
    make_signature("sharedgraph", "neighbors", "cellchecked_to_full_map", "indptr",
                   "min_shared_neighbors", "neighbors_key", "num_threads");

PyObject* sharedgraph(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  nullable<array<const uint32_t, 2>> neighbors;
  array<const int64_t> map;
  array<int64_t> indptr;
  uint32_t min_shared_neighbors, num_threads;
  str_or_none neighbors_key;
  if (!bind(sharedgraph_sig, args, nargsf, kwnames, neighbors, map, indptr, min_shared_neighbors,
            neighbors_key, num_threads))
    return nullptr;

  const bool has_map = map.size() > 0;
  const uint64_t num_cells = has_map ? map.size() : neighbors.a.size();
  const uint64_t K = neighbors.a.shape(1);
  if (has_map && neighbors.none) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' is not iterable");
    return nullptr;
  }
  if (num_cells == 0 || K == 0) return null_array();
  if (neighbors.a.size() < num_cells)
    return value_error("neighbors has fewer rows than cellchecked_to_full_map has entries");
  if (num_cells > UINT32_MAX || K > UINT32_MAX / 2 - 1)
    return value_error("neighbors is too large for 32-bit cell numbers");
  uint64_t rows = num_cells;
  std::vector<int64_t> own_map;
  if (has_map) {
    if (indptr.size() == 0) return value_error("indptr must hold at least one entry");
    rows = indptr.size() - 1;
    if (!scratch_fits(num_cells, sizeof(int64_t)) || !allocated([&] { own_map.resize(num_cells); }))
      return nullptr;
    if (!check_map(map, rows, own_map.data())) return nullptr;
  } else if (indptr.size() != num_cells + 1) {
    return value_error("indptr must have len(neighbors) + 1 entries");
  }

  // Reversed table: count, offsets, fill. Its member array is not zeroed; the
  // count copies the table it checks, and everything after reads that copy.
  const uint32_t n = uint32_t(num_cells);
  const uint64_t total = num_cells * K;
  std::vector<uint64_t> reverse_indptr;
  std::unique_ptr<uint32_t[]> own_table, reverse_indices;
  if (!scratch_fits(num_cells + 1, sizeof(uint64_t)) || !scratch_fits(total, sizeof(uint32_t)))
    return nullptr;
  if (!allocated([&] {
        reverse_indptr.assign(num_cells + 1, 0);
        own_table.reset(new uint32_t[total]);
      }))
    return nullptr;
  if (!count_listings(neighbors.a.data(), total, n, reverse_indptr.data(), own_table.get()))
    return index_error(neighbors_key.obj, num_cells);
  if (!allocated([&] { reverse_indices.reset(new uint32_t[total]); })) return nullptr;
  fill_reversed(own_table.get(), n, K, reverse_indptr.data(), reverse_indices.get());

  // A cell listed by most rows joins them all to one another: such a graph is
  // refused here, before the passes spend time quadratic in the cells on it.
  const uint64_t min_shared = std::max<uint64_t>(min_shared_neighbors, 1);
  const uint64_t max_entries = physical_memory() / entry_bytes;
  const clique c = first_clique_beyond(reverse_indptr.data(), reverse_indices.get(), n, min_shared,
                                       max_entries);
  if (c.cell < n)
    return graph_too_large(c.listers * (c.listers - 1),
                           ": " + with_commas(c.listers) + " cells list cell " + std::to_string(c.cell) +
                               (c.times > 1 ? " at least " + std::to_string(c.times) + " times each" : ""));

  // Rows that repeat a cell: the reversed lists and the rows are collapsed
  // into (cell, times) pairs, and the table's copy is no longer read.
  std::unique_ptr<uint32_t[]> reverse_times, row_cells, row_times;
  std::vector<uint64_t> row_indptr;
  const uint64_t distinct = distinct_listings(reverse_indptr.data(), reverse_indices.get(), n);
  if (distinct < total) {
    if (!allocated([&] { reverse_times.reset(new uint32_t[distinct]); })) return nullptr;
    collapse_runs(reverse_indptr.data(), reverse_indices.get(), n, reverse_times.get());
    own_table.reset();
    if (!allocated([&] {
          row_indptr.assign(num_cells + 1, 0);
          row_cells.reset(new uint32_t[distinct]);
          row_times.reset(new uint32_t[distinct]);
        }))
      return nullptr;
    collapsed_rows(reverse_indptr.data(), reverse_indices.get(), reverse_times.get(), n,
                   row_indptr.data(), row_cells.get(), row_times.get());
  }

  if (PyErr_CheckSignals() < 0) return nullptr;

  const uint32_t T = uint32_t(std::min<uint64_t>(num_threads, num_cells));
  // A cell's distinct candidates, all the counting pass keeps, are at most
  // the cells (and one slot past them is written).
  const uint64_t reserve_size = std::min((K + 1) * (K + 1), num_cells + 1);
  const uint64_t per_thread = reserve_size * sizeof(uint32_t) + num_cells * sizeof(uint32_t);
  // One workspace per thread that can run at once, not per block.
  const uint32_t num_spaces = running_threads(T);
  if (!scratch_fits(num_spaces, per_thread) || !scratch_fits(rows + 1, sizeof(int64_t)))
    return nullptr;
  std::vector<workspace> spaces;
  // The offsets live in the call's own storage: pass 2 reads them back, never
  // the caller's indptr, which is only written.
  std::vector<int64_t> row_offsets;
  if (!allocated([&] {
        spaces.resize(num_spaces);
        row_offsets.assign(rows + 1, 0);
      }))
    return nullptr;
  int64_t* const offsets = row_offsets.data();
  const bool collapsed = row_times != nullptr;
  const table g{collapsed ? row_cells.get() : own_table.get(), collapsed ? row_indptr.data() : nullptr,
                row_times.get(), n, uint32_t(K), reverse_indptr.data(), reverse_indices.get(),
                reverse_times.get(), has_map ? own_map.data() : nullptr, min_shared,
                uint32_t(64 - __builtin_clzll(num_cells))};

  if (!count_edges(g, T, reserve_size, spaces, offsets)) return nullptr;
  if (PyErr_CheckSignals() < 0) return nullptr;

  const uint64_t nnz = sum_offsets(offsets, rows);
  // indptr is complete before the results are made, so that a caller whose
  // allocation of them fails learns the graph's size from indptr[rows].
  std::copy_n(offsets, rows + 1, indptr.data());
  if (!fits_in_memory(nnz, entry_bytes)) return graph_too_large(nnz);
  PyObject* indices = new_vector(nnz, NPY_UINT32);
  if (!indices) return nullptr;
  PyObject* data = new_vector(nnz, NPY_FLOAT32);
  if (!data) {
    Py_DECREF(indices);
    return nullptr;
  }
  auto* out_indices = static_cast<uint32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(indices)));
  auto* out_data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(data)));
  if (!write_edges(g, T, reserve_size, spaces, offsets, out_indices, out_data)) {
    Py_DECREF(indices);
    Py_DECREF(data);
    return nullptr;
  }
  return steal_pair(indices, data);
}

// ---------------------------------------------------------------------------
// Start-up.

bool exec(PyObject* module) {
  // Bound for the native table's contract; the row split here is by cells.
  if (!bind_kernelkit({request("get_thread_offset_int32", bound::get_thread_offset_int32),
                       request("get_thread_offset_int64", bound::get_thread_offset_int64)}))
    return false;
  if (PyArray_ImportNumPyAPI() < 0) {
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    return false;
  }
  return add_function(module, sharedgraph_sig, &sharedgraph) && add_test_table(module);
}

}  // namespace
}  // namespace sorvel::sharedgraph

PyMODINIT_FUNC PyInit_sharedgraph() {
  return sorvel::module_init("sharedgraph", sorvel::sharedgraph::exec);
}
