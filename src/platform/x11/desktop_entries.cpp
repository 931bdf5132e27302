#include "platform/x11/desktop_entries.h"

#include "base/file_io.h"
#include "base/text.h"

#include <glib.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace corvane::x11 {

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string name;
  std::string wm_class;  // lower case; empty when the entry names none
  std::string id_stem;   // the desktop-file ID without ".desktop", lower case
};

// Real entries are a few kilobytes, their translations included.
constexpr size_t kMaxEntryBytes = 256 * 1024;

struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};

std::optional<std::string> desktop_entry_string(GKeyFile* keys, const char* key) {
  char* value = g_key_file_get_string(keys, "Desktop Entry", key, nullptr);
  if (value == nullptr) return std::nullopt;
  std::string out(value);
  g_free(value);
  return out;
}

// Name and StartupWMClass of the [Desktop Entry] group, their escapes
// undone. A file that is not a key file, or is too large, names nothing.
std::optional<Entry> read_entry(const fs::path& file, std::string_view id) {
  auto text = read_file(file, kMaxEntryBytes);
  if (!text) return std::nullopt;
  std::unique_ptr<GKeyFile, KeyFileFree> keys(g_key_file_new());
  if (!g_key_file_load_from_data(keys.get(), text->data(), text->size(), G_KEY_FILE_NONE, nullptr)) {
    return std::nullopt;
  }
  auto name = desktop_entry_string(keys.get(), "Name");  // none when it is not UTF-8
  if (!name) return std::nullopt;
  Entry e;
  e.name = trim_unicode_whitespace(*name);
  if (e.name.empty()) return std::nullopt;
  if (auto wm_class = desktop_entry_string(keys.get(), "StartupWMClass")) {
    e.wm_class = unicode_lower(trim_unicode_whitespace(*wm_class));
  }
  e.id_stem = unicode_lower(id.substr(0, id.rfind(".desktop")));
  return e;
}

// The desktop-file ID: the path below the applications folder with "/"
// turned into "-" (kde/foo.desktop is kde-foo.desktop).
std::string desktop_file_id(const fs::path& file, const fs::path& dir) {
  std::string id = file.lexically_relative(dir).native();
  std::replace(id.begin(), id.end(), '/', '-');
  return id;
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
      std::string id = desktop_file_id(f, dir);
      if (seen[id]) continue;
      seen[id] = true;
      if (auto e = read_entry(f, id)) index.entries.push_back(std::move(*e));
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
    if (e.id_stem == k || e.id_stem == i) return e.name;
  }
  return std::nullopt;
}

}  // namespace corvane::x11
