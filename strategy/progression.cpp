// strategy/progression.cpp: the progression's rules on the session state. Every operation on an
// amount or a result is Python's own, operands in the order the rules write them, so an int stake
// stays an int and comparisons are exact.
#include "strategy/progression.hpp"

#include <array>
#include <utility>

#include "capi/lookup.hpp"
#include "capi/number.hpp"
#include "strategy/host.hpp"
#include "strategy/state.hpp"

namespace strategy {
namespace {

// PyList_New leaves the slots null and PyList_SET_ITEM takes over a reference, hence release(). If
// an int cannot be made, the half-filled list is still freed correctly, since null slots are
// skipped.
Ref colour_list(const std::array<int, 18>& numbers) {
  Ref list = capi::own_new(PyList_New(static_cast<Py_ssize_t>(numbers.size())));
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), capi::make_int(numbers[i]).release());
  }
  return list;
}

// Python's `value in container`.
bool contains(PyObject* container, PyObject* value) {
  // PySequence_Contains answers -1 on an error, which must not be read as true. Members match by
  // Python equality, so a result of 3.0 is found as 3.
  return capi::check(PySequence_Contains(container, value)) != 0;
}

bool is_zero(PyObject* value) { return capi::compare(value, capi::small_int<0>(), Py_EQ); }

// patterns(pattern) == letter, calling the name bound on the module at this moment.
bool pattern_is(PyObject* module, const SessionState& s, PyObject* letter) {
  const host::Callee patterns = host::find_global(module, &ModuleState::patterns);
  Ref pattern = capi::make_int(s.counters.pattern);
  Ref answer = patterns(pattern.get());
  return capi::compare(answer.get(), letter, Py_EQ);
}

// The colour for a result's colour under "S" (same) or "O" (opposite); kNone when in neither list.
Colour by_pattern(const SessionState& s, bool same) {
  if (result_in_red(s)) return same ? Colour::kRed : Colour::kBlack;
  if (result_in_black(s)) return same ? Colour::kBlack : Colour::kRed;
  return Colour::kNone;
}

// The stake left the balance in debit_stake, so a win credits it twice: 100 with a stake of 5 goes
// to 95, then to 105. The next stake is the base unit, rounded afresh.
void win(PyObject* module, SessionState& s) {
  Ref won = capi::multiply(capi::small_int<2>(), s.bet_amount.get());
  capi::add_in_place(s.balance, won.get());
  s.balance = capi::round2(module, s.balance.get());
  s.bet_amount = capi::round2(module, s.base_unit.get());
  if (s.counters.count_win()) s.wait = true;
}

// balance += round(0.5 * bet_amount, 2): round is found before its argument is computed.
void la_partage_zero(PyObject* module, SessionState& s) {
  const capi::Round round(module);
  Ref half_factor = capi::make_float(0.5);
  Ref half = capi::multiply(half_factor.get(), s.bet_amount.get());
  Ref returned = round(half.get());
  capi::add_in_place(s.balance, returned.get());  // not rounded again
  // The stake stays as it was. This kind of loss also keeps the loss count when the pattern steps
  // from 1 to 2: the count stays 2, so another loss makes it 3 and puts the pattern back to 1.
  s.counters.count_loss(Loss::kLaPartageZero);
}

// bet_amount = round(2 * bet_amount, 2), round found first.
void ordinary_loss(PyObject* module, SessionState& s) {
  // The balance is untouched because the stake was already debited. Stakes run 5, 10, 20 and so
  // on; the table limit is tested later, by should_continue.
  const capi::Round round(module);
  Ref doubled = capi::multiply(capi::small_int<2>(), s.bet_amount.get());
  s.bet_amount = round(doubled.get());
  s.counters.count_loss(Loss::kOrdinary);
}

}  // namespace

SessionState new_session(PyObject* module, PyObject* base_unit, PyObject* initial_balance,
                         PyObject* goal, PyObject* max_loss, PyObject* max_color) {
  SessionState s;
  s.red = colour_list(kRedNumbers);
  s.black = colour_list(kBlackNumbers);
  s.base_unit = Ref::borrow(base_unit);
  s.max_color = Ref::borrow(max_color);
  s.initial_balance = capi::round2(module, initial_balance);
  s.balance = capi::round2(module, s.initial_balance.get());
  s.goal = capi::round2(module, goal);
  s.max_loss = capi::round2(module, max_loss);
  s.bet_amount = capi::round2(module, base_unit);
  s.spins = capi::own_new(PyList_New(0));
  s.balances = capi::own_new(PyList_New(0));
  return s;
}

Ref target_balance(const SessionState& s) {
  return capi::add(s.initial_balance.get(), s.goal.get());
}

