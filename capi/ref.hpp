// capi/ref.hpp: the one owner type for Python references.
// A Ref holds one strong reference or none; a bare PyObject* is always borrowed.
#pragma once

#include <type_traits>
#include <utility>

#include "capi/unwind.hpp"  // brings Python.h

namespace capi {

class Ref {
 public:
  Ref() noexcept = default;

  // p is a new reference (or null): ours now. Cannot run Python code.
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // p is borrowed (or null): we add our own reference. Cannot run Python code.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept(kNoForcedUnwind) {
    // CAUTION: dropping the old reference may run Python code (a __del__).
    Ref old(std::exchange(p_, std::exchange(other.p_, nullptr)));
    return *this;
  }
  // CAUTION: may run Python code (a __del__). A thread that the interpreter is ending keeps the
  // reference (see unwind.hpp): without a thread state, no object may be touched.
  ~Ref() noexcept(kNoForcedUnwind) {
    if (p_ && may_touch_python()) Py_DECREF(p_);
  }

  // CAUTION: may run Python code (a __del__). Drops the reference now. For the ordinary path of a
  // hot loop, where the thread certainly has its state: the destructor then has nothing left to
  // drop, and skips its test for the interpreter's end, which is a call into the interpreter.
  void reset() noexcept(kNoForcedUnwind) { Py_XDECREF(std::exchange(p_, nullptr)); }

  // Borrowed view, valid while this Ref holds it.
  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Gives our reference away: only where CPython takes it (an entry's return, a stealing call).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// A forced unwind may start inside a Ref's destructor (a __del__ that gives up the GIL) and must
// leave it: nothing may hold a Ref where a noexcept function destroys it (see Optional).
static_assert(std::is_nothrow_destructible_v<Ref> == kNoForcedUnwind);

}  // namespace capi
