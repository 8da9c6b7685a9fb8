// capi/lookup.hpp: name resolution as Python code in the module would do it, at the moment of use:
// the module's namespace first, then the built-ins. Nothing found is ever kept.
#pragma once

#include "capi/error.hpp"

namespace capi {

// Runs no Python code beyond dict lookups with a str key. Returns a strong reference: the caller may
// run host code next, which can rebind or delete the name.
inline Ref global(PyObject* module, PyObject* name) {
  PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module), name);  // borrowed
  if (!found) {
    if (PyErr_Occurred()) throw PythonError{};
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    found = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr;
    if (!found) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
      throw PythonError{};
    }
  }
  return Ref::borrow(found);
}

// Runs Python code (attribute lookup). obj.name
inline Ref attr(PyObject* obj, PyObject* name) { return own_new(PyObject_GetAttr(obj, name)); }

// Runs Python code. fn(*args), positional only.
template <class... A>
Ref call(PyObject* fn, A... args) {
  PyObject* argv[] = {nullptr, args...};  // slot 0 is scratch for PY_VECTORCALL_ARGUMENTS_OFFSET
  return own_new(PyObject_Vectorcall(fn, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr));
}

// Runs Python code. obj.name(*args): the method is looked up at the call.
template <class... A>
Ref call_method(PyObject* obj, PyObject* name, A... args) {
  PyObject* argv[] = {obj, args...};
  return own_new(PyObject_VectorcallMethod(name, argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

}  // namespace capi
