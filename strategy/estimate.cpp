// strategy/estimate.cpp: Tall_Heron_Percentage (the share of 10000 simulated sessions that reach
// the goal) and Tall_Heron_Optimal_Base_Unit (the host's candidate with the best share). Each
// reaches the callable below it by its name in the module, at every call (for the simulator,
// through lookup_cache.hpp).
#include "capi/lookup.hpp"
#include "capi/number.hpp"
#include "capi/turns.hpp"
#include "strategy/callables.hpp"
#include "strategy/host.hpp"
#include "strategy/lookup_cache.hpp"
#include "strategy/state.hpp"

namespace strategy {
namespace {

using capi::Ref;

constexpr long kRepetition = 10000;
// The largest count whose product with 100 a double holds exactly.
constexpr long long kExactCount = (1LL << 53) / 100;

// print(text), print found first.
void print_line(PyObject* m, const char* text) {
  const host::Callee print = host::find_global(m, &ModuleState::print);
  Ref line = capi::own_new(PyUnicode_FromString(text));
  print(line.get());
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

  // result * 100 / repetition. Natively both operands of the division are exact doubles (the
  // count is at most 10000, unless a rebound range gave more passes), so the double division is
  // Python's correctly rounded int division.
  Ref percentage() const {
    if (!generic_ && native_ <= kExactCount) {
      return capi::make_float(static_cast<double>(native_ * 100) / kRepetition);
    }
    Ref result = generic_ ? Ref::borrow(generic_.get()) : capi::make_int(native_);
    Ref product = capi::multiply(result.get(), capi::small_int<100>());
    Ref repetition = capi::make_int(kRepetition);
    return capi::true_divide(product.get(), repetition.get());
  }

 private:
  long long native_ = 0;
  Ref generic_;
};

}  // namespace

Ref run_percentage(PyObject* m, const PercentageArgs& args) {
  if (!capi::truthy(args.already_checked)) {
    print_line(m, "Please wait while calculating the probability ...");
  }
  const cache::Site site(m);
  const SimulatorArgs session{args.base_unit, args.initial_balance, args.goal, args.max_loss};
  YesCount count;
  capi::Turns turns;  // shared with the sessions of our own simulator
  Ref repetition = capi::make_int(kRepetition);
  host::RangeLoop sessions(m, repetition.get());  // for i in range(repetition)
  while (sessions.next()) {
    capi::check_signals();  // a simulator the host rebinds may be C code that never checks
    turns.tick();
    Ref simulator = site.simulator();
    Ref answer = call_simulator(m, simulator.get(), session, turns);
    count.add(answer.get());
  }
  return count.percentage();
}

Ref run_optimal_base_unit(PyObject* m, const OptimalBaseUnitArgs& args) {
  print_line(m, "Please wait while calculating the optimal base unit ...");
  Ref percentages = capi::own_new(PyList_New(0));
  Ref base_units = host::call(m, host::kGetBaseUnits, args.casino, args.table, args.currency);

  Ref candidates = capi::own_new(PyObject_GetIter(base_units.get()));
  capi::Turns turns;
  while (Ref base_unit = capi::next(candidates.get())) {
    // The host's candidates may never end, and C code gives the interpreter no chance to see
    // Ctrl-C or to let other threads run.
    capi::check_signals();
    turns.tick();
    const bool affordable = capi::compare(base_unit.get(), args.goal, Py_LE) &&
                            capi::compare(base_unit.get(), args.initial_balance, Py_LE) &&
                            capi::compare(base_unit.get(), args.max_loss, Py_LE);
    Ref percentage;
    if (affordable) {
      percentage =
          host::call_global(m, &ModuleState::Tall_Heron_Percentage, base_unit.get(),
                            args.initial_balance, args.goal, args.max_loss, args.username, Py_True);
    } else {
      percentage = capi::make_float(0.0);
    }
    capi::check(PyList_Append(percentages.get(), percentage.get()));
  }

  Ref max_percentage = host::call_global(m, &ModuleState::max, percentages.get());
  Ref index = host::call_method(percentages.get(), &ModuleState::index, max_percentage.get());
  Ref chosen = capi::own_new(PyObject_GetItem(base_units.get(), index.get()));
  return capi::own_new(PyTuple_Pack(2, chosen.get(), max_percentage.get()));
}

}  // namespace strategy
