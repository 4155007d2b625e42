// cellcheck: per-cell quality-control metrics (total count, stored entries,
// mitochondrial fraction) and masks (mitochondrial fraction, MALAT1 presence,
// with a check of the sparse format) over CSR and CSC count matrices.
//
// Counts are unsigned 32-bit and wrap, so both paths and every thread count
// give the same results to the bit, and the CSR and CSC forms of one matrix
// agree. Offsets and indices read from the caller's arrays are checked in the
// pass that uses them. Kernels write into call-owned scratch and the caller's
// outputs are filled only once the pass found its input sound, so invalid
// input raises ValueError and leaves every output as it was.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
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

namespace sorvel::cellcheck {
namespace {

// ---------------------------------------------------------------------------
// Counts and the mitochondrial rule.

// The count a stored value adds: the low 32 bits of an integer; for a float,
// the low 32 bits of its truncation to int64, and 0 when it has none (NaN,
// infinities, magnitudes of 2^63 or more). Every kernel uses this one rule.
// Floats are taken apart into mantissa and exponent: the same result as the
// int64 conversion, but in integer operations that vectorise on every level
// (a packed float-to-int64 conversion needs AVX-512).
template <typename Value> inline uint32_t count_of(Value v) {
  static_assert(std::is_arithmetic_v<Value>);
  if constexpr (std::is_same_v<Value, float>) {
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    const int32_t shift = int32_t((bits >> 23) & 0xff) - 150;  // |v| = mantissa * 2^shift
    const uint32_t mantissa = (bits & 0x7fffffu) | 0x800000u;
    // From 2^32 on the low 32 bits are 0, so 2^63 and beyond need no case.
    const uint32_t magnitude = shift >= 0 ? (shift < 32 ? mantissa << shift : 0u)
                                          : (shift > -24 ? mantissa >> -shift : 0u);
    return int32_t(bits) < 0 ? 0u - magnitude : magnitude;
  } else if constexpr (std::is_same_v<Value, double>) {
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    const int64_t shift = int64_t((bits >> 52) & 0x7ff) - 1075;
    const uint64_t mantissa = (bits & 0xfffffffffffffull) | (uint64_t{1} << 52);
    // shift 11 is |v| = 2^63: no int64 truncation, count 0.
    const uint64_t magnitude = shift >= 0 ? (shift < 11 ? mantissa << shift : 0u)
                                          : (shift > -53 ? mantissa >> -shift : 0u);
    return uint32_t(int64_t(bits) < 0 ? 0u - magnitude : magnitude);
  } else {
    return uint32_t(v);
  }
}

// The same rule in the form that suits scalar loops (the CSC scatter): one
// conversion instruction. The tests hold the two forms to the same counts.
template <typename Value> inline uint32_t scalar_count_of(Value v) {
  if constexpr (std::is_floating_point_v<Value>)
    return std::fabs(v) < Value(0x1p63) ? uint32_t(int64_t(v)) : 0u;
  else
    return count_of(v);
}

// Each total rounded to float32, then one IEEE division; no guard, so a zero
// total gives NaN (or +inf over a nonzero mitochondrial sum).
inline float fraction(uint32_t mt_sum, uint32_t row_sum) { return float(mt_sum) / float(row_sum); }

// A cell passes with a nonzero total whose fraction does not exceed the bound;
// the comparison is false for a NaN bound, which so passes every such cell.
inline char passes(uint32_t row_sum, uint32_t mt_sum, float max_mito_fraction) {
  if (row_sum == 0) return 0;
  return max_mito_fraction < fraction(mt_sum, row_sum) ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Reading the caller's compressed matrices.

// A compressed sparse matrix as the kernels read it: `major` rows (CSR) or
// columns (CSC); nnz = indptr[major], checked against data and indices.
template <typename Value, typename Index> struct matrix {
  const Value* data;
  const Index* indices;
  const Index* indptr;
  uint32_t major;
  uint64_t nnz;
};

// Offsets and indices widen with their sign, so a negative one compares above
// every valid position in one unsigned compare.
template <typename Index> inline uint64_t widen(Index i) { return uint64_t(int64_t(i)); }

// What a pass found wrong with its input. Each share keeps its own and
// publishes it once, at its end.
struct faults {
  bool offset = false;  // indptr reaches past indptr[-1]
  bool index = false;   // an index outside the array it selects from
};

struct shared_faults {
  shared_flag offset, index;
  void publish(const faults& f) {
    if (f.offset) offset.set();
    if (f.index) index.set();
  }
  bool any() const { return offset.is_set() || index.is_set(); }
};

// The stored entries [lo, hi) of major position p. A position whose end does
// not exceed its start holds nothing, as the caller's order has it; one that
// reaches past indptr[-1] is invalid and is not read.
template <typename Value, typename Index>
inline bool entries(const matrix<Value, Index>& m, uint32_t p, uint64_t& lo, uint64_t& hi,
                    faults& f) {
  return extent(m.indptr, p, m.nnz, f.offset, lo, hi);
}

// mt_genes as the CSR kernels look genes up in it: a mask word per gene (all
// ones for a mitochondrial gene) that the value is ANDed with, and one more,
// zero, that every gene index outside [0, size) reads instead. Words rather
// than bytes, which vector loops cannot gather, or bits, which cost shifts.
template <typename Index> struct gene_select {
  // Index compares run at the index width: as unsigned 32-bit numbers a
  // negative int32 index lies at 2^31 or above, past every valid gene.
  using position = std::conditional_t<sizeof(Index) == 4, uint32_t, uint64_t>;
  std::vector<uint32_t> words;
  position size = 0;

  // False (MemoryError) when the table cannot be had.
  bool build(const array<char>& mt_genes) {
    const uint64_t addressable = sizeof(Index) == 4 ? uint64_t{1} << 31 : UINT64_MAX;
    size = position(std::min<uint64_t>(mt_genes.size(), addressable));
    try {
      words.resize(uint64_t(size) + 1);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return false;
    }
    for (position g = 0; g < size; ++g) words[g] = mt_genes[g] != 0 ? ~0u : 0u;
    words[size] = 0;
    return true;
  }
};

// ---------------------------------------------------------------------------
// Runs of a pass.

// Runs rows(first, last) over every row: on the calling thread when T <= 1,
// otherwise as T shares split by stored entries.
template <typename Index, typename Rows>
void run_rows(const Index* indptr, uint32_t num_rows, uint32_t T, Rows&& rows) {
  if (T <= 1) {
    if (num_rows > 0) rows(uint32_t{0}, num_rows);
    return;
  }
  run_row_shares<Index>(view<const Index>{indptr, size_t(num_rows) + 1}, T, rows);
}

// Runs block(lo, hi) over [0, n) cut into max(T, 1) contiguous blocks of
// nearly equal size, in share order.
template <typename Block> void run_blocks(uint64_t n, uint32_t T, Block&& block) {
  const uint32_t S = std::max<uint32_t>(T, 1);
  const uint64_t per = n / S, extra = n % S;
  run_shares(S, [&](uint32_t s) {
    const uint64_t lo = s * per + std::min<uint64_t>(s, extra);
    block(lo, lo + per + (s < extra ? 1 : 0));
  });
}

// Storage for n values owned by the call, left uninitialised: every element
// is written before it is read. Null, with MemoryError set, when unavailable.
template <typename T> std::unique_ptr<T[]> scratch(uint64_t n) {
  std::unique_ptr<T[]> p(new (std::nothrow) T[std::max<uint64_t>(n, 1)]);
  if (!p) PyErr_NoMemory();
  return p;
}

template <typename T> void copy_block(const T* from, T* to, uint64_t lo, uint64_t hi) {
  std::copy(from + lo, from + hi, to + lo);
}

// ---------------------------------------------------------------------------
// CSR kernels: one pass over each row, each row written by one share.

// Count sums of the entries [lo, hi) of one row, with `count` converting
// each value: all in row_sum, those of mitochondrial genes in mt_sum. The
// gene's word selects the value, so the loop has no branch and vectorises.
template <typename Value, typename Index, typename Count>
inline void sum_row(const matrix<Value, Index>& m, const gene_select<Index>& mt, uint64_t lo,
                    uint64_t hi, const Count& count, uint32_t& row_sum, uint32_t& mt_sum,
                    faults& f) {
  using position = typename gene_select<Index>::position;
  const uint32_t* words = mt.words.data();
  const position size = mt.size;
  uint32_t all = 0, mito = 0, unknown = 0;
  for (uint64_t j = lo; j < hi; ++j) {
    const uint32_t v = count(m.data[j]);
    const position g = position(m.indices[j]);
    unknown |= g >= size;
    const position k = std::min(g, size);
    all += v;
    mito += v & words[k];
  }
  if (unknown) f.index = true;
  row_sum = all;
  mt_sum = mito;
}

// For floats, a value below 2^31 in magnitude counts as its int32 truncation,
// which one conversion of the clamped value gives; a row holding any other
// value (rare in counts) is summed again by the full rule.
template <typename Value, typename Index>
inline void row_counts(const matrix<Value, Index>& m, const gene_select<Index>& mt, uint64_t lo,
                       uint64_t hi, uint32_t& row_sum, uint32_t& mt_sum, faults& f) {
  if constexpr (std::is_floating_point_v<Value>) {
    uint32_t large = 0;
    sum_row(m, mt, lo, hi, [&large](Value v) {
      large |= !(std::fabs(v) < Value(0x1p31));
      // max/min in this order turn NaN into -2^31; the upper bound is the
      // largest value of the type below 2^31.
      const Value clamped = std::min(std::nextafter(Value(0x1p31), Value(0)),
                                     std::max(Value(-0x1p31), v));
      return uint32_t(int32_t(clamped));
    }, row_sum, mt_sum, f);
    if (!large) return;
  }
  sum_row(m, mt, lo, hi, [](Value v) { return count_of(v); }, row_sum, mt_sum, f);
}

struct metrics_out {
  uint32_t* num_counts;
  uint32_t* num_genes_per_cell;
  float* mito_fraction;
};

// The pass kernels stay out of line: inlined into a binding, the compiler
// no longer vectorises their loops. One call per share costs nothing.
template <typename Value, typename Index>
[[gnu::noinline]] void metrics_rows(const matrix<Value, Index>& m, const gene_select<Index>& mt, uint32_t first,
                  uint32_t last, const metrics_out& out, faults& f) {
  for (uint32_t r = first; r < last; ++r) {
    uint64_t lo, hi;
    uint32_t row_sum = 0, mt_sum = 0, num_genes = 0;
    if (entries(m, r, lo, hi, f)) {
      row_counts(m, mt, lo, hi, row_sum, mt_sum, f);
      num_genes = uint32_t(hi - lo);
    }
    out.num_counts[r] = row_sum;
    out.num_genes_per_cell[r] = num_genes;
    out.mito_fraction[r] = fraction(mt_sum, row_sum);
  }
}

template <typename Value, typename Index>
[[gnu::noinline]] void mito_rows(const matrix<Value, Index>& m, const gene_select<Index>& mt, float max_mito_fraction,
               uint32_t first, uint32_t last, char* mito_mask, faults& f) {
  for (uint32_t r = first; r < last; ++r) {
    uint64_t lo, hi;
    uint32_t row_sum = 0, mt_sum = 0;
    if (entries(m, r, lo, hi, f)) row_counts(m, mt, lo, hi, row_sum, mt_sum, f);
    mito_mask[r] = passes(row_sum, mt_sum, max_mito_fraction);
  }
}

// How the MALAT1 kernels find the gene in a row.
enum class find { search, scan, check };

// Flags of the format check, cleared by any share that meets a violating pair.
struct format_faults {
  bool not_canonical = false;  // some pair does not strictly increase
  bool not_sorted = false;     // some pair decreases
};

// Lower-bound search over a row whose columns ascend. On an unsorted row it
// still never leaves the row, but may miss the gene.
template <typename Index>
inline char search_row(const Index* indices, uint64_t lo, uint64_t hi, Index MALAT1_index) {
  uint64_t pos = lo, count = hi - lo;
  while (count > 0) {
    const uint64_t half = count / 2;
    if (indices[pos + half] < MALAT1_index) {
      pos += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return pos < hi && indices[pos] == MALAT1_index;
}

// Reads the whole row, comparing every pair of neighbours as it goes.
template <typename Index>
inline char check_row(const Index* indices, uint64_t lo, uint64_t hi, Index MALAT1_index,
                      format_faults& fmt) {
  // Unsigned rather than bool accumulators, which the compiler vectorises.
  uint32_t found = indices[lo] == MALAT1_index, repeat_or_drop = 0, drop = 0;
  for (uint64_t j = lo + 1; j < hi; ++j) {
    const Index prev = indices[j - 1], next = indices[j];
    repeat_or_drop |= prev >= next;
    drop |= prev > next;
    found |= next == MALAT1_index;
  }
  fmt.not_canonical |= repeat_or_drop != 0;
  fmt.not_sorted |= drop != 0;
  return found != 0;
}

template <find Mode, typename Index>
[[gnu::noinline]] void malat1_rows(const matrix<void, Index>& m, Index MALAT1_index, uint32_t first, uint32_t last,
                 char* MALAT1_mask, faults& f, format_faults& fmt) {
  for (uint32_t r = first; r < last; ++r) {
    uint64_t lo, hi;
    char found = 0;
    if (entries(m, r, lo, hi, f)) {
      if constexpr (Mode == find::search) found = search_row(m.indices, lo, hi, MALAT1_index);
      else if constexpr (Mode == find::check) found = check_row(m.indices, lo, hi, MALAT1_index, fmt);
      else found = std::find(m.indices + lo, m.indices + hi, MALAT1_index) != m.indices + hi;
    }
    MALAT1_mask[r] = found;
  }
}

// ---------------------------------------------------------------------------
// CSC kernels: a cell's entries lie in every column, so each share scatters
// its columns into per-cell sums of its own (no atomics), and a second pass
// adds the shares' sums cell by cell.

// What a share adds up per cell besides the mitochondrial sums.
struct mask_sums {
  uint32_t row_sum;
};
struct metric_sums {
  uint32_t row_sum, num_genes;
};
template <typename Sums> constexpr bool counts_entries = std::is_same_v<Sums, metric_sums>;

// One share's per-cell sums. The mitochondrial sums sit apart: only the few
// mitochondrial columns touch them, so what every entry updates is one cache
// line in an array that stays within L2 for a few hundred thousand cells, and
// a share without mitochondrial columns has none.
template <typename Sums> struct share_sums {
  share_accumulators<Sums> cells;
  share_accumulators<uint32_t> mt_sums;  // made only by shares with mitochondrial columns
};

#if defined(__AVX2__)
// Eight counts of count_of in 32-bit lanes; false for a float block holding a
// magnitude of 2^31 or more (or NaN), which the packed conversion cannot take.
template <typename Value> inline bool block_counts(const Value* x, __m256i& c) {
  if constexpr (std::is_floating_point_v<Value>) {
    return truncated_between(x, Value(-0x1p31), Value(0x1p31), c);
  } else {
    c = low_words(x);
    return true;
  }
}

// Eight entries from j into the per-cell sums when every cell lies below
// limit (at most 2^31, so a negative 32-bit index fails the unsigned test);
// false, with nothing added, otherwise. The count and the entry tally of a
// cell are one 64-bit lane added as two 32-bit halves, so neither carries
// into the other.
template <typename Sums, typename Value, typename Index>
inline bool add_block(const Value* data, const Index* indices, __m256i last, Sums* cells) {
  const __m256i c = low_words(indices);
  if constexpr (sizeof(Index) == 8) {
    const __m256i high = _mm256_set1_epi64x(int64_t(0xffffffff00000000u));
    if (!_mm256_testz_si256(_mm256_or_si256(load256(indices), load256(indices + 4)), high))
      return false;
  }
  __m256i v;
  if (!block_counts(data, v) || _mm256_movemask_epi8(at_most(c, last)) != -1) return false;
  alignas(32) uint32_t cell[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(cell), c);
  if constexpr (counts_entries<Sums>) {
    static_assert(sizeof(Sums) == 8);
    const __m256i ones = _mm256_set1_epi32(1);
    alignas(32) uint64_t pair[8];  // lanes 0, 1, 4, 5, then 2, 3, 6, 7
    _mm256_store_si256(reinterpret_cast<__m256i*>(pair), _mm256_unpacklo_epi32(v, ones));
    _mm256_store_si256(reinterpret_cast<__m256i*>(pair + 4), _mm256_unpackhi_epi32(v, ones));
    constexpr int lane_of[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    for (int k = 0; k < 8; ++k) {
      Sums* slot = cells + cell[lane_of[k]];
      const __m128i sums = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(slot));
      const __m128i add = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pair + k));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(slot), _mm_add_epi32(sums, add));
    }
  } else {
    alignas(32) uint32_t count[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(count), v);
    for (int k = 0; k < 8; ++k) cells[cell[k]].row_sum += count[k];
  }
  return true;
}

// The blocks of entries [j, hi) that lie below limit, from j on; where they
// stop (at the first block that does not qualify). Mitochondrial columns
// never come here.
template <typename Sums, typename Value, typename Index>
inline uint64_t blocks_below(const matrix<Value, Index>& m, uint64_t j, uint64_t hi, uint64_t limit,
                             Sums* cells) {
  if (limit == 0 || limit > (uint64_t(1) << 31)) return j;
  const Value* const data = m.data;
  const Index* const indices = m.indices;
  const __m256i last = _mm256_set1_epi32(int(uint32_t(limit - 1)));
  for (; hi - j >= 8; j += 8)
    if (!add_block(data + j, indices + j, last, cells)) break;
  return j;
}
#endif

// Adds the entries [lo, hi) of one column; false if a cell index lies outside
// [0, num_cells) (that entry is skipped).
template <bool Mito, typename Sums, typename Value, typename Index>
inline bool scatter_column(const matrix<Value, Index>& m, uint64_t lo, uint64_t hi, Sums* cells,
                           uint32_t* mt_sums, uint64_t num_cells) {
  bool known_all = true;
  auto one = [&](uint64_t j) {
    const uint64_t c = widen(m.indices[j]);
    if (c >= num_cells) [[unlikely]] {
      known_all = false;
      return;
    }
    const uint32_t v = scalar_count_of(m.data[j]);
    cells[c].row_sum += v;
    if constexpr (counts_entries<Sums>) cells[c].num_genes += 1;
    if constexpr (Mito) mt_sums[c] += v;
  };
#if defined(__AVX2__)
  if constexpr (!Mito) {
    // A block that does not qualify goes one entry at a time, then the
    // blocks resume.
    while (hi - lo >= 8) {
      lo = blocks_below(m, lo, hi, num_cells, cells);
      if (hi - lo < 8) break;
      for (const uint64_t end = lo + 8; lo < end; ++lo) one(lo);
    }
  }
#endif
  for (uint64_t j = lo; j < hi; ++j) one(j);
  return known_all;
}

// Adds the entries from j on of one column while their cell lies below
// `limit` (at most num_cells, so no check is needed); where it stopped.
template <bool Mito, typename Sums, typename Value, typename Index>
inline uint64_t scatter_below(const matrix<Value, Index>& m, uint64_t j, uint64_t hi,
                              uint64_t limit, Sums* cells, uint32_t* mt_sums) {
#if defined(__AVX2__)
  if constexpr (!Mito) j = blocks_below(m, j, hi, limit, cells);
#endif
  for (; j < hi; ++j) {
    const uint64_t c = widen(m.indices[j]);
    if (c >= limit) break;
    const uint32_t v = scalar_count_of(m.data[j]);
    cells[c].row_sum += v;
    if constexpr (counts_entries<Sums>) cells[c].num_genes += 1;
    if constexpr (Mito) mt_sums[c] += v;
  }
  return j;
}

template <typename Value, typename Index>
inline void prefetch_run(const matrix<Value, Index>& m, uint64_t j) {
  constexpr int lines = 8;
  // Addresses, not pointers: the lines asked for may lie past the arrays,
  // which a prefetch may name but a pointer may not.
  const uintptr_t data = reinterpret_cast<uintptr_t>(m.data) + j * sizeof(Value);
  const uintptr_t indices = reinterpret_cast<uintptr_t>(m.indices) + j * sizeof(Index);
  for (int l = 0; l < lines; ++l) {
    __builtin_prefetch(reinterpret_cast<const void*>(data + 64 * l));
    __builtin_prefetch(reinterpret_cast<const void*>(indices + 64 * l));
  }
}

// A share's columns, a group at a time, in bands of cells: every column of the
// group adds its entries of one band before the next band starts, so the
// band's slice of the per-cell sums stays in L2 instead of every entry landing
// anywhere in a table of all cells. Columns in ascending cell order (the usual
// form) stop exactly at each band's end; any other order only stops earlier,
// and the last band, unbounded, takes whatever is left, invalid cells
// included. Each entry is added once and the sums are integers that wrap, so
// the results are those of one walk per column.
template <typename Sums, typename Value, typename Index>
[[gnu::noinline]] void scatter_columns(const matrix<Value, Index>& m,
                                       const unsigned char* mt_genes, uint32_t first,
                                       uint32_t last, Sums* cells, uint32_t* mt_sums,
                                       uint64_t num_cells, faults& f) {
  constexpr uint64_t band = (uint64_t(1) << 18) / sizeof(Sums);  // 256 KiB of sums
  constexpr uint32_t group = 256;
  uint64_t next[group], end[group];
  for (uint32_t g0 = first; g0 < last; g0 += group) {
    const uint32_t n = std::min(group, last - g0);
    for (uint32_t k = 0; k < n; ++k)
      if (!entries(m, g0 + k, next[k], end[k], f)) next[k] = end[k] = 0;
    for (uint64_t limit = band; limit < num_cells; limit += band)
      for (uint32_t k = 0; k < n; ++k) {
        // A band holds a short run of each column, too short for the
        // hardware prefetcher to pick up: the start of the run two columns on
        // is asked for ahead.
        if (k + 2 < n) prefetch_run(m, next[k + 2]);
        next[k] = mt_genes[g0 + k]
            ? scatter_below<true>(m, next[k], end[k], limit, cells, mt_sums)
            : scatter_below<false>(m, next[k], end[k], limit, cells, mt_sums);
      }
    for (uint32_t k = 0; k < n; ++k) {
      const bool known = mt_genes[g0 + k]
          ? scatter_column<true>(m, next[k], end[k], cells, mt_sums, num_cells)
          : scatter_column<false>(m, next[k], end[k], cells, mt_sums, num_cells);
      if (!known) f.index = true;
    }
  }
}

// Per-cell sums of a CSC matrix over the shares `thread_sums` was sized for
// (one share runs on the calling thread), handed to emit(c, row_sum, mt_sum, num_genes) cell by cell
// in contiguous blocks once every share has finished cleanly; false when a
// share failed (kept in `errors`) or met invalid input (in `found`), and then
// nothing is emitted. Touches no interpreter object but through `errors`.
template <typename Sums, typename Value, typename Index, typename Emit>
bool per_cell_sums(const matrix<Value, Index>& m, const unsigned char* mt_genes,
                   uint64_t num_cells, share_sums<Sums>& thread_sums,
                   region_error& errors, shared_faults& found, Emit&& emit) {
  const uint32_t S = thread_sums.cells.shares();
  run_shares(S, [&](uint32_t thread_index) {
    const thread_range col_range =
        S == 1 ? thread_range{0, m.major}
               : bound::get_thread_offset<Index>(view<const Index>{m.indptr, size_t(m.major) + 1},
                                                 thread_index, S);
    const bool has_mito = std::any_of(mt_genes + col_range.start, mt_genes + col_range.end,
                                      [](unsigned char b) { return b != 0; });
    // Zero-filled by the share itself, so its pages are first touched where
    // they are used.
    Sums* cells = thread_sums.cells.share(thread_index, errors);
    uint32_t* mt_sums =
        cells && has_mito ? thread_sums.mt_sums.share(thread_index, errors) : nullptr;
    if (!cells || (has_mito && !mt_sums)) return;
    faults f;
    scatter_columns(m, mt_genes, col_range.start, col_range.end, cells, mt_sums, num_cells, f);
    found.publish(f);
  });
  if (errors.failed() || found.any()) return false;
  if (num_cells == 0) return true;
  // Integer sums: the order of the shares does not matter.
  std::vector<const Sums*> cells;
  std::vector<const uint32_t*> mt_sums;
  if (!errors.guard([&] {
        cells = thread_sums.cells.made(merge_order::ascending);
        mt_sums = thread_sums.mt_sums.made(merge_order::ascending);
      }))
    return false;
  run_blocks(num_cells, S, [&](uint64_t lo, uint64_t hi) {
    for (uint64_t c = lo; c < hi; ++c) {
      uint32_t row_sum = 0, mt_sum = 0, num_genes = 0;
      for (const Sums* part : cells) {
        row_sum += part[c].row_sum;
        if constexpr (counts_entries<Sums>) num_genes += part[c].num_genes;
      }
      for (const uint32_t* part : mt_sums) mt_sum += part[c];
      emit(c, row_sum, mt_sum, num_genes);
    }
  });
  return true;
}

// ---------------------------------------------------------------------------
// Bindings: bind and convert the arguments in parameter order, check lengths
// once, run the kernel, then fill the outputs from its scratch.

constexpr auto metrics_csr_sig =
    make_signature("cellcheck_metrics_csr", "data", "indices", "indptr", "mt_genes", "num_counts",
                   "num_genes_per_cell", "mito_fraction", "num_threads");
constexpr auto metrics_csc_sig =
    make_signature("cellcheck_metrics_csc", "data", "indices", "indptr", "mt_genes", "num_counts",
                   "num_genes_per_cell", "mito_fraction", "num_threads");
constexpr auto mito_csr_sig = make_signature("mito_mask_csr", "data", "indices", "indptr", "mt_genes",
                                             "max_mito_fraction", "mito_mask", "num_threads");
constexpr auto mito_csc_sig = make_signature("mito_mask_csc", "data", "indices", "indptr", "mt_genes",
                                             "max_mito_fraction", "mito_mask", "num_threads");
constexpr auto malat1_search_sig = make_signature("malat1_mask_csr", "indices", "indptr",
                                                  "MALAT1_index", "MALAT1_mask", "num_threads");
constexpr auto malat1_check_sig = make_signature("malat1_mask_csr_check", "indices", "indptr",
                                                 "MALAT1_index", "MALAT1_mask", "num_threads");
constexpr auto malat1_scan_sig = make_signature("malat1_mask_csr_scan", "indices", "indptr",
                                                "MALAT1_index", "MALAT1_mask", "num_threads");

constexpr const char* offset_message = "indptr holds an offset outside [0, indptr[-1]]";

// indptr of a compressed matrix: at least one entry, its last within data and
// indices, and fewer than 2^32 major positions (rows or columns).
template <typename Index>
bool check_indptr(const array<const Index>& indptr, size_t data_size, size_t indices_size,
                  uint32_t& major) {
  if (!check_compressed(indptr, data_size, indices_size)) return false;
  if (indptr.size() - 1 > UINT32_MAX) {
    PyErr_SetString(PyExc_ValueError, "indptr holds 2^32 or more rows or columns");
    return false;
  }
  major = uint32_t(indptr.size() - 1);
  return true;
}

template <typename Value, typename Index>
matrix<Value, Index> matrix_of(const Value* data, const array<const Index>& indices,
                               const array<const Index>& indptr, uint32_t major) {
  return {data, indices.data(), indptr.data(), major, widen(indptr[major])};
}

// With the interpreter lock held, after a pass: the ValueError for the
// invalid input it met, if any.
inline bool raise_faults(const shared_faults& found, const char* index_message) {
  if (found.offset.is_set()) {
    PyErr_SetString(PyExc_ValueError, offset_message);
    return false;
  }
  if (found.index.is_set()) {
    PyErr_SetString(PyExc_ValueError, index_message);
    return false;
  }
  return true;
}

// Releases the interpreter lock for a parallel run (T >= 2) and keeps it for
// a serial one.
template <typename Value, typename Index>
PyObject* metrics_csr(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const auto& sig = metrics_csr_sig;
  array<const Value> data;
  array<const Index> indices, indptr;
  array<char> mt_genes;
  array<uint32_t> num_counts, num_genes_per_cell;
  array<float> mito_fraction;
  uint32_t num_threads, num_cells;
  if (!bind(sig, args, nargsf, kwnames,
            data, indices, indptr, mt_genes, num_counts, num_genes_per_cell, mito_fraction,
            num_threads))
    return nullptr;
  if (!check_indptr(indptr, data.size(), indices.size(), num_cells) ||
      !holds(num_counts, num_cells, "num_counts", "len(indptr) - 1") ||
      !holds(num_genes_per_cell, num_cells, "num_genes_per_cell", "len(indptr) - 1") ||
      !holds(mito_fraction, num_cells, "mito_fraction", "len(indptr) - 1"))
    return nullptr;
  const auto m = matrix_of(data.data(), indices, indptr, num_cells);
  gene_select<Index> mt;
  if (!mt.build(mt_genes)) return nullptr;
  const uint32_t T = std::min(num_threads, num_cells);
  auto row_sums = scratch<uint32_t>(num_cells), entry_counts = scratch<uint32_t>(num_cells);
  auto fractions = scratch<float>(num_cells);
  if (!row_sums || !entry_counts || !fractions) return nullptr;
  const metrics_out out{row_sums.get(), entry_counts.get(), fractions.get()};
  shared_faults found;
  {
    nogil unlocked(T >= 2);
    run_rows(m.indptr, num_cells, T, [&](uint32_t first, uint32_t last) {
      faults f;
      metrics_rows(m, mt, first, last, out, f);
      found.publish(f);
    });
    if (!found.any())
      run_blocks(num_cells, T, [&](uint64_t lo, uint64_t hi) {
        copy_block(out.num_counts, num_counts.data(), lo, hi);
        copy_block(out.num_genes_per_cell, num_genes_per_cell.data(), lo, hi);
        copy_block(out.mito_fraction, mito_fraction.data(), lo, hi);
      });
  }
  if (!raise_faults(found, "indices holds a gene index outside [0, len(mt_genes))"))
    return nullptr;
  Py_RETURN_NONE;
}

template <typename Value, typename Index>
PyObject* mito_mask_csr(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const auto& sig = mito_csr_sig;
  array<const Value> data;
  array<const Index> indices, indptr;
  array<char> mt_genes, mito_mask;
  float max_mito_fraction;
  uint32_t num_threads, num_cells;
  if (!bind(sig, args, nargsf, kwnames,
            data, indices, indptr, mt_genes, max_mito_fraction, mito_mask, num_threads))
    return nullptr;
  if (!check_indptr(indptr, data.size(), indices.size(), num_cells) ||
      !holds(mito_mask, num_cells, "mito_mask", "len(indptr) - 1"))
    return nullptr;
  const auto m = matrix_of(data.data(), indices, indptr, num_cells);
  gene_select<Index> mt;
  if (!mt.build(mt_genes)) return nullptr;
  const uint32_t T = std::min(num_threads, num_cells);
  auto mask = scratch<char>(num_cells);
  if (!mask) return nullptr;
  shared_faults found;
  {
    nogil unlocked(T >= 2);
    run_rows(m.indptr, num_cells, T, [&](uint32_t first, uint32_t last) {
      faults f;
      mito_rows(m, mt, max_mito_fraction, first, last, mask.get(), f);
      found.publish(f);
    });
    if (!found.any())
      run_blocks(num_cells, T, [&](uint64_t lo, uint64_t hi) {
        copy_block(mask.get(), mito_mask.data(), lo, hi);
      });
  }
  if (!raise_faults(found, "indices holds a gene index outside [0, len(mt_genes))"))
    return nullptr;
  Py_RETURN_NONE;
}

// Per-thread sums of the CSC kernels, one table per share (T <= 1: one),
// sized while the interpreter lock is held so that a failure raises at once.
template <typename Sums>
bool size_shares(share_sums<Sums>& thread_sums, uint32_t T, uint64_t num_cells) {
  const uint32_t S = std::max<uint32_t>(T, 1);
  if (thread_sums.cells.reserve(S, num_cells) && thread_sums.mt_sums.reserve(S, num_cells))
    return true;
  PyErr_NoMemory();
  return false;
}

template <typename Value, typename Index>
PyObject* metrics_csc(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const auto& sig = metrics_csc_sig;
  array<const Value> data;
  array<const Index> indices, indptr;
  array<char> mt_genes;
  array<uint32_t> num_counts, num_genes_per_cell;
  array<float> mito_fraction;
  uint32_t num_threads, num_genes;
  if (!bind(sig, args, nargsf, kwnames,
            data, indices, indptr, mt_genes, num_counts, num_genes_per_cell, mito_fraction,
            num_threads))
    return nullptr;
  const uint64_t num_cells = num_counts.size();
  if (!check_indptr(indptr, data.size(), indices.size(), num_genes) ||
      !holds(mt_genes, num_genes, "mt_genes", "len(indptr) - 1") ||
      !holds(num_genes_per_cell, num_cells, "num_genes_per_cell", "num_counts") ||
      !holds(mito_fraction, num_cells, "mito_fraction", "num_counts"))
    return nullptr;
  const auto m = matrix_of(data.data(), indices, indptr, num_genes);
  const auto* mt = reinterpret_cast<const unsigned char*>(mt_genes.data());
  const uint32_t T = std::min(num_threads, num_genes);
  share_sums<metric_sums> thread_sums;
  if (!size_shares(thread_sums, T, num_cells)) return nullptr;
  region_error errors;
  shared_faults found;
  bool clean;
  {
    nogil unlocked(T >= 2);
    clean = per_cell_sums(m, mt, num_cells, thread_sums, errors, found,
                          [&](uint64_t c, uint32_t row_sum, uint32_t mt_sum, uint32_t num_genes) {
                            num_counts[c] = row_sum;
                            num_genes_per_cell[c] = num_genes;
                            mito_fraction[c] = fraction(mt_sum, row_sum);
                          });
  }
  if (!clean) {
    if (!errors.take())
      raise_faults(found, "indices holds a cell index outside [0, len(num_counts))");
    return nullptr;
  }
  // The serial form counts into the whole of num_genes_per_cell, so entries
  // past the cells end up 0 there.
  if (T <= 1 && num_cells > 0)
    std::fill(num_genes_per_cell.data() + num_cells,
              num_genes_per_cell.data() + num_genes_per_cell.size(), 0u);
  Py_RETURN_NONE;
}

template <typename Value, typename Index>
PyObject* mito_mask_csc(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const auto& sig = mito_csc_sig;
  array<const Value> data;
  array<const Index> indices, indptr;
  array<char> mt_genes, mito_mask;
  float max_mito_fraction;
  uint32_t num_threads, num_genes;
  if (!bind(sig, args, nargsf, kwnames,
            data, indices, indptr, mt_genes, max_mito_fraction, mito_mask, num_threads))
    return nullptr;
  const uint64_t num_cells = mito_mask.size();
  if (!check_indptr(indptr, data.size(), indices.size(), num_genes) ||
      !holds(mt_genes, num_genes, "mt_genes", "len(indptr) - 1"))
    return nullptr;
  const auto m = matrix_of(data.data(), indices, indptr, num_genes);
  const auto* mt = reinterpret_cast<const unsigned char*>(mt_genes.data());
  const uint32_t T = std::min(num_threads, num_genes);
  share_sums<mask_sums> thread_sums;
  if (!size_shares(thread_sums, T, num_cells)) return nullptr;
  region_error errors;
  shared_faults found;
  bool clean;
  {
    nogil unlocked(T >= 2);
    clean = per_cell_sums(m, mt, num_cells, thread_sums, errors, found,
                          [&](uint64_t c, uint32_t row_sum, uint32_t mt_sum, uint32_t) {
                            mito_mask[c] = passes(row_sum, mt_sum, max_mito_fraction);
                          });
  }
  if (!clean) {
    if (!errors.take())
      raise_faults(found, "indices holds a cell index outside [0, len(mito_mask))");
    return nullptr;
  }
  Py_RETURN_NONE;
}

template <find Mode, typename Index>
PyObject* malat1_mask(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const auto& sig = Mode == find::search ? malat1_search_sig
                    : Mode == find::scan ? malat1_scan_sig
                                         : malat1_check_sig;
  array<const Index> indices, indptr;
  Index MALAT1_index;
  array<char> MALAT1_mask;
  uint32_t num_threads, num_cells;
  if (!bind(sig, args, nargsf, kwnames,
            indices, indptr, MALAT1_index, MALAT1_mask, num_threads))
    return nullptr;
  if (!check_indptr(indptr, no_array, indices.size(), num_cells) ||
      !holds(MALAT1_mask, num_cells, "MALAT1_mask", "len(indptr) - 1"))
    return nullptr;
  const auto m = matrix_of<void>(nullptr, indices, indptr, num_cells);
  const uint32_t T = std::min(num_threads, num_cells);
  auto mask = scratch<char>(num_cells);
  if (!mask) return nullptr;
  shared_faults found;
  // Cleared flags of the format check, published once per share.
  shared_flag not_canonical, not_sorted;
  {
    nogil unlocked(T >= 2);
    run_rows(m.indptr, num_cells, T, [&](uint32_t first, uint32_t last) {
      faults f;
      format_faults fmt;
      malat1_rows<Mode>(m, MALAT1_index, first, last, mask.get(), f, fmt);
      found.publish(f);
      if (fmt.not_canonical) not_canonical.set();
      if (fmt.not_sorted) not_sorted.set();
    });
    if (!found.any())
      run_blocks(num_cells, T, [&](uint64_t lo, uint64_t hi) {
        copy_block(mask.get(), MALAT1_mask.data(), lo, hi);
      });
  }
  if (!raise_faults(found, "")) return nullptr;
  if constexpr (Mode == find::check) {
    PyObject* result = PyTuple_Pack(2, not_canonical.is_set() ? Py_False : Py_True,
                                    not_sorted.is_set() ? Py_False : Py_True);
    return result;
  } else {
    Py_RETURN_NONE;
  }
}

// ---------------------------------------------------------------------------
// Start-up.

bool exec(PyObject* module) {
  if (!bind_kernelkit({request("get_thread_offset_int32", bound::get_thread_offset_int32),
                       request("get_thread_offset_int64", bound::get_thread_offset_int64)}))
    return false;
  // Variants for every value type (slowest) and index type; `data` and
  // `indices` choose.
  const std::array<probe_decl, 2> by_data_and_indices{probe_decl{0}, probe_decl{1}};
  const std::array<probe_decl, 1> by_indices{probe_decl{0}};
  return add_generic<index_types>(
             module, malat1_search_sig, by_indices,
             []<typename Index>() -> impl_t { return &malat1_mask<find::search, Index>; }) &&
         add_generic<index_types>(
             module, malat1_check_sig, by_indices,
             []<typename Index>() -> impl_t { return &malat1_mask<find::check, Index>; }) &&
         add_generic<index_types>(
             module, malat1_scan_sig, by_indices,
             []<typename Index>() -> impl_t { return &malat1_mask<find::scan, Index>; }) &&
         add_generic<value_types, index_types>(
             module, mito_csr_sig, by_data_and_indices,
             []<typename Value, typename Index>() -> impl_t { return &mito_mask_csr<Value, Index>; }) &&
         add_generic<value_types, index_types>(
             module, mito_csc_sig, by_data_and_indices,
             []<typename Value, typename Index>() -> impl_t { return &mito_mask_csc<Value, Index>; }) &&
         add_generic<value_types, index_types>(
             module, metrics_csr_sig, by_data_and_indices,
             []<typename Value, typename Index>() -> impl_t { return &metrics_csr<Value, Index>; }) &&
         add_generic<value_types, index_types>(
             module, metrics_csc_sig, by_data_and_indices,
             []<typename Value, typename Index>() -> impl_t { return &metrics_csc<Value, Index>; });
}

}  // namespace
}  // namespace sorvel::cellcheck

PyMODINIT_FUNC PyInit_cellcheck() { return sorvel::module_init("cellcheck", sorvel::cellcheck::exec); }
