// leiden: Leiden community detection on a cell graph, at one resolution on
// the calling thread (`leiden`) or at many resolutions at once, one whole run
// per worker thread (`leiden_multiresolution`), followed by final labels in
// which communities smaller than `min_cluster_size` are dissolved into
// neighboring ones through the nearest-neighbor table.
//
// Both entry points run one core, a template over the index type and the
// check-point policy (the interpreter's signal check with the lock held, or
// the socket poll of the interrupt watch without it), so a row of the
// multi-resolution result is bit for bit the single run at that resolution.
// A run owns all its arrays and its random stream; nothing is shared between
// runs but the read-only input and the stop flags.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/interrupt.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "core/startup.hpp"

namespace sorvel::leiden {
namespace {

native_fn<natives::srand_t> srand_fn;
native_fn<natives::randint_t> randint_fn;

// ---------------------------------------------------------------------------
// The core.

// A CSR graph of one level: level 0 is the caller's, later levels are the
// aggregated graphs the run builds.
template <typename Index> struct csr {
  const float* data;
  const Index* indices;
  const Index* indptr;
};

// Uninitialised storage of a run; every element is written before it is read.
template <typename T> std::unique_ptr<T[]> uninit(uint64_t n) {
  return std::unique_ptr<T[]>(new T[n]);
}
template <typename T> std::unique_ptr<T[]> zeroed(uint64_t n) {
  return std::unique_ptr<T[]>(new T[n]());
}

enum class status {
  done,            // at least one level completed; final_communities holds community ids
  all_singletons,  // the first sweep of level 0 moved nothing
  stopped,         // a check point (or a progress line) asked to stop
  unsettled,       // a queue phase walked past its bound
};

// Check points every 2^17 steps.
constexpr uint32_t check_mask = 0x1ffff;

// A queue phase ends by itself on an undirected graph; as a guard against one
// that never does, it may walk at most this many times the level's entries
// and nodes (settling runs walk a few times them).
constexpr uint64_t queue_sweeps = 256;

// One run of the core: set-up, levels until a first sweep moves nothing, and
// the read-out. Throws std::bad_alloc when an array cannot be had. `Checks`
// supplies stop() at check points and line(text) for progress lines; both
// return true to stop the run.
template <typename Index, typename Checks> class run {
 public:
  run(const csr<Index>& g, uint32_t num_cells, float resolution, uint64_t seed,
      uint32_t* final_communities, Checks& checks)
      : input_(g), n_(num_cells), resolution_(resolution), seed_(seed), final_(final_communities),
        checks_(checks) {}

  status cluster() {
    state_ = srand_fn(seed_);
    const uint32_t n = n_;
    communities_ = uninit<uint32_t>(n);
    node_order_ = uninit<uint32_t>(n);
    // The ring is the smallest power of two above n, so masking the wrapping
    // counters indexes it and it never overflows: a node waits at most once.
    uint32_t fill = n;
    for (int s = 1; s < 32; s <<= 1) fill |= fill >> s;
    mask_ = fill;
    queue_ = uninit<uint32_t>(uint64_t(fill) + 1);
    weighted_degrees_ = uninit<double>(n);
    community_weights_ = uninit<double>(n);
    refined_weights_ = uninit<double>(n);
    ntcw_ = zeroed<double>(n);
    bitset_ = zeroed<uint64_t>((uint64_t(n) + 63) / 64);
    double total = 0.0;
    for (uint32_t u = 0; u < n; ++u) {
      double k = 0.0;
      for (Index j = input_.indptr[u]; j < input_.indptr[u + 1]; ++j) k += double(input_.data[j]);
      weighted_degrees_[u] = k;
      communities_[u] = u;
      community_weights_[u] = k;
      total += k;
    }
    scaled_resolution_ = double(resolution_) / total;

    csr<Index> graph = input_;
    uint32_t num_nodes = n;
    for (uint32_t level = 0;; ++level) {
      if (checks_.line([&] {
            return "Leiden iteration " + with_commas(level) + ", move phase: " +
                   with_commas(num_nodes) + " nodes";
          }))
        return status::stopped;
      shuffle(num_nodes);
      bool any_moved = false;
      if (!first_sweep(graph, level, num_nodes, any_moved)) return status::stopped;
      if (!any_moved) {
        if (level == 0) return status::all_singletons;
        break;
      }
      if (!queue_phase(graph, level, num_nodes)) return unsettled_ ? status::unsettled : status::stopped;
      if (checks_.line([&] { return "Leiden iteration " + with_commas(level) + ", refinement"; }))
        return status::stopped;
      if (!refine_and_aggregate(graph, level, num_nodes)) return status::stopped;
    }
    for (uint32_t cell = 0; cell < n; ++cell) final_[cell] = communities_[final_[cell]];
    return status::done;
  }

  // The level whose queue phase passed its bound (status::unsettled).
  uint32_t unsettled_level() const { return unsettled_level_; }

  // Final labels from the read-out's community ids, in final_communities.
  enum class label_status { labelled, too_large, self_neighbor, no_neighbors, unlabelled };
  struct labels {
    label_status status;
    uint32_t num_final_communities;
    uint32_t cell;  // where the scan stopped
  };
  // `neighbors` is null when the caller passed None; it has k columns and a
  // row for every cell.
  labels label(const uint32_t* neighbors, uint64_t k, uint32_t min_cluster_size) {
    const uint32_t n = n_;
    uint32_t* const sizes = node_order_.get();
    uint32_t* const to_label = queue_.get();
    std::fill_n(sizes, n, 0);
    for (uint32_t cell = 0; cell < n; ++cell) ++sizes[final_[cell]];
    uint32_t count = 0;
    for (uint32_t c = 0; c < n; ++c)
      if (sizes[c] >= min_cluster_size) to_label[c] = count++;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t community = final_[i];
      if (sizes[community] >= min_cluster_size) {
        final_[i] = to_label[community];
        continue;
      }
      if (!neighbors) return {label_status::no_neighbors, count, i};
      const uint32_t* row = neighbors + uint64_t(i) * k;
      bool found = false;
      for (uint64_t j = 0; j < k && !found; ++j) {
        const uint32_t v = row[j];
        if (v >= n) return {label_status::too_large, count, i};
        if (v == i) return {label_status::self_neighbor, count, i};
        if (v < i) {
          final_[i] = final_[v];
          found = true;
        } else if (sizes[final_[v]] >= min_cluster_size) {
          final_[i] = to_label[final_[v]];
          found = true;
        }
      }
      if (!found) return {label_status::unlabelled, count, i};
    }
    return {label_status::labelled, count, n};
  }

