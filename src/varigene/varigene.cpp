// varigene: per-gene statistics for highly-variable-gene selection over CSR
// and CSC count matrices: stored-value counts, means and sample variances over
// selected cells, and sums and sums of squares of counts clipped at a per-gene
// ceiling.
//
// Every per-gene partial is an unsigned 64-bit integer sum taken modulo 2^64,
// so the order of accumulation, the split among threads and the thread count
// never change a result; floating point enters once per gene, at the end.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "core/simd.hpp"
#include "core/startup.hpp"

namespace sorvel::varigene {
namespace {

// ---------------------------------------------------------------------------
// Counts. A stored value becomes an unsigned 64-bit count: integers keep their
// bit pattern (signed ones sign-extended, so -1 counts as 2^64 - 1), floats
// truncate toward zero, and a float whose truncation leaves [0, 2^64) (NaN and
// the infinities too) saturates at 2^64 - 1. The float bounds are compared
// before converting, so no level relies on what its conversion instruction
// does with out-of-range input.
template <typename Value> inline uint64_t to_count(Value x) {
  static_assert(std::is_arithmetic_v<Value> && sizeof(Value) >= 4);
  if constexpr (std::is_floating_point_v<Value>) {
    // Counts below 2^63 take the signed conversion, one instruction on every level.
    constexpr Value two_to_63 = Value(9223372036854775808.0), two_to_64 = 2 * two_to_63;
    if (x > Value(-1) && x < two_to_63) [[likely]] return uint64_t(int64_t(x));
    return (x >= two_to_63 && x < two_to_64) ? uint64_t(int64_t(x - two_to_63)) + (uint64_t(1) << 63)
                                             : std::numeric_limits<uint64_t>::max();
  } else if constexpr (std::is_signed_v<Value>) {
    return uint64_t(int64_t(x));
  } else {
    return uint64_t(x);
  }
}

// The float32 image of to_count(x), rounded to nearest, which the clip test
// compares. Equal to float(to_count(x)) for every x; the forms below spare the
// unsigned 64-bit conversion where the value type allows.
template <typename Value> inline float test_value(Value x, uint64_t count) {
  constexpr float two_to_64 = 18446744073709551616.0f;
  if constexpr (std::is_floating_point_v<Value>) {
    // A count in range is the truncated value itself (exact as a Value).
    return (x > Value(-1) && x < Value(two_to_64)) ? float(std::trunc(x)) : two_to_64;
  } else if constexpr (std::is_same_v<Value, int32_t>) {
    return x >= 0 ? float(x) : two_to_64;  // 2^64 + x rounds to 2^64
  } else if constexpr (std::is_same_v<Value, uint32_t>) {
    return float(int64_t(x));
  } else {
    return float(count);
  }
}

// One gene's three totals, all modulo 2^64. `tally` is the stored-value count
// of the gene statistics and the clipped-value count of the clipped sums.
struct totals {
  uint64_t sum = 0;
  uint64_t sum_of_squares = 0;
  uint64_t tally = 0;
  void add(const totals& o) {
    sum += o.sum;
    sum_of_squares += o.sum_of_squares;
    tally += o.tally;
  }
};

// Gene statistics: every accepted value is counted and summed.
struct moments_rule {
  template <typename Value> void operator()(totals& t, uint32_t, Value x) const {
    const uint64_t v = to_count(x);
    t.sum += v;
    t.sum_of_squares += v * v;
    t.tally += 1;
  }
};

// Clipped sums: a count whose float32 image exceeds the gene's ceiling is only
// counted (it enters as the ceiling when the gene is finished); the others are
// summed exactly. Written without a branch: the clip decision is data-dependent
// and a mispredicted branch per value costs more than the arithmetic.
struct clip_rule {
  const float* clip_val;
  template <typename Value> void operator()(totals& t, uint32_t gene, Value x) const {
    const uint64_t v = to_count(x);
    const uint64_t clipped = test_value(x, v) > clip_val[gene];
    const uint64_t kept = v & (clipped - 1);  // clipped values often mix with kept ones
    t.sum += kept;
    t.sum_of_squares += kept * kept;
    t.tally += clipped;
  }
};

// Mean and sample variance (divisor n - 1) over n cells from a gene's integer
// sum S and sum of squares Q; cells without a stored value count as zeros.
struct moment_formulas {
  double n;
  float inv_num_cells;
  double inv_num_pairs_of_cells;
  explicit moment_formulas(uint64_t num_cells)
      : n(double(num_cells)),
        inv_num_cells(1.0f / float(num_cells)),
        inv_num_pairs_of_cells(1.0 / double(num_cells * (num_cells - 1))) {}
  void operator()(const totals& t, float& mean, float& var) const {
    mean = float(t.sum) * inv_num_cells;
    const double s = double(t.sum);
    const double d = std::fma(n, double(t.sum_of_squares), -(s * s));
    var = float(d * inv_num_pairs_of_cells);
  }
};

// The clipped counts enter as the ceiling, one fused multiply-add per output;
// it runs also when nothing was clipped, so a NaN ceiling always shows.
inline void finish_clipped(const totals& t, float ceiling, float& sum, float& sum_of_squares) {
  const float clipped = float(t.tally);
  sum = std::fma(clipped, ceiling, float(t.sum));
  const float ceiling_squared = ceiling * ceiling;
  sum_of_squares = std::fma(clipped, ceiling_squared, float(t.sum_of_squares));
}

// Input faults found while walking: an index from the input that would be a
// read position outside its array. The entry is skipped and the call raises
// before any output is written.
struct faults {
  shared_flag offsets;
  shared_flag cell;
  shared_flag gene;
  bool any() const { return offsets.is_set() || cell.is_set() || gene.is_set(); }
};

// ---------------------------------------------------------------------------
// CSR: rows are cells, so every stored value scatters into its gene's totals.
//
// The scatter is bound by its read-modify-writes into the per-gene totals, so
// the AVX2 levels take eight stored values at a time where every count is
// below 2^12 and every gene in range: each value then makes one 128-bit add
// into packed partial totals, count + (tally << 32) in the low word and the
// square in the high one, in place of three 64-bit adds. A sink flushes its
// partials into its 64-bit totals after 2^17 blocks, before a 32-bit half
// could carry (a gene's partial sum stays below 2^20 * 2^12). Other blocks and
// the tails go one value at a time into the 64-bit totals; all sums are taken
// modulo 2^64, so the path a value takes never changes a result.

struct alignas(16) packed_totals {
  uint64_t sum_and_tally = 0;
  uint64_t sum_of_squares = 0;
};

// Where one walk's stored values go.
struct gene_sink {
  totals* acc;
  uint32_t num_genes;
  std::vector<packed_totals> partial;  // empty: every value goes one at a time
  uint32_t blocks = 0;                 // vector blocks since the last flush

