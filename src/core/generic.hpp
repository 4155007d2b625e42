// Type-generic entry points.
//
// A function that accepts several element types is instantiated once per
// combination (a variant, generated from one template) and published under one
// name as an entry point. A call names each probe argument (the first
// parameter whose element type a type parameter sets) from its numpy dtype,
// None, or a trial acquisition of its buffer, and forwards the untouched
// arguments to the variant of that key; the variant binds and checks every
// argument itself. Indexing the entry point picks a variant by its key and
// `__signatures__` lists the keys.
//
// Selection must cost little next to the kernels on tiny arrays: numpy arrays
// are named from their descriptor without acquiring a buffer, and a fully
// named call is one index into a dense table of all combinations.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <numpy/arrayobject.h>

#include <array>
#include <cstddef>
#include <string>

#include "core/binding.hpp"
#include "core/buffers.hpp"
#include "core/startup.hpp"

#include <frameobject.h>

namespace sorvel {
namespace {

template <typename... Ts> struct types {};
using value_types = types<int32_t, uint32_t, int64_t, uint64_t, float, double>;
using integer_types = types<int32_t, uint32_t, int64_t, uint64_t>;
using index_types = types<int32_t, int64_t>;
using unsigned_types = types<uint32_t, uint64_t>;
using wide_and_float_types = types<int64_t, uint64_t, float, double>;

// Calls fn.template operator()<T>() for the element type `e`.
template <typename Fn> decltype(auto) with_elem(elem e, Fn&& fn) {
  switch (e) {
    case elem::i32: return fn.template operator()<int32_t>();
    case elem::u32: return fn.template operator()<uint32_t>();
    case elem::i64: return fn.template operator()<int64_t>();
    case elem::u64: return fn.template operator()<uint64_t>();
    case elem::f32: return fn.template operator()<float>();
    default: return fn.template operator()<double>();
  }
}

constexpr Py_ssize_t elem_size(elem e) {
  return (e == elem::i32 || e == elem::u32 || e == elem::f32) ? 4 : 8;
}

// numpy's native interface, imported on first use; when numpy cannot be
// imported, selection names arguments without it from then on.
inline bool numpy_ready() {
  static int state = 0;  // 0 untried, 1 ready, -1 unavailable
  if (state == 0) {
    if (PyArray_ImportNumPyAPI() == 0) {
      state = 1;
    } else {
      PyErr_Clear();
      state = -1;
    }
  }
  return state == 1;
}

struct probe_info {
  Py_ssize_t position;
  const char* name;
  int ndim;
  int list_size;
  elem list[num_elem];
};

constexpr int max_probes = 4;

struct generic_info {
  Py_ssize_t num_params;
  int num_probes;
  probe_info probes[max_probes];
};

// Implementation of one variant (or of a function with one form): binds its
// own arguments from the vectorcall convention.
using impl_t = PyObject* (*)(PyObject* const* args, size_t nargsf, PyObject* kwnames);

struct function_object {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* name;
  PyObject* qualname;        // a variant's names its element types
  PyObject* module_name;
  PyObject* code;            // traceback entry naming the function, for every exception it raises
  impl_t impl;               // variants and plain functions
  generic_info probes;       // entry points: the probes
  PyObject* table;           // entry points: key -> variant, in insertion order
  PyObject* dense;           // entry points: tuple by combination index, None where absent
  // Introspection of functions with defaults (null: None), like the
  // interpreter's own function objects.
  PyObject* defaults;        // __defaults__
  PyObject* kwdefaults;      // __kwdefaults__
  PyObject* annotations;     // __annotations__
  PyObject* doc;             // __doc__
};

// Adds the function's traceback entry ("sorvel.<level>.<module>.<name>" in
// "sorvel/<level>/<module>") to the pending exception; returns null.
PyObject* traced(const function_object* f) {
  add_traceback(reinterpret_cast<PyCodeObject*>(f->code));
  return nullptr;
}

PyObject* variant_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<function_object*>(self);
  PyObject* result = f->impl(args, nargsf, kwnames);
  return result ? result : traced(f);
}

// Position of an element type in a probe's list, or -1.
inline int list_index(const probe_info& p, elem e) {
  for (int i = 0; i < p.list_size; ++i)
    if (p.list[i] == e) return i;
  return -1;
}

inline bool elem_from_kind(char kind, Py_ssize_t size, elem& e) {
  if (size != 4 && size != 8) return false;
  const bool wide = size == 8;
  switch (kind) {
    case 'i': e = wide ? elem::i64 : elem::i32; return true;
    case 'u': e = wide ? elem::u64 : elem::u32; return true;
    case 'f': e = wide ? elem::f64 : elem::f32; return true;
    default: return false;
  }
}

template <int Ndim> bool try_acquire(PyObject* obj, elem e) {
  return with_elem(e, [&]<typename T>() {
    array<const T, Ndim> trial;
    return trial.acquire(obj, /*quiet=*/true);
  });
}

// Names a probe argument: the position of its element type in the probe's
// list, -1 when undetermined, -2 on an error that propagates.
inline int name_probe(PyObject* obj, const probe_info& p) {
  Py_ssize_t dtype_size = -1;
  if (numpy_ready() && PyArray_Check(obj)) {
    PyArray_Descr* d = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(obj));
    dtype_size = PyDataType_ELSIZE(d);
    elem e;
    if (elem_from_kind(d->kind, dtype_size, e)) {
      const int i = list_index(p, e);
      if (i >= 0 && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj)) == p.ndim) return i;
    }
  } else if (obj == Py_None) {
    return 0;
  }
  Py_buffer plain;
  if (PyObject_GetBuffer(obj, &plain, PyBUF_FULL_RO) < 0) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      return -1;
    }
    return -2;
  }
  const Py_ssize_t size = dtype_size >= 0 ? dtype_size : plain.itemsize;
  const int ndim = plain.ndim;
  PyBuffer_Release(&plain);
  if (ndim != p.ndim) return -1;
  for (int i = 0; i < p.list_size; ++i) {
    if (elem_size(p.list[i]) != size) continue;
    if (p.ndim == 1 ? try_acquire<1>(obj, p.list[i]) : try_acquire<2>(obj, p.list[i])) return i;
  }
  return -1;
}

