#include "agent/data_paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace corvane {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 512);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
    if (rc == EINTR) continue;
    // A buffer too small for an unusual entry: grow rather than lose the home.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

Result<DataPaths> data_paths_for(const std::optional<fs::path>& home) {
  if (!home) return Error("no data dir for this platform");
  DataPaths p;
  p.data_dir = *home / "Library" / "Application Support" / "Corvane";
  if (auto st = create_dir_all(p.data_dir); !st) return std::move(st).error();
  p.signing_key = p.data_dir / "signing.key";
  p.receipts_log = p.data_dir / "receipts.log";
  p.identity = p.data_dir / "identity.json";
  p.sessions_dir = p.data_dir / "sessions";
  p.lock = p.data_dir / "corvane.lock";
  return p;
}

Result<DataPaths> data_paths() { return data_paths_for(home_dir()); }

fs::path receipt_output_dir(const DataPaths& paths) {
  if (auto home = home_dir()) return *home / "Desktop";
  return paths.data_dir;
}

// ---- text ----------------------------------------------------------------

bool is_blank(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (!is_unicode_whitespace(next_code_point(s, i))) return false;
  return true;
}

std::optional<std::string_view> plain_file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace corvane
