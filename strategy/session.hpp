// strategy/session.hpp: what the live session's driver hands to its close-out: the call's
// parameters, the session state, the start time and the live statistics window, if one was made.
#pragma once

#include "strategy/names.hpp"
#include "strategy/progression.hpp"

namespace strategy {

// The parameters of Tall_Heron_Strategy as the host passed them: initial_balance, goal and
// max_loss unrounded (the session keeps the rounded values), to_addr read only by the close-out,
// live_stats truth-tested afresh at every use.
using SessionCall = StrategyArgs;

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
