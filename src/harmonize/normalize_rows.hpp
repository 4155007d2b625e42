// Rows scaled to unit length, the kernel of normalize_rows and of harmony's
// set-up and correction. A row of zeros has no direction and stays zero,
// instead of becoming NaN (0 x infinity) and spreading.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "core/binding.hpp"
#include "core/parallel.hpp"

namespace sorvel::harmonize {
namespace {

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

}  // namespace
}  // namespace sorvel::harmonize
