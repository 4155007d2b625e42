// PaCMAP and LocalMAP runs: the bound arguments checked against each other,
// the three kinds of pairs constructed (through pairs.hpp), then the serial
// or the parallel optimisation (optimize.hpp). A table the pair construction
// refuses leaves every output as it was.
//
// The pairs and per-cell lists live in the call's own storage while the call
// reads them back; the caller's pair and list arrays receive copies (another
// thread may write them meanwhile, and they are never read).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/parallel.hpp"
#include "core/startup.hpp"
#include "embed/optimize.hpp"
#include "embed/pairs.hpp"

namespace sorvel::embed {
namespace {

// The arguments of pacmap and localmap, as bound.
struct pacmap_args {
  array<const float, 2> PCs;
  array<float, 2> embedding, momentum, velocity, gradients;
  array<float> total_distances;
  array<uint32_t, 2> neighbor_pairs, mid_near_pairs, further_pairs;
  array<uint32_t> neighbor_pair_indices, neighbor_pair_indptr, mid_near_pair_indices,
      mid_near_pair_indptr, further_pair_indices, further_pair_indptr;
  array<const uint32_t, 2> neighbors;
  array<const float, 2> distances;
  uint32_t num_neighbors, num_extra_neighbors, num_mid_near_pairs, num_further_pairs;
  uint32_t num_phase_1_iterations, num_phase_2_iterations, num_phase_3_iterations;
  float learning_rate, max_distance = 0.0f;
  uint64_t seed;
  bool match_parallel;
  PyObject* neighbors_key;
  uint32_t num_threads;
};

inline bool raise_table_fault(const pacmap_args& A, const table_faults& f, const char* function) {
  if (f.too_large.is_set() || f.self_neighbors.is_set()) {
    PyObject* key = PyObject_Repr(A.neighbors_key);
    if (!key) return false;
    const char* r = PyUnicode_AsUTF8(key);
    if (!r) {
      Py_DECREF(key);
      return false;
    }
    if (f.too_large.is_set())
      PyErr_Format(PyExc_ValueError,
                   "some nearest-neighbor indices in obsm[%s] are >= the total number of cells, "
                   "%s. This may happen if you subset this VedozaDaru dataset between neighbors() "
                   "and %s(); if so, make sure to run neighbors() after, not before, subsetting.",
                   r, with_commas(A.neighbors.shape(0)).c_str(), function);
    else
      PyErr_Format(PyExc_ValueError,
                   "some nearest-neighbor indices in obsm[%s] indicate that a cell is its own "
                   "neighbor, i.e. obsm[%s][i, j] == i for some i and j. This may happen if you "
                   "created obsm[%s] manually rather than following the recommended approach of "
                   "running neighbors().",
                   r, r, r);
    Py_DECREF(key);
    return false;
  }
  return value_error("distances holds a value that is NaN or infinite");
}

inline bool rows_and_two_columns(const array<float, 2>& a, uint64_t n, const char* name) {
  if (a.shape(0) >= n && a.shape(1) >= 2) return true;
  PyErr_Format(PyExc_ValueError, "%s must have at least PCs.shape[0] rows and 2 columns", name);
  return false;
}

inline bool pair_rows(const array<uint32_t, 2>& a, uint64_t n, const char* name) {
  if (a.shape(0) >= n && a.shape(1) <= UINT32_MAX) return true;
  PyErr_Format(PyExc_ValueError, "%s must have PCs.shape[0] rows", name);
  return false;
}

// The per-cell lists of one kind hold 2·n·width entries with uint32 offsets.
inline bool list_sizes(const array<uint32_t>& indices, const array<uint32_t>& indptr, uint64_t n,
                uint64_t width, const char* indices_name, const char* indptr_name) {
  const uint64_t entries = 2 * n * width;
  if (entries > UINT32_MAX) {
    PyErr_Format(PyExc_ValueError, "%s would hold 2^32 entries or more", indices_name);
    return false;
  }
  if (indices.size() < entries) {
    PyErr_Format(PyExc_ValueError, "%s is shorter than 2 * PCs.shape[0] * pairs per cell",
                 indices_name);
    return false;
  }
  if (indptr.size() < n + 1) {
    PyErr_Format(PyExc_ValueError, "%s is shorter than PCs.shape[0] + 1", indptr_name);
    return false;
  }
  return true;
}

// Every size the pair construction and the chosen formulation rely on,
// checked before anything is written.
inline bool check_pacmap_sizes(const pacmap_args& A, bool serial) {
  const uint64_t n = A.PCs.shape(0);
  if (n > UINT32_MAX) return value_error("PCs has more than 2^32 - 1 rows");
  if (A.PCs.shape(1) < 2) return value_error("PCs must have at least 2 columns");
  if (!rows_and_two_columns(A.embedding, n, "embedding") ||
      !rows_and_two_columns(A.momentum, n, "momentum") ||
      !rows_and_two_columns(A.velocity, n, "velocity") ||
      !rows_and_two_columns(A.gradients, n, "gradients") ||
      !holds(A.total_distances, n, "total_distances", "PCs.shape[0]") ||
      !pair_rows(A.neighbor_pairs, n, "neighbor_pairs") ||
      !pair_rows(A.mid_near_pairs, n, "mid_near_pairs") ||
      !pair_rows(A.further_pairs, n, "further_pairs"))
    return false;
  if (A.neighbors.shape(0) != A.distances.shape(0) || A.neighbors.shape(1) != A.distances.shape(1))
    return value_error("neighbors and distances must have the same shape");
  if (A.neighbors.shape(0) != n) return value_error("neighbors must have PCs.shape[0] rows");
  const uint64_t k = A.distances.shape(1), P = A.neighbor_pairs.shape(1),
                 M = A.mid_near_pairs.shape(1), F = A.further_pairs.shape(1);
  if (P == 0) return null_array();
  if (n > 0) {
    if (k < 6) return value_error("distances must have at least 6 columns");
    if (k < P) return value_error("neighbors must have at least neighbor_pairs.shape[1] columns");
    if (M > 0 && n < M + 6)
      return value_error("mid-near pairs need at least mid_near_pairs.shape[1] + 6 cells");
    if (F > 0 && n < P + F + 1)
      return value_error(
          "further pairs need at least neighbor_pairs.shape[1] + further_pairs.shape[1] + 1 cells");
  }
  if (serial) return true;
  return list_sizes(A.neighbor_pair_indices, A.neighbor_pair_indptr, n, P, "neighbor_pair_indices",
                    "neighbor_pair_indptr") &&
         list_sizes(A.mid_near_pair_indices, A.mid_near_pair_indptr, n, M, "mid_near_pair_indices",
                    "mid_near_pair_indptr") &&
         list_sizes(A.further_pair_indices, A.further_pair_indptr, n, F, "further_pair_indices",
                    "further_pair_indptr");
}

// The call's own pair arrays and per-cell lists, one of each per kind
// (neighbour, mid-near, further); the lists only for the parallel formulation.
// One block on huge pages: the first touch of fresh small pages would cost
// more than the copies to the caller's arrays.
struct pair_tables {
  uint32_t *pairs[3] = {}, *indices[3] = {}, *indptr[3] = {};

