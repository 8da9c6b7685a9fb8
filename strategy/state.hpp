// strategy/state.hpp: the module's state, interned names only. The interpreter guard admits one
// interpreter per process, so one state serves the one module object. Interned strings are immortal:
// the pointers are borrowed from the interpreter and stay valid; nothing here is ever released.
#pragma once

#include "capi/ref.hpp"  // brings Python.h

namespace strategy {

struct ModuleState {
  // Names bound in the module's namespace.
  PyObject *Wheel_Pilot, *Percentages, *Live_Graph, *time, *datetime, *pyautogui;
  PyObject *patterns, *Tall_Heron_Simulator, *Tall_Heron_Percentage;
  // Operations on the host's modules.
  PyObject *spin_wheel, *get_base_units, *max_bets, *find_best_combination, *click_at_base_unit,
      *mute, *click_on_red, *click_on_black, *click_at, *is_light, *can_I_bet, *bet_time_closed,
      *speak_message, *result_check, *la_partage_tables, *format_time, *save_balance, *save_data,
      *send_email, *LiveGraph, *update_graph, *keep_alive, *run, *size, *sleep, *now, *date,
      *strftime, *print, *max, *index, *items, *environ, *get;
  // Words.
  PyObject *yes, *no, *S, *O, *from_addr;
  // The live session's words: window, strategy and table names, date format, result words, and
  // the environment variable that configures the report's sender.
  PyObject *live_stats_title, *strategy_display_name, *icon_path, *instant_roulette, *date_format,
      *won, *lost, *tied, *table_limit, *os, *from_addr_variable;
};

// Valid from the start of the module's execution on.
ModuleState& state() noexcept;

// Interns every name; throws PythonError on failure.
void init_state();

}  // namespace strategy
