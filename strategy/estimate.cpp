// strategy/estimate.cpp: Tall_Heron_Percentage (the share of 10000 simulated sessions that reach the
// goal) and Tall_Heron_Optimal_Base_Unit (the host's candidate with the best share). Each reaches the
// callable below it by its name in the module, at every call (for the simulator, through
// lookup_cache.hpp).
#include "capi/lookup.hpp"
#include "capi/number.hpp"

#include "strategy/callables.hpp"
#include "strategy/host.hpp"
#include "strategy/lookup_cache.hpp"
#include "strategy/state.hpp"

namespace strategy {
namespace {

using capi::Ref;

constexpr long kRepetition = 10000;

void print_line(PyObject* m, const char* text) {
  Ref line = capi::own_new(PyUnicode_FromString(text));
  host::print(m, line.get());
}

// `result += answer == "yes"`: the count stays native while the comparison gives a bool, as it does
// for any str answer; anything else is added with Python's own `+=`.
class YesCount {
 public:
  void add(PyObject* answer) {
    // The simulator's own answers are these two exact strs: == on them runs no Python code.
    if (!generic_ && answer == state().yes) {
      ++native_;
      return;
    }
    if (!generic_ && answer == state().no) return;
    Ref equal = capi::own_new(PyObject_RichCompare(answer, state().yes, Py_EQ));
    if (!generic_ && PyBool_Check(equal.get())) {
      native_ += equal.get() == Py_True;
      return;
    }
    if (!generic_) generic_ = capi::make_int(native_);
    capi::add_in_place(generic_, equal.get());
  }

  // result * 100 / repetition. Natively the product is at most 10**6 and both operands of the
  // division are exact doubles, so the double division is Python's correctly rounded int division.
  Ref percentage() const {
    if (!generic_) return capi::make_float(static_cast<double>(native_ * 100) / kRepetition);
    Ref product = capi::multiply(generic_.get(), capi::small_int(100));
    Ref repetition = capi::make_int(kRepetition);
    return capi::true_divide(product.get(), repetition.get());
  }

 private:
  long long native_ = 0;
  Ref generic_;
};

}  // namespace

Ref run_percentage(PyObject* m, const capi::Args<6>& args) {
  if (!capi::truthy(args[5])) print_line(m, "Please wait while calculating the probability ...");
  const cache::Site site(m);
  YesCount count;
  for (long i = 0; i < kRepetition; ++i) {
    capi::check_signals();  // a simulator the host rebinds may be C code that never checks
    Ref simulator = site.simulator();
    Ref answer = capi::call(simulator.get(), args[0], args[1], args[2], args[3]);
    count.add(answer.get());
  }
  return count.percentage();
}

Ref run_optimal_base_unit(PyObject* m, const capi::Args<7>& args) {
  PyObject* const casino = args[0];
  PyObject* const table = args[1];
  PyObject* const currency = args[2];
  PyObject* const initial_balance = args[3];
  PyObject* const goal = args[4];
  PyObject* const max_loss = args[5];
  PyObject* const username = args[6];

  print_line(m, "Please wait while calculating the optimal base unit ...");
  Ref percentages = capi::own_new(PyList_New(0));
  Ref base_units = host::get_base_units(m, casino, table, currency);

  Ref candidates = capi::own_new(PyObject_GetIter(base_units.get()));
  while (Ref base_unit = Ref::steal(PyIter_Next(candidates.get()))) {
    // The host's candidates may never end, and C code gives the interpreter no chance to see
    // Ctrl-C.
    capi::check_signals();
    const bool affordable = capi::compare(base_unit.get(), goal, Py_LE) &&
                            capi::compare(base_unit.get(), initial_balance, Py_LE) &&
                            capi::compare(base_unit.get(), max_loss, Py_LE);
    Ref percentage;
    if (affordable) {
      Ref estimate = capi::global(m, state().Tall_Heron_Percentage);
      percentage = capi::call(estimate.get(), base_unit.get(), initial_balance, goal, max_loss,
                              username, Py_True);
    } else {
      percentage = capi::make_float(0.0);
    }
    capi::check(PyList_Append(percentages.get(), percentage.get()));
  }
  if (PyErr_Occurred()) throw capi::PythonError{};

  Ref max = capi::global(m, state().max);
  Ref max_percentage = capi::call(max.get(), percentages.get());
  Ref index = capi::call_method(percentages.get(), state().index, max_percentage.get());
  Ref chosen = capi::own_new(PyObject_GetItem(base_units.get(), index.get()));
  return capi::own_new(PyTuple_Pack(2, chosen.get(), max_percentage.get()));
}

}  // namespace strategy

