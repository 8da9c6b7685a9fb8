// strategy/simulator.cpp: Tall_Heron_Simulator, one offline session of the doubling progression
// against the host's wheel: "yes" when the balance reaches initial_balance + goal, else "no".
// Two paths give the same answer: Python objects for any amount type, and native amounts for exact
// ints and floats (see native_amount.hpp), which hands over to the object path whenever an int grows
// beyond what it can hold exactly.
#include "capi/lookup.hpp"
#include "capi/number.hpp"

#include <optional>

#include "strategy/callables.hpp"
#include "strategy/host.hpp"
#include "strategy/native_amount.hpp"
#include "strategy/state.hpp"

namespace strategy {
namespace {

using capi::Ref;

// A pending signal (Ctrl-C) ends a long session even when the wheel is written in C and never
// returns to the interpreter's loop, which would check for it.
class SignalCheck {
 public:
  void tick() {
    if (++spins_ % kEvery == 0) capi::check_signals();
  }

 private:
  static constexpr unsigned kEvery = 1024;
  unsigned spins_ = 0;
};

struct Parameters {
  PyObject* base_unit;  // borrowed from the caller's arguments, as are the others
  PyObject* initial_balance;
  PyObject* goal;
  PyObject* max_loss;
};

// The answer for the final balance: Python's balance >= initial_balance + goal.
Ref answer(bool reached) { return Ref::borrow(reached ? state().yes : state().no); }

// Python's `1 <= result <= 18` on the wheel's answer. Exact ints and floats natively: int-int and
// int-float comparisons are exact in Python, as these are.
bool is_win(PyObject* result) {
  if (PyLong_CheckExact(result) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(result))) {
    const Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(result));
    return 1 <= v && v <= 18;
  }
  if (PyFloat_CheckExact(result)) {
    const double v = PyFloat_AS_DOUBLE(result);
    return 1.0 <= v && v <= 18.0;
  }
  return capi::compare(capi::small_int(1), result, Py_LE) &&
         capi::compare(result, capi::small_int(18), Py_LE);
}

// The session on Python objects, from a balance and stake at the top of the loop.
Ref play_objects(PyObject* m, const Parameters& p, Ref balance, Ref bet, SignalCheck& signals) {
  for (;;) {
    Ref floor = capi::subtract(p.initial_balance, p.max_loss);
    Ref floor_plus_bet = capi::add(floor.get(), bet.get());
    if (!capi::compare(balance.get(), floor_plus_bet.get(), Py_GE)) break;
    Ref target = capi::add(p.initial_balance, p.goal);
    if (!capi::compare(balance.get(), target.get(), Py_LT)) break;

    signals.tick();
    Ref result = host::spin_wheel(m);
    capi::subtract_in_place(balance, bet.get());
    if (is_win(result.get())) {
      Ref won = capi::multiply(bet.get(), capi::small_int(2));
      capi::add_in_place(balance, won.get());
      bet = capi::round2(p.base_unit);
    } else {
      bet = capi::multiply(capi::small_int(2), bet.get());
    }
  }
  Ref target = capi::add(p.initial_balance, p.goal);
  return answer(capi::compare(balance.get(), target.get(), Py_GE));
}

std::optional<NativeAmount> native(PyObject* v) {
  if (PyFloat_CheckExact(v)) return NativeAmount::of_float(PyFloat_AS_DOUBLE(v));
  if (!PyLong_CheckExact(v)) return std::nullopt;
  int overflow = 0;
  const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (overflow) return std::nullopt;
  const NativeAmount a = NativeAmount::of_int(i);
  if (!a.held()) return std::nullopt;
  return a;
}

Ref object(NativeAmount a) {
  return a.is_float() ? capi::make_float(a.float_value()) : capi::make_int(a.int_value());
}

// The same session on native amounts. The bounds are pure functions of exact ints and floats, so
// they are computed once; so is round(base_unit, 2), as base_unit is an exact int or float.
Ref play_native(PyObject* m, const Parameters& p, NativeAmount initial_balance, NativeAmount goal,
                NativeAmount max_loss, NativeAmount base_bet, SignalCheck& signals) {
  const NativeAmount floor = initial_balance - max_loss;
  const NativeAmount target = initial_balance + goal;
  NativeAmount balance = initial_balance;
  NativeAmount bet = base_bet;
  for (;;) {
    if (!balance.held() || !bet.held()) {
      return play_objects(m, p, object(balance), object(bet), signals);
    }
    if (!(balance >= floor + bet)) break;
    if (!(balance < target)) break;

    signals.tick();
    Ref result = host::spin_wheel(m);
    balance = balance - bet;
    if (is_win(result.get())) {
      balance = balance + bet.doubled();
      bet = base_bet;
    } else {
      bet = bet.doubled();
    }
  }
  return answer(balance >= target);
}

}  // namespace

Ref run_simulator(PyObject* m, const capi::Args<4>& args) {
  const Parameters p{args[0], args[1], args[2], args[3]};
  SignalCheck signals;
  capi::check_signals();
  Ref bet = capi::round2(p.base_unit);

  const bool exact_base = PyLong_CheckExact(p.base_unit) || PyFloat_CheckExact(p.base_unit);
  const auto initial_balance = native(p.initial_balance);
  const auto goal = native(p.goal);
  const auto max_loss = native(p.max_loss);
  const auto base_bet = native(bet.get());
  if (exact_base && initial_balance && goal && max_loss && base_bet) {
    // A stake that rounds to zero or below would never move the balance: no spin is played.
    if (*base_bet <= NativeAmount::of_int(0)) return answer(*initial_balance >= *initial_balance + *goal);
    return play_native(m, p, *initial_balance, *goal, *max_loss, *base_bet, signals);
  }

  if (capi::compare(bet.get(), capi::small_int(0), Py_LE)) {
    Ref target = capi::add(p.initial_balance, p.goal);
    return answer(capi::compare(p.initial_balance, target.get(), Py_GE));
  }
  return play_objects(m, p, Ref::borrow(p.initial_balance), std::move(bet), signals);
}

}  // namespace strategy
