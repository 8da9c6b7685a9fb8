// strategy/names.hpp: every name that the host sees of Tall_Heron, written once: the callables with
// their parameters and traceback entries.
#pragma once

#include "capi/args.hpp"

namespace strategy {

inline constexpr const char* kModuleName = "Tall_Heron";
inline constexpr capi::EntryName kInit{"init Tall_Heron", "strategy/module.cpp"};

inline constexpr const char* kPatternsName = "patterns";
inline constexpr capi::EntryName kPatterns{"Tall_Heron.patterns", "strategy/patterns.cpp"};

inline constexpr capi::Signature<11> kStrategy{
    "Tall_Heron_Strategy",
    {"Tall_Heron.Tall_Heron_Strategy", "strategy/session.cpp"},
    {"casino", "table", "currency", "base_unit", "initial_balance", "goal", "max_loss", "number",
     "to_addr", "version", "liveStats"}};

inline constexpr capi::Signature<4> kSimulator{
    "Tall_Heron_Simulator",
    {"Tall_Heron.Tall_Heron_Simulator", "strategy/simulator.cpp"},
    {"base_unit", "initial_balance", "goal", "max_loss"}};

inline constexpr capi::Signature<6> kPercentage{
    "Tall_Heron_Percentage",
    {"Tall_Heron.Tall_Heron_Percentage", "strategy/estimate.cpp"},
    {"base_unit", "initial_balance", "goal", "max_loss", "username", "already_checked"}};

inline constexpr capi::Signature<7> kOptimalBaseUnit{
    "Tall_Heron_Optimal_Base_Unit",
    {"Tall_Heron.Tall_Heron_Optimal_Base_Unit", "strategy/estimate.cpp"},
    {"casino", "table", "currency", "initial_balance", "goal", "max_loss", "username"}};

}  // namespace strategy
