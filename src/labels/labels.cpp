// labels: non-overlapping text labels with leader lines on scatter plots.
//
// One label per anchor point is placed in display pixels, where both axes have
// the same scale: a force simulation pushes overlapping boxes apart and off
// the plotted points while pulling each label toward its anchor, then a
// clean-up pass repairs what the simulation left (crossing leader lines,
// boxes on points or on lines, remaining overlaps). The driver measures the
// texts with the figure's renderer and draws the texts and lines on the
// caller's axes; matplotlib is reached only through that axes object.
//
// Everything runs on the calling thread with the interpreter lock held. The
// interaction tests are written in the positive form ("interact only when
// within reach"), so no value that fails a comparison can join a force.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/startup.hpp"

#include <numpy/arrayobject.h>

namespace sorvel::labels {
namespace {

// Layout constants, each the nearest float32 to its decimal value.
constexpr float MIN_SEP2 = 0.0004f;            // of the axes area: floor of squared distances
constexpr float REPULSION_DECAY = 0.99999f;    // per iteration
constexpr float ATTRACTION_DECAY = 0.9999f;    // per iteration
// Floor of the squared-distance floor: axes of zero width or height would
// otherwise give 0 / 0 in the force law.
constexpr float min_sep2_floor = 1e-6f;
// Largest magnitude of `attraction`, `repulsion` and `padding` the driver
// accepts. A pair's push is at most repulsion / MIN_SEP2^1.5 (1.25e5 x
// repulsion) times its offset, a point's 100 x padding times more: with all
// three within 1e6 and boxes within any canvas, every force stays far inside
// float32's range, while 1e30 or an infinity turns the labels into NaN. As the
// jitter's deviation and as a clearance, 1e6 pixels is past any canvas.
constexpr double max_setting = 1e6;

// ---------------------------------------------------------------------------
// Geometry shared by the two kernels. Two-column arrays are packed (x, y) rows.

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

// ---------------------------------------------------------------------------
// Vector scans of the all-pairs tests. Each finds, in ascending index order,
// the partners that pass exactly the comparison the scalar loop makes (same
// operations in the same order, so the same bits decide), and the caller then
// takes them one by one in that order: which pairs interact, and the order in
// which their pushes and moves add up, are those of the plain loop over all
// partners. Coordinates are held as separate x and y arrays for the loads.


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

// ---------------------------------------------------------------------------
// Force simulation. Labels are updated one at a time in index order, each
// seeing the positions the earlier ones received in this iteration.

void repel_boxes(float* centers_px, const float* half_width, const float* half_height,
                 const float* xy_px, scatter_bands& scatter, float padding, const float* width,
                 float* velocity, float bx0, float by0, float bx1, float by1, float attraction,
                 float repulsion, float min_sep2, uint32_t max_iter, uint32_t n,
                 layout_scratch& scratch) {
  if (max_iter == 0 || n == 0) return;
  scratch.load(centers_px, xy_px, n);
  struct store_on_exit {
    layout_scratch& s;
    float* c;
    uint32_t n;
    ~store_on_exit() { s.store(c, n); }
  } store{scratch, centers_px, n};
  float* cx = scratch.x.data();
  float* cy = scratch.y.data();
  const float* anchor_x = scratch.anchor_x.data();
  const float* anchor_y = scratch.anchor_y.data();
  uint32_t* found = scratch.found.data();
  const float padding2 = padding * padding, point_factor = padding * 100.0f;
  float R = repulsion, A = attraction;
  for (uint32_t it = 1;; ++it) {
    R = R * REPULSION_DECAY;
    A = A * ATTRACTION_DECAY;
    const float P = R * point_factor;
    uint32_t T = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const float x = cx[i], y = cy[i];
      const float hw = half_width[i], hh = half_height[i];
      force F;
      uint32_t c = 0;
      const uint32_t boxes_found =
          overlapping_boxes(cx, cy, half_width, half_height, x, y, hw, hh, n, found);
      for (uint32_t t = 0; t < boxes_found; ++t) {
        const uint32_t j = found[t];
        if (j == i) continue;
        const float dx = x - cx[j], dy = y - cy[j];
        F.push(dx, dy, falloff(R, dx, dy, min_sep2));
        ++c;
      }
      const float reach_x = hw + padding, reach_y = hh + padding;
      // Points inside the box or at most `padding` from it push it away.
      const uint32_t anchors_found =
          points_within(anchor_x, anchor_y, x, y, reach_x, reach_y, n, found);
      for (uint32_t t = 0; t < anchors_found; ++t) {
        const uint32_t k = found[t];
        const float dx = x - anchor_x[k], dy = y - anchor_y[k];
        if (box_distance2(dx, dy, hw, hh) <= padding2) {
          F.push(dx, dy, falloff(P, dx, dy, min_sep2));
          ++c;
        }
      }
      scatter.push({x, y, hw, hh, reach_x, reach_y, padding2, P, min_sep2}, F, c);
      const float ax = xy_px[2 * i], ay = xy_px[2 * i + 1];
      if (c == 0) {
        F.x = F.x + A * (ax - x);
        F.y = F.y + A * (ay - y);
      }
      const float g = c >= 11 ? 1.05f : 0.7f + 0.035f * float(c);
      const float carry = g * (width[i] + 1e-6f);
      const float vx = velocity[2 * i] * carry + F.x, vy = velocity[2 * i + 1] * carry + F.y;
      velocity[2 * i] = vx;
      velocity[2 * i + 1] = vy;
      float qx = clamp_into(x + vx, bx0 + hw, bx1 - hw);
      float qy = clamp_into(y + vy, by0 + hh, by1 - hh);
      // The leash: back onto the circle of radius twice the half width.
      const float lx = qx - ax, ly = qy - ay;
      const float L = std::sqrt(lx * lx + ly * ly);
      if (L > 2.0f * hw) {
        const float inv = 1.0f / L;
        qx = ax + lx * (2.0f * hw) * inv;
        qy = ay + ly * (2.0f * hw) * inv;
      }
      cx[i] = qx;
      cy[i] = qy;
      T += c;
      if (T == 0 || it % 5 == 0) {
        for (uint32_t k = 0; k < n; ++k) {
          if (k == i) continue;
          if (segments_cross(cx[i], cy[i], ax, ay, cx[k], cy[k], anchor_x[k], anchor_y[k])) {
            std::swap(cx[i], cx[k]);
            std::swap(cy[i], cy[k]);
            ++T;
          }
        }
      }
    }
    if (T == 0 || it == max_iter) return;
  }
}

// ---------------------------------------------------------------------------
// Clean-up pass: deterministic repairs until a whole cycle finds nothing.

struct boxes {
  float* xs;  // centres
  float* ys;
  const float* hw;
  const float* hh;
  float& x(uint32_t i) const { return xs[i]; }
  float& y(uint32_t i) const { return ys[i]; }
};

// Moves box i so that the point at (px, py) ends on its edge, along the axis
// of smaller penetration (x on ties).
inline void move_off(const boxes& b, uint32_t i, float px, float py) {
  const float dx = b.x(i) - px, dy = b.y(i) - py;
  const float penx = b.hw[i] - std::fabs(dx), peny = b.hh[i] - std::fabs(dy);
  if (penx > peny) b.y(i) = b.y(i) + (dy < 0.0f ? -peny : peny);
  else b.x(i) = b.x(i) + (dx < 0.0f ? -penx : penx);
}

// Moves box i off a point strictly inside it; false if it is not inside.
inline bool push_off_point(const boxes& b, uint32_t i, float px, float py) {
  if (!(std::fabs(b.x(i) - px) < b.hw[i] && std::fabs(b.y(i) - py) < b.hh[i])) return false;
  move_off(b, i, px, py);
  return true;
}

void declutter(float* centers_px, const float* xy_px, const float* half_width,
               const float* half_height, float bx0, float by0, float bx1, float by1,
               xy_rows scatter, float padding, float* ex_px, float* ey_px, uint32_t n,
               layout_scratch& scratch) {
  if (n == 0) return;
  scratch.load(centers_px, xy_px, n);
  struct store_on_exit {
    layout_scratch& s;
    float* c;
    uint32_t n;
    ~store_on_exit() { s.store(c, n); }
  } store{scratch, centers_px, n};
  const boxes b{scratch.x.data(), scratch.y.data(), half_width, half_height};
  auto cx = [&](uint32_t i) { return xy_px[2 * size_t(i)]; };
  auto cy = [&](uint32_t i) { return xy_px[2 * size_t(i) + 1]; };
  auto leader_end = [&](uint32_t i) {
    ex_px[i] = clamp_into(cx(i), b.x(i) - b.hw[i], b.x(i) + b.hw[i]);
    ey_px[i] = clamp_into(cy(i), b.y(i) - b.hh[i], b.y(i) + b.hh[i]);
  };
  auto fits = [&](uint32_t i, float X, float Y) {
    return X - b.hw[i] >= bx0 && X + b.hw[i] <= bx1 && Y - b.hh[i] >= by0 && Y + b.hh[i] <= by1;
  };
  const uint32_t max_cycles = 6 * n + 6;
  for (uint32_t cycle = 0; cycle < max_cycles; ++cycle) {
    for (uint32_t i = 0; i < n; ++i) leader_end(i);
    bool changed = false;
    // Uncrossing of the drawn leader lines (anchor to leader end).
    for (uint32_t a = 0; a + 1 < n; ++a)
      for (uint32_t c = a + 1; c < n; ++c)
        if (segments_cross(cx(a), cy(a), ex_px[a], ey_px[a], cx(c), cy(c), ex_px[c], ey_px[c])) {
          std::swap(b.x(a), b.x(c));
          std::swap(b.y(a), b.y(c));
          leader_end(a);
          leader_end(c);
          changed = true;
        }
    // Boxes off leader lines.
    for (uint32_t i = 0; i < n; ++i) {
      const float dx = ex_px[i] - cx(i), dy = ey_px[i] - cy(i);
      const float L = std::sqrt(dx * dx + dy * dy);
      if (!(L >= 1e-6f)) continue;
      const float inv = 1.0f / L;
      const float nx = -dy * inv, ny = dx * inv;
      const float lx0 = std::min(cx(i), ex_px[i]), lx1 = std::max(cx(i), ex_px[i]);
      const float ly0 = std::min(cy(i), ey_px[i]), ly1 = std::max(cy(i), ey_px[i]);
      for (uint32_t j = 0; j < n; ++j) {
        if (j == i) continue;
        const float left = b.x(j) - b.hw[j] - 0.5f, right = b.x(j) + b.hw[j] + 0.5f;
        const float bottom = b.y(j) - b.hh[j] - 0.5f, top = b.y(j) + b.hh[j] + 0.5f;
        if (!(lx1 >= left && lx0 <= right && ly1 >= bottom && ly0 <= top)) continue;
        // Liang-Barsky clipping of the segment against the enlarged box.
        float t0 = 0.0f, t1 = 1.0f;
        const float p[4] = {-dx, dx, -dy, dy};
        const float q[4] = {cx(i) - left, right - cx(i), cy(i) - bottom, top - cy(i)};
        bool through = true;
        for (int side = 0; side < 4 && through; ++side) {
          if (std::fabs(p[side]) < 1e-12f) {
            through = q[side] >= 0.0f;
            continue;
          }
          const float t = q[side] / p[side];
          if (p[side] < 0.0f) {
            if (t > t1) through = false;
            else if (t > t0) t0 = t;
          } else {
            if (t < t0) through = false;
            else if (t < t1) t1 = t;
          }
        }
        if (!(through && t0 < t1)) continue;
        const float s = (b.x(j) - cx(i)) * nx + (b.y(j) - cy(i)) * ny;
        const float d = (std::fabs(b.hw[j] * nx) + 1.5f) + std::fabs(b.hh[j] * ny) - std::fabs(s);
        if (d > 0.0f) {
          const float move = s < 0.0f ? -d : d;
          b.x(j) = b.x(j) + move * nx;
          b.y(j) = b.y(j) + move * ny;
          changed = true;
        }
      }
    }
    // Boxes off points.
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t k = 0; k < n; ++k)
        if (k != i && push_off_point(b, i, cx(k), cy(k))) changed = true;
      if (scatter.count > 0) {
        for (uint32_t p = lower_bound_x(scatter, b.x(i) - b.hw[i]); p < scatter.count; ++p) {
          if (!(b.x(i) - scatter.x(p) >= -b.hw[i])) break;
          if (!(std::fabs(b.y(i) - scatter.y(p)) < b.hh[i])) continue;
          // A point on a vertical edge moves the box by 0 and still counts.
          move_off(b, i, scatter.x(p), scatter.y(p));
          changed = true;
        }
      }
      // Own anchor: to the nearest side position `padding` clear of it that fits.
      const float ax = cx(i), ay = cy(i);
      if (std::fabs(b.x(i) - ax) < b.hw[i] + padding && std::fabs(b.y(i) - ay) < b.hh[i] + padding) {
        const float X = b.x(i), Y = b.y(i);
        const float candidates[4][2] = {{ax + (b.hw[i] + padding), Y},
                                        {ax - (b.hw[i] + padding), Y},
                                        {X, ay + (b.hh[i] + padding)},
                                        {X, ay - (b.hh[i] + padding)}};
        int best = -1;
        float best_cost = 0.0f;
        for (int k = 0; k < 4; ++k) {
          if (!fits(i, candidates[k][0], candidates[k][1])) continue;
          const float cost = k < 2 ? std::fabs(candidates[k][0] - X) : std::fabs(candidates[k][1] - Y);
          if (best < 0 || cost < best_cost) {
            best = k;
            best_cost = cost;
          }
        }
        if (best >= 0) {
          b.x(i) = candidates[best][0];
          b.y(i) = candidates[best][1];
          changed = true;
        }
      }
    }
    // Separation passes.
    bool settled = false, first_pass_clean = false;
    for (uint32_t pass = 0; pass < 200; ++pass) {
      bool moved = false;
      for (uint32_t a = 0; a + 1 < n; ++a)
        for (uint32_t c = a + 1; (c = next_overlap(b.xs, b.ys, b.hw, b.hh, a, c, n)) < n; ++c) {
          const float ox = (b.hw[a] - std::fabs(b.x(a) - b.x(c))) + b.hw[c];
          const float oy = (b.hh[a] - std::fabs(b.y(a) - b.y(c))) + b.hh[c];
          const bool along_x = ox <= oy;
          const float o = along_x ? ox : oy;
          const float d = along_x ? b.x(a) - b.x(c) : b.y(a) - b.y(c);
          const float half = d < 0.0f ? -(0.5f * o) : 0.5f * o;
          float& va = along_x ? b.x(a) : b.y(a);
          float& vc = along_x ? b.x(c) : b.y(c);
          va = va + half;
          vc = vc - half;
          moved = true;
        }
      for (uint32_t i = 0; i < n; ++i) {
        b.x(i) = clamp_into(b.x(i), bx0 + b.hw[i], bx1 - b.hw[i]);
        b.y(i) = clamp_into(b.y(i), by0 + b.hh[i], by1 - b.hh[i]);
      }
      if (!moved) {
        settled = true;
        first_pass_clean = pass == 0;
        break;
      }
    }
    if (settled && !changed && first_pass_clean) return;
  }
}