// The next stake must fit above the floor: with 100 at the start, a max_loss of 50 and a stake of
// 10, a balance of 60 plays on and 59 stops. Each test is a negated comparison, so a NaN amount
// ends the session instead of prolonging it.
bool should_continue(SessionState& s) {
  Ref floor = capi::subtract(s.initial_balance.get(), s.max_loss.get());
  Ref lowest = capi::add(floor.get(), s.bet_amount.get());
  if (!capi::compare(s.balance.get(), lowest.get(), Py_GE)) {
    s.stopped = Stop::kLossLimit;
    return false;
  }
  Ref target = target_balance(s);
  if (!capi::compare(s.balance.get(), target.get(), Py_LT)) {
    s.stopped = Stop::kGoal;
    return false;
  }
  // A stake equal to the limit is still played.
  if (!capi::compare(s.bet_amount.get(), s.max_color.get(), Py_LE)) {
    s.stopped = Stop::kTableLimit;
    return false;
  }
  return true;
}

// Both lookups need a result to have been read, as s.result is unset at first. The first window
// meets this by calling retry_result before it places chips.
bool result_in_red(const SessionState& s) { return contains(s.red.get(), s.result.get()); }
bool result_in_black(const SessionState& s) { return contains(s.black.get(), s.result.get()); }

void retry_result(SessionState& s, TableView& table, long first_attempt) {
  for (long n = first_attempt; n <= kLastAttempt; ++n) {
    s.result = table.read_result(n);
    if (capi::compare(s.result.get(), capi::small_int<0>(), Py_NE)) break;
  }
  // Reached both after a break and after the last attempt, so zero is tested again. The default 3
  // is in the red list, which agrees with the flags set here.
  if (is_zero(s.result.get())) {
    s.result = capi::make_int(kDefaultResult);
    s.bet_on_red = true;
    s.bet_on_black = false;
  }
}

// No pattern is asked for: the retry left a result other than 0, and whatever is not in the red
// list counts as black.
Colour first_round_colour(const SessionState& s) {
  return result_in_red(s) ? Colour::kRed : Colour::kBlack;
}

Colour later_round_colour(PyObject* module, SessionState& s, TableView& table) {
  bool same = true;
  if (!pattern_is(module, s, state().same_colour_letter)) {
    if (!pattern_is(module, s, state().opposite_colour_letter)) return Colour::kNone;  // rebound
    same = false;
  }
  const Colour colour = by_pattern(s, same);
  if (colour != Colour::kNone) return colour;
  // A result of 0 has no colour, so it is read again. The new result stays in s.result for the
  // window's later chips, while the pattern's answer for this chip is kept. The second lookup may
  // still give kNone, and the driver then skips the chip.
  retry_result(s, table, kLaterRoundAttempt);
  return by_pattern(s, same);
}

Colour chip_colour(PyObject* module, SessionState& s, TableView& table) {
  return s.first_round ? first_round_colour(s) : later_round_colour(module, s, table);
}

void set_bet_flags(SessionState& s, Colour placed) {
  s.bet_on_red = placed == Colour::kRed;
  s.bet_on_black = placed == Colour::kBlack;
}

void debit_stake(PyObject* module, SessionState& s, bool placed_any) {
  // Cleared before the early return, so a first window that placed no chip still ends the first
  // round.
  s.first_round = false;
  // Decided: a window that placed no chip (an empty split, counts of zero, no colour for any chip)
  // debits nothing: the balance would lose a stake that was never on the table.
  if (!placed_any) return;
  Ref debited = capi::subtract(s.balance.get(), s.bet_amount.get());
  s.balance = capi::round2(module, debited.get());
  s.stake_on_table = true;
}

void settle(PyObject* module, SessionState& s, Ref result, TableView& table) {
  s.result = std::move(result);
  // Decided: a spin with nothing at stake settles nothing; its result is still the last result.
  // Settled with the flags of chips placed in an earlier window (or before any chip), it would
  // credit a win for a stake never debited, or double the stake after a loss never suffered.
  if (!s.stake_on_table) return;
  s.stake_on_table = false;
  const bool won = (result_in_red(s) && s.bet_on_red && !s.bet_on_black) ||
                   (result_in_black(s) && s.bet_on_black && !s.bet_on_red);
  if (won) {
    win(module, s);
  } else if (table.is_la_partage() && is_zero(s.result.get())) {
    la_partage_zero(module, s);
  } else {
    ordinary_loss(module, s);
  }
}

void append_graph_point(SessionState& s) {
  // The counter starts at 1 and moves before each settlement, so the first point is at 0.
  Ref settled = capi::make_int(s.counters.spin - 1);
  capi::check(PyList_Append(s.spins.get(), settled.get()));
  capi::check(PyList_Append(s.balances.get(), s.balance.get()));
}

bool pause_due(const SessionState& s, PyObject* table) {
  return s.wait && capi::compare(table, state().instant_roulette, Py_NE);
}

// The pause has already added a graph point for this spin; waited keeps the next window from
// adding it twice.
void end_pause(SessionState& s) {
  s.waited = true;
  s.wait = false;
}

// Reads and clears the flag in one step, so it must be called once per window: a second call would
// answer true.
bool window_takes_point(SessionState& s) { return !std::exchange(s.waited, false); }

}  // namespace strategy
