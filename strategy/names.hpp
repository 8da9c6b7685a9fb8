// strategy/names.hpp: every name that the host sees of Tall_Heron, written once: the callables with
// their parameters, the argument struct each body receives, and their traceback entries.
#pragma once

#include "capi/args.hpp"

namespace strategy {

// The import system builds the entry point's name from the module's name, so this string must stay
// in step with PyInit_Tall_Heron in module.cpp, which spells it out.
inline constexpr const char* kModuleName = "Tall_Heron";
inline constexpr capi::EntryName kInit{"init Tall_Heron", "strategy/module.cpp"};

// Takes exactly one positional argument (METH_O), so it has neither an argument struct nor a
// Signature.
inline constexpr const char* kPatternsName = "patterns";
inline constexpr capi::EntryName kPatterns{"Tall_Heron.patterns", "strategy/patterns.cpp"};

// The arguments of each callable, borrowed from the call.

struct StrategyArgs {
  PyObject* casino;
  PyObject* table;
  PyObject* currency;
  PyObject* base_unit;
  PyObject* initial_balance;
  // A gain over initial_balance, not a balance: with 1000 and a goal of 50 the session stops once
  // its balance reaches 1050.
  PyObject* goal;
  PyObject* max_loss;
  PyObject* number;  // never read
  PyObject* to_addr;
  PyObject* version;
  PyObject* live_stats;
};

// call_simulator passes the struct straight to simulate for the module's own function, and the
// four members as positional arguments, in this order, to any other object. The order therefore
// has to match the rows of kSimulator.
struct SimulatorArgs {
  PyObject* base_unit;
  PyObject* initial_balance;
  PyObject* goal;
  PyObject* max_loss;
};

struct PercentageArgs {
  PyObject* base_unit;
  PyObject* initial_balance;
  PyObject* goal;
  PyObject* max_loss;
  PyObject* username;  // never read
  PyObject* already_checked;
};

struct OptimalBaseUnitArgs {
  PyObject* casino;
  PyObject* table;
  PyObject* currency;
  PyObject* initial_balance;
  PyObject* goal;
  PyObject* max_loss;
  PyObject* username;
};

// Each row ties the parameter name the host uses to the member that receives the value. The two
// may differ: liveStats fills live_stats.
inline constexpr capi::Signature<StrategyArgs, 11> kStrategy{
    "Tall_Heron_Strategy",
    {"Tall_Heron.Tall_Heron_Strategy", "strategy/session.cpp"},
    {{{"casino", &StrategyArgs::casino},
      {"table", &StrategyArgs::table},
      {"currency", &StrategyArgs::currency},
      {"base_unit", &StrategyArgs::base_unit},
      {"initial_balance", &StrategyArgs::initial_balance},
      {"goal", &StrategyArgs::goal},
      {"max_loss", &StrategyArgs::max_loss},
      {"number", &StrategyArgs::number},
      {"to_addr", &StrategyArgs::to_addr},
      {"version", &StrategyArgs::version},
      {"liveStats", &StrategyArgs::live_stats}}}};

// The name is also a key: module.cpp looks up the method row by it, to recognise the module's own
// simulator and enter it directly.
inline constexpr capi::Signature<SimulatorArgs, 4> kSimulator{
    "Tall_Heron_Simulator",
    {"Tall_Heron.Tall_Heron_Simulator", "strategy/simulator.cpp"},
    {{{"base_unit", &SimulatorArgs::base_unit},
      {"initial_balance", &SimulatorArgs::initial_balance},
      {"goal", &SimulatorArgs::goal},
      {"max_loss", &SimulatorArgs::max_loss}}}};

inline constexpr capi::Signature<PercentageArgs, 6> kPercentage{
    "Tall_Heron_Percentage",
    {"Tall_Heron.Tall_Heron_Percentage", "strategy/estimate.cpp"},
    {{{"base_unit", &PercentageArgs::base_unit},
      {"initial_balance", &PercentageArgs::initial_balance},
      {"goal", &PercentageArgs::goal},
      {"max_loss", &PercentageArgs::max_loss},
      {"username", &PercentageArgs::username},
      {"already_checked", &PercentageArgs::already_checked}}}};

inline constexpr capi::Signature<OptimalBaseUnitArgs, 7> kOptimalBaseUnit{
    "Tall_Heron_Optimal_Base_Unit",
    {"Tall_Heron.Tall_Heron_Optimal_Base_Unit", "strategy/estimate.cpp"},
    {{{"casino", &OptimalBaseUnitArgs::casino},
      {"table", &OptimalBaseUnitArgs::table},
      {"currency", &OptimalBaseUnitArgs::currency},
      {"initial_balance", &OptimalBaseUnitArgs::initial_balance},
      {"goal", &OptimalBaseUnitArgs::goal},
      {"max_loss", &OptimalBaseUnitArgs::max_loss},
      {"username", &OptimalBaseUnitArgs::username}}}};

}  // namespace strategy
