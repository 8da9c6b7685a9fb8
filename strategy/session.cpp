// strategy/session.cpp: Tall_Heron_Strategy, a live session on the host's table: set-up, the light
// check, the live statistics window, then the loop of pause, betting window and settlement. The
// order of the host calls is what the host sees and relies on; every name is looked up at its call.
#include "capi/lookup.hpp"
#include "capi/number.hpp"
#include "capi/recursion.hpp"

#include <utility>

#include "strategy/callables.hpp"
#include "strategy/host.hpp"
#include "strategy/progression.hpp"
#include "strategy/session.hpp"
#include "strategy/state.hpp"

namespace strategy {
namespace {

// The rules' view of the table, answered by the host at the moment they ask.
class HostTable final : public TableView {
 public:
  HostTable(PyObject* module, const SessionCall& call) : module_(module), call_(call) {}

  Ref read_result(long attempt) override {
    Ref n = capi::make_int(attempt);
    return host::result_check(module_, call_.casino, call_.table, n.get());
  }

  bool is_la_partage() override {
    Ref tables = host::la_partage_tables(module_);
    return capi::check(PySequence_Contains(tables.get(), call_.table)) != 0;
  }

 private:
  PyObject* module_;
  const SessionCall& call_;
};

// Python's `first, second = value`, with the interpreter's errors for anything but two items.
std::pair<Ref, Ref> unpack_two(PyObject* value) {
  Ref it = Ref::steal(PyObject_GetIter(value));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value)->tp_iter &&
        !PySequence_Check(value)) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(value)->tp_name);
    }
    throw capi::PythonError{};
  }
  Ref items[2];
  for (int i = 0; i < 2; ++i) {
    items[i] = Ref::steal(PyIter_Next(it.get()));
    if (!items[i]) {
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      }
      throw capi::PythonError{};
    }
  }
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra) capi::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (PyErr_Occurred()) throw capi::PythonError{};
  return {std::move(items[0]), std::move(items[1])};
}

// The truth of a host's answer, taken at once.
bool truthy(const Ref& answer) { return capi::truthy(answer.get()); }

// The next item of a Python iterator, or null at its end.
Ref next(PyObject* it) {
  Ref item = Ref::steal(PyIter_Next(it));
  if (!item && PyErr_Occurred()) throw capi::PythonError{};
  return item;
}

class Driver {
 public:
  Driver(PyObject* module, const SessionCall& call, LiveSession& session, Ref screen_width,
         Ref screen_height)
      : m_(module),
        c_(call),
        session_(session),
        s_(session.state),
        table_(module, call),
        screen_width_(std::move(screen_width)),
        screen_height_(std::move(screen_height)) {}

  // Steps 6 to 8 of set-up: the first split (never read), the light check, the window.
  void prepare() {
    host::find_best_combination(m_, c_.casino, c_.table, c_.currency, c_.base_unit, c_.version);
    light_check();
    if (capi::truthy(c_.live_stats)) open_window();
  }

  void play() {
    while (should_continue(s_)) {
      capi::check_signals();
      if (pause_due(s_, c_.table)) pause();
      if (truthy(host::can_I_bet(m_, c_.casino, c_.table))) betting_window();
      // The table is asked whether the wheel has stopped before whether betting is open again.
      if (truthy(host::bet_time_closed(m_, c_.casino, c_.table)) &&
          truthy(host::can_I_bet(m_, c_.casino, c_.table))) {
        settlement();
      }
    }
  }

 private:
  // Muted at most once, the message spoken at most twice, however long the light stays on.
  void light_check() {
    bool mute_called = false;
    bool message_told = false;
    while (truthy(host::is_light(m_, c_.casino, c_.table))) {
      capi::check_signals();
      if (!mute_called) {
        host::mute(m_, c_.casino, c_.table);
        mute_called = true;
      }
      if (!message_told) {
        host::speak_message(m_);
        host::sleep(m_, capi::small_int(7));
        host::speak_message(m_);
        message_told = true;
      }
    }
  }

  void open_window() {
    session_.live_graph =
        host::new_live_graph(m_, state().live_stats_title, state().strategy_display_name,
                             state().icon_path, s_.initial_balance.get());
    Ref spins = capi::own_new(PyList_New(1));
    PyList_SET_ITEM(spins.get(), 0, capi::make_int(0).release());
    Ref balances = capi::own_new(PyList_New(1));
    PyList_SET_ITEM(balances.get(), 0, Ref::borrow(s_.initial_balance.get()).release());
    host::update_graph(session_.live_graph.get(), state().strategy_display_name, spins.get(),
                       balances.get(), capi::small_int(0));
    host::keep_alive(session_.live_graph.get());
  }

