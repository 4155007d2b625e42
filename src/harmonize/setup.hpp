// Harmony batch correction: soft k-means on the unit sphere with a diversity
// penalty on each cluster's batch composition, alternating with a per-cluster
// ridge correction of the principal components. This header holds one run's
// arguments, data and scratch, its sizing and its set-up (input checks, slabs,
// batch pieces, the first assignment); the stages follow in their own headers.
//
// Every partial sum is kept per slab (a contiguous range of cells) or per chunk
// of a block, never per thread, and partials are combined in a fixed order, so
// the result depends on the data sizes alone, not on how many threads run.
// Matrix products go through SciPy's sgemm on runs of at most chunk_size cells
// gathered into per-share scratch rows.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/binding.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "harmonize/normalize_rows.hpp"

namespace sorvel::harmonize {
namespace {


// OpenBLAS threads a product of its own accord; called from every thread of
// our team at once, its threads oversubscribe the machine (a hundredfold
// slowdown). Where the library offers a per-thread setting, each share asks for
// one BLAS thread and restores the caller's setting when it ends. Found at
// start-up; null for a BLAS without it.
using blas_set_threads_local_t = int(int);
blas_set_threads_local_t* blas_set_threads_local = nullptr;

class one_blas_thread {
 public:
  one_blas_thread() : previous_(blas_set_threads_local ? blas_set_threads_local(1) : 0) {}
  ~one_blas_thread() {
    if (blas_set_threads_local) blas_set_threads_local(previous_);
  }
  one_blas_thread(const one_blas_thread&) = delete;
  one_blas_thread& operator=(const one_blas_thread&) = delete;

 private:
  int previous_;
};

native_fn<natives::srand_t> kernelkit_srand;
native_fn<natives::randint_t> kernelkit_randint;

// Column-major c := alpha op(a) op(b) + beta c. Every size was checked to fit
// an int when the call was sized.
inline void sgemm(char transa, char transb, uint64_t m, uint64_t n, uint64_t k, float alpha,
                  const float* a, uint64_t lda, const float* b, uint64_t ldb, float beta, float* c,
                  uint64_t ldc) {
  int im = int(m), in = int(n), ik = int(k), ilda = int(lda), ildb = int(ldb), ildc = int(ldc);
  blas_sgemm(&transa, &transb, &im, &in, &ik, &alpha, const_cast<float*>(a), &ilda,
             const_cast<float*>(b), &ildb, &beta, c, &ildc);
}

// True if none of the n values is infinite or NaN. Tests the exponent bits, an
// integer reduction that vectorises.
inline bool all_finite(const float* x, uint64_t n) {
  uint32_t bad = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, x + i, sizeof bits);
    bad |= uint32_t((bits & 0x7f800000u) == 0x7f800000u);
  }
  return bad == 0;
}

// ---------------------------------------------------------------------------
// Arguments and the progress lines.

struct harmony_args {
  const float* PCs;
  float* Z;
  float* Y;
  float* R;
  const uint32_t* batch_labels;
  uint64_t N, d, K, B;
  uint32_t max_iterations, max_clustering_iterations;
  float block_proportion, tolerance;
  bool early_stopping;
  float clustering_tolerance, theta, tau, alpha, sigma;
  uint64_t chunk_size;
  uint64_t seed;
  bool verbose;
  uint32_t num_threads;
};

PyObject* builtin_print = nullptr;  // bound at start-up

// Fixed-point with two decimals, as Python's ".2f" prints a float.
inline std::string fixed2(float x) {
  if (std::isnan(x)) return "nan";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", double(x));
  return text;
}

inline const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }

// With the interpreter lock held.
inline bool say(const std::string& line) {
  PyObject* text = PyUnicode_FromStringAndSize(line.data(), Py_ssize_t(line.size()));
  if (!text) return false;
  PyObject* result = PyObject_CallOneArg(builtin_print, text);
  Py_DECREF(text);
  Py_XDECREF(result);
  return result != nullptr;
}