  static constexpr uint32_t flush_blocks = 1u << 17;

  // Partials only pay for themselves over enough values; a failed allocation
  // just leaves the walk scalar.
  gene_sink(totals* acc, uint32_t num_genes, uint64_t expected_values)
      : acc(acc), num_genes(num_genes) {
#if defined(__AVX2__)
    // The gathered ceilings take gene numbers as signed 32-bit lanes.
    if (expected_values >= num_genes / 4 && num_genes <= (uint32_t(1) << 31)) try {
        partial.resize(num_genes);
      } catch (const std::bad_alloc&) {
      }
#else
    (void)expected_values;
#endif
  }
  gene_sink(const gene_sink&) = delete;
  ~gene_sink() { flush(); }

  void flush() {
    if (blocks == 0) return;
    for (uint32_t g = 0; g < num_genes; ++g) {
      packed_totals& p = partial[g];
      acc[g].sum += uint32_t(p.sum_and_tally);
      acc[g].tally += p.sum_and_tally >> 32;
      acc[g].sum_of_squares += p.sum_of_squares;
      p = packed_totals{};
    }
    blocks = 0;
  }
};

#if defined(__AVX2__)
// Eight counts in 32-bit lanes; true when every one is below 2^12, and then
// each lane is to_count of its value (floats truncated toward zero).
template <typename Value> inline bool small_counts(const Value* x, __m256i& c) {
  if constexpr (std::is_floating_point_v<Value>) {
    return truncated_between(x, Value(-1), Value(4096), c);
  } else if constexpr (sizeof(Value) == 4) {
    c = load256(x);  // negative signed values carry high bits too
    return _mm256_testz_si256(c, _mm256_set1_epi32(~4095));
  } else {
    const __m256i a = load256(x), b = load256(x + 4);
    c = low_halves(a, b);
    return _mm256_testz_si256(_mm256_or_si256(a, b), _mm256_set1_epi64x(~int64_t(4095)));
  }
}

// The tally lanes of a block, 0 or 1; may zero lanes of the counts c.
template <typename Rule> struct row_blocks {
  static constexpr bool enabled = false;
};

template <> struct row_blocks<moments_rule> {
  static constexpr bool enabled = true;
  static __m256i tallies(const moments_rule&, __m256i, __m256i&) { return _mm256_set1_epi32(1); }
};

// A count below 2^12 is its own float32 image, compared with the gathered
// ceilings of its genes (in range, checked before the gather).
template <> struct row_blocks<clip_rule> {
  static constexpr bool enabled = true;
  static __m256i tallies(const clip_rule& rule, __m256i genes, __m256i& c) {
    const __m256 ceiling = _mm256_i32gather_ps(rule.clip_val, genes, 4);
    const __m256i clipped =
        _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(c), ceiling, _CMP_GT_OQ));
    c = _mm256_andnot_si256(clipped, c);
    return _mm256_srli_epi32(clipped, 31);
  }
};

