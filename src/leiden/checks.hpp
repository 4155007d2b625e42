// The check points of a run, one policy per entry point: `leiden` holds the
// interpreter lock throughout and checks signals and prints progress lines
// there; a run of `leiden_multiresolution` holds no lock and polls the
// interrupt watch's socket.
#pragma once

#include <string>

#include "core/binding.hpp"
#include "core/interrupt.hpp"

namespace sorvel::leiden {
namespace {

// Check points of `leiden`: the interpreter's signal check and print, with
// the lock held. A raised exception stays pending and stops the run.
struct signal_checks {
  bool verbose;
  bool stop() { return PyErr_CheckSignals() < 0; }
  template <typename Text> bool line(Text&& text) {
    if (!verbose) return false;
    const std::string s = text();
    PyObject* print = PyDict_GetItemString(PyEval_GetBuiltins(), "print");
    if (!print) {
      PyErr_SetString(PyExc_RuntimeError, "print is not available");
      return true;
    }
    PyObject* result = PyObject_CallFunction(print, "s", s.c_str());
    Py_XDECREF(result);
    return result == nullptr;
  }
};

// Check points of `leiden_multiresolution`: the socket poll; no progress lines.
struct socket_checks {
  interrupt_watch* watch;
  bool stop() { return watch->poll(); }
  template <typename Text> bool line(Text&&) { return false; }
};

}  // namespace
}  // namespace sorvel::leiden
