// strategy/progression.hpp: one live session's state as a single record of the call, and the rules
// that the driver applies to it pass by pass. Amounts are Python objects with Python's arithmetic;
// the counters are native (progression_rules.hpp). The rules reach the table only through
// TableView.
#pragma once

#include "capi/ref.hpp"
#include "strategy/progression_rules.hpp"

namespace strategy {

using capi::Ref;

// What the rules ask of the table. The driver answers through the host.
class TableView {
 public:
  // Wheel_Pilot.result_check(casino, table, attempt).
  virtual Ref read_result(long attempt) = 0;
  // table in Wheel_Pilot.la_partage_tables()
  virtual bool is_la_partage() = 0;

 protected:
  ~TableView() = default;
};

enum class Colour { kNone, kRed, kBlack };

// Which condition of the continuation test failed, tested in this order.
enum class Stop { kNone, kLossLimit, kGoal, kTableLimit };

struct SessionState {
  // Fixed at set-up. base_unit is the host's value, unrounded; the others are rounded.
  Ref initial_balance, goal, max_loss, base_unit, max_color;
  Ref red, black;  // the colour tables as the session's own lists of ints

  Ref balance;     // the session's own running balance
  Ref bet_amount;  // stake of the next bet
  Ref result;      // the last result read, or the default result; unset until the first read
  Counters counters;
  Ref spins, balances;  // the graph points: spin - 1 and balance at each

  bool first_round = true;  // no betting window has ended yet
  bool wait = false;        // a pause is due (set by a tenth win)
  bool waited = false;      // a pause has just ended: the next window takes no graph point
  // Decided: the colour of the last chip placed; neither before the first chip.
  bool bet_on_red = false;
  bool bet_on_black = false;
  // Decided: a debited stake that no settlement has settled yet (see settle).
  bool stake_on_table = false;
  Stop stopped = Stop::kNone;  // set by the continuation test that ended the loop
};

// The rules that round take the module: `round` is the name found in its namespace (then its
// built-ins) at each use.

// Set-up: the state of a new session from the host's values. Rounds in the order of set-up:
// initial_balance, balance (from the rounded initial_balance), goal, max_loss, then the stake.
SessionState new_session(PyObject* module, PyObject* base_unit, PyObject* initial_balance,
                         PyObject* goal, PyObject* max_loss, PyObject* max_color);

// The continuation test: true while the session goes on. On a stop, records which condition failed.
bool should_continue(SessionState& s);

// The target balance initial_balance + goal, afresh.
Ref target_balance(const SessionState& s);

// Python's `result in Red` and `result in Black` on the current result.
bool result_in_red(const SessionState& s);
bool result_in_black(const SessionState& s);

// Reads attempts first..13 until a result other than 0; a result still 0 becomes the default 3,
// with the bet flags on red.
void retry_result(SessionState& s, TableView& table, long first_attempt);

// The colour of one chip. The first round uses the result its retry found; later rounds ask
// `patterns` (through the module's namespace) for every chip and may retry from attempt 2.
Colour first_round_colour(const SessionState& s);
Colour later_round_colour(PyObject* module, SessionState& s, TableView& table);
Colour chip_colour(PyObject* module, SessionState& s, TableView& table);

// Right after a chip on that colour.
void set_bet_flags(SessionState& s, Colour placed);

// After a window's chip loop: the first round ends; a window that placed a chip debits the stake
// once and puts it on the table; one that placed none debits nothing.
void debit_stake(PyObject* module, SessionState& s, bool placed_any);

// A newly read result: counts the spin's result and, when a stake is on the table, settles it (win,
// La Partage zero or ordinary loss) and takes it off. The spin counter was moved by the caller.
void settle(PyObject* module, SessionState& s, Ref result, TableView& table);

// spins.append(spin - 1), then balances.append(balance).
void append_graph_point(SessionState& s);

// The pause flags. A pause is due after a tenth win, except on the table "Instant Roulette" (the
// table is compared only when one is due); once played, the next window takes no graph point.
bool pause_due(const SessionState& s, PyObject* table);
void end_pause(SessionState& s);
// At the start of a betting window: whether it takes a graph point. Clears `waited`.
bool window_takes_point(SessionState& s);

}  // namespace strategy
