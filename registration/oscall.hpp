// registration/oscall.hpp: the page's file through the os module, for the rewrite and its platform
// parts alike: calls whose refusal is an answer rather than a failure, and stat results read field
// by field.
#pragma once

#include <cerrno>
#include <cstddef>
#include <initializer_list>

#include "capi/lookup.hpp"
#include "capi/pending.hpp"
#include "registration/names.hpp"

namespace registration {

// Runs no Python code. A disk or quota that is full: no block or no inode for a new file, which the
// page's own reserved blocks may still hold.
inline bool is_full(int error) noexcept {
#ifdef EDQUOT
  if (error == EDQUOT) return true;
#endif
  return error == ENOSPC;
}

// What a call's refusal may be: the errnos listed, and a full disk or quota where `full` says so.
struct Refusals {
  std::initializer_list<int> errnos;
  bool full = false;
};

inline constexpr bool kOrFull = true;

// Whether the pending exception says that the file system refuses what was asked here, so that
// the page is to be rewritten in place instead: a PermissionError, or an OSError whose errno is
// one of `refusals`. Leaves the exception pending.
inline bool refused(Refusals refusals) noexcept {
  if (PyErr_ExceptionMatches(PyExc_PermissionError)) return true;
  if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
  capi::KeepPending pending;
  capi::Ref number = capi::Ref::steal(PyObject_GetAttr(pending.error(), state().errno_));
  const long value = number && PyLong_Check(number.get()) ? PyLong_AsLong(number.get()) : -1;
  if (value == -1) return false;
  if (refusals.full && is_full(static_cast<int>(value))) return true;
  for (const int e : refusals.errnos) {
    if (value == e) return true;
  }
  return false;
}

// Cannot run Python code. `result` (a new reference, or null with the error set), where a refusal
// (see refused) is an answer: null, nothing pending.
inline capi::Ref unless_refused(Refusals refusals, PyObject* result) {
  if (result) return capi::Ref::steal(result);
  if (!refused(refusals)) throw capi::PythonError{};
  PyErr_Clear();
  return capi::Ref();
}

// Cannot run Python code. `result`, where an OSError means "not done": null, nothing pending.
inline capi::Ref unless_os_error(PyObject* result) {
  if (result) return capi::Ref::steal(result);
  if (!PyErr_ExceptionMatches(PyExc_OSError)) throw capi::PythonError{};
  PyErr_Clear();
  return capi::Ref();
}

// Runs Python code. fn(*args), where a refusal (see refused) is an answer: null, nothing pending.
template <class... A>
capi::Ref call_unless_refused(Refusals refusals, PyObject* fn, A... args) {
  return unless_refused(refusals, capi::call_or_null(fn, args...));
}

// Runs Python code. fn(*args), where an OSError means "not done": a null result, nothing pending.
template <class... A>
capi::Ref call_unless_os_error(PyObject* fn, A... args) {
  return unless_os_error(capi::call_or_null(fn, args...));
}

// Runs Python code. fn(*positional, **{names: values}): the last len(names) of `args` go by the
// keywords of the tuple `names`. A new reference, or null with the error set.
template <class... A>
PyObject* call_with_keywords_or_null(PyObject* fn, PyObject* names, A... args) {
  PyObject* argv[] = {nullptr, args...};
  const std::size_t positional = sizeof...(A) - static_cast<std::size_t>(PyTuple_GET_SIZE(names));
  return PyObject_Vectorcall(fn, argv + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
}

inline capi::Ref number(long value) { return capi::own_new(PyLong_FromLong(value)); }

// Runs Python code. os.<name>(args...)
template <class... A>
capi::Ref os_call(PyObject* os, PyObject* name, A... args) {
  return capi::call(capi::attr(os, name).get(), args...);
}

// Runs Python code. stat.<field>
inline capi::Ref field(PyObject* status, PyObject* name) { return capi::attr(status, name); }

inline bool same_field(PyObject* a, PyObject* b, PyObject* name) {
  return capi::compare(field(a, name).get(), field(b, name).get(), Py_EQ);
}

// Two stat results of the same file.
inline bool same_file(PyObject* a, PyObject* b) {
  const ModuleState& s = state();
  return same_field(a, b, s.st_dev) && same_field(a, b, s.st_ino);
}

inline long long_field(PyObject* status, PyObject* name) {
  capi::Ref value = field(status, name);
  const long n = PyLong_AsLong(value.get());
  if (n == -1 && PyErr_Occurred()) throw capi::PythonError{};
  return n;
}

inline bool is_regular(PyObject* status) {
  return (long_field(status, state().st_mode) & 0170000) == 0100000;  // as S_ISREG tells
}

}  // namespace registration
