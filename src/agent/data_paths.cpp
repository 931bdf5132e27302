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

// ---- files ---------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<UniqueFd> open_file(const fs::path& path, int flags, unsigned mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return os_error(errno);
  }
}

Status write_all(int fd, std::string_view data, size_t* written) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (written) *written = done;
      return os_error(err);
    }
    if (n == 0) {
      if (written) *written = done;
      return Error("failed to write whole buffer");
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return ok_status();
}

Result<std::string> read_file(const fs::path& path) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return std::move(fd).error();
  // Reads straight into the result (no staging buffer), sized by fstat, so a
  // secret read this way exists in one buffer that the caller can wipe.
  struct stat st {};
  size_t cap = 8192;
  if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) cap = static_cast<size_t>(st.st_size) + 1;
  std::string out(cap, '\0');
  size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd->get(), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return out;
}

Result<std::string> read_utf8_file(const fs::path& path) {
  auto bytes = read_file(path);
  if (bytes.ok() && !is_valid_utf8(*bytes)) return Error(std::string(kNotUtf8));
  return bytes;
}

Status write_new_file(const fs::path& path, std::string_view data, unsigned mode) {
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return std::move(fd).error();
  return write_all(fd->get(), data);
}

Status replace_file(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += ".tmp";
  if (auto st = write_new_file(tmp, data, 0666); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return os_error(err);
  }
  return ok_status();
}

Status create_dir_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // mkdir(..., 0777) for each missing level
  if (ec) return os_error(ec.value());
  return ok_status();
}

// ---- text ----------------------------------------------------------------

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) append_code_point(out, next_code_point(s, i));
  return out;
}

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
