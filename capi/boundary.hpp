// capi/boundary.hpp: the one place where C++ exceptions stop. Every method-table function and every
// exec slot goes through a boundary, so no C++ exception crosses a C frame.
#pragma once

#include "capi/error.hpp"
#include "capi/traceback.hpp"

#include <new>

namespace capi {

// Turns whatever the body throws into the pending Python exception, plus our traceback entry.
inline void report_failure(const EntryName& where) noexcept {
  try {
    throw;
  } catch (const PythonError&) {
    // Already set: it leaves unchanged.
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
  }
  add_traceback_entry(where.traceback_name, where.file_name);
}

// For a function entry: the body returns the result as a Ref.
template <class Body>
PyObject* boundary(const EntryName& where, Body&& body) noexcept {
  try {
    return body().release();
  } catch (...) {
    report_failure(where);
    return nullptr;
  }
}

// For an exec slot: 0 on success, -1 with the exception set.
template <class Body>
int exec_boundary(const EntryName& where, Body&& body) noexcept {
  try {
    body();
    return 0;
  } catch (...) {
    report_failure(where);
    return -1;
  }
}

}  // namespace capi
