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

#include <atomic>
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

// Set when the interpreter has run its exit functions (see watch_interpreter_end); a thread is
// ended only after that. Each module has its own copy.
inline std::atomic<bool> g_interpreter_ending{false};

// Runs no Python code. Whether a destructor may drop references and call into Python now: always,
// unless the interpreter is ending and this thread has lost its thread state. The first test is a
// load of one flag, as cheap as a reference count's, so that it costs nothing in the hot loops;
// asking for the thread state is a call into the interpreter, made only at the end.
inline bool may_touch_python() noexcept {
  return !g_interpreter_ending.load(std::memory_order_relaxed) || thread_has_state();
}

namespace detail {

inline PyObject* on_interpreter_end(PyObject*, PyObject*) noexcept {
  g_interpreter_ending.store(true);
  Py_RETURN_NONE;
}

inline PyMethodDef g_interpreter_end_def = {"_interpreter_end", on_interpreter_end, METH_NOARGS,
                                            nullptr};

}  // namespace detail

// Runs Python code (imports atexit). Registers the exit function that sets g_interpreter_ending:
// the interpreter runs its exit functions before it ends the threads that are left. Where that
// fails with an Exception (a host without atexit), the flag is set at once: destructors then
// always ask for the thread state, slower but as safe. Called at load time. Returns -1 with the
// exception set only for one that is not an Exception (KeyboardInterrupt), else 0.
inline int watch_interpreter_end() noexcept(kNoForcedUnwind) {
  PyObject* atexit = PyImport_ImportModule("atexit");
  PyObject* fn = atexit ? PyCFunction_New(&detail::g_interpreter_end_def, nullptr) : nullptr;
  PyObject* done = fn ? PyObject_CallMethod(atexit, "register", "O", fn) : nullptr;
  const bool registered = done != nullptr;
  Py_XDECREF(done);
  Py_XDECREF(fn);
  Py_XDECREF(atexit);
  if (registered) return 0;
  g_interpreter_ending.store(true);
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
  PyErr_Clear();
  return 0;
}

}  // namespace capi
