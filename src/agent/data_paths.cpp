#include "agent/data_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace corvane {

namespace fs = std::filesystem;

namespace {

// mkdir -p, each missing folder with the given mode before the umask.
Status create_dirs(const fs::path& dir, mode_t mode) {
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), mode) == 0 || errno == EEXIST) continue;
    return os_error(errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  return ok_status();
}

}  // namespace

Result<DataPaths> data_paths_for(const std::optional<fs::path>& home) {
  auto base = data_home(home);
  if (!base) return Error("no data dir for this platform");
  DataPaths p;
  p.data_dir = *base / "Corvane";
  if (auto st = create_dirs(p.data_dir, 0700); !st) return std::move(st).error();
  if (auto st = check_data_dir_private(p.data_dir); !st) return std::move(st).error();
  p.signing_key = p.data_dir / "signing.key";
  p.receipts_log = p.data_dir / "receipts.log";
  p.identity = p.data_dir / "identity.json";
  p.sessions_dir = p.data_dir / "sessions";
  p.lock = p.data_dir / "corvane.lock";
  return p;
}

Result<DataPaths> data_paths() { return data_paths_for(home_dir()); }

fs::path receipt_output_dir(const DataPaths& paths) { return desktop_dir().value_or(paths.data_dir); }

Status check_data_dir_private(const fs::path& data_dir) {
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0) return os_error(errno);
  const uid_t me = ::geteuid();
  if (st.st_uid != me) {
    return Error(fmt::format("bad owner or permissions on {}: owned by uid {} (this agent runs as uid {})",
                             data_dir.native(), st.st_uid, me));
  }
  if ((st.st_mode & 022) != 0) {
    return Error(
        fmt::format("bad owner or permissions on {}: group or others can write it (mode {:04o}) — chmod "
                    "go-w {}, then start again",
                    data_dir.native(), st.st_mode & 07777, data_dir.native()));
  }
  return ok_status();
}

std::optional<std::string> data_dir_exposure(const fs::path& data_dir) {
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return std::nullopt;
  return fmt::format(
      "data dir is open to other users (mode {:04o}) — chmod 700 {} keeps the signing key and the record private",
      st.st_mode & 07777, data_dir.native());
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
