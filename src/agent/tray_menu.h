// The tray menu built from the agent's state, with the map from each
// actionable item's id to its MenuAction. Main thread only.
#pragma once

#include "agent/menu_action.h"
#include "base/datetime.h"
#include "base/error.h"
#include "platform/tray.h"
#include "receipts/identity.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane {

struct TrayMenu {
  Menu menu;
  std::unordered_map<std::string, MenuAction> actions;
};

// The menu's words that depend on the system and on the user's folders.
struct MenuWords {
  std::string paste_off_item;    // the warning item while paste capture is off
  std::string paste_off_hint;    // the issue submenu's line then
  std::string documents_folder;  // the watched folder the placeholder names, as "~/Documents"
};

// Present and issued_at <= now <= expires_at, both ends included.
bool account_live(const std::optional<IdentityCertificate>& identity, UtcTime now);

// The whole menu, anew. An item that was in the menu built before keeps its
// id (TrayToolkit::item_id), so a click made on the older menu still finds
// it; other items get fresh ids. Fails with the toolkit's error (no
// context) when an item cannot be added.
Result<TrayMenu> build_tray_menu(TrayToolkit& toolkit, uint64_t events_today,
                                 const std::vector<std::string>& recent_documents,
                                 const std::optional<IdentityCertificate>& identity, bool enrolling, bool login_item,
                                 bool paste_capture_active, UtcTime now, const MenuWords& words);

}  // namespace corvane
