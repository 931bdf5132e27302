// Start at login: a user-agent property list in ~/Library/LaunchAgents that
// runs the agent's executable. The agent only writes or deletes the file; it
// takes effect at the next login.
#pragma once

#include "receipts/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kLoginItemLabel = "ai.quendrel.corvane";

// home / "Library/LaunchAgents" / "ai.quendrel.corvane.plist"; none without
// a home directory.
std::optional<std::filesystem::path> login_item_plist_path();
// Whether the property list exists.
bool is_login_item_installed();
// The executable is known, valid UTF-8 and inside ".app/Contents/MacOS".
bool is_running_from_app_bundle(const std::optional<std::filesystem::path>& exe);

// The property list's text for an executable path; the path is written as
// UTF-8 (invalid bytes replaced) with "&", "<" and ">" escaped.
std::string login_item_plist(const std::filesystem::path& exe);

// Writes the property list (folder created first). Errors: "no home
// directory for LaunchAgents"; "create ~/Library/LaunchAgents" and
// "write {path}" over the system error.
Status install_login_item(const std::filesystem::path& exe);

// The start-up step: on the first start from an application bundle (no
// ".login_item_configured" in data_dir) installs the login item, prints the
// outcome and writes the marker "1". Returns is_login_item_installed().
bool configure_login_item_at_startup(const std::filesystem::path& data_dir,
                                     const std::optional<std::filesystem::path>& exe);

// The menu toggle: removes an installed property list or installs a missing
// one, printing "start-at-login: enabled|disabled" or the failure line.
// Returns the new state when it changed, none when nothing changed.
std::optional<bool> toggle_login_item(const std::optional<std::filesystem::path>& exe);

}  // namespace corvane
