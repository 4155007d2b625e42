// Force simulation (`repel_boxes`): overlapping boxes push each other apart,
// points inside a box or within `padding` of it push it away, a box touching
// nothing is pulled toward its anchor, every box stays inside the axes and on
// a leash of its anchor, and labels whose leader segments cross trade places.
//
// Labels are updated one at a time in index order, each seeing the positions
// the earlier ones received in this iteration, so the loop is sequential; the
// all-pairs tests are the vector scans of scans.hpp, inlined here.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>

#include "core/interrupt.hpp"
#include "labels/bands.hpp"
#include "labels/geometry.hpp"
#include "labels/scans.hpp"

namespace sorvel::labels {
namespace {

// Per-iteration decays of the strengths, each the nearest float32 to its
// decimal value.
constexpr float REPULSION_DECAY = 0.99999f;
constexpr float ATTRACTION_DECAY = 0.9999f;

// Out of line: the simulation's loop is compiled on its own, the same
// whichever driver step calls it. A check point after every label update,
// counted as its n pair tests; false when a signal handler raised there, the
// positions reached so far stored.
[[gnu::noinline]] bool repel_boxes(float* centers_px, const float* half_width,
                                   const float* half_height, const float* xy_px,
                                   scatter_bands& scatter, float padding, const float* width,
                                   float* velocity, float bx0, float by0, float bx1, float by1,
                                   float attraction, float repulsion, float min_sep2,
                                   uint32_t max_iter, uint32_t n, layout_scratch& scratch,
                                   signal_checks& checks) {
  if (max_iter == 0 || n == 0) return true;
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
      if (checks.stop_after(n)) return false;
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
    if (T == 0 || it == max_iter) return true;
  }
}

}  // namespace
}  // namespace sorvel::labels
