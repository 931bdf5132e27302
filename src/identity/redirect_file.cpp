/*
 * Opens a URL in the browser through a small HTML page that redirects to it. The page is written
 * to a private folder, handed to the launcher, and removed after keep_for by a detached thread. A
 * process-wide set, guarded by a mutex, records each file written and not yet removed. Its ending
 * flag ensures that once remove_redirect_files runs, no new file is written. Sweeping removes
 * matching files left in the folders, in the runtime folder only when they are old enough.
 */
#include "identity/redirect_file.h"

#include "base/crypto.h"
#include "base/file_io.h"
#include "base/named_thread.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace corvane {

namespace {

// Escapes all five characters that matter in HTML text and in quoted attributes, so the URL cannot
// close the href or content attribute. For example, a"b becomes a&quot;b.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// stat follows symlinks, so a link to a suitable folder passes. The folder must be owned by the
// effective user and not writable by group or others.
bool is_private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  return dir.is_absolute() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

constexpr std::string_view kNamePrefix = "corvane-open-", kNameSuffix = ".html";
constexpr size_t kNameRandomBytes = 8;

// Exactly prefix, 16 lowercase hex digits and suffix: 13 + 16 + 5 = 34 characters. Uppercase
// digits are rejected.
bool is_redirect_file_name(std::string_view name) {
  if (name.size() != kNamePrefix.size() + 2 * kNameRandomBytes + kNameSuffix.size() || !name.starts_with(kNamePrefix) ||
      !name.ends_with(kNameSuffix)) {
    return false;
  }
  const std::string_view hex = name.substr(kNamePrefix.size(), 2 * kNameRandomBytes);
  return hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The redirect files this process wrote and has not removed yet.
struct WrittenFiles {
  std::mutex mu;
  std::set<std::filesystem::path> paths;
  bool ending = false;
};

WrittenFiles& written_files() {
  static WrittenFiles* files = new WrittenFiles;  // never destroyed: removal threads outlive main
  return *files;
}

void remove_written_file(const std::filesystem::path& path) {
  WrittenFiles& files = written_files();
  std::lock_guard lock(files.mu);
  // Unlinks only when the path is still tracked, so the timed thread and remove_redirect_files
  // never both remove it.
  if (files.paths.erase(path) != 0) ::unlink(path.c_str());
}

Result<std::filesystem::path> write_redirect_file(std::string_view url, const std::filesystem::path& data_dir) {
  std::array<uint8_t, kNameRandomBytes> random{};
  if (auto st = random_bytes(random); !st) return std::move(st).error();
  const std::filesystem::path path =
      redirect_file_dir(data_dir) / (std::string(kNamePrefix) + hex_encode(random) + std::string(kNameSuffix));
  // Under the lock, so that a file is either removed at the agent's end or
  // never written.
  WrittenFiles& files = written_files();
  std::lock_guard lock(files.mu);
  // Checked under the same lock that remove_redirect_files takes, so no file can appear after that
  // sweep.
  if (files.ending) return Error("the agent is ending");
  // O_EXCL and O_NOFOLLOW make the open fail if the name exists or is a symlink, so nothing
  // already there is written through.
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return std::move(fd).error();
  Status st = ::fchmod(fd->get(), 0600) == 0 ? ok_status() : Status(os_error(errno));  // whatever the umask
  if (st) st = write_all(fd->get(), redirect_page(url));
  if (st) st = fd->close();
  // A file that failed at any step is unlinked and never tracked.
  if (!st) {
    ::unlink(path.c_str());
    return std::move(st).error();
  }
  files.paths.insert(path);
  return path;
}

// Removes the redirect files in dir that are this user's regular files,
// when min_age is given only those last written at least that long ago.
void sweep_folder(const std::filesystem::path& dir, std::optional<std::chrono::milliseconds> min_age) {
  DIR* entries = ::opendir(dir.c_str());
  if (entries == nullptr) return;
  const int dir_fd = ::dirfd(entries);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  while (const dirent* e = ::readdir(entries)) {
    if (!is_redirect_file_name(e->d_name)) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW inspects the entry itself, so symlinks, other kinds of files and other
    // users' files are left alone.
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    // The nanosecond part may be negative. With now at 10.2 s and mtime at 9.5 s, the age is 1 s +
    // (-0.3 s) = 0.7 s.
    const auto age = std::chrono::seconds(now.tv_sec - st.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(now.tv_nsec - st.st_mtim.tv_nsec);
    if (min_age && age < *min_age) continue;
    ::unlinkat(dir_fd, e->d_name, 0);
  }
  ::closedir(entries);
}

}  // namespace

std::filesystem::path redirect_file_dir(const std::filesystem::path& data_dir) {
  // Falls back to data_dir when XDG_RUNTIME_DIR is unset or fails the privacy check.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && is_private_folder(runtime)) return runtime;
  return data_dir;
}

// The escaped URL fills both {0} places, the refresh target and the link. The no-referrer meta
// keeps the page's location out of the next request.
std::string redirect_page(std::string_view url) {
  return fmt::format(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="referrer" content="no-referrer">
<meta http-equiv="refresh" content="0;url={0}">
<title>Corvane</title>
</head>
<body>
<p><a href="{0}">Continue to Corvane</a></p>
</body>
</html>
)",
                     html_escape(url));
}

Status open_through_redirect_file(Launcher& launcher, std::string_view url, const std::filesystem::path& data_dir,
                                  std::chrono::milliseconds keep_for) {
  auto path = write_redirect_file(url, data_dir);
  if (!path) return Error("write redirect file: " + path.error().display());
  // When the launcher fails, the file is removed at once instead of waiting out keep_for.
  if (auto st = launcher.open(path->native()); !st) {
    remove_written_file(*path);
    return st;
  }
  // Real time, not the agent's clock: it is the browser's reading that is waited for. Should
  // the thread not start, the file stays until the agent's end; it is the user's alone.
  (void)spawn_detached_thread("corvane-open-rm", [file = *path, keep_for] {
    std::this_thread::sleep_for(keep_for);
    remove_written_file(file);
  });
  return ok_status();
}

void remove_redirect_files() {
  WrittenFiles& files = written_files();
  std::lock_guard lock(files.mu);
  files.ending = true;
  for (const auto& path : files.paths) ::unlink(path.c_str());
  files.paths.clear();
}

void sweep_redirect_files(const std::filesystem::path& data_dir) {
  // Every matching file in data_dir goes, whatever its age; a separate runtime folder loses only
  // files at least kRedirectFileLifetime old.
  sweep_folder(data_dir, std::nullopt);
  if (const auto dir = redirect_file_dir(data_dir); dir != data_dir) sweep_folder(dir, kRedirectFileLifetime);
}

std::string_view address_without_query(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace corvane
