// strategy/callables.hpp: the bodies of the five callables. Each takes the module and its arguments
// (borrowed) and returns a new reference; errors throw capi::PythonError.
#pragma once

#include "capi/turns.hpp"
#include "strategy/names.hpp"

namespace strategy {

capi::Ref run_patterns(PyObject* module, PyObject* pattern);
capi::Ref run_strategy(PyObject* module, const StrategyArgs& args);
capi::Ref run_simulator(PyObject* module, const SimulatorArgs& args);
capi::Ref run_percentage(PyObject* module, const PercentageArgs& args);
capi::Ref run_optimal_base_unit(PyObject* module, const OptimalBaseUnitArgs& args);

// The simulator's body on the caller's turns: a percentage's short sessions count together
// towards the passes after which other threads get their turn (capi/turns.hpp).
capi::Ref simulate(PyObject* module, const SimulatorArgs& args, capi::Turns& turns);

// Tall_Heron_Simulator(base_unit, initial_balance, goal, max_loss) through `simulator`, the value
// that the name has in the module now. When that is the module's own published simulator, its
// entry is entered directly, as the call through the function object would enter it (the same
// recursion check, boundary and traceback entry), without the argument tuple, on the caller's
// `turns`. Runs Python code.
capi::Ref call_simulator(PyObject* module, PyObject* simulator, const SimulatorArgs& args,
                         capi::Turns& turns);

}  // namespace strategy
