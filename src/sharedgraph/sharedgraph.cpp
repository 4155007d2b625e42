// sharedgraph: the shared-nearest-neighbor graph of the cells, built from a
// nearest-neighbor table. Each cell with the K cells its row lists forms a
// closed neighborhood of K + 1 cells; two cells are joined when their closed
// neighborhoods share at least `min_shared_neighbors` members, with the
// Jaccard index c / (2K + 2 - c) of the two neighborhoods as the weight.
//
// The shared counts come from a reversed table: for cell i, every cell that
// lists i, every cell i lists, and every other cell listing one of those, each
// once per occurrence. Sorting that candidate multiset and walking its runs
// gives each neighbor's count. A first pass counts each row's edges, a second
// rebuilds the same multisets and writes the edges into arrays allocated at
// their exact size; every row depends only on its own sorted multiset, so the
// graph is the same for every thread count.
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

namespace sorvel::sharedgraph {
namespace {

// ---------------------------------------------------------------------------
// Kernels.

// A growable list of cell numbers whose new elements are left uninitialised:
// every element is written before it is read. Emptied, not freed, per cell.
class candidate_list {
 public:
  // Room for at least n elements (keeping none); throws std::bad_alloc.
  void reserve(size_t n) {
    if (n <= capacity_) return;
    data_.reset(new uint32_t[n]);
    capacity_ = n;
  }
  uint32_t* data() const { return data_.get(); }

 private:
  std::unique_ptr<uint32_t[]> data_;
  size_t capacity_ = 0;
};

// One thread's scratch: its candidate list and, for tables of up to
// table::dense_limit columns, a zeroed count per cell.
struct workspace {
  candidate_list list;
  candidate_list spare;  // radix sort's second buffer
  std::unique_ptr<uint32_t[]> counts;
};

// Sorts cell numbers below 2^bits ascending: least-significant-digit radix
// sort by bytes through `spare` (room for n), short lists by insertion.
// Branch-free where a comparison sort of a few hundred values mispredicts.
void sort_cells(uint32_t* a, size_t n, uint32_t bits, uint32_t* spare) {
  if (n <= 32) {
    for (size_t i = 1; i < n; ++i) {
      const uint32_t v = a[i];
      size_t j = i;
      for (; j > 0 && a[j - 1] > v; --j) a[j] = a[j - 1];
      a[j] = v;
    }
    return;
  }
  const uint32_t passes = (bits + 7) / 8;
  uint32_t count[4][256] = {};
  for (size_t i = 0; i < n; ++i)
    for (uint32_t d = 0; d < passes; ++d) ++count[d][(a[i] >> (8 * d)) & 255];
  uint32_t* from = a;
  uint32_t* to = spare;
  for (uint32_t d = 0; d < passes; ++d) {
    if (count[d][(from[0] >> (8 * d)) & 255] == n) continue;  // one digit value: already in order
    uint32_t sum = 0;
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t c = count[d][b];
      count[d][b] = sum;
      sum += c;
    }
    for (size_t i = 0; i < n; ++i) to[count[d][(from[i] >> (8 * d)) & 255]++] = from[i];
    std::swap(from, to);
  }
  if (from != a) std::copy_n(from, n, a);
}

// The reversed table and what every pass reads.
struct table {
  const uint32_t* neighbors;   // num_cells rows of K entries, each checked < num_cells
  uint32_t num_cells;
  uint32_t K;
  const uint64_t* reverse_indptr;   // num_cells + 1 offsets
  const uint32_t* reverse_indices;  // cells listing each cell, ascending
  const int64_t* map;  // row of each table cell in the full dataset, or null
  uint64_t min_shared;  // at least 1
  uint32_t cell_bits;   // bits of the largest cell number

  uint64_t row_of(uint32_t i) const { return map ? uint64_t(map[i]) : i; }
  uint32_t column_of(uint32_t l) const { return map ? uint32_t(uint64_t(map[l])) : l; }

  // The Jaccard weight of `shared` common members. A row that repeats a cell
  // can count more than K + 1; such counts, like K + 1 itself, weigh 1, so
  // every weight is finite and in (0, 1].
  float weight(uint64_t shared) const {
    if (shared >= uint64_t(K) + 1) return 1.0f;
    return float(uint32_t(shared)) / float(2 * uint64_t(K) + 2 - shared);
  }

