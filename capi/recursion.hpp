// capi/recursion.hpp: Python's recursion guard around our calls, so that a host that re-enters us
// from inside a call (a wheel that runs the simulator, a host operation that starts a session, an
// `open` that patches again) gets RecursionError before the thread's stack runs out, also on a
// thread with a small stack (512 KB).
//
// The interpreter counts C recursion in levels (1500 in 3.12), and a level stands for a C frame of
// its own, a few hundred bytes: a call through a C function counts one level, its evaluation loop
// two. One call of ours takes more stack than that. Measured on x86-64 from one re-entry to the
// next, the interpreter's frames of the call included: 770 bytes for the simulator re-entered by
// its wheel, 1.1 KB for the patcher re-entered by `open`, 1.3 KB for a live session re-entered by
// a host operation (its set-up and loop count for themselves, see session.cpp). So an entry
// counts kEntryUnits levels, which keeps every re-entry below about 300 bytes a level: 1500 levels
// then fit in a 512 KB stack with room to spare.
#pragma once

#include "capi/error.hpp"
#include "capi/unwind.hpp"

namespace capi {

// The levels that every call through a boundary counts (boundary.hpp).
inline constexpr int kEntryUnits = 2;

// Counts `Units` levels of the interpreter's C recursion limit while it lives. Throws PythonError
// (RecursionError, as the interpreter words it for a call) when the limit is reached.
template <int Units>
class RecursionGuard {
  static_assert(Units >= 1);

 public:
  RecursionGuard() {
    for (int i = 0; i < Units; ++i) {
      if (Py_EnterRecursiveCall(" while calling a Python object")) {
        leave(i);
        throw PythonError{};
      }
    }
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  // A thread that the interpreter is ending has no state to count in (see unwind.hpp).
  ~RecursionGuard() {
    if (may_touch_python()) leave(Units);
  }

 private:
  static void leave(int entered) noexcept {
    for (int i = 0; i < entered; ++i) Py_LeaveRecursiveCall();
  }
};

}  // namespace capi