inline PyObject* find_keyword(PyObject* const* args, size_t nargs, PyObject* kwnames,
                              const char* name) {
  if (!kwnames) return nullptr;
  const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0)
      return args[nargs + k];
  }
  return nullptr;
}

// Variant for the names of a call: one index when every probe is named,
// otherwise a scan of the table in its order.
inline PyObject* select_variant(const function_object* f, const int* names) {
  const generic_info& g = f->probes;
  Py_ssize_t index = 0;
  bool complete = true;
  for (int i = 0; i < g.num_probes; ++i) {
    complete = complete && names[i] >= 0;
    index = index * g.probes[i].list_size + (names[i] >= 0 ? names[i] : 0);
  }
  if (complete) {
    PyObject* v = PyTuple_GET_ITEM(f->dense, index);
    if (v != Py_None) return v;
    PyErr_SetString(PyExc_TypeError, "No matching signature found");
    return nullptr;
  }
  if (g.num_probes == 1) {
    PyErr_SetString(PyExc_TypeError, "No matching signature found");
    return nullptr;
  }
  PyObject* found = nullptr;
  const Py_ssize_t total = PyTuple_GET_SIZE(f->dense);
  for (Py_ssize_t c = 0; c < total; ++c) {
    PyObject* v = PyTuple_GET_ITEM(f->dense, c);
    if (v == Py_None) continue;
    Py_ssize_t rest = c;
    bool match = true;
    for (int i = g.num_probes - 1; i >= 0; --i) {
      const int part = int(rest % g.probes[i].list_size);
      rest /= g.probes[i].list_size;
      match = match && (names[i] < 0 || names[i] == part);
    }
    if (!match) continue;
    if (found) {
      PyErr_SetString(PyExc_TypeError, "Function call with ambiguous argument types");
      return nullptr;
    }
    found = v;
  }
  if (!found) PyErr_SetString(PyExc_TypeError, "No matching signature found");
  return found;
}

