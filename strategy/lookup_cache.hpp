// strategy/wheel_lookup.hpp: Percentages.spin_wheel() for the simulator's loop. Each spin behaves as
// the two lookups made afresh (the name in the module's globals, the attribute on what it names), but
// while neither dict has changed since a plain lookup, what it found is used without looking again.
#pragma once

#include "capi/lookup.hpp"

namespace strategy::wheel {

// What the last plain lookup found, all borrowed. `valid` is cleared by the dict watcher before
// either watched dict changes what the lookups would find (wheel_lookup.cpp), so while it holds,
// globals holds `module` alive and module_dict holds `spin_wheel` alive.
struct Found {
  PyObject* globals = nullptr;      // the strategy module's namespace; watched while recorded
  PyObject* module = nullptr;       // globals["Percentages"], an exact module when found
  PyObject* module_dict = nullptr;  // module.__dict__; watched while recorded
  PyObject* spin_wheel = nullptr;   // module_dict["spin_wheel"]
  bool valid = false;
};

// The one record of the process: the interpreter guard admits a single interpreter.
extern Found g_found;

// Both lookups made afresh, then the call; records what was found when it is plain. Runs host code.
capi::Ref spin_afresh(PyObject* module);

// The wheel as one session spins it. Runs host code.
class Wheel {
 public:
  // `module` is the strategy module, borrowed from the caller for the session. Its namespace is
  // fixed for the module's life (a module's __dict__ cannot be rebound).
  explicit Wheel(PyObject* module) noexcept : module_(module), globals_(PyModule_GetDict(module)) {}

  capi::Ref spin() const {
    const Found& f = g_found;
    // The module's class is not a dict change: a swapped __class__ may shadow the attribute, so it
    // is tested at every spin.
    if (f.valid && f.globals == globals_ && Py_IS_TYPE(f.module, &PyModule_Type)) {
      // Owned during the call, as a fresh lookup owns them: the wheel may unbind both meanwhile.
      capi::Ref host_module = capi::Ref::borrow(f.module);
      capi::Ref fn = capi::Ref::borrow(f.spin_wheel);
      return capi::call(fn.get());
    }
    return spin_afresh(module_);
  }

 private:
  PyObject* module_;
  PyObject* globals_;
};

}  // namespace strategy::wheel
