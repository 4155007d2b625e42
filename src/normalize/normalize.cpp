// normalize: per-cell totals and log1p-normalized values of a sparse count
// matrix, by three scaling methods (a fixed 10000 per cell, the mean total of
// the selected cells, and the mean total followed by a rescaling of each
// cell's log values to their mean sum).
//
// Every result is fixed by the inputs alone: totals are wrapping uint64 sums
// and every float32 sum runs in one fixed order, so any thread count gives the
// same bits.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/natives.hpp"
#include "core/parallel.hpp"
#include "core/startup.hpp"

namespace sorvel::normalize {
namespace {

// ---------------------------------------------------------------------------
// Arithmetic shared by both layouts.

// A stored value as the unsigned 64-bit count that enters its cell's total.
// Signed integers wrap (a negative value subtracts); floating values truncate
// toward zero, negative ones modulo 2^64 like the signed integers, and values
// no integer of 64 bits holds (NaN, infinities, beyond [-2^63, 2^64)) count
// as 2^63. Those cases are spelled out: a plain conversion leaves them undefined.
template <typename Value> inline uint64_t count(Value v) {
  if constexpr (std::is_floating_point_v<Value>) {
    constexpr Value two63 = Value(0x1p63), two64 = Value(0x1p64);
    if (v >= -two63 && v < two63) return uint64_t(int64_t(v));
    if (v >= two63 && v < two64) return uint64_t(int64_t(v - two63)) + (uint64_t(1) << 63);
    return uint64_t(1) << 63;
  } else if constexpr (std::is_signed_v<Value>) {
    return uint64_t(int64_t(v));
  } else {
    return uint64_t(v);
  }
}

// A stored value as the float32 that is scaled: the nearest float32 (the
// conversions of every type round to nearest, uint64 included).
template <typename Value> inline float operand(Value v) { return float(v); }

// log1p in float32 without branches or calls, so value loops vectorise: the
// reduction and polynomial of the usual single-precision log1p with every range
// branch removed and the rounding correction always formed. Its bits are part
// of the results; the build forbids contracting the multiply-adds.
inline float fast_log1pf(float x) {
  constexpr float A1 = std::bit_cast<float>(0x3F2AAAAAu);
  constexpr float A2 = std::bit_cast<float>(0x3ECCCE13u);
  constexpr float A3 = std::bit_cast<float>(0x3E91E9EEu);
  constexpr float A4 = std::bit_cast<float>(0x3E789E26u);
  constexpr float L2HI = std::bit_cast<float>(0x3F317180u);
  constexpr float L2LO = std::bit_cast<float>(0x3717F7D1u);
  constexpr uint32_t sqrt_half = 0x3F3504F3u;  // float32 sqrt(2)/2
  const float u = x + 1.0f;
  const float cn = (1.0f - u) + x;  // what u lost of x
  const uint32_t iu = std::bit_cast<uint32_t>(u) + (0x3F800000u - sqrt_half);
  const int32_t k = int32_t(iu >> 23) - 127;
  const float f = std::bit_cast<float>((iu & 0x007FFFFFu) + sqrt_half) - 1.0f;
  const float c = cn / u;
  const float s = f / (f + 2.0f);
  const float z = s * s;
  const float w = z * z;
  const float t2 = (w * A4 + A2) * w;
  const float t1 = (w * A3 + A1) * z;
  const float R = t2 + t1;
  const float hfsq = (f * f) * 0.5f;
  const float dk = float(k);
  float r = s * (R + hfsq);
  r = r + (dk * L2LO + c);
  r = r - hfsq;
  r = r + f;
  return dk * L2HI + r;
}

constexpr float fixed_normalization_factor = 10000.0f;

// The common cell total of methods 1 and 2: the mean total of the selected
// cells, both sums rounded to float32 first (0/0 = NaN without a selected cell).
inline float mean_factor(uint64_t total_sum, uint64_t num_cellchecked_cells) {
  return float(total_sum) / float(num_cellchecked_cells);
}

// Selection for the means: every cell without a column.
struct selection {
  const char* column;  // null: no column
  bool operator()(uint64_t cell) const { return !column || column[cell] != 0; }
};

// Contiguous block [lo, hi) of share s of T over n items.
struct block {
  uint64_t lo, hi;
};
inline block block_of(uint64_t n, uint32_t s, uint32_t T) {
  const uint64_t chunk = n / T, extra = n % T;
  const uint64_t lo = s * chunk + std::min<uint64_t>(s, extra);
  return {lo, lo + chunk + (s < extra ? 1 : 0)};
}

// Per-share partial totals of the selected cells, combined in share order.
struct partial_totals {
  std::vector<uint64_t> total_sums, nums_cellchecked_cells;
  explicit partial_totals(uint32_t T) : total_sums(T), nums_cellchecked_cells(T) {}
  void reduce(uint64_t& total_sum, uint64_t& num_cellchecked_cells) const {
    total_sum = num_cellchecked_cells = 0;
    for (size_t s = 0; s < total_sums.size(); ++s) {
      total_sum += total_sums[s];
      num_cellchecked_cells += nums_cellchecked_cells[s];
    }
  }
};

// Sum of the selected cells' values, from 0.0 in ascending cell order.
inline float ordered_total(const float* new_row_sums, uint64_t num_cells, selection selected) {
  float new_total_sum = 0.0f;
  for (uint64_t i = 0; i < num_cells; ++i)
    if (selected(i)) new_total_sum = new_total_sum + new_row_sums[i];
  return new_total_sum;
}

// Call-wide inputs of both layouts, as the bindings checked them.
template <typename Value, typename Index> struct problem {
  const Value* data;
  const Index* indices;
  view<const Index> indptr;
  selection selected;
  float* normalized_data;
  uint64_t* row_sums;
  uint64_t num_cells;
  uint64_t num_elements;  // CSR: indptr[-1]; CSC: len(data)
  uint32_t method_number;
  uint32_t T;  // shares of every region
};

// ---------------------------------------------------------------------------
// CSR: rows are cells. Shares take nonzero-balanced row ranges; every write
// goes to a share's own rows, and per-share partials are combined in order.

// Stored positions [lo, hi) of row r; a row whose end does not pass its start
// is empty. False when the row ends beyond the last entry of indptr.
template <typename Index>
inline bool csr_row(const Index* indptr, uint64_t r, uint64_t nnz, uint64_t& lo, uint64_t& hi) {
  lo = uint64_t(int64_t(indptr[r]));
  hi = uint64_t(int64_t(indptr[r + 1]));
  if (hi <= lo) {
    hi = lo;
    return true;
  }
  return hi <= nnz;
}

template <typename Value> inline uint64_t row_total(const Value* data, uint64_t lo, uint64_t hi) {
  uint64_t row_sum = 0;
  if constexpr (std::is_floating_point_v<Value>) {
    // Counts are almost always in [0, 2^31), where a 32-bit truncation (which
    // vectorises) gives the same count; a row with any other value is summed
    // again by the full rule.
    uint32_t unusual = 0;
    for (uint64_t j = lo; j < hi; ++j) {
      const Value v = data[j];
      const bool in_range = v >= Value(0) && v < Value(0x1p31);
      unusual |= !in_range;
      row_sum += uint32_t(int32_t(in_range ? v : Value(0)));
    }
    if (!unusual) [[likely]] return row_sum;
    row_sum = 0;
  }
  for (uint64_t j = lo; j < hi; ++j) row_sum += count(data[j]);
  return row_sum;
}

template <typename Value>
inline void transform(const Value* data, float* out, uint64_t lo, uint64_t hi,
                      float inverse_size_factor) {
  for (uint64_t j = lo; j < hi; ++j) out[j] = fast_log1pf(operand(data[j]) * inverse_size_factor);
}

// One value after the other from 0.0, in storage order.
inline float ordered_sum(const float* values, uint64_t lo, uint64_t hi) {
  float sum = 0.0f;
  for (uint64_t j = lo; j < hi; ++j) sum = sum + values[j];
  return sum;
}

inline void scale(float* out, uint64_t lo, uint64_t hi, float factor) {
  for (uint64_t j = lo; j < hi; ++j) out[j] = out[j] * factor;
}

// Runs row(r, lo, hi) for every row of share s; a row reaching beyond the
// stored entries is skipped. False if there was one.
template <typename Value, typename Index, typename Row>
bool share_rows(const problem<Value, Index>& p, uint32_t s, Row&& row) {
  const thread_range range = bound::get_thread_offset<Index>(p.indptr, s, p.T);
  bool ok = true;
  for (uint64_t r = range.start; r < range.end; ++r) {
    uint64_t lo, hi;
    if (!csr_row(p.indptr.data, r, p.num_elements, lo, hi)) [[unlikely]] {
      ok = false;
      continue;
    }
    row(r, lo, hi);
  }
  return ok;
}

template <typename Value, typename Index, typename Row>
void csr_region(const problem<Value, Index>& p, shared_flag& bad_indptr, Row&& row) {
  run_shares(p.T, [&](uint32_t s) {
    if (!share_rows(p, s, row)) bad_indptr.set();
  });
}

// True if no row reaches beyond the stored entries; checked over T shares of
// rows before anything is written, so a refused call leaves every output as it
// was. One read of indptr, little next to the passes over the values.
template <typename Value, typename Index> bool rows_within(const problem<Value, Index>& p) {
  shared_flag bad_indptr;
  run_shares(p.T, [&](uint32_t s) {
    const chunk c = chunk_range(p.num_cells, p.T, s);
    uint64_t lo, hi;
    bool ok = true;
    for (uint64_t r = c.lo; r < c.hi; ++r) ok &= csr_row(p.indptr.data, r, p.num_elements, lo, hi);
    if (!ok) bad_indptr.set();
  });
  return !bad_indptr.is_set();
}

// False (nothing more written) when indptr proved invalid.
template <typename Value, typename Index>
bool normalize_csr_kernel(const problem<Value, Index>& p, partial_totals& partials,
                          std::vector<float>& new_row_sums) {
  shared_flag bad_indptr;
  const Value* data = p.data;
  float* out = p.normalized_data;
  if (p.method_number == 0) {
    // No global total is needed: totals and values in one pass.
    csr_region(p, bad_indptr, [&](uint64_t r, uint64_t lo, uint64_t hi) {
      const uint64_t row_sum = row_total(data, lo, hi);
      p.row_sums[r] = row_sum;
      if (hi > lo) transform(data, out, lo, hi, fixed_normalization_factor / float(row_sum));
    });
    return !bad_indptr.is_set();
  }
  run_shares(p.T, [&](uint32_t s) {
    uint64_t thread_total_sum = 0, thread_num_cellchecked_cells = 0;
    const bool ok = share_rows(p, s, [&](uint64_t r, uint64_t lo, uint64_t hi) {
      const uint64_t row_sum = row_total(data, lo, hi);
      p.row_sums[r] = row_sum;
      if (p.selected(r)) {
        thread_total_sum += row_sum;
        thread_num_cellchecked_cells += 1;
      }
    });
    if (!ok) bad_indptr.set();
    partials.total_sums[s] = thread_total_sum;
    partials.nums_cellchecked_cells[s] = thread_num_cellchecked_cells;
  });
  if (bad_indptr.is_set()) return false;
  uint64_t total_sum, num_cellchecked_cells;
  partials.reduce(total_sum, num_cellchecked_cells);
  const float normalization_factor = mean_factor(total_sum, num_cellchecked_cells);
  if (p.method_number == 1) {
    csr_region(p, bad_indptr, [&](uint64_t r, uint64_t lo, uint64_t hi) {
      if (hi > lo) transform(data, out, lo, hi, normalization_factor / float(p.row_sums[r]));
    });
    return !bad_indptr.is_set();
  }
  float* sums = new_row_sums.data();
  csr_region(p, bad_indptr, [&](uint64_t r, uint64_t lo, uint64_t hi) {
    if (hi > lo) transform(data, out, lo, hi, normalization_factor / float(p.row_sums[r]));
    sums[r] = ordered_sum(out, lo, hi);
  });
  if (bad_indptr.is_set()) return false;
  const float new_normalization_factor =
      ordered_total(sums, p.num_cells, p.selected) / float(num_cellchecked_cells);
  csr_region(p, bad_indptr, [&](uint64_t r, uint64_t lo, uint64_t hi) {
    if (hi > lo) scale(out, lo, hi, new_normalization_factor / sums[r]);
  });
  return !bad_indptr.is_set();
}

// ---------------------------------------------------------------------------
// CSC: columns are genes, so a cell's values are reached only through
// `indices`. Totals are scattered over equal chunks of stored positions into
// share-private vectors and merged into `row_sums` once every cell number has
// been found in range;
// the value passes take contiguous blocks of positions. Each cell's quotient
// is formed once into `cell_factors`: the same operands give the same float32
// as forming it per value.

struct csc_scratch {
  share_accumulators<uint64_t> thread_row_sums;  // per share, sized by their owner
  std::vector<float> cell_factors;
  std::vector<float> new_row_sums;
};

// Adds the counts of positions [lo, hi) into totals; false if some cell number
// lies outside [0, num_cells) (that position is skipped).
template <typename Value, typename Index>
bool scatter_counts(const problem<Value, Index>& p, uint64_t lo, uint64_t hi, uint64_t* totals) {
  const Value* data = p.data;
  const Index* indices = p.indices;
  const uint64_t num_cells = p.num_cells;
  bool in_range = true;
  for (uint64_t j = lo; j < hi; ++j) {
    const uint64_t cell = uint64_t(int64_t(indices[j]));
    if (cell >= num_cells) [[unlikely]] {
      in_range = false;
      continue;
    }
    totals[cell] += count(data[j]);
  }
  return in_range;
}

// normalized_data[j] = op(j, cell_factors[cell of j]) over positions [lo, hi).
// The factors are gathered block by block into a small buffer, so the heavy
// loop over the block vectorises. An out-of-range cell reads factor 0 and is
// reported; the block is written in full either way.
template <typename Value, typename Index, typename Op>
bool per_position(const problem<Value, Index>& p, const float* cell_factors, uint64_t lo,
                  uint64_t hi, Op op) {
  constexpr uint64_t block_length = 256;
  const Index* indices = p.indices;
  float* out = p.normalized_data;
  const uint64_t num_cells = p.num_cells;
  uint32_t out_of_range = 0;
  float factor[block_length];
  for (uint64_t start = lo; start < hi; start += block_length) {
    const uint64_t length = std::min(block_length, hi - start);
    for (uint64_t k = 0; k < length; ++k) {
      const uint64_t cell = uint64_t(int64_t(indices[start + k]));
      const bool ok = cell < num_cells;
      out_of_range |= !ok;
      factor[k] = cell_factors[ok ? cell : 0];
    }
    for (uint64_t k = 0; k < length; ++k) out[start + k] = op(start + k, factor[k]);
  }
  return !out_of_range;
}

// The status of a CSC call.
enum class csc_status { done, no_memory, bad_index };

template <typename Value, typename Index>
csc_status normalize_csc_kernel(const problem<Value, Index>& p, size_t row_sums_size,
                                csc_scratch& scratch, region_error& errors) {
  const uint32_t T = p.T;
  const uint64_t n = p.num_elements, num_cells = p.num_cells;
  shared_flag bad_index;
  scatter(scratch.thread_row_sums, errors, [&](uint32_t s, uint64_t* totals) {
    const chunk c = chunk_range(n, T, s);
    if (c.lo < c.hi && !scatter_counts(p, c.lo, c.hi, totals)) bad_index.set();
  });
  if (errors.failed()) return csc_status::no_memory;
  if (bad_index.is_set()) return csc_status::bad_index;
  std::fill(p.row_sums + num_cells, p.row_sums + row_sums_size, uint64_t{0});

  // Merge the private totals into row_sums, and gather the partial sums of the
  // selection; uint64 additions, so neither order changes a result.
  constexpr auto add = [](uint64_t& total, uint64_t part) { total += part; };
  const bool mean = p.method_number != 0;
  float* factors = scratch.cell_factors.data();
  partial_totals partials(T);
  run_shares(T, [&](uint32_t s) {
    const block b = block_of(num_cells, s, T);
    uint64_t thread_total_sum = 0, thread_num_cellchecked_cells = 0;
    for (uint64_t i = b.lo; i < b.hi; ++i) {
      const uint64_t row_sum = scratch.thread_row_sums.fold(i, merge_order::ascending, add);
      p.row_sums[i] = row_sum;
      if (!mean) {
        factors[i] = fixed_normalization_factor / float(row_sum);
      } else if (p.selected(i)) {
        thread_total_sum += row_sum;
        thread_num_cellchecked_cells += 1;
      }
    }
    partials.total_sums[s] = thread_total_sum;
    partials.nums_cellchecked_cells[s] = thread_num_cellchecked_cells;
  });
  uint64_t total_sum, num_cellchecked_cells;
  partials.reduce(total_sum, num_cellchecked_cells);
  if (mean) {
    const float normalization_factor = mean_factor(total_sum, num_cellchecked_cells);
    run_shares(T, [&](uint32_t s) {
      const block b = block_of(num_cells, s, T);
      for (uint64_t i = b.lo; i < b.hi; ++i)
        factors[i] = normalization_factor / float(p.row_sums[i]);
    });
  }

  const Value* data = p.data;
  run_shares(T, [&](uint32_t s) {
    const block b = block_of(n, s, T);
    auto value = [data](uint64_t j, float inverse_size_factor) {
      return fast_log1pf(operand(data[j]) * inverse_size_factor);
    };
    if (!per_position(p, factors, b.lo, b.hi, value)) bad_index.set();
  });
  if (bad_index.is_set()) return csc_status::bad_index;
  if (p.method_number != 2) return csc_status::done;

  // Each cell's transformed values are added from 0.0 in ascending position,
  // on one thread: that order is part of the result.
  float* sums = scratch.new_row_sums.data();
  const float* out = p.normalized_data;
  for (uint64_t j = 0; j < n; ++j) {
    const uint64_t cell = uint64_t(int64_t(p.indices[j]));
    if (cell >= num_cells) [[unlikely]] return csc_status::bad_index;
    sums[cell] = sums[cell] + out[j];
  }
  const float new_normalization_factor =
      ordered_total(sums, num_cells, p.selected) / float(num_cellchecked_cells);
  run_shares(T, [&](uint32_t s) {
    const block b = block_of(num_cells, s, T);
    for (uint64_t i = b.lo; i < b.hi; ++i) factors[i] = new_normalization_factor / sums[i];
  });
  float* values = p.normalized_data;
  run_shares(T, [&](uint32_t s) {
    const block b = block_of(n, s, T);
    auto rescaled = [values](uint64_t j, float new_inverse_size_factor) {
      return values[j] * new_inverse_size_factor;
    };
    if (!per_position(p, factors, b.lo, b.hi, rescaled)) bad_index.set();
  });
  return bad_index.is_set() ? csc_status::bad_index : csc_status::done;
}

// ---------------------------------------------------------------------------
// Bindings.

constexpr auto normalize_csr_sig =
    make_signature("normalize_csr", "data", "indices", "indptr", "cellcheck_column",
                   "normalized_data", "row_sums", "num_cells", "method_number", "num_threads")
        .in_place("normalized_data", "data");
constexpr auto normalize_csc_sig =
    make_signature("normalize_csc", "data", "indices", "indptr", "cellcheck_column",
                   "normalized_data", "row_sums", "num_cells", "method_number", "num_threads")
        .in_place("normalized_data", "data");

// The arguments of one call, bound, acquired and converted in parameter order.
template <typename Value, typename Index> struct arguments {
  array<const Value> data;
  array<const Index> indices;
  array<const Index> indptr;
  array<char> cellcheck_column;
  array<float> normalized_data;
  array<uint64_t> row_sums;
  uint64_t num_cells = 0;
  uint32_t method_number = 0;
  uint32_t num_threads = 0;

  template <size_t N>
  bool bind_all(const signature<N>& sig, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return bind(sig, args, nargsf, kwnames, data, indices, indptr, cellcheck_column,
                normalized_data, row_sums, num_cells, method_number, num_threads);
  }

  // Checks shared by both layouts; the column is read only by the mean methods.
  bool check_common() const {
    if (method_number > 2) return value_error("method_number must be 0, 1 or 2");
    if (row_sums.size() < num_cells) return too_short("row_sums", "num_cells");
    if (method_number != 0 && cellcheck_column.size() != 0 && cellcheck_column.size() < num_cells)
      return too_short("cellcheck_column", "num_cells");
    return true;
  }

  problem<Value, Index> make_problem(uint64_t num_elements, uint32_t T) const {
    const bool column = method_number != 0 && cellcheck_column.size() != 0;
    return {data.data(),
            indices.data(),
            {indptr.data(), indptr.size()},
            {column ? cellcheck_column.data() : nullptr},
            normalized_data.data(),
            row_sums.data(),
            num_cells,
            num_elements,
            method_number,
            T};
  }
};

template <typename Value, typename Index>
PyObject* normalize_csr(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  arguments<Value, Index> a;
  if (!a.bind_all(normalize_csr_sig, args, nargsf, kwnames) || !a.check_common()) return nullptr;
  if (a.num_cells > UINT32_MAX) {
    value_error("num_cells must be below 2^32");
    return nullptr;
  }
  // Rows are cells: indptr must describe exactly num_cells rows (None or an
  // empty indptr stands for a matrix without rows).
  const size_t len = a.indptr.size();
  if (len != a.num_cells + 1 && !(len == 0 && a.num_cells == 0)) {
    value_error("indptr must hold num_cells + 1 entries");
    return nullptr;
  }
  if (a.num_cells == 0) Py_RETURN_NONE;
  const int64_t last = int64_t(a.indptr[len - 1]);
  if (last < 0 || uint64_t(last) > a.data.size()) {
    value_error("indptr[-1] lies outside data");
    return nullptr;
  }
  if (uint64_t(last) > a.normalized_data.size()) {
    too_short("normalized_data", "indptr[-1]");
    return nullptr;
  }
  const uint32_t T = uint32_t(std::max<uint64_t>(1, std::min<uint64_t>(a.num_cells, a.num_threads)));
  const problem<Value, Index> p = a.make_problem(uint64_t(last), T);
  std::optional<partial_totals> partials;
  std::vector<float> new_row_sums;
  try {
    partials.emplace(T);
    if (a.method_number == 2) new_row_sums.resize(a.num_cells);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
  bool ok;
  {
    // Small calls stay on the calling thread with the lock held.
    nogil unlocked(T >= 2);
    ok = rows_within(p) && normalize_csr_kernel(p, *partials, new_row_sums);
  }
  if (!ok) {
    value_error("indptr holds an entry beyond indptr[-1]");
    return nullptr;
  }
  Py_RETURN_NONE;
}

template <typename Value, typename Index>
PyObject* normalize_csc(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  arguments<Value, Index> a;
  if (!a.bind_all(normalize_csc_sig, args, nargsf, kwnames) || !a.check_common()) return nullptr;
  const uint64_t n = a.data.size();
  if (a.indices.size() < n) {
    too_short("indices", "data");
    return nullptr;
  }
  if (a.normalized_data.size() < n) {
    too_short("normalized_data", "data");
    return nullptr;
  }
  const uint32_t T = uint32_t(
      std::max<uint64_t>(1, std::min({a.num_cells, n, uint64_t(a.num_threads)})));
  const problem<Value, Index> p = a.make_problem(n, T);
  csc_scratch scratch;
  if (!scratch.thread_row_sums.reserve(T, a.num_cells) ||
      !scratch_fits(a.num_cells, 2 * sizeof(float)))
    return PyErr_NoMemory();
  try {
    scratch.cell_factors.resize(a.num_cells);
    if (a.method_number == 2) scratch.new_row_sums.assign(a.num_cells, 0.0f);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
  region_error errors;
  csc_status status;
  {
    nogil unlocked(T >= 2);
    status = normalize_csc_kernel(p, a.row_sums.size(), scratch, errors);
  }
  if (status == csc_status::no_memory) return errors.take(), nullptr;
  if (status == csc_status::bad_index)
    return value_error("indices holds a cell number outside [0, num_cells)");
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Start-up.

bool exec(PyObject* module) {
  if (!bind_kernelkit({request("get_thread_offset_int32", bound::get_thread_offset_int32),
                       request("get_thread_offset_int64", bound::get_thread_offset_int64)}))
    return false;
  return add_generic<value_types, index_types>(
             module, normalize_csr_sig, {probe_decl{0}, probe_decl{1}},
             []<typename Value, typename Index>() -> impl_t {
               return &normalize_csr<Value, Index>;
             },
             sparse_qualname{}) &&
         add_generic<value_types, index_types>(
             module, normalize_csc_sig, {probe_decl{0}, probe_decl{1}},
             []<typename Value, typename Index>() -> impl_t {
               return &normalize_csc<Value, Index>;
             },
             sparse_qualname{});
}

}  // namespace
}  // namespace sorvel::normalize

PyMODINIT_FUNC PyInit_normalize() { return sorvel::module_init("normalize", sorvel::normalize::exec); }