  // False with MemoryError set.
  bool allocate(uint64_t n, const uint64_t (&widths)[3], bool lists) {
    // Each array padded to a multiple of 64 bytes: the kinds' lists are built
    // side by side.
    auto lines = [](uint64_t count) { return (count + 15) / 16 * 16; };
    uint64_t total = 0;
    for (int s = 0; s < 3; ++s)
      total += lines(n * widths[s]) + (lists ? lines(2 * n * widths[s]) + lines(n + 1) : 0);
    if (!block_.allocate(total)) return false;
    uint32_t* at = block_.data();
    for (int s = 0; s < 3; ++s) {
      pairs[s] = at;
      at += lines(n * widths[s]);
      if (!lists) continue;
      indices[s] = at;
      at += lines(2 * n * widths[s]);
      indptr[s] = at;
      at += lines(n + 1);
    }
    return true;
  }

 private:
  scratch<uint32_t, pages::huge> block_;
};

// Runs per_range(lo, hi) over n cells: on the calling thread with the lock
// held when `serial`, else in T shares with the lock released.
template <typename Body> void over_cells(uint64_t n, bool serial, uint32_t T, Body&& body) {
  if (serial) {
    body(uint32_t{0}, uint64_t{0}, n);
    return;
  }
  nogil unlocked;
  run_shares(T, [&](uint32_t t) {
    const chunk c = chunk_range(n, T, t);
    body(t, c.lo, c.hi);
  });
}

// Neighbour pairs: the table checked, its distances scaled, each cell's
// nearest by scaled distance. False with the exception set.
inline bool construct_neighbor_pairs(const pacmap_args& A, pair_tables& tables,
                                     const char* function) {
  const uint32_t n = uint32_t(A.PCs.shape(0));
  const uint64_t k = A.distances.shape(1);
  const uint32_t P = uint32_t(A.neighbor_pairs.shape(1));
  const uint32_t nt = A.num_threads;
  const bool match = A.match_parallel;

  const bool nb_serial = std::min(n, nt) < 2 && !match;
  const uint32_t nb_T = nb_serial ? 1 : nt == 0 ? std::min(default_team(), n) : std::min(n, nt);
  // One key buffer per share, each on cache lines of its own.
  const uint64_t key_stride = (uint64_t(P) + 15) / 16 * 16;
  std::vector<float> keys;
  if (!scratch_fits(uint64_t(std::max(nb_T, 1u)) * key_stride, sizeof(float))) return false;
  if (!allocated([&] { keys.resize(uint64_t(std::max(nb_T, 1u)) * key_stride); })) return false;
  table_faults f;
  const uint32_t* neighbors = A.neighbors.data();
  const float* distances = A.distances.data();
  float* total = A.total_distances.data();
  uint32_t* neighbor_pairs = tables.pairs[0];
  uint32_t* out = A.neighbor_pairs.data();
  auto faulty = [&] {
    return f.too_large.is_set() || f.self_neighbors.is_set() || f.not_finite.is_set();
  };
  if (n > 0) {
    // The table is checked in the shares of the neighbour pass before the
    // scale pass writes anything, so a refused table leaves the outputs as
    // they were and the fault reported is the one that pass would meet.
    over_cells(n, nb_serial, nb_T, [&](uint32_t, uint64_t lo, uint64_t hi) {
      check_table_rows(neighbors, distances, k, n, lo, hi, f);
    });
    if (faulty()) return raise_table_fault(A, f, function);
    over_cells(n, nb_serial, nb_T, [&](uint32_t, uint64_t lo, uint64_t hi) {
      scale_rows(distances, k, lo, hi, total);
    });
    over_cells(n, nb_serial, nb_T, [&](uint32_t t, uint64_t lo, uint64_t hi) {
      neighbor_rows(neighbors, distances, k, n, total, neighbor_pairs, out, P,
                    keys.data() + uint64_t(t) * key_stride, lo, hi, f);
    });
  }
  if (faulty()) return raise_table_fault(A, f, function);
  return true;
}

// Mid-near and further pairs, drawn after the neighbour pairs (the further
// sampler avoids a cell's neighbours).
inline void sample_pairs(const pacmap_args& A, pair_tables& tables) {
  const uint32_t n = uint32_t(A.PCs.shape(0));
  const uint64_t dims = A.PCs.shape(1);
  const uint32_t P = uint32_t(A.neighbor_pairs.shape(1)), M = uint32_t(A.mid_near_pairs.shape(1)),
                 F = uint32_t(A.further_pairs.shape(1));
  const uint32_t nt = A.num_threads;
  const bool match = A.match_parallel;
  const uint32_t* neighbor_pairs = tables.pairs[0];

  // The samplers' teams are not capped by the cells in the method; capping
  // them changes nothing but the number of empty shares.
  const bool draw_serial = nt == 1 && !match;
  const uint32_t draw_T = draw_serial ? 1 : std::max(1u, std::min(nt == 0 ? default_team() : nt, n));
  if (n > 0 && M > 0)
    over_cells(n, draw_serial, draw_T, [&](uint32_t, uint64_t lo, uint64_t hi) {
      mid_near_rows(A.PCs.data(), dims, n, tables.pairs[1], A.mid_near_pairs.data(), M,
                    A.seed, lo, hi);
    });
  const uint64_t further_seed = A.seed + uint32_t(A.num_mid_near_pairs * n);
  if (n > 0 && F > 0)
    over_cells(n, draw_serial, draw_T, [&](uint32_t, uint64_t lo, uint64_t hi) {
      further_rows(neighbor_pairs, P, n, tables.pairs[2], A.further_pairs.data(), F,
                   further_seed, lo, hi);
    });
}

// Neighbour, mid-near and further pairs. False with the exception set.
inline bool construct_pairs(const pacmap_args& A, pair_tables& tables, const char* function) {
  if (!construct_neighbor_pairs(A, tables, function)) return false;
  sample_pairs(A, tables);
  return true;
}

inline rows2 rows_of(const array<float, 2>& a) {
  return {a.data(), a.shape(1), a.shape(0) * a.shape(1)};
}

inline pacmap_run make_run(const pacmap_args& A, const pair_tables& t,
                           const phase_schedule& schedule, bool local) {
  return pacmap_run{A.PCs.data(),
                    A.PCs.shape(1),
                    rows_of(A.embedding),
                    rows_of(A.momentum),
                    rows_of(A.velocity),
                    rows_of(A.gradients),
                    uint32_t(A.PCs.shape(0)),
                    {t.pairs[0], uint32_t(A.neighbor_pairs.shape(1)), t.indices[0], t.indptr[0]},
                    {t.pairs[1], uint32_t(A.mid_near_pairs.shape(1)), t.indices[1], t.indptr[1]},
                    {t.pairs[2], uint32_t(A.further_pairs.shape(1)), t.indices[2], t.indptr[2]},
                    schedule,
                    A.learning_rate,
                    local,
                    A.max_distance,
                    A.seed};
}

// The caller's lists of one kind receive the call's.
inline void copy_lists(const pair_kind& k, uint32_t n, uint32_t* indices, uint32_t* indptr) {
  std::copy_n(k.indices, 2 * uint64_t(n) * k.width, indices);
  std::copy_n(k.indptr, uint64_t(n) + 1, indptr);
}

// The caller's arrays of each kind, in the order of pair_tables.
struct pair_outputs {
  uint32_t *pairs[3], *indices[3], *indptr[3];
};

inline pair_outputs outputs_of(const pacmap_args& A) {
  return {{A.neighbor_pairs.data(), A.mid_near_pairs.data(), A.further_pairs.data()},
          {A.neighbor_pair_indices.data(), A.mid_near_pair_indices.data(),
           A.further_pair_indices.data()},
          {A.neighbor_pair_indptr.data(), A.mid_near_pair_indptr.data(),
           A.further_pair_indptr.data()}};
}

// The per-cell lists of the three kinds for the parallel formulation, side by
// side when there are threads for it, each copied to the caller's arrays.
// False if memory ran out.
inline bool build_pair_lists(const pacmap_run& r, const pair_outputs& out, uint32_t T) {
  bool built[3] = {false, false, false};
  nogil unlocked(T >= 2);
  const pair_kind* kinds[3] = {&r.neighbor, &r.mid_near, &r.further};
  auto build = [&](uint32_t s) {
    built[s] = reformat_for_parallel(kinds[s]->pairs, r.n, kinds[s]->width, kinds[s]->indices,
                                     kinds[s]->indptr, T);
    if (built[s]) copy_lists(*kinds[s], r.n, out.indices[s], out.indptr[s]);
  };
  if (T >= 3) run_shares(3, build);
  else for (uint32_t s = 0; s < 3; ++s) build(s);
  return built[0] && built[1] && built[2];
}

// The whole PaCMAP or LocalMAP run into the caller's arrays; `function` names
// it in messages and in the traceback of a failed optimisation. Null with the
// exception set.
inline PyObject* run_pacmap(pacmap_args& A, bool local, const char* function) {
  const bool serial = A.num_threads == 1 && !A.match_parallel;
  if (!check_pacmap_sizes(A, serial)) return nullptr;
  const phase_schedule schedule(A.num_phase_1_iterations, A.num_phase_2_iterations,
                                A.num_phase_3_iterations);
  // LocalMAP's phase 3 scales every neighbour term by the radius: a radius
  // that is NaN or infinite would make the whole layout NaN.
  if (local && schedule.total > schedule.N12 && !std::isfinite(A.max_distance))
    return value_error("max_distance is NaN or infinite");
  const uint64_t n = A.PCs.shape(0);
  const uint64_t widths[3] = {A.neighbor_pairs.shape(1), A.mid_near_pairs.shape(1),
                              A.further_pairs.shape(1)};
  pair_tables tables;
  if (!tables.allocate(n, widths, !serial)) return nullptr;
  if (!construct_pairs(A, tables, function)) return nullptr;

  const pacmap_run r = make_run(A, tables, schedule, local);
  const pair_outputs out = outputs_of(A);
  // LocalMAP's resamplings change the further pairs and their lists: the
  // caller's arrays receive the last of them when the iterations end.
  auto copy_resampled = [&](bool lists) {
    if (!local) return;
    std::copy_n(r.further.pairs, uint64_t(r.n) * r.further.width, out.pairs[2]);
    if (lists) copy_lists(r.further, r.n, out.indices[2], out.indptr[2]);
  };
  char where[64];
  if (serial) {
    const run_status status = optimize_serial(r);
    copy_resampled(false);
    if (status != run_status::done) {
      std::snprintf(where, sizeof where, "%s_serial_fast", function);
      add_traceback(where, source_file());
      return nullptr;
    }
    Py_RETURN_NONE;
  }
  const uint32_t T = std::min(A.num_threads, r.n);
  const uint32_t team = T == 0 ? default_team() : T;
  if (!build_pair_lists(r, out, T)) return memory_error("the pair lists");
  if (PyErr_CheckSignals() < 0) return nullptr;
  const run_status status = optimize_parallel(r, team);
  copy_resampled(true);
  if (status == run_status::done) Py_RETURN_NONE;
  if (status == run_status::no_memory) memory_error("the optimizer's scratch storage");
  std::snprintf(where, sizeof where, "%s_parallel", function);
  add_traceback(where, source_file());
  return nullptr;
}

}  // namespace
}  // namespace sorvel::embed