 private:
  // Inside-out Fisher-Yates with bounds 1, 2, ..., num_nodes.
  void shuffle(uint32_t num_nodes) {
    uint32_t* order = node_order_.get();
    for (uint32_t i = 0; i < num_nodes; ++i) {
      const uint32_t j = randint_fn(i + 1, &state_);
      if (j != i) order[i] = order[j];
      order[j] = i;
    }
  }

  bool queued(uint32_t u) const { return (bitset_[u >> 6] >> (u & 63)) & 1; }
  void set_bit(uint32_t u) { bitset_[u >> 6] |= uint64_t(1) << (u & 63); }
  void clear_bit(uint32_t u) { bitset_[u >> 6] &= ~(uint64_t(1) << (u & 63)); }

  // Row of u without its self entry (present from level 1 on).
  static void row_of(const csr<Index>& g, uint32_t level, uint32_t u, uint64_t& s, uint64_t& e) {
    s = uint64_t(g.indptr[u]);
    e = uint64_t(g.indptr[u + 1]);
    if (level > 0 && s < e && uint64_t(g.indices[s]) == u) ++s;
  }

  void prefetch_node(const csr<Index>& g, uint32_t u, int stage) const {
    if (stage == 0) {
      __builtin_prefetch(&g.indptr[u]);
    } else if (stage == 1) {
      const Index s = g.indptr[u];
      __builtin_prefetch(&g.indices[s]);
      __builtin_prefetch(&g.data[s]);
      __builtin_prefetch(&communities_[u]);
    } else {
      const Index s = g.indptr[u];
      if (s < g.indptr[u + 1]) __builtin_prefetch(&communities_[g.indices[s]]);
      __builtin_prefetch(&weighted_degrees_[u]);
      __builtin_prefetch(&community_weights_[communities_[u]]);
    }
  }

  // Local move of u to the neighbouring community of the best gain; queues
  // the neighbours left outside u's new community. True when u moved.
  bool evaluate(const csr<Index>& g, uint32_t level, uint32_t u) {
    uint32_t* const comm = communities_.get();
    double* const w = ntcw_.get();
    double* const cw = community_weights_.get();
    const uint32_t c = comm[u];
    const double k = weighted_degrees_[u];
    const double Kc = cw[c];
    uint64_t s, e;
    row_of(g, level, u, s, e);
    walked_ += e - s;
    for (uint64_t j = s; j < e; ++j) {
      if (j + 16 < e) __builtin_prefetch(&comm[g.indices[j + 16]]);
      w[comm[g.indices[j]]] += double(g.data[j]);
    }
    const double t = k * scaled_resolution_;
    const double base = std::fma(t, k - Kc, w[c]);
    w[c] = 0.0;
    double best = base;
    uint32_t best_community = c;
    for (uint64_t j = s; j < e; ++j) {
      const uint32_t d = comm[g.indices[j]];
      const double v = w[d];
      if (v > 0.0) {
        w[d] = 0.0;
        const double delta = std::fma(-t, cw[d], v);
        if (delta > best) {
          best = delta;
          best_community = d;
        }
      }
    }
    if (!(best > base)) return false;
    const uint32_t to = best_community;
    comm[u] = to;
    cw[to] = cw[to] + k;
    cw[c] = cw[c] - k;
    for (uint64_t j = s; j < e; ++j) {
      const uint32_t x = uint32_t(g.indices[j]);
      if (comm[x] != to && !queued(x)) {
        set_bit(x);
        queue_[tail_ & mask_] = x;
        ++tail_;
      }
    }
    return true;
  }

