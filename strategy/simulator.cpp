// strategy/simulator.cpp: Tall_Heron_Simulator, one offline session of the doubling progression
// against the host's wheel: "yes" when the balance reaches initial_balance + goal, else "no".
// Two paths give the same answer: Python objects for any amount type, and native amounts for
// exact ints and floats (see native_amount.hpp), which hands over to the object path whenever an
// int grows beyond what it can hold exactly. The wheel is spun through lookup_cache.hpp.
#include "capi/lookup.hpp"
#include "capi/number.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

#include "strategy/callables.hpp"
#include "strategy/native_amount.hpp"
#include "strategy/state.hpp"
#include "strategy/lookup_cache.hpp"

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

// `1 <= result <= 18` for a result that is neither a compact exact int nor an exact float.
bool is_win_object(PyObject* result) {
  return capi::compare(capi::small_int(1), result, Py_LE) &&
         capi::compare(result, capi::small_int(18), Py_LE);
}

// Python's `1 <= result <= 18` on the wheel's answer. Exact ints and floats natively: int-int and
// int-float comparisons are exact in Python, as these are.
inline bool is_win(PyObject* result) {
  if (PyLong_CheckExact(result) &&
      PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(result))) {
    const Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(result));
    // 1 <= v <= 18 as one unsigned comparison, so that no branch depends on the outcome.
    return static_cast<std::size_t>(v) - 1 <= 17;
  }
  if (PyFloat_CheckExact(result)) {
    const double v = PyFloat_AS_DOUBLE(result);
    return 1.0 <= v && v <= 18.0;
  }
  return is_win_object(result);
}

// The session on Python objects, from a balance and stake at the top of the loop.
Ref play_objects(const cache::Site& wheel, const Parameters& p, Ref balance, Ref bet,
                 SignalCheck& signals) {
  for (;;) {
    Ref floor = capi::subtract(p.initial_balance, p.max_loss);
    Ref floor_plus_bet = capi::add(floor.get(), bet.get());
    if (!capi::compare(balance.get(), floor_plus_bet.get(), Py_GE)) break;
    Ref target = capi::add(p.initial_balance, p.goal);
    if (!capi::compare(balance.get(), target.get(), Py_LT)) break;

    signals.tick();
    Ref result = wheel.spin();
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

// In the native loops below, the bounds are pure functions of exact ints and floats, so they are
// computed once; so is round(base_unit, 2), as base_unit is an exact int or float. The balance and
// the stake are updated without a branch on the result, which the wheel makes unpredictable: both
// outcomes are computed with Python's operations, and a bit mask keeps the one that happened.

// c ? a : b, without a branch.
inline std::int64_t select(bool c, std::int64_t a, std::int64_t b) {
  const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(c);
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(a) & mask) |
                                   (static_cast<std::uint64_t>(b) & ~mask));
}

// c ? a : b, without a branch; the very bits of a or b.
inline double select(bool c, double a, double b) {
  std::uint64_t ai = 0;
  std::uint64_t bi = 0;
  std::memcpy(&ai, &a, sizeof a);
  std::memcpy(&bi, &b, sizeof b);
  const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(c);
  const std::uint64_t chosen = (ai & mask) | (bi & ~mask);
  double r = 0.0;
  std::memcpy(&r, &chosen, sizeof r);
  return r;
}

// All four amounts ints: Python keeps every amount an int. Held values (at most kMaxInt = 2**50 in
// magnitude) at the top of the loop keep every sum below within 2**53, far from int64 overflow; a
// value beyond them hands over to the object path.
Ref play_ints(const cache::Site& wheel, const Parameters& p, std::int64_t initial_balance,
              std::int64_t goal, std::int64_t max_loss, std::int64_t base_bet,
              SignalCheck& signals) {
  const std::int64_t floor = initial_balance - max_loss;
  const std::int64_t target = initial_balance + goal;
  const auto held = [](std::int64_t v) {
    return v <= NativeAmount::kMaxInt && v >= -NativeAmount::kMaxInt;
  };
  std::int64_t balance = initial_balance;
  std::int64_t bet = base_bet;
  for (;;) {
    if (!held(balance) || !held(bet)) {
      return play_objects(wheel, p, capi::make_int(balance), capi::make_int(bet), signals);
    }
    if (!(balance >= floor + bet)) break;
    if (!(balance < target)) break;

    signals.tick();
    Ref result = wheel.spin();
    const bool win = is_win(result.get());
    const std::int64_t staked = balance - bet;
    const std::int64_t doubled = bet * 2;
    balance = select(win, staked + doubled, staked);
    bet = select(win, base_bet, doubled);
  }
  return answer(balance >= target);
}

// The stake a float: every amount it meets becomes a float, and the ints among the parameters (and
// the bounds made of ints only) convert to doubles exactly, as Python converts them when they meet
// a float, and compare with floats as the doubles do. Floats never leave the native path: their
// overflow to inf and their NaN are IEEE's, as in Python.
Ref play_floats(const cache::Site& wheel, NativeAmount initial_balance, NativeAmount goal,
                NativeAmount max_loss, double base_bet, SignalCheck& signals) {
  const double floor = (initial_balance - max_loss).as_double();
  const double target = (initial_balance + goal).as_double();
  double balance = initial_balance.as_double();
  double bet = base_bet;
  while (balance >= floor + bet && balance < target) {
    signals.tick();
    Ref result = wheel.spin();
    const bool win = is_win(result.get());
    const double staked = balance - bet;
    const double doubled = bet * 2.0;  // bet_amount * 2 and 2 * bet_amount alike
    balance = select(win, staked + doubled, staked);
    bet = select(win, base_bet, doubled);
  }
  return answer(balance >= target);
}

