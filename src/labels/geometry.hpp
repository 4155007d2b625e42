// Geometry shared by the two layout kernels, in float32 display pixels: packed
// (x, y) rows, clamps, leader-line crossings, point-to-box distances, the
// bisection on x of the sorted scatter and the force law. The AVX-512 lane
// helpers of the vector scans sit here too, as every scan uses them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace sorvel::labels {
namespace {

// The rows of a two-column float32 array, packed (x, y) pairs.
struct xy_rows {
  const float* xy;
  uint32_t count;
  float x(uint32_t i) const { return xy[2 * size_t(i)]; }
  float y(uint32_t i) const { return xy[2 * size_t(i) + 1]; }
};

// v into [lo, hi]; for lo > hi, lo when v lies below it and hi otherwise.
inline float clamp_into(float v, float lo, float hi) { return v < lo ? lo : (hi < v ? hi : v); }

inline float cross(float ux, float uy, float vx, float vy) { return ux * vy - uy * vx; }

// Proper crossing of the segments p_a -> q_a and p_b -> q_b; shared end points,
// touching and collinear segments are no crossing.
inline bool segments_cross(float pax, float pay, float qax, float qay, float pbx, float pby,
                           float qbx, float qby) {
  const float o1 = cross(qbx - pbx, qby - pby, pax - pbx, pay - pby);
  const float o2 = cross(qbx - pbx, qby - pby, qax - pbx, qay - pby);
  const float o3 = cross(qax - pax, qay - pay, pbx - pax, pby - pay);
  const float o4 = cross(qax - pax, qay - pay, qbx - pax, qby - pay);
  return o1 * o2 < 0.0f && o3 * o4 < 0.0f;
}

// Squared distance from a point at offset (dx, dy) from a box centre to a box
// of half extents (hw, hh); 0 inside.
inline float box_distance2(float dx, float dy, float hw, float hh) {
  const float ex = std::max(0.0f, std::fabs(dx) - hw), ey = std::max(0.0f, std::fabs(dy) - hh);
  return ex * ex + ey * ey;
}

// First scatter row whose x is not less than `x` (rows sorted by x).
inline uint32_t lower_bound_x(const xy_rows& s, float x) {
  uint32_t lo = 0, hi = s.count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (s.x(mid) < x) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

struct force {
  float x = 0.0f, y = 0.0f;
  // The push of strength s along (dx, dy), doubled on the axis of the smaller
  // centre offset (x on ties).
  void push(float dx, float dy, float s) {
    if (std::fabs(dx) > std::fabs(dy)) {
      x = x + s * dx;
      y = y + 2.0f * s * dy;
    } else {
      x = x + 2.0f * s * dx;
      y = y + s * dy;
    }
  }
};

inline float falloff(float strength, float dx, float dy, float min_sep2) {
  const float D = std::max(min_sep2, dx * dx + dy * dy);
  return strength / std::sqrt((D * D) * D);
}

// Lanes of the vector scans below.
#if defined(__AVX512F__)
constexpr uint32_t lanes = 16;
// |v| lane by lane, as std::fabs: the sign bit cleared.
inline __m512 abs16(__m512 v) {
  return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7fffffff)));
}
inline __mmask16 tail_mask(uint32_t k, uint32_t n) {
  return n - k >= lanes ? __mmask16(0xFFFF) : __mmask16((1u << (n - k)) - 1);
}
#endif

}  // namespace
}  // namespace sorvel::labels
