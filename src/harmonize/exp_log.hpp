// expf and logf over runs of values, giving the platform library's results bit
// for bit but in a form the compiler vectorises.
//
// The clustering takes one expf and one logf per cell and cluster in every
// iteration; called one value at a time they cost more than everything else in
// it. glibc (2.28 on) evaluates both in double precision from a small table and
// a short polynomial, with fused multiply-adds where the CPU has them. The same
// steps are written out here; whether they give the library's results on the
// running system is checked once per process against the library itself
// (`matches_platform`), and where they do not (another library, or a CPU
// without FMA, where the library's steps round differently) the callers use the
// library one value at a time. Values outside the common range (large
// arguments of expf, zero, subnormal or non-finite arguments of logf) are
// handed to the library in every case.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace sorvel::harmonize {
namespace {

#if defined(__FMA__)
constexpr bool exp_log_vectorised = true;
#else
constexpr bool exp_log_vectorised = false;
#endif

// 2^(i/32) as double bits, with i << 47 taken out so that adding the scaled
// integer part of the argument gives 2^(k + i/32).
alignas(64) constexpr uint64_t exp_table[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};

// log(x) = k ln 2 + log(c) + log(z / c) for x = 2^k z, with 1/c and log(c) for
// 16 sub-intervals of z.
alignas(64) constexpr double log_invc[16] = {
    0x1.661ec79f8f3bep+0, 0x1.571ed4aaf883dp+0, 0x1.49539f0f010b0p+0, 0x1.3c995b0b80385p+0,
    0x1.30d190c8864a5p+0, 0x1.25e227b0b8ea0p+0, 0x1.1bb4a4a1a343fp+0, 0x1.12358f08ae5bap+0,
    0x1.0953f419900a7p+0, 0x1.0000000000000p+0, 0x1.e608cfd9a47acp-1, 0x1.ca4b31f026aa0p-1,
    0x1.b2036576afce6p-1, 0x1.9c2d163a1aa2dp-1, 0x1.886e6037841edp-1, 0x1.767dcf5534862p-1,
};
alignas(64) constexpr double log_logc[16] = {
    -0x1.57bf7808caadep-2, -0x1.2bef0a7c06ddbp-2, -0x1.01eae7f513a67p-2, -0x1.b31d8a68224e9p-3,
    -0x1.6574f0ac07758p-3, -0x1.1aa2bc79c8100p-3, -0x1.a4e76ce8c0e5ep-4, -0x1.1973c5a611cccp-4,
    -0x1.252f438e10c1ep-5, 0x0.0p+0,              0x1.aa5aa5df25984p-5,  0x1.c5e53aa362eb4p-4,
    0x1.526e57720db08p-3,  0x1.bc2860d224770p-3,  0x1.1058bc8a07ee1p-2,  0x1.4043057b6ee09p-2,
};

inline uint32_t float_bits(float x) { return std::bit_cast<uint32_t>(x); }

// Arguments expf's short path leaves to its slow one: |x| >= 80 or non-finite.
inline bool expf_special(float x) { return ((float_bits(x) >> 20) & 0x7ff) >= 0x42a; }

// Arguments logf's short path leaves to its slow one (zero, subnormal, negative
// or non-finite), and 1, which it answers with an exact 0.
inline bool logf_special(float x) {
  const uint32_t ix = float_bits(x);
  return (ix - 0x00800000u > 0x7effffffu) | (ix == 0x3f800000u);
}

// expf's short path.
inline float expf_short(float x) {
  constexpr double inv_ln2_n = 0x1.71547652b82fep+5, shift = 0x1.8p+52;
  constexpr double c0 = 0x1.c6af84b912394p-20, c1 = 0x1.ebfce50fac4f3p-13,
                   c2 = 0x1.62e42ff0c52d6p-6;
  const double xd = x;
  const double z = std::fma(inv_ln2_n, xd, shift);
  const uint64_t ki = std::bit_cast<uint64_t>(z);
  const double kd = z - shift;
  const double r = std::fma(inv_ln2_n, xd, -kd);
  const uint64_t t = exp_table[ki & 31] + (ki << 47);
  const double s = std::bit_cast<double>(t);
  const double p = std::fma(c0, r, c1);
  const double r2 = r * r;
  const double q = std::fma(p, r2, std::fma(c2, r, 1.0));
  return float(q * s);
}

// logf's short path.
inline float logf_short(float x) {
  constexpr double ln2 = 0x1.62e42fefa39efp-1, a0 = -0x1.00ea348b88334p-2,
                   a1 = 0x1.5575b0be00b6ap-2, a2 = -0x1.ffffef20a4123p-2;
  const uint32_t ix = float_bits(x);
  const uint32_t tmp = ix - 0x3f330000u;
  const uint64_t i = uint64_t(tmp >> 19) & 15;  // 64-bit: the table gather then vectorises
  const int32_t k = int32_t(tmp) >> 23;
  const uint32_t iz = ix - (tmp & 0xff800000u);
  const double r = std::fma(double(std::bit_cast<float>(iz)), log_invc[i], -1.0);
  const double y0 = std::fma(double(k), ln2, log_logc[i]);
  const double r2 = r * r;
  const double p = std::fma(a0, r2, std::fma(a1, r, a2));
  return float(std::fma(p, r2, r + y0));
}

inline void expf_shifted(const float* __restrict x, float shift, float* __restrict y, uint64_t n);
inline void logf_values(const float* __restrict x, float* __restrict y, uint64_t n);

// Whether expf_shifted and logf_values give the library's results here:
// compared on a spread of arguments that meets every table entry and both ends
// of each range. Once per process.
inline bool matches_platform() {
  if constexpr (!exp_log_vectorised) {
    return false;
  } else {
    static const bool same = [] {
      constexpr uint32_t run = 256;
      float x[run], y[run];
      auto agree = [&](float (*f)(float)) {
        for (uint32_t i = 0; i < run; ++i)
          if (float_bits(y[i]) != float_bits(f(x[i]))) return false;
        return true;
      };
      for (uint32_t j0 = 0; j0 < (1u << 16); j0 += run) {
        // expf over (-88, 88): the bits of the magnitudes up to 0x42b00000.
        for (const uint32_t sign : {0u, 0x80000000u}) {
          for (uint32_t i = 0; i < run; ++i) {
            const uint32_t j = j0 + i;
            x[i] = std::bit_cast<float>(sign | (j * (0x42b00000u >> 16) + (j & 0xff)));
          }
          expf_shifted(x, 0.0f, y, run);
          if (!agree([](float v) { return std::exp(v); })) return false;
        }
        // logf over the normal floats below 4; assignments lie in (0, 1].
        for (uint32_t i = 0; i < run; ++i) {
          const uint32_t j = j0 + i;
          x[i] = std::bit_cast<float>(0x00800000u + j * ((0x40800000u - 0x00800000u) >> 16) + (j & 0xff));
        }
        logf_values(x, y, run);
        if (!agree([](float v) { return std::log(v); })) return false;
      }
      return true;
    }();
    return same;
  }
}

#if defined(__AVX512F__) && defined(__AVX512VL__) && defined(__FMA__)
// With AVX-512 the short paths run eight values at a time, their tables held
// in registers and read by permutes (the compiler would load each entry on its
// own). The same operations in the same order as expf_short and logf_short.
// Conversions and shifts take the zero-masked forms with every lane set: the
// same results, and GCC 12's unmasked forms warn of an uninitialised operand.

inline __m256 expf_short8(__m256 x) {
  const __m512d inv_ln2_n = _mm512_set1_pd(0x1.71547652b82fep+5), shift = _mm512_set1_pd(0x1.8p+52);
  const __m512i t0 = _mm512_load_si512(exp_table), t1 = _mm512_load_si512(exp_table + 8),
                t2 = _mm512_load_si512(exp_table + 16), t3 = _mm512_load_si512(exp_table + 24);
  const __m512d xd = _mm512_maskz_cvtps_pd(0xff, x);
  const __m512d z = _mm512_fmadd_pd(inv_ln2_n, xd, shift);
  const __m512i ki = _mm512_castpd_si512(z);
  const __m512d kd = _mm512_sub_pd(z, shift);
  const __m512d r = _mm512_fmsub_pd(inv_ln2_n, xd, kd);
  const __mmask8 upper = _mm512_test_epi64_mask(ki, _mm512_set1_epi64(16));
  const __m512i entry = _mm512_mask_blend_epi64(upper, _mm512_permutex2var_epi64(t0, ki, t1),
                                                _mm512_permutex2var_epi64(t2, ki, t3));
  const __m512d s = _mm512_castsi512_pd(_mm512_add_epi64(entry, _mm512_maskz_slli_epi64(0xff, ki, 47)));
  const __m512d p = _mm512_fmadd_pd(_mm512_set1_pd(0x1.c6af84b912394p-20), r,
                                    _mm512_set1_pd(0x1.ebfce50fac4f3p-13));
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d q = _mm512_fmadd_pd(
      p, r2, _mm512_fmadd_pd(_mm512_set1_pd(0x1.62e42ff0c52d6p-6), r, _mm512_set1_pd(1.0)));
  return _mm512_maskz_cvtpd_ps(0xff, _mm512_mul_pd(q, s));
}

inline __m256 logf_short8(__m256 x) {
  const __m512d invc0 = _mm512_load_pd(log_invc), invc1 = _mm512_load_pd(log_invc + 8),
                logc0 = _mm512_load_pd(log_logc), logc1 = _mm512_load_pd(log_logc + 8);
  const __m256i ix = _mm256_castps_si256(x);
  const __m256i tmp = _mm256_sub_epi32(ix, _mm256_set1_epi32(0x3f330000));
  const __m512i i = _mm512_maskz_cvtepu32_epi64(0xff, _mm256_and_si256(_mm256_srli_epi32(tmp, 19), _mm256_set1_epi32(15)));
  const __m512d kd = _mm512_maskz_cvtepi32_pd(0xff, _mm256_srai_epi32(tmp, 23));
  const __m256i iz = _mm256_sub_epi32(ix, _mm256_and_si256(tmp, _mm256_set1_epi32(int32_t(0xff800000u))));
  const __m512d z = _mm512_maskz_cvtps_pd(0xff, _mm256_castsi256_ps(iz));
  const __m512d r = _mm512_fmadd_pd(z, _mm512_permutex2var_pd(invc0, i, invc1), _mm512_set1_pd(-1.0));
  const __m512d y0 = _mm512_fmadd_pd(kd, _mm512_set1_pd(0x1.62e42fefa39efp-1),
                                     _mm512_permutex2var_pd(logc0, i, logc1));
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d p = _mm512_fmadd_pd(_mm512_set1_pd(-0x1.00ea348b88334p-2), r2,
                                    _mm512_fmadd_pd(_mm512_set1_pd(0x1.5575b0be00b6ap-2), r,
                                                    _mm512_set1_pd(-0x1.ffffef20a4123p-2)));
  return _mm512_maskz_cvtpd_ps(0xff, _mm512_fmadd_pd(p, r2, _mm512_add_pd(r, y0)));
}

// Lanes of eight values that expf_special or logf_special picks.
inline __mmask8 expf_special8(__m256 x) {
  const __m256i top = _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(x), 20), _mm256_set1_epi32(0x7ff));
  return _mm256_cmpge_epu32_mask(top, _mm256_set1_epi32(0x42a));
}
inline __mmask8 logf_special8(__m256 x) {
  const __m256i ix = _mm256_castps_si256(x);
  return _mm256_cmpgt_epu32_mask(_mm256_sub_epi32(ix, _mm256_set1_epi32(0x00800000)),
                                 _mm256_set1_epi32(0x7effffff)) |
         _mm256_cmpeq_epu32_mask(ix, _mm256_set1_epi32(0x3f800000));
}
#endif