// An int stake with a float among the other amounts: the stake stays an int and may outgrow the
// native range, so each amount keeps its Python type.
Ref play_mixed(const cache::Site& wheel, const Parameters& p, NativeAmount initial_balance,
               NativeAmount goal, NativeAmount max_loss, NativeAmount base_bet,
               SignalCheck& signals) {
  const NativeAmount floor = initial_balance - max_loss;
  const NativeAmount target = initial_balance + goal;
  NativeAmount balance = initial_balance;
  NativeAmount bet = base_bet;
  for (;;) {
    if (!balance.held() || !bet.held()) {
      return play_objects(wheel, p, object(balance), object(bet), signals);
    }
    if (!(balance >= floor + bet)) break;
    if (!(balance < target)) break;

    signals.tick();
    Ref result = wheel.spin();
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

// round(base_unit, 2) for an exact float. The built-in round of an exact float is a pure function
// of its value (float.__round__ of an immutable type), so its last answer is kept for the next
// session's same value. Any other `round` found in the built-ins may be anything: the session then
// runs on objects, calling it at the start and after every win.
class FloatRounding {
 public:
  // The rounded stake as a double when the built-in round made it; otherwise empty, with what
  // round answered in `other`.
  std::optional<double> round2(PyObject* base_unit, Ref& other) {
    const double x = PyFloat_AS_DOUBLE(base_unit);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    Ref fn = capi::builtin_round();
    const bool genuine = capi::is_builtin_round(fn.get());
    if (genuine && known_ && bits == bits_) return rounded_;
    PyObject* args[] = {base_unit, capi::small_int(2)};
    Ref rounded = capi::own_new(PyObject_Vectorcall(fn.get(), args, 2, nullptr));
    if (!genuine || !PyFloat_CheckExact(rounded.get())) {
      other = std::move(rounded);
      return std::nullopt;
    }
    known_ = true;
    bits_ = bits;
    rounded_ = PyFloat_AS_DOUBLE(rounded.get());
    return rounded_;
  }

 private:
  bool known_ = false;
  std::uint64_t bits_ = 0;
  double rounded_ = 0.0;
};

FloatRounding g_rounding;  // the interpreter guard admits a single interpreter

// The session on Python objects from its start, with the rounded stake `bet`.
Ref play_objects_from_start(const cache::Site& wheel, const Parameters& p, Ref bet,
                            SignalCheck& signals) {
  if (capi::compare(bet.get(), capi::small_int(0), Py_LE)) {
    Ref target = capi::add(p.initial_balance, p.goal);
    return answer(capi::compare(p.initial_balance, target.get(), Py_GE));
  }
  return play_objects(wheel, p, Ref::borrow(p.initial_balance), std::move(bet), signals);
}

}  // namespace

Ref run_simulator(PyObject* m, const capi::Args<4>& args) {
  const Parameters p{args[0], args[1], args[2], args[3]};
  const cache::Site wheel(m);
  SignalCheck signals;
  capi::check_signals();

  const auto initial_balance = native(p.initial_balance);
  const auto goal = native(p.goal);
  const auto max_loss = native(p.max_loss);
  const bool native_bounds = initial_balance && goal && max_loss;

  if (PyFloat_CheckExact(p.base_unit) && native_bounds) {
    Ref other;
    const std::optional<double> base_bet = g_rounding.round2(p.base_unit, other);
    if (!base_bet) return play_objects_from_start(wheel, p, std::move(other), signals);
    // A stake that rounds to zero or below would never move the balance: no spin is played.
    if (*base_bet <= 0.0) return answer(*initial_balance >= *initial_balance + *goal);
    return play_floats(wheel, *initial_balance, *goal, *max_loss, *base_bet, signals);
  }

  // The native loop resets the stake without calling round again: only the interpreter's own round
  // of an exact int (the int itself) allows that.
  Ref bet = capi::round2(p.base_unit);
  const bool int_stake =
      PyLong_CheckExact(p.base_unit) && capi::is_builtin_round(capi::builtin_round().get());
  const auto base_bet = int_stake ? native(bet.get()) : std::nullopt;
  if (!native_bounds || !base_bet) {
    return play_objects_from_start(wheel, p, std::move(bet), signals);
  }
  if (*base_bet <= NativeAmount::of_int(0)) {
    return answer(*initial_balance >= *initial_balance + *goal);
  }
  if (!initial_balance->is_float() && !goal->is_float() && !max_loss->is_float()) {
    return play_ints(wheel, p, initial_balance->int_value(), goal->int_value(),
                     max_loss->int_value(), base_bet->int_value(), signals);
  }
  return play_mixed(wheel, p, *initial_balance, *goal, *max_loss, *base_bet, signals);
}

}  // namespace strategy
