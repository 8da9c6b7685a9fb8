// strategy/host.hpp: every call into the host but the simulator's wheel (lookup_cache.hpp). Each
// looks the host module up in the module's namespace and the operation on it at the moment of the
// call; nothing is kept between calls. All run host code.
#pragma once

#include "capi/ref.hpp"

namespace strategy::host {

using capi::Ref;
using Obj = PyObject*;  // borrowed

// Wheel_Pilot
Ref get_base_units(Obj m, Obj casino, Obj table, Obj currency);
Ref max_bets(Obj m, Obj casino, Obj table);
Ref find_best_combination(Obj m, Obj casino, Obj table, Obj currency, Obj amount, Obj version);
void click_at_base_unit(Obj m, Obj casino, Obj table, Obj currency, Obj chip, Obj balance,
                        Obj initial_balance, Obj version);
void mute(Obj m, Obj casino, Obj table);
void click_on_red(Obj m, Obj casino, Obj table);
void click_on_black(Obj m, Obj casino, Obj table);
void click_at(Obj m, Obj x, Obj y);
Ref is_light(Obj m, Obj casino, Obj table);
Ref can_I_bet(Obj m, Obj casino, Obj table);
Ref bet_time_closed(Obj m, Obj casino, Obj table);
void speak_message(Obj m);
Ref result_check(Obj m, Obj casino, Obj table, Obj attempt);
Ref la_partage_tables(Obj m);
Ref format_time(Obj m, Obj seconds);
void save_balance(Obj m, Obj series);
void save_data(Obj m, Obj record);
// The report's eleven positional values, then the keyword from_addr.
void send_email(Obj m, Obj const (&report)[11], Obj from_addr);

// Live_Graph and the window it makes
Ref new_live_graph(Obj m, Obj title, Obj strategy_name, Obj icon_path, Obj initial_balance);
void update_graph(Obj live_graph, Obj strategy_name, Obj spins, Obj balances, Obj stake);
void keep_alive(Obj live_graph);
void run_window(Obj live_graph);

// pyautogui, time, datetime, print
Ref screen_size(Obj m);
Ref time_now(Obj m);
void sleep(Obj m, Obj seconds);
Ref datetime_now(Obj m);
void print(Obj m, Obj text);

}  // namespace strategy::host