// The interpreter lock, released for the run and taken back briefly for the
// shuffle, messages and signal checks. Held again when it goes out of scope.
class lock_toggle {
 public:
  lock_toggle() = default;
  ~lock_toggle() { hold(); }
  lock_toggle(const lock_toggle&) = delete;
  lock_toggle& operator=(const lock_toggle&) = delete;
  void release() {
    if (!state_) state_ = PyEval_SaveThread();
  }
  void hold() {
    if (state_) PyEval_RestoreThread(state_);
    state_ = nullptr;
  }

 private:
  PyThreadState* state_ = nullptr;
};

// ---------------------------------------------------------------------------
// One call.

class harmony_run {
 public:
  explicit harmony_run(const harmony_args& a) : a_(a) {}

  // Sizes and allocates; with the interpreter lock held, before anything is
  // written. False with the interpreter's error set.
  bool prepare();
  // Set-up, iterations and correction; enters and leaves with the lock held.
  bool run();

 private:
  struct objective_terms {
    float kmeans_error = 0, entropy_term = 0, diversity_penalty = 0, objective = 0;
  };

  bool set_up(lock_toggle& lock);
  bool count_and_check(lock_toggle& lock);
  bool weigh_batches(lock_toggle& lock);
  void cut_pieces();
  void sort_slabs_by_batch();
  void assign_slabs();
  void sum_O_slabs();
  void compute_E();
  void combine_Y_partials(uint64_t num_partials);
  // One block of cells in cell order; its per-chunk sums alternate between two
  // halves of R_sums and delta_O by block parity, so a block's chunks can be
  // started while the previous block's are being finished.
  struct block_span {
    uint64_t index = 0, start = 0, rows = 0, num_chunks = 0;
  };
  block_span block_at(uint64_t block) const;
  float* chunk_R_sums(const block_span& s, uint64_t j) {
    return R_sums_.data() + ((s.index & 1) * max_chunks_per_block_ + j) * K_;
  }
  float* chunk_delta_O(const block_span& s, uint64_t j) {
    return delta_O_.data() + ((s.index & 1) * max_chunks_per_block_ + j) * B_ * K_;
  }
  template <bool Remove>
  void sum_rows(const float* R, const uint32_t* labels, uint64_t lo, uint64_t hi, float* rs,
                float* dO) const;
  void start_chunk(const block_span& s, uint64_t j);
  void penalise_chunk(const block_span& s, uint64_t j);
  void assign_rows(const block_span& s, uint64_t lo, uint64_t hi, bool compute_objective);
  void finish_chunk(const block_span& s, uint64_t j, bool compute_objective, bool compute_Y);
  void advance(const block_span& done, const block_span& next, bool compute_objective,
               bool compute_Y);
  void fold_block_deltas(const block_span& s);
  void sum_weighted_PCs();
  void combine_W_slabs();
  void compute_intercepts();
  void compute_W();
  void correct_slabs(bool converged, bool cold_start);
  objective_terms evaluate(uint64_t num_partials, bool initial);
  float diversity_penalty();
  bool initialize(lock_toggle& lock, objective_terms& terms);
  void correct(bool converged, bool cold_start);
  bool report_iteration(uint64_t iteration, const objective_terms& terms, bool converged);
  void order_rows();
  void unorder_R();
  bool cluster(uint64_t iteration, lock_toggle& lock, uint64_t& num_Y_partials,
               objective_terms& terms);