// ---------------------------------------------------------------------------
// The driver.

PyObject* numpy_module = nullptr;  // kept by the module attribute `np`

// The ndarray check of every array value the driver receives from numpy or a
// transform.
inline bool is_ndarray(PyObject* o) { return PyArray_Check(o) || cannot_convert(o, PyArray_Type); }

// `value` (a new reference, consumed; null passes an error on) as a
// C-contiguous array of `type`, or null with the error set.
inline PyObject* as_array(PyObject* value, int type) {
  owned consumed(value);
  if (!value || !is_ndarray(value)) return nullptr;
  return PyArray_FromAny(value, PyArray_DescrFromType(type), 0, 0,
                         NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr);
}
inline PyArrayObject* arr(const owned& r) { return reinterpret_cast<PyArrayObject*>(r.get()); }

// An (n, 2) array shaped as rows of (x, y); false with ValueError otherwise.
inline bool two_columns(PyArrayObject* a, npy_intp n, const char* what) {
  if (PyArray_NDIM(a) == 2 && PyArray_DIM(a, 0) == n && PyArray_DIM(a, 1) == 2) return true;
  PyErr_Format(PyExc_ValueError, "%s must have one (x, y) row per point", what);
  return false;
}

// np.c_[a, b]: the two columns joined.
inline PyObject* join_columns(PyObject* a, PyObject* b) {
  owned c(PyObject_GetAttrString(numpy_module, "c_"));
  if (!c) return nullptr;
  owned key(PyTuple_Pack(2, a, b));
  return key ? PyObject_GetItem(c.get(), key.get()) : nullptr;
}

