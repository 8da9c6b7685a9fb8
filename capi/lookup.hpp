// capi/lookup.hpp: name resolution as Python code in the module would do it, at the moment of use:
// the module's namespace first, then the module's own built-ins. Nothing found is ever kept.
#pragma once

#include "capi/error.hpp"

namespace capi {

namespace detail {
// The dict of the built-ins that enter_module bound as the module's __builtins__ (load.hpp). A
// function defined in a module keeps the built-ins of the module it was defined in, whoever calls
// it and whatever __builtins__ is rebound to later; so does the module's code. There is one module
// object per process (guard.hpp), and both modules bind the builtins module's dict, so one record
// serves each, also where a build shares it between the two libraries. A strong reference, kept
// for the life of the process.
inline PyObject* g_builtins = nullptr;
}  // namespace detail

// Cannot run Python code. The module's built-ins (a dict), borrowed; the interpreter's before the
// module's load has bound its own.
inline PyObject* module_builtins() noexcept {
  return detail::g_builtins ? detail::g_builtins : PyEval_GetBuiltins();
}

// Cannot run Python code. dict[name] for a str name, borrowed; null when missing (no error set),
// or null with the error set.
inline PyObject* find_in(PyObject* dict, PyObject* name) {
  PyObject* found = PyDict_GetItemWithError(dict, name);
  if (!found && PyErr_Occurred()) throw PythonError{};
  return found;
}

// Cannot run Python code. The NameError of a name found nowhere.
[[noreturn]] inline void raise_name_error(PyObject* name) {
  raise_format(PyExc_NameError, "name '%U' is not defined", name);
}

// Runs no Python code beyond dict lookups with a str key. Returns a strong reference: the caller
// may run host code next, which can rebind or delete the name.
inline Ref global(PyObject* module, PyObject* name) {
  PyObject* found = find_in(PyModule_GetDict(module), name);  // borrowed
  if (!found) {
    PyObject* builtins = module_builtins();  // borrowed
    found = builtins ? find_in(builtins, name) : nullptr;
    if (!found) raise_name_error(name);
  }
  return Ref::borrow(found);
}

// Runs Python code (attribute lookup). obj.name
inline Ref attr(PyObject* obj, PyObject* name) { return own_new(PyObject_GetAttr(obj, name)); }

// Runs Python code. fn(*args), positional only: a new reference, or null with the error set.
template <class... A>
PyObject* call_or_null(PyObject* fn, A... args) noexcept(kNoForcedUnwind) {
  PyObject* argv[] = {nullptr, args...};  // slot 0 is scratch for PY_VECTORCALL_ARGUMENTS_OFFSET
  return PyObject_Vectorcall(fn, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Runs Python code. obj.name(*args), the method looked up at the call: a new reference, or null
// with the error set.
template <class... A>
PyObject* call_method_or_null(PyObject* obj, PyObject* name, A... args) noexcept(kNoForcedUnwind) {
  PyObject* argv[] = {obj, args...};
  return PyObject_VectorcallMethod(name, argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
}

// Runs Python code. fn(*args), positional only.
template <class... A>
Ref call(PyObject* fn, A... args) {
  return own_new(call_or_null(fn, args...));
}

// Runs Python code. obj.name(*args): the method is looked up at the call.
template <class... A>
Ref call_method(PyObject* obj, PyObject* name, A... args) {
  return own_new(call_method_or_null(obj, name, args...));
}

// Runs Python code (the iterator's __next__). The next item of the iterator `it`, or null at its
// end.
inline Ref next(PyObject* it) {
  Ref item = Ref::steal(PyIter_Next(it));
  if (!item && PyErr_Occurred()) throw PythonError{};
  return item;
}

}  // namespace capi