  bool excluded(uint64_t b, uint64_t k) const {
    // A batch with no cells is left out everywhere: its every ridge factor is 0 / 0.
    const float O = O_[b * K_ + k];
    return N_b_[b] == 0 || float(N_b_[b]) * 1e-5f > O;
  }
  // One slab's or chunk's share of the run.
  template <typename Body> void over(uint64_t n, uint32_t shares, const Body& body) const {
    run_shares(shares, [&](uint32_t t) {
      one_blas_thread single;
      const chunk c = chunk_range(n, shares, t);
      for (uint64_t i = c.lo; i < c.hi; ++i) body(t, i);
    });
  }
  // Tasks 0 .. n-1 taken one at a time, in order, by whichever share is free:
  // a share the host deschedules holds up only the task it has, not a fixed
  // part of the run. A task computes the same whoever runs it.
  template <typename Body> void claim(uint64_t n, uint32_t shares, const Body& body) const {
    std::atomic<uint64_t> next{0};
    run_shares(shares, [&](uint32_t) {
      one_blas_thread single;
      for (uint64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) body(i);
    });
  }
  // Gathers `n` rows of `src` (row length `len`) by cell index into `dst`.
  void gather(const float* src, uint64_t len, const uint32_t* cells, uint64_t n, float* dst) const {
    for (uint64_t r = 0; r < n; ++r) std::copy_n(src + uint64_t(cells[r]) * len, len, dst + r * len);
  }
  void similarity(const float* z_rows, uint64_t n, float* dist) const {
    sgemm('T', 'N', K_, n, d_, two_over_sigma_, a_.Y, d_, z_rows, d_, 0.0f, dist, K_);
  }
  void centroid_partial(const float* z_rows, const float* r_rows, uint64_t n, float beta,
                        uint64_t partial) const {
    sgemm('N', 'T', d_, K_, n, 1.0f, z_rows, d_, r_rows, K_, beta,
          Y_chunk_.data() + partial * K_ * d_, d_);
  }
  // One cell piece of a slab: its batch, its cells and whether it starts its
  // batch's run within the slab (or the slab itself).
  struct piece {
    uint64_t batch, n;
    const uint32_t* cells;
    bool starts_batch, starts_slab;
  };
  // Walks the pieces of slab s in order with share t's gathered rows: body(piece,
  // Z rows, distance rows), both sized for one chunk.
  template <typename Body> void for_pieces(uint64_t s, uint32_t t, const Body& body) const {
    float* zc = Z_chunk_.data() + uint64_t(t) * chunk_ * d_;
    float* dist = distances_.data() + uint64_t(t) * chunk_ * K_;
    const uint64_t first = slab_piece_offsets_[s];
    for (uint64_t p = first; p < slab_piece_offsets_[s + 1]; ++p) {
      const uint64_t b = piece_batches_[p];
      const piece q{b, std::min<uint64_t>(piece_starts_[p + 1] - piece_starts_[p], chunk_),
                    batch_order_.data() + piece_starts_[p],
                    p == first || piece_batches_[p - 1] != b, p == first};
      body(q, zc, dist);
    }
  }
  template <bool Objective>
  void assign_piece(uint64_t s, const piece& q, const float* zc, float* dist, float& kmeans,
                    float& entropy);

  harmony_args a_;
  uint64_t N_ = 0, d_ = 0, K_ = 0, B_ = 0, chunk_ = 0, num_chunks_ = 0, block_size_ = 0,
           num_blocks_ = 0, max_chunks_per_block_ = 0, num_block_chunks_ = 0, S_ = 0,
           piece_capacity_ = 0;
  uint32_t T_ = 0;  // shares of every region but combine_Y_partials
  float two_over_sigma_ = 0, half_sigma_ = 0;

