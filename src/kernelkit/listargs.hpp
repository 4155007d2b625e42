// List arguments of the concatenations and of the CSR stacking.
//
// These functions take a list of numpy arrays (or of objects holding them)
// and read each array's storage through a raw pointer while the interpreter
// lock is released. So every array is checked once, with the lock held, for
// what the raw reads rely on (dimensions, contiguity, element width and kind,
// byte order, alignment), and a reference to it is kept until the call
// returns: another thread may empty the list while the copy runs.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <numpy/arrayobject.h>

#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "core/binding.hpp"
#include "core/parallel.hpp"

namespace sorvel::kernelkit {
namespace {

// The `arrays` argument: exactly a list. None raises `none_message`, the
// TypeError its first use would raise.
inline bool list_argument(PyObject* list, const char* none_message) {
  if (!exact_or_none(list, PyList_Type, "arrays")) return false;
  if (list != Py_None) return true;
  PyErr_SetString(PyExc_TypeError, none_message);
  return false;
}

// Strong references held for the length of one call.
class held_references {
 public:
  held_references() = default;
  held_references(const held_references&) = delete;
  held_references& operator=(const held_references&) = delete;
  ~held_references() {
    for (PyObject* obj : refs_) Py_DECREF(obj);
  }
  // Room for n references, so that keep() cannot fail; MemoryError otherwise.
  bool reserve(size_t n) { return allocated([&] { refs_.reserve(n); }); }
  // Takes over a new reference (reserve() made room for it).
  void keep(PyObject* obj) { refs_.push_back(obj); }

 private:
  std::vector<PyObject*> refs_;
};

// True if the array's elements are integers of exactly this width and
// signedness in the machine's byte order (what a raw read as Index needs).
template <typename Int> bool holds_native_ints(PyArrayObject* a) {
  const PyArray_Descr* d = PyArray_DESCR(a);
  const char kind = std::is_signed_v<Int> ? 'i' : 'u';
  return d->kind == kind && PyDataType_ELSIZE(d) == Py_ssize_t(sizeof(Int)) &&
         PyArray_ISNBO(d->byteorder);
}

// Checks one array read raw as a one-dimensional run of Elem: one dimension,
// C-contiguous, and element type Elem (Ints: integers of its signedness and
// width in native order, read as such, so aligned to their width as well;
// Bits: any integer or floating type of its width, moved bit for bit, at any
// address). `what` names the array in messages ("arrays[2].indptr").
enum class element_rule { ints, bits };

template <typename Elem, element_rule Rule>
bool check_raw_1d(PyArrayObject* a, const char* what, const char* expected) {
  if (PyArray_NDIM(a) != 1) {
    PyErr_Format(PyExc_ValueError, "%s must be one-dimensional, not %d-dimensional", what,
                 PyArray_NDIM(a));
    return false;
  }
  const PyArray_Descr* d = PyArray_DESCR(a);
  bool fits;
  if constexpr (Rule == element_rule::ints) {
    fits = holds_native_ints<Elem>(a);
  } else {
    fits = (d->kind == 'i' || d->kind == 'u' || d->kind == 'f') &&
           PyDataType_ELSIZE(d) == Py_ssize_t(sizeof(Elem));
  }
  if (!fits) {
    PyObject* dtype = reinterpret_cast<PyObject*>(PyArray_DESCR(a));
    PyErr_Format(PyExc_ValueError, "%s has dtype %R, expected %s", what, dtype, expected);
    return false;
  }
  if (!PyArray_IS_C_CONTIGUOUS(a)) {
    PyErr_Format(PyExc_ValueError, "%s is not C-contiguous", what);
    return false;
  }
  // Numpy allows views at any byte offset; a typed load through a misaligned
  // pointer is undefined (vector loads may assume alignment).
  if constexpr (Rule == element_rule::ints)
    return aligned(what, PyArray_DATA(a), size_t(PyArray_NBYTES(a)), alignof(Elem));
  return true;
}

}  // namespace
}  // namespace sorvel::kernelkit
