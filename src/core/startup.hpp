// Module start-up, shared by every module of the package.
//
// Modules use multi-phase initialisation: PyInit_<name> hands the interpreter
// a definition with a create and an exec step. A module exists once per
// process and in one interpreter only: its kernels keep process-wide bound
// function pointers, so a second instance or interpreter is refused rather
// than half-supported. A failed start-up drops the kept instance, so a later
// import runs the whole sequence again.
//
// Each source file is one module, so the state below (internal linkage, hidden
// visibility) is that module's own.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>

#include "core/binding.hpp"

#ifndef SORVEL_LEVEL
#error "SORVEL_LEVEL names the x86-64 level a module is built for"
#endif
// The interpreter version the module claims to be built for; a build can
// override it to exercise the version check.
#ifndef SORVEL_BUILT_FOR_MAJOR
#define SORVEL_BUILT_FOR_MAJOR PY_MAJOR_VERSION
#endif
#ifndef SORVEL_BUILT_FOR_MINOR
#define SORVEL_BUILT_FOR_MINOR PY_MINOR_VERSION
#endif

namespace sorvel {
namespace {

constexpr const char* level = SORVEL_LEVEL;

// Module-specific start-up: bindings, then the module's own attributes and
// functions. Returns false with the interpreter's exception set.
using module_exec_t = bool (*)(PyObject* module);

struct module_state {
  const char* short_name = nullptr;
  char qualified_name[96] = {};
  char source_file[64] = {};
  module_exec_t exec = nullptr;
  int64_t interpreter = -1;    // the interpreter that first created the module
  PyObject* instance = nullptr;  // the module object of the completed or running start-up
  PyModuleDef_Slot slots[3] = {};
  PyModuleDef def = {};
};

module_state this_module;

// "sorvel.<level>.<short name>": how the module names itself in messages.
inline const char* qualified_name() { return this_module.qualified_name; }
// "sorvel/<level>/<short name>": the file named by the module's traceback entries.
inline const char* source_file() { return this_module.source_file; }

inline bool copy_spec_attribute(PyObject* spec, PyObject* module, const char* from, const char* to,
                                bool skip_none) {
  PyObject* value = PyObject_GetAttrString(spec, from);
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  int rc = (skip_none && value == Py_None) ? 0 : PyObject_SetAttrString(module, to, value);
  Py_DECREF(value);
  return rc == 0;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (this_module.interpreter == -1) {
    this_module.interpreter = id;
  } else if (this_module.interpreter != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (this_module.instance) return Py_NewRef(this_module.instance);
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (!name) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  if (!module) return nullptr;
  if (!copy_spec_attribute(spec, module, "loader", "__loader__", false) ||
      !copy_spec_attribute(spec, module, "origin", "__file__", false) ||
      !copy_spec_attribute(spec, module, "parent", "__package__", false) ||
      !copy_spec_attribute(spec, module, "submodule_search_locations", "__path__", true)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

inline bool check_version() {
  const int major = int((Py_Version >> 24) & 0xff), minor = int((Py_Version >> 16) & 0xff);
  if (major == SORVEL_BUILT_FOR_MAJOR && minor == SORVEL_BUILT_FOR_MINOR) return true;
  char message[200];
  std::snprintf(message, sizeof message,
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                SORVEL_BUILT_FOR_MAJOR, SORVEL_BUILT_FOR_MINOR, qualified_name(), "does not match",
                major, minor);
  return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

int module_exec(PyObject* module) {
  if (this_module.instance) {
    if (this_module.instance == module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 this_module.short_name);
    return -1;
  }
  this_module.instance = Py_NewRef(module);
  bool traceback = false;
  bool ok = [&] {
    PyObject* builtins = PyImport_ImportModule("builtins");
    if (!builtins) return false;
    int rc = PyObject_SetAttrString(module, "__builtins__", builtins);
    Py_DECREF(builtins);
    if (rc < 0 || !check_version()) return false;
    traceback = true;
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* present = PyDict_GetItemString(modules, qualified_name());
    if (!present && PyDict_SetItemString(modules, qualified_name(), module) < 0) return false;
    return this_module.exec(module);
  }();
  if (ok) return 0;
  if (traceback) {
    char where[112];
    std::snprintf(where, sizeof where, "init %s", qualified_name());
    add_traceback(where, source_file());
  }
  Py_CLEAR(this_module.instance);
  return -1;
}

// The body of PyInit_<short_name>.
inline PyObject* module_init(const char* short_name, module_exec_t exec) {
  module_state& m = this_module;
  m.short_name = short_name;
  std::snprintf(m.qualified_name, sizeof m.qualified_name, "sorvel.%s.%s", level, short_name);
  std::snprintf(m.source_file, sizeof m.source_file, "sorvel/%s/%s", level, short_name);
  m.exec = exec;
  m.slots[0] = {Py_mod_create, reinterpret_cast<void*>(&module_create)};
  m.slots[1] = {Py_mod_exec, reinterpret_cast<void*>(&module_exec)};
  m.slots[2] = {0, nullptr};
  m.def = {PyModuleDef_HEAD_INIT};
  m.def.m_name = short_name;
  m.def.m_doc = nullptr;
  m.def.m_size = 0;
  m.def.m_methods = nullptr;
  m.def.m_slots = m.slots;
  return PyModuleDef_Init(&m.def);
}

// Sets module.<name> to the module imported by `import_name` (or one of its
// attributes when `attribute` is given).
inline bool import_as(PyObject* module, const char* name, const char* import_name,
                      const char* attribute = nullptr) {
  PyObject* imported = PyImport_ImportModule(import_name);
  if (!imported) return false;
  if (attribute) {
    PyObject* a = PyObject_GetAttrString(imported, attribute);
    Py_DECREF(imported);
    if (!a) return false;
    imported = a;
  }
  const int rc = PyObject_SetAttrString(module, name, imported);
  Py_DECREF(imported);
  return rc == 0;
}

// Sets module.__test__ to an empty dict: the table doctest reads, with no
// doctests in it.
inline bool add_test_table(PyObject* module) {
  PyObject* test = PyDict_New();
  if (!test) return false;
  const int rc = PyObject_SetAttrString(module, "__test__", test);
  Py_DECREF(test);
  return rc == 0;
}

// Qualified name of the kernelkit this module binds: the one of its own level.
inline const char* kernelkit_name() {
  static char name[64];
  if (!name[0]) std::snprintf(name, sizeof name, "sorvel.%s.kernelkit", level);
  return name;
}

}  // namespace
}  // namespace sorvel