  scratch<uint32_t> N_b_, cell_order_, slab_starts_, piece_batches_, piece_starts_, batch_order_,
      slab_counts_, batch_cursors_;
  scratch<uint64_t> slab_piece_offsets_;
  scratch<float> Pr_b_, theta_batch_, cluster_diversity_penalty_, E_, O_, diversity_, R_sums_,
      intercepts_, O_slab_, Y_chunk_, Z_chunk_, distances_, delta_O_, ratio_, penalty_bases_,
      W_, kmeans_errors_, entropy_terms_;
  // Rows of Z and R, and the batch labels, in cell order for the clustering
  // iterations: a block's chunks then read and write contiguous runs instead
  // of rows scattered over the whole matrices (a cache and TLB miss per row).
  scratch<float, pages::huge> Z_ordered_, R_ordered_;
  scratch<uint32_t> labels_ordered_;
  // The batch labels as the check read them: every later pass takes its
  // positions from this copy, since the caller's array may change meanwhile.
  scratch<uint32_t> labels_;
  // A block's similarities and its rows' objective terms, between the launches
  // of its update.
  scratch<float, pages::huge> block_distances_;
  scratch<float> row_terms_;
  // Per chunk of the block being updated: the number of the last launch that
  // started it and that gave it its penalty factors (atomic), for the tasks
  // that wait for them.
  scratch<uint64_t> started_ready_, penalty_ready_;
  uint64_t launch_generation_ = 0;
  // Per chunk of the clustering iteration: the sums of its rows and minus
  // those per batch, left by the previous clustering iteration, valid while
  // sums_kept_.
  // Kept only where chunks are not so small that their per-batch sums would
  // outgrow R itself.
  scratch<float> kept_R_sums_, kept_delta_O_;
  bool can_keep_sums_ = false, sums_kept_ = false;
};

// ---------------------------------------------------------------------------
// Sizing.