inline PyObject* entry_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<function_object*>(self);
  const generic_info& g = f->probes;
  const size_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject* keywords = (kwnames && PyTuple_GET_SIZE(kwnames) > 0) ? kwnames : nullptr;
  int names[max_probes];
  for (int i = 0; i < g.num_probes; ++i) {
    const probe_info& p = g.probes[i];
    PyObject* arg = size_t(p.position) < nargs ? args[p.position]
                                               : find_keyword(args, nargs, keywords, p.name);
    if (!arg) {
      PyErr_Format(PyExc_TypeError, "Expected at least %zd argument%.1s, got %zd", g.num_params,
                   g.num_params == 1 ? "" : "s", Py_ssize_t(nargs));
      return traced(f);
    }
    names[i] = name_probe(arg, p);
    if (names[i] == -2) return traced(f);
  }
  PyObject* variant = select_variant(f, names);
  if (!variant) return traced(f);
  return variant_call(variant, args, nargsf, kwnames);
}

PyObject* function_signatures(PyObject* self, void*) {
  auto* f = reinterpret_cast<function_object*>(self);
  if (!f->table) Py_RETURN_NONE;
  return PyDictProxy_New(f->table);
}

PyObject* function_subscript(PyObject* self, PyObject* key) {
  auto* f = reinterpret_cast<function_object*>(self);
  if (!f->table) {
    PyErr_SetString(PyExc_TypeError, "Function is not fused");
    return nullptr;
  }
  PyObject* text;
  if (PyTuple_Check(key)) {
    PyObject* parts = PyList_New(0);
    if (!parts) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i) {
      PyObject* item = PyTuple_GET_ITEM(key, i);
      PyObject* part = PyUnicode_Check(item) ? Py_NewRef(item)
                       : PyType_Check(item)  ? PyObject_GetAttrString(item, "__name__")
                                             : PyObject_Str(item);
      if (!part || PyList_Append(parts, part) < 0) {
        Py_XDECREF(part);
        Py_DECREF(parts);
        return nullptr;
      }
      Py_DECREF(part);
    }
    PyObject* bar = PyUnicode_FromString("|");
    text = bar ? PyUnicode_Join(bar, parts) : nullptr;
    Py_XDECREF(bar);
    Py_DECREF(parts);
  } else {
    text = PyUnicode_Check(key) ? Py_NewRef(key) : PyObject_Str(key);
  }
  if (!text) return nullptr;
  PyObject* variant = PyDict_GetItemWithError(f->table, text);
  if (!variant && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, text);
  Py_DECREF(text);
  return Py_XNewRef(variant);
}

void function_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<function_object*>(self);
  Py_XDECREF(f->name);
  Py_XDECREF(f->qualname);
  Py_XDECREF(f->module_name);
  Py_XDECREF(f->code);
  Py_XDECREF(f->table);
  Py_XDECREF(f->dense);
  Py_XDECREF(f->defaults);
  Py_XDECREF(f->kwdefaults);
  Py_XDECREF(f->annotations);
  Py_XDECREF(f->doc);
  Py_TYPE(self)->tp_free(self);
}

PyObject* function_repr(PyObject* self) {
  auto* f = reinterpret_cast<function_object*>(self);
  return PyUnicode_FromFormat("<function %U.%U>", f->module_name, f->name);
}

// Attribute getters: a field that is always set, or one that reads None while unset.
template <PyObject* function_object::*Field> PyObject* function_get(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<function_object*>(self)->*Field);
}
template <PyObject* function_object::*Field>
PyObject* function_get_or_none(PyObject* self, void*) {
  PyObject* o = reinterpret_cast<function_object*>(self)->*Field;
  return Py_NewRef(o ? o : Py_None);
}

