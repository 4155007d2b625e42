// AVX2 pieces the vector paths of several modules share: unaligned loads and
// the lane shuffles that take eight 32-bit values out of 64-bit lanes.
#pragma once

#if defined(__AVX2__)
#include <immintrin.h>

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

}  // namespace
}  // namespace sorvel
#endif
