// The background scatter grouped into horizontal bands for the force
// simulation: each box pushed by the points around it scans only the x windows
// of the few bands it reaches, and the points found add up in point order, as
// one walk over every point would add them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "labels/geometry.hpp"

namespace sorvel::labels {
namespace {

// The scatter points grouped into horizontal bands, each band's coordinates
// stored together in the points' own order (ascending x). A box's
// neighbourhood spans a few bands, so the simulation scans only their x
// windows instead of every point of one window whatever its height. The few
// points that pass the test are then taken in ascending point order, the
// order of one walk over all the points, so the forces add up alike.
class scatter_bands {
 public:
  // `reach` bounds the vertical reach of every query (a box's half height plus
  // the padding); bands are at least that tall. May throw bad_alloc.
  scatter_bands(const xy_rows& points, float reach) : points_(points) {
    if (points.count == 0) return;
    float lo = points.y(0), hi = lo;
    for (uint32_t i = 1; i < points.count; ++i) {
      lo = std::min(lo, points.y(i));
      hi = std::max(hi, points.y(i));
    }
    constexpr uint32_t max_bands = 4096;
    y0_ = lo;
    height_ = std::max({reach, (hi - lo) / float(max_bands), 1e-3f});
    num_bands_ = band_index((hi - lo) / height_, max_bands) + 1;
    start_.assign(num_bands_ + 1, 0);
    for (uint32_t i = 0; i < points.count; ++i) ++start_[band_of(points.y(i)) + 1];
    for (uint32_t b = 0; b < num_bands_; ++b) start_[b + 1] += start_[b];
    x_.resize(points.count);
    y_.resize(points.count);
    index_.resize(points.count);
    marks_.assign(points.count / 64 + 1, 0);
    fx_.resize(points.count);
    fy_.resize(points.count);
    std::vector<uint32_t> fill(start_.begin(), start_.end() - 1);
    for (uint32_t i = 0; i < points.count; ++i) {
      const uint32_t k = fill[band_of(points.y(i))]++;
      x_[k] = points.x(i);
      y_[k] = points.y(i);
      index_[k] = i;
    }
  }

  // A box and the reach of its points' push.
  struct probe {
    float x, y, hw, hh, reach_x, reach_y, padding2, strength, min_sep2;
  };

