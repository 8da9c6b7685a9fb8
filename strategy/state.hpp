// strategy/state.hpp: the module's state, interned names only. The interpreter guard admits one
// interpreter per process, so one state serves the one module object. Interned strings are
// immortal: the pointers are borrowed from the interpreter and stay valid; nothing here is ever
// released.
#pragma once

#include "capi/ref.hpp"  // brings Python.h

namespace strategy {

// Every name the module's code uses, each once: X(field, text). A field is named after its text
// where that is an identifier.
#define TALL_HERON_NAMES(X)                                                                    \
  /* Names bound in the module's namespace, and the built-ins its code calls. */               \
  X(Wheel_Pilot, "Wheel_Pilot")                                                                \
  X(Percentages, "Percentages")                                                                \
  X(Live_Graph, "Live_Graph")                                                                  \
  X(time, "time")                                                                              \
  X(datetime, "datetime")                                                                      \
  X(pyautogui, "pyautogui")                                                                    \
  X(patterns, "patterns")                                                                      \
  X(Tall_Heron_Simulator, "Tall_Heron_Simulator")                                              \
  X(Tall_Heron_Percentage, "Tall_Heron_Percentage")                                            \
  X(print, "print")                                                                            \
  X(max, "max")                                                                                \
  X(round, "round")                                                                            \
  X(int_type, "int")                                                                           \
  X(range_type, "range")                                                                       \
  /* Operations of the host's modules. */                                                      \
  X(spin_wheel, "spin_wheel")                                                                  \
  X(get_base_units, "get_base_units")                                                          \
  X(max_bets, "max_bets")                                                                      \
  X(find_best_combination, "find_best_combination")                                            \
  X(click_at_base_unit, "click_at_base_unit")                                                  \
  X(mute, "mute")                                                                              \
  X(click_on_red, "click_on_red")                                                              \
  X(click_on_black, "click_on_black")                                                          \
  X(click_at, "click_at")                                                                      \
  X(is_light, "is_light")                                                                      \
  X(can_I_bet, "can_I_bet")                                                                    \
  X(bet_time_closed, "bet_time_closed")                                                        \
  X(speak_message, "speak_message")                                                            \
  X(result_check, "result_check")                                                              \
  X(la_partage_tables, "la_partage_tables")                                                    \
  X(format_time, "format_time")                                                                \
  X(save_balance, "save_balance")                                                              \
  X(save_data, "save_data")                                                                    \
  X(send_email, "send_email")                                                                  \
  X(LiveGraph, "LiveGraph")                                                                    \
  X(size, "size")                                                                              \
  X(sleep, "sleep")                                                                            \
  X(now, "now")                                                                                \
  /* Methods of the live window, of dates, of the host's answers and of os.environ. */         \
  X(update_graph, "update_graph")                                                              \
  X(keep_alive, "keep_alive")                                                                  \
  X(window_run, "run")                                                                         \
  X(date, "date")                                                                              \
  X(strftime, "strftime")                                                                      \
  X(index, "index")                                                                            \
  X(items, "items")                                                                            \
  X(os_environ, "environ")                                                                     \
  X(environ_get, "get")                                                                        \
  /* The simulator's answers, the pattern letters (same colour, opposite colour), keywords. */ \
  X(yes, "yes")                                                                                \
  X(no, "no")                                                                                  \
  X(same_colour_letter, "S")                                                                   \
  X(opposite_colour_letter, "O")                                                               \
  X(from_addr, "from_addr")                                                                    \
  /* The live session's words: window, strategy and table names, date format, result words, */ \
  /* and the module and environment variable that configure the report's sender. */            \
  X(live_stats_title, "Live Stats")                                                            \
  X(strategy_display_name, "Tall Heron")                                                       \
  X(icon_path, "assets/Wheel_Pilot_logo.ico")                                                  \
  X(instant_roulette, "Instant Roulette")                                                      \
  X(date_format, "%d/%m/%Y")                                                                   \
  X(won, "Won")                                                                                \
  X(lost, "Lost")                                                                              \
  X(tied, "Tied")                                                                              \
  X(table_limit, "Table Limit")                                                                \
  X(os, "os")                                                                                  \
  X(from_addr_variable, "TALL_HERON_FROM_ADDR")

struct ModuleState {
#define TALL_HERON_FIELD(field, text) PyObject* field = nullptr;
  TALL_HERON_NAMES(TALL_HERON_FIELD)
#undef TALL_HERON_FIELD
};

// Valid from the start of the module's execution on.
const ModuleState& state() noexcept;

// Interns every name; throws PythonError on failure.
void init_state();

}  // namespace strategy
