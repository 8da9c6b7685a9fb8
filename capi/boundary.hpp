// capi/boundary.hpp: the one place where C++ exceptions stop. Every method-table function and every
// exec slot goes through a boundary, so no C++ exception crosses a C frame; only the end of the
// thread passes through (see unwind.hpp).
#pragma once

#include <new>

#include "capi/error.hpp"
#include "capi/recursion.hpp"
#include "capi/traceback.hpp"
#include "capi/unwind.hpp"
#if CAPI_FORCED_UNWIND && defined(__GLIBCXX__)
#include <cxxabi.h>  // abi::__forced_unwind
#endif

namespace capi {

// Turns whatever the body throws into the pending Python exception, plus our traceback entry. The
// forced unwind of a thread that the interpreter is ending leaves unchanged.
inline void report_failure(const EntryName& where) noexcept(kNoForcedUnwind) {
#if CAPI_FORCED_UNWIND
  // With no thread state nothing can be reported: this is the thread's end, whichever library's
  // exception carries it.
  if (!thread_has_state()) throw;
#endif
  try {
    throw;
#if CAPI_FORCED_UNWIND && defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;  // a forced unwind must go on to the thread's start
#endif
  } catch (const PythonError&) {
    // Already set: it leaves unchanged.
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
  }
  add_traceback_entry(where.traceback_name, where.file_name);
}

// For a function entry: the body returns the result as a Ref. The call counts in the interpreter's
// C recursion limit as the stack that an entry and its body take (see recursion.hpp), so that a
// host that re-enters us from inside the call meets RecursionError, not the end of the stack.
template <class Body>
PyObject* boundary(const EntryName& where, Body&& body) noexcept(kNoForcedUnwind) {
  try {
    const RecursionGuard<kEntryUnits> level;
    return body().release();
  } catch (...) {
    report_failure(where);
    return nullptr;
  }
}

// For an exec slot: 0 on success, -1 with the exception set.
template <class Body>
int exec_boundary(const EntryName& where, Body&& body) noexcept(kNoForcedUnwind) {
  try {
    body();
    return 0;
  } catch (...) {
    report_failure(where);
    return -1;
  }
}

}  // namespace capi