PyGetSetDef function_getset[] = {
    {"__signatures__", function_signatures, nullptr, nullptr, nullptr},
    {"__name__", function_get<&function_object::name>, nullptr, nullptr, nullptr},
    {"__qualname__", function_get<&function_object::qualname>, nullptr, nullptr, nullptr},
    {"__module__", function_get<&function_object::module_name>, nullptr, nullptr, nullptr},
    {"__defaults__", function_get_or_none<&function_object::defaults>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", function_get_or_none<&function_object::kwdefaults>, nullptr, nullptr,
     nullptr},
    {"__annotations__", function_get_or_none<&function_object::annotations>, nullptr, nullptr,
     nullptr},
    {"__doc__", function_get_or_none<&function_object::doc>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMappingMethods function_mapping = {nullptr, function_subscript, nullptr};

PyTypeObject function_type = [] {
  PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "sorvel.function";
  t.tp_basicsize = sizeof(function_object);
  t.tp_dealloc = function_dealloc;
  t.tp_vectorcall_offset = offsetof(function_object, vectorcall);
  t.tp_repr = function_repr;
  t.tp_as_mapping = &function_mapping;
  t.tp_call = PyVectorcall_Call;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
  t.tp_getset = function_getset;
  return t;
}();

inline function_object* new_function(const char* name, const char* qualname,
                                     vectorcallfunc call) {
  if (!(function_type.tp_flags & Py_TPFLAGS_READY))
    if (PyType_Ready(&function_type) < 0) return nullptr;
  auto* f = PyObject_New(function_object, &function_type);
  if (!f) return nullptr;
  f->vectorcall = call;
  f->impl = nullptr;
  f->table = f->dense = nullptr;
  f->defaults = f->kwdefaults = f->annotations = f->doc = nullptr;
  f->name = PyUnicode_FromString(name);
  f->qualname = PyUnicode_FromString(qualname);
  f->module_name = PyUnicode_FromString(qualified_name());
  char where[200];
  std::snprintf(where, sizeof where, "%s.%s", qualified_name(), name);
  f->code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(source_file(), where, 0));
  if (!f->name || !f->qualname || !f->module_name || !f->code) {
    Py_DECREF(f);
    return nullptr;
  }
  return f;
}

// Adds the function as a module attribute under its name; consumes `f`.
inline bool add_to_module(PyObject* module, function_object* f) {
  if (!f) return false;
  PyObject* obj = reinterpret_cast<PyObject*>(f);
  const int rc = PyObject_SetAttr(module, f->name, obj);
  Py_DECREF(obj);
  return rc == 0;
}

// A function with one form (not type-generic).
template <size_t N> bool add_function(PyObject* module, const signature<N>& sig, impl_t impl) {
  function_object* f = new_function(sig.name, sig.name, variant_call);
  if (f) f->impl = impl;
  return add_to_module(module, f);
}

// What a function with defaults carries besides its code, like the
// interpreter's own functions; new references, consumed by add_function
// (null members stand for None).
struct function_extras {
  PyObject* defaults = nullptr;
  PyObject* kwdefaults = nullptr;
  PyObject* annotations = nullptr;
  PyObject* doc = nullptr;
};

// A function with one form whose impl binds its own arguments (defaults
// included), with its introspection attributes.
inline bool add_function(PyObject* module, const char* name, impl_t impl, function_extras extras) {
  function_object* f = new_function(name, name, variant_call);
  if (f) {
    f->impl = impl;
    f->defaults = extras.defaults;
    f->kwdefaults = extras.kwdefaults;
    f->annotations = extras.annotations;
    f->doc = extras.doc;
  } else {
    Py_XDECREF(extras.defaults);
    Py_XDECREF(extras.kwdefaults);
    Py_XDECREF(extras.annotations);
    Py_XDECREF(extras.doc);
  }
  return add_to_module(module, f);
}

// Where a type parameter's probe sits: its parameter index and dimensions.
struct probe_decl {
  size_t param;
  int ndim = 1;
};

template <typename Emit, typename Chosen, typename... Lists> struct product;
template <typename Emit, typename... Chosen> struct product<Emit, types<Chosen...>> {
  static bool run(Emit& emit) { return emit.template operator()<Chosen...>(); }
};
template <typename Emit, typename... Chosen, typename... Heads, typename... Rest>
struct product<Emit, types<Chosen...>, types<Heads...>, Rest...> {
  static bool run(Emit& emit) { return (product<Emit, types<Chosen..., Heads>, Rest...>::run(emit) && ...); }
};

template <typename... Ts> void fill_list(probe_info& p, types<Ts...>) {
  p.list_size = 0;
  ((p.list[p.list_size++] = elem_of<Ts>()), ...);
}

// A variant's qualified name, when nothing else is asked: the function's name.
struct plain_qualname {
  template <typename... Ts> std::string operator()(const char* name) const { return name; }
};

// Qualified names of the variants over a sparse matrix's data, indices and
// indptr, e.g. "clipped_sum_csr[const double[::1],const int[::1],const int[::1]]".
struct sparse_qualname {
  template <typename Value, typename Index> std::string operator()(const char* name) const {
    std::string index = std::string(c_type_name<const Index>()) + "[::1]";
    return std::string(name) + "[" + c_type_name<const Value>() + "[::1]," + index + "," + index + "]";
  }
};

// Registers a type-generic entry point with one variant per combination of the
// type lists, the first list varying slowest. `make` is a template lambda
// mapping element types to the variant's implementation, or to nullptr for a
// combination that has no variant; `qualname` spells a variant's qualified
// name from its element types.
template <typename... Lists, size_t N, typename Make, typename Qualname = plain_qualname>
bool add_generic(PyObject* module, const signature<N>& sig,
                 std::array<probe_decl, sizeof...(Lists)> probes, Make make,
                 Qualname qualname = {}) {
  static_assert(sizeof...(Lists) <= max_probes);
  function_object* f = new_function(sig.name, sig.name, entry_call);
  if (!f) return false;
  generic_info& info = f->probes;
  info.num_params = Py_ssize_t(N);
  info.num_probes = int(sizeof...(Lists));
  Py_ssize_t combinations = 1;
  {
    int i = 0;
    ((fill_list(info.probes[i], Lists{}), info.probes[i].position = Py_ssize_t(probes[i].param),
      info.probes[i].name = sig.params[probes[i].param], info.probes[i].ndim = probes[i].ndim,
      combinations *= info.probes[i].list_size, ++i),
     ...);
  }
  f->table = PyDict_New();
  f->dense = PyTuple_New(combinations);
  if (!f->table || !f->dense) {
    Py_DECREF(f);
    return false;
  }
  Py_ssize_t index = 0;
  auto emit = [&]<typename... Ts>() -> bool {
    impl_t impl = make.template operator()<Ts...>();
    PyObject* slot = Py_None;
    if (impl) {
      std::string key;
      ((key += (key.empty() ? "" : "|"), key += elem_names[int(elem_of<Ts>())]), ...);
      const std::string variant_qualname = qualname.template operator()<Ts...>(sig.name);
      function_object* v = new_function(sig.name, variant_qualname.c_str(), variant_call);
      if (!v) return false;
      v->impl = impl;
      slot = reinterpret_cast<PyObject*>(v);
      const int rc = PyDict_SetItemString(f->table, key.c_str(), slot);
      if (rc < 0) {
        Py_DECREF(v);
        return false;
      }
    } else {
      Py_INCREF(slot);
    }
    PyTuple_SET_ITEM(f->dense, index++, slot);
    return true;
  };
  if (!product<decltype(emit), types<>, Lists...>::run(emit)) {
    Py_DECREF(f);
    return false;
  }
  return add_to_module(module, f);
}

}  // namespace
}  // namespace sorvel
