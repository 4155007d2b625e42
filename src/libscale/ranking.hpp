// Ranking with ties for the trims of a sample's log ratios and average
// expressions: an order on float32 that NaN cannot break, a radix sort of
// (key, position) items, mean ranks over runs of equal values, and the trim
// bounds as the ranks are cut.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

namespace sorvel::libscale {
namespace {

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

}  // namespace
}  // namespace sorvel::libscale
