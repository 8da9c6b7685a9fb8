// capi/load.hpp: the steps that both modules' load-time sequences share. All may run Python code
// (imports run the imported module's code); each binds its name as soon as it has the value.
#pragma once

#include <span>

#include "capi/error.hpp"
#include "capi/lookup.hpp"

namespace capi {

// Binds __builtins__ to the builtins module, whose dict becomes the built-ins that the module's
// names fall back to (lookup.hpp), and enters the module in sys.modules under its name unless an
// entry of that name is there already.
inline void enter_module(PyObject* module) {
  PyObject* builtins = PyImport_AddModule("builtins");  // borrowed from sys.modules
  if (!builtins) throw PythonError{};
  check(PyModule_AddObjectRef(module, "__builtins__", builtins));
  PyObject* builtins_dict = PyModule_GetDict(builtins);  // borrowed; a module always has one
  Py_XSETREF(detail::g_builtins, Py_NewRef(builtins_dict));
  Ref name = own_new(PyModule_GetNameObject(module));
  if (!PyDict_SetDefault(PyImport_GetModuleDict(), name.get(), module)) throw PythonError{};
}

// `import name` as an absolute import, bound under the same name.
inline void import_module(PyObject* module, PyObject* name) {
  Ref imported = own_new(
      PyImport_ImportModuleLevelObject(name, PyModule_GetDict(module), nullptr, nullptr, 0));
  check(PyModule_AddObjectRef(module, PyUnicode_AsUTF8(name), imported.get()));
}

// Makes the module's functions and binds each under its name, in the table's order. The table
// must outlive the functions: it is the module's static method table.
inline void publish(PyObject* module, std::span<PyMethodDef> methods) {
  Ref module_name = own_new(PyModule_GetNameObject(module));
  for (PyMethodDef& def : methods) {
    Ref fn = own_new(PyCFunction_NewEx(&def, module, module_name.get()));
    check(PyModule_AddObjectRef(module, def.ml_name, fn.get()));
  }
}

// Binds `name` to a new, empty dict.
inline void bind_new_dict(PyObject* module, const char* name) {
  Ref dict = own_new(PyDict_New());
  check(PyModule_AddObjectRef(module, name, dict.get()));
}

}  // namespace capi
