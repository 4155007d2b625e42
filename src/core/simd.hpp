// AVX2 pieces the vector paths of several modules share: unaligned loads, the
// lane shuffles that take eight 32-bit values out of 64-bit lanes, and the
// range test that lets a block of floats convert exactly through 32 bits.
#pragma once

#if defined(__AVX2__)
#include <immintrin.h>

#include <type_traits>

namespace sorvel {
namespace {

inline __m256i load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// The low 32 bits of the 64-bit lanes of a, then of b, in order.
inline __m256i low_halves(__m256i a, __m256i b) {
  const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  return _mm256_permute2x128_si256(_mm256_permutevar8x32_epi32(a, pick),
                                   _mm256_permutevar8x32_epi32(b, pick), 0x20);
}

// The low 32 bits of eight consecutive integers of 4 or 8 bytes.
template <typename Int> inline __m256i low_words(const Int* p) {
  static_assert(sizeof(Int) == 4 || sizeof(Int) == 8);
  if constexpr (sizeof(Int) == 4) return load256(p);
  else return low_halves(load256(p), load256(p + 4));
}

// Lanes of c that are at most `last` as unsigned 32-bit numbers: all ones.
inline __m256i at_most(__m256i c, __m256i last) {
  return _mm256_cmpeq_epi32(_mm256_min_epu32(c, last), c);
}

// Eight float32 or float64 values truncated toward zero into 32-bit lanes;
// true when every one lies strictly between low and high (NaN never does).
// The bounds lie within [-2^31, 2^31], so the truncations are then exact.
template <typename Real> inline bool truncated_between(const Real* x, Real low, Real high, __m256i& c) {
  static_assert(std::is_same_v<Real, float> || std::is_same_v<Real, double>);
  if constexpr (std::is_same_v<Real, float>) {
    const __m256 v = _mm256_loadu_ps(x);
    const __m256 in = _mm256_and_ps(_mm256_cmp_ps(v, _mm256_set1_ps(low), _CMP_GT_OQ),
                                    _mm256_cmp_ps(v, _mm256_set1_ps(high), _CMP_LT_OQ));
    c = _mm256_cvttps_epi32(v);
    return _mm256_movemask_ps(in) == 0xff;
  } else {
    const __m256d a = _mm256_loadu_pd(x), b = _mm256_loadu_pd(x + 4);
    const __m256d lo = _mm256_set1_pd(low), hi = _mm256_set1_pd(high);
    const __m256d in = _mm256_and_pd(
        _mm256_and_pd(_mm256_cmp_pd(a, lo, _CMP_GT_OQ), _mm256_cmp_pd(a, hi, _CMP_LT_OQ)),
        _mm256_and_pd(_mm256_cmp_pd(b, lo, _CMP_GT_OQ), _mm256_cmp_pd(b, hi, _CMP_LT_OQ)));
    c = _mm256_set_m128i(_mm256_cvttpd_epi32(b), _mm256_cvttpd_epi32(a));
    return _mm256_movemask_pd(in) == 0xf;
  }
}

}  // namespace
}  // namespace sorvel
#endif
