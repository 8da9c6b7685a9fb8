// capi/error.hpp: C-API failures become a C++ exception that unwinds to one boundary per entry.
// PythonError is an empty marker: the Python exception stays set in the thread state.
#pragma once

#include <cassert>

#include "capi/ref.hpp"

namespace capi {

// Where an exception leaving an entry is reported: the traceback entry's function and file names.
struct EntryName {
  const char* traceback_name;  // "Tall_Heron.Tall_Heron_Simulator"
  const char* file_name;
};

// Thrown only once a Python exception is set; where assertions are on (the sanitizer build), the
// throw checks that one is.
struct PythonError {
  PythonError() noexcept { assert(PyErr_Occurred()); }
};

// Cannot run Python code. p is a new reference, or null with an error set.
inline Ref own_new(PyObject* p) {
  if (!p) throw PythonError{};
  return Ref::steal(p);
}

// Cannot run Python code. rc < 0 means an error is set.
inline int check(int rc) {
  if (rc < 0) throw PythonError{};
  return rc;
}

// Cannot run Python code. Sets an exception and throws.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PythonError{};
}

// Cannot run Python code beyond the formatting of %R and %S arguments (their __repr__ and
// __str__). Sets an exception from PyErr_Format's format and arguments, and throws.
template <class... A>
[[noreturn]] void raise_format(PyObject* type, const char* format, A... args) {
  PyErr_Format(type, format, args...);
  throw PythonError{};
}

// Runs Python code (__bool__). Python's truth of obj.
inline bool truthy(PyObject* obj) { return check(PyObject_IsTrue(obj)) != 0; }

// Runs Python code (rich comparison). Python's bool(a <op> b), a on the left.
inline bool compare(PyObject* a, PyObject* b, int op) {
  return check(PyObject_RichCompareBool(a, b, op)) != 0;
}

// Raises KeyboardInterrupt (or what a signal handler raises) when a signal is pending.
inline void check_signals() { check(PyErr_CheckSignals()); }

}  // namespace capi
