// strategy/session.cpp: Tall_Heron_Strategy, a live session on the host's table: set-up, the light
// check, the live statistics window, then the loop of pause, betting window and settlement. The
// order of the host calls is what the host sees and relies on; every name is looked up at its call.
#include "strategy/session.hpp"

#include <utility>

#include "capi/lookup.hpp"
#include "capi/number.hpp"
#include "capi/recursion.hpp"
#include "capi/turns.hpp"
#include "strategy/callables.hpp"
#include "strategy/host.hpp"
#include "strategy/progression.hpp"
#include "strategy/state.hpp"

namespace strategy {
namespace {

// The rules' view of the table, answered by the host at the moment they ask.
class HostTable final : public TableView {
 public:
  HostTable(PyObject* module, const SessionCall& call) : module_(module), call_(call) {}

  Ref read_result(long attempt) override {
    const host::Callee result_check = host::find(module_, host::kResultCheck);
    Ref n = capi::make_int(attempt);
    return result_check(call_.casino, call_.table, n.get());
  }

  bool is_la_partage() override {
    Ref tables = host::call(module_, host::kLaPartageTables);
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
      capi::raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value)->tp_name);
    }
    throw capi::PythonError{};
  }
  Ref items[2];
  for (int i = 0; i < 2; ++i) {
    items[i] = Ref::steal(PyIter_Next(it.get()));
    if (!items[i]) {
      if (PyErr_Occurred()) throw capi::PythonError{};
      capi::raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
    }
  }
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra) capi::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (PyErr_Occurred()) throw capi::PythonError{};
  return {std::move(items[0]), std::move(items[1])};
}

// The truth of a host's answer, taken at once.
bool truthy(const Ref& answer) { return capi::truthy(answer.get()); }

// A host's answer whose truth the session takes at once.
bool ask(PyObject* module, const host::Operation& op, const SessionCall& call) {
  return truthy(host::call(module, op, call.casino, call.table));
}

// One session from the light check to the end of its loop: set-up's last steps, then the passes.
class Driver {
 public:
  Driver(PyObject* module, const SessionCall& call, LiveSession& session, Ref screen_width,
         Ref screen_height)
      : module_(module),
        call_(call),
        session_(session),
        progress_(session.state),
        table_(module, call),
        screen_width_(std::move(screen_width)),
        screen_height_(std::move(screen_height)) {}

  // Steps 6 to 8 of set-up: the first split (never read), the light check, the window.
  void prepare() {
    host::call(module_, host::kFindBestCombination, call_.casino, call_.table, call_.currency,
               call_.base_unit, call_.version);
    light_check();
    if (capi::truthy(call_.live_stats)) open_window();
  }

  void play() {
    while (should_continue(progress_)) {
      capi::check_signals();
      turns_.tick();
      if (pause_due(progress_, call_.table)) pause();
      if (ask(module_, host::kCanIBet, call_)) betting_window();
      // The table is asked whether the wheel has stopped before whether betting is open again.
      if (ask(module_, host::kBetTimeClosed, call_) && ask(module_, host::kCanIBet, call_)) {
        settlement();
      }
    }
  }

 private:
  // Muted at most once, the message spoken at most twice, however long the light stays on.
  void light_check() {
    bool mute_called = false;
    bool message_told = false;
    while (ask(module_, host::kIsLight, call_)) {
      capi::check_signals();
      turns_.tick();
      if (!mute_called) {
        host::call(module_, host::kMute, call_.casino, call_.table);
        mute_called = true;
      }
      if (!message_told) {
        host::call(module_, host::kSpeakMessage);
        host::call(module_, host::kSleep, capi::small_int<7>());
        host::call(module_, host::kSpeakMessage);
        message_told = true;
      }
    }
  }

  void open_window() {
    session_.live_graph = host::call(module_, host::kNewLiveGraph, state().live_stats_title,
                                     state().strategy_display_name, state().icon_path,
                                     progress_.initial_balance.get());
    const host::Callee update_graph =
        host::find_method(session_.live_graph.get(), &ModuleState::update_graph);
    Ref spins = capi::own_new(PyList_New(1));
    PyList_SET_ITEM(spins.get(), 0, capi::make_int(0).release());
    Ref balances = capi::own_new(PyList_New(1));
    PyList_SET_ITEM(balances.get(), 0, Ref::borrow(progress_.initial_balance.get()).release());
    update_graph(state().strategy_display_name, spins.get(), balances.get(), capi::small_int<0>());
    host::call_method(session_.live_graph.get(), &ModuleState::keep_alive);
  }

  void graph_point() {
    append_graph_point(progress_);
    if (!window_in_use(call_, session_)) return;
    const host::Callee update_graph =
        host::find_method(session_.live_graph.get(), &ModuleState::update_graph);
    const capi::Round round(module_);
    Ref stake = round(progress_.bet_amount.get());
    update_graph(state().strategy_display_name, progress_.spins.get(), progress_.balances.get(),
                 stake.get());
    host::call_method(session_.live_graph.get(), &ModuleState::keep_alive);
  }

