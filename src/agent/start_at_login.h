// Start at login: installed on the first start of an installed copy, and
// the menu's toggle.
#pragma once

#include "platform/login_item.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Where `cmake --install` puts the executable (the install prefix's bin
// folder, compiled in).
const std::filesystem::path& installed_bin_dir();
// The executable is known, valid UTF-8 and lies in bin_dir: an installed
// copy, not one in a build tree.
bool is_running_from_installed_copy(const std::optional<std::filesystem::path>& exe,
                                    const std::filesystem::path& bin_dir = installed_bin_dir());

// The start-up step: on the first start of an installed copy (no
// ".login_item_configured" in data_dir) installs the login item, prints the
// outcome and writes the marker "1". Returns whether the item is installed.
bool configure_login_item_at_startup(LoginItem& item, const std::filesystem::path& data_dir,
                                     const std::optional<std::filesystem::path>& exe);

// The menu toggle: removes an installed entry or installs a missing one,
// printing "start-at-login: enabled|disabled" or the failure line. Returns
// the new state when it changed, none when nothing changed.
std::optional<bool> toggle_login_item(LoginItem& item, const std::optional<std::filesystem::path>& exe);

}  // namespace corvane
