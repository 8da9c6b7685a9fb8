// capi/unwind.hpp: our frames when the interpreter ends the thread they run on.
//
// At finalisation CPython ends a daemon thread that waits for the GIL (inside any call of ours
// into Python) with pthread_exit, which unwinds the thread's stack as an exception that no frame
// may stop: a forced unwind (abi::__forced_unwind with glibc). It arrives without the GIL and with
// no thread state, while the main thread goes on finalising. Our frames must let it pass:
//   - a handler that catches everything rethrows it (see boundary.hpp);
//   - a destructor touches nothing of Python then (see may_touch_python), and leaves its
//     references as CPython's own frames leave theirs;
//   - no function that it may cross is noexcept: a forced unwind leaving a noexcept function ends
//     the process in std::terminate. Such functions are noexcept(kNoForcedUnwind) instead;
//   - a clean-up that runs Python code which may give up the GIL (closing or removing a file) on
//     the way out of a failure runs in the failure's handler, not in a destructor run by the
//     unwinding: a forced unwind that starts inside such a destructor, while another exception
//     unwinds, ends the process in std::terminate, where from a handler it leaves as any
//     exception does.
// On Windows the interpreter ends such a thread without unwinding its stack, so nothing of this
// happens there and the functions stay noexcept.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <type_traits>

namespace capi {

// CAPI_FORCED_UNWIND for the preprocessor (code that must not even be compiled where threads end
// without unwinding), kNoForcedUnwind for the condition of a noexcept(...) clause.
#if defined(_WIN32)
#define CAPI_FORCED_UNWIND 0
#else
#define CAPI_FORCED_UNWIND 1
#endif
inline constexpr bool kNoForcedUnwind = !CAPI_FORCED_UNWIND;

// std::optional ends its value's life in noexcept functions (reset, its destructor), which a forced
// unwind from the value's destructor cannot cross. So it holds only values whose destruction runs
// no code at all; a value that holds a reference has an empty state of its own instead (a null
// Ref, a default-made capi::Round).
template <class T>
requires std::is_trivially_destructible_v<T>
using Optional = std::optional<T>;

// Runs no Python code. Whether this thread has a Python thread state now. Every frame of ours
// runs with one, except while the interpreter's pthread_exit unwinds it.
inline bool thread_has_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#else
  // Public from 3.13 on as PyThreadState_GetUnchecked.
  return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

// Runs no Python code. Whether the interpreter has begun to end: from that moment on it ends any
// other thread that waits for the GIL, and never earlier. Asked of the interpreter itself, so that
// loading a module registers nothing (an exit function would show in atexit and in import hooks).
// Public from 3.13 on as Py_IsFinalizing.
inline bool interpreter_ending() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Runs no Python code. Whether a destructor may drop references and call into Python now: always,
// unless the interpreter is ending and this thread has lost its thread state. Two calls into the
// interpreter at most, the second only at the end.
inline bool may_touch_python() noexcept { return !interpreter_ending() || thread_has_state(); }

}  // namespace capi
