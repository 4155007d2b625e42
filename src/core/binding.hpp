// Binding of call arguments to parameters, and scalar conversions.
//
// Every interpreter-callable function of the system takes required
// positional-or-keyword parameters without defaults. Arguments arrive through
// vectorcall (positional array plus a tuple of keyword names) and are first
// collected in parameter order; conversions then run in parameter order, so
// the first failing parameter is the one reported. The messages are part of
// the interface and are matched by callers; the ones that bindings raise
// themselves (wrong types, thousands in counts) are worded here too, with the
// owned references bindings hold while they build their results.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include <frameobject.h>

namespace sorvel {
namespace {

// What a conversion or check returns once it has set the interpreter's error:
// false where the caller returns bool, a null pointer where it returns an object.
struct failed {
  operator bool() const { return false; }
  template <typename T> operator T*() const { return nullptr; }
};

inline failed value_error(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  return {};
}

// The ValueError for an empty array where a call needs elements.
inline failed null_array() { return value_error("Cannot create threadpar.array from NULL pointer"); }

// The MemoryError of storage that could not be had, saying what it was and how
// large: a bare MemoryError tells the caller nothing. The text is formed in
// plain memory, so that threads without the interpreter can keep it too.
inline void memory_message(char* out, size_t length, const char* what, uint64_t count,
                           uint64_t size) {
  uint64_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes))
    std::snprintf(out, length, "cannot allocate %s of %llu x %llu bytes", what,
                  (unsigned long long)count, (unsigned long long)size);
  else
    std::snprintf(out, length, "cannot allocate %s of %llu bytes", what, (unsigned long long)bytes);
}
inline failed memory_error(const char* what) {
  PyErr_Format(PyExc_MemoryError, "cannot allocate %s", what);
  return {};
}
inline failed memory_error(const char* what, uint64_t count, uint64_t size) {
  char message[256];
  memory_message(message, sizeof message, what, count, size);
  PyErr_SetString(PyExc_MemoryError, message);
  return {};
}

// The TypeError of an argument of the wrong type, worded as argument
// conversion words it.
inline failed wrong_type(const char* name, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               name, expected, Py_TYPE(got)->tp_name);
  return {};
}

// An argument that must be exactly of `type` (not a subclass) or None.
inline bool exact_or_none(PyObject* obj, PyTypeObject& type, const char* name) {
  return obj == Py_None || Py_IS_TYPE(obj, &type) || wrong_type(name, type.tp_name, obj);
}

// The TypeError of an object that cannot become `to` (numpy's ndarray, ...).
inline failed cannot_convert(PyObject* obj, const PyTypeObject& to) {
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name,
               to.tp_name);
  return {};
}

// A new reference released at the end of its scope unless handed out;
// assigning one releases the reference held before.
class owned {
 public:
  owned() = default;
  explicit owned(PyObject* obj) : obj_(obj) {}
  owned(const owned&) = delete;
  owned& operator=(const owned&) = delete;
  owned& operator=(PyObject* obj) {
    Py_XDECREF(obj_);
    obj_ = obj;
    return *this;
  }
  ~owned() { Py_XDECREF(obj_); }
  PyObject* get() const { return obj_; }
  PyObject* release() {
    PyObject* obj = obj_;
    obj_ = nullptr;
    return obj;
  }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  PyObject* obj_ = nullptr;
};

// A 2-tuple taking over the new references a and b. Either may be null (its
// error set): then the other is released and null returned, as when the tuple
// cannot be had.
inline PyObject* steal_pair(PyObject* a, PyObject* b) {
  PyObject* pair = a && b ? PyTuple_New(2) : nullptr;
  if (!pair) {
    Py_XDECREF(a);
    Py_XDECREF(b);
    return nullptr;
  }
  PyTuple_SET_ITEM(pair, 0, a);
  PyTuple_SET_ITEM(pair, 1, b);
  return pair;
}

