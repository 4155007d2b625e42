// Harmony batch correction: soft k-means on the unit sphere with a diversity
// penalty on each cluster's batch composition, alternating with a per-cluster
// ridge correction of the principal components.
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

#include <sched.h>

#include "core/binding.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "harmonize/exp_log.hpp"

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

// ---------------------------------------------------------------------------
// Rows scaled to unit length. A row of zeros has no direction and stays zero,
// instead of becoming NaN (0 x infinity) and spreading.

inline float square_sum(const float* row, uint64_t cols) {
  // Interleaved partial sums, so the loop vectorises; combined pairwise.
  constexpr uint64_t lanes = 16;
  float acc[lanes] = {};
  uint64_t j = 0;
  for (; j + lanes <= cols; j += lanes)
    for (uint64_t l = 0; l < lanes; ++l) acc[l] += row[j + l] * row[j + l];
  for (uint64_t l = 0; j < cols; ++j, ++l) acc[l] += row[j] * row[j];
  for (uint64_t width = lanes / 2; width >= 1; width /= 2)
    for (uint64_t l = 0; l < width; ++l) acc[l] = acc[l] + acc[l + width];
  return acc[0];
}

// A finite non-zero row whose squared sum underflowed or overflowed: scaled by
// the power of two that brings its largest magnitude near 1 (exact for tiny
// rows), summed again, so it still comes out with unit length.
[[gnu::noinline]] inline void scale_row_rescaled(const float* in, float* out, uint64_t cols,
                                                 float sum) {
  float top = 0.0f;
  for (uint64_t j = 0; j < cols; ++j) top = std::max(top, std::fabs(in[j]));
  if (std::isnan(sum) || top == 0.0f || !std::isfinite(top)) {
    // Zeros stay zeros; an infinite or NaN entry propagates as it always has.
    const float inv = sum == 0.0f ? 0.0f : 1.0f / std::sqrt(sum);
    for (uint64_t j = 0; j < cols; ++j) out[j] = in[j] * inv;
    return;
  }
  const int shift = -std::ilogb(top);
  float scaled_sum = 0.0f;
  for (uint64_t j = 0; j < cols; ++j) {
    const float x = std::ldexp(in[j], shift);
    scaled_sum += x * x;
  }
  const float inv = 1.0f / std::sqrt(scaled_sum);
  for (uint64_t j = 0; j < cols; ++j) out[j] = std::ldexp(in[j], shift) * inv;
}

inline void scale_row(const float* in, float* out, uint64_t cols) {
  const float sum = square_sum(in, cols);
  if (!(sum >= FLT_MIN && sum <= FLT_MAX)) [[unlikely]] {
    scale_row_rescaled(in, out, cols, sum);
    return;
  }
  const float inv = 1.0f / std::sqrt(sum);
  for (uint64_t j = 0; j < cols; ++j) out[j] = in[j] * inv;
}

// Rows [lo, hi) of a row-major matrix; `out` may be `in`.
inline void scale_rows(const float* in, uint64_t in_stride, float* out, uint64_t out_stride,
                       uint64_t cols, uint64_t lo, uint64_t hi) {
  for (uint64_t i = lo; i < hi; ++i) scale_row(in + i * in_stride, out + i * out_stride, cols);
}