// y[i] = expf(x[i] - shift) for i < n, the difference a float32 subtraction.
inline void expf_shifted(const float* __restrict x, float shift, float* __restrict y, uint64_t n) {
  uint32_t special = 0;
#if defined(__AVX512F__) && defined(__AVX512VL__) && defined(__FMA__)
  const __m256 sh = _mm256_set1_ps(shift);
  for (uint64_t i = 0; i < n; i += 8) {
    const __mmask8 live = n - i >= 8 ? __mmask8(0xff) : __mmask8((1u << (n - i)) - 1);
    const __m256 v = _mm256_sub_ps(_mm256_maskz_loadu_ps(live, x + i), sh);
    special |= expf_special8(v) & live;
    _mm256_mask_storeu_ps(y + i, live, expf_short8(v));
  }
#else
  for (uint64_t i = 0; i < n; ++i) {
    const float v = x[i] - shift;
    special |= uint32_t(expf_special(v));
    y[i] = expf_short(v);
  }
#endif
  if (special) [[unlikely]]
    for (uint64_t i = 0; i < n; ++i)
      if (const float v = x[i] - shift; expf_special(v)) y[i] = std::exp(v);
}

// y[i] = logf(x[i]) for i < n.
inline void logf_values(const float* __restrict x, float* __restrict y, uint64_t n) {
  uint32_t special = 0;
#if defined(__AVX512F__) && defined(__AVX512VL__) && defined(__FMA__)
  for (uint64_t i = 0; i < n; i += 8) {
    const __mmask8 live = n - i >= 8 ? __mmask8(0xff) : __mmask8((1u << (n - i)) - 1);
    const __m256 v = _mm256_maskz_loadu_ps(live, x + i);
    special |= logf_special8(v) & live;
    _mm256_mask_storeu_ps(y + i, live, logf_short8(v));
  }
#else
  for (uint64_t i = 0; i < n; ++i) {
    special |= uint32_t(logf_special(x[i]));
    y[i] = logf_short(x[i]);
  }
#endif
  if (special) [[unlikely]]
    for (uint64_t i = 0; i < n; ++i)
      if (logf_special(x[i])) y[i] = std::log(x[i]);
}

}  // namespace
}  // namespace sorvel::harmonize
