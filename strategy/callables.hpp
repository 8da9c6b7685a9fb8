// strategy/callables.hpp: the bodies of the five callables. Each takes the module and its arguments
// (borrowed, in parameter order) and returns a new reference; errors throw capi::PythonError.
#pragma once

#include "capi/args.hpp"

namespace strategy {

capi::Ref run_patterns(PyObject* module, PyObject* pattern);
capi::Ref run_strategy(PyObject* module, const capi::Args<11>& args);
capi::Ref run_simulator(PyObject* module, const capi::Args<4>& args);
capi::Ref run_percentage(PyObject* module, const capi::Args<6>& args);
capi::Ref run_optimal_base_unit(PyObject* module, const capi::Args<7>& args);

}  // namespace strategy
