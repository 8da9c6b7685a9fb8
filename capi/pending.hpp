// capi/pending.hpp: work done beside a pending exception (a clean-up on the way out of a failure)
// that must neither lose it nor add one of its own.
#pragma once

#include "capi/lookup.hpp"

namespace capi {

// Cannot run Python code itself. Sets the pending exception (if any) aside for its lifetime and
// puts it back at the end; an exception raised in between is dropped. A thread that the
// interpreter is ending (see unwind.hpp) has no error indicator: nothing is set aside then.
class KeepPending {
 public:
  KeepPending() noexcept
      : saved_(may_touch_python() ? Ref::steal(PyErr_GetRaisedException()) : Ref()) {}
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
// the call returns or raises is dropped. Nothing on a thread that the interpreter is ending,
// which reaches a failure's handler with no thread state.
template <class... A>
void call_keeping_error(PyObject* fn, A... args) noexcept(kNoForcedUnwind) {
  if (!may_touch_python()) return;
  KeepPending keep;
  Ref result = Ref::steal(call_or_null(fn, args...));
}

// Runs Python code. obj.name(*args) for its effect alone, keeping the pending exception as it is
// (nothing on a thread that the interpreter is ending, as above).
template <class... A>
void call_method_keeping_error(PyObject* obj, PyObject* name, A... args) noexcept(kNoForcedUnwind) {
  if (!may_touch_python()) return;
  KeepPending keep;
  Ref result = Ref::steal(call_method_or_null(obj, name, args...));
}

}  // namespace capi
