// strategy/state.cpp: interning of the module's names, each spelled once here.
#include "capi/error.hpp"

#include <utility>

#include "strategy/state.hpp"

namespace strategy {
namespace {

ModuleState g_state;

using Member = PyObject* ModuleState::*;

constexpr std::pair<Member, const char*> kNames[] = {
    {&ModuleState::Wheel_Pilot, "Wheel_Pilot"},
    {&ModuleState::Percentages, "Percentages"},
    {&ModuleState::Live_Graph, "Live_Graph"},
    {&ModuleState::time, "time"},
    {&ModuleState::datetime, "datetime"},
    {&ModuleState::pyautogui, "pyautogui"},
    {&ModuleState::patterns, "patterns"},
    {&ModuleState::Tall_Heron_Simulator, "Tall_Heron_Simulator"},
    {&ModuleState::Tall_Heron_Percentage, "Tall_Heron_Percentage"},
    {&ModuleState::spin_wheel, "spin_wheel"},
    {&ModuleState::get_base_units, "get_base_units"},
    {&ModuleState::max_bets, "max_bets"},
    {&ModuleState::find_best_combination, "find_best_combination"},
    {&ModuleState::click_at_base_unit, "click_at_base_unit"},
    {&ModuleState::mute, "mute"},
    {&ModuleState::click_on_red, "click_on_red"},
    {&ModuleState::click_on_black, "click_on_black"},
    {&ModuleState::click_at, "click_at"},
    {&ModuleState::is_light, "is_light"},
    {&ModuleState::can_I_bet, "can_I_bet"},
    {&ModuleState::bet_time_closed, "bet_time_closed"},
    {&ModuleState::speak_message, "speak_message"},
    {&ModuleState::result_check, "result_check"},
    {&ModuleState::la_partage_tables, "la_partage_tables"},
    {&ModuleState::format_time, "format_time"},
    {&ModuleState::save_balance, "save_balance"},
    {&ModuleState::save_data, "save_data"},
    {&ModuleState::send_email, "send_email"},
    {&ModuleState::LiveGraph, "LiveGraph"},
    {&ModuleState::update_graph, "update_graph"},
    {&ModuleState::keep_alive, "keep_alive"},
    {&ModuleState::run, "run"},
    {&ModuleState::size, "size"},
    {&ModuleState::sleep, "sleep"},
    {&ModuleState::now, "now"},
    {&ModuleState::date, "date"},
    {&ModuleState::strftime, "strftime"},
    {&ModuleState::print, "print"},
    {&ModuleState::max, "max"},
    {&ModuleState::index, "index"},
    {&ModuleState::items, "items"},
    {&ModuleState::environ, "environ"},
    {&ModuleState::get, "get"},
    {&ModuleState::yes, "yes"},
    {&ModuleState::no, "no"},
    {&ModuleState::S, "S"},
    {&ModuleState::O, "O"},
    {&ModuleState::from_addr, "from_addr"},
    {&ModuleState::live_stats_title, "Live Stats"},
    {&ModuleState::strategy_display_name, "Tall Heron"},
    {&ModuleState::icon_path, "assets/Wheel_Pilot_logo.ico"},
    {&ModuleState::instant_roulette, "Instant Roulette"},
    {&ModuleState::date_format, "%d/%m/%Y"},
    {&ModuleState::won, "Won"},
    {&ModuleState::lost, "Lost"},
    {&ModuleState::tied, "Tied"},
    {&ModuleState::table_limit, "Table Limit"},
    {&ModuleState::os, "os"},
    {&ModuleState::from_addr_variable, "TALL_HERON_FROM_ADDR"},
};

}  // namespace

ModuleState& state() noexcept { return g_state; }

void init_state() {
  for (const auto& [member, text] : kNames) {
    if (g_state.*member) continue;
    g_state.*member = PyUnicode_InternFromString(text);
    if (!(g_state.*member)) throw capi::PythonError{};
  }
}

}  // namespace strategy
