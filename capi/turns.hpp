// capi/turns.hpp: what the interpreter's evaluation loop does between bytecodes, done by our native
// loops, so that a loop whose host calls are all C functions neither deafens the process to Ctrl-C
// nor freezes the host's other threads (a GUI, a watchdog): a pending signal is handled, and once
// the switch interval has gone by, the GIL is let go and taken back, which hands it to a thread
// that has been waiting for it, and then the pending calls run.
//
// A thread that waits for the GIL asks for it only after waiting the switch interval; until then
// a release merely wakes it and, taken back at once, restarts its wait. So the GIL is let go only
// when the interval and a margin have passed since the last release: by then a waiting thread has
// asked, and the release hands over (the interpreter waits until the other thread has it).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>

#include "capi/clock.hpp"
#include "capi/error.hpp"

namespace capi {

class Turns {
 public:
  Turns() noexcept = default;
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Runs Python code (signal handlers, pending calls; other threads while the GIL is let go).
  // Called once per pass of a loop; throws PythonError when a signal handler raises
  // (KeyboardInterrupt). Every kPasses-th call does the work, the others count down.
  void tick() {
    if (--left_ == 0) due();
  }

 private:
  using Clock = MonotonicClock;

  // Passes between two looks: a spin on a C wheel takes 10 to 40 ns, so a look (a signal check
  // and a clock read) every few microseconds costs nothing that the benchmark can see.
  static constexpr unsigned kPasses = 128;

  void due() {
    left_ = kPasses;
    check_signals();  // on the main thread; elsewhere it returns at once
    const Clock::time_point now = Clock::now();
    if (!started_) {
      started_ = true;
      released_ = now;
      period_ = release_period();
      return;
    }
    if (now - released_ < period_) return;
    PyThreadState* self = PyEval_SaveThread();  // other threads run here
    PyEval_RestoreThread(self);
    released_ = Clock::now();
    period_ = release_period();  // the host may have set another interval meanwhile
    check_signals();             // one that came meanwhile (interrupt_main from the other thread)
    check(Py_MakePendingCalls());
  }

  // Runs no Python code. The switch interval plus a margin past it, half the interval and at
  // least a millisecond (a waiting thread's timed wait wakes late by up to its timer's slack and
  // its scheduling).
  static Clock::duration release_period() noexcept {
    const std::chrono::duration<double> interval(switch_interval());
    const std::chrono::duration<double> margin =
        std::max(interval / 2, std::chrono::duration<double>(1e-3));
    return std::chrono::duration_cast<Clock::duration>(interval + margin);
  }

  // Runs no Python code. sys.getswitchinterval() in seconds, asked of the interpreter's own
  // function (a C function of the sys module, which runs no Python code); where sys holds another,
  // the interpreter's default of 5 ms.
  static double switch_interval() noexcept {
    constexpr double kDefault = 0.005;
    PyObject* fn = PySys_GetObject("getswitchinterval");  // borrowed; sets no error
    if (!fn || !PyCFunction_CheckExact(fn)) return kDefault;
    PyObject* self = PyCFunction_GET_SELF(fn);
    const PyModuleDef* module = self && PyModule_CheckExact(self) ? PyModule_GetDef(self) : nullptr;
    const PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn)->m_ml;
    if (!module || !module->m_name || std::strcmp(module->m_name, "sys") != 0 ||
        std::strcmp(def->ml_name, "getswitchinterval") != 0) {
      return kDefault;
    }
    PyObject* answer = PyObject_CallNoArgs(fn);
    const double seconds = answer ? PyFloat_AsDouble(answer) : -1.0;
    Py_XDECREF(answer);  // a float: its release runs no code
    if (!(seconds > 0.0)) {
      PyErr_Clear();  // only a MemoryError can come from it
      return kDefault;
    }
    return seconds;
  }

  unsigned left_ = kPasses;
  bool started_ = false;
  Clock::time_point released_{};
  Clock::duration period_{};
};

}  // namespace capi