// n with comma thousands separators ("12,345"), as Python's "," format prints
// an integer in messages and progress lines.
inline std::string with_commas(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The parameter list of one function: its name and its parameter names, and
// the one output (if any) that may be given as the very same array as one
// input, for kernels that read each element before they write it.
template <size_t N> struct signature {
  const char* name;
  std::array<const char*, N> params;
  const char* in_place_output = nullptr;
  const char* in_place_input = nullptr;
  static constexpr size_t size = N;

  constexpr signature in_place(const char* output, const char* input) const {
    signature s = *this;
    s.in_place_output = output;
    s.in_place_input = input;
    return s;
  }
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
bool collect(const signature<N>& sig, PyObject* const* args, size_t nargsf, PyObject* kwnames,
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

// Adds a traceback entry for a native frame of `code` to the pending
// exception, so the traceback names the public function (or "init <module>")
// that failed. The frame is made with the exception set aside.
inline void add_traceback(PyCodeObject* code) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* globals = PyDict_New();
  PyFrameObject* frame =
      globals ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
  PyErr_Restore(type, value, tb);
  if (frame) PyTraceBack_Here(frame);
  Py_XDECREF(frame);
  Py_XDECREF(globals);
}

inline void add_traceback(const char* function, const char* file) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyCodeObject* code = PyCode_NewEmpty(file, function, 0);
  PyErr_Restore(type, value, tb);
  if (code) add_traceback(code);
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

// Unsigned 64-bit parameter. Values of 2^64 and more raise the interpreter's
// own OverflowError.
inline bool to_uint64(PyObject* obj, uint64_t& out) {
  PyObject* value = as_int(obj);
  if (!value) return false;
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow == 0 && small == -1 && PyErr_Occurred()) {
    Py_DECREF(value);
    return false;
  }
  if (overflow < 0 || (overflow == 0 && small < 0)) {
    Py_DECREF(value);
    PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s",
                 "unsigned PY_LONG_LONG");
    return false;
  }
  unsigned long long v = static_cast<unsigned long long>(small);
  if (overflow > 0) v = PyLong_AsUnsignedLongLong(value);
  Py_DECREF(value);
  if (overflow > 0 && v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = uint64_t(v);
  return true;
}

// Single-precision parameter: the interpreter's conversion to double, rounded.
inline bool to_float32(PyObject* obj, float& out) {
  const double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) return false;
  out = float(d);
  return true;
}

// Signed integer parameter of an index width (int32 or int64). Outside the
// int32 range, magnitudes below 2^60 raise this system's message and larger
// ones the interpreter's own, as does anything outside the int64 range.
template <typename Index> bool to_index(PyObject* obj, Index& out) {
  static_assert(std::is_same_v<Index, int32_t> || std::is_same_v<Index, int64_t>);
  PyObject* value = as_int(obj);
  if (!value) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  bool ok = !(v == -1 && PyErr_Occurred());
  if constexpr (std::is_same_v<Index, int64_t>) {
    if (ok && overflow) {
      (void)PyLong_AsLongLong(value);
      ok = false;
    }
  } else if (ok && (overflow || v < INT32_MIN || v > INT32_MAX)) {
    constexpr long long huge = 1LL << 60;
    if (overflow || v >= huge || v <= -huge) {
      (void)_PyLong_AsInt(value);
    } else {
      PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
    }
    ok = false;
  }
  Py_DECREF(value);
  if (ok) out = Index(v);
  return ok;
}

// Conversions by target type, for bind() below. Array views add theirs in
// buffers.hpp (found there by argument-dependent lookup).
inline bool convert(PyObject* obj, uint32_t& out) { return to_uint32(obj, out); }
inline bool convert(PyObject* obj, uint64_t& out) { return to_uint64(obj, out); }
inline bool convert(PyObject* obj, int32_t& out) { return to_index(obj, out); }
inline bool convert(PyObject* obj, int64_t& out) { return to_index(obj, out); }
inline bool convert(PyObject* obj, float& out) { return to_float32(obj, out); }
inline bool convert(PyObject* obj, double& out) {
  out = PyFloat_AsDouble(obj);
  return !(out == -1.0 && PyErr_Occurred());
}
// A flag: the object's truth value.
inline bool convert(PyObject* obj, bool& out) {
  const int truth = PyObject_IsTrue(obj);
  out = truth > 0;
  return truth >= 0;
}
// Any object, borrowed for the call.
inline bool convert(PyObject* obj, PyObject*& out) {
  out = obj;
  return true;
}