  // The candidate multiset of cell i into list (sized for it): the cells that
  // list i, then for each cell k that i lists, k and the cells other than i
  // that list k. Returns its end.
  uint32_t* gather(uint32_t i, candidate_list& list) const {
    const uint32_t* row = neighbors + uint64_t(i) * K;
    uint64_t size = reverse_indptr[i + 1] - reverse_indptr[i] + K;
    for (uint32_t j = 0; j < K; ++j) size += reverse_indptr[row[j] + 1] - reverse_indptr[row[j]];
    list.reserve(size);
    uint32_t* end = std::copy(reverse_indices + reverse_indptr[i],
                              reverse_indices + reverse_indptr[i + 1], list.data());
    for (uint32_t j = 0; j < K; ++j) {
      const uint32_t k = row[j];
      *end++ = k;
      for (uint64_t p = reverse_indptr[k]; p < reverse_indptr[k + 1]; ++p) {
        const uint32_t l = reverse_indices[p];
        *end = l;
        end += l != i;
      }
    }
    return end;
  }

  // Calls edge(l, shared) for every edge of cell i in ascending order of l.
  // Tables of up to dense_limit columns count in `counts` (num_cells zeros
  // between cells, a count never reaching 2^32 there) and sort only the
  // edges; wider ones sort the whole multiset. Both give the runs of the
  // sorted multiset.
  static constexpr uint32_t dense_limit = 65534;
  template <bool Sorted, typename Edge>
  void edges(uint32_t i, candidate_list& list, candidate_list& spare, uint32_t* counts,
             Edge&& edge) const {
    uint32_t* const end = gather(i, list);
    uint32_t* const out = list.data();
    if (K <= dense_limit) {
      // Distinct candidates overwrite the multiset from its start.
      uint32_t* distinct = out;
      for (const uint32_t* p = out; p != end; ++p) {
        const uint32_t l = *p;
        *distinct = l;
        distinct += counts[l]++ == 0;
      }
      if constexpr (!Sorted) {  // counting needs no order
        for (const uint32_t* p = out; p != distinct; ++p) {
          const uint32_t l = *p;
          if (counts[l] >= min_shared) edge(l, uint64_t(counts[l]));
          counts[l] = 0;
        }
        return;
      }
      uint32_t* kept = out;
      for (uint32_t* p = out; p != distinct; ++p) {
        const uint32_t l = *p;
        if (counts[l] >= min_shared) *kept++ = l;
        else counts[l] = 0;
      }
      spare.reserve(size_t(kept - out));
      sort_cells(out, size_t(kept - out), cell_bits, spare.data());
      for (const uint32_t* p = out; p != kept; ++p) {
        edge(*p, uint64_t(counts[*p]));
        counts[*p] = 0;
      }
      return;
    }
    std::sort(out, end);
    for (const uint32_t* run = out; run != end;) {
      const uint32_t l = *run;
      const uint32_t* next = run + 1;
      while (next != end && *next == l) ++next;
      const uint64_t shared = uint64_t(next - run);
      if (shared >= min_shared) edge(l, shared);
      run = next;
    }
  }

  // Pass 1: the edge count of each cell, into indptr[row + 1].
  void count(uint32_t lo, uint32_t hi, workspace& w, int64_t* indptr) const {
    for (uint32_t i = lo; i < hi; ++i) {
      int64_t n = 0;
      edges<false>(i, w.list, w.spare, w.counts.get(), [&](uint32_t, uint64_t) { ++n; });
      indptr[row_of(i) + 1] = n;
    }
  }

