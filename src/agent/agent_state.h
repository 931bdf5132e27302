// The main loop's state: created at the end of start-up, owned by the event
// loop's handler on the main thread, released when the loop ends. Releasing
// it closes the session file, wipes the signing seed and releases the lock.
#pragma once

#include "agent/copy_capture.h"
#include "agent/file_capture.h"
#include "agent/file_snapshot.h"
#include "agent/instance_lock.h"
#include "agent/menu_action.h"
#include "agent/paste_observation.h"
#include "agent/receipt_issuing.h"
#include "agent/session_store.h"
#include "agent/tray_menu.h"
#include "base/channel.h"
#include "base/crypto.h"
#include "base/failure_note.h"
#include "identity/identity_update.h"
#include "platform/tray.h"
#include "receipts/identity.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane {

struct AgentState {
  Receiver<FileSaveRecord> file_save_rx;
  Receiver<PasteObservation> paste_rx;
  Receiver<IdentityUpdate> identity_rx;
  Sender<IdentityUpdate> identity_tx;  // copies go to menu enrollments
  DaySession day_session;
  std::filesystem::path sessions_dir, data_dir, receipts_log, identity_path, output_dir;
  TrayToolkit* tray;
  std::vector<std::string> recent_documents;  // as listed by the current menu
  std::string public_key_b64;
  std::optional<IdentityCertificate> identity;
  std::optional<AiCopy> last_ai_copy;
  FileSnapshot file_snapshot;
  std::unordered_map<std::string, MenuAction> menu_actions;
  MenuEventQueue* menu_events;
  int64_t pasteboard_change_count = 0;
  SigningKey signing_key;
  UtcTime last_tick;
  InstanceLock lock_file;
  bool paste_capture_active = false;
  bool warned = false;
  bool enrolling = false;
  bool login_item = false;
  // The monotonic clock's reading at last_tick (it tells a busy loop from a
  // sleeping machine); none until the first tick.
  std::optional<std::chrono::steady_clock::time_point> last_tick_monotonic{};
  SnapshotWrites snapshot_writes{};  // file_snapshot changes not yet in its file
  MenuWords menu_words{};            // the menu's words of this system and these folders
  FailureNote heartbeat_failure{};   // a failed heartbeat write is said once
  // When each item that opens a page or a receipt last did (monotonic).
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_opened{};
  ReceiptIssuing issuing{};  // receipts being made, a share each tick
};

}  // namespace corvane
