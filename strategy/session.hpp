// strategy/session.hpp: what the live session's driver hands to its close-out: the call's
// parameters, the session state, the start time and the live statistics window, if one was made.
#pragma once

#include "capi/args.hpp"

#include "strategy/progression.hpp"

namespace strategy {

// The parameters of Tall_Heron_Strategy, borrowed from the call's arguments.
struct SessionCall {
  explicit SessionCall(const capi::Args<11>& a)
      : casino(a[0]),
        table(a[1]),
        currency(a[2]),
        base_unit(a[3]),
        initial_balance(a[4]),
        goal(a[5]),
        max_loss(a[6]),
        to_addr(a[8]),
        version(a[9]),
        live_stats(a[10]) {}

  PyObject* casino;
  PyObject* table;
  PyObject* currency;
  PyObject* base_unit;
  PyObject* initial_balance;  // as the host passed it; the session keeps the rounded value
  PyObject* goal;
  PyObject* max_loss;
  PyObject* to_addr;  // read only by the close-out; `number` is never read
  PyObject* version;
  PyObject* live_stats;  // truth-tested afresh at every use
};

struct LiveSession {
  SessionState state;
  Ref start;       // time.time() at the start
  Ref live_graph;  // the LiveGraph window; null unless liveStats was truthy at set-up
};

// Whether the window is to be fed now: liveStats is truthy at this moment, and a window was made.
bool window_in_use(const SessionCall& call, const LiveSession& session);

// Everything after the loop: last graph point, result word, records, report, the window's run.
// Returns None.
Ref close_out(PyObject* module, const SessionCall& call, LiveSession& session);

}  // namespace strategy