// In place, always as a parallel region (num_threads 0: OpenMP's default team).
// Releases the interpreter lock if the calling thread holds it.
inline void normalize_rows_inplace_parallel(float* a, uint64_t rows, uint64_t cols,
                                            uint32_t num_threads) {
  if (rows == 0) return;
  const uint32_t requested = num_threads ? num_threads : uint32_t(omp_get_max_threads());
  const uint32_t T = uint32_t(std::min<uint64_t>(requested, rows));
  nogil unlocked(PyGILState_Check());
  run_shares(T, [&](uint32_t t) {
    const chunk c = chunk_range(rows, T, t);
    scale_rows(a, cols, a, cols, cols, c.lo, c.hi);
  });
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
    PyErr_NoMemory();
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
    PyErr_NoMemory();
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
  const uint32_t* labels = a_.batch_labels;
  for (uint64_t s = 0; s <= S_; ++s) slab_starts_[s] = uint32_t(N_ * s / S_);

  // The inputs are checked in the same pass over the slabs' cells, before
  // anything is written: a non-finite value would only surface as a
  // non-finite objective once the outputs had been changed.
  shared_flag bad_label, bad_PCs, bad_Z;
  over(S_, T_, [&](uint32_t, uint64_t s) {
    uint32_t* counts = slab_counts_.data() + s * B_;
    std::fill_n(counts, B_, 0u);
    const uint64_t lo = slab_starts_[s], hi = slab_starts_[s + 1];
    bool bad = false;
    for (uint64_t i = lo; i < hi; ++i) {
      const uint32_t b = labels[i];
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

  // Cells per batch from the exact per-slab counts.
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

  // Pieces: each slab's cells batch by batch, in runs of at most chunk_size.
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

  // Stable counting sort of each slab by batch.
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

  normalize_rows_inplace_parallel(a_.Y, K_, d_, a_.num_threads);
  assign_slabs();
  sum_O_slabs();
  compute_E();
  return true;
}

// ---------------------------------------------------------------------------
// Clustering kernels.

// Row kernels over the K clusters of one cell. Their K-term sums may be
// associated freely, so each keeps `lanes` interleaved partial sums (combined
// pairwise): independent chains instead of one long dependency chain.
constexpr uint64_t lanes = 8;

// The `lanes` partial sums as one vector (GCC's vector extension: each lane
// takes exactly the scalar operations, so results are those of the scalar
// loop; the compiler would not vectorise that loop by itself).
typedef float lane_vector __attribute__((vector_size(lanes * sizeof(float))));

// The row kernels below pass lane vectors only between inline functions of
// this file, so the calling convention of a 32-byte vector without AVX
// (x86-64-v2), of which GCC warns, never crosses a library boundary.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
inline lane_vector load_lanes(const float* p) {
  lane_vector v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store_lanes(float* p, lane_vector v) { std::memcpy(p, &v, sizeof v); }

inline float fold_sum(float* acc) {
  for (uint64_t width = lanes / 2; width >= 1; width /= 2)
    for (uint64_t l = 0; l < width; ++l) acc[l] = acc[l] + acc[l + width];
  return acc[0];
}

inline float row_max(const float* __restrict d, uint64_t K) {
  float top[lanes];
  for (uint64_t l = 0; l < lanes; ++l) top[l] = d[0];
  uint64_t k = 0;
  for (; k + lanes <= K; k += lanes)
    for (uint64_t l = 0; l < lanes; ++l) top[l] = d[k + l] > top[l] ? d[k + l] : top[l];
  for (uint64_t l = 0; k < K; ++k, ++l) top[l] = d[k] > top[l] ? d[k] : top[l];
  for (uint64_t width = lanes / 2; width >= 1; width /= 2)
    for (uint64_t l = 0; l < width; ++l) top[l] = top[l + width] > top[l] ? top[l + width] : top[l];
  return top[0];
}

// r[k] = exp(d[k] - top) (times w[k] if given); returns the sum of the r[k].
template <bool Weighted>
inline float exp_row(const float* __restrict d, const float* __restrict w, float top,
                     float* __restrict r, uint64_t K) {
  if (matches_platform()) {
    expf_shifted(d, top, r, K);
  } else {
    for (uint64_t k = 0; k < K; ++k) r[k] = std::exp(d[k] - top);
  }
  lane_vector sum = {};
  uint64_t k = 0;
  for (; k + lanes <= K; k += lanes) {
    lane_vector e = load_lanes(r + k);
    if constexpr (Weighted) e *= load_lanes(w + k);
    store_lanes(r + k, e);
    sum += e;
  }
  float acc[lanes];
  store_lanes(acc, sum);
  for (uint64_t l = 0; k < K; ++k, ++l) {
    float e = r[k];
    if constexpr (Weighted) e *= w[k];
    r[k] = e;
    acc[l] += e;
  }
  return fold_sum(acc);
}

// The same row from the penalty bases q[k] in log form: r[k] = exp(a[k] -
// max a) with a[k] = d[k] + theta log q[k], the largest whole exponent
// argument taken out, so that a strong penalty cannot underflow every factor
// of the row. Returns the sum of the r[k].
inline float exp_row_log(const float* __restrict d, const float* __restrict q, float theta,
                         float* __restrict r, uint64_t K) {
  for (uint64_t k = 0; k < K; ++k) r[k] = d[k] + theta * std::log(q[k]);
  const float top = row_max(r, K);
  float sum = 0.0f;
  for (uint64_t k = 0; k < K; ++k) {
    r[k] = std::exp(r[k] - top);
    sum += r[k];
  }
  return sum;
}

// The objective partials of one cell: sums of R (1 - cos) and R log R, with
// 0 log 0 = 0 (an assignment that underflowed contributes nothing).
inline void objective_row(const float* __restrict d, const float* __restrict r, uint64_t K,
                          float half_sigma, float& kmeans, float& entropy) {
  lane_vector km = {}, ent = {};
  // The logarithms a tile at a time; the tile is a whole number of lanes, so
  // every k keeps lane k mod lanes, and only the last tile can have a tail.
  constexpr uint64_t tile = 8 * lanes;
  float logs[tile];
  const bool vectorised = matches_platform();
  for (uint64_t k0 = 0; k0 < K; k0 += tile) {
    const uint64_t m = std::min(tile, K - k0);
    const float* rt = r + k0;
    const float* dt = d + k0;
    if (vectorised) {
      logf_values(rt, logs, m);
    } else {
      for (uint64_t i = 0; i < m; ++i) logs[i] = rt[i] > 0.0f ? std::log(rt[i]) : 0.0f;
    }
    // Adding +0 for an entry that is not positive leaves the lane as it was
    // (a lane is never -0), and the loop stays free of branches.
    uint64_t i = 0;
    for (; i + lanes <= m; i += lanes) {
      const lane_vector dv = load_lanes(dt + i), rv = load_lanes(rt + i);
      km += (1.0f - dv * half_sigma) * rv;
      ent += rv > 0.0f ? load_lanes(logs + i) * rv : lane_vector{};
    }
    if (i < m) {
      float km_lanes[lanes], ent_lanes[lanes];
      store_lanes(km_lanes, km);
      store_lanes(ent_lanes, ent);
      for (uint64_t l = 0; i < m; ++i, ++l) {
        km_lanes[l] += (1.0f - dt[i] * half_sigma) * rt[i];
        ent_lanes[l] += rt[i] > 0.0f ? logs[i] * rt[i] : 0.0f;
      }
      km = load_lanes(km_lanes);
      ent = load_lanes(ent_lanes);
    }
  }
  float km_lanes[lanes], ent_lanes[lanes];
  store_lanes(km_lanes, km);
  store_lanes(ent_lanes, ent);
  kmeans += fold_sum(km_lanes);
  entropy += fold_sum(ent_lanes);
}
#pragma GCC diagnostic pop

// Soft assignment of one cell from its scaled similarities `dist`: exp(dist -
// max) normalised, which is the assignment exp(-(2 / sigma)(1 - cos)) up to
// rounding but cannot overflow or underflow a whole row for small sigma. The
// row goes into `r` and `dist` and is added into the observed mass `o`.
template <bool Objective>
inline void assign_row(float* __restrict dist, float* __restrict r, float* __restrict o,
                       uint64_t K, float half_sigma, float& kmeans, float& entropy) {
  const float inv = 1.0f / exp_row<false>(dist, nullptr, row_max(dist, K), r, K);
  for (uint64_t k = 0; k < K; ++k) r[k] *= inv;
  if constexpr (Objective) objective_row(dist, r, K, half_sigma, kmeans, entropy);
  for (uint64_t k = 0; k < K; ++k) {
    o[k] += r[k];
    dist[k] = r[k];
  }
}

// Assigns one piece of slab s from its gathered Z rows: R, the slab's O_slab
// row of the piece's batch and the slab's centroid partial Y_chunk[s].
template <bool Objective>
inline void harmony_run::assign_piece(uint64_t s, const piece& q, const float* zc, float* dist,
                                      float& kmeans, float& entropy) {
  similarity(zc, q.n, dist);
  float* o = O_slab_.data() + (s * B_ + q.batch) * K_;
  if (q.starts_batch) std::fill_n(o, K_, 0.0f);
  for (uint64_t r = 0; r < q.n; ++r)
    assign_row<Objective>(dist + r * K_, a_.R + uint64_t(q.cells[r]) * K_, o, K_, half_sigma_,
                          kmeans, entropy);
  centroid_partial(zc, dist, q.n, q.starts_slab ? 0.0f : 1.0f, s);
}

inline void harmony_run::assign_slabs() {
  over(S_, T_, [&](uint32_t t, uint64_t s) {
    float kmeans = 0.0f, entropy = 0.0f;
    for_pieces(s, t, [&](const piece& q, float* zc, float* dist) {
      gather(a_.Z, d_, q.cells, q.n, zc);
      assign_piece<true>(s, q, zc, dist, kmeans, entropy);
    });
    kmeans_errors_[s] = kmeans;
    entropy_terms_[s] = entropy;
  });
}

inline void harmony_run::sum_O_slabs() {
  over(B_ * K_, T_, [&](uint32_t, uint64_t i) {
    const uint64_t b = i / K_, k = i % K_;
    float total = 0.0f;
    for (uint64_t s = 0; s < S_; ++s)
      if (slab_counts_[s * B_ + b] != 0) total += O_slab_[(s * B_ + b) * K_ + k];
    O_[i] = total;
  });
}

inline void harmony_run::compute_E() {
  over(K_, T_, [&](uint32_t, uint64_t k) {
    float total = 0.0f;
    for (uint64_t b = 0; b < B_; ++b) total += O_[b * K_ + k];
    for (uint64_t b = 0; b < B_; ++b) E_[b * K_ + k] = Pr_b_[b] * total;
  });
}

inline void harmony_run::combine_Y_partials(uint64_t num_partials) {
  const uint32_t shares = uint32_t(std::min<uint64_t>(a_.num_threads, K_));
  over(K_, shares, [&](uint32_t, uint64_t k) {
    float* y = a_.Y + k * d_;
    const float* part = Y_chunk_.data() + k * d_;
    std::copy_n(part, d_, y);
    for (uint64_t p = 1; p < num_partials; ++p) {
      const float* q = part + p * K_ * d_;
      for (uint64_t j = 0; j < d_; ++j) y[j] += q[j];
    }
    float sq = 0.0f;
    for (uint64_t j = 0; j < d_; ++j) sq += y[j] * y[j];
    const float inv = sq == 0.0f ? 0.0f : 1.0f / std::sqrt(sq);
    for (uint64_t j = 0; j < d_; ++j) y[j] *= inv;
  });
}

// A block's update is split into tasks per chunk and per tile of rows, taken
// in turn by whichever share is free, and one launch runs the end of one
// block with the next block's update (see advance): a launch per block, and a
// share the host deschedules holds up one small task, not a fixed part of the
// work. Every per-chunk sum is still formed by one task in row order.

inline harmony_run::block_span harmony_run::block_at(uint64_t block) const {
  const uint64_t start = block * block_size_, rows = std::min(N_, start + block_size_) - start;
  return {block, start, rows, (rows + chunk_ - 1) / chunk_};
}

// Chunk j's own old assignments, to be taken out of the masses it is compared
// with (kept from the previous clustering iteration, if it ran, instead of
// reading the rows again), and its similarities.
inline void harmony_run::start_chunk(const block_span& s, uint64_t j) {
  const uint64_t lo = j * chunk_, hi = std::min(lo + chunk_, s.rows);
  const float* R = R_ordered_.data() + s.start * K_;
  const uint32_t* labels = labels_ordered_.data() + s.start;
  float* rs = chunk_R_sums(s, j);
  float* dO = chunk_delta_O(s, j);
  const uint64_t g = s.index * max_chunks_per_block_ + j;
  if (sums_kept_) {
    std::copy_n(kept_R_sums_.data() + g * K_, K_, rs);
    std::copy_n(kept_delta_O_.data() + g * B_ * K_, B_ * K_, dO);
  } else {
    std::fill_n(rs, K_, 0.0f);
    std::fill_n(dO, B_ * K_, 0.0f);
    for (uint64_t r = lo; r < hi; ++r) {
      const float* __restrict rc = R + r * K_;
      float* __restrict rsum = rs;
      float* __restrict dOb = dO + uint64_t(labels[r]) * K_;
      for (uint64_t k = 0; k < K_; ++k) {
        rsum[k] += rc[k];
        dOb[k] -= rc[k];
      }
    }
  }
  similarity(Z_ordered_.data() + (s.start + lo) * d_, hi - lo, block_distances_.data() + lo * K_);
}

// Chunk j's penalty factors, from the masses after the previous block's fold.
inline void harmony_run::penalise_chunk(const block_span& s, uint64_t j) {
  const uint64_t BK = B_ * K_;
  float* rs = chunk_R_sums(s, j);
  const float* dO = chunk_delta_O(s, j);
  float* ratio = ratio_.data() + j * BK;
  float* base = penalty_bases_.data() + j * BK;
  // The penalty's constant factor exp(-2 / sigma) cancels in the
  // normalisation and underflows for small sigma, so it is left out. The
  // bases q are kept for rows whose factors all underflow (a large theta).
  for (uint64_t b = 0; b < B_; ++b) {
    const float pr = Pr_b_[b], th = theta_batch_[b];
    for (uint64_t k = 0; k < K_; ++k) {
      const uint64_t i = b * K_ + k;
      const float e = E_[i] - pr * rs[k];
      const float q = (e + 1.0f) / ((e + 1.0f) + (dO[i] + O_[i]));
      base[i] = q;
      ratio[i] = std::pow(q, th);
    }
  }
  for (uint64_t k = 0; k < K_; ++k) rs[k] = -rs[k];
}

// Rows lo .. hi-1 of the block, all of one chunk: the new assignment and, if
// asked, the row's objective terms.
inline void harmony_run::assign_rows(const block_span& s, uint64_t lo, uint64_t hi,
                                     bool compute_objective) {
  const uint64_t BK = B_ * K_, j = lo / chunk_;
  const uint32_t* labels = labels_ordered_.data() + s.start;
  for (uint64_t r = lo; r < hi; ++r) {
    const uint64_t b = labels[r];
    const float* d = block_distances_.data() + r * K_;
    float* __restrict rc = R_ordered_.data() + (s.start + r) * K_;
    const float* ratio = ratio_.data() + j * BK + b * K_;
    float sum = exp_row<true>(d, ratio, row_max(d, K_), rc, K_);
    // Only a row whose factors underflowed (or overflowed) takes the log
    // form, so every other row keeps the plain product exactly: with a sum
    // of at least 2^-64, factors lost below the normal range weigh nothing
    // at float32 precision.
    if (!(sum >= 0x1p-64f && sum <= FLT_MAX)) [[unlikely]]
      sum = exp_row_log(d, penalty_bases_.data() + j * BK + b * K_, theta_batch_[b], rc, K_);
    const float inv = 1.0f / sum;
    for (uint64_t k = 0; k < K_; ++k) rc[k] = rc[k] * inv;
    if (compute_objective) {
      float kmeans = 0.0f, entropy = 0.0f;
      objective_row(d, rc, K_, half_sigma_, kmeans, entropy);
      row_terms_[2 * r] = kmeans;
      row_terms_[2 * r + 1] = entropy;
    }
  }
}

// Chunk j, in row order: the changes of the cluster masses, the objective
// partials and the centroid partial.
inline void harmony_run::finish_chunk(const block_span& s, uint64_t j, bool compute_objective,
                                      bool compute_Y) {
  const uint64_t lo = j * chunk_, hi = std::min(lo + chunk_, s.rows);
  const uint64_t g = s.index * max_chunks_per_block_ + j;
  const float* R = R_ordered_.data() + s.start * K_;
  const uint32_t* labels = labels_ordered_.data() + s.start;
  float* rs = chunk_R_sums(s, j);
  float* dO = chunk_delta_O(s, j);
  if (compute_Y && can_keep_sums_) {
    // Another clustering iteration follows: its start of the chunk takes
    // these sums, formed exactly as it would form them from the rows.
    float* kept_rs = kept_R_sums_.data() + g * K_;
    float* kept_dO = kept_delta_O_.data() + g * B_ * K_;
    std::fill_n(kept_rs, K_, 0.0f);
    std::fill_n(kept_dO, B_ * K_, 0.0f);
    for (uint64_t r = lo; r < hi; ++r) {
      const float* __restrict rc = R + r * K_;
      float* __restrict rsum = rs;
      float* __restrict dOb = dO + uint64_t(labels[r]) * K_;
      float* __restrict ksum = kept_rs;
      float* __restrict kdOb = kept_dO + uint64_t(labels[r]) * K_;
      for (uint64_t k = 0; k < K_; ++k) {
        rsum[k] += rc[k];
        dOb[k] += rc[k];
        ksum[k] += rc[k];
        kdOb[k] -= rc[k];
      }
    }
  } else {
    for (uint64_t r = lo; r < hi; ++r) {
      const float* __restrict rc = R + r * K_;
      float* __restrict rsum = rs;
      float* __restrict dOb = dO + uint64_t(labels[r]) * K_;
      for (uint64_t k = 0; k < K_; ++k) {
        rsum[k] += rc[k];
        dOb[k] += rc[k];
      }
    }
  }
  if (compute_objective) {
    float kmeans = 0.0f, entropy = 0.0f;
    for (uint64_t r = lo; r < hi; ++r) {
      kmeans += row_terms_[2 * r];
      entropy += row_terms_[2 * r + 1];
    }
    kmeans_errors_[g] = kmeans;
    entropy_terms_[g] = entropy;
  }
  if (compute_Y)
    centroid_partial(Z_ordered_.data() + (s.start + lo) * d_, R + lo * K_, hi - lo, 0.0f, g);
}

// Waits, briefly spinning and then yielding the processor, until `ready()`.
template <typename Ready> inline void wait_for(const Ready& ready) {
  for (unsigned spins = 0; !ready();)
    if (++spins < 64) __builtin_ia32_pause();
    else sched_yield();
}

// One launch finishes the chunks of block `done` and updates block `next`
// (either may have none). Its tasks, in the order they are taken: finishing
// each chunk of `done` (the task that finishes the last one folds the block's
// changes into O and E); starting each chunk of `next`; each chunk's penalty
// factors, after the fold and its start; the rows in tiles that stay within
// one chunk (small, so they spread evenly over the shares), after the chunk's
// factors. A task waits only for tasks taken before it, which are running or
// waiting for still earlier ones, so the waits always end; the sums each task
// forms are those of the fixed partition, whoever runs it.
inline void harmony_run::advance(const block_span& done, const block_span& next,
                                 bool compute_objective, bool compute_Y) {
  constexpr uint64_t tile_rows = 32;
  const uint64_t tiles_per_chunk = (chunk_ + tile_rows - 1) / tile_rows;
  const uint64_t tile = (chunk_ + tiles_per_chunk - 1) / tiles_per_chunk;
  const uint64_t nd = done.num_chunks, nn = next.num_chunks;
  const uint64_t generation = ++launch_generation_;
  uint64_t* started = started_ready_.data();
  uint64_t* penalised = penalty_ready_.data();
  std::atomic<uint64_t> finished{0};
  std::atomic<bool> folded{nd == 0};
  auto is = [generation](uint64_t& flag) {
    return std::atomic_ref<uint64_t>(flag).load(std::memory_order_acquire) == generation;
  };
  auto mark = [generation](uint64_t& flag) {
    std::atomic_ref<uint64_t>(flag).store(generation, std::memory_order_release);
  };
  claim(nd + nn * (2 + tiles_per_chunk), T_, [&](uint64_t i) {
    if (i < nd) {
      finish_chunk(done, i, compute_objective, compute_Y);
      if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == nd) {
        fold_block_deltas(done);
        folded.store(true, std::memory_order_release);
      }
      return;
    }
    i -= nd;
    if (i < nn) {
      start_chunk(next, i);
      mark(started[i]);
      return;
    }
    i -= nn;
    if (i < nn) {
      wait_for([&] { return folded.load(std::memory_order_acquire) && is(started[i]); });
      penalise_chunk(next, i);
      mark(penalised[i]);
      return;
    }
    i -= nn;
    const uint64_t j = i / tiles_per_chunk, lo = j * chunk_ + i % tiles_per_chunk * tile;
    const uint64_t hi = std::min({lo + tile, j * chunk_ + chunk_, next.rows});
    if (lo >= hi) return;
    wait_for([&] { return is(penalised[j]); });
    assign_rows(next, lo, hi, compute_objective);
  });
}

// B x K x chunks additions, by one task: fewer than a launch would cost. The
// cluster totals' changes are added chunk by chunk into chunk 0's, then every
// element of O and E takes the block's changes in chunk order.
inline void harmony_run::fold_block_deltas(const block_span& s) {
  float* rs = chunk_R_sums(s, 0);
  for (uint64_t j = 1; j < s.num_chunks; ++j) {
    const float* part = chunk_R_sums(s, j);
    for (uint64_t k = 0; k < K_; ++k) rs[k] += part[k];
  }
  for (uint64_t b = 0; b < B_; ++b) {
    float* o = O_.data() + b * K_;
    float* e = E_.data() + b * K_;
    for (uint64_t j = 0; j < s.num_chunks; ++j) {
      const float* dO = chunk_delta_O(s, j) + b * K_;
      for (uint64_t k = 0; k < K_; ++k) o[k] += dO[k];
    }
    const float pr = Pr_b_[b];
    for (uint64_t k = 0; k < K_; ++k) e[k] = e[k] + rs[k] * pr;
  }
}

// Rows of Z and R (and the labels) copied into cell order before the clustering
// iterations of an outer iteration, and the assignments copied back after them.
inline void harmony_run::order_rows() {
  over(num_chunks_, T_, [&](uint32_t, uint64_t p) {
    const uint64_t lo = p * chunk_, hi = std::min(N_, lo + chunk_);
    for (uint64_t i = lo; i < hi; ++i) {
      const uint64_t c = cell_order_[i];
      std::copy_n(a_.Z + c * d_, d_, Z_ordered_.data() + i * d_);
      std::copy_n(a_.R + c * K_, K_, R_ordered_.data() + i * K_);
      labels_ordered_[i] = a_.batch_labels[c];
    }
  });
}

inline void harmony_run::unorder_R() {
  over(num_chunks_, T_, [&](uint32_t, uint64_t p) {
    const uint64_t lo = p * chunk_, hi = std::min(N_, lo + chunk_);
    for (uint64_t i = lo; i < hi; ++i)
      std::copy_n(R_ordered_.data() + i * K_, K_, a_.R + uint64_t(cell_order_[i]) * K_);
  });
}

// ---------------------------------------------------------------------------
// Ridge correction.

inline void harmony_run::sum_weighted_PCs() {
  over(S_, T_, [&](uint32_t t, uint64_t s) {
    for_pieces(s, t, [&](const piece& q, float* zc, float* dist) {
      const uint64_t b = q.batch;
      gather(a_.PCs, d_, q.cells, q.n, zc);
      gather(a_.R, K_, q.cells, q.n, dist);
      const float beta = q.starts_batch ? 0.0f : 1.0f;
      // Slab 0 sums straight into W; later slabs into rows of Z inside their
      // own cells (each slab holds at least K x B cells when S > 1).
      float* into = s == 0 ? W_.data() + b * K_ * d_ : a_.Z + (slab_starts_[s] + b * K_) * d_;
      sgemm('N', 'T', d_, K_, q.n, 1.0f, zc, d_, dist, K_, beta, into, d_);
    });
  });
}

inline void harmony_run::combine_W_slabs() {
  over(B_ * K_, T_, [&](uint32_t, uint64_t i) {
    const uint64_t b = i / K_;
    float* w = W_.data() + i * d_;
    if (slab_counts_[b] == 0) std::fill_n(w, d_, 0.0f);
    for (uint64_t s = 1; s < S_; ++s) {
      if (slab_counts_[s * B_ + b] == 0) continue;
      const float* part = a_.Z + (slab_starts_[s] + i) * d_;
      for (uint64_t j = 0; j < d_; ++j) w[j] += part[j];
    }
  });
}

inline void harmony_run::compute_intercepts() {
  over(K_, T_, [&](uint32_t, uint64_t k) {
    float* icpt = intercepts_.data() + k * d_;
    std::fill_n(icpt, d_, 0.0f);
    float denominator = 0.0f;
    for (uint64_t b = 0; b < B_; ++b) {
      if (excluded(b, k)) continue;
      const float O = O_[b * K_ + k];
      const float lambda = a_.alpha * E_[b * K_ + k];
      const float factor = lambda / (lambda + O);
      denominator += O * factor;
      const float* w = W_.data() + (b * K_ + k) * d_;
      for (uint64_t j = 0; j < d_; ++j) icpt[j] += w[j] * factor;
    }
    if (denominator > 0.0f) {
      const float inv = 1.0f / denominator;
      for (uint64_t j = 0; j < d_; ++j) icpt[j] *= inv;
    }
  });
}

inline void harmony_run::compute_W() {
  over(B_, T_, [&](uint32_t, uint64_t b) {
    for (uint64_t k = 0; k < K_; ++k) {
      float* w = W_.data() + (b * K_ + k) * d_;
      if (excluded(b, k)) {
        std::fill_n(w, d_, 0.0f);
        continue;
      }
      const float O = O_[b * K_ + k];
      const float inv = 1.0f / (a_.alpha * E_[b * K_ + k] + O);
      const float* icpt = intercepts_.data() + k * d_;
      for (uint64_t j = 0; j < d_; ++j) w[j] = (w[j] - icpt[j] * O) * inv;
    }
  });
}

inline void harmony_run::correct_slabs(bool converged, bool cold_start) {
  over(S_, T_, [&](uint32_t t, uint64_t s) {
    float unused = 0.0f;
    for_pieces(s, t, [&](const piece& q, float* zc, float* dist) {
      const uint64_t n = q.n;
      gather(a_.PCs, d_, q.cells, n, zc);
      gather(a_.R, K_, q.cells, n, dist);
      sgemm('N', 'N', d_, n, K_, -1.0f, W_.data() + q.batch * K_ * d_, d_, dist, K_, 1.0f, zc, d_);
      if (!converged) scale_rows(zc, d_, zc, d_, d_, 0, n);
      if (cold_start) assign_piece<false>(s, q, zc, dist, unused, unused);
      for (uint64_t r = 0; r < n; ++r)
        std::copy_n(zc + r * d_, d_, a_.Z + uint64_t(q.cells[r]) * d_);
    });
  });
}

// ---------------------------------------------------------------------------
// Objective and driver.

inline harmony_run::objective_terms harmony_run::evaluate(uint64_t num_partials, bool initial) {
  objective_terms o;
  float sum = 0.0f;
  for (uint64_t p = 0; p < num_partials; ++p) sum += kmeans_errors_[p];
  o.kmeans_error = 2.0f * sum;
  sum = 0.0f;
  for (uint64_t p = 0; p < num_partials; ++p) sum += entropy_terms_[p];
  o.entropy_term = a_.sigma * sum;
  for (uint64_t i = 0; i < B_ * K_; ++i) {
    const float O = O_[i], E = E_[i];
    diversity_[i] = O * std::log(((E + 1.0f) + O) / (E + 1.0f));
  }
  char trans = 'N';
  int m = int(K_), n = int(B_), lda = int(K_), inc = 1;
  float one = 1.0f, zero = 0.0f;
  blas_sgemv(&trans, &m, &n, &one, diversity_.data(), &lda, theta_batch_.data(), &inc, &zero,
             cluster_diversity_penalty_.data(), &inc);
  sum = 0.0f;
  for (uint64_t k = 0; k < K_; ++k) sum += cluster_diversity_penalty_[k];
  o.diversity_penalty = a_.sigma * sum;
  o.objective = initial ? (o.kmeans_error + o.entropy_term) + o.diversity_penalty
                        : (o.kmeans_error + o.diversity_penalty) + o.entropy_term;
  return o;
}

// The clustering iterations of one outer iteration, on the rows in cell
// order. False with the lock held and the error set.
inline bool harmony_run::cluster(uint64_t iteration, lock_toggle& lock,
                                 uint64_t& num_Y_partials, objective_terms& terms) {
  const uint32_t max_clustering = a_.max_clustering_iterations;
  float past[3] = {0, 0, 0};
  sums_kept_ = false;  // R was assigned afresh since
  for (uint64_t c = 1; c <= max_clustering; ++c) {
    combine_Y_partials(num_Y_partials);
    const bool compute_objective = a_.early_stopping || c == max_clustering;
    const bool compute_Y = c < max_clustering;
    advance(block_span{}, block_at(0), compute_objective, compute_Y);
    for (uint64_t block = 0; block < num_blocks_; ++block)
      advance(block_at(block), block + 1 < num_blocks_ ? block_at(block + 1) : block_span{},
              compute_objective, compute_Y);
    sums_kept_ = compute_Y && can_keep_sums_;
    if (compute_Y) num_Y_partials = num_block_chunks_;
    if (compute_objective) {
      terms = evaluate(num_block_chunks_, false);
      if (!std::isfinite(terms.objective)) {
        lock.hold();
        PyErr_Format(PyExc_ValueError,
                     "the objective became non-finite in iteration %u (clustering iteration %u)",
                     uint32_t(iteration), uint32_t(c));
        return false;
      }
    }
    if (compute_objective && a_.early_stopping) {
      lock.hold();
      if (PyErr_CheckSignals() < 0) return false;
      if (a_.verbose &&
          !say("Clustering iteration " + with_commas(c) + ": objective = " +
               fixed2(terms.objective) + " (k-means error = " + fixed2(terms.kmeans_error) +
               ", entropy term = " + fixed2(terms.entropy_term) + ", diversity penalty = " +
               fixed2(terms.diversity_penalty) + ")"))
        return false;
      lock.release();
      const float objective = terms.objective;
      if (c <= 3) {
        past[c - 1] = objective;
        continue;
      }
      // Written as "not at least", so a NaN operand (a NaN tolerance) also
      // counts as settled.
      if (!(past[0] - objective >=
            a_.clustering_tolerance * std::fabs((past[1] + past[2]) + past[0])))
        break;
      past[0] = past[1];
      past[1] = past[2];
      past[2] = objective;
    } else {
      lock.hold();
      if (PyErr_CheckSignals() < 0) return false;
      lock.release();
    }
  }
  return true;
}

inline bool harmony_run::run() {
  lock_toggle lock;
  uint64_t state = kernelkit_srand(a_.seed);
  lock.release();
  if (!set_up(lock)) return false;

  objective_terms terms = evaluate(S_, true);
  lock.hold();
  for (uint64_t i = 0; i < N_; ++i) {
    const uint32_t j = kernelkit_randint(uint32_t(i + 1), &state);
    cell_order_[i] = cell_order_[j];
    cell_order_[j] = uint32_t(i);
  }
  if (!std::isfinite(terms.objective)) {
    PyErr_SetString(PyExc_ValueError, "the objective is not finite after initialization");
    return false;
  }
  float prev_objective = terms.objective;
  if (a_.verbose && !say("Initialization is complete: objective = " + fixed2(terms.objective)))
    return false;
  if (PyErr_CheckSignals() < 0) return false;
  lock.release();

  uint64_t num_Y_partials = S_;
  const uint32_t max_iterations = a_.max_iterations;
  for (uint64_t iteration = 1; iteration <= max_iterations; ++iteration) {
    order_rows();
    const bool clustered = cluster(iteration, lock, num_Y_partials, terms);
    // R is the caller's again, also when the loop stopped on an error.
    unorder_R();
    if (!clustered) return false;
    const float objective = terms.objective;
    // A comparison with a NaN operand counts as converged.
    const bool converged = !(prev_objective - objective >= a_.tolerance * std::fabs(prev_objective));
    const bool cold_start = iteration < max_iterations && !converged;
    sum_weighted_PCs();
    combine_W_slabs();
    compute_intercepts();
    compute_W();
    correct_slabs(converged, cold_start);
    if (cold_start) {
      sum_O_slabs();
      compute_E();
      num_Y_partials = S_;
    }
    lock.hold();
    if (a_.verbose) {
      const std::string metrics = "objective = " + fixed2(objective) + " (k-means error = " +
                                  fixed2(terms.kmeans_error) + ", entropy term = " +
                                  fixed2(terms.entropy_term) + ", diversity penalty = " +
                                  fixed2(terms.diversity_penalty) + ")";
      const std::string line =
          max_iterations == 2147483647u
              ? "Completed " + with_commas(iteration) + " iteration" + plural(iteration) + ": " +
                    metrics
              : "Completed " + with_commas(iteration) + " of " + with_commas(max_iterations) +
                    " iteration" + plural(max_iterations) + ": " + metrics;
      if (!say(line)) return false;
      if (converged && !say("Reached convergence after " + with_commas(iteration) + " iteration" +
                            plural(iteration)))
        return false;
    }
    if (converged) return true;
    if (PyErr_CheckSignals() < 0) return false;
    lock.release();
    prev_objective = objective;
  }
  lock.hold();
  if (a_.verbose && !say("Failed to converge after " + with_commas(max_iterations) + " iteration" +
                         plural(max_iterations)))
    return false;
  return true;
}

}  // namespace
}  // namespace sorvel::harmonize
