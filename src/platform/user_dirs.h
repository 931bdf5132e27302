// Where the user's folders are: the home folder, the per-user data and
// configuration folders, and the Documents and Desktop folders. No state;
// any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace corvane {

// HOME when set and not empty; else the home directory of the real user's
// account entry (getpwuid_r) when it exists and is not empty; else none.
std::optional<std::filesystem::path> home_dir();

// The per-user data and configuration folders: XDG_DATA_HOME or
// XDG_CONFIG_HOME when set to an absolute path, else home / ".local/share"
// or home / ".config"; none without either.
std::optional<std::filesystem::path> data_home(const std::optional<std::filesystem::path>& home);
std::optional<std::filesystem::path> config_home(const std::optional<std::filesystem::path>& home);

// The Documents and Desktop folders: the ones the desktop names, else home /
// "Documents" or "Desktop"; none without either.
std::optional<std::filesystem::path> documents_dir();
std::optional<std::filesystem::path> desktop_dir();

}  // namespace corvane
