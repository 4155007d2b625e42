// The interpreter side of the driver: numpy arrays and calls on the objects
// the caller passes. Every array value that numpy or a transform returns is
// checked to be an ndarray and taken as a C-contiguous array of the type the
// kernels read, and every two-column array is checked for its row count
// before a kernel reads it.
#pragma once

#include <cstdint>

#include "core/binding.hpp"

#include <numpy/arrayobject.h>

namespace sorvel::labels {
namespace {

PyObject* numpy_module = nullptr;  // kept by the module attribute `np`

// The ndarray check of every array value the driver receives from numpy or a
// transform.
inline bool is_ndarray(PyObject* o) { return PyArray_Check(o) || cannot_convert(o, PyArray_Type); }

// `value` (a new reference, consumed; null passes an error on) as a
// C-contiguous array of `type`, or null with the error set.
inline PyObject* as_array(PyObject* value, int type) {
  owned consumed(value);
  if (!value || !is_ndarray(value)) return nullptr;
  return PyArray_FromAny(value, PyArray_DescrFromType(type), 0, 0,
                         NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr);
}
inline PyArrayObject* arr(const owned& r) { return reinterpret_cast<PyArrayObject*>(r.get()); }

// An (n, 2) array shaped as rows of (x, y); false with ValueError otherwise.
inline bool two_columns(PyArrayObject* a, npy_intp n, const char* what) {
  if (PyArray_NDIM(a) == 2 && PyArray_DIM(a, 0) == n && PyArray_DIM(a, 1) == 2) return true;
  PyErr_Format(PyExc_ValueError, "%s must have one (x, y) row per point", what);
  return false;
}

// np.c_[a, b]: the two columns joined.
inline PyObject* join_columns(PyObject* a, PyObject* b) {
  owned c(PyObject_GetAttrString(numpy_module, "c_"));
  if (!c) return nullptr;
  owned key(PyTuple_Pack(2, a, b));
  return key ? PyObject_GetItem(c.get(), key.get()) : nullptr;
}

// A new float32 array of `rows` (x, y) rows, or of `rows` values when cols is 0.
inline PyObject* new_floats(npy_intp rows, npy_intp cols) {
  npy_intp dims[2] = {rows, cols};
  return PyArray_SimpleNew(cols ? 2 : 1, dims, NPY_FLOAT32);
}

inline float* floats(const owned& a) { return static_cast<float*>(PyArray_DATA(arr(a))); }
inline const double* doubles(const owned& a) {
  return static_cast<const double*>(PyArray_DATA(arr(a)));
}

// texts[i], by integer indexing.
inline PyObject* text_item(PyObject* texts, uint32_t i) {
  owned index(PyLong_FromUnsignedLong(i));
  return index ? PyObject_GetItem(texts, index.get()) : nullptr;
}

inline PyObject* call_method(PyObject* obj, const char* name, PyObject* arg) {
  owned m(PyObject_GetAttrString(obj, name));
  return m ? PyObject_CallOneArg(m.get(), arg) : nullptr;
}

inline bool to_double(PyObject* obj, double& out) {
  out = PyFloat_AsDouble(obj);
  return !(out == -1.0 && PyErr_Occurred());
}

}  // namespace
}  // namespace sorvel::labels
