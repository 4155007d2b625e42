// Borrowed array arguments and checked sizes.
//
// Every array argument is borrowed through the buffer protocol for the length
// of one call and never copied: the kernels read inputs and write outputs in
// the caller's memory. Acquisition validates dimensions, element type, item
// size and contiguity with the messages callers match on, and None stands for
// an empty array. The element-type vocabulary shared with the type-generic
// entry points lives here too.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/binding.hpp"

namespace sorvel {
namespace {

// The six element types of the system, in the order of every type list.
enum class elem : uint8_t { i32, u32, i64, u64, f32, f64 };
constexpr int num_elem = 6;

constexpr const char* elem_names[num_elem] = {
    "int", "unsigned int", "long long", "unsigned long long", "float", "double"};

template <typename T> constexpr elem elem_of() {
  using U = std::remove_const_t<T>;
  if constexpr (std::is_same_v<U, int32_t>) return elem::i32;
  else if constexpr (std::is_same_v<U, uint32_t>) return elem::u32;
  else if constexpr (std::is_same_v<U, int64_t>) return elem::i64;
  else if constexpr (std::is_same_v<U, uint64_t>) return elem::u64;
  else if constexpr (std::is_same_v<U, float>) return elem::f32;
  else {
    static_assert(std::is_same_v<U, double>, "not an element type of the system");
    return elem::f64;
  }
}

// C name of a parameter's declared type, as the dtype-mismatch message spells it.
template <typename T> constexpr const char* c_type_name() {
  using U = std::remove_const_t<T>;
  if constexpr (std::is_same_v<U, char>) return std::is_const_v<T> ? "const char" : "char";
  else if constexpr (std::is_same_v<U, uint8_t>)
    return std::is_const_v<T> ? "const unsigned char" : "unsigned char";
  else {
    constexpr const char* plain[num_elem] = {"int", "unsigned int", "long long",
                                             "unsigned long long", "float", "double"};
    constexpr const char* with_const[num_elem] = {
        "const int", "const unsigned int", "const long long", "const unsigned long long",
        "const float", "const double"};
    return (std::is_const_v<T> ? with_const : plain)[static_cast<int>(elem_of<T>())];
  }
}

enum class value_class : uint8_t { signed_int, unsigned_int, floating, other };

// What one struct-module format character stands for.
struct format_char {
  value_class cls;
  Py_ssize_t size;           // 0: not a value type this layer understands
  const char* description;   // as quoted in the dtype-mismatch message
};

inline format_char describe_format_char(char c, bool standard_sizes) {
  switch (c) {
    case '?': return {value_class::unsigned_int, 1, "'bool'"};
    case 'c': return {value_class::other, 1, "'char'"};
    case 'b': return {value_class::signed_int, 1, "'signed char'"};
    case 'B': return {value_class::unsigned_int, 1, "'unsigned char'"};
    case 'h': return {value_class::signed_int, 2, "'short'"};
    case 'H': return {value_class::unsigned_int, 2, "'unsigned short'"};
    case 'i': return {value_class::signed_int, 4, "'int'"};
    case 'I': return {value_class::unsigned_int, 4, "'unsigned int'"};
    case 'l': return {value_class::signed_int, standard_sizes ? 4 : 8, "'long'"};
    case 'L': return {value_class::unsigned_int, standard_sizes ? 4 : 8, "'unsigned long'"};
    case 'q': return {value_class::signed_int, 8, "'long long'"};
    case 'Q': return {value_class::unsigned_int, 8, "'unsigned long long'"};
    case 'n': return {value_class::signed_int, 8, "'Py_ssize_t'"};
    case 'N': return {value_class::unsigned_int, 8, "'size_t'"};
    case 'e': return {value_class::floating, 2, "'half'"};
    case 'f': return {value_class::floating, 4, "'float'"};
    case 'd': return {value_class::floating, 8, "'double'"};
    case 'g': return {value_class::floating, 16, "'long double'"};
    case 'O': return {value_class::other, 0, "Python object"};
    case 'P': return {value_class::other, 0, "a pointer"};
    case 'T': return {value_class::other, 0, "a struct"};
    case 's': case 'p': return {value_class::other, 0, "a string"};
    case 0: return {value_class::other, 0, "end of string"};
    default: return {value_class::other, 0, "unparsable format string"};
  }
}

template <typename T> constexpr value_class class_of() {
  using U = std::remove_const_t<T>;
  if constexpr (std::is_floating_point_v<U>) return value_class::floating;
  else if constexpr (std::is_signed_v<U>) return value_class::signed_int;
  else return value_class::unsigned_int;
}

// Checks that a buffer's format describes exactly one value of type T. Sets
// ValueError and returns false otherwise. A plain `char` parameter takes any
// one-byte element type.
template <typename T> bool check_format(const Py_buffer& view) {
  const char* fmt = view.format ? view.format : "B";
  bool standard = false;
  switch (*fmt) {
    case '@': ++fmt; break;
    case '=': case '<': standard = true; ++fmt; break;
    case '>': case '!':
      PyErr_SetString(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler");
      return false;
    default: break;
  }
  const format_char got = describe_format_char(*fmt, standard);
  const bool single = *fmt != 0 && fmt[1] == 0;
  bool match;
  if constexpr (std::is_same_v<std::remove_const_t<T>, char>)
    match = single && got.size == 1;
  else
    match = single && got.cls == class_of<T>() && got.size == Py_ssize_t(sizeof(T));
  if (!match) {
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                 c_type_name<T>(), "'", got.description);
    return false;
  }
  return true;
}

// A C-contiguous array argument borrowed for the length of one call. T is const
// for inputs (acquired read-only) and non-const for outputs (acquired writable).
template <typename T, int Ndim = 1> class array {
 public:
  array() = default;
  array(const array&) = delete;
  array& operator=(const array&) = delete;
  ~array() { release(); }

  // Borrows `obj` (None: an empty array). On failure the Python error is set.
  // With `quiet`, nothing is left set on failure (buffer trials of selection).
  bool acquire(PyObject* obj, bool quiet = false) {
    release();
    if (obj == Py_None) return true;
    int flags = PyBUF_FORMAT | PyBUF_C_CONTIGUOUS | (std::is_const_v<T> ? 0 : PyBUF_WRITABLE);
    if (PyObject_GetBuffer(obj, &view_, flags) < 0) return fail(quiet);
    held_ = true;
    if (view_.ndim != Ndim) {
      PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                   Ndim, view_.ndim);
      return fail(quiet);
    }
    if (!check_format<T>(view_)) return fail(quiet);
    if (view_.itemsize != Py_ssize_t(sizeof(T))) {
      PyErr_Format(PyExc_ValueError,
                   "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                   size_t(view_.itemsize), view_.itemsize == 1 ? "" : "s", c_type_name<T>(),
                   sizeof(T), sizeof(T) == 1 ? "" : "s");
      return fail(quiet);
    }
    if (!PyBuffer_IsContiguous(&view_, 'C')) {
      PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
      return fail(quiet);
    }
    data_ = static_cast<T*>(view_.buf);
    for (int d = 0; d < Ndim; ++d) shape_[d] = size_t(view_.shape ? view_.shape[d] : view_.len);
    return true;
  }