  // The betting rounds after a tenth win go by without a bet.
  void pause() {
    graph_point();
    host::RangeLoop asks(module_, capi::small_int<3>());  // for i in range(3)
    while (asks.next()) {
      if (ask(module_, host::kCanIBet, call_)) {
        ask(module_, host::kBetTimeClosed, call_);  // taken, and no effect
      }
    }
    end_pause(progress_);
  }

  // Wheel_Pilot.click_at(screen_width / 2, screen_height / 2)
  void centre_click() {
    const host::Callee click_at = host::find(module_, host::kClickAt);
    Ref x = capi::true_divide(screen_width_.get(), capi::small_int<2>());
    Ref y = capi::true_divide(screen_height_.get(), capi::small_int<2>());
    click_at(x.get(), y.get());
  }

  void betting_window() {
    if (window_takes_point(progress_)) graph_point();
    centre_click();
    const host::Callee sleep = host::find(module_, host::kSleep);
    Ref pause_length = capi::make_float(0.01);
    sleep(pause_length.get());
    centre_click();
    if (progress_.first_round) retry_result(progress_, table_, kFirstRoundAttempt);
    // find_best_combination(casino, table, currency, round(bet_amount, 2), version)
    const host::Callee find_best_combination = host::find(module_, host::kFindBestCombination);
    const capi::Round round(module_);
    Ref stake = round(progress_.bet_amount.get());
    Ref split = find_best_combination(call_.casino, call_.table, call_.currency, stake.get(),
                                      call_.version);
    debit_stake(module_, progress_, place_chips(split.get()));
  }

  // The chip loop over the host's split of the stake. True when at least one chip was placed.
  bool place_chips(PyObject* split) {
    bool placed_any = false;
    Ref items = host::call_method(split, &ModuleState::items);
    Ref pairs = capi::own_new(PyObject_GetIter(items.get()));
    while (Ref pair = capi::next(pairs.get())) {
      capi::check_signals();  // the host's split and its counts may be endless: Ctrl-C stops them
      turns_.tick();
      auto [chip, count] = unpack_two(pair.get());
      // The balance before this window's debit.
      host::call(module_, host::kClickAtBaseUnit, call_.casino, call_.table, call_.currency,
                 chip.get(), progress_.balance.get(), progress_.initial_balance.get(),
                 call_.version);
      host::RangeLoop clicks(module_, count.get());  // for click in range(count)
      while (clicks.next()) {
        capi::check_signals();
        turns_.tick();
        const Colour colour = chip_colour(module_, progress_, table_);
        if (colour == Colour::kNone) continue;
        host::call(module_, colour == Colour::kRed ? host::kClickOnRed : host::kClickOnBlack,
                   call_.casino, call_.table);
        set_bet_flags(progress_, colour);
        placed_any = true;
      }
    }
    return placed_any;
  }

  void settlement() {
    ++progress_.counters.spin;
    settle(module_, progress_, table_.read_result(1), table_);
  }

  PyObject* module_;
  const SessionCall& call_;
  LiveSession& session_;
  SessionState& progress_;  // session_.state: the progression's record
  HostTable table_;
  Ref screen_width_, screen_height_;
  capi::Turns turns_;  // other threads' turns while the host's answers are C functions
};

}  // namespace

bool window_in_use(const SessionCall& call, const LiveSession& session) {
  return capi::truthy(call.live_stats) && session.live_graph;
}

Ref run_strategy(PyObject* module, const StrategyArgs& call) {
  // The session's state and driver make one session inside another (started by a host operation)
  // take about 1.3 KB of stack: they count three levels more than the entry (capi/recursion.hpp).
  const capi::RecursionGuard<3> session_frames;
  LiveSession session;
  session.start = host::call(module, host::kTimeNow);

  Ref limits = host::call(module, host::kMaxBets, call.casino, call.table);
  Ref max_color = capi::own_new(PyObject_GetItem(limits.get(), capi::small_int<6>()));
  Ref size = host::call(module, host::kScreenSize);
  auto [width, height] = unpack_two(size.get());

  session.state = new_session(module, call.base_unit, call.initial_balance, call.goal,
                              call.max_loss, max_color.get());
  // Decided: a stake that rounds to zero or less is refused with ValueError, before any chip or
  // window: it would never move the balance, so a session that plays it would never end and would
  // hold the host's thread for good. One whose continuation test fails already plays no pass and
  // closes out.
  if (capi::compare(session.state.bet_amount.get(), capi::small_int<0>(), Py_LE) &&
      should_continue(session.state)) {
    capi::raise_format(PyExc_ValueError,
                       "base_unit must round to a positive stake: %R rounds to %R", call.base_unit,
                       session.state.bet_amount.get());
  }

  Driver driver(module, call, session, std::move(width), std::move(height));
  driver.prepare();
  driver.play();
  return close_out(module, call, session);
}

}  // namespace strategy