  // Adds to F the push of every point inside the box or at most `padding`
  // from it, in ascending point order, and counts them in c. The points are
  // found band by band, merged into point order, and their pushes formed all
  // at once (the loop vectorises); only the sum runs point by point.
  void push(const probe& b, force& F, uint32_t& c) {
    if (num_bands_ == 0) return;
    const float x = b.x, y = b.y, reach_x = b.reach_x, reach_y = b.reach_y;
    // One band more on each side than the arithmetic says: a point on a band
    // boundary may have been rounded into its neighbour.
    const uint32_t b0 = band_of(y - reach_y), b1 = band_of(y + reach_y);
    const uint32_t first = b0 > 0 ? b0 - 1 : 0, last = std::min(num_bands_ - 1, b1 + 1);
    // The points found are marked in a bitmap over point order, from the
    // first point of the x window on; reading it back gives them in point
    // order without merging the bands' runs.
    const uint32_t base = lower_bound_x(points_, x - reach_x);
    uint64_t* marks = marks_.data();
    size_t count = 0, top = 0;
    for (uint32_t band = first; band <= last; ++band) {
      uint32_t lo = start_[band], hi = start_[band + 1];
      const uint32_t end = hi;
      while (lo < hi) {  // first point whose x is not less than x - reach_x
        const uint32_t mid = lo + (hi - lo) / 2;
        if (x_[mid] < x - reach_x) lo = mid + 1;
        else hi = mid;
      }
      auto mark = [&](uint32_t k) {
        const size_t at = index_[k] - base;
        marks[at >> 6] |= uint64_t(1) << (at & 63);
        top = std::max(top, at);
        ++count;
      };
      uint32_t k = lo;
#if defined(__AVX512F__)
      // Sixteen points at a time, with the tests of the scalar walk below;
      // x - point x falls along the band, so the walk's stop is the first
      // lane that fails it.
      const __m512 vx = _mm512_set1_ps(x), vy = _mm512_set1_ps(y);
      const __m512 rx = _mm512_set1_ps(reach_x), ry = _mm512_set1_ps(reach_y);
      const __m512 nrx = _mm512_set1_ps(-reach_x), zero = _mm512_setzero_ps();
      const __m512 vhw = _mm512_set1_ps(b.hw), vhh = _mm512_set1_ps(b.hh);
      const __m512 pad2 = _mm512_set1_ps(b.padding2);
      for (; k < end; k += lanes) {
        const __mmask16 live = tail_mask(k, end);
        const __m512 dx = _mm512_sub_ps(vx, _mm512_maskz_loadu_ps(live, x_.data() + k));
        const __m512 dy = _mm512_sub_ps(vy, _mm512_maskz_loadu_ps(live, y_.data() + k));
        const __mmask16 walk = _mm512_mask_cmp_ps_mask(live, dx, nrx, _CMP_GE_OQ);
        const __mmask16 prefix = __mmask16(~walk) ? __mmask16((1u << __builtin_ctz(~walk & 0xFFFFu)) - 1) : walk;
        const __m512 adx = abs16(dx), ady = abs16(dy);
        const __m512 ex = _mm512_maskz_max_ps(__mmask16(0xFFFF), _mm512_sub_ps(adx, vhw), zero);
        const __m512 ey = _mm512_maskz_max_ps(__mmask16(0xFFFF), _mm512_sub_ps(ady, vhh), zero);
        const __m512 d2 = _mm512_add_ps(_mm512_mul_ps(ex, ex), _mm512_mul_ps(ey, ey));
        __mmask16 hit = _mm512_mask_cmp_ps_mask(prefix, adx, rx, _CMP_LE_OQ);
        hit = _mm512_mask_cmp_ps_mask(hit, ady, ry, _CMP_LE_OQ);
        hit = _mm512_mask_cmp_ps_mask(hit, d2, pad2, _CMP_LE_OQ);
        for (uint32_t bits = hit; bits; bits &= bits - 1) mark(k + uint32_t(__builtin_ctz(bits)));
        if (prefix != __mmask16(0xFFFF)) break;
      }
#else
      for (; k < end && x - x_[k] >= -reach_x; ++k) {
        const float dx = x - x_[k], dy = y - y_[k];
        if (std::fabs(dx) <= reach_x && std::fabs(dy) <= reach_y &&
            box_distance2(dx, dy, b.hw, b.hh) <= b.padding2)
          mark(k);
      }
#endif
    }
    if (count == 0) return;
    float* fx = fx_.data();
    float* fy = fy_.data();
    for (size_t w = 0, j = 0; w <= top >> 6; ++w) {
      for (uint64_t bits = marks[w]; bits; bits &= bits - 1) {
        const uint32_t at = base + uint32_t(w << 6) + uint32_t(__builtin_ctzll(bits));
        fx[j] = points_.x(at);
        fy[j] = points_.y(at);
        ++j;
      }
      marks[w] = 0;
    }
    const float strength = b.strength, min_sep2 = b.min_sep2;
    // Selects rather than branches; the products are those of force::push.
    for (size_t j = 0; j < count; ++j) {
      const float dx = x - fx[j], dy = y - fy[j];
      const float d2 = dx * dx + dy * dy;
      const float D = min_sep2 < d2 ? d2 : min_sep2;
      const float s = strength / std::sqrt((D * D) * D);
      const bool along_x = std::fabs(dx) > std::fabs(dy);
      fx[j] = ((along_x ? 1.0f : 2.0f) * s) * dx;
      fy[j] = ((along_x ? 2.0f : 1.0f) * s) * dy;
    }
    for (size_t j = 0; j < count; ++j) {
      F.x = F.x + fx[j];
      F.y = F.y + fy[j];
    }
    c += uint32_t(count);
  }

 private:
  // Offset b (in band heights) as a band of `count`, for any float: NaN and
  // values below the first band give 0, values past the last band count - 1.
  // Only a value known to lie in [0, count) is converted.
  static uint32_t band_index(float b, uint32_t count) {
    return b > 0.0f ? (b < float(count) ? std::min(count - 1, uint32_t(b)) : count - 1) : 0;
  }
  uint32_t band_of(float y) const { return band_index((y - y0_) / height_, num_bands_); }

  float y0_ = 0.0f, height_ = 1.0f;
  uint32_t num_bands_ = 0;
  std::vector<uint32_t> start_;
  std::vector<float> x_, y_;
  std::vector<uint32_t> index_;
  xy_rows points_;
  // Sized for every point: pushes never allocate.
  std::vector<uint64_t> marks_;
  std::vector<float> fx_, fy_;
};

}  // namespace
}  // namespace sorvel::labels
