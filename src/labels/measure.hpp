// Rendering and measuring: the one render of the figure, its renderer and the
// two data transforms, the anchors in pixels, the label boxes measured with
// one temporary text, and the axes box. Everything the kernels need of the
// figure is fetched here, once, before the layout starts.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/binding.hpp"
#include "labels/arrays.hpp"

#include <numpy/arrayobject.h>

namespace sorvel::labels {
namespace {

// The rendered figure as the driver reaches it.
struct rendered_figure {
  owned renderer;
  owned to_pixels;  // ax.transData.transform
  owned to_data;    // its inverse's transform
};

// Renders the figure once, so the axes limits, box and text metrics are
// final, then fetches the renderer and both transforms.
inline bool render_figure(PyObject* ax, rendered_figure& f) {
  owned figure(PyObject_GetAttrString(ax, "figure"));
  owned canvas(figure ? PyObject_GetAttrString(figure.get(), "canvas") : nullptr);
  if (!canvas) return false;
  owned drawn(PyObject_CallMethod(canvas.get(), "draw", nullptr));
  if (!drawn) return false;
  f.renderer = PyObject_CallMethod(canvas.get(), "get_renderer", nullptr);
  if (!f.renderer) return false;
  owned trans(PyObject_GetAttrString(ax, "transData"));
  f.to_pixels = trans ? PyObject_GetAttrString(trans.get(), "transform") : nullptr;
  owned inverse(f.to_pixels ? PyObject_CallMethod(trans.get(), "inverted", nullptr) : nullptr);
  f.to_data = inverse ? PyObject_GetAttrString(inverse.get(), "transform") : nullptr;
  return bool(f.to_data);
}

// `rows` (x, y) rows through `transform`, as a float32 (count, 2) array; null
// with the error set, naming `what` when the shape is wrong.
inline PyObject* transform_rows(const owned& transform, PyObject* rows, npy_intp count,
                                const char* what, int type) {
  owned out(as_array(PyObject_CallOneArg(transform.get(), rows), type));
  if (!out || !two_columns(arr(out), count, what)) return nullptr;
  return out.release();
}

// The half extents of every label box: the text's rendered size, measured
// with one temporary text reused for every label, halved and grown by
// box_padding on every side.
inline bool measure_boxes(PyObject* ax, PyObject* texts, double fontsize, double box_padding,
                          const rendered_figure& f, uint32_t n, std::vector<float>& half_width,
                          std::vector<float>& half_height) {
  // The texts are measured at data (0, 0) unless that point has no finite
  // pixel (a masked log axis): the extent there would be NaN. A text's
  // size does not depend on its position, so they are then measured at the
  // corner of the axes instead.
  npy_intp one_row[2] = {1, 2};
  owned origin(PyArray_ZEROS(2, one_row, NPY_FLOAT64, 0));
  owned origin_px(origin ? transform_rows(f.to_pixels, origin.get(), 1, "the origin", NPY_FLOAT64)
                         : nullptr);
  if (!origin_px) return false;
  const bool at_origin =
      std::isfinite(doubles(origin_px)[0]) && std::isfinite(doubles(origin_px)[1]);
  owned corner(at_origin ? nullptr : PyObject_GetAttrString(ax, "transAxes"));
  if (!at_origin && !corner) return false;
  owned text_fn(PyObject_GetAttrString(ax, "text"));
  owned empty(PyUnicode_FromString(""));
  owned zero(PyLong_FromLong(0));
  owned size_kw(at_origin ? Py_BuildValue("{s:d}", "fontsize", fontsize)
                          : Py_BuildValue("{s:d,s:O}", "fontsize", fontsize, "transform",
                                          corner.get()));
  owned pos(text_fn && empty && zero ? PyTuple_Pack(3, zero.get(), zero.get(), empty.get())
                                     : nullptr);
  owned artist(pos && size_kw ? PyObject_Call(text_fn.get(), pos.get(), size_kw.get()) : nullptr);
  if (!artist) return false;
  for (uint32_t i = 0; i < n; ++i) {
    owned item(text_item(texts, i));
    if (!item) return false;
    owned set(call_method(artist.get(), "set_text", item.get()));
    if (!set) return false;
    owned extent(call_method(artist.get(), "get_window_extent", f.renderer.get()));
    owned size(extent ? PyObject_GetAttrString(extent.get(), "size") : nullptr);
    owned w(size ? PySequence_GetItem(size.get(), 0) : nullptr);
    owned h(w ? PySequence_GetItem(size.get(), 1) : nullptr);
    double wd, hd;
    if (!h || !to_double(w.get(), wd) || !to_double(h.get(), hd)) return false;
    half_width[i] = float(wd) * 0.5f + float(box_padding);
    half_height[i] = float(hd) * 0.5f + float(box_padding);
  }
  owned removed(PyObject_CallMethod(artist.get(), "remove", nullptr));
  return bool(removed);
}

// The axes box in pixels: left and bottom edges, width and height.
struct axes_box {
  float x0, y0, width, height;
};

// ax.bbox.bounds, unpacked from exactly four numbers.
inline bool axes_bounds(PyObject* ax, axes_box& box) {
  owned bbox(PyObject_GetAttrString(ax, "bbox"));
  owned seq(bbox ? PyObject_GetAttrString(bbox.get(), "bounds") : nullptr);
  owned items(seq ? PySequence_Fast(seq.get(), "cannot unpack non-iterable object") : nullptr);
  if (!items) return false;
  const Py_ssize_t k = PySequence_Fast_GET_SIZE(items.get());
  if (k > 4) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t(4));
    return false;
  }
  if (k < 4) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", k, k == 1 ? "" : "s");
    return false;
  }
  float bounds[4];
  for (int i = 0; i < 4; ++i) {
    double v;
    if (!to_double(PySequence_Fast_GET_ITEM(items.get(), i), v)) return false;
    bounds[i] = float(v);
  }
  box = {bounds[0], bounds[1], bounds[2], bounds[3]};
  return true;
}

}  // namespace
}  // namespace sorvel::labels
