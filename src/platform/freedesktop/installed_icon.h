// The application's icon in the hicolor theme of an installed copy:
// PREFIX/share/icons/hicolor/36x36/apps/ai.quendrel.corvane.png beside the
// PREFIX/bin the executable runs from, as `cmake --install` lays it out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

struct InstalledIcon {
  std::string name;        // the theme name, what IconName and notifications carry
  std::string theme_path;  // PREFIX/share/icons, for hosts that do not search PREFIX
};

inline constexpr const char* kAppIconName = "ai.quendrel.corvane";

// The installed icon of a copy run from exe; nullopt when exe is unknown or
// no icon file lies there (a build tree).
std::optional<InstalledIcon> find_installed_icon(const std::optional<std::filesystem::path>& exe);

}  // namespace corvane