// One block of eight at values/genes into the sink's partials; false, with
// nothing added, when it does not qualify.
template <typename Value, typename Index, typename Rule>
inline bool add_block(const Rule& rule, const Value* values, const Index* genes, __m256i last,
                      gene_sink& s) {
  __m256i c;
  const bool small = small_counts(values, c);
  // Genes are the low 32 bits of their indices entries, as in the scalar walk.
  const __m256i g = low_words(genes);
  const __m256i in = at_most(g, last);
  if (!small || _mm256_movemask_epi8(in) != -1) return false;
  const __m256i t = row_blocks<Rule>::tallies(rule, g, c);
  // Lanes 0, 1, 4, 5 and 2, 3, 6, 7 as 64-bit words count + (tally << 32);
  // the unsigned multiply squares their low halves, the counts.
  const __m256i wa = _mm256_unpacklo_epi32(c, t), wb = _mm256_unpackhi_epi32(c, t);
  const __m256i qa = _mm256_mul_epu32(wa, wa), qb = _mm256_mul_epu32(wb, wb);
  const __m256i p04 = _mm256_unpacklo_epi64(wa, qa), p15 = _mm256_unpackhi_epi64(wa, qa);
  const __m256i p26 = _mm256_unpacklo_epi64(wb, qb), p37 = _mm256_unpackhi_epi64(wb, qb);
  packed_totals* const partial = s.partial.data();
  auto add = [&](int k, __m128i p) {
    __m128i* slot = reinterpret_cast<__m128i*>(partial + uint32_t(genes[k]));
    _mm_store_si128(slot, _mm_add_epi64(_mm_load_si128(slot), p));
  };
  add(0, _mm256_castsi256_si128(p04));
  add(1, _mm256_castsi256_si128(p15));
  add(2, _mm256_castsi256_si128(p26));
  add(3, _mm256_castsi256_si128(p37));
  add(4, _mm256_extracti128_si256(p04, 1));
  add(5, _mm256_extracti128_si256(p15, 1));
  add(6, _mm256_extracti128_si256(p26, 1));
  add(7, _mm256_extracti128_si256(p37, 1));
  if (++s.blocks == gene_sink::flush_blocks) [[unlikely]] s.flush();
  return true;
}
#endif

template <typename Value, typename Index, typename Rule> struct csr_pass {
  const Value* data;
  const Index* indices;
  const Index* indptr;
  uint64_t rows;  // len(indptr) - 1; 0 when indptr is not read
  uint64_t nnz;   // indptr[-1], checked to lie within data and indices
  const int64_t* cells;
  uint32_t num_genes;
  Rule rule;
  faults* f;

  // Locals, not members, in the loop: stores into the totals could alias them.
  void one_at_a_time(uint64_t lo, uint64_t hi, totals* acc) const {
    const Value* const values = data;
    const Index* const genes = indices;
    const uint32_t G = num_genes;
    const Rule add = rule;
    bool bad_gene = false;
    for (uint64_t j = lo; j < hi; ++j) {
      const uint32_t gene = uint32_t(genes[j]);
      if (gene >= G) [[unlikely]] {
        bad_gene = true;
        continue;
      }
      add(acc[gene], gene, values[j]);
    }
    if (bad_gene) f->gene.set();
  }
  void positions(uint64_t lo, uint64_t hi, gene_sink& s) const {
#if defined(__AVX2__)
    if constexpr (row_blocks<Rule>::enabled) {
      if (!s.partial.empty()) {
        const __m256i last = _mm256_set1_epi32(int(num_genes - 1));
        for (; hi - lo >= 8; lo += 8)
          if (!add_block(rule, data + lo, indices + lo, last, s)) one_at_a_time(lo, lo + 8, s.acc);
      }
    }
#endif
    one_at_a_time(lo, hi, s.acc);
  }
  void row(uint64_t r, gene_sink& s) const {
    uint64_t lo, hi;
    if (extent(indptr, r, nnz, f->offsets, lo, hi)) positions(lo, hi, s);
  }
  void row_range(uint64_t lo, uint64_t hi, gene_sink& s) const {
    for (uint64_t r = lo; r < hi; ++r) row(r, s);
  }
  // Cells are the low 32 bits of their cell_indices entries.
  void cell_range(uint64_t lo, uint64_t hi, gene_sink& s) const {
    for (uint64_t i = lo; i < hi; ++i) {
      const uint32_t cell = uint32_t(cells[i]);
      if (cell >= rows) [[unlikely]] {
        f->cell.set();
        continue;
      }
      row(cell, s);
    }
  }
  // Stored values a walk of rows [lo, hi) or of cells i in [lo, hi) visits,
  // for sizing its sink; cells are taken at the mean row length.
  uint64_t values_in_rows(uint64_t lo, uint64_t hi) const {
    return hi > lo ? uint64_t(int64_t(indptr[hi])) - uint64_t(int64_t(indptr[lo])) : 0;
  }
  uint64_t values_in_cells(uint64_t lo, uint64_t hi) const {
    return rows ? (hi - lo) * (nnz / rows) : 0;
  }
};

