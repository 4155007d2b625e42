// numpy arrays whose bytes are moved as they are.
//
// Some entry points take numpy arrays whole, as memory, and copy bytes into or
// out of them without looking at the elements (concatenation, file reads).
// Elements that are object references cannot be moved that way: copied
// pointers would own no reference, and bytes written over them would leave
// the array pointing anywhere. Such arrays are refused by their dtype (object,
// or structured or subarray with an object field), whatever their size.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <numpy/arrayobject.h>

namespace sorvel {
namespace {

// TypeError unless `a`, item `k` of the list argument `list`, holds no object
// references; `why` ends the message with what the function does to it.
inline bool holds_no_references(PyArrayObject* a, const char* list, Py_ssize_t k,
                                const char* why) {
  PyArray_Descr* d = PyArray_DESCR(a);
  if (!PyDataType_REFCHK(d)) return true;
  PyErr_Format(PyExc_TypeError, "%s[%zd] has dtype %R, which holds object references; %s", list,
               k, reinterpret_cast<PyObject*>(d), why);
  return false;
}

}  // namespace
}  // namespace sorvel
