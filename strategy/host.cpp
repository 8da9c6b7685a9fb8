// strategy/host.cpp: every call into the host, one function per operation (the simulator's wheel is
// in lookup_cache.cpp). The host module is found in the module's namespace (then the built-ins) and
// the operation on it at each call, so a name the host rebinds is what the next call uses.
#include "capi/lookup.hpp"

#include "strategy/host.hpp"
#include "strategy/state.hpp"

namespace strategy::host {
namespace {

// module_name.op(args...) as Python evaluates it: the name, then the attribute, then the call.
template <class... A>
Ref call_op(Obj m, PyObject* module_name, PyObject* op, A... args) {
  Ref host_module = capi::global(m, module_name);
  Ref fn = capi::attr(host_module.get(), op);
  return capi::call(fn.get(), args...);
}

template <class... A>
Ref wheel_pilot(Obj m, PyObject* op, A... args) {
  return call_op(m, state().Wheel_Pilot, op, args...);
}

template <class... A>
Ref method(Obj obj, PyObject* op, A... args) {
  Ref fn = capi::attr(obj, op);
  return capi::call(fn.get(), args...);
}

}  // namespace

Ref get_base_units(Obj m, Obj casino, Obj table, Obj currency) {
  return wheel_pilot(m, state().get_base_units, casino, table, currency);
}
Ref max_bets(Obj m, Obj casino, Obj table) {
  return wheel_pilot(m, state().max_bets, casino, table);
}
Ref find_best_combination(Obj m, Obj casino, Obj table, Obj currency, Obj amount, Obj version) {
  return wheel_pilot(m, state().find_best_combination, casino, table, currency, amount, version);
}
void click_at_base_unit(Obj m, Obj casino, Obj table, Obj currency, Obj chip, Obj balance,
                        Obj initial_balance, Obj version) {
  wheel_pilot(m, state().click_at_base_unit, casino, table, currency, chip, balance,
              initial_balance, version);
}
void mute(Obj m, Obj casino, Obj table) { wheel_pilot(m, state().mute, casino, table); }
void click_on_red(Obj m, Obj casino, Obj table) {
  wheel_pilot(m, state().click_on_red, casino, table);
}
void click_on_black(Obj m, Obj casino, Obj table) {
  wheel_pilot(m, state().click_on_black, casino, table);
}
void click_at(Obj m, Obj x, Obj y) { wheel_pilot(m, state().click_at, x, y); }
Ref is_light(Obj m, Obj casino, Obj table) {
  return wheel_pilot(m, state().is_light, casino, table);
}
Ref can_I_bet(Obj m, Obj casino, Obj table) {
  return wheel_pilot(m, state().can_I_bet, casino, table);
}
Ref bet_time_closed(Obj m, Obj casino, Obj table) {
  return wheel_pilot(m, state().bet_time_closed, casino, table);
}
void speak_message(Obj m) { wheel_pilot(m, state().speak_message); }
Ref result_check(Obj m, Obj casino, Obj table, Obj attempt) {
  return wheel_pilot(m, state().result_check, casino, table, attempt);
}
Ref la_partage_tables(Obj m) { return wheel_pilot(m, state().la_partage_tables); }
Ref format_time(Obj m, Obj seconds) { return wheel_pilot(m, state().format_time, seconds); }
void save_balance(Obj m, Obj series) { wheel_pilot(m, state().save_balance, series); }
void save_data(Obj m, Obj record) { wheel_pilot(m, state().save_data, record); }

void send_email(Obj m, Obj const (&report)[11], Obj from_addr) {
  Ref host_module = capi::global(m, state().Wheel_Pilot);
  Ref fn = capi::attr(host_module.get(), state().send_email);
  Ref kwnames = capi::own_new(PyTuple_Pack(1, state().from_addr));
  PyObject* argv[12];
  for (int i = 0; i < 11; ++i) argv[i] = report[i];
  argv[11] = from_addr;
  capi::own_new(PyObject_Vectorcall(fn.get(), argv, 11, kwnames.get()));
}

Ref new_live_graph(Obj m, Obj title, Obj strategy_name, Obj icon_path, Obj initial_balance) {
  return call_op(m, state().Live_Graph, state().LiveGraph, title, strategy_name, icon_path,
                 initial_balance);
}
void update_graph(Obj live_graph, Obj strategy_name, Obj spins, Obj balances, Obj stake) {
  method(live_graph, state().update_graph, strategy_name, spins, balances, stake);
}
void keep_alive(Obj live_graph) { method(live_graph, state().keep_alive); }
void run_window(Obj live_graph) { method(live_graph, state().run); }

Ref screen_size(Obj m) { return call_op(m, state().pyautogui, state().size); }
Ref time_now(Obj m) { return call_op(m, state().time, state().time); }
void sleep(Obj m, Obj seconds) { call_op(m, state().time, state().sleep, seconds); }
Ref datetime_now(Obj m) { return call_op(m, state().datetime, state().now); }

void print(Obj m, Obj text) {
  Ref fn = capi::global(m, state().print);
  capi::call(fn.get(), text);
}

}  // namespace strategy::host
