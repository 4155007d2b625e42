// Dense single-precision front ends over SciPy's BLAS, which takes every
// argument by address.
//
// Published in the native function table, so modules reach BLAS through one
// binding made at kernelkit's import.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/natives.hpp"

namespace sorvel::kernelkit {
namespace {

void sgemm(char transa, char transb, int32_t m, int32_t n, int32_t k, float alpha, const float* a,
           int32_t lda, const float* b, int32_t ldb, float beta, float* c, int32_t ldc) {
  blas_sgemm(&transa, &transb, &m, &n, &k, &alpha, const_cast<float*>(a), &lda,
             const_cast<float*>(b), &ldb, &beta, c, &ldc);
}

void sgemv(char trans, int32_t m, int32_t n, float alpha, const float* a, int32_t lda,
           const float* x, int32_t incx, float beta, float* y, int32_t incy) {
  blas_sgemv(&trans, &m, &n, &alpha, const_cast<float*>(a), &lda, const_cast<float*>(x), &incx,
             &beta, y, &incy);
}

// out[i][j] = y_squared_norms[j] - 2 X_i . Y_j: squared distances less |X_i|^2,
// which ranks the rows of Y by distance to X_i.
void partial_distances(const float* X, const float* Y, const float* y_squared_norms, float* out,
                       uint32_t num_x, uint32_t num_y, uint32_t out_stride, uint32_t dim) {
  if (num_x > 0 && num_y > 0)
    for (uint32_t i = 0; i < num_x; ++i)
      std::copy_n(y_squared_norms, num_y, out + uint32_t(i * out_stride));
  char transa = 'T', transb = 'N';
  int m = int(num_y), n = int(num_x), k = int(dim), lda = int(dim), ldb = int(dim),
      ldc = int(out_stride);
  float alpha = -2.0f, beta = 1.0f;
  blas_sgemm(&transa, &transb, &m, &n, &k, &alpha, const_cast<float*>(Y), &lda,
             const_cast<float*>(X), &ldb, &beta, out, &ldc);
}

float norm(view<const float> x) {
  if (x.size == 0) return 0.0f;
  // Interleaved fused partial sums, combined pairwise, so the loop vectorises.
  constexpr size_t lanes = 16;
  float acc[lanes] = {};
  size_t i = 0;
  for (; i + lanes <= x.size; i += lanes)
    for (size_t j = 0; j < lanes; ++j) acc[j] = std::fma(x.data[i + j], x.data[i + j], acc[j]);
  for (size_t j = 0; i < x.size; ++i, ++j) acc[j] = std::fma(x.data[i], x.data[i], acc[j]);
  for (size_t width = lanes / 2; width >= 1; width /= 2)
    for (size_t j = 0; j < width; ++j) acc[j] = acc[j] + acc[j + width];
  return std::sqrt(acc[0]);
}

}  // namespace
}  // namespace sorvel::kernelkit
