// strategy/patterns.cpp: patterns(pattern), the bet pattern's letter: "S" (same colour) for an odd
// counter, "O" (opposite colour) otherwise, by Python's own `pattern % 2 != 0`.
#include "capi/number.hpp"
#include "strategy/callables.hpp"
#include "strategy/state.hpp"

namespace strategy {

capi::Ref run_patterns(PyObject*, PyObject* pattern) {
  capi::Ref rest = capi::remainder(pattern, capi::small_int<2>());
  const bool odd = capi::compare(rest.get(), capi::small_int<0>(), Py_NE);
  return capi::Ref::borrow(odd ? state().same_colour_letter : state().opposite_colour_letter);
}

}  // namespace strategy