// Parallel scatter: each of T shares walks its part of the matrix into private
// per-gene totals (the shared scatter driver), then every gene's totals over
// all shares go to finish(gene, totals); integer sums, so the merge order does
// not matter. The merge is skipped when a share failed or the walk found a
// fault. Runs without the interpreter lock; false with MemoryError set when
// the totals could not be had.
template <typename Walk, typename Finish>
bool parallel_scatter(uint32_t T, uint32_t num_genes, const faults& f, const Walk& walk,
                      const Finish& finish) {
  share_accumulators<totals> thread_totals;
  if (!thread_totals.reserve(T, num_genes)) {
    PyErr_NoMemory();
    return false;
  }
  region_error errors;
  {
    nogil unlocked;
    scatter(thread_totals, errors, walk);
    if (!errors.failed() && !f.any())
      thread_totals.merge(
          merge_order::ascending, [](totals& total, const totals& part) { total.add(part); },
          [&](uint64_t g, const totals& total) { finish(uint32_t(g), total); });
  }
  return !errors.take();
}

// Zeroed per-gene totals for a serial walk; false with MemoryError set when
// they cannot be had.
inline bool serial_totals(std::vector<totals>& acc, uint32_t num_genes) {
  if (!scratch_fits(num_genes, sizeof(totals))) return false;
  try {
    acc.resize(num_genes);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// CSC: columns are genes, so each column's totals are complete within one
// thread and written once.

// Vector blocks of a float32 column. x86 has no packed float-to-64-bit
// conversion below AVX-512, but a block of 8 values all in (-1, 2^31) converts
// exactly through 32 bits: there the count is the 32-bit truncation, its square
// fits 62 bits (one unsigned 32x32 multiply), and its float32 image is the
// 32-bit integer converted back. Sums are taken modulo 2^64 as in the scalar
// loop, so the lane split changes nothing. A block holding any other value
// (negative, NaN, infinite, 2^31 or more) stops the blocks and the scalar loop
// takes the rest of the column.
#if defined(__AVX2__)
template <typename Rule> struct column_blocks {
  static constexpr bool enabled = false;
};

template <> struct column_blocks<moments_rule> {
  static constexpr bool enabled = true;
  static uint64_t run(const moments_rule&, uint32_t, const float* x, uint64_t j, uint64_t end,
                      totals& t) {
    return walk(x, j, end, t, [](__m256i c, totals& t) {
      t.tally += 8;
      return c;
    });
  }
  template <typename Keep>
  static uint64_t walk(const float* x, uint64_t j, uint64_t end, totals& t, const Keep& keep) {
    const __m256i low_half = _mm256_set1_epi64x(0xffffffff);
    __m256i sum = _mm256_setzero_si256(), squares = _mm256_setzero_si256();
    for (; end - j >= 8; j += 8) {
      __m256i truncated;
      if (!truncated_between(x + j, -1.0f, 2147483648.0f, truncated)) break;
      const __m256i c = keep(truncated, t);
      const __m256i even = _mm256_and_si256(c, low_half), odd = _mm256_srli_epi64(c, 32);
      sum = _mm256_add_epi64(sum, _mm256_add_epi64(even, odd));
      squares = _mm256_add_epi64(squares, _mm256_add_epi64(_mm256_mul_epu32(even, even),
                                                           _mm256_mul_epu32(odd, odd)));
    }
    t.sum += horizontal_sum(sum);
    t.sum_of_squares += horizontal_sum(squares);
    return j;
  }
  static uint64_t horizontal_sum(__m256i v) {
    const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return uint64_t(_mm_cvtsi128_si64(h)) + uint64_t(_mm_extract_epi64(h, 1));
  }
};

// Clipped sums: the column's ceiling is one value, compared in float32 with
// the block's counts converted back (exact below 2^31); clipped lanes are
// zeroed and counted.
template <> struct column_blocks<clip_rule> {
  static constexpr bool enabled = true;
  static uint64_t run(const clip_rule& rule, uint32_t gene, const float* x, uint64_t j,
                      uint64_t end, totals& t) {
    const __m256 ceiling = _mm256_set1_ps(rule.clip_val[gene]);
    return column_blocks<moments_rule>::walk(x, j, end, t, [&](__m256i c, totals& t) {
      const __m256 clipped = _mm256_cmp_ps(_mm256_cvtepi32_ps(c), ceiling, _CMP_GT_OQ);
      t.tally += uint64_t(__builtin_popcount(unsigned(_mm256_movemask_ps(clipped))));
      return _mm256_andnot_si256(_mm256_castps_si256(clipped), c);
    });
  }
};
#endif

// The blocks a column of this value type and rule may take; j where they stop.
template <typename Value, typename Rule>
inline uint64_t vector_blocks(const Rule& rule, uint32_t gene, const Value* x, uint64_t j,
                              uint64_t end, totals& t) {
#if defined(__AVX2__)
  if constexpr (std::is_same_v<Value, float> && column_blocks<Rule>::enabled)
    return column_blocks<Rule>::run(rule, gene, x, j, end, t);
#endif
  (void)rule, (void)gene, (void)x, (void)end, (void)t;
  return j;
}

template <bool Masked, typename Value, typename Index, typename Rule> struct csc_pass {
  const Value* data;
  const Index* indices;
  const Index* indptr;
  uint64_t nnz;
  const char* mask;
  uint64_t mask_size;
  Rule rule;
  faults* f;

  void columns(uint32_t lo, uint32_t hi, totals* out) const {
    const Value* const values = data;
    const Index* const cells = indices;
    const char* const selected = mask;
    const uint64_t num_mask_cells = mask_size;
    const Rule add = rule;
    bool bad_cell = false;
    for (uint32_t g = lo; g < hi; ++g) {
      totals t;
      uint64_t start, end;
      if (extent(indptr, g, nnz, f->offsets, start, end)) {
        if constexpr (!Masked) start = vector_blocks<Value>(add, g, values, start, end, t);
        for (uint64_t j = start; j < end; ++j) {
          if constexpr (Masked) {
            const uint32_t cell = uint32_t(cells[j]);
            if (cell >= num_mask_cells) [[unlikely]] {
              bad_cell = true;
              continue;
            }
            if (!selected[cell]) continue;
          }
          add(t, g, values[j]);
        }
      }
      out[g] = t;
    }
    if (bad_cell) f->cell.set();
  }
};

// Fills out[0, num_genes) from the columns, serially (T <= 1, lock held) or
// over T shares balanced by stored entries (lock released).
template <typename Value, typename Index, typename Rule>
void walk_csc(const Value* data, const Index* indices, const array<const Index>& indptr,
              uint64_t nnz, const array<char>& cell_mask, uint32_t num_genes, uint32_t T,
              Rule rule, faults& f, totals* out) {
  auto run = [&](const auto& pass) {
    if (T <= 1) {
      pass.columns(0, num_genes, out);
      return;
    }
    nogil unlocked;
    run_row_shares<Index>({indptr.data(), indptr.size()}, T,
                          [&](uint32_t lo, uint32_t hi) { pass.columns(lo, hi, out); });
  };
  if (cell_mask.size() != 0)
    run(csc_pass<true, Value, Index, Rule>{data, indices, indptr.data(), nnz, cell_mask.data(),
                                           cell_mask.size(), rule, &f});
  else
    run(csc_pass<false, Value, Index, Rule>{data, indices, indptr.data(), nnz, nullptr, 0, rule,
                                            &f});
}

// ---------------------------------------------------------------------------
// Interpreter-callable functions.


// The error the serial paths (and the CSC forms always) raise for no genes.
inline PyObject* no_genes() { return value_error("Cannot create threadpar.array from NULL pointer"); }

inline PyObject* raise_faults(const faults& f, const char* cell_message) {
  if (f.offsets.is_set()) return value_error("indptr holds an offset outside data or indices");
  if (f.cell.is_set()) return value_error(cell_message);
  return value_error("indices holds a gene number outside [0, num_dataset_genes)");
}

constexpr const char* bad_cell_index = "cell_indices holds a row outside [0, len(indptr) - 1)";
constexpr const char* bad_mask_cell = "indices holds a cell outside [0, len(cell_mask))";


// Checks indptr where a pass walks it: at least one entry, its last one within
// data (and indices where they are read). Gives nnz.
template <typename Index>
bool walked_indptr(const array<const Index>& indptr, size_t data_size, size_t indices_size,
                   uint64_t& nnz) {
  if (!check_compressed(indptr, data_size, indices_size)) return false;
  nnz = uint64_t(int64_t(indptr[indptr.size() - 1]));
  return true;
}

constexpr auto gene_mean_and_variance_csr_sig = make_signature(
    "gene_mean_and_variance_csr", "data", "indices", "indptr", "cell_indices", "num_cells",
    "num_dataset_genes", "mean", "var", "nonzero_count", "num_threads");

template <typename Value, typename Index>
PyObject* gene_mean_and_variance_csr(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Value> data;
  array<const Index> indices, indptr;
  array<const int64_t> cell_indices;
  uint64_t num_cells;
  uint32_t num_dataset_genes, num_threads;
  array<float> mean, var;
  array<uint32_t> nonzero_count;
  if (!bind(gene_mean_and_variance_csr_sig, args, nargsf, kwnames,
            data, indices, indptr, cell_indices, num_cells, num_dataset_genes, mean, var,
            nonzero_count, num_threads))
    return nullptr;

  // Items to share out: the listed cells, or else every stored position.
  const bool by_cells = cell_indices.size() != 0;
  const uint64_t num_elements = by_cells ? num_cells : indices.size();
  const uint32_t T = uint32_t(std::min<uint64_t>(num_threads, num_elements));
  const uint32_t G = num_dataset_genes;
  if (T <= 1 && G == 0) return no_genes();
  if (!holds(mean, G, "mean", "num_dataset_genes") || !holds(var, G, "var", "num_dataset_genes") ||
      !holds(nonzero_count, G, "nonzero_count", "num_dataset_genes"))
    return nullptr;
  uint64_t nnz = 0, rows = 0;
  if (by_cells) {
    if (num_cells > cell_indices.size()) return value_error("num_cells exceeds len(cell_indices)");
    if (num_cells > 0) {
      if (!walked_indptr(indptr, data.size(), indices.size(), nnz)) return nullptr;
      rows = indptr.size() - 1;
    }
  } else if (data.size() < indices.size()) {
    too_short("data", "indices");
    return nullptr;
  }

  faults f;
  const csr_pass<Value, Index, moments_rule> pass{data.data(), indices.data(), indptr.data(),
                                                  rows, nnz, cell_indices.data(), G,
                                                  moments_rule{}, &f};
  const moment_formulas formulas(num_cells);
  if (T <= 1) {
    std::vector<totals> acc;
    if (!serial_totals(acc, G)) return nullptr;
    {
      gene_sink sink(acc.data(), G, by_cells ? pass.values_in_cells(0, num_cells) : num_elements);
      if (by_cells) pass.cell_range(0, num_cells, sink);
      else pass.positions(0, num_elements, sink);
    }
    if (f.any()) return raise_faults(f, bad_cell_index);
    for (uint32_t g = 0; g < G; ++g) {
      formulas(acc[g], mean[g], var[g]);
      nonzero_count[g] = uint32_t(acc[g].tally);
    }
    std::fill(nonzero_count.data() + G, nonzero_count.data() + nonzero_count.size(), 0u);
    Py_RETURN_NONE;
  }
  const bool ok = parallel_scatter(
      T, G, f,
      [&](uint32_t t, totals* acc) {
        const chunk c = chunk_range(num_elements, T, t);
        gene_sink sink(acc, G, by_cells ? pass.values_in_cells(c.lo, c.hi) : c.hi - c.lo);
        if (by_cells) pass.cell_range(c.lo, c.hi, sink);
        else pass.positions(c.lo, c.hi, sink);
      },
      [&](uint32_t g, const totals& total) {
        formulas(total, mean[g], var[g]);
        nonzero_count[g] = uint32_t(total.tally);
      });
  if (!ok) return nullptr;
  if (f.any()) return raise_faults(f, bad_cell_index);
  Py_RETURN_NONE;
}

constexpr auto gene_mean_and_variance_csc_sig = make_signature(
    "gene_mean_and_variance_csc", "data", "indices", "indptr", "cell_mask", "num_cells",
    "num_dataset_genes", "mean", "var", "nonzero_count", "num_threads");

template <typename Value, typename Index>
PyObject* gene_mean_and_variance_csc(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Value> data;
  array<const Index> indices, indptr;
  array<char> cell_mask;
  uint64_t num_cells;
  uint32_t num_dataset_genes, num_threads;
  array<float> mean, var;
  array<uint32_t> nonzero_count;
  if (!bind(gene_mean_and_variance_csc_sig, args, nargsf, kwnames,
            data, indices, indptr, cell_mask, num_cells, num_dataset_genes, mean, var,
            nonzero_count, num_threads))
    return nullptr;

  const uint32_t G = num_dataset_genes;
  if (G == 0) return no_genes();
  // The serial walk visits num_dataset_genes columns, the thread split
  // len(indptr) - 1: they must agree.
  if (indptr.size() == 0 || indptr.size() - 1 != G)
    return value_error("num_dataset_genes does not match len(indptr) - 1");
  if (!holds(mean, G, "mean", "num_dataset_genes") || !holds(var, G, "var", "num_dataset_genes") ||
      !holds(nonzero_count, G, "nonzero_count", "num_dataset_genes"))
    return nullptr;
  const bool masked = cell_mask.size() != 0;
  uint64_t nnz;
  if (!walked_indptr(indptr, data.size(), masked ? indices.size() : SIZE_MAX, nnz)) return nullptr;
  std::vector<totals> acc;
  if (!serial_totals(acc, G)) return nullptr;
  const uint32_t T = std::min(num_threads, G);
  faults f;
  walk_csc(data.data(), indices.data(), indptr, nnz, cell_mask, G, T, moments_rule{}, f,
           acc.data());
  if (f.any()) return raise_faults(f, bad_mask_cell);
  const moment_formulas formulas(num_cells);
  for (uint32_t g = 0; g < G; ++g) {
    formulas(acc[g], mean[g], var[g]);
    nonzero_count[g] = uint32_t(acc[g].tally);
  }
  Py_RETURN_NONE;
}

constexpr auto clipped_sum_csr_sig = make_signature(
    "clipped_sum_csr", "data", "indices", "indptr", "num_cells", "num_dataset_genes",
    "cell_indices", "clip_val", "batch_counts_sum", "squared_batch_counts_sum", "num_threads");

template <typename Value, typename Index>
PyObject* clipped_sum_csr(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Value> data;
  array<const Index> indices, indptr;
  uint64_t num_cells;
  uint32_t num_dataset_genes, num_threads;
  array<const int64_t> cell_indices;
  array<const float> clip_val;
  array<float> batch_counts_sum, squared_batch_counts_sum;
  if (!bind(clipped_sum_csr_sig, args, nargsf, kwnames,
            data, indices, indptr, num_cells, num_dataset_genes, cell_indices, clip_val,
            batch_counts_sum, squared_batch_counts_sum, num_threads))
    return nullptr;

  const uint32_t T = uint32_t(std::min<uint64_t>(num_cells, num_threads));
  const uint32_t G = num_dataset_genes;
  const bool by_cells = cell_indices.size() != 0;
  if (T <= 1 && G == 0) return no_genes();
  if (!holds(clip_val, G, "clip_val", "num_dataset_genes") ||
      !holds(batch_counts_sum, G, "batch_counts_sum", "num_dataset_genes") ||
      !holds(squared_batch_counts_sum, G, "squared_batch_counts_sum", "num_dataset_genes"))
    return nullptr;
  if (by_cells && num_cells > cell_indices.size())
    return value_error("num_cells exceeds len(cell_indices)");
  // The walk reads indptr unless it visits no row at all.
  uint64_t nnz = 0, rows = 0;
  if (by_cells || num_cells > 0) {
    if (!walked_indptr(indptr, data.size(), indices.size(), nnz)) return nullptr;
    rows = indptr.size() - 1;
  }
  // Both paths walk every entry of cell_indices. Without a selection the
  // serial walk takes rows 0 to num_cells - 1; the parallel one takes every
  // row and uses num_cells only to cap T.
  if (!by_cells && T <= 1 && num_cells > rows)
    return value_error("num_cells exceeds len(indptr) - 1");

  faults f;
  const csr_pass<Value, Index, clip_rule> pass{data.data(), indices.data(), indptr.data(),
                                               rows, nnz, cell_indices.data(), G,
                                               clip_rule{clip_val.data()}, &f};
  auto finish = [&](uint32_t g, const totals& t) {
    finish_clipped(t, clip_val[g], batch_counts_sum[g], squared_batch_counts_sum[g]);
  };
  if (T <= 1) {
    std::vector<totals> acc;
    if (!serial_totals(acc, G)) return nullptr;
    {
      gene_sink sink(acc.data(), G,
                     by_cells ? pass.values_in_cells(0, cell_indices.size())
                              : pass.values_in_rows(0, num_cells));
      if (by_cells) pass.cell_range(0, cell_indices.size(), sink);
      else pass.row_range(0, num_cells, sink);
    }
    if (f.any()) return raise_faults(f, bad_cell_index);
    for (uint32_t g = 0; g < G; ++g) finish(g, acc[g]);
    Py_RETURN_NONE;
  }
  const view<const Index> indptr_view{indptr.data(), indptr.size()};
  const bool ok = parallel_scatter(
      T, G, f,
      [&](uint32_t t, totals* acc) {
        if (by_cells) {
          const chunk c = chunk_range(cell_indices.size(), T, t);
          gene_sink sink(acc, G, pass.values_in_cells(c.lo, c.hi));
          pass.cell_range(c.lo, c.hi, sink);
        } else {
          const thread_range r = bound::get_thread_offset<Index>(indptr_view, t, T);
          gene_sink sink(acc, G, pass.values_in_rows(r.start, r.end));
          pass.row_range(r.start, r.end, sink);
        }
      },
      finish);
  if (!ok) return nullptr;
  if (f.any()) return raise_faults(f, bad_cell_index);
  Py_RETURN_NONE;
}

constexpr auto clipped_sum_csc_sig =
    make_signature("clipped_sum_csc", "data", "indices", "indptr", "cell_mask", "clip_val",
                   "batch_counts_sum", "squared_batch_counts_sum", "num_threads");

template <typename Value, typename Index>
PyObject* clipped_sum_csc(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Value> data;
  array<const Index> indices, indptr;
  array<char> cell_mask;
  array<const float> clip_val;
  array<float> batch_counts_sum, squared_batch_counts_sum;
  uint32_t num_threads;
  if (!bind(clipped_sum_csc_sig, args, nargsf, kwnames,
            data, indices, indptr, cell_mask, clip_val, batch_counts_sum, squared_batch_counts_sum,
            num_threads))
    return nullptr;

  // The gene count comes from indptr; an empty one has none to give.
  if (indptr.size() == 0) return value_error("indptr must hold at least one entry");
  const uint32_t G = uint32_t(indptr.size() - 1);
  if (G == 0) return no_genes();
  const char* genes = "len(indptr) - 1";
  if (!holds(clip_val, G, "clip_val", genes) ||
      !holds(batch_counts_sum, G, "batch_counts_sum", genes) ||
      !holds(squared_batch_counts_sum, G, "squared_batch_counts_sum", genes))
    return nullptr;
  const bool masked = cell_mask.size() != 0;
  uint64_t nnz;
  if (!walked_indptr(indptr, data.size(), masked ? indices.size() : SIZE_MAX, nnz)) return nullptr;
  std::vector<totals> acc;
  if (!serial_totals(acc, G)) return nullptr;
  const uint32_t T = std::min(G, num_threads);
  faults f;
  walk_csc(data.data(), indices.data(), indptr, nnz, cell_mask, G, T, clip_rule{clip_val.data()},
           f, acc.data());
  if (f.any()) return raise_faults(f, bad_mask_cell);
  for (uint32_t g = 0; g < G; ++g)
    finish_clipped(acc[g], clip_val[g], batch_counts_sum[g], squared_batch_counts_sum[g]);
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Start-up.

template <size_t N, typename Make>
bool add_variants(PyObject* module, const signature<N>& sig, Make make) {
  return add_generic<value_types, index_types>(module, sig, {probe_decl{0}, probe_decl{1}}, make,
                                               sparse_qualname{});
}

bool exec(PyObject* module) {
  if (!bind_kernelkit({request("get_thread_offset_int32", bound::get_thread_offset_int32),
                       request("get_thread_offset_int64", bound::get_thread_offset_int64)}))
    return false;
  const bool ok =
      add_variants(module, gene_mean_and_variance_csr_sig,
                   []<typename V, typename I>() -> impl_t { return &gene_mean_and_variance_csr<V, I>; }) &&
      add_variants(module, gene_mean_and_variance_csc_sig,
                   []<typename V, typename I>() -> impl_t { return &gene_mean_and_variance_csc<V, I>; }) &&
      add_variants(module, clipped_sum_csr_sig,
                   []<typename V, typename I>() -> impl_t { return &clipped_sum_csr<V, I>; }) &&
      add_variants(module, clipped_sum_csc_sig,
                   []<typename V, typename I>() -> impl_t { return &clipped_sum_csc<V, I>; });
  return ok && add_test_table(module);
}

}  // namespace
}  // namespace sorvel::varigene

PyMODINIT_FUNC PyInit_varigene() { return sorvel::module_init("varigene", sorvel::varigene::exec); }