  bool first_sweep(const csr<Index>& g, uint32_t level, uint32_t num_nodes, bool& any_moved) {
    tail_ = 0;
    const uint32_t* order = node_order_.get();
    for (uint32_t i = 0; i < num_nodes; ++i) {
      if (i + 24 < num_nodes) prefetch_node(g, order[i + 24], 0);
      if (i + 16 < num_nodes) prefetch_node(g, order[i + 16], 1);
      if (i + 8 < num_nodes) prefetch_node(g, order[i + 8], 2);
      if (evaluate(g, level, order[i])) any_moved = true;
      if ((i & check_mask) == check_mask && checks_.stop()) return false;
    }
    return true;
  }

  bool queue_phase(const csr<Index>& g, uint32_t level, uint32_t num_nodes) {
    uint32_t head = 0;
    walked_ = 0;
    const uint64_t bound = queue_sweeps * (uint64_t(g.indptr[num_nodes]) + num_nodes);
    while (head != tail_) {
      if (walked_ > bound) {
        unsettled_ = true;
        unsettled_level_ = level;
        return false;
      }
      if (uint32_t(tail_ - head) > 24) prefetch_node(g, queue_[(head + 24) & mask_], 0);
      if (uint32_t(tail_ - head) > 16) prefetch_node(g, queue_[(head + 16) & mask_], 1);
      if (uint32_t(tail_ - head) > 8) prefetch_node(g, queue_[(head + 8) & mask_], 2);
      const uint32_t u = queue_[head & mask_];
      clear_bit(u);
      evaluate(g, level, u);
      ++head;
      if ((head & check_mask) == check_mask && checks_.stop()) return false;
    }
    return true;
  }

