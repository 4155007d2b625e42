// libscale: trimmed-mean-of-M-values (TMM) scaling of pseudobulk samples.
//
// Each sample (a row of a dense samples x genes count matrix) is compared with
// one reference row: among the genes counted in both whose average log
// expression passes a cutoff, the log ratios and the average expressions are
// ranked, both ends of both rankings are trimmed, and the sample's factor is
// two to the inverse-variance weighted mean of the remaining log ratios. The
// factors are then rescaled to a geometric mean of 1 and multiplied by the
// library sizes.
//
// All arithmetic is float32 in one fixed order per sample, so a factor does
// not depend on the thread that computes it or on the thread count. The 24
// variants differ only in how counts and library sizes are read: library
// sizes are converted to float32 once, at the entry, and the count rules are
// one policy over the count type (count_rule).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/parallel.hpp"
#include "core/startup.hpp"

namespace sorvel::libscale {
namespace {

// ---------------------------------------------------------------------------
// Counts.

// What differs between count types. A count is zero when it equals 0 (for
// floats also -0 and NaN), tested in its own type before any conversion; it
// enters the arithmetic rounded to the nearest float32. The variance of a gene
// is summed as 1/c + 1/r - t for int32 and float64 counts and as
// (1/c - t) + 1/r for the others: both orders are part of the results the
// variants have always given.
template <typename Count> struct count_rule {
  static_assert(std::is_same_v<Count, int32_t> || std::is_same_v<Count, uint32_t> ||
                std::is_same_v<Count, int64_t> || std::is_same_v<Count, uint64_t> ||
                std::is_same_v<Count, float> || std::is_same_v<Count, double>);

  static bool is_zero(Count x) {
    if constexpr (std::is_floating_point_v<Count>) return !(x < 0 || x > 0);
    else return x == 0;
  }
  // Integer and float64 conversions round to nearest (x86-64 converts 64-bit
  // unsigned values of 2^63 and above correctly too).
  static float to_float(Count x) { return float(x); }

  static constexpr bool reference_last =
      !(std::is_same_v<Count, int32_t> || std::is_same_v<Count, double>);
  static float variance(float count, float ref_count, float total_inverse_library_size) {
    if constexpr (reference_last)
      return (1.0f / count - total_inverse_library_size) + 1.0f / ref_count;
    else
      return 1.0f / count + 1.0f / ref_count - total_inverse_library_size;
  }
};

// ---------------------------------------------------------------------------
// Ranking.

// An unsigned key whose order agrees with < on numbers (-0 and +0 adjacent)
// and puts every NaN last: a plain < is no order once NaN is present, and a
// sort needs one.
inline uint32_t order_key(float v) {
  if (v != v) return UINT32_MAX;
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

// Sorts n items (key << 32 | position) by key into `items` or `spare` and
// returns the one that holds them: three counting passes over 11, 11 and 10
// bits of the key, a pass skipped when every key has the same digit. Short
// lists take a comparison sort instead.
inline const uint64_t* sort_items(uint64_t* items, uint64_t* spare, uint32_t n) {
  if (n < 512) {
    std::sort(items, items + n);
    return items;
  }
  constexpr int bits[3] = {11, 11, 10};
  uint32_t count[3][2048] = {};
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t key = uint32_t(items[i] >> 32);
    ++count[0][key & 2047];
    ++count[1][(key >> 11) & 2047];
    ++count[2][key >> 22];
  }
  uint64_t* from = items;
  uint64_t* to = spare;
  int shift = 32;
  for (int pass = 0; pass < 3; ++pass) {
    uint32_t* c = count[pass];
    const int digits = 1 << bits[pass];
    const uint32_t first = uint32_t((from[0] >> shift) & uint64_t(digits - 1));
    if (c[first] != n) {
      uint32_t total = 0;
      for (int d = 0; d < digits; ++d) {
        const uint32_t here = c[d];
        c[d] = total;
        total += here;
      }
      for (uint32_t i = 0; i < n; ++i) {
        const uint64_t item = from[i];
        to[c[(item >> shift) & uint64_t(digits - 1)]++] = item;
      }
      std::swap(from, to);
    }
    shift += bits[pass];
  }
  return from;
}

// One-based ranks of values[0 .. n - 1], tied values sharing the mean of the
// places they span: ranks[k] = (start + end + 1) / 2 for the run of sorted
// places [start, end) that holds value k. A run takes in every next value that
// is neither less nor greater than its first one, so NaN (sorted last) joins
// the run before it. `items` has room for 2n entries. n >= 1.
inline void rankdata(const float* values, float* ranks, uint32_t n, uint64_t* items) {
  for (uint32_t i = 0; i < n; ++i) items[i] = uint64_t(order_key(values[i])) << 32 | i;
  const uint64_t* sorted = sort_items(items, items + n, n);
  // Keys stand for the values: equal numbers have equal keys, except -0
  // whose run +0 joins, and NaN has the last key.
  constexpr uint32_t minus_zero = 0x7fffffffu, plus_zero = 0x80000000u, nan = UINT32_MAX;
  uint32_t start = 0;
  while (start < n) {
    const uint32_t first = uint32_t(sorted[start] >> 32);
    const uint32_t also = first == minus_zero ? plus_zero : first;
    uint32_t end = start + 1;
    while (end < n) {
      const uint32_t key = uint32_t(sorted[end] >> 32);
      if (key != first && key != also && key != nan) break;
      ++end;
    }
    // In 64 bits: start + end + 1 would wrap at 2^32 in 32.
    const float rank = float(uint64_t(start) + end + 1) * 0.5f;
    for (uint32_t k = start; k < end; ++k) ranks[uint32_t(sorted[k])] = rank;
    start = end;
  }
}

// A trim bound: the product truncated toward zero to int64, low 32 bits; 0
// where the product has no int64 value (NaN, magnitude 2^63 or more).
inline uint32_t trim_bound(float product) {
  if (!(std::fabs(product) < 0x1p63f)) return 0;
  return uint32_t(int64_t(product));
}

// ---------------------------------------------------------------------------
// The factor of one sample.

// What every sample reads and nothing writes while factors are computed.
template <typename Count> struct reference {
  const Count* X;
  uint32_t num_genes;
  const Count* ref_row;
  const uint32_t* ref_genes;  // genes whose reference count is not zero, ascending
  uint32_t num_ref_genes;
  const float* log_normalized_X_ref;
  const float* inverse_relative_library_size;
  const float* library_size;  // as float32
  float inverse_ref_library_size;
  float logratio_trim, sum_trim, A_cutoff;
};

// One worker's scratch, sized once and reused for each of its samples:
// position k holds the k-th kept gene of the sample at hand.
template <typename Count> struct scratch {
  std::vector<float> logR, absE, logR_rank, absE_rank;
  std::vector<Count> counts, ref_counts;
  std::vector<uint64_t> items;  // the ranking's sort, twice num_genes

  static constexpr uint64_t bytes_per_gene = 4 * sizeof(float) + 2 * sizeof(Count) + 2 * 8;

  void size(uint32_t num_genes) {
    logR.resize(num_genes);
    absE.resize(num_genes);
    logR_rank.resize(num_genes);
    absE_rank.resize(num_genes);
    counts.resize(num_genes);
    ref_counts.resize(num_genes);
    items.resize(2 * size_t(num_genes));
  }
};

template <typename Count>
float tmm_factor(const reference<Count>& in, uint32_t i, scratch<Count>& s) {
  using rule = count_rule<Count>;
  const float inverse_library_size = 1.0f / in.library_size[i];
  const float inverse_relative_library_size_i = in.inverse_relative_library_size[i];
  const Count* row = in.X + size_t(i) * in.num_genes;
  const float A_cutoff = in.A_cutoff;
  float* const logR = s.logR.data();
  float* const absE = s.absE.data();
  Count* const counts = s.counts.data();
  Count* const ref_counts = s.ref_counts.data();

  // Kept genes, packed in gene order.
  uint32_t n = 0;
  bool large_enough_logR = false;
  for (uint32_t k = 0; k < in.num_ref_genes; ++k) {
    const uint32_t g = in.ref_genes[k];
    const Count count = row[g];
    if (rule::is_zero(count)) continue;
    const float c = rule::to_float(count);
    const float absE_ = (log2f(inverse_library_size * c) + in.log_normalized_X_ref[g]) * 0.5f;
    if (!(absE_ > A_cutoff)) continue;
    const Count ref_count = in.ref_row[g];
    const float logR_ = log2f((c * inverse_relative_library_size_i) / rule::to_float(ref_count));
    logR[n] = logR_;
    absE[n] = absE_;
    counts[n] = count;
    ref_counts[n] = ref_count;
    ++n;
    large_enough_logR |= std::fabs(logR_) >= 1e-6f;
  }
  if (!large_enough_logR) return 1.0f;

  float* const logR_rank = s.logR_rank.data();
  float* const absE_rank = s.absE_rank.data();
  rankdata(logR, logR_rank, n, s.items.data());
  rankdata(absE, absE_rank, n, s.items.data());

  const uint32_t loL = trim_bound(in.logratio_trim * float(n)), hiL = n - loL;
  const uint32_t loS = trim_bound(float(n) * in.sum_trim), hiS = n - loS;
  const float lo_logR = float(loL + 1), hi_logR = float(hiL);
  const float lo_absE = float(loS + 1), hi_absE = float(hiS);
  const float total_inverse_library_size = inverse_library_size + in.inverse_ref_library_size;
  float weighted_sum = 0.0f, total_weight = 0.0f;
  for (uint32_t l = 0; l < n; ++l) {
    if (!(lo_logR <= logR_rank[l] && logR_rank[l] <= hi_logR && lo_absE <= absE_rank[l] &&
          absE_rank[l] <= hi_absE))
      continue;
    const float variance = rule::variance(rule::to_float(counts[l]), rule::to_float(ref_counts[l]),
                                          total_inverse_library_size);
    const float weight = 1.0f / variance;
    weighted_sum += logR[l] * weight;
    total_weight += weight;
  }
  if (total_weight == 0.0f || total_weight != total_weight) return 1.0f;
  // A weighted mean without a finite value (an infinite weight from a variance
  // of exactly 0, a NaN log ratio) is as undefined as no weight at all.
  const float mean = weighted_sum / total_weight;
  if (!std::isfinite(mean)) return 1.0f;
  return exp2f(mean);
}

// ---------------------------------------------------------------------------
// All samples.

// Computes the factors of every sample into libscale, rescales them to a
// geometric mean of 1 and multiplies them by the library sizes. With T below 2
// it runs on the calling thread with the lock held; otherwise the samples are
// split into T contiguous ranges, one per share, with the lock released.
// Returns null with the interpreter's exception set on failure.
template <typename Count>
PyObject* scale_libraries(const Count* X, uint32_t num_samples, uint32_t num_genes,
                          uint32_t ref_sample, float logratio_trim, float sum_trim, float A_cutoff,
                          const std::vector<float>& library_size, float* libscale,
                          uint32_t num_threads) {
  using rule = count_rule<Count>;
  const uint32_t T = std::min(num_samples, num_threads);
  // Shares make their scratch when they start and free it when they end, so
  // at most one set per thread of the team exists at a time.
  const uint64_t workers = T <= 1 ? 1 : team_request(T);
  if (!scratch_fits(num_samples, sizeof(float)) || !scratch_fits(num_genes, 2 * sizeof(float)) ||
      !scratch_fits(workers * num_genes, scratch<Count>::bytes_per_gene))
    return nullptr;
  std::vector<float> inverse_relative_library_size, log_normalized_X_ref;
  std::vector<uint32_t> ref_genes;
  if (!allocated([&] {
        inverse_relative_library_size.resize(num_samples);
        log_normalized_X_ref.resize(num_genes);
        ref_genes.reserve(num_genes);
      }))
    return nullptr;

  const Count* ref_row = X + size_t(ref_sample) * num_genes;
  const float ref_library_size = library_size[ref_sample];
  for (uint32_t s = 0; s < num_samples; ++s)
    inverse_relative_library_size[s] = ref_library_size / library_size[s];
  const float inverse_ref_library_size = 1.0f / ref_library_size;
  for (uint32_t g = 0; g < num_genes; ++g) {
    log_normalized_X_ref[g] = log2f(rule::to_float(ref_row[g]) * inverse_ref_library_size);
    if (!rule::is_zero(ref_row[g])) ref_genes.push_back(g);
  }
  const reference<Count> in{X, num_genes, ref_row, ref_genes.data(), uint32_t(ref_genes.size()),
                            log_normalized_X_ref.data(), inverse_relative_library_size.data(),
                            library_size.data(), inverse_ref_library_size, logratio_trim,
                            sum_trim, A_cutoff};

  if (T <= 1) {
    scratch<Count> s;
    if (!allocated([&] { s.size(num_genes); })) return nullptr;
    for (uint32_t i = 0; i < num_samples; ++i) libscale[i] = tmm_factor(in, i, s);
  } else {
    region_error errors;
    {
      nogil unlocked;
      run_shares(T, [&](uint32_t t) {
        // Each share makes its own scratch, so a smaller team holds fewer sets.
        scratch<Count> s;
        if (!errors.guard([&] { s.size(num_genes); })) return;
        const uint32_t start = uint32_t(uint64_t(num_samples) * t / T);
        const uint32_t end = t == T - 1 ? num_samples : uint32_t(uint64_t(num_samples) * (t + 1) / T);
        for (uint32_t i = start; i < end; ++i) libscale[i] = tmm_factor(in, i, s);
      });
    }
    if (errors.take()) return nullptr;
  }

  float sum_of_logs = 0.0f;
  for (uint32_t s = 0; s < num_samples; ++s) sum_of_logs += logf(libscale[s]);
  const float scale = expf(-sum_of_logs / float(num_samples));
  for (uint32_t s = 0; s < num_samples; ++s) libscale[s] = libscale[s] * scale;
  for (uint32_t s = 0; s < num_samples; ++s) libscale[s] = library_size[s] * libscale[s];
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Binding.

constexpr auto calc_libscale_sig =
    make_signature("calc_libscale", "X", "logratio_trim", "sum_trim", "A_cutoff", "ref_sample",
                   "libscale", "library_size", "num_threads");

inline bool valid_trim(float trim) { return trim >= 0.0f && trim < 0.5f; }

template <typename Count, typename Size>
PyObject* calc_libscale(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  array<const Count, 2> X;
  float logratio_trim, sum_trim, A_cutoff;
  uint32_t ref_sample, num_threads;
  array<float> libscale;
  array<Size> library_size;  // only read, but bound writable as every caller expects
  if (!bind(calc_libscale_sig, args, nargsf, kwnames,
            X, logratio_trim, sum_trim, A_cutoff, ref_sample, libscale, library_size, num_threads))
    return nullptr;

  if (X.shape(0) > UINT32_MAX || X.shape(1) > UINT32_MAX)
    return value_error("X must have fewer than 2**32 rows and columns");
  const uint32_t num_samples = uint32_t(X.shape(0)), num_genes = uint32_t(X.shape(1));
  if (num_samples == 0 || num_genes == 0)
    return value_error("Cannot create threadpar.array from NULL pointer");
  if (!valid_trim(logratio_trim)) return value_error("logratio_trim must lie in [0, 0.5)");
  if (!valid_trim(sum_trim)) return value_error("sum_trim must lie in [0, 0.5)");
  if (ref_sample >= num_samples) return value_error("ref_sample must be below X.shape[0]");
  if (!holds(libscale, num_samples, "libscale", "X.shape[0]") ||
      !holds(library_size, num_samples, "library_size", "X.shape[0]"))
    return nullptr;

  // Every use of a library size sees the same float32, so it is converted once.
  std::vector<float> sizes;
  if (!scratch_fits(num_samples, sizeof(float))) return nullptr;
  if (!allocated([&] { sizes.resize(num_samples); })) return nullptr;
  for (uint32_t s = 0; s < num_samples; ++s) sizes[s] = float(library_size[s]);
  return scale_libraries(X.data(), num_samples, num_genes, ref_sample, logratio_trim, sum_trim,
                         A_cutoff, sizes, libscale.data(), num_threads);
}

// ---------------------------------------------------------------------------
// Start-up.

// "calc_libscale[const int[:, ::1],long long[::1]]"
struct libscale_qualname {
  template <typename Count, typename Size> std::string operator()(const char* name) const {
    return std::string(name) + "[" + c_type_name<const Count>() + "[:, ::1]," +
           c_type_name<Size>() + "[::1]]";
  }
};

bool exec(PyObject* module) {
  const bool ok = add_generic<value_types, wide_and_float_types>(
      module, calc_libscale_sig, {probe_decl{0, 2}, probe_decl{6, 1}},
      []<typename Count, typename Size>() -> impl_t { return &calc_libscale<Count, Size>; },
      libscale_qualname{});
  return ok && add_test_table(module);
}

}  // namespace
}  // namespace sorvel::libscale

PyMODINIT_FUNC PyInit_libscale() { return sorvel::module_init("libscale", sorvel::libscale::exec); }
