// The user's folders by the XDG base-directory and user-dirs rules.
#pragma once

#include "platform/user_dirs.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane {

// A user folder named in config_home / "user-dirs.dirs", read as
// xdg-user-dirs writes it: key ("XDG_DOCUMENTS_DIR", "XDG_DESKTOP_DIR")
// = "VALUE", VALUE absolute or "$HOME/…", backslash escaping the next
// character; the last line for the key counts. None when the file, the key
// or a usable value is missing, and for the home folder itself (how
// xdg-user-dirs marks a folder turned off).
std::optional<std::filesystem::path> xdg_user_dir(const std::optional<std::filesystem::path>& home,
                                                  std::string_view key);

}  // namespace corvane
