// Start at login on a freedesktop desktop: the XDG autostart entry
// config_home / "autostart" / "ai.quendrel.corvane.desktop", a desktop
// entry that runs the agent's executable; it takes effect at the next
// login.
#pragma once

#include "base/error.h"
#include "platform/login_item.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kLoginItemLabel = "ai.quendrel.corvane";

// config_home() / "autostart" / "ai.quendrel.corvane.desktop"; none without
// a home directory or XDG_CONFIG_HOME.
std::optional<std::filesystem::path> login_item_path();

// A path as the program of a desktop entry's Exec value: quoted when it
// holds a reserved character (with ", `, $ and \ escaped inside the quotes),
// "%" doubled, then the string escapes (\ doubled, tab, newline and carriage
// return as \t, \n, \r). Non-UTF-8 bytes become U+FFFD. Fails for a path
// holding "=", which the program of an Exec value cannot.
Result<std::string> desktop_exec(const std::filesystem::path& exe);

// The desktop entry that starts the agent at exe: the autostart entry, and
// the application entry the installation puts in the menu.
Result<std::string> desktop_entry(const std::filesystem::path& exe);

class AutostartLoginItem : public LoginItem {
 public:
  bool is_installed() override;
  // Folder created first. Errors: "no home directory for autostart"; the
  // Exec error above; "create {folder}" and "write {path}" over the system
  // error.
  Status install(const std::filesystem::path& exe) override;
  // Error: "remove {path}" over the system error.
  Status remove() override;
};

}  // namespace corvane
