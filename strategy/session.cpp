// strategy/session.cpp: Tall_Heron_Strategy, a live session on the host's table.
#include "capi/error.hpp"

#include "strategy/callables.hpp"

namespace strategy {

capi::Ref run_strategy(PyObject*, const capi::Args<11>&) {
  capi::raise(PyExc_NotImplementedError, "Tall_Heron_Strategy is being built");
}

}  // namespace strategy
