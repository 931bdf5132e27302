// An AgentState over the data folder of the current HOME, with the sending
// ends of its channels kept for the test.
#pragma once

#include "agent/agent_state.h"
#include "agent/data_paths.h"

#include <optional>

namespace corvane::testing {

// Bundles the built state with the sending ends whose receivers live inside it, so a test can push
// file-save records and paste observations into the state it then checks.
struct TestAgentState {
  AgentState state;
  Sender<FileSaveRecord> file_save_tx;
  Sender<PasteObservation> paste_tx;
};

// None when the data folder, the lock or today's session cannot be had.
inline std::optional<TestAgentState> make_agent_state(TrayToolkit& tray, Clock& clock, UtcTime last_tick,
                                                      const std::filesystem::path& output_dir) {
  auto paths = data_paths();
  if (!paths) return std::nullopt;
  // Either the call itself fails or it succeeds without yielding a lock; in both cases no state is
  // built. A held lock is later moved into the state as lock_file.
  auto lock = acquire_instance_lock(paths->lock);
  if (!lock || !*lock) return std::nullopt;
  // The session is the one for the local date that the given clock reports, not the system
  // clock's.
  auto session = open_session(paths->sessions_dir, local_today(clock));
  if (!session) return std::nullopt;
  auto [fs_tx, fs_rx] = make_channel<FileSaveRecord>();
  auto [p_tx, p_rx] = make_channel<PasteObservation>();
  // Both ends of the identity channel go into the state, so the returned value gives the test no
  // handle on it.
  auto [i_tx, i_rx] = make_channel<IdentityUpdate>();
  // A fixed seed makes every state built here sign with the same key, so signatures repeat from
  // run to run.
  std::array<uint8_t, 32> seed{};
  seed[0] = 7;
  // The state keeps pointers to tray and to its menu-event source, so the tray must outlive the
  // returned value. Capture starts on, and enrolling and the login item start off.
  return TestAgentState{AgentState{
                            .file_save_rx = std::move(fs_rx),
                            .paste_rx = std::move(p_rx),
                            .identity_rx = std::move(i_rx),
                            .identity_tx = std::move(i_tx),
                            .day_session = std::move(*session),
                            .sessions_dir = paths->sessions_dir,
                            .data_dir = paths->data_dir,
                            .receipts_log = paths->receipts_log,
                            .identity_path = paths->identity,
                            .output_dir = output_dir,
                            .tray = &tray,
                            .recent_documents = {},
                            .public_key_b64 = "",
                            .identity = std::nullopt,
                            .last_ai_copy = std::nullopt,
                            .file_snapshot = {},
                            .menu_actions = {},
                            .menu_events = &tray.menu_events(),
                            .pasteboard_change_count = 0,
                            .signing_key = SigningKey::from_seed(seed),
                            .last_tick = last_tick,
                            .lock_file = std::move(**lock),
                            .paste_capture_active = true,
                            .warned = false,
                            .enrolling = false,
                            .login_item = false,
                        },
                        std::move(fs_tx), std::move(p_tx)};
}

}  // namespace corvane::testing