  // Pass 2: the edges of each cell, from its row's offset on.
  void write(uint32_t lo, uint32_t hi, workspace& w, const int64_t* indptr, uint32_t* indices,
             float* data) const {
    for (uint32_t i = lo; i < hi; ++i) {
      int64_t p = indptr[row_of(i)];
      edges<true>(i, w.list, w.spare, w.counts.get(), [&](uint32_t l, uint64_t shared) {
        indices[p] = column_of(l);
        data[p] = weight(shared);
        ++p;
      });
    }
  }
};

// Runs pass(lo, hi, workspace) serially with the lock held (T <= 1) or over T
// contiguous blocks of cells with the lock released. `spaces` holds one
// workspace per thread that can run at once (team_request(T) of them): a
// thread reuses its own across its blocks and makes it when it first needs it,
// since a pass leaves the counts zero after every cell. False with the error set.
template <typename Pass>
bool run_pass(const table& g, uint32_t T, uint64_t reserve_size, std::vector<workspace>& spaces,
              const Pass& pass) {
  auto prepare = [&](workspace& w) {
    w.list.reserve(reserve_size);
    if (g.K <= table::dense_limit && !w.counts) w.counts.reset(new uint32_t[g.num_cells]());
  };
  if (T <= 1) {
    try {
      prepare(spaces[0]);
      pass(0, g.num_cells, spaces[0]);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return false;
    }
    return true;
  }
  region_error errors;
  {
    nogil unlocked;
    run_shares(T, [&](uint32_t t) {
      // A failed block may leave counts behind: once one failed, the rest are skipped.
      if (errors.failed()) return;
      workspace& w = spaces[size_t(omp_get_thread_num())];
      const chunk c = chunk_range(g.num_cells, T, t);
      errors.guard([&] {
        prepare(w);
        pass(uint32_t(c.lo), uint32_t(c.hi), w);
      });
    });
  }
  return !errors.take();
}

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

PyObject* null_array() { return value_error("Cannot create threadpar.array from NULL pointer"); }

// The map must send the table's cells to distinct rows of the graph.
bool check_map(const array<const int64_t>& map, uint64_t rows) {
  std::vector<uint64_t> seen;
  try {
    seen.assign(rows / 64 + 1, 0);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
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
  }
  return true;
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
  if (has_map) {
    if (indptr.size() == 0) return value_error("indptr must hold at least one entry");
    rows = indptr.size() - 1;
    if (!check_map(map, rows)) return nullptr;
  } else if (indptr.size() != num_cells + 1) {
    return value_error("indptr must have len(neighbors) + 1 entries");
  }

  // Reversed table: count, offsets, fill. Its member array is not zeroed.
  const uint32_t n = uint32_t(num_cells);
  const uint64_t total = num_cells * K;
  const uint32_t* nb = neighbors.a.data();
  std::vector<uint64_t> reverse_indptr;
  std::unique_ptr<uint32_t[]> reverse_indices;
  if (!scratch_fits(num_cells + 1, sizeof(uint64_t)) || !scratch_fits(total, sizeof(uint32_t)))
    return nullptr;
  try {
    reverse_indptr.assign(num_cells + 1, 0);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  for (uint64_t e = 0; e < total; ++e) {
    const uint32_t k = nb[e];
    if (k >= n) return index_error(neighbors_key.obj, num_cells);
    ++reverse_indptr[k];
  }
  uint64_t sum = 0;
  for (uint32_t c = 0; c < n; ++c) {
    const uint64_t count = reverse_indptr[c];
    reverse_indptr[c] = sum;
    sum += count;
  }
  reverse_indptr[n] = sum;
  try {
    reverse_indices.reset(new uint32_t[total]);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  for (uint32_t i = 0; i < n; ++i)
    for (uint64_t j = 0; j < K; ++j) reverse_indices[reverse_indptr[nb[uint64_t(i) * K + j]]++] = i;
  for (uint32_t c = n; c > 0; --c) reverse_indptr[c] = reverse_indptr[c - 1];
  reverse_indptr[0] = 0;

  if (PyErr_CheckSignals() < 0) return nullptr;

  const uint32_t T = uint32_t(std::min<uint64_t>(num_threads, num_cells));
  const uint64_t reserve_size = (K + 1) * (K + 1);
  const uint64_t per_thread = reserve_size * sizeof(uint32_t) + num_cells * sizeof(uint32_t);
  // One workspace per thread that can run at once, not per block.
  const uint32_t num_spaces = T <= 1 ? 1 : team_request(T);
  if (!scratch_fits(num_spaces, per_thread) || !scratch_fits(rows + 1, sizeof(int64_t)))
    return nullptr;
  std::vector<workspace> spaces;
  // The offsets live in the call's own storage until the graph is complete:
  // pass 2 reads them back, and the caller's indptr is written once, at the end.
  std::vector<int64_t> row_offsets;
  try {
    spaces.resize(num_spaces);
    row_offsets.assign(rows + 1, 0);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  int64_t* const offsets = row_offsets.data();
  const table g{nb, n, uint32_t(K), reverse_indptr.data(), reverse_indices.get(),
                has_map ? map.data() : nullptr, std::max<uint64_t>(min_shared_neighbors, 1),
                uint32_t(64 - __builtin_clzll(num_cells))};

  if (!run_pass(g, T, reserve_size, spaces,
                [&](uint32_t lo, uint32_t hi, workspace& w) { g.count(lo, hi, w, offsets); }))
    return nullptr;
  if (PyErr_CheckSignals() < 0) return nullptr;

  for (uint64_t p = 2; p <= rows; ++p) offsets[p] += offsets[p - 1];
  const uint64_t nnz = uint64_t(offsets[rows]);
  PyObject* indices = new_vector(nnz, NPY_UINT32);
  if (!indices) return nullptr;
  PyObject* data = new_vector(nnz, NPY_FLOAT32);
  if (!data) {
    Py_DECREF(indices);
    return nullptr;
  }
  auto* out_indices = static_cast<uint32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(indices)));
  auto* out_data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(data)));
  if (!run_pass(g, T, reserve_size, spaces, [&](uint32_t lo, uint32_t hi, workspace& w) {
        g.write(lo, hi, w, offsets, out_indices, out_data);
      })) {
    Py_DECREF(indices);
    Py_DECREF(data);
    return nullptr;
  }
  std::copy_n(offsets, rows + 1, indptr.data());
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
