// strategy/lookup_cache.hpp: the lookups that the hot loops repeat: `Percentages.spin_wheel` at
// every spin, `round` after every win of a simulated session, and `Tall_Heron_Simulator` at every
// session of a percentage. Each behaves as the lookup made afresh at that moment, but while no dict
// it read has changed since a plain lookup, what that lookup found is used without looking again
// (lookup_cache.cpp says when it is plain).
#pragma once

#include <cstdint>
#include <cstring>

#include "capi/lookup.hpp"
#include "capi/number.hpp"
#include "strategy/state.hpp"

namespace strategy::cache {

class Site;

// What the last plain lookup of the wheel found, all borrowed. `valid` is cleared by the dict
// watcher before either dict changes what the lookups would find, so while it holds, globals keeps
// `module` alive and module_dict keeps `spin_wheel` alive.
struct FoundWheel {
  PyObject* globals = nullptr;      // the strategy module's namespace
  PyObject* module = nullptr;       // globals["Percentages"], an exact module
  PyObject* module_dict = nullptr;  // module.__dict__
  PyObject* spin_wheel = nullptr;   // module_dict["spin_wheel"]
  bool valid = false;
};

// What the last plain lookup of a name in the module's globals found, borrowed likewise.
struct FoundGlobal {
  PyObject* globals = nullptr;
  PyObject* value = nullptr;
  bool valid = false;
};

// round(x, 2) of the last exact float x rounded by the interpreter's own round: a pure function of
// x's value (float.__round__, of an immutable type), so the next session's same value needs no
// call.
class FloatRounding {
 public:
  // The rounded value of x, when it is the last one rounded.
  bool known(double x, double& rounded) const noexcept {
    if (!known_ || bits(x) != bits_) return false;
    rounded = rounded_;
    return true;
  }
  void remember(double x, double rounded) noexcept {
    known_ = true;
    bits_ = bits(x);
    rounded_ = rounded;
  }

 private:
  static std::uint64_t bits(double x) noexcept {
    std::uint64_t b = 0;
    std::memcpy(&b, &x, sizeof b);
    return b;
  }
  bool known_ = false;
  std::uint64_t bits_ = 0;
  double rounded_ = 0.0;
};

// Everything known of `round`, the one record of it:
//   - `builtin`: the interpreter's own round once met, a strong reference for the life of the
//     process (a C function), so that meeting it again is a pointer comparison;
//   - the last plain lookup: no such name in the module's namespace, and in the module's built-ins
//     the interpreter's own round, which a session may then apply without calling (valid while no
//     dict it read has changed);
//   - the last float rounded by the interpreter's own round.
struct RoundRecord {
  PyObject* builtin = nullptr;
  PyObject* globals = nullptr;
  PyObject* builtins = nullptr;
  bool valid = false;
  FloatRounding last_float;
};

// The records of the process: the interpreter guard admits a single interpreter.
extern FoundWheel g_wheel;
extern FoundGlobal g_simulator;
extern RoundRecord g_round;

// Runs no Python code. Whether `fn` is the interpreter's own round (capi::is_builtin_round),
// remembered in g_round.
bool is_builtin_round(PyObject* fn) noexcept;

// The lookups made afresh; each records what it found when the lookup is plain. Run host code.
capi::Ref spin_afresh(const Site& site);
capi::Ref simulator_afresh(const Site& site);
bool round_afresh(const Site& site, capi::Round& found);

// For one call of a callable: the strategy module and its namespace, borrowed from the caller. The
// namespace is fixed for the module's life (a module's __dict__ cannot be rebound).
class Site {
 public:
  explicit Site(PyObject* module) noexcept
      : module_(module), globals_(PyModule_GetDict(module)), names_(state()) {}

  // Percentages.spin_wheel(). Runs host code.
  capi::Ref spin() const {
    const FoundWheel& f = g_wheel;
    // A module's class is not a dict change: a swapped __class__ may shadow the attribute, so the
    // type is tested at every spin.
    if (f.valid && f.globals == globals_ && Py_IS_TYPE(f.module, &PyModule_Type)) {
      // Owned during the call, as a fresh lookup owns them: the wheel may unbind both meanwhile.
      capi::Ref host_module = capi::Ref::borrow(f.module);
      capi::Ref fn = capi::Ref::borrow(f.spin_wheel);
      capi::Ref result = capi::call(fn.get());
      fn.reset();  // dropped here rather than by the destructors: see Ref::reset
      host_module.reset();
      return result;
    }
    return spin_afresh(*this);
  }

  // Tall_Heron_Simulator as the module's global (or built-in) now: a strong reference, since the
  // call that follows may unbind it. Runs no Python code beyond a dict lookup with a str key.
  capi::Ref simulator() const {
    const FoundGlobal& f = g_simulator;
    if (f.valid && f.globals == globals_) return capi::Ref::borrow(f.value);
    return simulator_afresh(*this);
  }

  // Whether `round` now is the interpreter's own round. Where that was not known from the record,
  // `found` holds the round found afresh, for the caller to call when it is another. Runs no Python
  // code beyond dict lookups with a str key; NameError when round is nowhere.
  bool round_is_builtin(capi::Round& found) const {
    const RoundRecord& f = g_round;
    if (f.valid && f.globals == globals_) return true;
    return round_afresh(*this, found);
  }

  // Whether the record says that `round` is the interpreter's own: what round_is_builtin() tests
  // first. The record is only ever made for the one module's namespace.
  bool round_recorded() const noexcept { return g_round.valid; }

  PyObject* module() const noexcept { return module_; }
  PyObject* globals() const noexcept { return globals_; }
  const ModuleState& names() const noexcept { return names_; }

 private:
  PyObject* module_;
  PyObject* globals_;
  const ModuleState& names_;
};

}  // namespace strategy::cache
