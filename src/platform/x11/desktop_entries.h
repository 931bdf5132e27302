// Names of applications from their desktop entries, found by window class:
// $XDG_DATA_HOME/applications first, then each of $XDG_DATA_DIRS. Any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::x11 {

// The Name of the entry whose StartupWMClass is the class or the instance,
// else whose desktop-file ID (without ".desktop"; kde/foo.desktop is
// kde-foo) is, letter case aside. Entries are read as key files, escapes
// undone; a file that is not one, or larger than 256 KiB, is passed over.
// An ID found earlier hides the same ID later. The folders are read once
// and again only when one of them changed.
std::optional<std::string> desktop_entry_name(std::string_view klass, std::string_view instance);

// The application folders in the order they are searched.
std::vector<std::filesystem::path> application_dirs();

}  // namespace corvane::x11
