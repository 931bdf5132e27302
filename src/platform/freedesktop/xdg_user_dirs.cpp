/*
 * Resolves the home folder, the XDG data and config bases, and the user's documents and desktop
 * folders. home_dir prefers a non-empty HOME and otherwise asks the password database. base_dir
 * takes an absolute environment value, or else a fixed folder under home. xdg_user_dir reads
 * user-dirs.dirs line by line, parsing each value with user_dir_value. user_folder falls back to a
 * fixed name under home when that yields nothing.
 */
#include "platform/freedesktop/xdg_user_dirs.h"

#include "base/file_io.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace corvane {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  // sysconf returns -1 when it gives no size, so the buffer then starts at 512 bytes.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 512);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
    if (rc == EINTR) continue;
    // A buffer too small for an unusual entry: grow rather than lose the home.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      // The buffer doubles up to 1 MiB; past that, ERANGE ends the loop with found still null.
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  // found is null when the user has no entry or the lookup failed.
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

namespace {

std::optional<fs::path> base_dir(const char* variable, const std::optional<fs::path>& home, const char* fallback) {
  // A relative value is ignored, as the base-directory rules say.
  if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') return fs::path(v);
  if (!home) return std::nullopt;
  return *home / fallback;
}

// One value of user-dirs.dirs: the text between the quotes, unescaped.
std::optional<fs::path> user_dir_value(std::string_view rest, const std::optional<fs::path>& home) {
  size_t i = rest.find_first_not_of(" \t");
  // After the key come optional blanks, '=', optional blanks and an opening quote; anything else
  // rejects the line, including a longer key that merely starts with the one asked for.
  if (i == std::string_view::npos || rest[i] != '=') return std::nullopt;
  i = rest.find_first_not_of(" \t", i + 1);
  if (i == std::string_view::npos || rest[i] != '"') return std::nullopt;
  rest.remove_prefix(i + 1);
  bool relative = false;
  // Only "$HOME/…" or an absolute path is accepted.
  if (rest.starts_with("$HOME/")) {
    rest.remove_prefix(6);
    relative = true;
  } else if (!rest.starts_with("/")) {
    return std::nullopt;
  }
  std::string value;
  for (size_t k = 0; k < rest.size() && rest[k] != '"'; ++k) {
    // A backslash takes the next character as it is; the copy stops at the closing quote or at the
    // line's end.
    if (rest[k] == '\\' && k + 1 < rest.size()) ++k;
    value += rest[k];
  }
  // An absolute value is returned as written.
  if (!relative) return fs::path(value);
  if (!home) return std::nullopt;
  while (!value.empty() && value.back() == '/') value.pop_back();
  if (value.empty()) return std::nullopt;  // "$HOME/": the folder is turned off
  return *home / value;
}

}  // namespace

std::optional<fs::path> data_home(const std::optional<fs::path>& home) {
  return base_dir("XDG_DATA_HOME", home, ".local/share");
}

std::optional<fs::path> config_home(const std::optional<fs::path>& home) {
  return base_dir("XDG_CONFIG_HOME", home, ".config");
}

std::optional<fs::path> xdg_user_dir(const std::optional<fs::path>& home, std::string_view key) {
  auto config = config_home(home);
  if (!config) return std::nullopt;
  auto text = read_file(*config / "user-dirs.dirs");
  if (!text) return std::nullopt;
  std::optional<fs::path> found;
  std::string_view all = *text;
  while (!all.empty()) {
    size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
    size_t start = line.find_first_not_of(" \t");
    // Blank lines and lines for other keys are skipped.
    if (start == std::string_view::npos || !line.substr(start).starts_with(key)) continue;
    // A later valid line replaces an earlier one, so the last one counts.
    if (auto value = user_dir_value(line.substr(start + key.size()), home)) found = std::move(value);
  }
  return found;
}

namespace {

std::optional<fs::path> user_folder(std::string_view key, const char* fallback) {
  auto home = home_dir();
  // Example: with no user-dirs.dirs, documents_dir gives HOME/Documents.
  if (auto dir = xdg_user_dir(home, key)) return dir;
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

std::optional<fs::path> documents_dir() { return user_folder("XDG_DOCUMENTS_DIR", "Documents"); }
std::optional<fs::path> desktop_dir() { return user_folder("XDG_DESKTOP_DIR", "Desktop"); }

}  // namespace corvane
