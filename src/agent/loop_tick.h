// The agent's whole run-time behaviour: one call per wake-up of the event
// loop, on the main thread. Never fails as a whole; every failure inside is
// printed or ignored, and the loop goes on.
#pragma once

#include "agent/agent_state.h"
#include "platform/platform.h"

#include <chrono>
#include <cstddef>
#include <string_view>

namespace corvane {

inline constexpr std::chrono::milliseconds kWakeInterval{250};
// One tick records at most this many saved files, in at most this time on
// the monotonic clock; the rest wait for the next tick, which then comes at
// once.
inline constexpr size_t kMaxSavesPerTick = 256;
inline constexpr std::chrono::milliseconds kSavesTimePerTick{50};
// A receipt being made gets at most this much of a tick on the monotonic
// clock; the next tick then comes at once, until only disk work is left.
inline constexpr std::chrono::milliseconds kIssueTimePerTick{50};

// The notification's title; its message is the platform's (PasteCaptureWords::notice).
inline constexpr std::string_view kPasteOffTitle = "Corvane isn't fully tracking";

// In order: ask for the next wake-up in 250 ms, day rollover, heartbeat,
// events the session file could not take before (tried again once a
// second), saved files (a tick's share of them; the next wake-up is at once
// while more wait) and the snapshot file when its write is due, the
// pasteboard, pastes (while paste capture is active), one sync of the
// session file when the tick wrote to it, the once-per-run notification,
// identity updates, the menu rebuild when anything shown changed, at most
// one menu action, when the session ended (logout, the X server gone) the
// snapshot's pending changes written, one line, and exit, and a share of
// the receipts being made (all of them before the loop ends). An idle call
// prints nothing and rebuilds nothing.
void handle_loop_tick(AgentState& state, Platform& platform, LoopControl& control);

// The receipts being made get their share of this tick (kIssueTimePerTick),
// or with `whole` are all made now (before the agent quits). Each is
// reported when done (report_issued_receipt).
void advance_receipt_issuing(AgentState& state, Platform& platform, LoopControl& control, bool whole = false);

// Builds the menu for the state and installs it; on failure prints
// "[corvane-agent] menu rebuild failed: {:#}" and keeps the old one.
// Returns whether the new menu was installed.
bool rebuild_menu(AgentState& state, Platform& platform, const std::vector<std::string>& documents);

}  // namespace corvane
