// The artists of a finished layout: each leader line ends on the border of
// its text's rectangle (not of the larger box with box_padding), the centres
// and ends go back to data coordinates in one transform call each, and every
// label gets a centred text and a two-point line on the caller's axes.
#pragma once

#include <cstdint>

#include "core/binding.hpp"
#include "labels/arrays.hpp"

namespace sorvel::labels {
namespace {

// Leader-line ends, (x, y) rows in pixels: the point of each text's rectangle
// nearest its anchor (the anchor itself when inside).
inline void leader_ends(const float* anchors_px, const float* centers_px, const float* half_width,
                        const float* half_height, float box_padding, uint32_t n, float* end_xy) {
  for (uint32_t i = 0; i < n; ++i) {
    const float px = anchors_px[2 * i], py = anchors_px[2 * i + 1];
    const float cx = centers_px[2 * i], cy = centers_px[2 * i + 1];
    const float hx = half_width[i] - box_padding, hy = half_height[i] - box_padding;
    end_xy[2 * i] = px < cx - hx ? cx - hx : (cx + hx < px ? cx + hx : px);
    end_xy[2 * i + 1] = py < cy - hy ? cy - hy : (cy + hy < py ? cy + hy : py);
  }
}

// What one label's artists are drawn from, all in data coordinates.
struct label_places {
  const double* anchors;  // the caller's points
  const double* centers;
  const double* ends;
};

// A text centred on each label's centre and its leader line, text first. The
// lines do not rescale the view, so the axes limits after the call are those
// the layout used.
inline bool draw_labels(PyObject* ax, PyObject* texts, double fontsize, double linewidth,
                        PyObject* linecolor, const label_places& at, uint32_t n) {
  owned text_fn(PyObject_GetAttrString(ax, "text"));
  owned plot_fn(text_fn ? PyObject_GetAttrString(ax, "plot") : nullptr);
  owned text_kw(
      Py_BuildValue("{s:d,s:s,s:s}", "fontsize", fontsize, "ha", "center", "va", "center"));
  owned line_kw(Py_BuildValue("{s:d,s:O,s:O,s:O}", "lw", linewidth, "color", linecolor,
                              "scalex", Py_False, "scaley", Py_False));
  if (!plot_fn || !text_kw || !line_kw) return false;
  for (uint32_t i = 0; i < n; ++i) {
    owned item(text_item(texts, i));
    owned pos(item ? Py_BuildValue("(ddO)", at.centers[2 * i], at.centers[2 * i + 1], item.get())
                   : nullptr);
    owned text(pos ? PyObject_Call(text_fn.get(), pos.get(), text_kw.get()) : nullptr);
    if (!text) return false;
    owned line_pos(Py_BuildValue("([dd][dd])", at.anchors[2 * i], at.ends[2 * i],
                                 at.anchors[2 * i + 1], at.ends[2 * i + 1]));
    owned line(line_pos ? PyObject_Call(plot_fn.get(), line_pos.get(), line_kw.get()) : nullptr);
    if (!line) return false;
  }
  return true;
}

}  // namespace
}  // namespace sorvel::labels
