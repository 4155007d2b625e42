// doublets: co-expression doublet detection. Genes whose detection rate is
// closest to one half are chosen; for every pair of them the cells that
// detect exactly one of the two are counted and compared with a binomial
// model of independent detection; a cell scores high when it carries pairs
// that are normally exclusive. Artificial doublets simulated from random cell
// pairs give the threshold at which cells are called doublets.
//
// Pair tables are read and written at [min(g, h)][max(g, h)] and a repeated
// gene pairs with nothing, so a row that is not sorted never touches the
// triangle the other functions leave unset. Every count is an exact integer
// and every score one thread's fixed sequence of float32 operations, so
// results are the same for every thread count.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "core/startup.hpp"
#include "doublets/tails.hpp"

namespace sorvel::doublets {
namespace {

// kernelkit's random stream and bounded heap, bound at start-up.
native_fn<natives::srand_t> pcg_srand;
native_fn<natives::rand_t> pcg_rand;
native_fn<natives::randint_t> pcg_randint;
native_fn<natives::heap_t> max_heap_pop;
native_fn<natives::heap_replace_top_t> max_heap_replace_top;

// ---------------------------------------------------------------------------
// Gene choice.

// Keeps in genes[0, K) the K genes whose detection rate is closest to one
// half (keys: the distances, a max-heap so the worst kept gene is at the
// root), then drops genes detected in no cell or in every cell and sorts the
// rest. Returns how many remain, 0 when none does. Needs 1 <= K <= G and
// N >= 1: the first K genes then replace every placeholder and no distance is
// NaN.
uint32_t choose_genes(const uint32_t* counts, uint32_t G, uint64_t N, uint32_t K, uint32_t* genes,
                      float* keys) {
  constexpr float largest = std::numeric_limits<float>::max();
  std::fill_n(keys, K, largest);
  float worst = largest;
  const float inverse_num_cells = 1.0f / float(N);
  for (uint32_t g = 0; g < G; ++g) {
    const float distance = std::fabs(std::fma(float(counts[g]), inverse_num_cells, -0.5f));
    if (distance >= worst) continue;  // a tie with the worst kept gene does not enter
    max_heap_replace_top(genes, keys, g, distance, K);
    worst = keys[0];
  }
  auto uninformative = [&](uint32_t g) {
    const uint64_t c = counts[g];
    return c == 0 || c == N;
  };
  // Below 2^22 cells these genes have the largest distances, so they are at
  // the top of the heap.
  uint32_t n = K;
  while (uninformative(genes[0])) {
    max_heap_pop(genes, keys, n);
    if (--n == 0) return 0;
  }
  // With more cells a gene detected everywhere can rank below informative
  // ones (its distance rounds under 0.5); drop any left.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (uninformative(genes[i])) continue;
    genes[kept] = genes[i];
    keys[kept] = keys[i];
    ++kept;
  }
  std::sort(genes, genes + kept);
  return kept;
}

// ---------------------------------------------------------------------------
// CSR patterns: rows are cells, columns chosen genes. Offsets and gene
// numbers come from the caller and are checked before they become positions.

// Whether every gene of [lo, hi) lies in [0, G) (false: `bad_gene` set), and
// whether they ascend strictly.
template <typename Index>
inline bool scan_row(const Index* indices, uint64_t lo, uint64_t hi, uint64_t G,
                     shared_flag& bad_gene, bool& ascending) {
  // Negative genes become huge, so one unsigned bound catches both ends.
  uint64_t previous = uint64_t(int64_t(indices[lo])), largest = previous;
  bool sorted = true;
  for (uint64_t p = lo + 1; p < hi; ++p) {
    const uint64_t g = uint64_t(int64_t(indices[p]));
    sorted &= int64_t(g) > int64_t(previous);
    largest = std::max(largest, g);
    previous = g;
  }
  ascending = sorted;
  if (largest >= G) [[unlikely]] {
    bad_gene.set();
    return false;
  }
  return true;
}

struct pattern_faults {
  shared_flag offset;
  shared_flag gene;
  shared_flag unsorted;
  bool any() const { return offset.is_set() || gene.is_set(); }
};

inline PyObject* raise_faults(const pattern_faults& f, const char* gene_message) {
  if (f.offset.is_set()) return value_error("indptr holds an offset outside indices");
  return value_error(gene_message);
}

// ---------------------------------------------------------------------------
// Exclusive-detection counts: obs[i][j] = c_i + c_j - 2 * (cells detecting
// both). Row g of obs belongs to one share, which applies every pair whose
// smaller gene is g, so no two shares write one element. Shares own
// contiguous blocks of genes balanced by their pairs: in a sorted row a
// block's genes are one run, found by halving, so a share reads little more
// than its own entries.

// First position of [lo, hi) whose gene is not below g (genes ascending).
template <typename Index>
inline uint64_t first_at_least(const Index* indices, uint64_t lo, uint64_t hi, uint64_t g) {
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (uint64_t(indices[mid]) < g) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

template <typename Index> struct codetection {
  const Index* indices;
  const Index* indptr;
  uint64_t rows;
  uint32_t* obs;
  size_t stride;
  const uint32_t* block;  // gene blocks: share t owns genes [block[t], block[t + 1])

  // Sorted rows: the first gene of a pair is the smaller one.
  void sorted_rows(uint32_t t) const {
    const uint64_t first = block[t], last = block[t + 1];
    for (uint64_t r = 0; r < rows; ++r) {
      const uint64_t lo = uint64_t(int64_t(indptr[r])), hi = uint64_t(int64_t(indptr[r + 1]));
      if (hi <= lo || hi - lo < 2) continue;  // empty rows include those starting below 0
      const uint64_t a = first_at_least(indices, lo, hi, first);
      const uint64_t b = first_at_least(indices, a, hi, last);
      for (uint64_t p = a; p < b && p + 1 < hi; ++p) {
        uint32_t* row = obs + size_t(indices[p]) * stride;
        for (uint64_t q = p + 1; q < hi; ++q) row[size_t(indices[q])] -= 2u;
      }
    }
  }
  // Any order: pairs go to [min][max], repeats pair with nothing.
  void any_rows(uint32_t t) const {
    const size_t first = block[t], last = block[t + 1];
    for (uint64_t r = 0; r < rows; ++r) {
      const uint64_t lo = uint64_t(int64_t(indptr[r])), hi = uint64_t(int64_t(indptr[r + 1]));
      if (hi <= lo) continue;
      for (uint64_t p = lo; p + 1 < hi; ++p) {
        const size_t g = size_t(indices[p]);
        for (uint64_t q = p + 1; q < hi; ++q) {
          const size_t h = size_t(indices[q]);
          if (g == h) continue;
          const size_t a = std::min(g, h), b = std::max(g, h);
          if (a >= first && a < last) obs[a * stride + b] -= 2u;
        }
      }
    }
  }
};

// Splits genes [0, K) into T contiguous blocks of about equal pair counts.
inline void balance_blocks(const uint64_t* pairs, uint32_t K, uint32_t T, uint32_t* block) {
  uint64_t total = 0;
  for (uint32_t g = 0; g < K; ++g) total += pairs[g];
  block[0] = 0;
  uint64_t before = 0;
  uint32_t g = 0;
  for (uint32_t t = 1; t < T; ++t) {
    const unsigned __int128 target = (unsigned __int128)total * t / T;
    while (g < K && before + pairs[g] <= target) before += pairs[g++];
    block[t] = g;
  }
  block[T] = K;
}

// True if the gene-by-gene table `a` holds at least K rows and K columns;
// otherwise the ValueError naming it.
template <typename T> bool holds_square(const array<T, 2>& a, uint64_t K, const char* name) {
  if (a.size() >= K && a.shape(1) >= K) return true;
  PyErr_Format(PyExc_ValueError, "%s must hold at least len(detection_counts) rows and columns",
               name);
  return false;
}

constexpr auto compute_obs_sig =
    make_signature("compute_obs", "detection_counts", "indices", "indptr", "obs", "num_threads");

template <typename Index>
PyObject* compute_obs(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const uint32_t> detection_counts;
  array<const Index> indices, indptr;
  array<uint32_t, 2> obs;
  uint32_t num_threads;
  if (!bind(compute_obs_sig, args, nargsf, kwnames, detection_counts, indices, indptr, obs,
            num_threads))
    return nullptr;

  const uint32_t K = uint32_t(detection_counts.size());
  if (!check_compressed(indptr, no_array, indices.size())) return nullptr;
  if (!holds_square(obs, K, "obs")) return nullptr;
  const uint64_t N = indptr.size() - 1, nnz = uint64_t(int64_t(indptr[N]));
  const uint32_t T = uint32_t(std::min<uint64_t>({K, N, num_threads}));
  const uint32_t shares = std::max<uint32_t>(T, 1);
  // Pair counts per first gene, for the blocks, from a few shares of the
  // checking pass (any number gives the same totals).
  const uint32_t counting_shares = shares < 2 ? 1 : std::min<uint32_t>(shares, 16);
  std::vector<uint64_t> pairs;
  std::vector<uint32_t> block;
  if (!scratch_fits(uint64_t(counting_shares) * K, sizeof(uint64_t))) return nullptr;
  if (!allocated([&] {
        pairs.assign(size_t(counting_shares) * K, 0);
        block.resize(size_t(shares) + 1);
      }))
    return nullptr;

  pattern_faults f;
  const Index* const ind = indices.data();
  const Index* const ptr = indptr.data();
  {
    nogil unlocked(T >= 2);
    // Checked before anything is written: the pair loops then trust the rows.
    run_shares(counting_shares, [&](uint32_t t) {
      const chunk c = chunk_range(N, counting_shares, t);
      uint64_t* const mine = pairs.data() + size_t(t) * K;
      bool unsorted = false;
      for (uint64_t r = c.lo; r < c.hi; ++r) {
        uint64_t lo, hi;
        bool ascending;
        if (!extent(ptr, r, nnz, f.offset, lo, hi) || !scan_row(ind, lo, hi, K, f.gene, ascending))
          continue;
        unsorted |= !ascending;
        for (uint64_t p = lo; p < hi; ++p) mine[size_t(ind[p])] += hi - 1 - p;
      }
      if (unsorted) f.unsorted.set();
    });
    if (!f.any()) {
      for (uint32_t s = 1; s < counting_shares; ++s)
        for (uint32_t g = 0; g < K; ++g) pairs[g] += pairs[size_t(s) * K + g];
      balance_blocks(pairs.data(), K, shares, block.data());
      const uint32_t* counts = detection_counts.data();
      uint32_t* out = obs.data();
      const size_t stride = obs.shape(1);
      const codetection<Index> pass{ind, ptr, N, out, stride, block.data()};
      const bool sorted = !f.unsorted.is_set();
      // A share's pair sums and subtractions touch only its own rows, so one
      // region does both in order.
      run_shares(shares, [&](uint32_t t) {
        for (uint64_t i = block[t]; i < block[t + 1]; ++i)
          for (uint64_t j = i + 1; j < K; ++j) out[i * stride + j] = counts[i] + counts[j];
        if (sorted) pass.sorted_rows(t);
        else pass.any_rows(t);
      });
    }
  }
  if (f.any()) return raise_faults(f, "indices holds a gene outside [0, len(detection_counts))");
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Pair statistics: S[i][j] = ln P[X >= obs[i][j]], X ~ Binomial(N, p) with p
// the chance that exactly one of two independent genes is detected in a cell.

struct pair_statistics {
  const uint32_t* obs;
  size_t obs_stride;
  const uint32_t* counts;
  uint32_t G;
  uint64_t N;
  double inverse_num_cells_squared;
  float* S;
  size_t S_stride;

  void row(uint32_t i) const {
    const uint64_t ci = counts[i];
    for (uint32_t j = i + 1; j < G; ++j) {
      const uint32_t H = obs[size_t(i) * obs_stride + j];
      float s = 0.0f;
      if (H != 0) {
        const uint64_t cj = counts[j];
        const double p = double((N - cj) * ci + (N - ci) * cj) * inverse_num_cells_squared;
        s = float(binom_logsf(H - 1, uint32_t(N), p));
      }
      S[size_t(i) * S_stride + j] = s;
    }
  }
};

constexpr auto compute_S_sig =
    make_signature("compute_S", "obs", "detection_counts", "num_cells", "S", "num_threads");

PyObject* compute_S(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const uint32_t, 2> obs;
  array<const uint32_t> detection_counts;
  uint64_t num_cells;
  array<float, 2> S;
  uint32_t num_threads;
  if (!bind(compute_S_sig, args, nargsf, kwnames, obs, detection_counts, num_cells, S,
            num_threads))
    return nullptr;

  const uint32_t G = uint32_t(detection_counts.size());
  if (!holds_square(obs, G, "obs") || !holds_square(S, G, "S")) return nullptr;
  const uint64_t N = num_cells;
  const pair_statistics pass{obs.data(), obs.shape(1), detection_counts.data(), G, N,
                             1.0 / double(N * N), S.data(), S.shape(1)};
  const uint32_t T = std::min(num_threads, G);
  if (T < 2) {
    for (uint32_t i = 0; i < G; ++i) pass.row(i);
    Py_RETURN_NONE;
  }
  // Rows are handed out in order as shares finish: early rows hold the most
  // pairs, and a pair on the exact path costs far more than one on the normal.
  std::atomic<uint32_t> next{0};
  {
    nogil unlocked;
    run_shares(T, [&](uint32_t) {
      for (uint32_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < G;) pass.row(i);
    });
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Co-expression scores: minus the float32 sum of S over the pairs of a cell's
// genes. Each first gene's run is summed in eight fixed lanes, added in a
// fixed order, so every level gives the same bits.

constexpr int lanes = 8;

inline float fold(const float (&lane)[lanes]) {
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

template <typename Index>
float sorted_score(const Index* genes, uint64_t m, const float* S, size_t stride) {
  float score = 0.0f;
  for (uint64_t i = 0; i + 1 < m; ++i) {
    const float* row = S + size_t(genes[i]) * stride;
    float lane[lanes] = {};
    const Index* later = genes + i + 1;
    const uint64_t n = m - i - 1;
    uint64_t j = 0;
    for (; j + lanes <= n; j += lanes)
      for (int l = 0; l < lanes; ++l) lane[l] += row[size_t(later[j + l])];
    for (int l = 0; j < n; ++j, ++l) lane[l] += row[size_t(later[j])];
    score -= fold(lane);
  }
  return score;
}

// Rows in any order: pairs read at [min][max], a repeated gene adds nothing.
// On a sorted row this is the same arithmetic as sorted_score.
template <typename Index>
float any_score(const Index* genes, uint64_t m, const float* S, size_t stride) {
  float score = 0.0f;
  for (uint64_t i = 0; i + 1 < m; ++i) {
    const size_t g = size_t(genes[i]);
    float lane[lanes] = {};
    for (uint64_t j = i + 1; j < m; ++j) {
      const size_t h = size_t(genes[j]);
      if (h == g) continue;
      lane[(j - i - 1) % lanes] += S[std::min(g, h) * stride + std::max(g, h)];
    }
    score -= fold(lane);
  }
  return score;
}

constexpr auto compute_cxds_sig =
    make_signature("compute_cxds", "indices", "indptr", "S", "cxds_scores", "num_threads");

template <typename Index>
PyObject* compute_cxds(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Index> indices, indptr;
  array<const float, 2> S;
  array<float> cxds_scores;
  uint32_t num_threads;
  if (!bind(compute_cxds_sig, args, nargsf, kwnames, indices, indptr, S, cxds_scores, num_threads))
    return nullptr;

  if (!check_compressed(indptr, no_array, indices.size())) return nullptr;
  const uint64_t N = indptr.size() - 1, nnz = uint64_t(int64_t(indptr[N]));
  if (!holds(cxds_scores, N, "cxds_scores", "len(indptr) - 1")) return nullptr;
  const uint64_t G = std::min(S.size(), S.shape(1));
  const size_t stride = S.shape(1);
  const Index* const ind = indices.data();
  const Index* const ptr = indptr.data();
  const float* const table = S.data();
  // Scores go to the call's own scratch and reach cxds_scores only when no
  // row was faulty: a refused call leaves it as it was. The copy costs far
  // less than a checking pass over the rows would.
  scratch<float, pages::huge> own;
  if (!own.allocate(N)) return nullptr;
  float* const scores = own.data();
  pattern_faults f;
  auto cells = [&](uint64_t first, uint64_t last) {
    for (uint64_t c = first; c < last; ++c) {
      uint64_t lo, hi;
      bool ascending;
      if (!extent(ptr, c, nnz, f.offset, lo, hi)) {
        if (hi <= lo) scores[c] = 0.0f;  // holds nothing (else a fault, raised below)
        continue;
      }
      if (!scan_row(ind, lo, hi, G, f.gene, ascending)) continue;
      scores[c] = ascending ? sorted_score(ind + lo, hi - lo, table, stride)
                            : any_score(ind + lo, hi - lo, table, stride);
    }
  };
  const uint32_t T = uint32_t(std::min<uint64_t>(num_threads, N));
  if (T < 2) {
    cells(0, N);
  } else {
    nogil unlocked;
    run_row_shares<Index>({ptr, indptr.size()}, T, [&](uint32_t lo, uint32_t hi) { cells(lo, hi); });
  }
  if (f.any()) return raise_faults(f, "indices holds a gene outside the rows and columns of S");
  if (N > 0) std::memcpy(cxds_scores.data(), scores, size_t(N) * sizeof(float));
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Doublet simulation. Parents come from one stream (seeded with `seed`) and
// coins from another (`seed` + 1), so the parents depend on nothing but the
// seed and the cell count, and the bound replays them without the values.

inline bool parents_fit(uint64_t num_cells, size_t indptr_size) {
  if (num_cells > UINT32_MAX) return value_error("num_cells must be below 2^32");
  if (num_cells > 0 && (indptr_size == 0 || num_cells > indptr_size - 1))
    return value_error("num_cells exceeds len(indptr) - 1");
  return true;
}

// True if every row a parent can be drawn from, rows [0, num_cells), starts
// at 0 or later, ends at `limit` or earlier and does not end before it
// starts; otherwise the ValueError, `outside` naming an offset out of range.
template <typename Index>
bool parent_rows_fit(const Index* indptr, uint64_t num_cells, uint64_t limit, const char* outside) {
  for (uint64_t r = 0; r < num_cells; ++r) {
    const Index lo = indptr[r], hi = indptr[r + 1];
    if (lo < 0 || uint64_t(int64_t(hi)) > limit) return value_error(outside);
    if (hi < lo) return value_error("indptr decreases");
  }
  return true;
}

// Draws both parents of every doublet (into `parents` when given) and returns
// the sum of their entry counts, UINT64_MAX if it passes 64 bits. Rows were
// checked by parent_rows_fit, so every count is exact.
template <typename Index>
uint64_t draw_parents(const Index* indptr, uint32_t num_cells, uint64_t seed, uint32_t* parents) {
  uint64_t state = pcg_srand(seed), max_nnz = 0;
  bool overflow = false;
  auto count = [&](uint32_t c) { return uint64_t(int64_t(indptr[c + 1]) - int64_t(indptr[c])); };
  for (uint32_t s = 0; s < num_cells; ++s) {
    const uint32_t i = pcg_randint(num_cells, &state), j = pcg_randint(num_cells, &state);
    if (parents) parents[2 * uint64_t(s)] = i, parents[2 * uint64_t(s) + 1] = j;
    overflow |= __builtin_add_overflow(max_nnz, count(i) + count(j), &max_nnz);
  }
  return overflow ? UINT64_MAX : max_nnz;
}

constexpr auto max_nnz_sig =
    make_signature("get_simulated_doublets_max_nnz", "indptr", "num_cells", "seed");

template <typename Index>
PyObject* get_simulated_doublets_max_nnz(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Index> indptr;
  uint64_t num_cells, seed;
  if (!bind(max_nnz_sig, args, nargsf, kwnames, indptr, num_cells, seed)) return nullptr;
  if (!parents_fit(num_cells, indptr.size())) return nullptr;
  if (!parent_rows_fit(indptr.data(), num_cells, UINT64_MAX, "indptr holds a negative offset"))
    return nullptr;
  const uint64_t max_nnz = draw_parents(indptr.data(), uint32_t(num_cells), seed, nullptr);
  if (max_nnz == UINT64_MAX) {
    PyErr_SetString(PyExc_OverflowError, "the parents hold 2^64 or more entries in all");
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(max_nnz);
}

template <typename Value> inline bool above_one(Value x) {
  if constexpr (std::is_floating_point_v<Value>) return !(x <= Value(1));  // NaN is kept
  else return x > Value(1);
}

enum class sim_status { done, full, too_many };

// Entries a pattern of Index can count: an int32 one cannot point past 2^31 - 1.
template <typename Index>
constexpr uint64_t index_limit = uint64_t(std::numeric_limits<Index>::max());

// Merges the drawn parents' rows into the doublets; `capacity` is the room in
// sim_indices. With Write false nothing is stored: the pass only finds
// whether the doublets fit, drawing the same coins.
template <bool Write, typename Value, typename Index>
sim_status simulate(const Value* data, const Index* indices, const Index* indptr,
                    const uint32_t* parents, Index* sim_indices, uint64_t capacity,
                    Index* sim_indptr, uint32_t num_cells, uint64_t seed) {
  uint64_t coinflip_state = pcg_srand(seed + 1);
  uint64_t nnz = 0;
  sim_status status = sim_status::done;
  // False when sim_indices is full or the count would pass the index type.
  auto append = [&](uint64_t p) {
    if (nnz >= capacity || nnz >= index_limit<Index>) [[unlikely]] {
      status = nnz >= index_limit<Index> ? sim_status::too_many : sim_status::full;
      return false;
    }
    if constexpr (Write) sim_indices[nnz] = indices[p];
    ++nnz;
    return true;
  };
  // A one-parent gene: kept when its value is above 1, else by a coin.
  auto keep = [&](uint64_t p) {
    const bool kept = above_one(data[p]) || (pcg_rand(&coinflip_state) & 1u);
    return !kept || append(p);
  };
  if constexpr (Write) sim_indptr[0] = 0;
  for (uint32_t s = 0; s < num_cells; ++s) {
    const uint32_t cell_i = parents[2 * uint64_t(s)], cell_j = parents[2 * uint64_t(s) + 1];
    uint64_t i = uint64_t(indptr[cell_i]), i_end = uint64_t(indptr[cell_i + 1]);
    uint64_t j = uint64_t(indptr[cell_j]), j_end = uint64_t(indptr[cell_j + 1]);
    if (i != i_end && j != j_end) {
      bool ok = true;
      while (ok) {
        const Index gi = indices[i], gj = indices[j];
        if (gi == gj) {
          ok = append(i);  // a shared gene is always kept, without a coin
          ++i, ++j;
          if (i == i_end || j == j_end) break;
        } else if (gi < gj) {
          ok = keep(i);
          if (++i == i_end) break;
        } else {
          ok = keep(j);
          if (++j == j_end) break;
        }
      }
      for (; ok && i < i_end; ++i) ok = keep(i);
      for (; ok && j < j_end; ++j) ok = keep(j);
      if (!ok) return status;
    }
    if constexpr (Write) sim_indptr[s + 1] = Index(nnz);
  }
  return sim_status::done;
}

constexpr auto simulate_doublets_sig =
    make_signature("simulate_doublets", "data", "indices", "indptr", "sim_indices", "sim_indptr",
                   "num_cells", "seed");

template <typename Value, typename Index>
PyObject* simulate_doublets(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Value> data;
  array<const Index> indices, indptr;
  array<Index> sim_indices, sim_indptr;
  uint64_t num_cells, seed;
  if (!bind(simulate_doublets_sig, args, nargsf, kwnames, data, indices, indptr, sim_indices,
            sim_indptr, num_cells, seed))
    return nullptr;

  if (!parents_fit(num_cells, indptr.size())) return nullptr;
  if (!holds(sim_indptr, num_cells + 1, "sim_indptr", "num_cells + 1")) return nullptr;
  if (num_cells > 0) {
    if (!check_compressed(indptr, data.size(), indices.size())) return nullptr;
    // Every row a parent can be drawn from, checked before anything is written.
    const uint64_t nnz = uint64_t(int64_t(indptr[indptr.size() - 1]));
    if (!parent_rows_fit(indptr.data(), num_cells, nnz,
                         "indptr holds an offset outside data or indices"))
      return nullptr;
  }
  // The parents are drawn once, ahead of the merge: their entry counts bound
  // the doublets, so a sim_indices at least that long cannot run out. Only a
  // shorter one takes a counting pass first, so a refused call writes nothing.
  const uint32_t cells = uint32_t(num_cells);
  scratch<uint32_t> parents;
  if (!parents.allocate(2 * num_cells)) return nullptr;
  const uint64_t max_nnz = draw_parents(indptr.data(), cells, seed, parents.data());
  const uint64_t capacity = sim_indices.size();
  sim_status status = sim_status::done;
  if (max_nnz > capacity || max_nnz >= index_limit<Index>)
    status = simulate<false>(data.data(), indices.data(), indptr.data(), parents.data(),
                             sim_indices.data(), capacity, sim_indptr.data(), cells, seed);
  if (status == sim_status::too_many) {
    PyErr_SetString(PyExc_OverflowError,
                    "the simulated doublets hold more entries than int32 sim_indptr can count");
    return nullptr;
  }
  if (status == sim_status::full)
    return value_error("sim_indices is shorter than the simulated doublets");
  simulate<true>(data.data(), indices.data(), indptr.data(), parents.data(), sim_indices.data(),
                 capacity, sim_indptr.data(), cells, seed);
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Doublet calling.

// Scores in descending order, NaN last: a total order, so the selection
// stays within its range whatever the scores hold.
struct CompareGreater {
  const float* scores;
  bool operator()(uint32_t a, uint32_t b) const {
    const float x = scores[a], y = scores[b];
    if (std::isnan(y)) return !std::isnan(x);
    return x > y;  // false when x is NaN
  }
};

// trunc(float32(N) * fraction) in float32 arithmetic, clamped to N: from
// 2^24 cells on float32(N) may round above N.
inline uint64_t num_doublets_of(uint64_t N, float fraction) {
  const float product = float(N) * fraction;
  if (!(product > 0.0f)) return 0;
  if (product >= float(N)) return N;  // float(N) >= N, and below 2^32
  return std::min(uint64_t(product), N);
}

constexpr auto call_doublets_sig =
    make_signature("call_doublets", "cxds_scores", "median_cxds_score_sim", "batch_indices",
                   "doublet_indices", "singlets", "doublet_scores", "doublet_fraction",
                   "num_threads");

// Runs body(lo, hi) over [0, n) in `shares` contiguous chunks, in parallel
// without the interpreter lock when `parallel`, else on the calling thread.
template <typename Body> void loop(uint64_t n, bool parallel, uint32_t shares, const Body& body) {
  if (!parallel) {
    body(uint64_t{0}, n);
    return;
  }
  nogil unlocked;
  run_shares(shares, [&](uint32_t t) {
    const chunk c = chunk_range(n, shares, t);
    body(c.lo, c.hi);
  });
}

PyObject* call_doublets(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const float> cxds_scores;
  float median;
  array<const uint32_t> batch_indices;
  array<uint32_t> doublet_indices;
  array<char> singlets;
  array<float> doublet_scores;
  float doublet_fraction;
  uint32_t num_threads;
  if (!bind(call_doublets_sig, args, nargsf, kwnames, cxds_scores, median, batch_indices,
            doublet_indices, singlets, doublet_scores, doublet_fraction, num_threads))
    return nullptr;

  const uint64_t N = cxds_scores.size();
  const bool threshold_mode = std::isnan(doublet_fraction) || doublet_fraction == -1.0f;
  if (!threshold_mode && !(doublet_fraction >= 0.0f && doublet_fraction <= 1.0f))
    return value_error("doublet_fraction must lie in [0, 1], or be -1");
  if (N > UINT32_MAX) return value_error("cxds_scores holds 2^32 or more cells");
  const bool batched = batch_indices.size() != 0;
  const bool copy_scores = batched && doublet_scores.size() != 0;
  if (!threshold_mode && !holds(doublet_indices, N, "doublet_indices", "cxds_scores"))
    return nullptr;
  const uint32_t* const batch = batch_indices.data();
  if (batched) {
    if (!holds(batch_indices, N, "batch_indices", "cxds_scores")) return nullptr;
    uint64_t largest = 0;
    for (uint64_t j = 0; j < N; ++j) largest = std::max<uint64_t>(largest, batch[j]);
    if (N > 0 && largest >= singlets.size())
      return value_error("batch_indices holds a position outside singlets");
    if (copy_scores && N > 0 && largest >= doublet_scores.size())
      return value_error("batch_indices holds a position outside doublet_scores");
  } else if (!holds(singlets, N, "singlets", "cxds_scores")) {
    return nullptr;
  }

  const float* const scores = cxds_scores.data();
  char* const flags = singlets.data();
  float* const scores_out = doublet_scores.data();
  const uint64_t parallel_threshold = std::max<uint64_t>(10000, num_threads);
  const bool threads = num_threads >= 2;
  auto position = [&](uint64_t j) -> uint64_t { return batched ? batch[j] : j; };

  if (threshold_mode) {
    loop(N, threads && N >= parallel_threshold, num_threads, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t j = lo; j < hi; ++j) {
        flags[position(j)] = scores[j] >= median ? 0 : 1;
        if (copy_scores) scores_out[batch[j]] = scores[j];
      }
    });
    Py_RETURN_NONE;
  }

  const uint64_t k = num_doublets_of(N, doublet_fraction);
  uint32_t* const order = doublet_indices.data();
  for (uint64_t p = 0; p < N; ++p) order[p] = uint32_t(p);
  if (k != N) std::nth_element(order, order + k, order + N, CompareGreater{scores});
  loop(k, threads && k >= parallel_threshold, num_threads, [&](uint64_t lo, uint64_t hi) {
    for (uint64_t p = lo; p < hi; ++p) flags[position(order[p])] = 0;
  });
  // The singlet marks take as many threads as there are doublets.
  const uint64_t singles = N - k;
  const bool parallel_singles =
      threads && singles >= parallel_threshold && (batched || k >= 2);
  const uint32_t single_shares =
      k == 0 ? uint32_t(std::max(1, omp_get_max_threads())) : uint32_t(std::min<uint64_t>(num_threads, k));
  loop(singles, parallel_singles, single_shares, [&](uint64_t lo, uint64_t hi) {
    for (uint64_t p = k + lo; p < k + hi; ++p) flags[position(order[p])] = 1;
  });
  if (copy_scores)
    loop(N, threads && N >= parallel_threshold, num_threads, [&](uint64_t lo, uint64_t hi) {
      for (uint64_t j = lo; j < hi; ++j) scores_out[batch[j]] = scores[j];
    });
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// get_varigenes binding.

constexpr auto get_varigenes_sig =
    make_signature("get_varigenes", "all_detection_counts", "detection_counts", "varigenes",
                   "distances", "num_cells", "num_total_genes", "num_genes");

PyObject* get_varigenes(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  // All four arrays are requested writable, the input counts too.
  array<uint32_t> all_detection_counts, detection_counts, varigenes;
  array<float> distances;
  uint64_t num_cells;
  uint32_t num_total_genes, num_genes;
  if (!bind(get_varigenes_sig, args, nargsf, kwnames, all_detection_counts, detection_counts,
            varigenes, distances, num_cells, num_total_genes, num_genes))
    return nullptr;

  const uint32_t G = num_total_genes, K = num_genes;
  if (num_cells == 0) return value_error("num_cells must be at least 1");
  if (K == 0) return value_error("num_genes must be at least 1");
  if (K > G) return value_error("num_genes exceeds num_total_genes");
  if (!holds(all_detection_counts, G, "all_detection_counts", "num_total_genes") ||
      !holds(detection_counts, K, "detection_counts", "num_genes") ||
      !holds(varigenes, K, "varigenes", "num_genes") ||
      !holds(distances, K, "distances", "num_genes"))
    return nullptr;
  const uint32_t* counts = all_detection_counts.data();
  const uint32_t n = choose_genes(counts, G, num_cells, K, varigenes.data(), distances.data());
  if (n == 0) return value_error("all genes are present in either 0% or 100% of cells");
  for (uint32_t i = 0; i < n; ++i) detection_counts[i] = counts[varigenes[i]];
  return PyLong_FromUnsignedLong(n);
}

// ---------------------------------------------------------------------------
// Start-up.

bool exec(PyObject* module) {
  if (!bind_kernelkit({request("get_thread_offset_int32", bound::get_thread_offset_int32),
                       request("get_thread_offset_int64", bound::get_thread_offset_int64),
                       request("srand", pcg_srand), request("rand", pcg_rand),
                       request("randint", pcg_randint), request("max_heap_pop", max_heap_pop),
                       request("max_heap_replace_top", max_heap_replace_top)}))
    return false;
  const std::array<probe_decl, 1> first{probe_decl{0}};
  return add_function(module, get_varigenes_sig, &get_varigenes) &&
         add_generic<index_types>(module, compute_obs_sig, {probe_decl{1}},
                                  []<typename I>() -> impl_t { return &compute_obs<I>; }) &&
         add_function(module, compute_S_sig, &compute_S) &&
         add_generic<index_types>(module, compute_cxds_sig, first,
                                  []<typename I>() -> impl_t { return &compute_cxds<I>; }) &&
         add_generic<index_types>(
             module, max_nnz_sig, first,
             []<typename I>() -> impl_t { return &get_simulated_doublets_max_nnz<I>; }) &&
         add_generic<value_types, index_types>(
             module, simulate_doublets_sig, {probe_decl{0}, probe_decl{1}},
             []<typename V, typename I>() -> impl_t { return &simulate_doublets<V, I>; }) &&
         add_function(module, call_doublets_sig, &call_doublets);
}

}  // namespace
}  // namespace sorvel::doublets

PyMODINIT_FUNC PyInit_doublets() { return sorvel::module_init("doublets", sorvel::doublets::exec); }
