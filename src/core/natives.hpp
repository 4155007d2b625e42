// The native function table: declarations shared by kernelkit and its consumers.
//
// kernelkit publishes its shared kernels as capsules in `__native_table__`, one
// per typed function, each named with a signature tag spelled from the
// function's C++ type below. Consumers bind the entries they need once, at
// import, into process-wide function pointers and then call them as plain
// native calls from inside parallel regions. Because publisher and consumers
// take the types (and so the tags) from this one header, a changed signature is
// refused at import instead of being called wrongly.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "core/startup.hpp"

namespace sorvel {
namespace {

// A one-dimensional C-contiguous view of a caller's array, passed by value.
template <typename T> struct view {
  T* data;
  size_t size;
};

// Half-open range [start, end) of major-axis positions handled by one share.
struct thread_range {
  uint32_t start;
  uint32_t end;
};

namespace natives {
using norm_t = float(view<const float>);
using random_float_t = float(uint64_t*);
template <typename Index> using get_thread_offset_t = thread_range(view<const Index>, uint32_t, uint32_t);
using srand_t = uint64_t(uint64_t);
using rand_t = uint32_t(uint64_t*);
using randint_t = uint32_t(uint32_t, uint64_t*);
template <typename Bin> using bin_count_nogil_t = void(view<const Bin>, view<uint32_t>, uint32_t);
template <typename Index> using get_thread_offsets_t = void(view<const Index>, uint32_t*, uint32_t);
using sgemm_t = void(char, char, int32_t, int32_t, int32_t, float, const float*, int32_t,
                     const float*, int32_t, float, float*, int32_t);
using sgemv_t = void(char, int32_t, int32_t, float, const float*, int32_t, const float*, int32_t,
                     float, float*, int32_t);
using partial_distances_t = void(const float*, const float*, const float*, float*, uint32_t,
                                 uint32_t, uint32_t, uint32_t);
using heap_t = void(uint32_t*, float*, uint32_t);
using heap_replace_top_t = void(uint32_t*, float*, uint32_t, float, uint32_t);
}  // namespace natives

// Signature tags, spelled at compile time from the function type. An array view
// is spelled without its element type, so typed variants share one tag.
struct tag_text {
  char text[240] = {};
  size_t length = 0;
  constexpr void add(const char* s) {
    while (*s) text[length++] = *s++;
  }
};

template <typename T> struct is_view : std::false_type {};
template <typename T> struct is_view<view<T>> : std::true_type {
  static constexpr bool read_only = std::is_const_v<T>;
};

template <typename T> constexpr void spell(tag_text& t) {
  if constexpr (std::is_pointer_v<T>) {
    spell<std::remove_pointer_t<T>>(t);
    t.add(" *");
  } else if constexpr (std::is_const_v<T>) {
    t.add("const ");
    spell<std::remove_const_t<T>>(t);
  } else if constexpr (is_view<T>::value) {
    t.add(is_view<T>::read_only ? "const view" : "view");
  } else if constexpr (std::is_same_v<T, void>) t.add("void");
  else if constexpr (std::is_same_v<T, char>) t.add("char");
  else if constexpr (std::is_same_v<T, int32_t>) t.add("int32");
  else if constexpr (std::is_same_v<T, uint32_t>) t.add("uint32");
  else if constexpr (std::is_same_v<T, uint64_t>) t.add("uint64");
  else if constexpr (std::is_same_v<T, float>) t.add("float");
  else if constexpr (std::is_same_v<T, thread_range>) t.add("thread_range");
  else static_assert(!sizeof(T), "no spelling for this type");
}

template <typename F> struct tag_of;
template <typename R, typename... Args> struct tag_of<R(Args...)> {
  static constexpr tag_text make() {
    tag_text t;
    spell<R>(t);
    t.add(" (");
    bool first = true;
    ((first ? (void)0 : t.add(", "), first = false, spell<Args>(t)), ...);
    t.add(")");
    return t;
  }
  static constexpr tag_text value = make();
};

template <typename F> constexpr const char* signature_tag() { return tag_of<F>::value.text; }

// A process-wide pointer to a native function of another module; empty until
// bound at import, never cleared afterwards.
template <typename F> class native_fn {
 public:
  bool bound() const { return fn_ != nullptr; }
  void set(void* address) { fn_ = reinterpret_cast<F*>(address); }
  template <typename... Args> decltype(auto) operator()(Args&&... args) const {
    return fn_(static_cast<Args&&>(args)...);
  }

 private:
  F* fn_ = nullptr;
};

// One entry a module wants from a provider's table.
struct native_request {
  const char* name;
  const char* tag;
  bool (*is_bound)(const void*);
  void (*set)(void*, void*);
  void* slot;
};

template <typename F> native_request request(const char* name, native_fn<F>& slot, const char* tag) {
  return {name, tag, [](const void* s) { return static_cast<const native_fn<F>*>(s)->bound(); },
          [](void* s, void* address) { static_cast<native_fn<F>*>(s)->set(address); }, &slot};
}
template <typename F> native_request request(const char* name, native_fn<F>& slot) {
  return request(name, slot, signature_tag<F>());
}

// The binding rule: import the provider by its qualified name, read its table
// attribute and take each still-empty entry whose capsule carries exactly the
// expected tag. The first failure stops; entries bound before it stay bound.
inline bool bind_natives(const char* provider, const char* table_attribute,
                         std::initializer_list<native_request> wanted) {
  PyObject* module = PyImport_ImportModule(provider);
  if (!module) return false;
  bool ok = true;
  for (const native_request& r : wanted) {
    if (r.is_bound(r.slot)) continue;
    PyObject* table = PyObject_GetAttrString(module, table_attribute);
    if (!table) {
      ok = false;
      break;
    }
    PyObject* capsule = PyMapping_Check(table) ? PyMapping_GetItemString(table, r.name) : nullptr;
    Py_DECREF(table);
    if (!capsule) {
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", provider,
                   "function", r.name);
      ok = false;
      break;
    }
    const char* found = PyCapsule_CheckExact(capsule) ? PyCapsule_GetName(capsule)
                                                      : Py_TYPE(capsule)->tp_name;
    if (!found) found = "";
    if (!PyCapsule_CheckExact(capsule) || std::strcmp(found, r.tag) != 0) {
      PyErr_Format(PyExc_TypeError,
                   "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                   "function", provider, r.name, r.tag, found);
      Py_DECREF(capsule);
      ok = false;
      break;
    }
    void* address = PyCapsule_GetPointer(capsule, found);
    Py_DECREF(capsule);
    if (!address) {
      ok = false;
      break;
    }
    r.set(r.slot, address);
  }
  Py_DECREF(module);
  return ok;
}

// One entry kernelkit publishes.
struct native_entry {
  const char* name;
  const char* tag;
  void* address;
};

template <typename F> native_entry entry(const char* name, F* fn) {
  return {name, signature_tag<F>(), reinterpret_cast<void*>(fn)};
}

// Fills the module's `__native_table__` (created if missing) with capsules
// without destructors: the functions and tags live as long as the process.
inline bool publish_natives(PyObject* module, std::initializer_list<native_entry> entries) {
  PyObject* table = PyObject_GetAttrString(module, "__native_table__");
  if (!table) {
    PyErr_Clear();
    table = PyDict_New();
    if (!table || PyObject_SetAttrString(module, "__native_table__", table) < 0) {
      Py_XDECREF(table);
      return false;
    }
  }
  for (const native_entry& e : entries) {
    PyObject* capsule = PyCapsule_New(e.address, e.tag, nullptr);
    if (!capsule || PyMapping_SetItemString(table, e.name, capsule) < 0) {
      Py_XDECREF(capsule);
      Py_DECREF(table);
      return false;
    }
    Py_DECREF(capsule);
  }
  Py_DECREF(table);
  return true;
}

// Binds entries from the kernelkit of this module's own level.
inline bool bind_kernelkit(std::initializer_list<native_request> wanted) {
  return bind_natives(kernelkit_name(), "__native_table__", wanted);
}

// SciPy's single-precision BLAS, taken from its export for native callers;
// it takes every argument by address. kernelkit's front ends and harmonize
// call it.
using blas_sgemm_t = void(char*, char*, int*, int*, int*, float*, float*, int*, float*, int*,
                          float*, float*, int*);
using blas_sgemv_t = void(char*, int*, int*, float*, float*, int*, float*, int*, float*, float*,
                          int*);
// SciPy's own signature texts; a routine published under any other is refused.
constexpr const char* blas_sgemm_tag =
    "void (char *, char *, int *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "int *)";
constexpr const char* blas_sgemv_tag =
    "void (char *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "int *)";

