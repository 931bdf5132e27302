// Start at login: an XDG autostart entry, config_home / "autostart" /
// "ai.quendrel.corvane.desktop", a desktop entry that runs the agent's
// executable. The agent only writes or deletes the file; it takes effect at
// the next login.
#pragma once

#include "receipts/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kLoginItemLabel = "ai.quendrel.corvane";

// config_home() / "autostart" / "ai.quendrel.corvane.desktop"; none without
// a home directory or XDG_CONFIG_HOME.
std::optional<std::filesystem::path> login_item_path();
// Whether the entry exists.
bool is_login_item_installed();

// Where `cmake --install` puts the executable (the install prefix's bin
// folder, compiled in).
const std::filesystem::path& installed_bin_dir();
// The executable is known, valid UTF-8 and lies in bin_dir: an installed
// copy, not one in a build tree.
bool is_running_from_installed_copy(const std::optional<std::filesystem::path>& exe,
                                    const std::filesystem::path& bin_dir = installed_bin_dir());

// A path as the program of a desktop entry's Exec value: quoted when it
// holds a reserved character (with ", `, $ and \ escaped inside the quotes),
// "%" doubled, then the string escapes (\ doubled, tab, newline and carriage
// return as \t, \n, \r). Non-UTF-8 bytes become U+FFFD. Fails for a path
// holding "=", which the program of an Exec value cannot.
Result<std::string> desktop_exec(const std::filesystem::path& exe);

// The desktop entry that starts the agent at exe: the autostart entry, and
// the application entry the installation puts in the menu.
Result<std::string> desktop_entry(const std::filesystem::path& exe);

// Writes the entry (folder created first). Errors: "no home directory for
// autostart"; the Exec error above; "create {folder}" and "write {path}"
// over the system error.
Status install_login_item(const std::filesystem::path& exe);

// The start-up step: on the first start of an installed copy (no
// ".login_item_configured" in data_dir) installs the login item, prints the
// outcome and writes the marker "1". Returns is_login_item_installed().
bool configure_login_item_at_startup(const std::filesystem::path& data_dir,
                                     const std::optional<std::filesystem::path>& exe);

// The menu toggle: removes an installed entry or installs a missing one,
// printing "start-at-login: enabled|disabled" or the failure line. Returns
// the new state when it changed, none when nothing changed.
std::optional<bool> toggle_login_item(const std::optional<std::filesystem::path>& exe);

}  // namespace corvane