// A new float32 array of `rows` (x, y) rows, or of `rows` values when cols is 0.
inline PyObject* new_floats(npy_intp rows, npy_intp cols) {
  npy_intp dims[2] = {rows, cols};
  return PyArray_SimpleNew(cols ? 2 : 1, dims, NPY_FLOAT32);
}

inline float* floats(const owned& a) { return static_cast<float*>(PyArray_DATA(arr(a))); }
inline const double* doubles(const owned& a) {
  return static_cast<const double*>(PyArray_DATA(arr(a)));
}

// texts[i], by integer indexing.
inline PyObject* text_item(PyObject* texts, uint32_t i) {
  owned index(PyLong_FromUnsignedLong(i));
  return index ? PyObject_GetItem(texts, index.get()) : nullptr;
}

inline PyObject* call_method(PyObject* obj, const char* name, PyObject* arg) {
  owned m(PyObject_GetAttrString(obj, name));
  return m ? PyObject_CallOneArg(m.get(), arg) : nullptr;
}

// The arguments of one call, after conversion.
struct label_args {
  PyObject* ax;
  PyObject* x;
  PyObject* y;
  PyObject* texts;
  PyObject* x_scatter = Py_None;
  PyObject* y_scatter = Py_None;
  double attraction = 0.05;
  double repulsion = 1e-6;
  PyObject* max_iter = nullptr;  // converted to unsigned 32 bits only before the simulation
  PyObject* seed = nullptr;
  double padding = 4.0;
  double box_padding = 4.0;
  double fontsize = 10.0;
  double linewidth = 0.6;
  PyObject* linecolor = nullptr;
};