native_fn<blas_sgemm_t> blas_sgemm;
native_fn<blas_sgemv_t> blas_sgemv;

// Binds blas_sgemm and blas_sgemv, refusing any other signature.
inline bool bind_scipy_blas() {
  return bind_natives("scipy.linalg.cython_blas", "__pyx_capi__",
                      {request("sgemm", blas_sgemm, blas_sgemm_tag),
                       request("sgemv", blas_sgemv, blas_sgemv_tag)});
}

// Bound entries of kernelkit that several consumers use; every module has its
// own copy of these pointers and binds the ones it needs at start-up, e.g.
//   bind_kernelkit({request("get_thread_offset_int32", bound::get_thread_offset_int32),
//                   request("get_thread_offset_int64", bound::get_thread_offset_int64)})
namespace bound {
native_fn<natives::get_thread_offset_t<int32_t>> get_thread_offset_int32;
native_fn<natives::get_thread_offset_t<int64_t>> get_thread_offset_int64;

// The PCG32 random stream (a caller-seeded state, advanced by each draw) and
// the bounded max-heap of (index, key) pairs.
native_fn<natives::srand_t> srand;
native_fn<natives::rand_t> rand;
native_fn<natives::randint_t> randint;
native_fn<natives::random_float_t> random_normal;
native_fn<natives::random_float_t> random_uniform;
native_fn<natives::heap_t> max_heap_pop;
native_fn<natives::heap_t> max_heap_sort;
native_fn<natives::heap_replace_top_t> max_heap_replace_top;

// The row range of share t of T, by the entry of the index type.
template <typename Index>
thread_range get_thread_offset(view<const Index> indptr, uint32_t t, uint32_t T) {
  if constexpr (std::is_same_v<Index, int32_t>) return get_thread_offset_int32(indptr, t, T);
  else return get_thread_offset_int64(indptr, t, T);
}
}  // namespace bound

}  // namespace
}  // namespace sorvel