  // Refinement, renumbering and aggregation; the aggregated graph replaces g.
  bool refine_and_aggregate(csr<Index>& g, uint32_t level, uint32_t& num_nodes) {
    uint32_t* const refined = level == 0 ? final_ : refined_buffer_.get();
    uint32_t* const comm = communities_.get();
    double* const w = ntcw_.get();
    double* const rcw = refined_weights_.get();
    uint32_t* const to_contiguous = queue_.get();
    uint32_t* const to_original = node_order_.get();
    for (uint32_t i = 0; i < num_nodes; ++i) {
      refined[i] = i;
      rcw[i] = weighted_degrees_[i];
    }
    uint32_t num_refined = 0;
    auto number = [&](uint32_t r) {
      to_contiguous[r] = num_refined;
      to_original[num_refined] = r;
      ++num_refined;
    };
    // A refined community that has received a member is marked in the bitset
    // (clear after the queue phase) while its root's turn is still to come;
    // the root clears the mark at its turn, so the bitset ends clear.
    for (uint32_t i = 0; i < num_nodes; ++i) {
      if (queued(i)) {
        clear_bit(i);
        number(i);
        continue;
      }
      uint64_t s, e;
      row_of(g, level, i, s, e);
      const uint32_t community = comm[i];
      const double k = weighted_degrees_[i];
      for (uint64_t j = s; j < e; ++j) {
        if (j + 16 < e) __builtin_prefetch(&refined[g.indices[j + 16]]);
        w[refined[g.indices[j]]] += double(g.data[j]);
      }
      bool joined = false;
      if (s < e) {
        const double t = k * scaled_resolution_;
        double best = 0.0;
        uint32_t candidate = i;
        for (uint64_t j = s; j < e; ++j) {
          const uint32_t x = uint32_t(g.indices[j]);
          const uint32_t d = refined[x];
          const double v = w[d];
          if (v > 0.0) {
            w[d] = 0.0;
            if (comm[x] == community) {
              const double delta = std::fma(-t, rcw[d], v);
              if (delta > best) {
                best = delta;
                candidate = d;
              }
            }
          }
        }
        if (best > 0.0) {
          refined[i] = candidate;
          rcw[candidate] = k + rcw[candidate];
          if (candidate > i) set_bit(candidate);
          joined = true;
        }
      }
      if (!joined) number(i);
      if ((i & check_mask) == check_mask && checks_.stop()) return false;
    }

    if (level == 0) community_node_indptr_ = uninit<uint32_t>(uint64_t(num_refined) + 1);
    uint32_t* const cni = community_node_indptr_.get();
    std::fill_n(cni, num_refined, 0);
    for (uint32_t i = 0; i < num_nodes; ++i) {
      refined[i] = to_contiguous[refined[i]];
      ++cni[refined[i]];
    }
    for (uint32_t k = 0; k < num_refined; ++k) {
      const uint32_t o = to_original[k];
      comm[k] = comm[o];
      weighted_degrees_[k] = rcw[o];
    }
    if (checks_.line([&] { return "Leiden iteration " + with_commas(level) + ", aggregation"; }))
      return false;
    if (level > 0)
      for (uint32_t cell = 0; cell < n_; ++cell) final_[cell] = refined[final_[cell]];

    // Group the nodes by refined community (a counting sort, ascending within a group).
    uint32_t* const members = node_order_.get();
    uint32_t sum = 0;
    for (uint32_t c = 0; c < num_refined; ++c) {
      sum += cni[c];
      cni[c] = sum;
    }
    cni[num_refined] = num_nodes;
    for (uint32_t i = num_nodes; i-- > 0;) members[--cni[refined[i]]] = i;

    // Aggregate into the buffer set of this level's parity, sized the first
    // time it is written; nodes and entries never grow from level to level.
    buffers& out = sets_[level & 1];
    if (!out.indptr) {
      const uint64_t E = uint64_t(g.indptr[num_nodes]);
      const uint64_t size = std::min(uint64_t(num_refined) * num_refined, E);
      out.data = uninit<float>(size);
      out.indices = uninit<Index>(size);
      out.indptr = uninit<Index>(uint64_t(num_refined) + 1);
    }
    float* const next_data = out.data.get();
    Index* const next_indices = out.indices.get();
    Index* const next_indptr = out.indptr.get();
    uint32_t* const touched = queue_.get();
    next_indptr[0] = 0;
    uint64_t written = 0;
    for (uint32_t c = 0; c < num_refined; ++c) {
      uint32_t num_touched = 0;
      for (uint32_t p = cni[c]; p < cni[c + 1]; ++p) {
        if (p + 8 < cni[c + 1]) __builtin_prefetch(&g.indptr[members[p + 8]]);
        if (p + 4 < cni[c + 1]) {
          const Index s4 = g.indptr[members[p + 4]];
          __builtin_prefetch(&g.indices[s4]);
          __builtin_prefetch(&g.data[s4]);
        }
        const uint32_t node = members[p];
        uint64_t s = uint64_t(g.indptr[node]);
        const uint64_t e = uint64_t(g.indptr[node + 1]);
        if (level > 0 && s < e && uint64_t(g.indices[s]) == node) {
          if (w[c] == 0.0) touched[num_touched++] = c;
          w[c] += 2.0 * double(g.data[s]);
          ++s;
        }
        for (uint64_t j = s; j < e; ++j) {
          if (j + 16 < e) __builtin_prefetch(&refined[g.indices[j + 16]]);
          const uint32_t d = refined[g.indices[j]];
          if (w[d] == 0.0) touched[num_touched++] = d;
          w[d] += double(g.data[j]);
        }
      }
      w[c] = 0.5 * w[c];
      if (w[c] != 0.0) {
        next_indices[written] = Index(c);
        next_data[written] = float(w[c]);
        ++written;
        w[c] = 0.0;
      }
      for (uint32_t q = 0; q < num_touched; ++q) {
        const uint32_t d = touched[q];
        if (d == c) continue;
        next_indices[written] = Index(d);
        next_data[written] = float(w[d]);
        ++written;
        w[d] = 0.0;
      }
      next_indptr[c + 1] = Index(written);
    }
    if (level == 0) refined_buffer_ = uninit<uint32_t>(n_);
    g = {next_data, next_indices, next_indptr};
    num_nodes = num_refined;
    return true;
  }

  struct buffers {
    std::unique_ptr<float[]> data;
    std::unique_ptr<Index[]> indices;
    std::unique_ptr<Index[]> indptr;
  };

  const csr<Index> input_;
  const uint32_t n_;
  const float resolution_;
  const uint64_t seed_;
  uint32_t* const final_;
  Checks& checks_;

