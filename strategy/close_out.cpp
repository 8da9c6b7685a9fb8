// strategy/close_out.cpp: the end of a live session: the last graph point, the result word, the
// session's length and date, the two series, the session record and the report handed to the host,
// then the window's run. Each step runs only after the one before it succeeded.
#include "capi/lookup.hpp"
#include "capi/number.hpp"
#include "strategy/host.hpp"
#include "strategy/session.hpp"
#include "strategy/state.hpp"

namespace strategy {
namespace {

// The word for the end that stopped the loop: the goal first, then a balance back where it started,
// then the loss limit; any other end is the table's colour maximum.
PyObject* result_word(const SessionState& s) {
  Ref target = target_balance(s);
  if (capi::compare(s.balance.get(), target.get(), Py_GE)) return state().won;
  if (capi::compare(s.balance.get(), s.initial_balance.get(), Py_EQ)) return state().tied;
  // Decided: "Lost" names an end by the loss limit, as the continuation test found it. Its own
  // test, `balance - bet_amount < initial_balance - max_loss`, can disagree with the loop by float
  // rounding and name such an end "Table Limit".
  if (s.stopped == Stop::kLossLimit) return state().lost;
  return state().table_limit;
}

// The report's sender: TALL_HERON_FROM_ADDR when set to a non-empty value, else the default.
Ref sender_address() {
  static constexpr const char* kDefaultFromAddr = "tall-heron-reports@example.invalid";
  Ref os =
      capi::own_new(PyImport_ImportModuleLevelObject(state().os, nullptr, nullptr, nullptr, 0));
  Ref variables = capi::attr(os.get(), state().os_environ);
  Ref configured =
      host::call_method(variables.get(), &ModuleState::environ_get, state().from_addr_variable);
  if (PyUnicode_Check(configured.get()) && PyUnicode_GET_LENGTH(configured.get()) > 0) {
    return configured;
  }
  return capi::own_new(PyUnicode_FromString(kDefaultFromAddr));
}

// The nine-item session record, built afresh.
Ref session_record(const SessionCall& c, const SessionState& s, PyObject* formatted_date,
                   PyObject* result, PyObject* total_time) {
  PyObject* const items[] = {
      formatted_date,
      c.casino,
      state().strategy_display_name,
      c.base_unit,  // as the host passed it, unrounded
      s.initial_balance.get(),
      s.goal.get(),  // the goal before the balance here; the report has them the other way
      s.balance.get(),
      result,
      total_time,
  };
  Ref record = capi::own_new(PyList_New(9));
  for (Py_ssize_t i = 0; i < 9; ++i) PyList_SET_ITEM(record.get(), i, Py_NewRef(items[i]));
  return record;
}

}  // namespace

Ref close_out(PyObject* module, const SessionCall& c, LiveSession& session) {
  SessionState& s = session.state;

  append_graph_point(s);
  if (window_in_use(c, session)) {
    host::call_method(session.live_graph.get(), &ModuleState::update_graph,
                      state().strategy_display_name, s.spins.get(), s.balances.get(),
                      capi::small_int<0>());
    host::call_method(session.live_graph.get(), &ModuleState::keep_alive);
  }

  PyObject* result = result_word(s);  // an interned word: immortal

  // end = time.time(); total_time = Wheel_Pilot.format_time(int(end - start))
  Ref end = host::call(module, host::kTimeNow);
  const host::Callee format_time = host::find(module, host::kFormatTime);
  const host::Callee to_int = host::find_global(module, &ModuleState::int_type);
  Ref length = capi::subtract(end.get(), session.start.get());
  Ref seconds = to_int(length.get());
  Ref total_time = format_time(seconds.get());

  Ref now = host::call(module, host::kDatetimeNow);
  Ref current_date = host::call_method(now.get(), &ModuleState::date);
  Ref formatted_date =
      host::call_method(current_date.get(), &ModuleState::strftime, state().date_format);

  // The spins first, then the balances: the lists themselves, not copies.
  host::call(module, host::kSaveBalance, s.spins.get());
  host::call(module, host::kSaveBalance, s.balances.get());

  const host::Callee save_data = host::find(module, host::kSaveData);
  Ref record = session_record(c, s, formatted_date.get(), result, total_time.get());
  save_data(record.get());

  // The report's eleven values, then the keyword from_addr, each computed after the callee.
  const host::Callee send_email = host::find(module, host::kSendEmail);
  PyObject* const report[11] = {
      c.casino,
      c.table,
      c.to_addr,
      result,
      c.currency,
      c.base_unit,
      s.initial_balance.get(),
      s.balance.get(),
      s.goal.get(),
      total_time.get(),
      state().strategy_display_name,
  };
  Ref from_addr = sender_address();
  send_email.with_keyword(report, state().from_addr, from_addr.get());

  if (window_in_use(c, session)) {
    host::call_method(session.live_graph.get(), &ModuleState::window_run);
  }
  return Ref::borrow(Py_None);
}

}  // namespace strategy
