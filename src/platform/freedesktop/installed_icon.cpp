/*
 * Looks for the application's 36x36 hicolor PNG under the folder above the executable's own
 * folder, and when a regular file lies there returns the icon's name and that icons folder.
 */
#include "platform/freedesktop/installed_icon.h"

#include <sys/stat.h>

namespace corvane {

std::optional<InstalledIcon> find_installed_icon(const std::optional<std::filesystem::path>& exe) {
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  // exe is PREFIX/bin/program, so the parent's parent is PREFIX: /usr/bin/program gives
  // /usr/share/icons.
  const std::filesystem::path icons = exe->parent_path().parent_path() / "share/icons";
  const std::filesystem::path file = icons / "hicolor/36x36/apps" / (std::string(kAppIconName) + ".png");
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return InstalledIcon{kAppIconName, icons.lexically_normal().string()};
}

}  // namespace corvane