  uint64_t state_ = 0;
  double scaled_resolution_ = 0.0;
  uint32_t mask_ = 0;
  uint32_t tail_ = 0;
  uint64_t walked_ = 0;  // entries evaluated since the queue phase began
  bool unsettled_ = false;
  uint32_t unsettled_level_ = 0;
  std::unique_ptr<uint32_t[]> communities_, node_order_, queue_;
  std::unique_ptr<double[]> weighted_degrees_, community_weights_, refined_weights_, ntcw_;
  std::unique_ptr<uint64_t[]> bitset_;
  std::unique_ptr<uint32_t[]> community_node_indptr_, refined_buffer_;
  buffers sets_[2];
};

// Check points of `leiden`: the interpreter's signal check and print, with
// the lock held. A raised exception stays pending and stops the run.
struct signal_checks {
  bool verbose;
  bool stop() { return PyErr_CheckSignals() < 0; }
  template <typename Text> bool line(Text&& text) {
    if (!verbose) return false;
    const std::string s = text();
    PyObject* print = PyDict_GetItemString(PyEval_GetBuiltins(), "print");
    if (!print) {
      PyErr_SetString(PyExc_RuntimeError, "print is not available");
      return true;
    }
    PyObject* result = PyObject_CallFunction(print, "s", s.c_str());
    Py_XDECREF(result);
    return result == nullptr;
  }
};

// Check points of `leiden_multiresolution`: the socket poll; no progress lines.
struct socket_checks {
  interrupt_watch* watch;
  bool stop() { return watch->poll(); }
  template <typename Text> bool line(Text&&) { return false; }
};

// ---------------------------------------------------------------------------
// Messages.

std::string hint(float resolution, const char* text) {
  return resolution > 1.0f ? std::string(text) : std::string();
}

std::string singletons_message(float resolution) {
  return "every cell ended up in a cluster by itself" +
         hint(resolution, "; consider decreasing resolution");
}

std::string unlabelled_message(uint32_t cell, uint64_t k, uint32_t min_cluster_size,
                               float resolution) {
  return "cell " + std::to_string(cell) + " and all of its " + with_commas(k) +
         " nearest neighbors are in clusters smaller than min_cluster_size (" +
         with_commas(min_cluster_size) +
         "), so it cannot be assigned a cluster label; consider decreasing min_cluster_size" +
         hint(resolution, " and/or resolution");
}

std::string unsettled_message(uint32_t level) {
  return "the local moving of Leiden iteration " + with_commas(level) +
         " did not settle: its queue phase walked more than " + std::to_string(queue_sweeps) +
         " times the entries of the level's graph";
}

PyObject* none_neighbors() {
  PyErr_SetString(PyExc_TypeError, "'NoneType' is not iterable");
  return nullptr;
}

// ---------------------------------------------------------------------------
// Arguments.

// Symmetry of a checked graph, exactly: every row's (column, weight) multiset
// against the entries that point to the row, gathered by a counting sort, so
// rows may be in any order and repeat a column. Sets ValueError naming the
// first stored entry in row order that no entry of the other direction
// matches: the first (row u, column v, weight w) whose occurrence in row u
// outnumbers the entries (row v, column u, weight w).
template <typename Index>
bool check_symmetry(const array<float>& data, const array<Index>& indices, const array<Index>& indptr) {
  const uint64_t n = indptr.size() - 1;
  const uint64_t nnz = uint64_t(indptr[n]);
  struct item {
    uint64_t column;
    float weight;
    uint64_t position;
    bool operator<(const item& o) const {
      if (column != o.column) return column < o.column;
      if (weight != o.weight) return weight < o.weight;
      return position < o.position;
    }
  };
  if (!scratch_fits(n + 1, sizeof(uint64_t)) || !scratch_fits(nnz, sizeof(uint32_t) + sizeof(float)))
    return false;
  std::vector<uint64_t> tptr;
  std::vector<uint32_t> trow;
  std::vector<float> tweight;
  std::vector<item> own, other;
  if (!allocated([&] {
        tptr.assign(n + 1, 0);
        trow.resize(nnz);
        tweight.resize(nnz);
      }))
    return false;
  for (uint64_t j = 0; j < nnz; ++j) ++tptr[uint64_t(indices[j])];
  uint64_t sum = 0;
  for (uint64_t v = 0; v <= n; ++v) {
    const uint64_t c = tptr[v];
    tptr[v] = sum;
    sum += c;
  }
  for (uint64_t u = 0; u < n; ++u)
    for (uint64_t j = uint64_t(indptr[u]); j < uint64_t(indptr[u + 1]); ++j) {
      const uint64_t p = tptr[uint64_t(indices[j])]++;
      trow[p] = uint32_t(u);
      tweight[p] = data[j];
    }
  for (uint64_t v = n; v > 0; --v) tptr[v] = tptr[v - 1];
  tptr[0] = 0;
  for (uint64_t u = 0; u < n; ++u) {
    const uint64_t s = uint64_t(indptr[u]), e = uint64_t(indptr[u + 1]);
    own.clear();
    other.clear();
    if (!allocated([&] {
          for (uint64_t j = s; j < e; ++j) own.push_back({uint64_t(indices[j]), data[j], j});
          for (uint64_t p = tptr[u]; p < tptr[u + 1]; ++p) other.push_back({trow[p], tweight[p], 0});
        }))
      return false;
    std::sort(own.begin(), own.end());
    std::sort(other.begin(), other.end());
    // Walk both in (column, weight) order; an entry of `own` is unmatched once
    // `other` has no more of its (column, weight).
    uint64_t first = UINT64_MAX;
    size_t q = 0;
    for (const item& a : own) {
      while (q < other.size() && (other[q].column < a.column ||
                                  (other[q].column == a.column && other[q].weight < a.weight)))
        ++q;
      if (q < other.size() && other[q].column == a.column && other[q].weight == a.weight) ++q;
      else first = std::min(first, a.position);
    }
    if (first != UINT64_MAX) {
      const uint64_t v = uint64_t(indices[first]);
      char message[320];
      std::snprintf(message, sizeof message,
                    "the graph is not symmetric: the entry at position %llu (row %llu, column %llu, "
                    "weight %.9g) has no entry of the same weight at row %llu, column %llu",
                    (unsigned long long)first, (unsigned long long)u, (unsigned long long)v,
                    double(data[first]), (unsigned long long)v, (unsigned long long)u);
      return value_error(message);
    }
  }
  return true;
}

// A 64-bit fingerprint of one undirected entry {u, v} of weight bits w: the
// same for (u, v, w) and (v, u, w), and well mixed (a splitmix64 finish).
inline uint64_t edge_print(uint64_t lo, uint64_t hi, uint32_t w) {
  uint64_t x = ((lo << 32) | hi) * 0x9e3779b97f4a7c15ull ^ uint64_t(w) * 0xc2b2ae3d27d4eb4full;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The graph contract, checked in one pass over the entries before any run:
// offsets from 0, non-decreasing and within data and indices; columns in
// [0, n) and never the row itself; weights finite and above 0, summing within
// float32 range (aggregated weights are float32 sums of them); and every entry
// (u, v, w) matched by an entry (v, u, w): the moves of the core only settle
// on an undirected graph. For the last, the pass adds the fingerprints of the
// entries above the diagonal and subtracts those below it, which leaves 0 on
// a symmetric graph whatever the order of the rows; anything else is an
// asymmetric graph, whose first unmatched entry the exact walk then names. (A
// deliberate collision gets past the sum; the queue phase's bound still ends
// the run.)
template <typename Index>
bool check_graph(const array<float>& data, const array<Index>& indices, const array<Index>& indptr) {
  if (indptr.size() == 0) {
    PyErr_SetString(PyExc_RuntimeError, "indptr must hold at least one entry");
    return false;
  }
  const uint64_t n = indptr.size() - 1;
  if (n > UINT32_MAX) return value_error("the graph has too many cells for 32-bit cell numbers");
  if (indptr[0] != 0) return value_error("indptr[0] must be 0");
  double total = 0.0;
  uint64_t balance = 0;
  for (uint64_t u = 0; u < n; ++u) {
    const Index s = indptr[u], e = indptr[u + 1];
    if (e < s) return value_error("indptr decreases");
    if (uint64_t(e) > indices.size()) return value_error("indptr reaches past the end of indices");
    if (uint64_t(e) > data.size()) return value_error("indptr reaches past the end of data");
    for (Index j = s; j < e; ++j) {
      const Index v = indices[j];
      if (v < 0 || uint64_t(v) >= n)
        return value_error("indices holds a column outside [0, len(indptr) - 1)");
      if (uint64_t(v) == u) return value_error("the graph holds a self entry (a cell in its own row)");
      const float x = data[j];
      if (!(x > 0.0f) || !std::isfinite(x))
        return value_error("data holds a weight that is not finite and above 0");
      total += double(x);
      uint32_t bits;
      std::memcpy(&bits, &x, sizeof bits);
      const bool above = uint64_t(v) > u;
      const uint64_t print = edge_print(above ? u : uint64_t(v), above ? uint64_t(v) : u, bits);
      balance += above ? print : -print;
    }
  }
  if (total > double(FLT_MAX)) return value_error("the weights of the graph sum beyond float32 range");
  return balance == 0 || check_symmetry(data, indices, indptr);
}

// Memory of `runs` runs at once, checked before they start: per cell the
// uint32 and float64 arrays, the ring (at most twice n) and the two offset
// buffers; per stored entry the two aggregated graphs at most.
template <typename Index> bool run_fits(uint64_t runs, uint64_t n, uint64_t nnz) {
  const uint64_t per_cell = 4 * 5 + 8 * 4 + 8 + 1 + 2 * sizeof(Index);
  const uint64_t per_entry = 2 * (sizeof(float) + sizeof(Index));
  uint64_t cells, entries, bytes;
  if (__builtin_mul_overflow(n, per_cell, &cells) || __builtin_mul_overflow(nnz, per_entry, &entries) ||
      __builtin_add_overflow(cells, entries, &bytes))
    return scratch_fits(UINT64_MAX, 2);
  return scratch_fits(runs, bytes);
}

constexpr auto leiden_sig =
    make_signature("leiden", "data", "indices", "indptr", "neighbors", "final_communities",
                   "resolution", "min_cluster_size", "seed", "verbose");

template <typename Index>
PyObject* leiden(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  // The graph is only read, but it is requested writable, as callers expect.
  array<float> data;
  array<Index> indices, indptr;
  nullable<array<const uint32_t, 2>> neighbors;
  array<uint32_t> final_communities;
  double resolution_arg;
  uint32_t min_cluster_size;
  uint64_t seed;
  bool verbose;
  if (!bind(leiden_sig, args, nargsf, kwnames, data, indices, indptr, neighbors,
            final_communities, resolution_arg, min_cluster_size, seed, verbose))
    return nullptr;
  const float resolution = float(resolution_arg);
  const csr<Index> g{data.data(), indices.data(), indptr.data()};
  if (indptr.size() == 1) return value_error("Cannot create threadpar.array from NULL pointer");
  if (!check_graph<Index>(data, indices, indptr)) return nullptr;
  const uint64_t num_cells = indptr.size() - 1;
  if (!holds(final_communities, num_cells, "final_communities", "len(indptr) - 1")) return nullptr;
  if (!neighbors.none && !holds(neighbors.a, num_cells, "neighbors", "len(indptr) - 1"))
    return nullptr;
  if (!run_fits<Index>(1, num_cells, uint64_t(indptr[num_cells]))) return nullptr;

  signal_checks checks{verbose};
  const uint32_t n = uint32_t(num_cells);
  try {
    // The run works in storage of its own; final_communities is written once
    // the call has a result, so a call that raises leaves it as it was.
    const std::unique_ptr<uint32_t[]> labels = uninit<uint32_t>(n);
    run<Index, signal_checks> r(g, n, resolution, seed, labels.get(), checks);
    const status s = r.cluster();
    if (s == status::stopped) return nullptr;
    if (s == status::all_singletons) return value_error(singletons_message(resolution).c_str());
    if (s == status::unsettled) return value_error(unsettled_message(r.unsettled_level()).c_str());
    const auto l = r.label(neighbors.none ? nullptr : neighbors.a.data(), neighbors.a.shape(1),
                           min_cluster_size);
    using ls = typename run<Index, signal_checks>::label_status;
    switch (l.status) {
      case ls::no_neighbors: return none_neighbors();
      case ls::unlabelled:
        return value_error(
            unlabelled_message(l.cell, neighbors.a.shape(1), min_cluster_size, resolution).c_str());
      default: break;
    }
    std::copy_n(labels.get(), n, final_communities.data());
    return Py_BuildValue("(kOO)", (unsigned long)l.num_final_communities,
                         l.status == ls::too_large ? Py_True : Py_False,
                         l.status == ls::self_neighbor ? Py_True : Py_False);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// ---------------------------------------------------------------------------
// Many resolutions.

// The first failure of any resolution, kept without the interpreter; its
// message is built on the calling thread after the region. Setting it is the
// failed mark: no resolution starts afterwards.
class first_failure {
 public:
  enum kind_t { singletons, unlabelled, unsettled, no_neighbors, interrupted, no_memory };
  // `cell` is the unlabelled cell, or the level that did not settle.
  void record(kind_t kind, uint32_t resolution_index, uint32_t cell = 0) {
    int expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
    kind_ = kind;
    index_ = resolution_index;
    cell_ = cell;
    state_.store(2, std::memory_order_release);
  }
  bool failed() const { return state_.load(std::memory_order_acquire) != 0; }

  // With the lock, after the region: sets the exception; returns null.
  PyObject* raise(const array<const float>& resolutions, uint64_t k, uint32_t min_cluster_size) const {
    const float resolution = resolutions[index_];
    switch (kind_) {
      case no_neighbors: return none_neighbors();
      case interrupted: interrupt_watch::raise_interrupt(); return nullptr;
      case no_memory: return PyErr_NoMemory();
      default: break;
    }
    std::string message = kind_ == singletons   ? singletons_message(resolution)
                          : kind_ == unsettled ? unsettled_message(cell_)
                                               : unlabelled_message(cell_, k, min_cluster_size, resolution);
    char* repr = PyOS_double_to_string(double(resolution), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!repr) return nullptr;
    message += std::string(" (resolution = ") + repr + ")";
    PyMem_Free(repr);
    return value_error(message.c_str());
  }

 private:
  std::atomic<int> state_{0};
  kind_t kind_ = singletons;
  uint32_t index_ = 0;
  uint32_t cell_ = 0;
};

constexpr auto leiden_multiresolution_sig = make_signature(
    "leiden_multiresolution", "data", "indices", "indptr", "neighbors", "final_communities",
    "num_final_communities", "resolutions", "min_cluster_size", "seed", "num_threads");

template <typename Index>
PyObject* leiden_multiresolution(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<float> data;
  array<Index> indices, indptr;
  nullable<array<const uint32_t, 2>> neighbors;
  array<uint32_t, 2> final_communities;
  array<uint32_t> num_final_communities;
  array<const float> resolutions;
  uint32_t min_cluster_size, num_threads;
  uint64_t seed;
  if (!bind(leiden_multiresolution_sig, args, nargsf, kwnames, data, indices, indptr, neighbors,
            final_communities, num_final_communities, resolutions, min_cluster_size, seed,
            num_threads))
    return nullptr;
  if (resolutions.size() > UINT32_MAX) return value_error("resolutions has too many entries");
  const uint32_t num_resolutions = uint32_t(resolutions.size());
  uint64_t num_cells = 0;
  if (num_resolutions > 0) {
    if (!check_graph<Index>(data, indices, indptr)) return nullptr;
    num_cells = indptr.size() - 1;
    if (!holds(final_communities, num_resolutions, "final_communities", "len(resolutions) rows") ||
        !holds(num_final_communities, num_resolutions, "num_final_communities", "len(resolutions)"))
      return nullptr;
    if (final_communities.shape(1) < num_cells)
      return value_error("final_communities has rows shorter than len(indptr) - 1");
    if (!neighbors.none && !holds(neighbors.a, num_cells, "neighbors", "len(indptr) - 1"))
      return nullptr;
  }
  const csr<Index> g{data.data(), indices.data(), indptr.data()};
  const uint32_t n = uint32_t(num_cells);
  const uint64_t k = neighbors.a.shape(1);
  const uint32_t* const table = neighbors.none ? nullptr : neighbors.a.data();
  const uint64_t row_length = final_communities.shape(1);
  // Threads beyond the resolutions would get no work: no more shares than resolutions.
  const uint32_t T = std::min(num_threads ? num_threads : default_team(), std::max(num_resolutions, 1u));
  // Every thread running at once holds one run's arrays.
  if (num_resolutions > 0 &&
      !run_fits<Index>(std::min(T, team_request(T)), num_cells, uint64_t(indptr[num_cells])))
    return nullptr;

  std::atomic<int32_t> too_large{0}, self_neighbors{0};
  first_failure failure;
  interrupt_watch watch;
  if (!watch.start()) return nullptr;
  {
    nogil unlocked;
    if (num_resolutions > 0) {
      run_shares(T, [&](uint32_t t) {
        const chunk c = chunk_range(num_resolutions, T, t);
        socket_checks checks{&watch};
        for (uint64_t i = c.lo; i < c.hi; ++i) {
          if (failure.failed()) break;
          const uint32_t r = uint32_t(i);
          if (n == 0) {
            failure.record(first_failure::singletons, r);
            continue;
          }
          try {
            run<Index, socket_checks> one(g, n, resolutions[r], seed,
                                          final_communities.data() + i * row_length, checks);
            const status s = one.cluster();
            if (s == status::stopped) {
              failure.record(first_failure::interrupted, r);
              continue;
            }
            if (s == status::all_singletons) {
              failure.record(first_failure::singletons, r);
              continue;
            }
            if (s == status::unsettled) {
              failure.record(first_failure::unsettled, r, one.unsettled_level());
              continue;
            }
            const auto l = one.label(table, k, min_cluster_size);
            using ls = typename run<Index, socket_checks>::label_status;
            if (l.status == ls::no_neighbors) {
              failure.record(first_failure::no_neighbors, r);
              continue;
            }
            if (l.status == ls::unlabelled) {
              failure.record(first_failure::unlabelled, r, l.cell);
              continue;
            }
            if (l.status == ls::too_large) too_large.fetch_or(1);
            if (l.status == ls::self_neighbor) self_neighbors.fetch_or(1);
            num_final_communities[r] = l.num_final_communities;
          } catch (const std::bad_alloc&) {
            failure.record(first_failure::no_memory, r);
          }
        }
      });
    }
  }
  if (!watch.stop()) return nullptr;
  if (failure.failed()) return failure.raise(resolutions, k, min_cluster_size);
  return Py_BuildValue("(OO)", too_large.load() ? Py_True : Py_False,
                       self_neighbors.load() ? Py_True : Py_False);
}

// ---------------------------------------------------------------------------
// Start-up.

// Variant names spell the index type of indices and indptr.
struct index_qualname {
  template <typename Index> std::string operator()(const char* name) const {
    const std::string t = std::string(c_type_name<Index>()) + "[::1]";
    return std::string(name) + "[" + t + "," + t + "]";
  }
};

bool exec(PyObject* module) {
  if (!bind_kernelkit({request("srand", srand_fn), request("randint", randint_fn)})) return false;
  if (!import_interrupt_names(module)) return false;
  const bool ok =
      add_generic<index_types>(
          module, leiden_sig, {probe_decl{1}},
          []<typename I>() -> impl_t { return &leiden<I>; }, index_qualname{}) &&
      add_generic<index_types>(
          module, leiden_multiresolution_sig, {probe_decl{1}},
          []<typename I>() -> impl_t { return &leiden_multiresolution<I>; }, index_qualname{});
  return ok && add_test_table(module);
}

}  // namespace
}  // namespace sorvel::leiden

PyMODINIT_FUNC PyInit_leiden() { return sorvel::module_init("leiden", sorvel::leiden::exec); }
