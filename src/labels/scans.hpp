// Vector scans of the all-pairs tests, and the kernels' scratch they read.
//
// Each scan finds, in ascending index order, the partners that pass exactly
// the comparison the scalar loop makes (same operations in the same order, so
// the same bits decide), and the caller then takes them one by one in that
// order: which pairs interact, and the order in which their pushes and moves
// add up, are those of the plain loop over all partners. Coordinates are held
// as separate x and y arrays for the loads.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "labels/geometry.hpp"

namespace sorvel::labels {
namespace {

// Indices j in [0, n), ascending, whose boxes overlap the box at (x, y) of
// half extents (hw, hh): |x - xs[j]| < hw + hws[j] and likewise in y. Returns
// their number.
inline uint32_t overlapping_boxes(const float* xs, const float* ys, const float* hws,
                                  const float* hhs, float x, float y, float hw, float hh,
                                  uint32_t n, uint32_t* out) {
  uint32_t count = 0;
#if defined(__AVX512F__)
  const __m512 vx = _mm512_set1_ps(x), vy = _mm512_set1_ps(y);
  const __m512 vhw = _mm512_set1_ps(hw), vhh = _mm512_set1_ps(hh);
  __m512i index = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (uint32_t k = 0; k < n; k += lanes) {
    const __mmask16 live = tail_mask(k, n);
    const __m512 dx = abs16(_mm512_sub_ps(vx, _mm512_maskz_loadu_ps(live, xs + k)));
    const __m512 dy = abs16(_mm512_sub_ps(vy, _mm512_maskz_loadu_ps(live, ys + k)));
    const __m512 rx = _mm512_add_ps(vhw, _mm512_maskz_loadu_ps(live, hws + k));
    const __m512 ry = _mm512_add_ps(vhh, _mm512_maskz_loadu_ps(live, hhs + k));
    const __mmask16 hit = _mm512_mask_cmp_ps_mask(
        _mm512_mask_cmp_ps_mask(live, dx, rx, _CMP_LT_OQ), dy, ry, _CMP_LT_OQ);
    _mm512_mask_compressstoreu_epi32(out + count, hit, index);
    count += uint32_t(__builtin_popcount(hit));
    index = _mm512_add_epi32(index, _mm512_set1_epi32(int(lanes)));
  }
#else
  for (uint32_t j = 0; j < n; ++j)
    if (std::fabs(x - xs[j]) < hw + hws[j] && std::fabs(y - ys[j]) < hh + hhs[j]) out[count++] = j;
#endif
  return count;
}

// Indices k in [0, n), ascending, of the points within (reach_x, reach_y) of
// (x, y) on both axes (touching included). Returns their number.
inline uint32_t points_within(const float* xs, const float* ys, float x, float y, float reach_x,
                              float reach_y, uint32_t n, uint32_t* out) {
  uint32_t count = 0;
#if defined(__AVX512F__)
  const __m512 vx = _mm512_set1_ps(x), vy = _mm512_set1_ps(y);
  const __m512 rx = _mm512_set1_ps(reach_x), ry = _mm512_set1_ps(reach_y);
  __m512i index = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (uint32_t k = 0; k < n; k += lanes) {
    const __mmask16 live = tail_mask(k, n);
    const __m512 dx = abs16(_mm512_sub_ps(vx, _mm512_maskz_loadu_ps(live, xs + k)));
    const __m512 dy = abs16(_mm512_sub_ps(vy, _mm512_maskz_loadu_ps(live, ys + k)));
    const __mmask16 hit = _mm512_mask_cmp_ps_mask(
        _mm512_mask_cmp_ps_mask(live, dx, rx, _CMP_LE_OQ), dy, ry, _CMP_LE_OQ);
    _mm512_mask_compressstoreu_epi32(out + count, hit, index);
    count += uint32_t(__builtin_popcount(hit));
    index = _mm512_add_epi32(index, _mm512_set1_epi32(int(lanes)));
  }
#else
  for (uint32_t k = 0; k < n; ++k)
    if (std::fabs(x - xs[k]) <= reach_x && std::fabs(y - ys[k]) <= reach_y) out[count++] = k;
#endif
  return count;
}

// The first c in [from, n) whose box overlaps box a in the separation test,
// (hw_a - |X_a - X_c|) + hw_c > 0 and likewise in y; n if there is none.
inline uint32_t next_overlap(const float* xs, const float* ys, const float* hws,
                             const float* hhs, uint32_t a, uint32_t from, uint32_t n) {
  const float xa = xs[a], ya = ys[a], hwa = hws[a], hha = hhs[a];
#if defined(__AVX512F__)
  const __m512 vx = _mm512_set1_ps(xa), vy = _mm512_set1_ps(ya);
  const __m512 vhw = _mm512_set1_ps(hwa), vhh = _mm512_set1_ps(hha);
  const __m512 zero = _mm512_setzero_ps();
  for (uint32_t c = from; c < n; c += lanes) {
    const __mmask16 live = tail_mask(c, n);
    const __m512 ox = _mm512_add_ps(
        _mm512_sub_ps(vhw, abs16(_mm512_sub_ps(vx, _mm512_maskz_loadu_ps(live, xs + c)))),
        _mm512_maskz_loadu_ps(live, hws + c));
    const __m512 oy = _mm512_add_ps(
        _mm512_sub_ps(vhh, abs16(_mm512_sub_ps(vy, _mm512_maskz_loadu_ps(live, ys + c)))),
        _mm512_maskz_loadu_ps(live, hhs + c));
    const __mmask16 hit = _mm512_mask_cmp_ps_mask(
        _mm512_mask_cmp_ps_mask(live, ox, zero, _CMP_GT_OQ), oy, zero, _CMP_GT_OQ);
    if (hit) return c + uint32_t(__builtin_ctz(hit));
  }
  return n;
#else
  for (uint32_t c = from; c < n; ++c) {
    const float ox = (hwa - std::fabs(xa - xs[c])) + hws[c];
    const float oy = (hha - std::fabs(ya - ys[c])) + hhs[c];
    if (ox > 0.0f && oy > 0.0f) return c;
  }
  return n;
#endif
}

// Scratch of the two kernels, sized once by the driver: the centres and the
// anchors as separate x and y arrays, and the partners a scan found.
struct layout_scratch {
  std::vector<float> x, y, anchor_x, anchor_y;
  std::vector<uint32_t> found;
  explicit layout_scratch(uint32_t n) : x(n), y(n), anchor_x(n), anchor_y(n), found(n) {}
  void load(const float* centers_px, const float* xy_px, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      x[i] = centers_px[2 * i];
      y[i] = centers_px[2 * i + 1];
      anchor_x[i] = xy_px[2 * i];
      anchor_y[i] = xy_px[2 * i + 1];
    }
  }
  void store(float* centers_px, uint32_t n) const {
    for (uint32_t i = 0; i < n; ++i) {
      centers_px[2 * i] = x[i];
      centers_px[2 * i + 1] = y[i];
    }
  }
};

}  // namespace
}  // namespace sorvel::labels