constexpr const char* keyword_names[] = {"attraction", "repulsion", "max_iter", "seed", "padding",
                                         "box_padding", "fontsize", "linewidth", "linecolor"};
constexpr int num_keywords = 9;
constexpr const char* positional_names[] = {"ax", "x", "y", "texts", "x_scatter", "y_scatter"};

PyObject* kwdefaults_dict = nullptr;  // the function's __kwdefaults__, read by the parser

// An exact int unchanged; another number through int(); otherwise TypeError.
inline PyObject* to_int(PyObject* obj, const char* name) {
  if (PyLong_CheckExact(obj)) return Py_NewRef(obj);
  PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
  if (!PyLong_Check(obj) && !PyFloat_Check(obj) && !(nb && (nb->nb_int || nb->nb_index))) {
    return wrong_type(name, "int", obj);
  }
  return PyNumber_Long(obj);
}

inline bool to_double(PyObject* obj, double& out) {
  out = PyFloat_AsDouble(obj);
  return !(out == -1.0 && PyErr_Occurred());
}

// Binds 4 to 6 positional arguments and the nine keyword-only ones, with the
// system's argument messages.
bool parse(PyObject* const* args, size_t nargsf, PyObject* kwnames, label_args& a,
           owned& max_iter, owned& seed) {
  const size_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs > 6) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 "label", "at most", Py_ssize_t(6), "s", Py_ssize_t(nargs));
    return false;
  }
  PyObject* positional[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  PyObject* keywords[num_keywords] = {};
  for (size_t i = 0; i < nargs; ++i) positional[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[nargs + k];
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", "label");
      return false;
    }
    PyObject** slot = nullptr;
    for (int i = 0; i < 6 && !slot; ++i)
      if (PyUnicode_CompareWithASCIIString(key, positional_names[i]) == 0) slot = &positional[i];
    for (int i = 0; i < num_keywords && !slot; ++i)
      if (PyUnicode_CompareWithASCIIString(key, keyword_names[i]) == 0) slot = &keywords[i];
    if (!slot) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "label", key);
      return false;
    }
    if (*slot) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "label", key);
      return false;
    }
    *slot = value;
  }
  for (int i = 0; i < 4; ++i)
    if (!positional[i]) {
      PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                   "label", "at least", Py_ssize_t(4), "s", Py_ssize_t(i));
      return false;
    }
  a.ax = positional[0];
  a.x = positional[1];
  a.y = positional[2];
  a.texts = positional[3];
  if (positional[4]) a.x_scatter = positional[4];
  if (positional[5]) a.y_scatter = positional[5];
  for (int i = 0; i < num_keywords; ++i)
    if (!keywords[i]) keywords[i] = PyDict_GetItemString(kwdefaults_dict, keyword_names[i]);
  double* doubles_of[num_keywords] = {&a.attraction, &a.repulsion, nullptr, nullptr, &a.padding,
                                      &a.box_padding, &a.fontsize, &a.linewidth, nullptr};
  for (int i = 0; i < num_keywords; ++i) {
    if (doubles_of[i]) {
      if (!to_double(keywords[i], *doubles_of[i])) return false;
    } else if (i == 2) {
      max_iter = to_int(keywords[i], "max_iter");
      if (!max_iter) return false;
    } else if (i == 3) {
      seed = to_int(keywords[i], "seed");
      if (!seed) return false;
    }
  }
  a.max_iter = max_iter.get();
  a.seed = seed.get();
  a.linecolor = keywords[8];
  return true;
}

