// strategy/host.hpp: the one route from the module's code to what it calls by name: the host's
// operations (`Wheel_Pilot.click_at`, `time.sleep`, ...), the live window's methods and the names
// resolved in the module's namespace (`patterns`, `print`, ...). The simulator's wheel, the one
// call of a hot loop, has its own route in lookup_cache.hpp.
//
// A call is made in Python's order: the callee is found first (the host module in the module's
// namespace, then the built-ins, and the operation on it, at that moment; nothing is kept between
// calls), then the caller computes the arguments, then the call is made. Where an argument needs
// computing, the caller holds the Callee that find() returned while it does; where the arguments
// are already at hand, call() does both steps at once. Everything here runs host code.
#pragma once

#include <cstddef>
#include <utility>

#include "capi/lookup.hpp"
#include "strategy/state.hpp"

namespace strategy::host {

using capi::Ref;
using Name = PyObject* const ModuleState::*;  // an interned name of state.hpp

// An operation of a host module: the module's name in the module's namespace, the operation's
// name on it.
struct Operation {
  Name module;
  Name name;
};

// Wheel_Pilot
inline constexpr Operation kGetBaseUnits{&ModuleState::Wheel_Pilot, &ModuleState::get_base_units};
inline constexpr Operation kMaxBets{&ModuleState::Wheel_Pilot, &ModuleState::max_bets};
inline constexpr Operation kFindBestCombination{&ModuleState::Wheel_Pilot,
                                                &ModuleState::find_best_combination};
inline constexpr Operation kClickAtBaseUnit{&ModuleState::Wheel_Pilot,
                                            &ModuleState::click_at_base_unit};
inline constexpr Operation kMute{&ModuleState::Wheel_Pilot, &ModuleState::mute};
inline constexpr Operation kClickOnRed{&ModuleState::Wheel_Pilot, &ModuleState::click_on_red};
inline constexpr Operation kClickOnBlack{&ModuleState::Wheel_Pilot, &ModuleState::click_on_black};
inline constexpr Operation kClickAt{&ModuleState::Wheel_Pilot, &ModuleState::click_at};
inline constexpr Operation kIsLight{&ModuleState::Wheel_Pilot, &ModuleState::is_light};
inline constexpr Operation kCanIBet{&ModuleState::Wheel_Pilot, &ModuleState::can_I_bet};
inline constexpr Operation kBetTimeClosed{&ModuleState::Wheel_Pilot, &ModuleState::bet_time_closed};
inline constexpr Operation kSpeakMessage{&ModuleState::Wheel_Pilot, &ModuleState::speak_message};
inline constexpr Operation kResultCheck{&ModuleState::Wheel_Pilot, &ModuleState::result_check};
inline constexpr Operation kLaPartageTables{&ModuleState::Wheel_Pilot,
                                            &ModuleState::la_partage_tables};
inline constexpr Operation kFormatTime{&ModuleState::Wheel_Pilot, &ModuleState::format_time};
inline constexpr Operation kSaveBalance{&ModuleState::Wheel_Pilot, &ModuleState::save_balance};
inline constexpr Operation kSaveData{&ModuleState::Wheel_Pilot, &ModuleState::save_data};
inline constexpr Operation kSendEmail{&ModuleState::Wheel_Pilot, &ModuleState::send_email};
// Live_Graph, pyautogui, time, datetime
inline constexpr Operation kNewLiveGraph{&ModuleState::Live_Graph, &ModuleState::LiveGraph};
inline constexpr Operation kScreenSize{&ModuleState::pyautogui, &ModuleState::size};
inline constexpr Operation kTimeNow{&ModuleState::time, &ModuleState::time};
inline constexpr Operation kSleep{&ModuleState::time, &ModuleState::sleep};
inline constexpr Operation kDatetimeNow{&ModuleState::datetime, &ModuleState::now};

// What a call will call, found before its arguments are computed. Holds its own reference: the
// argument's computation may run host code that unbinds the name.
class Callee {
 public:
  explicit Callee(Ref fn) noexcept : fn_(std::move(fn)) {}

  // fn(*args)
  template <class... A>
  Ref operator()(A... args) const;

  // fn(*positional, keyword=value): the one keyword call, send_email's from_addr.
  template <std::size_t N>
  Ref with_keyword(PyObject* const (&positional)[N], PyObject* keyword, PyObject* value) const;

 private:
  Ref fn_;
};

// Module.operation, found now.
Callee find(PyObject* module, const Operation& op);
// obj.name, found now: a method of the live window, of a date, of a host's answer.
Callee find_method(PyObject* obj, Name name);
// A name of the module's namespace (then its built-ins), found now: patterns,
// Tall_Heron_Percentage, print, max, int.
Callee find_global(PyObject* module, Name name);

// `for i in range(n)` as the module's code runs it: `range` is found in the module's namespace
// (then its built-ins) as the loop starts and called once with n, and each pass takes the next
// item of what it answered, which no pass reads. Where the range found is the interpreter's own
// and n an exact int that a long long holds, the passes are counted instead: range(n) then makes
// an object whose iteration runs no Python code and yields n ints (none when n <= 0).
class RangeLoop {
 public:
  RangeLoop(PyObject* module, PyObject* n);

  // Whether another pass is due. Runs Python code (the iterator's __next__) unless counted.
  bool next() {
    if (!iterator_) {
      if (left_ <= 0) return false;
      --left_;
      return true;
    }
    return static_cast<bool>(capi::next(iterator_.get()));
  }

 private:
  long long left_ = 0;
  Ref iterator_;  // null where the passes are counted
};

// The same call with arguments already at hand.
template <class... A>
Ref call(PyObject* module, const Operation& op, A... args) {
  return find(module, op)(args...);
}
template <class... A>
Ref call_method(PyObject* obj, Name name, A... args) {
  return find_method(obj, name)(args...);
}
template <class... A>
Ref call_global(PyObject* module, Name name, A... args) {
  return find_global(module, name)(args...);
}

// --- Callee's templates

template <class... A>
Ref Callee::operator()(A... args) const {
  return capi::call(fn_.get(), args...);
}

template <std::size_t N>
Ref Callee::with_keyword(PyObject* const (&positional)[N], PyObject* keyword,
                         PyObject* value) const {
  Ref kwnames = capi::own_new(PyTuple_Pack(1, keyword));
  PyObject* argv[N + 1];
  for (std::size_t i = 0; i < N; ++i) argv[i] = positional[i];
  argv[N] = value;
  return capi::own_new(PyObject_Vectorcall(fn_.get(), argv, N, kwnames.get()));
}

}  // namespace strategy::host
