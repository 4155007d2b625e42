// Binding of call arguments to parameters, and scalar conversions.
//
// Every interpreter-callable function of the system takes required
// positional-or-keyword parameters without defaults. Arguments arrive through
// vectorcall (positional array plus a tuple of keyword names) and are first
// collected in parameter order; conversions then run in parameter order, so
// the first failing parameter is the one reported. The messages are part of
// the interface and are matched by callers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <cstring>

#include <frameobject.h>

namespace sorvel {
namespace {

// The parameter list of one function: its name and its parameter names.
template <size_t N> struct signature {
  const char* name;
  std::array<const char*, N> params;
  static constexpr size_t size = N;
};

template <typename... Names>
constexpr auto make_signature(const char* name, Names... params) {
  return signature<sizeof...(Names)>{name, {params...}};
}

inline bool wrong_count(const char* name, size_t expected, size_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name,
               "exactly", Py_ssize_t(expected), expected == 1 ? "" : "s", Py_ssize_t(given));
  return false;
}

// Index of the parameter a keyword names, or -1.
template <size_t N> Py_ssize_t keyword_index(const signature<N>& sig, PyObject* key) {
  for (size_t i = 0; i < N; ++i)
    if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) return Py_ssize_t(i);
  return -1;
}

// Collects the arguments of one call into `out`, in parameter order (borrowed
// references). Errors, in this order: too many positional arguments; a keyword
// that is not a text, unknown or repeating a positional argument; a missing one.
template <size_t N>
bool bind(const signature<N>& sig, PyObject* const* args, size_t nargsf, PyObject* kwnames,
          std::array<PyObject*, N>& out) {
  const size_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs > N) return wrong_count(sig.name, N, nargs);
  out.fill(nullptr);
  for (size_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
        return false;
      }
      const Py_ssize_t i = keyword_index(sig, key);
      if (i < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
        return false;
      }
      if (out[i]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     sig.name, key);
        return false;
      }
      out[i] = args[nargs + k];
    }
  }
  for (size_t i = 0; i < N; ++i)
    if (!out[i]) return wrong_count(sig.name, N, i);
  return true;
}

// Calls the object's __int__ when it is not an int already (a float truncates
// toward zero). Returns a new reference, or null with TypeError set.
inline PyObject* as_int(PyObject* obj) {
  if (PyLong_Check(obj)) return Py_NewRef(obj);
  PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
  if (!nb || !nb->nb_int) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  PyObject* value = nb->nb_int(obj);
  if (value && !PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(value)->tp_name);
    Py_CLEAR(value);
  }
  return value;
}

// Unsigned 32-bit parameter such as num_threads. Values of 2^64 and more raise
// the interpreter's own OverflowError.
inline bool to_uint32(PyObject* obj, uint32_t& out) {
  PyObject* value = as_int(obj);
  if (!value) return false;
  int overflow = 0;
  long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
  unsigned long long v = static_cast<unsigned long long>(small);
  if (overflow > 0) v = PyLong_AsUnsignedLongLong(value);
  Py_DECREF(value);
  if (overflow < 0 || (overflow == 0 && small < 0)) {
    if (small == -1 && PyErr_Occurred()) return false;
    PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s", "unsigned int");
    return false;
  }
  if (overflow > 0 && v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  if (v > UINT32_MAX) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "unsigned int");
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

// Adds a traceback entry for a native frame to the pending exception, so the
// traceback names the public function (or "init <module>") that failed.
inline void add_traceback(const char* function, const char* file) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyCodeObject* code = PyCode_NewEmpty(file, function, 0);
  PyObject* globals = code ? PyDict_New() : nullptr;
  PyFrameObject* frame =
      globals ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
  PyErr_Restore(type, value, tb);
  if (frame) PyTraceBack_Here(frame);
  Py_XDECREF(frame);
  Py_XDECREF(globals);
  Py_XDECREF(code);
}

// For native functions that cannot raise: prints the pending error with its
// traceback, then hands it to the interpreter's unraisable-error hook with
// `context` as the text naming where it happened. Needs the interpreter lock.
inline void report_unraisable(const char* context) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  Py_XINCREF(type);
  Py_XINCREF(value);
  Py_XINCREF(tb);
  PyErr_Restore(type, value, tb);
  PyErr_PrintEx(0);
  PyObject* where = PyUnicode_FromString(context);
  PyErr_Restore(type, value, tb);
  PyErr_WriteUnraisable(where);
  Py_XDECREF(where);
}

}  // namespace
}  // namespace sorvel