// The bytes a bound argument lets the kernel touch: none for scalars and
// objects; array views add theirs in buffers.hpp, with their element type and
// first dimension, which with C order fix every element's place.
struct byte_range {
  const char* begin = nullptr;
  size_t size = 0;
  bool written = false;
  const char* type = nullptr;
  size_t rows = 0;
  size_t align = 1;  // of the element type: kernels load and store elements as typed
};

template <typename Target> byte_range memory_of(const Target&) { return {}; }

inline bool share_memory(const byte_range& a, const byte_range& b) {
  return a.size && b.size && a.begin < b.begin + b.size && b.begin < a.begin + a.size;
}

// The very same array: each element read where it is then written. A view of
// other element type or shape over the same bytes is not.
inline bool same_array(const byte_range& a, const byte_range& b) {
  return a.begin == b.begin && a.size == b.size && a.rows == b.rows && a.type && b.type &&
         std::strcmp(a.type, b.type) == 0;
}

// Numpy accepts views at any byte offset; a typed load or store through a
// misaligned pointer is undefined (vector loads may assume alignment), so such
// an array is refused before anything is written.
inline bool aligned(const char* name, const void* begin, size_t size, size_t align) {
  if (size == 0 || reinterpret_cast<uintptr_t>(begin) % align == 0) return true;
  PyErr_Format(PyExc_ValueError, "%.200s is not aligned to its %d-byte elements", name,
               int(align));
  return false;
}
inline bool aligned(const char* name, const byte_range& r) {
  return aligned(name, r.begin, r.size, r.align);
}

// Kernels write outputs while threads still read the other arguments, so an
// output that shares memory with any other array argument would make them
// read what they overwrite, or race. The signature's in-place pair may be one
// array, exactly; any other overlap is refused naming both parameters.
template <size_t N>
bool outputs_apart(const signature<N>& sig, const std::array<byte_range, N>& r) {
  for (size_t i = 0; i < N; ++i) {
    if (!r[i].written) continue;
    for (size_t j = 0; j < N; ++j) {
      if (j == i || !share_memory(r[i], r[j]) || (r[j].written && j < i)) continue;
      const bool in_place = sig.in_place_output &&
                            std::strcmp(sig.params[i], sig.in_place_output) == 0 &&
                            std::strcmp(sig.params[j], sig.in_place_input) == 0 &&
                            same_array(r[i], r[j]);
      if (in_place) continue;
      PyErr_Format(PyExc_ValueError, "%.200s and %.200s overlap in memory",
                   sig.params[std::min(i, j)], sig.params[std::max(i, j)]);
      return false;
    }
  }
  return true;
}

// Binds one call's arguments to `targets`, given in parameter order: collects
// them, then converts each by its target's type (an array view acquires its
// buffer, a number converts with its range checks), stopping at the first
// failure so the first failing parameter is the one reported (an array
// misaligned for its element type fails there too); then refuses outputs that
// share memory with another argument.
//   if (!bind(f_sig, args, nargsf, kwnames, data, indices, num_threads)) return nullptr;
template <size_t N, typename... Targets>
bool bind(const signature<N>& sig, PyObject* const* args, size_t nargsf, PyObject* kwnames,
          Targets&... targets) {
  static_assert(sizeof...(Targets) == N, "one target per parameter");
  std::array<PyObject*, N> a;
  if (!collect(sig, args, nargsf, kwnames, a)) return false;
  size_t i = 0;
  if (!((convert(a[i], targets) && aligned(sig.params[i], memory_of(targets)) && (++i, true)) &&
        ...))
    return false;
  return outputs_apart(sig, std::array<byte_range, N>{memory_of(targets)...});
}

}  // namespace
}  // namespace sorvel
