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
//
// This file binds `label` and starts the module; the stages live in labels/:
// the driver (driver.hpp) with its rendering and measuring (measure.hpp), the
// background points (background.hpp) and the artists (artists.hpp), and the
// two kernels, the force simulation (repel.hpp, with the scatter bands of
// bands.hpp) and the clean-up pass (declutter.hpp), over the geometry and
// vector scans of geometry.hpp and scans.hpp.
#include <cstdint>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/generic.hpp"
#include "core/startup.hpp"
#include "labels/arrays.hpp"
#include "labels/driver.hpp"

#include <numpy/arrayobject.h>

namespace sorvel::labels {
namespace {

// ---------------------------------------------------------------------------
// Binding.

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
  return place_labels(a);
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
