// The `label` driver: the plot-side work around the two layout kernels, in
// the order of one call. It checks the arguments that keep the kernels inside
// their arrays, renders the figure once and measures the label boxes, builds
// the float32 pixel arrays, runs the force simulation and the clean-up pass
// (each followed by the interpreter's signal check) and adds a text and a
// leader line per label to the caller's axes.
//
// Everything runs on the calling thread with the interpreter lock held.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "core/binding.hpp"
#include "labels/arrays.hpp"
#include "labels/artists.hpp"
#include "labels/background.hpp"
#include "labels/bands.hpp"
#include "labels/declutter.hpp"
#include "labels/geometry.hpp"
#include "labels/measure.hpp"
#include "labels/repel.hpp"
#include "labels/scans.hpp"

#include <numpy/arrayobject.h>

namespace sorvel::labels {
namespace {

// Factor of the axes area giving the floor of squared distances in the force
// law, the nearest float32 to 0.0004.
constexpr float MIN_SEP2 = 0.0004f;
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

// The label count, and the checks that keep the kernels inside their arrays
// and their forces finite.
inline bool check_arguments(const label_args& a, Py_ssize_t& count) {
  count = PyObject_Length(a.texts);
  if (count < 0) return false;
  if (count > Py_ssize_t(UINT32_MAX)) return value_error("texts holds more than 2^32 - 1 labels");
  const Py_ssize_t len_x = PyObject_Length(a.x);
  if (len_x < 0) return false;
  const Py_ssize_t len_y = PyObject_Length(a.y);
  if (len_y < 0) return false;
  if (len_x != count || len_y != count) return value_error("x, y and texts must have the same length");
  if (a.x_scatter != Py_None) {
    const Py_ssize_t sx = PyObject_Length(a.x_scatter);
    if (sx < 0) return false;
    const Py_ssize_t sy = a.y_scatter == Py_None ? -1 : PyObject_Length(a.y_scatter);
    if (sy < 0 && PyErr_Occurred()) return false;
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
  return true;
}

// The anchors in data coordinates: x and y joined by np.c_ (handed to the
// transform as they are) and as float64 rows, which must be finite, or every
// position would become NaN.
struct data_anchors {
  owned xy;
  owned xy64;
};

inline bool anchors_in_data(const label_args& a, Py_ssize_t count, data_anchors& anchors) {
  anchors.xy = join_columns(a.x, a.y);
  if (!anchors.xy || !is_ndarray(anchors.xy.get())) return false;
  anchors.xy64 = as_array(Py_NewRef(anchors.xy.get()), NPY_FLOAT64);
  if (!anchors.xy64 || !two_columns(arr(anchors.xy64), count, "x and y")) return false;
  const double* p = doubles(anchors.xy64);
  for (size_t k = 0; k < 2 * size_t(count); ++k)
    if (!std::isfinite(p[k])) return value_error("x and y must be finite");
  return true;
}

// Width weights in [0, 1] (0.5 each when all boxes are equally wide).
inline std::vector<float> width_weights(const std::vector<float>& half_width) {
  std::vector<float> width(half_width.size());
  for (size_t i = 0; i < width.size(); ++i) width[i] = 2.0f * half_width[i];
  const auto [lo, hi] = std::minmax_element(width.begin(), width.end());
  const float low = *lo, ptp = *hi - *lo;
  for (float& w : width) w = ptp > 0.0f ? (w - low) / ptp : 0.5f;
  return width;
}

// The starting centres, (n, 2) float32 pixels: the anchors plus a jitter
// drawn from the caller's seed, which breaks ties between coincident labels.
inline PyObject* jittered_centers(const label_args& a, const float* anchors_px, Py_ssize_t count) {
  const uint32_t n = uint32_t(count);
  owned random(PyObject_GetAttrString(numpy_module, "random"));
  owned rng(random ? PyObject_CallMethod(random.get(), "default_rng", "O", a.seed) : nullptr);
  owned normal(rng ? PyObject_CallMethod(rng.get(), "normal", "id(ii)", 0, a.repulsion, int(n), 2)
                   : nullptr);
  owned jitter(as_array(normal.release(), NPY_FLOAT32));
  if (!jitter || !two_columns(arr(jitter), count, "the jitter")) return nullptr;
  owned centers(new_floats(count, 2));
  if (!centers) return nullptr;
  float* centers_px = floats(centers);
  const float* offsets = floats(jitter);
  for (size_t k = 0; k < 2 * size_t(n); ++k) centers_px[k] = anchors_px[k] + offsets[k];
  return centers.release();
}

// The label boxes and points the kernels lay out, in pixels.
struct pixel_layout {
  float* centers_px;  // moved in place by both kernels
  const float* anchors_px;
  const float* half_width;
  const float* half_height;
  const float* width;  // width weights
  float* velocity;
  xy_rows scatter;
  uint32_t n;
};

// The kernels' scalars, float32.
struct layout_scalars {
  float bx0, by0, bx1, by1;  // the axes box
  float min_sep2;
  float strength;  // the repulsion per label pair
};

inline layout_scalars kernel_scalars(const axes_box& box, double repulsion) {
  const float S = box.width * box.height;
  const float root = std::sqrt(S);
  return {box.x0,
          box.y0,
          box.x0 + box.width,
          box.y0 + box.height,
          std::max(S * MIN_SEP2, min_sep2_floor),
          float(repulsion * double(S * root))};
}

// The force simulation then the clean-up pass, each followed by the
// interpreter's signal check, which they also run at their check points.
// max_iter is converted only here, after measuring.
inline bool run_layout(const label_args& a, const pixel_layout& p, const layout_scalars& s) {
  uint32_t max_iter;
  if (!to_uint32(a.max_iter, max_iter)) return false;
  float reach = 0.0f;
  for (uint32_t i = 0; i < p.n; ++i) reach = std::max(reach, p.half_height[i] + float(a.padding));
  std::optional<scatter_bands> bands;
  std::optional<layout_scratch> scratch;
  try {
    bands.emplace(p.scatter, reach);
    scratch.emplace(p.n);
  } catch (const std::bad_alloc&) {
    memory_error("the layout's scratch storage");
    return false;
  }
  signal_checks checks;
  repel_boxes(p.centers_px, p.half_width, p.half_height, p.anchors_px, *bands, float(a.padding),
              p.width, p.velocity, s.bx0, s.by0, s.bx1, s.by1, float(a.attraction), s.strength,
              s.min_sep2, max_iter, p.n, *scratch, checks);
  if (checks.stopped() || PyErr_CheckSignals() < 0) return false;
  std::vector<float> ex_px(p.n), ey_px(p.n);
  declutter(p.centers_px, p.anchors_px, p.half_width, p.half_height, s.bx0, s.by0, s.bx1, s.by1,
            p.scatter, float(a.padding), ex_px.data(), ey_px.data(), p.n, *scratch, checks);
  return !checks.stopped() && PyErr_CheckSignals() >= 0;
}

// The finished layout drawn: leader ends, both back to data coordinates, and
// the artists. `ends` is the (n, 2) float32 array of the ends in pixels.
inline bool add_artists(const label_args& a, const rendered_figure& figure,
                        const data_anchors& anchors, const owned& centers, const owned& ends,
                        const pixel_layout& p, Py_ssize_t count) {
  leader_ends(p.anchors_px, p.centers_px, p.half_width, p.half_height, float(a.box_padding), p.n,
              floats(ends));
  owned centers_data(
      transform_rows(figure.to_data, centers.get(), count, "the label centres", NPY_FLOAT64));
  if (!centers_data) return false;
  owned ends_data(transform_rows(figure.to_data, ends.get(), count, "the leader ends", NPY_FLOAT64));
  if (!ends_data) return false;
  return draw_labels(a.ax, a.texts, a.fontsize, a.linewidth, a.linecolor,
                     {doubles(anchors.xy64), doubles(centers_data), doubles(ends_data)}, p.n);
}

// One call of `label`, after its arguments are bound.
inline PyObject* place_labels(const label_args& a) {
  Py_ssize_t count;
  if (!check_arguments(a, count)) return nullptr;
  const uint32_t n = uint32_t(count);
  if (n == 0) Py_RETURN_NONE;
  data_anchors anchors;
  if (!anchors_in_data(a, count, anchors)) return nullptr;
  owned ends(new_floats(count, 2));
  if (!ends) return nullptr;

  rendered_figure figure;
  if (!render_figure(a.ax, figure)) return nullptr;
  owned xy_px(transform_rows(figure.to_pixels, anchors.xy.get(), count, "the anchors", NPY_FLOAT32));
  if (!xy_px) return nullptr;
  const float* anchors_px = floats(xy_px);
  std::vector<float> half_width(n), half_height(n);
  if (!measure_boxes(a.ax, a.texts, a.fontsize, a.box_padding, figure, n, half_width, half_height))
    return nullptr;
  axes_box box{};
  if (!axes_bounds(a.ax, box)) return nullptr;
  owned scatter_px;
  uint32_t m = 0;
  if (a.x_scatter != Py_None &&
      !background_points(a.x_scatter, a.y_scatter, doubles(anchors.xy64), n, figure, scatter_px, m))
    return nullptr;

  const std::vector<float> width = width_weights(half_width);
  owned centers(jittered_centers(a, anchors_px, count));
  if (!centers) return nullptr;
  std::vector<float> velocity(2 * size_t(n), 0.0f);
  const pixel_layout layout{floats(centers), anchors_px, half_width.data(), half_height.data(),
                            width.data(), velocity.data(),
                            xy_rows{scatter_px ? floats(scatter_px) : nullptr, m}, n};
  if (!run_layout(a, layout, kernel_scalars(box, a.repulsion))) return nullptr;
  if (!add_artists(a, figure, anchors, centers, ends, layout, count)) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace
}  // namespace sorvel::labels
