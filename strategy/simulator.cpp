// strategy/simulator.cpp: Tall_Heron_Simulator, one offline session of the doubling progression
// against the host's wheel: "yes" when the balance reaches initial_balance + goal, else "no".
// Two loops give the same answer: one on Python objects, for any amount type, and one on native
// doubles, for exact ints and floats, which hands over to the object loop whenever an int grows
// beyond what a double holds exactly or `round` is no longer the interpreter's own. The wheel is
// spun, and `round` found, through lookup_cache.hpp.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "capi/lookup.hpp"
#include "capi/number.hpp"
#include "capi/turns.hpp"
#include "strategy/callables.hpp"
#include "strategy/lookup_cache.hpp"
#include "strategy/state.hpp"

namespace strategy {
namespace {

using capi::Optional;
using capi::Ref;

// The answer for the final balance: Python's balance >= initial_balance + goal.
Ref answer(bool reached) { return Ref::borrow(reached ? state().yes : state().no); }

// `1 <= result <= 18` for a result that is neither a compact exact int nor an exact float.
bool is_win_object(PyObject* result) {
  return capi::compare(capi::small_int<1>(), result, Py_LE) &&
         capi::compare(result, capi::small_int<18>(), Py_LE);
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
Ref play_objects(const cache::Site& site, const SimulatorArgs& p, Ref balance, Ref bet,
                 capi::Turns& turns) {
  for (;;) {
    Ref floor = capi::subtract(p.initial_balance, p.max_loss);
    Ref floor_plus_bet = capi::add(floor.get(), bet.get());
    if (!capi::compare(balance.get(), floor_plus_bet.get(), Py_GE)) break;
    Ref target = capi::add(p.initial_balance, p.goal);
    if (!capi::compare(balance.get(), target.get(), Py_LT)) break;

    turns.tick();
    Ref result = site.spin();
    capi::subtract_in_place(balance, bet.get());
    if (is_win(result.get())) {
      Ref won = capi::multiply(bet.get(), capi::small_int<2>());
      capi::add_in_place(balance, won.get());
      bet = capi::round2(site.module(), p.base_unit);
    } else {
      bet = capi::multiply(capi::small_int<2>(), bet.get());
    }
  }
  Ref target = capi::add(p.initial_balance, p.goal);
  return answer(capi::compare(balance.get(), target.get(), Py_GE));
}

// An amount that is an exact int or float, as Python's arithmetic on it computes: an int as an
// int64 while every amount is an int, and otherwise as the double that Python converts it to when
// it meets a float. Ints are held only up to kMaxInt in magnitude: then no sum or double of two of
// them overflows, every int that meets a float converts exactly (Python compares ints with floats
// exactly, which for such ints is the double comparison), and a double holds such an int exactly.
struct Native {
  static constexpr std::int64_t kMaxInt = std::int64_t{1} << 50;

  double value;
  bool is_int;
};

template <class Amount>
bool held(Amount v) {
  return v <= static_cast<Amount>(Native::kMaxInt) && v >= -static_cast<Amount>(Native::kMaxInt);
}

Optional<Native> native(PyObject* v) {
  if (PyFloat_CheckExact(v)) return Native{PyFloat_AS_DOUBLE(v), false};
  if (!PyLong_CheckExact(v)) return std::nullopt;
  int overflow = 0;
  const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (overflow || !held<std::int64_t>(i)) return std::nullopt;
  return Native{static_cast<double>(i), true};
}

// The Python value of a native amount.
Ref object(std::int64_t v, bool) { return capi::make_int(v); }
Ref object(double v, bool is_int) {
  return is_int ? capi::make_int(static_cast<long long>(v)) : capi::make_float(v);
}

// c ? a : b, without a branch: the wheel makes the outcome unpredictable, and a mispredicted
// branch costs about as much as the rest of the spin. `./run bench --quick`, ours / naive floor
// with the C wheel over three to four runs: int 0.47 to 0.51 (0.53 to 0.58 with a plain `?:`),
// float 0.46 to 0.54 (0.53 to 0.61), long 0.39 to 0.40 (0.55 to 0.58).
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

// A session of exact ints and floats. The bounds are pure functions of them, so they are computed
// once, as Python computes them: an int and an int give an int, anything with a float gives that
// double operation. The stake is an int exactly when base_unit is one (round of an int is the
// int), and so is the balance when initial_balance is an int too.
template <class Amount>
struct NativeSession {
  Amount initial_balance;
  Amount floor;     // initial_balance - max_loss
  Amount target;    // initial_balance + goal
  Amount base_bet;  // round(base_unit, 2), from the interpreter's own round
  bool int_bet;
  bool int_balance;
};

// After a win whose `round` was not known to be the interpreter's own: the round found now. When
// it is another, the session goes on in the object loop from the stake that it answers.
// Null when the session stays in the native loop.
template <class Amount>
Ref after_win(const cache::Site& site, const SimulatorArgs& p, const NativeSession<Amount>& n,
              Amount balance, capi::Turns& turns) {
  capi::Round found;
  if (site.round_is_builtin(found)) return Ref();
  Ref reset = found(p.base_unit);
  return play_objects(site, p, object(balance, n.int_balance), std::move(reset), turns);
}

// The loop on native amounts: Amount is int64 when every amount is an int, double otherwise.
// Floats never leave it: their overflow to inf and their NaN are IEEE's, as in Python. An int
// stake or balance that is no longer held hands over to the object loop, and so does a win after
// which `round` is not the interpreter's own.
template <class Amount>
Ref play_native(const cache::Site& site, const SimulatorArgs& p, const NativeSession<Amount>& n,
                capi::Turns& turns) {
  // Locals, so that they stay in registers across the wheel's calls.
  const Amount floor = n.floor;
  const Amount target = n.target;
  const Amount base_bet = n.base_bet;
  constexpr bool all_ints = std::is_same_v<Amount, std::int64_t>;
  const bool int_bet = all_ints || n.int_bet;
  const bool int_balance = all_ints || n.int_balance;
  Amount balance = n.initial_balance;
  Amount bet = base_bet;
  for (;;) {
    if (int_bet && (!held(bet) || (int_balance && !held(balance)))) {
      return play_objects(site, p, object(balance, int_balance), object(bet, true), turns);
    }
    if (!(balance >= floor + bet)) break;
    if (!(balance < target)) break;

    turns.tick();
    Ref result = site.spin();
    const bool win = is_win(result.get());
    result.reset();  // see Ref::reset
    const Amount staked = balance - bet;
    const Amount doubled = bet * 2;  // bet_amount * 2 and 2 * bet_amount alike
    balance = select(win, staked + doubled, staked);
    // bet_amount = round(base_unit, 2), with round found at this use. The record is tested at
    // every spin, so that no branch depends on the outcome while it stands.
    if (!site.round_recorded() && win) {
      if (Ref rest = after_win(site, p, n, balance, turns)) return rest;
    }
    bet = select(win, base_bet, doubled);
  }
  return answer(balance >= target);
}

// round(base_unit, 2) of an exact float by the interpreter's own round, through the record of the
// last float it rounded. Null when round answers anything but an exact float (it does not, but it
// is not ours to say): `answer` then holds what it answered.
template <class FindRound>
Optional<double> round_float(const FindRound& find_round, PyObject* base_unit, Ref& answer) {
  const double x = PyFloat_AS_DOUBLE(base_unit);
  double rounded = 0.0;
  if (cache::g_round.last_float.known(x, rounded)) return rounded;
  answer = find_round()(base_unit);
  if (!PyFloat_CheckExact(answer.get())) return std::nullopt;
  rounded = PyFloat_AS_DOUBLE(answer.get());
  cache::g_round.last_float.remember(x, rounded);
  return rounded;
}

// The session on Python objects from its start, with the rounded stake `bet`. A stake that rounds
// to zero or below would never move the balance: no spin is played.
Ref play_objects_from_start(const cache::Site& site, const SimulatorArgs& p, Ref bet,
                            capi::Turns& turns) {
  if (capi::compare(bet.get(), capi::small_int<0>(), Py_LE)) {
    Ref target = capi::add(p.initial_balance, p.goal);
    return answer(capi::compare(p.initial_balance, target.get(), Py_GE));
  }
  return play_objects(site, p, Ref::borrow(p.initial_balance), std::move(bet), turns);
}

}  // namespace

Ref run_simulator(PyObject* m, const SimulatorArgs& p) {
  capi::Turns turns;
  return simulate(m, p, turns);
}

Ref simulate(PyObject* m, const SimulatorArgs& p, capi::Turns& turns) {
  const cache::Site site(m);
  // A pending signal (Ctrl-C) is seen at every session, and then every few spins (turns): a wheel
  // written in C never returns to the interpreter's loop, which would look for it, and other
  // threads get their turn as that loop would give it.
  capi::check_signals();

  // balance = initial_balance; bet_amount = round(base_unit, 2)
  capi::Round found;
  const bool builtin_round = site.round_is_builtin(found);
  // The round to call: the one found afresh, or, where the record stood for the lookup, the same
  // found again by a plain lookup (which runs no code), only when it is needed.
  const auto round = [&]() -> const capi::Round& {
    if (!found) found = capi::Round(m);
    return found;
  };

  const auto initial_balance = native(p.initial_balance);
  const auto goal = native(p.goal);
  const auto max_loss = native(p.max_loss);
  const bool is_float_stake = PyFloat_CheckExact(p.base_unit);
  const bool is_int_stake = PyLong_CheckExact(p.base_unit);
  if (!builtin_round || !initial_balance || !goal || !max_loss ||
      !(is_float_stake || is_int_stake)) {
    return play_objects_from_start(site, p, round()(p.base_unit), turns);
  }

  double base_bet = 0.0;
  if (is_float_stake) {
    Ref answer;
    const Optional<double> rounded = round_float(round, p.base_unit, answer);
    if (!rounded) return play_objects_from_start(site, p, std::move(answer), turns);
    base_bet = *rounded;
  } else {
    const auto stake = native(p.base_unit);  // round of an exact int: the int itself
    if (!stake) return play_objects_from_start(site, p, Ref::borrow(p.base_unit), turns);
    base_bet = stake->value;
  }

  if (base_bet <= 0.0) {
    return answer(initial_balance->value >= initial_balance->value + goal->value);
  }
  if (is_int_stake && initial_balance->is_int && goal->is_int && max_loss->is_int) {
    const auto i = [](const Native& a) { return static_cast<std::int64_t>(a.value); };
    const NativeSession<std::int64_t> session{
        i(*initial_balance),
        i(*initial_balance) - i(*max_loss),
        i(*initial_balance) + i(*goal),
        static_cast<std::int64_t>(base_bet),
        true,
        true,
    };
    return play_native(site, p, session, turns);
  }
  const NativeSession<double> session{
      initial_balance->value,
      initial_balance->value - max_loss->value,
      initial_balance->value + goal->value,
      base_bet,
      is_int_stake,
      is_int_stake && initial_balance->is_int,
  };
  return play_native(site, p, session, turns);
}

}  // namespace strategy
