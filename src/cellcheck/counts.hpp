// The count a stored value adds to its cell and the mitochondrial rule on the
// two sums, shared by every metric and mask. Counts are unsigned 32-bit and
// wrap, so both layouts and every thread count give the same bits.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace sorvel::cellcheck {
namespace {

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

}  // namespace
}  // namespace sorvel::cellcheck
