// strategy/state.cpp: interning of the module's names (state.hpp spells each once).
#include "strategy/state.hpp"

#include "capi/module.hpp"

namespace strategy {
namespace {

ModuleState g_state;

constexpr capi::NameRow<ModuleState> kNames[] = {
#define TALL_HERON_ROW(field, text) {&ModuleState::field, text},
    TALL_HERON_NAMES(TALL_HERON_ROW)
#undef TALL_HERON_ROW
};

}  // namespace

const ModuleState& state() noexcept { return g_state; }

void init_state() { capi::intern_names(g_state, kNames); }

}  // namespace strategy
