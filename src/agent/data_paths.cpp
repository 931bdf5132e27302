#include "agent/data_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

namespace corvane {

namespace fs = std::filesystem;

namespace {

// A folder on the way to the data folder, open (O_PATH) so that the walk
// goes on from the folder it checked, as the path text it names it by.
struct WayFolder {
  UniqueFd fd;
  fs::path path;
};

constexpr int kMaxLinksOnTheWay = 40;  // as the kernel's ELOOP

Result<WayFolder> open_way_folder(int at, const fs::path& name, const fs::path& path, int flags = 0) {
  int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
  if (fd < 0) return os_error(errno);
  return WayFolder{UniqueFd(fd), path};
}

// A folder a name is looked up in: nobody but this user (and root) may
// rename or replace what it holds, so it is theirs, and writable by no one
// else unless sticky (as /tmp: others may add, never take away).
Status check_way_folder(const WayFolder& folder, uid_t me) {
  struct stat st {};
  if (::fstat(folder.fd.get(), &st) != 0) return os_error(errno);
  if (st.st_uid != me && st.st_uid != 0) {
    return Error(fmt::format(
        "bad owner or permissions on {}: owned by uid {} (this agent runs as uid {}) — set XDG_DATA_HOME to a "
        "folder of your own, then start again",
        folder.path.native(), st.st_uid, me));
  }
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Error(
        fmt::format("bad owner or permissions on {}: group or others can write it (mode {:04o}) — chmod go-w {}, "
                    "then start again",
                    folder.path.native(), st.st_mode & 07777, folder.path.native()));
  }
  return ok_status();
}

// The components of path, empty ones and "." left out; an absolute path's
// first is "/".
std::deque<fs::path> components(const fs::path& path) {
  std::deque<fs::path> out;
  for (const auto& part : path) {
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

// mkdir -p of the data folder, each missing folder with mode 0700 before
// the umask, walked as ssh checks the way to ~/.ssh: from the home folder
// (taken as it is) when the data folder lies in it, else from the root,
// every folder a name is looked up in passes check_way_folder and every
// link followed is this user's or root's. So no other user can turn the
// way to the data folder, now or later.
Status make_data_dir(const std::optional<fs::path>& home, const fs::path& data_dir) {
  const uid_t me = ::geteuid();
  std::vector<WayFolder> way;
  std::deque<fs::path> todo = components(data_dir);
  if (home) {
    const auto h = components(*home);
    if (!h.empty() && h.size() < todo.size() && std::equal(h.begin(), h.end(), todo.begin())) {
      if (auto start = open_way_folder(AT_FDCWD, *home, *home)) {
        way.push_back(std::move(*start));
        todo.erase(todo.begin(), todo.begin() + static_cast<std::ptrdiff_t>(h.size()));
      }
    }
  }
  if (way.empty()) {
    const fs::path root = data_dir.is_absolute() ? fs::path("/") : fs::path(".");
    auto start = open_way_folder(AT_FDCWD, root, root);
    if (!start) return std::move(start).error();
    way.push_back(std::move(*start));
    if (data_dir.is_absolute()) todo.pop_front();
  }
  int links = 0;
  while (!todo.empty()) {
    const fs::path name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (way.size() > 1) {
        way.pop_back();
      } else {
        fs::path at = way.back().path;
        if (!at.has_filename()) at = at.parent_path();  // "/home/ada/"
        auto up = open_way_folder(way.back().fd.get(), "..", at.parent_path());
        if (!up) return std::move(up).error();
        way.back() = std::move(*up);
      }
      continue;
    }
    const WayFolder& in = way.back();
    if (auto st = check_way_folder(in, me); !st) return st;
    struct stat st {};
    if (::fstatat(in.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return os_error(errno);
      if (::mkdirat(in.fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
      if (::fstatat(in.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      const fs::path link = in.path / name;
      if (st.st_uid != me && st.st_uid != 0) {
        return Error(fmt::format(
            "bad owner or permissions on {}: a link owned by uid {} (this agent runs as uid {}) — remove it, then "
            "start again",
            link.native(), st.st_uid, me));
      }
      if (++links > kMaxLinksOnTheWay) return os_error(ELOOP);
      std::string target(4096, '\0');
      const ssize_t n = ::readlinkat(in.fd.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return os_error(errno);
      if (static_cast<size_t>(n) == target.size()) return os_error(ENAMETOOLONG);
      target.resize(static_cast<size_t>(n));
      const fs::path to(target);
      auto rest = components(to);
      if (to.is_absolute()) rest.pop_front();
      todo.insert(todo.begin(), rest.begin(), rest.end());
      if (to.is_absolute()) {
        auto root = open_way_folder(AT_FDCWD, "/", "/");
        if (!root) return std::move(root).error();
        way.clear();
        way.push_back(std::move(*root));
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
    auto next = open_way_folder(in.fd.get(), name, in.path / name, O_NOFOLLOW);
    if (!next) return std::move(next).error();
    way.push_back(std::move(*next));
  }
  return ok_status();
}

}  // namespace

Result<DataPaths> data_paths_for(const std::optional<fs::path>& home) {
  auto base = data_home(home);
  if (!base) return Error("no data dir for this platform");
  DataPaths p;
  p.data_dir = *base / "Corvane";
  if (auto st = make_data_dir(home, p.data_dir); !st) return std::move(st).error();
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
