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
  if (s.stopped == Stop::kLossLimit) return state().lost;
  return state().table_limit;
}

// The report's sender: TALL_HERON_FROM_ADDR when set to a non-empty value, else the default.
Ref sender_address() {
  static constexpr const char* kDefaultFromAddr = "tall-heron-reports@example.invalid";
  Ref os =
      capi::own_new(PyImport_ImportModuleLevelObject(state().os, nullptr, nullptr, nullptr, 0));
  Ref environ = capi::attr(os.get(), state().environ);
  Ref configured = capi::call_method(environ.get(), state().get, state().from_addr_variable);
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
    host::update_graph(session.live_graph.get(), state().strategy_display_name, s.spins.get(),
                       s.balances.get(), capi::small_int(0));
    host::keep_alive(session.live_graph.get());
  }

  PyObject* result = result_word(s);  // an interned word: immortal

  Ref end = host::time_now(module);
  Ref length = capi::subtract(end.get(), session.start.get());
  Ref seconds = capi::own_new(PyNumber_Long(length.get()));
  Ref total_time = host::format_time(module, seconds.get());

  Ref now = host::datetime_now(module);
  Ref current_date = capi::call_method(now.get(), state().date);
  Ref formatted_date = capi::call_method(current_date.get(), state().strftime, state().date_format);

  // The spins first, then the balances: the lists themselves, not copies.
  host::save_balance(module, s.spins.get());
  host::save_balance(module, s.balances.get());

  Ref record = session_record(c, s, formatted_date.get(), result, total_time.get());
  host::save_data(module, record.get());

  Ref from_addr = sender_address();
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
  host::send_email(module, report, from_addr.get());

  if (window_in_use(c, session)) host::run_window(session.live_graph.get());
  return Ref::borrow(Py_None);
}

}  // namespace strategy
