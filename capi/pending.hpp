// capi/pending.hpp: work done beside a pending exception (a clean-up on the way out of a failure)
// that must neither lose it nor add one of its own.
#pragma once

#include "capi/lookup.hpp"

namespace capi {

// Cannot run Python code itself. Sets the pending exception (if any) aside for its lifetime and
// puts it back at the end; an exception raised in between is dropped.
class KeepPending {
 public:
  KeepPending() noexcept : saved_(Ref::steal(PyErr_GetRaisedException())) {}
  KeepPending(const KeepPending&) = delete;
  KeepPending& operator=(const KeepPending&) = delete;
  // CAUTION: dropping an exception raised in between may run Python code (a __del__).
  // A thread that the interpreter is ending (see unwind.hpp) has no error indicator to restore.
  ~KeepPending() noexcept(kNoForcedUnwind) {
    if (!may_touch_python()) return;
    PyErr_Clear();
    PyErr_SetRaisedException(saved_.release());  // steals it; null leaves none pending
  }

  // The exception set aside, or null: borrowed, valid while this lives.
  PyObject* error() const noexcept { return saved_.get(); }

 private:
  Ref saved_;
};

// Runs Python code. fn(*args) for its effect alone, keeping the pending exception as it is: what
// the call returns or raises is dropped.
template <class... A>
void call_keeping_error(PyObject* fn, A... args) noexcept(kNoForcedUnwind) {
  KeepPending keep;
  Ref result = Ref::steal(call_or_null(fn, args...));
}

// Runs Python code. obj.name(*args) for its effect alone, keeping the pending exception as it is.
template <class... A>
void call_method_keeping_error(PyObject* obj, PyObject* name, A... args) noexcept(kNoForcedUnwind) {
  KeepPending keep;
  Ref result = Ref::steal(call_method_or_null(obj, name, args...));
}

}  // namespace capi