  void graph_point() {
    append_graph_point(s_);
    if (!window_in_use(c_, session_)) return;
    Ref stake = capi::round2(s_.bet_amount.get());
    host::update_graph(session_.live_graph.get(), state().strategy_display_name, s_.spins.get(),
                       s_.balances.get(), stake.get());
    host::keep_alive(session_.live_graph.get());
  }

  // The betting rounds after a tenth win go by without a bet.
  void pause() {
    graph_point();
    for (int i = 0; i < 3; ++i) {
      if (truthy(host::can_I_bet(m_, c_.casino, c_.table))) {
        truthy(host::bet_time_closed(m_, c_.casino, c_.table));  // taken, and no effect
      }
    }
    end_pause(s_);
  }

  void centre_click() {
    Ref x = capi::true_divide(screen_width_.get(), capi::small_int(2));
    Ref y = capi::true_divide(screen_height_.get(), capi::small_int(2));
    host::click_at(m_, x.get(), y.get());
  }

  void betting_window() {
    if (window_takes_point(s_)) graph_point();
    centre_click();
    Ref pause_length = capi::make_float(0.01);
    host::sleep(m_, pause_length.get());
    centre_click();
    if (s_.first_round) retry_result(s_, table_, kFirstRoundAttempt);
    Ref stake = capi::round2(s_.bet_amount.get());
    Ref split = host::find_best_combination(m_, c_.casino, c_.table, c_.currency, stake.get(),
                                            c_.version);
    debit_stake(s_, place_chips(split.get()));
  }

  // The chip loop over the host's split of the stake. True when at least one chip was placed.
  bool place_chips(PyObject* split) {
    bool placed_any = false;
    Ref items = capi::call_method(split, state().items);
    Ref pairs = capi::own_new(PyObject_GetIter(items.get()));
    while (Ref pair = next(pairs.get())) {
      capi::check_signals();  // the host's split and its counts may be endless: Ctrl-C stops them
      auto [chip, count] = unpack_two(pair.get());
      // The balance before this window's debit.
      host::click_at_base_unit(m_, c_.casino, c_.table, c_.currency, chip.get(), s_.balance.get(),
                               s_.initial_balance.get(), c_.version);
      Ref clicks = capi::own_new(
          PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyRange_Type), count.get()));
      Ref click_iter = capi::own_new(PyObject_GetIter(clicks.get()));
      while (Ref click = next(click_iter.get())) {
        capi::check_signals();
        const Colour colour = chip_colour(m_, s_, table_);
        if (colour == Colour::kNone) continue;
        if (colour == Colour::kRed) {
          host::click_on_red(m_, c_.casino, c_.table);
        } else {
          host::click_on_black(m_, c_.casino, c_.table);
        }
        set_bet_flags(s_, colour);
        placed_any = true;
      }
    }
    return placed_any;
  }

  void settlement() {
    ++s_.counters.spin;
    settle(s_, table_.read_result(1), table_);
  }

  PyObject* m_;
  const SessionCall& c_;
  LiveSession& session_;
  SessionState& s_;
  HostTable table_;
  Ref screen_width_, screen_height_;
};

}  // namespace

bool window_in_use(const SessionCall& call, const LiveSession& session) {
  return capi::truthy(call.live_stats) && session.live_graph;
}

Ref run_strategy(PyObject* module, const capi::Args<11>& args) {
  // The session's state and driver make one session inside another (started by a host operation)
  // take about 1.3 KB of stack: they count three levels more than the entry (capi/recursion.hpp).
  const capi::RecursionGuard<3> session_frames;
  const SessionCall call(args);
  LiveSession session;
  session.start = host::time_now(module);

  Ref limits = host::max_bets(module, call.casino, call.table);
  Ref max_color = capi::own_new(PyObject_GetItem(limits.get(), capi::small_int(6)));
  Ref size = host::screen_size(module);
  auto [width, height] = unpack_two(size.get());

  session.state = new_session(call.base_unit, call.initial_balance, call.goal, call.max_loss,
                              max_color.get());
  // A stake of zero or less would never move the balance, and the session would never end.
  if (capi::compare(session.state.bet_amount.get(), capi::small_int(0), Py_LE)) {
    PyErr_Format(PyExc_ValueError,
                 "base_unit must round to a positive stake: %R rounds to %R", call.base_unit,
                 session.state.bet_amount.get());
    throw capi::PythonError{};
  }

  Driver driver(module, call, session, std::move(width), std::move(height));
  driver.prepare();
  driver.play();
  return close_out(module, call, session);
}

}  // namespace strategy