  T* data() const { return data_; }
  // Length of the first dimension (the whole length of a one-dimensional array).
  size_t size() const { return shape_[0]; }
  size_t shape(int d) const { return shape_[d]; }
  T& operator[](size_t i) const { return data_[i]; }

 private:
  bool fail(bool quiet) {
    release();
    if (quiet) PyErr_Clear();
    return false;
  }
  void release() {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
    data_ = nullptr;
    for (auto& s : shape_) s = 0;
  }

  Py_buffer view_{};
  bool held_ = false;
  T* data_ = nullptr;
  size_t shape_[Ndim] = {};
};

// bind()'s view of the bytes an array parameter covers; outputs are written.
template <typename T, int Ndim> byte_range memory_of(const array<T, Ndim>& a) {
  size_t n = a.data() ? 1 : 0;
  for (int d = 0; d < Ndim; ++d) n *= a.shape(d);
  return {reinterpret_cast<const char*>(a.data()), n * sizeof(T), !std::is_const_v<T>,
          c_type_name<std::remove_const_t<T>>(), a.shape(0), alignof(T)};
}

// bind()'s conversion for array parameters.
template <typename T, int Ndim> bool convert(PyObject* obj, array<T, Ndim>& out) {
  return out.acquire(obj);
}

// An array parameter that remembers whether it was given as None, for
// functions where None and an empty array mean different things.
template <typename A> struct nullable {
  A a;
  bool none = false;
};
template <typename A> bool convert(PyObject* obj, nullable<A>& out) {
  out.none = obj == Py_None;
  return convert(obj, out.a);
}
template <typename A> byte_range memory_of(const nullable<A>& n) { return memory_of(n.a); }

// Raises ValueError naming the argument whose length is too short; returns false.
inline failed too_short(const char* name, const char* what) {
  PyErr_Format(PyExc_ValueError, "%s is shorter than %s", name, what);
  return {};
}

// True if `a` holds at least `n` entries; otherwise the too-short ValueError.
template <typename T, int Ndim>
bool holds(const array<T, Ndim>& a, uint64_t n, const char* name, const char* what) {
  return a.size() >= n || too_short(name, what);
}

// Compressed sparse matrices (CSR or CSC): `indptr` must hold at least one
// entry and its last entry must lie within `data` and `indices` (pass
// no_array for one the function does not have). Checked once before any work;
// each row's own end is checked as the kernel walks it.
constexpr size_t no_array = SIZE_MAX;

// `checked_nnz` is the indptr[-1] the check read: another thread may write
// indptr, so the bound of every row is this value, never a second read.
template <typename Index>
bool check_compressed(const array<const Index>& indptr, size_t data_size, size_t indices_size,
                      uint64_t& checked_nnz) {
  if (indptr.size() == 0) return value_error("indptr must hold at least one entry");
  const Index nnz = indptr[indptr.size() - 1];
  if (nnz < 0) return value_error("indptr[-1] is negative");
  if (uint64_t(nnz) > data_size) return value_error("indptr[-1] lies outside data");
  if (uint64_t(nnz) > indices_size) return value_error("indptr[-1] lies outside indices");
  checked_nnz = uint64_t(nnz);
  return true;
}
template <typename Index>
bool check_compressed(const array<const Index>& indptr, size_t data_size, size_t indices_size) {
  uint64_t nnz;
  return check_compressed(indptr, data_size, indices_size, nnz);
}

// The stored entries [lo, hi) of the major positions [a, b), a < b, of a
// compressed matrix whose indptr was checked by check_compressed (nnz =
// indptr[-1]), each offset read once. Offsets widen with their sign, so a
// negative end compares above nnz. A run whose end does not exceed its start
// holds nothing, as the caller's order has it; one that runs past nnz is not
// read and raises `fault`: a shared_flag, or a share's own bool published
// after its walk.
template <typename Index, typename Fault>
inline bool extent(const Index* indptr, uint64_t a, uint64_t b, uint64_t nnz, Fault& fault,
                   uint64_t& lo, uint64_t& hi) {
  lo = uint64_t(int64_t(indptr[a]));
  hi = uint64_t(int64_t(indptr[b]));
  if (hi <= lo) return false;
  if (hi > nnz) [[unlikely]] {
    if constexpr (std::is_same_v<Fault, bool>) fault = true;
    else fault.set();
    return false;
  }
  return true;
}
// The same for major position r alone.
template <typename Index, typename Fault>
inline bool extent(const Index* indptr, uint64_t r, uint64_t nnz, Fault& fault, uint64_t& lo,
                   uint64_t& hi) {
  return extent(indptr, r, r + 1, nnz, fault, lo, hi);
}

// Size arithmetic for buffers: false (and MemoryError) when a product overflows.
inline bool checked_mul(size_t a, size_t b, size_t& out) {
  return !__builtin_mul_overflow(a, b, &out) || memory_error("a buffer", a, b);
}

}  // namespace
}  // namespace sorvel
