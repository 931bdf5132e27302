#include "platform/x11/desktop_entries.h"

#include "base/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace corvane::x11 {

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string name;
  std::string wm_class;  // lower case; empty when the entry names none
  std::string stem;      // lower case
};

// Name and StartupWMClass of the [Desktop Entry] group.
std::optional<Entry> read_entry(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  Entry e;
  bool in_group = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      if (in_group) break;
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key = trim_unicode_whitespace(std::string_view(line).substr(0, eq));
    std::string_view value = trim_unicode_whitespace(std::string_view(line).substr(eq + 1));
    if (key == "Name") e.name = utf8_lossy(value);
    if (key == "StartupWMClass") e.wm_class = unicode_lower(value);
  }
  if (e.name.empty()) return std::nullopt;
  e.stem = unicode_lower(file.stem().native());
  return e;
}

struct Index {
  std::vector<fs::path> dirs;
  std::vector<int64_t> stamps;  // each folder's change time, or -1
  std::vector<Entry> entries;   // search order
};

int64_t stamp_of(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void rebuild(Index& index, std::vector<fs::path> dirs, std::vector<int64_t> stamps) {
  index.dirs = std::move(dirs);
  index.stamps = std::move(stamps);
  index.entries.clear();
  std::map<std::string, bool> seen;  // a desktop file id found earlier hides later ones
  for (const auto& dir : index.dirs) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::string id = fs::relative(f, dir, ec).native();
      if (seen[id]) continue;
      seen[id] = true;
      if (auto e = read_entry(f)) index.entries.push_back(std::move(*e));
    }
  }
}

}  // namespace

std::vector<fs::path> application_dirs() {
  std::vector<fs::path> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && *data_home == '/') {
    dirs.push_back(fs::path(data_home) / "applications");
  } else if (home && *home) {
    dirs.push_back(fs::path(home) / ".local/share/applications");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    size_t colon = list.find(':');
    std::string_view one = list.substr(0, colon);
    if (!one.empty() && one.front() == '/') dirs.push_back(fs::path(one) / "applications");
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return dirs;
}

std::optional<std::string> desktop_entry_name(std::string_view klass, std::string_view instance) {
  static std::mutex mu;
  static Index index;
  std::lock_guard lock(mu);
  auto dirs = application_dirs();
  std::vector<int64_t> stamps;
  for (const auto& d : dirs) stamps.push_back(stamp_of(d));
  if (dirs != index.dirs || stamps != index.stamps) rebuild(index, std::move(dirs), std::move(stamps));

  const std::string k = unicode_lower(klass), i = unicode_lower(instance);
  for (const auto& e : index.entries) {
    if (!e.wm_class.empty() && (e.wm_class == k || e.wm_class == i)) return e.name;
  }
  for (const auto& e : index.entries) {
    if (e.stem == k || e.stem == i) return e.name;
  }
  return std::nullopt;
}

}  // namespace corvane::x11