PyObject* label(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  label_args a;
  owned max_iter_int, seed_int;
  if (!parse(args, nargsf, kwnames, a, max_iter_int, seed_int)) return nullptr;

  // 1. Count, and the checks that keep the kernels inside their arrays.
  const Py_ssize_t count = PyObject_Length(a.texts);
  if (count < 0) return nullptr;
  if (count > Py_ssize_t(UINT32_MAX)) return value_error("texts holds more than 2^32 - 1 labels");
  const uint32_t n = uint32_t(count);
  const Py_ssize_t len_x = PyObject_Length(a.x);
  if (len_x < 0) return nullptr;
  const Py_ssize_t len_y = PyObject_Length(a.y);
  if (len_y < 0) return nullptr;
  if (len_x != count || len_y != count) return value_error("x, y and texts must have the same length");
  const bool has_scatter = a.x_scatter != Py_None;
  if (has_scatter) {
    const Py_ssize_t sx = PyObject_Length(a.x_scatter);
    if (sx < 0) return nullptr;
    const Py_ssize_t sy = a.y_scatter == Py_None ? -1 : PyObject_Length(a.y_scatter);
    if (sy < 0 && PyErr_Occurred()) return nullptr;
    if (sx != sy) return value_error("x_scatter and y_scatter must have the same length");
  }
  if (!(a.box_padding >= 0.0)) return value_error("box_padding must be a number >= 0");
  // A negative repulsion is left to numpy's generator, which refuses it.
  if (!(std::fabs(a.attraction) <= max_setting))
    return value_error("attraction must be a finite number between -1e6 and 1e6");
  if (!(a.repulsion <= max_setting) || std::isinf(a.repulsion))
    return value_error("repulsion must be a finite number <= 1e6");
  if (!(a.padding >= 0.0 && a.padding <= max_setting))
    return value_error("padding must be a finite number between 0 and 1e6");
  if (n == 0) Py_RETURN_NONE;
  // Anchors in data coordinates: finite, or every position would become NaN.
  owned xy(join_columns(a.x, a.y));
  if (!xy || !is_ndarray(xy.get())) return nullptr;
  owned xy64((as_array(Py_NewRef(xy.get()), NPY_FLOAT64)));
  if (!xy64 || !two_columns(arr(xy64), count, "x and y"))
    return nullptr;
  const double* anchors = doubles(xy64);
  for (size_t k = 0; k < 2 * size_t(n); ++k)
    if (!std::isfinite(anchors[k])) return value_error("x and y must be finite");

  // 2. Leader-line ends, (n, 2) rows of (x, y) in pixels.
  owned ends((new_floats(count, 2)));
  if (!ends) return nullptr;
  // 3-5. Render once, then the renderer and both transforms.
  owned figure(PyObject_GetAttrString(a.ax, "figure"));
  owned canvas(figure ? PyObject_GetAttrString(figure.get(), "canvas") : nullptr);
  if (!canvas) return nullptr;
  owned drawn(PyObject_CallMethod(canvas.get(), "draw", nullptr));
  if (!drawn) return nullptr;
  owned renderer(PyObject_CallMethod(canvas.get(), "get_renderer", nullptr));
  if (!renderer) return nullptr;
  owned trans(PyObject_GetAttrString(a.ax, "transData"));
  owned to_pixels(trans ? PyObject_GetAttrString(trans.get(), "transform") : nullptr);
  owned inverse(to_pixels ? PyObject_CallMethod(trans.get(), "inverted", nullptr) : nullptr);
  owned to_data(inverse ? PyObject_GetAttrString(inverse.get(), "transform") : nullptr);
  if (!to_data) return nullptr;

  // 6. Anchors in pixels.
  owned xy_px((as_array(PyObject_CallOneArg(to_pixels.get(), xy.get()),
                                                 NPY_FLOAT32)));
  if (!xy_px || !two_columns(arr(xy_px), count, "the anchors"))
    return nullptr;
  const float* anchors_px = floats(xy_px);

  // 7. Measuring with one temporary text.
  std::vector<float> half_width(n), half_height(n);
  {
    // The texts are measured at data (0, 0) unless that point has no finite
    // pixel (a masked log axis): the extent there would be NaN. A text's
    // size does not depend on its position, so they are then measured at the
    // corner of the axes instead.
    npy_intp one_row[2] = {1, 2};
    owned origin(PyArray_ZEROS(2, one_row, NPY_FLOAT64, 0));
    owned origin_px(origin ? as_array(PyObject_CallOneArg(to_pixels.get(), origin.get()),
                                      NPY_FLOAT64)
                           : nullptr);
    if (!origin_px || !two_columns(arr(origin_px), 1, "the origin")) return nullptr;
    const bool at_origin =
        std::isfinite(doubles(origin_px)[0]) && std::isfinite(doubles(origin_px)[1]);
    owned corner(at_origin ? nullptr : PyObject_GetAttrString(a.ax, "transAxes"));
    if (!at_origin && !corner) return nullptr;
    owned text_fn(PyObject_GetAttrString(a.ax, "text"));
    owned empty(PyUnicode_FromString(""));
    owned zero(PyLong_FromLong(0));
    owned size_kw(at_origin ? Py_BuildValue("{s:d}", "fontsize", a.fontsize)
                            : Py_BuildValue("{s:d,s:O}", "fontsize", a.fontsize, "transform",
                                            corner.get()));
    owned pos(text_fn && empty && zero ? PyTuple_Pack(3, zero.get(), zero.get(), empty.get())
                                       : nullptr);
    owned artist(pos && size_kw ? PyObject_Call(text_fn.get(), pos.get(), size_kw.get()) : nullptr);
    if (!artist) return nullptr;
    for (uint32_t i = 0; i < n; ++i) {
      owned item(text_item(a.texts, i));
      if (!item) return nullptr;
      owned set(call_method(artist.get(), "set_text", item.get()));
      if (!set) return nullptr;
      owned extent(call_method(artist.get(), "get_window_extent", renderer.get()));
      owned size(extent ? PyObject_GetAttrString(extent.get(), "size") : nullptr);
      owned w(size ? PySequence_GetItem(size.get(), 0) : nullptr);
      owned h(w ? PySequence_GetItem(size.get(), 1) : nullptr);
      double wd, hd;
      if (!h || !to_double(w.get(), wd) || !to_double(h.get(), hd)) return nullptr;
      // 8. The box: the text grown by box_padding on every side.
      half_width[i] = float(wd) * 0.5f + float(a.box_padding);
      half_height[i] = float(hd) * 0.5f + float(a.box_padding);
    }
    owned removed(PyObject_CallMethod(artist.get(), "remove", nullptr));
    if (!removed) return nullptr;
  }

  // 9. The axes box in pixels.
  float bounds[4];
  {
    owned bbox(PyObject_GetAttrString(a.ax, "bbox"));
    owned seq(bbox ? PyObject_GetAttrString(bbox.get(), "bounds") : nullptr);
    owned items(seq ? PySequence_Fast(seq.get(), "cannot unpack non-iterable object") : nullptr);
    if (!items) return nullptr;
    const Py_ssize_t k = PySequence_Fast_GET_SIZE(items.get());
    if (k > 4) {
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t(4));
      return nullptr;
    }
    if (k < 4) {
      PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", k, k == 1 ? "" : "s");
      return nullptr;
    }
    for (int i = 0; i < 4; ++i) {
      double v;
      if (!to_double(PySequence_Fast_GET_ITEM(items.get(), i), v)) return nullptr;
      bounds[i] = float(v);
    }
  }
  const float bx0 = bounds[0], by0 = bounds[1], bw = bounds[2], bh = bounds[3];

  // 10. Background points: those equal to no anchor and finite, in pixels,
  // sorted by x.
  owned scatter_px;
  uint32_t m = 0;
  if (has_scatter) {
    owned joined(join_columns(a.x_scatter, a.y_scatter));
    if (!joined || !is_ndarray(joined.get())) return nullptr;
    owned points((as_array(Py_NewRef(joined.get()), NPY_FLOAT64)));
    if (!points) return nullptr;
    PyArrayObject* pa = arr(points);
    const npy_intp m0 = PyArray_NDIM(pa) == 2 ? PyArray_DIM(pa, 0) : 0;
    if (m0 > 0 && !two_columns(pa, m0, "x_scatter and y_scatter")) return nullptr;
    const double* p = doubles(points);
    std::vector<npy_intp> kept;
    for (npy_intp j = 0; j < m0; ++j) {
      const double px = p[2 * j], py = p[2 * j + 1];
      bool keep = std::isfinite(px) && std::isfinite(py);
      for (uint32_t i = 0; i < n && keep; ++i)
        keep = !(px == anchors[2 * i] && py == anchors[2 * i + 1]);
      if (keep) kept.push_back(j);
    }
    if (kept.size() > UINT32_MAX) return value_error("x_scatter holds more than 2^32 - 1 points");
    if (!kept.empty()) {
      const npy_intp mk = npy_intp(kept.size());
      npy_intp dims[2] = {mk, 2};
      owned rows(PyArray_SimpleNew(2, dims, NPY_FLOAT64));
      if (!rows) return nullptr;
      double* r = static_cast<double*>(PyArray_DATA(arr(rows)));
      for (npy_intp k = 0; k < mk; ++k) {
        r[2 * k] = p[2 * kept[k]];
        r[2 * k + 1] = p[2 * kept[k] + 1];
      }
      owned px((as_array(PyObject_CallOneArg(to_pixels.get(), rows.get()),
                                                  NPY_FLOAT32)));
      if (!px || !two_columns(arr(px), mk, "the scatter points"))
        return nullptr;
      // A point finite in data coordinates may still have no finite pixel (a
      // masked log axis, or beyond float32's range): it is dropped too, as
      // the kernels compare coordinates only among finite ones.
      const float* unsorted = floats(px);
      auto finite_row = [&](npy_intp k) {
        return std::isfinite(unsorted[2 * k]) && std::isfinite(unsorted[2 * k + 1]);
      };
      npy_intp mf = 0;
      for (npy_intp k = 0; k < mk; ++k) mf += finite_row(k);
      owned compact;
      if (mf > 0 && mf < mk) {
        compact = new_floats(mf, 2);
        if (!compact) return nullptr;
        float* c = floats(compact);
        for (npy_intp k = 0, f = 0; k < mk; ++k)
          if (finite_row(k)) {
            c[2 * f] = unsorted[2 * k];
            c[2 * f + 1] = unsorted[2 * k + 1];
            ++f;
          }
        unsorted = c;
      }
      if (mf > 0) {
        // numpy's argsort of the x column fixes the order among equal x.
        owned xs((new_floats(mf, 0)));
        if (!xs) return nullptr;
        float* xcol = floats(xs);
        for (npy_intp k = 0; k < mf; ++k) xcol[k] = unsorted[2 * k];
        owned order_obj(PyObject_CallMethod(numpy_module, "argsort", "O", xs.get()));
        owned order((as_array(order_obj.release(), NPY_INTP)));
        if (!order) return nullptr;
        const npy_intp* o = static_cast<const npy_intp*>(PyArray_DATA(arr(order)));
        scatter_px = (new_floats(mf, 2));
        if (!scatter_px) return nullptr;
        float* s = floats(scatter_px);
        for (npy_intp k = 0; k < mf; ++k) {
          s[2 * k] = unsorted[2 * o[k]];
          s[2 * k + 1] = unsorted[2 * o[k] + 1];
        }
        m = uint32_t(mf);
      }
    }
  }
  const xy_rows scatter{scatter_px ? floats(scatter_px) : nullptr, m};

  // 11. Width weights in [0, 1] (0.5 each when all boxes are equally wide).
  std::vector<float> width(n);
  for (uint32_t i = 0; i < n; ++i) width[i] = 2.0f * half_width[i];
  const auto [lo, hi] = std::minmax_element(width.begin(), width.end());
  const float low = *lo, ptp = *hi - *lo;
  for (float& w : width) w = ptp > 0.0f ? (w - low) / ptp : 0.5f;

  // 12. Jitter from the caller's seed, breaking ties between coincident labels.
  owned random(PyObject_GetAttrString(numpy_module, "random"));
  owned rng(random ? PyObject_CallMethod(random.get(), "default_rng", "O", a.seed) : nullptr);
  owned normal(rng ? PyObject_CallMethod(rng.get(), "normal", "id(ii)", 0, a.repulsion, int(n), 2)
                 : nullptr);
  owned jitter((as_array(normal.release(), NPY_FLOAT32)));
  if (!jitter || !two_columns(arr(jitter), count, "the jitter"))
    return nullptr;
  owned centers((new_floats(count, 2)));
  if (!centers) return nullptr;
  float* centers_px = floats(centers);
  const float* offsets = floats(jitter);
  for (size_t k = 0; k < 2 * size_t(n); ++k) centers_px[k] = anchors_px[k] + offsets[k];
  // 13. Velocities.
  std::vector<float> velocity(2 * size_t(n), 0.0f);

  // 14. Scalars of the kernels.
  const float S = bw * bh;
  const float min_sep2 = std::max(S * MIN_SEP2, min_sep2_floor);
  const float bx1 = bx0 + bw, by1 = by0 + bh;
  const float root = std::sqrt(S);
  const float strength = float(a.repulsion * double(S * root));

  // 15. The two kernels, each followed by the interpreter's signal check.
  uint32_t max_iter;
  if (!to_uint32(a.max_iter, max_iter)) return nullptr;
  float reach = 0.0f;
  for (uint32_t i = 0; i < n; ++i) reach = std::max(reach, half_height[i] + float(a.padding));
  std::optional<scatter_bands> bands;
  std::optional<layout_scratch> scratch;
  try {
    bands.emplace(scatter, reach);
    scratch.emplace(n);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  repel_boxes(centers_px, half_width.data(), half_height.data(), anchors_px, *bands,
              float(a.padding), width.data(), velocity.data(), bx0, by0, bx1, by1,
              float(a.attraction), strength, min_sep2, max_iter, n, *scratch);
  if (PyErr_CheckSignals() < 0) return nullptr;
  float* end_xy = floats(ends);
  std::vector<float> ex_px(n), ey_px(n);
  declutter(centers_px, anchors_px, half_width.data(), half_height.data(), bx0, by0, bx1, by1,
            scatter, float(a.padding), ex_px.data(), ey_px.data(), n, *scratch);
  if (PyErr_CheckSignals() < 0) return nullptr;

  // 16. Leader-line ends: the point of the text's rectangle nearest its anchor.
  const float box_padding = float(a.box_padding);
  for (uint32_t i = 0; i < n; ++i) {
    const float px = anchors_px[2 * i], py = anchors_px[2 * i + 1];
    const float cx = centers_px[2 * i], cy = centers_px[2 * i + 1];
    const float hx = half_width[i] - box_padding, hy = half_height[i] - box_padding;
    end_xy[2 * i] = px < cx - hx ? cx - hx : (cx + hx < px ? cx + hx : px);
    end_xy[2 * i + 1] = py < cy - hy ? cy - hy : (cy + hy < py ? cy + hy : py);
  }

  // 17. Back to data coordinates.
  owned centers_data(as_array(PyObject_CallOneArg(to_data.get(), centers.get()), NPY_FLOAT64));
  if (!centers_data || !two_columns(arr(centers_data), count,
                                    "the label centres"))
    return nullptr;
  owned ends_data(as_array(PyObject_CallOneArg(to_data.get(), ends.get()), NPY_FLOAT64));
  if (!ends_data ||
      !two_columns(arr(ends_data), count, "the leader ends"))
    return nullptr;
  const double* cd = doubles(centers_data);
  const double* ed = doubles(ends_data);

  // 18. A text and its leader line per label. The lines do not rescale the
  // view, so the axes limits after the call are those the layout used.
  owned text_fn(PyObject_GetAttrString(a.ax, "text"));
  owned plot_fn(text_fn ? PyObject_GetAttrString(a.ax, "plot") : nullptr);
  owned text_kw(
      Py_BuildValue("{s:d,s:s,s:s}", "fontsize", a.fontsize, "ha", "center", "va", "center"));
  owned line_kw(Py_BuildValue("{s:d,s:O,s:O,s:O}", "lw", a.linewidth, "color", a.linecolor,
                              "scalex", Py_False, "scaley", Py_False));
  if (!plot_fn || !text_kw || !line_kw) return nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    owned item(text_item(a.texts, i));
    owned pos(item ? Py_BuildValue("(ddO)", cd[2 * i], cd[2 * i + 1], item.get()) : nullptr);
    owned text(pos ? PyObject_Call(text_fn.get(), pos.get(), text_kw.get()) : nullptr);
    if (!text) return nullptr;
    owned line_pos(Py_BuildValue("([dd][dd])", anchors[2 * i], ed[2 * i], anchors[2 * i + 1],
                               ed[2 * i + 1]));
    owned line(line_pos ? PyObject_Call(plot_fn.get(), line_pos.get(), line_kw.get()) : nullptr);
    if (!line) return nullptr;
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Start-up.

constexpr const char* module_doc =
    "Plot labels: one text label per anchor point of a scatter plot, kept clear of the other\n"
    "labels and of the plotted points by a force simulation in display pixels and a clean-up\n"
    "pass, drawn with a leader line from each point to its label on the caller's axes.";

constexpr const char* label_doc =
    "label(ax, x, y, texts, x_scatter=None, y_scatter=None, *, attraction=0.05, repulsion=1e-6,\n"
    "      max_iter=4000, seed=0, padding=4.0, box_padding=4.0, fontsize=10.0, linewidth=0.6,\n"
    "      linecolor='0.45')\n\n"
    "Places one text label per point and draws it, with a leader line, on `ax`.\n\n"
    "ax: the matplotlib Axes to draw on; its scatter must already be drawn.\n"
    "x, y: data coordinates of the points to label, one per label, in the order of `texts`.\n"
    "texts: the label strings.\n"
    "x_scatter, y_scatter: data coordinates of background points to keep labels off (None: none).\n"
    "attraction: strength of the pull of a label toward its point.\n"
    "repulsion: strength of the push between labels and from points, per unit of the axes area\n"
    "    to the power 1.5; also the standard deviation in pixels of the initial jitter.\n"
    "max_iter: largest number of force-simulation iterations.\n"
    "seed: seed of the jitter's random generator.\n"
    "padding: clearance in pixels between a label box and any point.\n"
    "box_padding: margin in pixels added on every side of a label's text to form its box.\n"
    "fontsize: label font size in points.\n"
    "linewidth: leader-line width in points.\n"
    "linecolor: leader-line colour, any colour matplotlib accepts.\n\n"
    "Returns None; the figure is rendered once and a text and a line per label are added.";

bool exec(PyObject* module) {
  if (!import_as(module, "np", "numpy")) return false;
  numpy_module = PyObject_GetAttrString(module, "np");
  if (!numpy_module || PyArray_ImportNumPyAPI() < 0) return false;
  owned doc(PyUnicode_FromString(module_doc));
  if (!doc || PyObject_SetAttrString(module, "__doc__", doc.get()) < 0) return false;
  PyObject* kwdefaults = Py_BuildValue(
      "{s:d,s:d,s:i,s:i,s:d,s:d,s:d,s:d,s:s}", "attraction", 0.05, "repulsion", 1e-6, "max_iter",
      4000, "seed", 0, "padding", 4.0, "box_padding", 4.0, "fontsize", 10.0, "linewidth", 0.6,
      "linecolor", "0.45");
  if (!kwdefaults) return false;
  kwdefaults_dict = Py_NewRef(kwdefaults);
  function_extras extras;
  extras.kwdefaults = kwdefaults;
  extras.defaults = PyTuple_Pack(2, Py_None, Py_None);
  extras.annotations = Py_BuildValue(
      "{s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:s}", "attraction", "float", "repulsion", "float",
      "max_iter", "int", "seed", "int", "padding", "float", "box_padding", "float", "fontsize",
      "float", "linewidth", "float", "return", "None");
  extras.doc = PyUnicode_FromString(label_doc);
  if (!extras.defaults || !extras.annotations || !extras.doc) {
    Py_XDECREF(extras.defaults);
    Py_XDECREF(extras.annotations);
    Py_XDECREF(extras.doc);
    Py_DECREF(kwdefaults);
    return false;
  }
  return add_function(module, "label", &label, extras);
}

}  // namespace
}  // namespace sorvel::labels

PyMODINIT_FUNC PyInit_labels() { return sorvel::module_init("labels", sorvel::labels::exec); }
