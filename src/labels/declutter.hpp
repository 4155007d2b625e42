// Clean-up pass (`declutter`): deterministic repairs of what the force
// simulation left, until a whole cycle finds nothing. Each cycle uncrosses the
// drawn leader lines, pushes boxes off leader lines, off the other anchors,
// off the scatter and `padding` clear of their own anchor, then separates
// overlapping boxes pairwise while keeping every box inside the axes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/interrupt.hpp"
#include "labels/geometry.hpp"
#include "labels/scans.hpp"

namespace sorvel::labels {
namespace {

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

// One call's view of the layout, and the steps of a cycle in their order.
// Each step returns whether it changed anything. The all-pairs steps pass a
// check point per row, counted as its n pair tests; once a signal handler
// raised there, each step returns at its next row.
struct cleanup {
  boxes b;
  const float* xy_px;  // anchors
  float* ex_px;        // leader ends
  float* ey_px;
  float bx0, by0, bx1, by1;
  xy_rows scatter;
  float padding;
  uint32_t n;
  signal_checks* checks;

  float cx(uint32_t i) const { return xy_px[2 * size_t(i)]; }
  float cy(uint32_t i) const { return xy_px[2 * size_t(i) + 1]; }
  // The point of box i nearest its anchor.
  void leader_end(uint32_t i) const {
    ex_px[i] = clamp_into(cx(i), b.x(i) - b.hw[i], b.x(i) + b.hw[i]);
    ey_px[i] = clamp_into(cy(i), b.y(i) - b.hh[i], b.y(i) + b.hh[i]);
  }
  bool fits(uint32_t i, float X, float Y) const {
    return X - b.hw[i] >= bx0 && X + b.hw[i] <= bx1 && Y - b.hh[i] >= by0 && Y + b.hh[i] <= by1;
  }

  // Labels whose drawn leader lines (anchor to leader end) cross trade places.
  bool uncross_leaders() const {
    bool changed = false;
    for (uint32_t a = 0; a + 1 < n && !checks->stop_after(n); ++a)
      for (uint32_t c = a + 1; c < n; ++c)
        if (segments_cross(cx(a), cy(a), ex_px[a], ey_px[a], cx(c), cy(c), ex_px[c], ey_px[c])) {
          std::swap(b.x(a), b.x(c));
          std::swap(b.y(a), b.y(c));
          leader_end(a);
          leader_end(c);
          changed = true;
        }
    return changed;
  }

  // Boxes a leader line runs through are pushed along its normal, 1.5 pixels
  // clear of it, to the side their centre is on.
  bool clear_leader_lines() const {
    bool changed = false;
    for (uint32_t i = 0; i < n && !checks->stop_after(n); ++i) {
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
    return changed;
  }

  // Box i off the scatter points strictly inside it, walked from the bisection
  // on its left edge.
  bool off_scatter(uint32_t i) const {
    bool changed = false;
    for (uint32_t p = lower_bound_x(scatter, b.x(i) - b.hw[i]); p < scatter.count; ++p) {
      if (!(b.x(i) - scatter.x(p) >= -b.hw[i])) break;
      if (!(std::fabs(b.y(i) - scatter.y(p)) < b.hh[i])) continue;
      // A point on a vertical edge moves the box by 0 and still counts.
      move_off(b, i, scatter.x(p), scatter.y(p));
      changed = true;
    }
    return changed;
  }

  // Box i to the nearest side position `padding` clear of its own anchor that
  // fits the axes, when the anchor is inside its padded box.
  bool clear_own_anchor(uint32_t i) const {
    const float ax = cx(i), ay = cy(i);
    if (!(std::fabs(b.x(i) - ax) < b.hw[i] + padding && std::fabs(b.y(i) - ay) < b.hh[i] + padding))
      return false;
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
    if (best < 0) return false;
    b.x(i) = candidates[best][0];
    b.y(i) = candidates[best][1];
    return true;
  }

  // Every box off the other anchors, off the scatter, then clear of its own
  // anchor, box by box.
  bool clear_points() const {
    bool changed = false;
    for (uint32_t i = 0; i < n && !checks->stop_after(n); ++i) {
      for (uint32_t k = 0; k < n; ++k)
        if (k != i && push_off_point(b, i, cx(k), cy(k))) changed = true;
      if (scatter.count > 0 && off_scatter(i)) changed = true;
      if (clear_own_anchor(i)) changed = true;
    }
    return changed;
  }

  // One separation pass: every overlapping pair moved apart along its axis of
  // smaller overlap, later pairs seeing the moved boxes, then every box
  // clamped into the axes. Whether a pair moved.
  bool separation_pass() const {
    bool moved = false;
    for (uint32_t a = 0; a + 1 < n && !checks->stop_after(n); ++a)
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
    return moved;
  }
};

// Out of line, as repel_boxes: the pass compiles the same whichever driver
// step calls it. False when a signal handler raised at a check point, the
// positions reached so far stored.
[[gnu::noinline]] bool declutter(float* centers_px, const float* xy_px, const float* half_width,
                                 const float* half_height, float bx0, float by0, float bx1,
                                 float by1, xy_rows scatter, float padding, float* ex_px,
                                 float* ey_px, uint32_t n, layout_scratch& scratch,
                                 signal_checks& checks) {
  if (n == 0) return true;
  scratch.load(centers_px, xy_px, n);
  struct store_on_exit {
    layout_scratch& s;
    float* c;
    uint32_t n;
    ~store_on_exit() { s.store(c, n); }
  } store{scratch, centers_px, n};
  const cleanup pass{{scratch.x.data(), scratch.y.data(), half_width, half_height},
                     xy_px, ex_px, ey_px, bx0, by0, bx1, by1, scatter, padding, n, &checks};
  const uint32_t max_cycles = 6 * n + 6;
  for (uint32_t cycle = 0; cycle < max_cycles; ++cycle) {
    for (uint32_t i = 0; i < n; ++i) pass.leader_end(i);
    bool changed = pass.uncross_leaders();
    if (pass.clear_leader_lines()) changed = true;
    if (pass.clear_points()) changed = true;
    // Up to 200 separation passes; the layout is clean when this cycle
    // changed nothing and no two boxes overlapped to begin with.
    for (uint32_t k = 0; k < 200; ++k) {
      const bool moved = pass.separation_pass();
      if (checks.stopped()) return false;
      if (!moved) {
        if (!changed && k == 0) return true;
        break;
      }
    }
  }
  return true;
}

}  // namespace
}  // namespace sorvel::labels
