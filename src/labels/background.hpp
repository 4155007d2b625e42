// The background points as the kernels read them: the caller's scatter less
// the points equal to an anchor, in float32 pixels, finite, sorted by x with
// packed rows, so that both kernels reach the points near a box by a
// bisection on x. Built once per call, here.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/binding.hpp"
#include "labels/arrays.hpp"
#include "labels/measure.hpp"

#include <numpy/arrayobject.h>

namespace sorvel::labels {
namespace {

// Indices of the rows of `points` (m0 rows of doubles) that are finite and
// equal to none of the n anchors in both coordinates.
inline std::vector<npy_intp> unlabeled_rows(const double* p, npy_intp m0, const double* anchors,
                                            uint32_t n) {
  std::vector<npy_intp> kept;
  for (npy_intp j = 0; j < m0; ++j) {
    const double px = p[2 * j], py = p[2 * j + 1];
    bool keep = std::isfinite(px) && std::isfinite(py);
    for (uint32_t i = 0; i < n && keep; ++i)
      keep = !(px == anchors[2 * i] && py == anchors[2 * i + 1]);
    if (keep) kept.push_back(j);
  }
  return kept;
}

// The kept rows in pixels, with the rows that have no finite pixel dropped
// too, sorted by x; sets m to their number (scatter_px stays null for none).
inline bool sorted_pixels(const double* p, const std::vector<npy_intp>& kept,
                          const rendered_figure& figure, owned& scatter_px, uint32_t& m) {
  const npy_intp mk = npy_intp(kept.size());
  npy_intp dims[2] = {mk, 2};
  owned rows(PyArray_SimpleNew(2, dims, NPY_FLOAT64));
  if (!rows) return false;
  double* r = static_cast<double*>(PyArray_DATA(arr(rows)));
  for (npy_intp k = 0; k < mk; ++k) {
    r[2 * k] = p[2 * kept[k]];
    r[2 * k + 1] = p[2 * kept[k] + 1];
  }
  owned px(transform_rows(figure.to_pixels, rows.get(), mk, "the scatter points", NPY_FLOAT32));
  if (!px) return false;
  // The transform's array may stay in other hands (a transform may keep what
  // it returns), so it is read once, here, into the call's own rows; the
  // ordering below works on those. A point finite in data coordinates may
  // still have no finite pixel (a masked log axis, or beyond float32's
  // range): it is dropped too, as the kernels compare coordinates only among
  // finite ones.
  const float* transformed = floats(px);
  owned finite(new_floats(mk, 2));
  if (!finite) return false;
  float* c = floats(finite);
  npy_intp mf = 0;
  for (npy_intp k = 0; k < mk; ++k) {
    const float x = transformed[2 * k], y = transformed[2 * k + 1];
    if (std::isfinite(x) && std::isfinite(y)) {
      c[2 * mf] = x;
      c[2 * mf + 1] = y;
      ++mf;
    }
  }
  if (mf == 0) return true;
  // numpy's argsort of the x column fixes the order among equal x. The
  // kernels find points by bisection on x, so an order that names rows the
  // points have not, or leaves x unsorted, is refused rather than trusted.
  owned xs(new_floats(mf, 0));
  if (!xs) return false;
  float* xcol = floats(xs);
  for (npy_intp k = 0; k < mf; ++k) xcol[k] = c[2 * k];
  owned order_obj(PyObject_CallMethod(numpy_module, "argsort", "O", xs.get()));
  owned order(as_array(order_obj.release(), NPY_INTP));
  if (!order) return false;
  const char* unordered = "np.argsort did not order the scatter points by x";
  if (PyArray_NDIM(arr(order)) != 1 || PyArray_DIM(arr(order), 0) != mf) return value_error(unordered);
  const npy_intp* o = static_cast<const npy_intp*>(PyArray_DATA(arr(order)));
  scatter_px = new_floats(mf, 2);
  if (!scatter_px) return false;
  float* s = floats(scatter_px);
  for (npy_intp k = 0; k < mf; ++k) {
    const npy_intp j = o[k];
    if (j < 0 || j >= mf || (k > 0 && !(s[2 * k - 2] <= c[2 * j]))) return value_error(unordered);
    s[2 * k] = c[2 * j];
    s[2 * k + 1] = c[2 * j + 1];
  }
  m = uint32_t(mf);
  return true;
}

// The background points of x_scatter and y_scatter, joined by np.c_, as the
// kernels read them; m is 0 and scatter_px null when none is kept.
inline bool background_points(PyObject* x_scatter, PyObject* y_scatter, const double* anchors,
                              uint32_t n, const rendered_figure& f, owned& scatter_px,
                              uint32_t& m) {
  m = 0;
  owned joined(join_columns(x_scatter, y_scatter));
  if (!joined || !is_ndarray(joined.get())) return false;
  owned points(as_array(Py_NewRef(joined.get()), NPY_FLOAT64));
  if (!points) return false;
  PyArrayObject* pa = arr(points);
  const npy_intp m0 = PyArray_NDIM(pa) == 2 ? PyArray_DIM(pa, 0) : 0;
  if (m0 > 0 && !two_columns(pa, m0, "x_scatter and y_scatter")) return false;
  const double* p = doubles(points);
  const std::vector<npy_intp> kept = unlabeled_rows(p, m0, anchors, n);
  if (kept.size() > UINT32_MAX) return value_error("x_scatter holds more than 2^32 - 1 points");
  return kept.empty() || sorted_pixels(p, kept, f, scatter_px, m);
}

}  // namespace
}  // namespace sorvel::labels