inline bool harmony_run::prepare() {
  N_ = a_.N, d_ = a_.d, K_ = a_.K, B_ = a_.B;
  chunk_ = std::min<uint64_t>({a_.chunk_size, N_, uint64_t(INT32_MAX)});
  num_chunks_ = (N_ + chunk_ - 1) / chunk_;
  // ceilf of the float32 product, clamped to [1, N].
  const float blocks = std::ceil(float(N_) * a_.block_proportion);
  block_size_ = blocks >= float(N_) ? N_ : std::max<uint64_t>(1, uint64_t(blocks));
  num_blocks_ = (N_ - 1 + block_size_) / block_size_;
  max_chunks_per_block_ = (block_size_ + chunk_ - 1) / chunk_;
  num_block_chunks_ = (num_blocks_ - 1) * max_chunks_per_block_ +
                      (N_ - (num_blocks_ - 1) * block_size_ + chunk_ - 1) / chunk_;
  T_ = uint32_t(std::min<uint64_t>(a_.num_threads, num_chunks_));
  S_ = std::min<uint64_t>(std::max<uint64_t>(1, N_ / (K_ * B_)), num_chunks_);
  piece_capacity_ = std::min<uint64_t>(N_, S_ * B_) + num_chunks_;
  two_over_sigma_ = 2.0f / a_.sigma;
  half_sigma_ = 0.5f * a_.sigma;

  uint64_t BK, SB, SBK, Kd, BKd, chunk_rows;
  if (__builtin_mul_overflow(B_, K_, &BK) || __builtin_mul_overflow(S_, B_, &SB) ||
      __builtin_mul_overflow(SB, K_, &SBK) || __builtin_mul_overflow(K_, d_, &Kd) ||
      __builtin_mul_overflow(BK, d_, &BKd) ||
      __builtin_mul_overflow(uint64_t(T_), chunk_, &chunk_rows)) {
    memory_error("the correction's storage (its sizes overflow)");
    return false;
  }
  uint64_t Y_chunk_size, Z_chunk_size, distances_size, per_block, two_blocks, all_chunks_BK, Nd,
      NK, block_rows, block_dist;
  if (__builtin_mul_overflow(N_, d_, &Nd) || __builtin_mul_overflow(N_, K_, &NK) ||
      __builtin_mul_overflow(max_chunks_per_block_, chunk_, &block_rows) ||
      __builtin_mul_overflow(block_rows, K_, &block_dist) ||
      __builtin_mul_overflow(num_block_chunks_, Kd, &Y_chunk_size) ||
      __builtin_mul_overflow(chunk_rows, d_, &Z_chunk_size) ||
      __builtin_mul_overflow(chunk_rows, K_, &distances_size) ||
      __builtin_mul_overflow(max_chunks_per_block_, BK, &per_block) ||
      __builtin_mul_overflow(per_block, uint64_t(2), &two_blocks) ||
      __builtin_mul_overflow(num_block_chunks_, BK, &all_chunks_BK)) {
    memory_error("the correction's storage (its sizes overflow)");
    return false;
  }
  // The kept sums hold at most as many values as R.
  can_keep_sums_ = all_chunks_BK <= NK;
  const bool allocated =
      N_b_.allocate(B_) && cell_order_.allocate(N_) && slab_starts_.allocate(S_ + 1) &&
      slab_piece_offsets_.allocate(S_ + 1) && piece_batches_.allocate(piece_capacity_) &&
      piece_starts_.allocate(piece_capacity_ + 1) && batch_order_.allocate(N_) &&
      slab_counts_.allocate(SB) && batch_cursors_.allocate(uint64_t(T_) * B_) &&
      Pr_b_.allocate(B_) && theta_batch_.allocate(B_) &&
      cluster_diversity_penalty_.allocate(K_) && E_.allocate(BK) && O_.allocate(BK) &&
      diversity_.allocate(BK) && R_sums_.allocate(2 * max_chunks_per_block_ * K_) &&
      intercepts_.allocate(Kd) && O_slab_.allocate(SBK) && Y_chunk_.allocate(Y_chunk_size) &&
      Z_chunk_.allocate(Z_chunk_size) && distances_.allocate(distances_size) &&
      delta_O_.allocate(two_blocks) && ratio_.allocate(per_block) &&
      penalty_bases_.allocate(per_block) && W_.allocate(BKd) &&
      kmeans_errors_.allocate(num_block_chunks_) && entropy_terms_.allocate(num_block_chunks_) &&
      Z_ordered_.allocate(Nd) && R_ordered_.allocate(NK) && labels_ordered_.allocate(N_) &&
      labels_.allocate(N_) &&
      block_distances_.allocate(block_dist) && row_terms_.allocate(2 * block_rows) &&
      started_ready_.allocate(max_chunks_per_block_) &&
      kept_R_sums_.allocate(can_keep_sums_ ? num_block_chunks_ * K_ : 0) &&
      kept_delta_O_.allocate(can_keep_sums_ ? all_chunks_BK : 0) &&
      penalty_ready_.allocate(max_chunks_per_block_);
  if (allocated) {
    std::fill_n(started_ready_.data(), max_chunks_per_block_, uint64_t(0));
    std::fill_n(penalty_ready_.data(), max_chunks_per_block_, uint64_t(0));
  }
  return allocated;
}

// ---------------------------------------------------------------------------
// Set-up: slabs, batch pieces, the batch order within slabs, the first
// assignment. Runs with the lock released; false (lock held, error set) if a
// label is not below num_batches, found before any output is written.

inline bool harmony_run::set_up(lock_toggle& lock) {
  for (uint64_t s = 0; s <= S_; ++s) slab_starts_[s] = uint32_t(N_ * s / S_);
  if (!count_and_check(lock) || !weigh_batches(lock)) return false;
  cut_pieces();
  sort_slabs_by_batch();
  normalize_rows_inplace_parallel(a_.Y, K_, d_, a_.num_threads);
  assign_slabs();
  sum_O_slabs();
  compute_E();
  return true;
}

