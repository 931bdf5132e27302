// Carrying out the action of one menu click, inside handle_loop_tick.
#pragma once

#include "agent/agent_state.h"
#include "platform/platform.h"

#include <chrono>
#include <string_view>

namespace corvane {

inline constexpr std::chrono::seconds kOpenInterval{1};

// Present, live (both ends of its validity included) and paste capture on.
bool issue_allowed(const AgentState& state, UtcTime now);

// Carries out action; Quit writes the snapshot changes not yet written and
// sets control to exit. "Fix…" does what the platform's paste-capture help
// does. Any client of the tray protocol can click, so an item that opens a
// page or a receipt does so at most once in kOpenInterval; a click sooner
// does nothing.
void run_menu_action(const MenuAction& action, AgentState& state, Platform& platform, LoopControl& control);

}  // namespace corvane