// Each slab's cells per batch, counted from the labels as they are copied, and
// the inputs checked in the same pass over the slabs' cells, before anything is
// written: a non-finite value would only surface as a non-finite objective once
// the outputs had been changed.
inline bool harmony_run::count_and_check(lock_toggle& lock) {
  const uint32_t* labels = a_.batch_labels;
  uint32_t* kept = labels_.data();
  shared_flag bad_label, bad_PCs, bad_Z;
  over(S_, T_, [&](uint32_t, uint64_t s) {
    uint32_t* counts = slab_counts_.data() + s * B_;
    std::fill_n(counts, B_, 0u);
    const uint64_t lo = slab_starts_[s], hi = slab_starts_[s + 1];
    bool bad = false;
    for (uint64_t i = lo; i < hi; ++i) {
      const uint32_t b = labels[i];
      kept[i] = b;
      if (b >= B_) [[unlikely]] {
        bad = true;
        continue;
      }
      ++counts[b];
    }
    if (bad) bad_label.set();
    if (!all_finite(a_.PCs + lo * d_, (hi - lo) * d_)) bad_PCs.set();
    if (!all_finite(a_.Z + lo * d_, (hi - lo) * d_)) bad_Z.set();
  });
  const char* refusal = bad_label.is_set() ? "batch_labels holds a label not below num_batches"
                        : bad_PCs.is_set() ? "PCs holds a value that is not finite"
                        : bad_Z.is_set()   ? "Z holds a value that is not finite"
                        : !all_finite(a_.Y, K_ * d_) ? "Y holds a value that is not finite"
                                                     : nullptr;
  if (refusal) {
    lock.hold();
    PyErr_SetString(PyExc_ValueError, refusal);
    return false;
  }
  return true;
}

// Cells per batch from the exact per-slab counts, the batches' shares of the
// cells and their penalty exponents.
inline bool harmony_run::weigh_batches(lock_toggle& lock) {
  for (uint64_t b = 0; b < B_; ++b) {
    uint32_t n = 0;
    for (uint64_t s = 0; s < S_; ++s) n += slab_counts_[s * B_ + b];
    N_b_[b] = n;
  }
  const float fN = float(N_), fK = float(K_);
  bool finite_theta = true;
  for (uint64_t b = 0; b < B_; ++b) {
    const float n = float(N_b_[b]);
    Pr_b_[b] = n / fN;
    theta_batch_[b] =
        a_.tau == 0.0f ? a_.theta : a_.theta * (1.0f - std::exp((-2.0f * n) / (fK * a_.tau)));
    finite_theta &= std::isfinite(theta_batch_[b]);
  }
  if (!finite_theta) {
    lock.hold();
    PyErr_SetString(PyExc_ValueError, "theta and tau give a batch a penalty exponent that is not finite");
    return false;
  }
  return true;
}

// Pieces: each slab's cells batch by batch, in runs of at most chunk_size.
inline void harmony_run::cut_pieces() {
  uint64_t p = 0;
  for (uint64_t s = 0; s < S_; ++s) {
    slab_piece_offsets_[s] = p;
    uint64_t start = slab_starts_[s];
    for (uint64_t b = 0; b < B_; ++b) {
      const uint64_t c = slab_counts_[s * B_ + b];
      for (uint64_t i = 0; i * chunk_ < c; ++i, ++p) {
        piece_batches_[p] = uint32_t(b);
        piece_starts_[p] = uint32_t(start + i * chunk_);
      }
      start += c;
    }
  }
  slab_piece_offsets_[S_] = p;
  piece_starts_[p] = uint32_t(N_);
}

// Stable counting sort of each slab by batch.
inline void harmony_run::sort_slabs_by_batch() {
  const uint32_t* labels = labels_.data();
  over(S_, T_, [&](uint32_t t, uint64_t s) {
    uint32_t* cursor = batch_cursors_.data() + uint64_t(t) * B_;
    uint32_t at = slab_starts_[s];
    for (uint64_t b = 0; b < B_; ++b) {
      cursor[b] = at;
      at += slab_counts_[s * B_ + b];
    }
    for (uint64_t i = slab_starts_[s]; i < slab_starts_[s + 1]; ++i)
      batch_order_[cursor[labels[i]]++] = uint32_t(i);
  });
}

}  // namespace
}  // namespace sorvel::harmonize
